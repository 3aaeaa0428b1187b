# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The one helper library of the project's scripts (sourced, never run):
# repository root, job count, package installation, the summary line, the
# check builds, ctest and its result line, the TSan build and the cross
# build's Asio folder.
#
# Every script ends with exactly one summary line
#   <script>: PASS|FAIL|SKIP (<details>; <seconds> s)
# (kq_summary) and exits non-zero on failure. Check builds live in folders of
# their own below $KQ_CHECK_BUILD_ROOT (default: <repo>/build/checks), so the
# checks do not depend on each other and a second run only rebuilds what
# changed.
#
# Environment: JOBS (or KQ_JOBS) overrides the job count (default nproc);
# KQ_CHECK_BUILD_ROOT moves the check builds.

set -u
set -o pipefail

KQ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
KQ_CHECK_BUILD_ROOT="${KQ_CHECK_BUILD_ROOT:-$KQ_ROOT/build/checks}"
KQ_JOBS="${JOBS:-${KQ_JOBS:-$(nproc 2>/dev/null || echo 2)}}"
KQ_SCRIPT_NAME="${KQ_SCRIPT_NAME:-$(basename "$0")}"
KQ_SCRIPT_START=$SECONDS

# The packages every build needs: compiler, CMake, GoogleTest and Asio.
KQ_BASE_PACKAGES=(g++ cmake make googletest libgtest-dev libasio-dev)
# The library alone (no tests): compiler, CMake and Asio.
KQ_LIB_PACKAGES=(g++ cmake make libasio-dev)
KQ_ARM_TRIPLE=arm-linux-gnueabihf
KQ_ARM_PACKAGES=("g++-$KQ_ARM_TRIPLE" "binutils-$KQ_ARM_TRIPLE" qemu-user pkgconf)
KQ_AARCH64_TRIPLE=aarch64-linux-gnu
KQ_AARCH64_PACKAGES=("g++-$KQ_AARCH64_TRIPLE" "binutils-$KQ_AARCH64_TRIPLE" qemu-user pkgconf)
KQ_BENCH_PACKAGES=(libbenchmark-dev libuv1-dev pkgconf python3)
KQ_DEB_PACKAGES=(dpkg-dev debhelper lintian pkgconf binutils)
# What Buildroot's host check asks for beyond the compilers, and what its
# utils/check-package imports (Debian's python3 with python3-magic, flake8).
KQ_BUILDROOT_HOST_PACKAGES=(patch gzip bzip2 xz-utils perl tar cpio unzip rsync file bc
  findutils wget diffutils python3 python3-magic flake8)
# The Debian packages that scripts/check-deb must produce (debian/control).
KQ_DEB_EXPECTED=(libkq-osal1 libkq-log1 libkq-log-syslog1 libkq-osal-dev)

# The package list of every script, by its name: the one place that says
# what a script installs (kq_need_script_packages; scripts/README.md lists
# them). check-fuzz installs clang only when the installed one cannot link
# libFuzzer programs (KQ_FUZZ_CLANG_PACKAGES); check-bench adds the armhf
# compiler for the armhf size (KQ_ARM_PACKAGES), and check-soak --arm the
# armhf compiler and qemu (KQ_ARM_PACKAGES).
declare -A KQ_SCRIPT_PACKAGES=(
  [test]="${KQ_BASE_PACKAGES[*]}"
  [demo]="${KQ_LIB_PACKAGES[*]}"
  [bench]="${KQ_LIB_PACKAGES[*]} ${KQ_BENCH_PACKAGES[*]}"
  [check-format]="clang-format"
  [check-install]="${KQ_LIB_PACKAGES[*]} pkgconf binutils"
  [check-subproject]="${KQ_BASE_PACKAGES[*]} git util-linux"
  [check-strict]="${KQ_LIB_PACKAGES[*]} clang g++-$KQ_ARM_TRIPLE binutils-$KQ_ARM_TRIPLE python3"
  [check-packaging]="${KQ_LIB_PACKAGES[*]} ${KQ_ARM_PACKAGES[*]} util-linux"
  [check-deb]="${KQ_BASE_PACKAGES[*]} ${KQ_DEB_PACKAGES[*]}"
  [check-buildroot]="g++ make cmake git g++-$KQ_ARM_TRIPLE binutils-$KQ_ARM_TRIPLE pkgconf util-linux ${KQ_BUILDROOT_HOST_PACKAGES[*]}"
  [check-nounity]="${KQ_LIB_PACKAGES[*]}"
  [check-layers]="${KQ_LIB_PACKAGES[*]} binutils"
  [check-clang]="${KQ_BASE_PACKAGES[*]} clang"
  [check-arm]="${KQ_BASE_PACKAGES[*]} ${KQ_ARM_PACKAGES[*]}"
  [check-aarch64]="${KQ_BASE_PACKAGES[*]} ${KQ_AARCH64_PACKAGES[*]}"
  [check-libcxx]="${KQ_BASE_PACKAGES[*]} clang libc++-dev libc++abi-dev binutils"
  [check-cxx]="${KQ_BASE_PACKAGES[*]} clang ${KQ_BENCH_PACKAGES[*]}"
  [check-asan]="${KQ_BASE_PACKAGES[*]}"
  [check-tsan]="${KQ_BASE_PACKAGES[*]} util-linux"
  [check-valgrind]="${KQ_BASE_PACKAGES[*]} valgrind"
  [check-stress]="${KQ_BASE_PACKAGES[*]} util-linux coreutils"
  [check-fuzz]="${KQ_LIB_PACKAGES[*]}"
  [check-docs]="${KQ_LIB_PACKAGES[*]} python3"
  [check-bench]="${KQ_LIB_PACKAGES[*]} ${KQ_BENCH_PACKAGES[*]}"
  [check-asio]="${KQ_BASE_PACKAGES[*]}"
  [check-flaky]="${KQ_BASE_PACKAGES[*]}"
  [check-soak]="${KQ_BASE_PACKAGES[*]} coreutils"
)
KQ_FUZZ_CLANG_PACKAGES=(clang libclang-rt-14-dev)


