# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM boards (armv7-a, hard float, glibc) with
# Debian's cross compiler (package g++-arm-linux-gnueabihf); qemu-arm runs
# the tests. What every cross build shares is in debian-cross.cmake.
#
#   cmake -S . -B build/arm \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake \
#     -DASIO_INCLUDE_DIR=<folder holding only asio.hpp and asio/>

set(CMAKE_SYSTEM_PROCESSOR arm)
set(KQ_OSAL_CROSS_TRIPLE arm-linux-gnueabihf)
set(KQ_OSAL_CROSS_QEMU qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
