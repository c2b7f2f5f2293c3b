# Cross-building for arm64 (aarch64) on amd64 with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 -dev packages of multiarch
# (dpkg --add-architecture arm64; apt-get install libboost1.81-dev:arm64 ...).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The compiler finds the arm64 headers and libraries under the multiarch paths
# by itself; pkg-config must be told to read the arm64 packages' files only:
# first those unpacked by scripts/static-build into the build's arm64-sysroot
# (libyaml-cpp-dev, whose arm64 package conflicts with the amd64 one).
# The file is read again for each compiler check, from a binary directory of
# the check's own and in the same process: the first reading, the project's,
# sets the search path.
if(NOT DEFINED ENV{NIMBREL_ARM64_PKG_CONFIG})
  set(ENV{NIMBREL_ARM64_PKG_CONFIG} ${CMAKE_BINARY_DIR})
  set(ENV{PKG_CONFIG_LIBDIR}
      ${CMAKE_BINARY_DIR}/arm64-sysroot/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
# What runs an arm64 program here (qemu-user-static).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
