#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer, runs the whole test
# suite, then gives each fuzz target a short run. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake --preset ci
cmake --preset fuzz >/dev/null
# The fuzz build runs beside the sanitized one at a lower priority: it takes the cores that the
# other leaves idle (while one large file compiles or a test binary links) instead of waiting
# for its end.
mkdir -p build/fuzz
nice -n 10 cmake --build --preset fuzz -j "$jobs" >build/fuzz/build.log 2>&1 &
fuzz_build=$!
cmake --build --preset ci -j "$jobs"
wait "$fuzz_build" || { tail -n 60 build/fuzz/build.log; exit 1; }

# Each fuzz target for a short run, as many at once as there are cores.
run_fuzzer() {
  local fuzzer=$1 name corpus
  name=$(basename "$fuzzer")
  corpus="fuzz/corpus/${name%_fuzz}"
  mkdir -p "build/fuzz/work/$name"
  echo "fuzz: $name"
  local seed=()
  [ -d "$corpus" ] && seed=("$corpus")
  "$fuzzer" -max_total_time="${VR_FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=4096 \
    "build/fuzz/work/$name" "${seed[@]}" 2>"build/fuzz/work/$name.log" \
    || { tail -n 40 "build/fuzz/work/$name.log"; return 1; }
}
export -f run_fuzzer
find build/fuzz/fuzz -maxdepth 1 -name '*_fuzz' -type f -executable -print0 | sort -z \
  | xargs -0 -r -n 1 -P "$jobs" bash -c 'run_fuzzer "$0"'

# The host's network state, which no test may change: every test that touches routes, rules,
# links or DNS runs in a sandbox of its own namespaces.
host_state() {
  # A missing table 51820 is a state like any other: the error text is compared, not fatal.
  echo "== ip -4 rule"; ip -4 rule show 2>&1 || true
  echo "== ip -6 rule"; ip -6 rule show 2>&1 || true
  echo "== ip -4 route table 51820"; ip -4 route show table 51820 2>&1 || true
  echo "== ip -6 route table 51820"; ip -6 route show table 51820 2>&1 || true
  echo "== links"; ip -o link show | awk -F': ' '{print $2}'
  echo "== /etc/resolv.conf"
  if [ -L /etc/resolv.conf ]; then echo "link to $(readlink /etc/resolv.conf)"; fi
  if [ -e /etc/resolv.conf ]; then sha256sum < /etc/resolv.conf; else echo "missing"; fi
}
mkdir -p build/ci
host_state > build/ci/host-before.txt

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
# Two slots more than cores: the real-peer tests (started first, see cmake/slow_tests.cmake)
# spend most of their time waiting on a far end, and the others go on meanwhile.
ctest --preset ci -j "$((jobs + 2))" --timeout 600 || status=$?

host_state > build/ci/host-after.txt
if ! diff -u build/ci/host-before.txt build/ci/host-after.txt; then
  echo "test.sh: the suite changed the host's rules, table 51820, links or /etc/resolv.conf" >&2
  status=1
fi
exit "$status"
