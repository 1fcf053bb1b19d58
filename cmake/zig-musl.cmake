# Cross build for Linux on musl with the pinned Zig toolchain (clang, libc++,
# musl), which scripts/prebuild.js fetches and names in $INPLACE_ZIG. The
# architecture comes from the file that includes this one.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT DEFINED ENV{INPLACE_ZIG})
  message(FATAL_ERROR "INPLACE_ZIG must name the zig binary (scripts/prebuild.js sets it)")
endif()
set(CMAKE_CXX_COMPILER "$ENV{INPLACE_ZIG}" c++)
# Zig builds musl and libc++ from source for each kind of program it first
# links. CMake's checks would link static executables, minutes of it on a
# cold cache for programs nobody runs: with the target named here they
# compile only (the compiler's identification, then a static library).
set(CMAKE_CXX_COMPILER_TARGET ${INPLACE_ZIG_TARGET})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
