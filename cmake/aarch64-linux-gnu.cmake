# Cross-building for arm64 (aarch64) on amd64 with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 -dev packages of multiarch
# (dpkg --add-architecture arm64; apt-get install libboost1.81-dev:arm64 ...).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The compiler finds the arm64 headers and libraries under the multiarch paths
# by itself; pkg-config must be told to read the arm64 packages' files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# What runs an arm64 program here (qemu-user-static).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
