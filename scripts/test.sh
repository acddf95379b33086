#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer, runs the whole test
# suite, then gives each fuzz target a short run. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake --preset ci
cmake --build --preset ci -j "$jobs"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for fuzzer in build/fuzz/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="fuzz/corpus/${name%_fuzz}"
  mkdir -p "build/fuzz/work/$name"
  echo "fuzz: $name"
  seed=()
  [ -d "$corpus" ] && seed=("$corpus")
  "$fuzzer" -max_total_time="${VR_FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=4096 \
    "build/fuzz/work/$name" "${seed[@]}" 2>"build/fuzz/work/$name.log" \
    || { tail -n 40 "build/fuzz/work/$name.log"; exit 1; }
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Two slots more than cores: the real-peer tests (started first, see cmake/slow_tests.cmake)
# spend most of their time waiting on a far end, and the others go on meanwhile.
ctest --preset ci -j "$((jobs + 2))" --timeout 600
