# Sourced by scripts/test and scripts/demo: the settings their build directories share,
# so that either command reuses what the other built (build/release is common to both).

# kelvara_configure DIR [CMAKE ARG...]
# ccache, when installed, makes a second run quick; it is chosen only when a build
# directory is created, because changing it later would rebuild everything.
# KELVARA_NO_CCACHE=1 leaves it out.
kelvara_configure() {
  local dir=$1
  shift
  local launcher=()
  if [[ ! -f $dir/CMakeCache.txt && -z ${KELVARA_NO_CCACHE:-} ]] && command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja -DKELVARA_WERROR=ON "${launcher[@]}" "$@" >/dev/null
}

kelvara_release_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
kelvara_asan_args=(-DCMAKE_BUILD_TYPE=Debug -DKELVARA_SANITIZE=address,undefined)
