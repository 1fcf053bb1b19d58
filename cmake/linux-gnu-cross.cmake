# Cross build for Linux on glibc with one of Debian's cross compilers
# (g++-<triple>, GCC 12), whose glibc and libraries live under /usr/<triple>:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-gnu-cross.cmake -DINPLACE_CROSS_TRIPLE=arm-linux-gnueabihf
# The triple is passed on to try_compile's projects, which read this file too.
set(CMAKE_SYSTEM_NAME Linux)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES INPLACE_CROSS_TRIPLE)
if(NOT INPLACE_CROSS_TRIPLE)
  message(FATAL_ERROR "INPLACE_CROSS_TRIPLE must name the target, e.g. aarch64-linux-gnu")
endif()
# The processor is the triple's first field: aarch64, arm, powerpc64le, s390x, riscv64.
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${INPLACE_CROSS_TRIPLE}")
set(CMAKE_CXX_COMPILER ${INPLACE_CROSS_TRIPLE}-g++-12)
set(CMAKE_FIND_ROOT_PATH /usr/${INPLACE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
