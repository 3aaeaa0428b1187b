# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared helpers for the check scripts (scripts/check-*). Sourced, never run.
#
# Each check builds the tree as it stands in a build folder of its own below
# $KQ_CHECK_BUILD_ROOT (default: <repo>/build/checks), so that the checks do
# not depend on each other and a second run only rebuilds what changed.
# Every check ends with exactly one summary line "check-<name>: PASS|FAIL (...)"
# and exits non-zero on failure.

set -u
set -o pipefail

KQ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
KQ_CHECK_BUILD_ROOT="${KQ_CHECK_BUILD_ROOT:-$KQ_ROOT/build/checks}"
KQ_JOBS="${JOBS:-${KQ_JOBS:-$(nproc)}}"
KQ_CHECK_START=$SECONDS

# kq_summary PASS|FAIL "<details>": prints the one summary line and exits.
kq_summary() {
  local verdict="$1" details="$2"
  local took=$((SECONDS - KQ_CHECK_START))
  echo "check-${KQ_CHECK_NAME}: ${verdict} (${details}; ${took} s)"
  if [ "$verdict" = PASS ]; then exit 0; fi
  exit 1
}

kq_fail() { kq_summary FAIL "$1"; }

kq_step() { echo "== check-${KQ_CHECK_NAME}: $*"; }

# kq_need_packages <debian package>...: installs the packages that are not
# installed yet (apt-get update first). Needs root or sudo.
kq_need_packages() {
  local missing=() p status
  for p in "$@"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)"
    [ "$status" = installed ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  kq_step "installing ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || kq_fail "packages missing (${missing[*]}) and no root rights"
    sudo=(sudo)
  fi
  # --no-install-recommends keeps qemu-user-binfmt out: it would register
  # binfmt handlers, a machine-wide setting the checks must not change.
  "${sudo[@]}" apt-get update -q >/dev/null ||
    kq_fail "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q \
      --no-install-recommends "${missing[@]}" >/dev/null ||
    kq_fail "could not install ${missing[*]}"
}

# The packages every check needs: compiler, CMake, GoogleTest and Asio.
KQ_BASE_PACKAGES=(g++ cmake make googletest libgtest-dev libasio-dev)

# kq_cmake_options: options common to every check build. Parts of the tree
# that are still being written (examples, install rules) are switched on as
# soon as they exist, so the checks always cover whatever the tree holds.
kq_cmake_options() {
  local examples=OFF install=OFF
  [ -f "$KQ_ROOT/examples/CMakeLists.txt" ] && examples=ON
  [ -f "$KQ_ROOT/cmake/KqOsalInstall.cmake" ] && install=ON
  echo "-DKQ_OSAL_BUILD_TESTS=ON -DKQ_OSAL_BUILD_EXAMPLES=$examples" \
    "-DKQ_OSAL_BUILD_BENCHMARKS=OFF -DKQ_OSAL_INSTALL=$install"
}

# kq_build <build dir> <cmake args>...: configures and builds. Logs go to
# <build dir>/configure.log and build.log; the tail is shown on failure.
kq_build() {
  local dir="$1"
  shift
  mkdir -p "$dir"
  kq_step "configuring $dir"
  # shellcheck disable=SC2046
  if ! cmake -S "$KQ_ROOT" -B "$dir" $(kq_cmake_options) "$@" \
      >"$dir/configure.log" 2>&1; then
    tail -n 40 "$dir/configure.log"
    kq_fail "configure failed, see $dir/configure.log"
  fi
  kq_step "building with -j$KQ_JOBS"
  if ! cmake --build "$dir" -j "$KQ_JOBS" >"$dir/build.log" 2>&1; then
    grep -E 'error:|warning:|Error [0-9]' "$dir/build.log" | sort -u | head -n 40
    kq_fail "build failed, see $dir/build.log"
  fi
}

# kq_ctest <build dir> <ctest args>...: runs ctest, sets KQ_CTEST_TOTAL and
# KQ_CTEST_FAILED from its result line and returns ctest's status. A run
# that finds no test at all counts as a failure: it proves nothing.
kq_ctest() {
  local dir="$1"
  shift
  local log="$dir/ctest.log"
  kq_step "ctest $*"
  (cd "$dir" && ${KQ_CTEST_WRAPPER:-} ctest --output-on-failure --no-tests=error \
    -j "$KQ_JOBS" "$@") >"$log" 2>&1
  local rc=$?
  local result
  result="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"
  KQ_CTEST_TOTAL="$(echo "$result" | sed -E 's/.* out of ([0-9]+).*/\1/')"
  KQ_CTEST_FAILED="$(echo "$result" | sed -E 's/.*, ([0-9]+) tests? failed.*/\1/')"
  [ -n "$KQ_CTEST_TOTAL" ] || KQ_CTEST_TOTAL=0
  [ -n "$KQ_CTEST_FAILED" ] || KQ_CTEST_FAILED=0
  if [ $rc -ne 0 ]; then
    # The failing cases with their output, then ctest's closing list.
    grep -E -B2 -A40 '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Failed  |Timeout  ' "$log" |
      head -n 200
    sed -n '/The following tests FAILED/,$p' "$log"
    echo "(full log: $log)"
  fi
  return $rc
}

# kq_test_binaries <build dir>: the GoogleTest executables of the build, one
# path a line. Every test of the suite carries its executable's name as its
# label, so the labels list exactly the executables.
kq_test_binaries() {
  local dir="$1" label bin
  (cd "$dir" && ctest --print-labels) | sed -n 's/^  *//p' | while read -r label; do
    bin="$(find "$dir" -path '*/CMakeFiles' -prune -o -type f -name "$label" \
      -perm -u+x -print | head -n 1)"
    [ -n "$bin" ] && echo "$bin"
  done
}

# kq_tsan_environment: TSAN_OPTIONS for every TSan run (check-tsan and the
# TSan round of check-stress).
kq_tsan_environment() {
  local opts="halt_on_error=1:second_deadlock_stack=1:history_size=4"
  if [ -f "$KQ_ROOT/scripts/tsan.supp" ]; then
    opts="$opts:suppressions=$KQ_ROOT/scripts/tsan.supp"
  fi
  export TSAN_OPTIONS="$opts:${TSAN_OPTIONS:-}"
}

# kq_norandom <command>...: runs the command with address-space randomisation
# off for it and its children only (personality flag, inherited across fork
# and exec); see check-tsan.
kq_norandom() {
  # Some container runtimes forbid the personality flag; then the kernel's
  # randomisation stays and the run goes ahead as it is.
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

# kq_ctest_norandom <build dir> <ctest args>...: kq_ctest without
# address-space randomisation.
kq_ctest_norandom() {
  local dir="$1"
  shift
  KQ_CTEST_WRAPPER=kq_norandom kq_ctest "$dir" "$@"
}
