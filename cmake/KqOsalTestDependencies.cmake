# SPDX-License-Identifier: MIT
# What the tests and benchmarks need, looked up before anything is built, so
# that a plain library build needs nothing but Asio and a builder who asked
# for tests or benchmarks that cannot be built learns it at once.
#
# Sets _kq_osal_tests (ON/OFF): whether tests/ is added.

# GoogleTest: the host's package, or (cross builds, or when asked) its
# sources, built for the target with this build's flags.
set(KQ_OSAL_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest sources built for the target (cross builds, KQ_OSAL_GTEST_FROM_SOURCE)")
option(KQ_OSAL_GTEST_FROM_SOURCE "Build GoogleTest from KQ_OSAL_GTEST_SOURCE_DIR" OFF)

string(TOUPPER "${KQ_OSAL_BUILD_TESTS}" _kq_osal_tests_choice)
set(_kq_osal_tests OFF)
if(_kq_osal_tests_choice STREQUAL "AUTO")
  set(_kq_osal_tests_wanted OFF)
  if(PROJECT_IS_TOP_LEVEL AND BUILD_TESTING)
    set(_kq_osal_tests_wanted ON)
  endif()
  set(_kq_osal_tests_required OFF)
elseif(KQ_OSAL_BUILD_TESTS)
  set(_kq_osal_tests_wanted ON)
  set(_kq_osal_tests_required ON)
else()
  set(_kq_osal_tests_wanted OFF)
endif()

if(_kq_osal_tests_wanted)
  if(CMAKE_CROSSCOMPILING OR KQ_OSAL_GTEST_FROM_SOURCE)
    if(EXISTS "${KQ_OSAL_GTEST_SOURCE_DIR}/CMakeLists.txt")
      set(_kq_osal_tests ON)
    else()
      set(_kq_osal_gtest_missing
        "GoogleTest sources not found in KQ_OSAL_GTEST_SOURCE_DIR (${KQ_OSAL_GTEST_SOURCE_DIR}); on Debian: apt-get install googletest")
    endif()
  else()
    find_package(GTest QUIET)
    if(GTest_FOUND OR GTEST_FOUND)
      set(_kq_osal_tests ON)
    else()
      set(_kq_osal_gtest_missing
        "GoogleTest not found; on Debian: apt-get install libgtest-dev (or set GTest_DIR)")
    endif()
  endif()
  if(NOT _kq_osal_tests)
    if(_kq_osal_tests_required)
      message(FATAL_ERROR "KQ_OSAL_BUILD_TESTS is ON, but ${_kq_osal_gtest_missing}.")
    endif()
    message(STATUS "kq_osal: tests not built: ${_kq_osal_gtest_missing}")
  endif()
endif()

# Google Benchmark: only for host builds (a cross build makes the size
# baseline alone, see bench/CMakeLists.txt).
if(KQ_OSAL_BUILD_BENCHMARKS AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR
      "KQ_OSAL_BUILD_BENCHMARKS is ON, but Google Benchmark was not found; "
      "on Debian: apt-get install libbenchmark-dev (or set benchmark_DIR), "
      "or leave the option OFF")
  endif()
endif()
