# Linux arm64 on musl (Alpine), with the pinned Zig toolchain.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(INPLACE_ZIG_TARGET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
