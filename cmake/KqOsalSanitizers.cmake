# SPDX-License-Identifier: MIT
# KQ_OSAL_SANITIZER applies to every target of this build (library, tests,
# examples): a sanitizer needs all code that shares memory to be instrumented.
if(KQ_OSAL_SANITIZER)
  string(REPLACE ";" "," _kq_osal_sanitizers "${KQ_OSAL_SANITIZER}")
  set(_kq_osal_sanitize_flags -fsanitize=${_kq_osal_sanitizers} -fno-omit-frame-pointer -g)
  if(KQ_OSAL_SANITIZER MATCHES "undefined")
    list(APPEND _kq_osal_sanitize_flags -fno-sanitize-recover=all)
  endif()
  if(KQ_OSAL_SANITIZER MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan does not model std::atomic_thread_fence, which
    # libstdc++ and Asio use; the warning is about those headers.
    list(APPEND _kq_osal_sanitize_flags -Wno-tsan)
  endif()
  add_compile_options(${_kq_osal_sanitize_flags})
  add_link_options(-fsanitize=${_kq_osal_sanitizers})
  message(STATUS "kq_osal: sanitizers ${_kq_osal_sanitizers}")
endif()

# The fuzz build (KQ_OSAL_BUILD_FUZZERS) instruments every target of the
# build for libFuzzer's coverage feedback; the fuzz programs themselves add
# the libFuzzer driver (tests/fuzz/CMakeLists.txt).
if(KQ_OSAL_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KQ_OSAL_BUILD_FUZZERS needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
