# Cross-building for Linux on aarch64 with Debian's cross compilers, against the
# arm64 packages (LAPACK, BLAS, GoogleTest) installed beside the native ones in
# /usr/lib/aarch64-linux-gnu. The binaries run under qemu-aarch64, its -L at the
# sysroot the cross packages install, which is also how ctest starts them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
