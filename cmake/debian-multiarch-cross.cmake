# Shared part of the cross toolchain files: Debian's cross compiler for KELVARA_TRIPLET and the
# target's libraries installed through multiarch (dpkg --add-architecture). scripts/cross-build
# installs both. libyaml-cpp-dev cannot be installed for two architectures at once, so
# scripts/cross-build unpacks the target's one into the build directory and adds it to
# CMAKE_PREFIX_PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVARA_TRIPLET})

set(CMAKE_C_COMPILER ${KELVARA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVARA_TRIPLET}-g++)

# Multiarch keeps the target's libraries under /usr/lib/<triplet> of the host's own root;
# CMAKE_LIBRARY_ARCHITECTURE makes find_* look there and never in the host's directory.
set(CMAKE_FIND_ROOT_PATH /usr/${KELVARA_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the target's .pc files only, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KELVARA_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
