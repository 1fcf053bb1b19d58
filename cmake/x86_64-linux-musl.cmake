# Linux x86-64 on musl (Alpine), with the pinned Zig toolchain.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(INPLACE_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
