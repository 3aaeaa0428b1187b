# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM boards (armv8-a, glibc) with Debian's cross
# compiler (package g++-aarch64-linux-gnu); qemu-aarch64 runs the tests.
# What every cross build shares is in debian-cross.cmake.
#
#   cmake -S . -B build/aarch64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#     -DASIO_INCLUDE_DIR=<folder holding only asio.hpp and asio/>

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KQ_OSAL_CROSS_TRIPLE aarch64-linux-gnu)
set(KQ_OSAL_CROSS_QEMU qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
