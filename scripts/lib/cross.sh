# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The cross check that scripts/check-arm (arm-linux-gnueabihf) and
# scripts/check-aarch64 (aarch64-linux-gnu) run, each for its target
# (sourced after common.sh, never run).
#
# kq_cross_check <folder> <triple> <objdump format> <qemu>: cross-builds the
# library, its tests and its examples in $KQ_CHECK_BUILD_ROOT/<folder> with
# Debian's cross compiler and the toolchain file
# cmake/toolchains/<triple>.cmake (warnings as errors) and runs the whole
# test suite under <qemu> through ctest. On the way it checks that the
# library is <objdump format> code, that no object was compiled from a
# header of the host's /usr/include, and that a consumer of the installed
# package (which does not use Asio itself and has none on its include path)
# gets 64-bit time and file offsets through CMake and through pkg-config.
# On a 32-bit target it also checks that every translation unit is compiled
# with _FILE_OFFSET_BITS=64 and _TIME_BITS=64 (64-bit targets have both
# without a definition).
#
# Environment: KQ_CHECK_BUILD_ROOT (build folder root), JOBS (parallel jobs,
# default nproc), KQ_ARM_TIMEOUT_MULTIPLIER (default 5: qemu runs the tests
# several times slower than the host), KQ_ARM_WERROR (default ON: the target
# compiler sees code paths, such as other sizes and other inlining, that
# the host build does not).
kq_cross_check() {
  local triple="$2" format="$3" qemu="$4"
  local build="$KQ_CHECK_BUILD_ROOT/$1"
  local toolchain="$KQ_ROOT/cmake/toolchains/$triple.cmake"

  kq_need_script_packages

  local asio_dir
  asio_dir="$(kq_asio_include_dir "$build/asio-include")"

  kq_build "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DASIO_INCLUDE_DIR="$asio_dir" \
    -DKQ_OSAL_WERROR="${KQ_ARM_WERROR:-ON}" \
    -DKQ_OSAL_TEST_TIMEOUT_MULTIPLIER="${KQ_ARM_TIMEOUT_MULTIPLIER:-5}"

  # The library's own objects must be target code.
  local lib
  lib="$(find "$build/src" -maxdepth 1 -name 'libkq_osal.*' -type f | head -n 1)"
  [ -n "$lib" ] || kq_fail "no libkq_osal in $build/src"
  if ! "$triple-objdump" -f "$lib" | grep -q "$format"; then
    kq_fail "$lib is not $format code"
  fi

  # On a 32-bit target every translation unit (library, tests, examples and
  # GoogleTest) is compiled with 64-bit time and file offsets: Asio's and
  # the standard library's inline code is compiled in both the library and
  # its users, so mixed layouts would break silently.
  local time_note="64-bit time and offsets by the target's ABI"
  if [[ "$format" == elf32-* ]]; then
    kq_step "checking 64-bit time and offsets in every translation unit"
    local tus=0 line file has_offset=0 has_time=0
    local bad=()
    while IFS= read -r line; do
      case "$line" in
        *'"file":'*)
          tus=$((tus + 1))
          file="$(echo "$line" | sed -E 's/.*"file": *"([^"]*)".*/\1/')"
          if [ "$has_offset" != 1 ] || [ "$has_time" != 1 ]; then bad+=("$file"); fi
          ;;
        *'"command":'*)
          has_offset=0 has_time=0
          case "$line" in *-D_FILE_OFFSET_BITS=64*) has_offset=1 ;; esac
          case "$line" in *-D_TIME_BITS=64*) has_time=1 ;; esac
          ;;
      esac
    done <"$build/compile_commands.json"
    [ "$tus" -gt 0 ] || kq_fail "compile_commands.json lists no translation unit"
    if [ ${#bad[@]} -ne 0 ]; then
      printf '  without -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64: %s\n' "${bad[@]}"
      kq_fail "${#bad[@]} of $tus translation units lack 64-bit time or offsets"
    fi
    time_note="$tus TUs with 64-bit time/offsets"
  fi

  # No host header entered the target build: the compiler's dependency files
  # name every header each object was compiled from. Asio's own headers,
  # which the build reaches through its asio-include folder, may appear
  # under their real path /usr/include/asio; nothing else of /usr/include
  # may.
  kq_step "checking that no header of the host's /usr/include was used"
  local deps=0 dep
  local host_headers=()
  while IFS= read -r dep; do
    deps=$((deps + 1))
    if tr ' \\' '\n\n' <"$dep" | grep -E '^/usr/include/' |
        grep -qvE '^/usr/include/asio(/|\.hpp$)'; then
      host_headers+=("$dep")
    fi
  done < <(find "$build" -name '*.o.d')
  [ "$deps" -gt 0 ] || kq_fail "no dependency files in $build"
  if [ ${#host_headers[@]} -ne 0 ]; then
    printf '  %s\n' "${host_headers[@]}" | head -n 10
    kq_fail "${#host_headers[@]} objects compiled from headers of the host's /usr/include"
  fi

  # The installed package hands the definitions on to its consumers.
  kq_step "installing and building a consumer of the installed package"
  local stage="$build/stage" consumer="$build/consumer"
  rm -rf "$stage" "$consumer"
  kq_install "$build" --prefix "$stage"
  mkdir -p "$consumer/src"
  cat >"$consumer/src/probe.cpp" <<'PROBE'
#include <sys/types.h>
#include <time.h>

#include "kq_log/kq_log.h"
#include "kq_osal/kq_osal.h"

static_assert(sizeof(time_t) == 8, "consumer built with 32-bit time_t");
static_assert(sizeof(off_t) == 8, "consumer built with 32-bit off_t");

// The application provides the log sink (or links kq::log's stand-in).
extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL, const char*, int,
                            const char*, ...) {}

int main() { return kq::osal::get_tickcount64() > 0 ? 0 : 1; }
PROBE
  # The package name comes from the installed files, so the check follows
  # whatever the install rules call it.
  local config package
  config="$(find "$stage" \( -name '*Config.cmake' -o -name '*-config.cmake' \) | head -n 1)"
  [ -n "$config" ] || kq_fail "the install holds no CMake package configuration"
  package="$(basename "$config" | sed -E 's/(-config|Config)\.cmake$//')"
  cat >"$consumer/src/CMakeLists.txt" <<CML
cmake_minimum_required(VERSION 3.21)
project(kq_osal_consumer LANGUAGES CXX)
find_package($package REQUIRED)
add_executable(probe probe.cpp)
target_link_libraries(probe PRIVATE kq::osal)
CML
  kq_step "a CMake consumer of the install must build with 64-bit time and offsets"
  kq_configure_source "$consumer/src" "$consumer/cmake" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -D"${package}_DIR=$(dirname "$config")"
  kq_compile "$consumer/cmake"
  local pc pcname cflags libs
  pc="$(find "$stage" -name '*.pc' -path '*kq_osal*' | head -n 1)"
  [ -n "$pc" ] || kq_fail "the install holds no pkg-config file for kq_osal"
  pcname="$(basename "$pc" .pc)"
  cflags="$(PKG_CONFIG_LIBDIR="$(dirname "$pc")" PKG_CONFIG_SYSROOT_DIR= \
    pkg-config --define-prefix --cflags "$pcname")" ||
    kq_fail "pkg-config cannot read $pc"
  libs="$(PKG_CONFIG_LIBDIR="$(dirname "$pc")" PKG_CONFIG_SYSROOT_DIR= \
    pkg-config --define-prefix --libs --static "$pcname")" ||
    kq_fail "pkg-config cannot read $pc"
  # shellcheck disable=SC2086
  if ! "$triple-g++" -std=c++17 -isysroot "/usr/$triple" $cflags -c "$consumer/src/probe.cpp" \
        -o "$consumer/probe.o" >"$consumer/pc.log" 2>&1; then
    cat "$consumer/pc.log"
    kq_fail "a pkg-config consumer ($pcname: $cflags) does not build with 64-bit time and offsets"
  fi
  # shellcheck disable=SC2086
  if ! "$triple-g++" "$consumer/probe.o" $libs -o "$consumer/probe-pc" \
        >>"$consumer/pc.log" 2>&1; then
    cat "$consumer/pc.log"
    kq_fail "a pkg-config consumer ($pcname: $libs) does not link"
  fi

  # ctest runs discovery and every test through the toolchain's emulator.
  # Child processes that the tests start (fork) stay under qemu; shell
  # commands they run are host programs and run natively.
  if ! kq_ctest "$build"; then
    kq_fail "$KQ_CTEST_FAILED of $KQ_CTEST_TOTAL tests failed under $qemu"
  fi
  kq_summary PASS "$KQ_CTEST_TOTAL tests under $qemu, $time_note, no host header in $deps objects, CMake and pkg-config consumers get 64-bit time and offsets"
}
