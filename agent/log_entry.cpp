#include "log_entry.hpp"
Result<LogEntry> Deserialize(std::span<const std::uint8_t>) { return fail("not built yet"); }
Result<FormData> convertToFormData(LogEntry&) { return fail("not built yet"); }
