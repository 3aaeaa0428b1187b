# SPDX-License-Identifier: MIT
# The part that the toolchain files of this folder share: a cross build with
# Debian's cross compiler for ${KQ_OSAL_CROSS_TRIPLE} (package
# g++-${KQ_OSAL_CROSS_TRIPLE}), which the including file sets together with
# CMAKE_SYSTEM_PROCESSOR and KQ_OSAL_CROSS_QEMU (the qemu user-mode emulator
# of the target).
#
# A device sysroot (Yocto's or Buildroot's staging folder) is given with
# -DCMAKE_SYSROOT=<path>; without it the cross compiler's own target folder
# /usr/<triple> serves as the root. Libraries, headers and packages are
# looked up only below that root, never in the build host's /usr. Debian's
# cross compiler also searches the host's /usr/include last for headers it
# finds nowhere else; without a sysroot, -isysroot moves that folder below
# the target root (where it does not exist), so a host header can never
# enter a target build. (-isysroot applies to headers only: the Debian
# layout is no complete sysroot for the linker.)
#
# When the emulator (Debian's qemu-user) is present it becomes the
# emulator of the build, so test discovery and plain `ctest` run the target's
# test binaries on the host.

if(NOT KQ_OSAL_CROSS_TRIPLE)
  message(FATAL_ERROR "debian-cross.cmake is included by a target's toolchain file "
    "(arm-linux-gnueabihf.cmake, aarch64-linux-gnu.cmake), not used as one")
endif()

set(CMAKE_SYSTEM_NAME Linux)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${KQ_OSAL_CROSS_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${KQ_OSAL_CROSS_TRIPLE}-g++)
endif()

if(CMAKE_SYSROOT)
  set(_kq_target_root "${CMAKE_SYSROOT}")
else()
  set(_kq_target_root "/usr/${KQ_OSAL_CROSS_TRIPLE}")
endif()
if(NOT CMAKE_SYSROOT)
  set(CMAKE_C_FLAGS_INIT "-isysroot ${_kq_target_root}")
  set(CMAKE_CXX_FLAGS_INIT "-isysroot ${_kq_target_root}")
endif()
set(CMAKE_FIND_ROOT_PATH "${_kq_target_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L makes qemu resolve the ELF interpreter and the shared libraries
# (libstdc++, libc) inside the target root instead of the host's.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KQ_OSAL_QEMU_${CMAKE_SYSTEM_PROCESSOR} ${KQ_OSAL_CROSS_QEMU})
  if(KQ_OSAL_QEMU_${CMAKE_SYSTEM_PROCESSOR})
    set(CMAKE_CROSSCOMPILING_EMULATOR
      "${KQ_OSAL_QEMU_${CMAKE_SYSTEM_PROCESSOR}};-L;${_kq_target_root}")
  endif()
endif()
