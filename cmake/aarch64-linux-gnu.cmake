# Cross-compiles for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu;
# what the build or CTest runs goes through qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Target libraries and packages come from the cross toolchain's sysroot and
# from the prefix that scripts/cross-deps fills (GoogleTest built for the
# target, nlohmann/json's headers). Host programs are found on the host.
set(VRIM_CROSS_DEPS "" CACHE PATH "Prefix holding the cross build's dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${VRIM_CROSS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L /usr/aarch64-linux-gnu)
