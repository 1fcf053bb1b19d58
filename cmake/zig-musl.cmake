# Cross build for Linux on musl with the pinned Zig toolchain (clang, libc++,
# musl), which scripts/prebuild.js fetches and names in $INPLACE_ZIG. The
# architecture comes from the file that includes this one.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT DEFINED ENV{INPLACE_ZIG})
  message(FATAL_ERROR "INPLACE_ZIG must name the zig binary (scripts/prebuild.js sets it)")
endif()
set(CMAKE_CXX_COMPILER "$ENV{INPLACE_ZIG}" c++ -target ${INPLACE_ZIG_TARGET})
