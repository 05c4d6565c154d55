# Placeholder; replaced by the real generator.
file(WRITE ${OUTPUT} "// generated\n")
