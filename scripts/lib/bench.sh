# SPDX-License-Identifier: MIT
# Shared steps of scripts/bench and scripts/check-bench (sourced after
# common.sh, not run).

# kq_bench_build ROOT BUILD: configures and builds the benchmarks in Release.
kq_bench_build() {
  local root=$1 build=$2
  kq_configure_source "$root" "$build" -DCMAKE_BUILD_TYPE=Release \
    -DKQ_OSAL_BUILD_TESTS=OFF -DKQ_OSAL_BUILD_EXAMPLES=OFF \
    -DKQ_OSAL_BUILD_BENCHMARKS=ON
  KQ_JOBS="$(kq_bench_jobs)" kq_compile "$build"
}

# At most four compile jobs: the machine is shared.
kq_bench_jobs() {
  local jobs
  jobs=$(kq_jobs)
  [ "$jobs" -gt 4 ] && jobs=4
  echo "$jobs"
}

# kq_bench_run BUILD OUT REPETITIONS [BINARY FLAGS...]: runs every benchmark
# binary with random interleaving and writes OUT/<binary>.json.
kq_bench_run() {
  local build=$1 out=$2 repetitions=$3
  shift 3
  mkdir -p "$out"
  rm -f "$out"/*.json
  local binary name
  for binary in "$build"/bench/kq_osal_bench_*; do
    [ -x "$binary" ] || continue
    name=$(basename "$binary")
    echo "running $name" >&2
    # Bounded: a hang in the library fails the run instead of stalling it.
    timeout 900 "$binary" "$@" \
      --benchmark_repetitions="$repetitions" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true \
      --benchmark_out="$out/$name.json" --benchmark_out_format=json \
      >"$out/$name.log" 2>&1 || {
        echo "$name failed; its output:" >&2
        tail -20 "$out/$name.log" >&2
        return 1
      }
  done
}

# kq_bench_size ROOT BUILD ARCH: builds the shared library and the minimal
# Asio library for ARCH (native or armhf) and prints "LIB_BYTES RAW_BYTES"
# of the stripped files.
kq_bench_size() {
  local root=$1 build=$2 arch=$3
  local cross=() strip=strip
  if [ "$arch" = armhf ]; then
    kq_need_packages "${KQ_ARM_PACKAGES[@]}"
    local asio
    asio=$(kq_asio_include_dir "$build/asio-include")
    cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm
      -DCMAKE_CXX_COMPILER=arm-linux-gnueabihf-g++
      -DASIO_INCLUDE_DIR="$asio")
    strip=arm-linux-gnueabihf-strip
  fi
  kq_configure_source "$root" "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DKQ_OSAL_BUILD_TESTS=OFF -DKQ_OSAL_BUILD_EXAMPLES=OFF \
    -DKQ_OSAL_BUILD_BENCHMARKS=ON -DKQ_OSAL_INSTALL=OFF "${cross[@]}" >&2
  # Standard output carries the result only.
  KQ_JOBS="$(kq_bench_jobs)" kq_compile "$build" --target kq_osal kq_osal_size_baseline >&2
  "$strip" -o "$build/lib.stripped" "$(readlink -f "$build/src/libkq_osal.so")"
  "$strip" -o "$build/raw.stripped" "$build/bench/libkq_osal_size_baseline.so"
  echo "$(stat -c %s "$build/lib.stripped") $(stat -c %s "$build/raw.stripped")"
}

# kq_bench_sizes ROOT OUT_FILE: writes the sizes of both architectures.
kq_bench_sizes() {
  local root=$1 file=$2
  local native armhf
  native=$(kq_bench_size "$root" "$root/build/bench-size-native" native)
  armhf=$(kq_bench_size "$root" "$root/build/bench-size-armhf" armhf)
  set -- $native $armhf
  printf '{"size_native": {"lib": %s, "raw": %s}, "size_armhf": {"lib": %s, "raw": %s}}\n' \
    "$1" "$2" "$3" "$4" >"$file"
}

# Prints the machine's state beside the table: the ratios hold for it.
kq_bench_machine() {
  echo "machine: $(nproc) cores usable, load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