# kq_jobs: parallel jobs for builds and tests.
kq_jobs() { echo "$KQ_JOBS"; }

# kq_summary PASS|FAIL|SKIP "<details>": prints the summary line and exits
# (0 for PASS and SKIP).
kq_summary() {
  local verdict="$1" details="$2"
  echo "${KQ_SCRIPT_NAME}: ${verdict} (${details}; $((SECONDS - KQ_SCRIPT_START)) s)"
  [ "$verdict" = FAIL ] && exit 1
  exit 0
}

kq_fail() { kq_summary FAIL "$1"; }

kq_step() { echo "== ${KQ_SCRIPT_NAME}: $*"; }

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
  # binfmt handlers, a machine-wide setting the scripts must not change.
  "${sudo[@]}" apt-get update -q >/dev/null ||
    kq_fail "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q \
      --no-install-recommends "${missing[@]}" >/dev/null ||
    kq_fail "could not install ${missing[*]}"
}

# kq_need_script_packages: installs the package list of the running script
# (KQ_SCRIPT_PACKAGES).
kq_need_script_packages() {
  local list="${KQ_SCRIPT_PACKAGES[$KQ_SCRIPT_NAME]:-}"
  [ -n "$list" ] || kq_fail "no package list for $KQ_SCRIPT_NAME in scripts/lib/common.sh"
  # shellcheck disable=SC2086
  kq_need_packages $list
}

# kq_cmake_options: options common to every check build (tests and examples
# on, benchmarks off, install rules on).
kq_cmake_options() {
  echo "-DKQ_OSAL_BUILD_TESTS=ON -DKQ_OSAL_BUILD_EXAMPLES=ON" \
    "-DKQ_OSAL_BUILD_BENCHMARKS=OFF -DKQ_OSAL_INSTALL=ON"
}

# kq_configure_source <source dir> <build dir> <cmake args>...: configures
# the given CMake project (a consumer, a parent) with the given arguments
# only; the log goes to <build dir>/configure.log. KQ_CMAKE_WRAPPER runs
# cmake under a command here and in kq_compile and kq_install (e.g.
# "unshare -n": no network).
kq_configure_source() {
  kq_try_configure_source "$@" || kq_fail "configure failed, see $2/configure.log"
}

# kq_try_configure_source <source dir> <build dir> <cmake args>...: as
# kq_configure_source, but a failed configure shows the end of its log and
# returns 1 instead of ending the script (for a script that goes on with
# its next build, such as check-asio).
kq_try_configure_source() {
  local src="$1" dir="$2"
  shift 2
  mkdir -p "$dir"
  kq_step "configuring $dir"
  if ! ${KQ_CMAKE_WRAPPER:-} cmake -S "$src" -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
    tail -n 40 "$dir/configure.log"
    return 1
  fi
}

# kq_configure <build dir> <cmake args>...: configures the tree with the
# given arguments only; the log goes to <build dir>/configure.log.
kq_configure() {
  kq_configure_source "$KQ_ROOT" "$@"
}

# kq_try_configure <build dir> <cmake args>...: kq_configure that returns 1
# on failure instead of ending the script.
kq_try_configure() {
  kq_try_configure_source "$KQ_ROOT" "$@"
}

