#!/usr/bin/env bash
# The daemon's main job on this machine: builds verrinvpnd and the service stand-in, starts the
# stand-in on loopback with a demo account, and runs the daemon in the foreground on the fake
# tunnel, with its socket and state under ./run/. Installs what it needs first. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
run_dir="$PWD/run"
mkdir -p "$run_dir"

# Builds quietly: one progress line that rewrites itself, and the compiler's errors only if the
# build fails (the whole output stays in run/build.log).
build_log="$run_dir/build.log"
cmake --preset release >"$build_log" 2>&1 || { cat "$build_log" >&2; exit 1; }
set +e
cmake --build --preset release -j "$(nproc)" --target verrinvpnd vr-standin 2>&1 | tee -a "$build_log" |
  while IFS= read -r line; do
    case $line in \[*/*\]*) printf '\rbuilding %-12s' "${line%%]*}]" ;; esac
  done
built=${PIPESTATUS[0]}
set -e
printf '\n'
if [ "$built" -ne 0 ]; then
  grep -E -A 4 'error|FAILED:' "$build_log" >&2 || tail -n 40 "$build_log" >&2
  echo "build failed; the whole output is in $build_log" >&2
  exit "$built"
fi

port="${VR_DEMO_PORT:-18443}"
./build/release/tools/standin/vr-standin --port "$port" >"$run_dir/standin.out" 2>&1 &
standin=$!
trap 'kill "$standin" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q '^code=' "$run_dir/standin.out" 2>/dev/null && break; sleep 0.1; done
base_url=$(sed -n 's/^base_url=//p' "$run_dir/standin.out")
email=$(sed -n 's/^email=//p' "$run_dir/standin.out")
code=$(sed -n 's/^code=//p' "$run_dir/standin.out")
sock="$run_dir/verrinvpn.sock"

cat <<INFO
Service stand-in: $base_url (demo account $email, sign-in code $code)
Talk to the daemon from another terminal, one JSON request per line, for example:
  printf '%s\n' '{"id":1,"cmd":"request_code","email":"$email"}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":2,"cmd":"verify","email":"$email","code":"$code"}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":3,"cmd":"locations","refresh":true}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":4,"cmd":"connect","location_id":"sg-sin"}' | socat - UNIX-CONNECT:$sock
  (printf '%s\n' '{"id":5,"cmd":"subscribe"}'; sleep 30) | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":6,"cmd":"disconnect"}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":7,"cmd":"logout"}' | socat - UNIX-CONNECT:$sock
INFO

VR_UPDATE_DIR="$run_dir/updates" ./build/release/vr-daemon/verrinvpnd run --fake-tunnel --no-group \
  --socket "$sock" --state-dir "$run_dir/state" --api "$base_url"
