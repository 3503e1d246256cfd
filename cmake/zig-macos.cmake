# Cross-compiles for macOS with Zig's toolchain (clang, libc++ and the macOS
# system headers and stubs, all bundled). scripts/build-macos installs Zig
# and writes the compiler wrappers this file names. What it makes cannot run
# here: the release archives' macOS programs are checked by reading them.
set(CMAKE_SYSTEM_NAME Darwin)

# aarch64-macos or x86_64-macos; the wrappers in VRIM_ZIG_TOOLS pass it on.
set(VRIM_ZIG_TARGET "aarch64-macos" CACHE STRING "Zig's name of the target")
set(VRIM_ZIG_TOOLS "" CACHE PATH "Directory of the zig cc, c++, ar and ranlib wrappers")
if(VRIM_ZIG_TARGET MATCHES "^aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()

set(CMAKE_C_COMPILER ${VRIM_ZIG_TOOLS}/cc)
set(CMAKE_CXX_COMPILER ${VRIM_ZIG_TOOLS}/c++)
set(CMAKE_AR ${VRIM_ZIG_TOOLS}/ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${VRIM_ZIG_TOOLS}/ranlib CACHE FILEPATH "Archive indexer")

set(VRIM_CROSS_DEPS "" CACHE PATH "Prefix holding the cross build's dependencies")
set(CMAKE_FIND_ROOT_PATH ${VRIM_CROSS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Zig builds libc++ afresh for each kind of link, a minute of CPU each: the
# compiler checks compile without linking a program, which would take a
# libc++ of their own (a debug one).
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# With a target named, CMake identifies the compiler by compiling a source
# alone (-c); otherwise by linking a program, whose libc++ Zig would build
# for it alone.
set(CMAKE_C_COMPILER_TARGET ${VRIM_ZIG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${VRIM_ZIG_TARGET})