# kq_compile <build dir> [cmake --build args]...: builds; the log goes to
# <build dir>/build.log, the errors and warnings are shown on failure.
kq_compile() {
  kq_try_compile "$@" || kq_fail "build failed, see $1/build.log"
}

# kq_try_compile <build dir> [cmake --build args]...: as kq_compile, but a
# failed build shows its errors and returns 1 instead of ending the script.
kq_try_compile() {
  local dir="$1"
  shift
  kq_step "building with -j$KQ_JOBS"
  if ! ${KQ_CMAKE_WRAPPER:-} cmake --build "$dir" -j "$KQ_JOBS" "$@" >"$dir/build.log" 2>&1; then
    grep -E 'error:|warning:|Error [0-9]' "$dir/build.log" | sort -u | head -n 40
    return 1
  fi
}

# kq_install <build dir> [cmake --install args]...: installs (to the
# build's CMAKE_INSTALL_PREFIX unless --prefix is given); the log goes to
# <build dir>/install.log.
kq_install() {
  local dir="$1"
  shift
  kq_step "installing $dir $*"
  if ! ${KQ_CMAKE_WRAPPER:-} cmake --install "$dir" "$@" >"$dir/install.log" 2>&1; then
    tail -n 20 "$dir/install.log"
    kq_fail "install failed, see $dir/install.log"
  fi
}

# kq_build <build dir> <cmake args>...: configures a check build (the
# common options, then the given ones) and builds it.
kq_build() {
  local dir="$1"
  shift
  # shellcheck disable=SC2046
  kq_configure "$dir" $(kq_cmake_options) "$@"
  kq_compile "$dir"
}

# kq_build_tsan: the ThreadSanitizer build that check-tsan and check-stress
# share; sets KQ_TSAN_BUILD.
kq_build_tsan() {
  KQ_TSAN_BUILD="$KQ_CHECK_BUILD_ROOT/tsan"
  kq_build "$KQ_TSAN_BUILD" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKQ_OSAL_SANITIZER=thread \
    -DKQ_OSAL_TEST_TIMEOUT_MULTIPLIER="${KQ_TSAN_TIMEOUT_MULTIPLIER:-4}"
}

# kq_ctest_result <log>: sets KQ_CTEST_TOTAL and KQ_CTEST_FAILED from ctest's
# result line ("100% tests passed, 0 tests failed out of 44"); both are 0
# when the log has none.
kq_ctest_result() {
  local result
  result="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" 2>/dev/null | tail -n 1)"
  KQ_CTEST_TOTAL="$(echo "$result" | sed -n -E 's/.* out of ([0-9]+).*/\1/p')"
  KQ_CTEST_FAILED="$(echo "$result" | sed -n -E 's/.*, ([0-9]+) tests? failed.*/\1/p')"
  [ -n "$KQ_CTEST_TOTAL" ] || KQ_CTEST_TOTAL=0
  [ -n "$KQ_CTEST_FAILED" ] || KQ_CTEST_FAILED=0
}

# kq_ctest <build dir> <ctest args>...: runs ctest (log in
# <build dir>/ctest.log, or KQ_CTEST_LOG), sets KQ_CTEST_TOTAL and
# KQ_CTEST_FAILED and returns ctest's status. A run that finds no test at all
# counts as a failure: it proves nothing. KQ_CTEST_TEE=1 also shows the log.
kq_ctest() {
  local dir="$1"
  shift
  local log="${KQ_CTEST_LOG:-$dir/ctest.log}"
  kq_step "ctest $*"
  local rc
  if [ "${KQ_CTEST_TEE:-0}" = 1 ]; then
    (cd "$dir" && ${KQ_CTEST_WRAPPER:-} ctest --output-on-failure --no-tests=error \
      -j "$KQ_JOBS" "$@") 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
  else
    (cd "$dir" && ${KQ_CTEST_WRAPPER:-} ctest --output-on-failure --no-tests=error \
      -j "$KQ_JOBS" "$@") >"$log" 2>&1
    rc=$?
  fi
  kq_ctest_result "$log"
  if [ $rc -ne 0 ] && [ "${KQ_CTEST_TEE:-0}" != 1 ]; then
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

# kq_asio_include_dir <dir>: makes <dir> a folder that holds only links to
# the host's asio.hpp and asio/ and prints its path. Asio is header-only and
# the same for every target, but a cross build must not see the rest of the
# host's /usr/include (its glibc and libstdc++ headers); this is the recipe
# of README.md, "Cross-compiling for the device".
kq_asio_include_dir() {
  local dir="$1"
  mkdir -p "$dir"
  ln -sfn /usr/include/asio.hpp "$dir/asio.hpp"
  ln -sfn /usr/include/asio "$dir/asio"
  echo "$dir"
}
