#!/usr/bin/env bash
# The daemon's main job on this machine: builds verrinvpnd and the service stand-in, starts the
# stand-in on loopback with a demo account, and runs the daemon in the foreground on the fake
# tunnel, with its socket and state under ./run/. Installs what it needs first. Ctrl-C stops both.
# The stand-in listens on 127.0.0.1 port VR_DEMO_PORT (18443 when unset).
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
standin_out="$run_dir/standin.out"
./build/release/tools/standin/vr-standin --port "$port" >"$standin_out" 2>&1 &
standin=$!
trap 'kill "$standin" 2>/dev/null || true' EXIT
# Up once it printed its sign-in code; gone or silent for 5 s, it did not come up.
for _ in $(seq 50); do
  grep -q '^code=' "$standin_out" 2>/dev/null && break
  kill -0 "$standin" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^code=' "$standin_out" 2>/dev/null; then
  {
    echo "The service stand-in did not come up on port $port:"
    sed 's/^/  /' "$standin_out"
    echo "If another program holds that port, choose a free one: VR_DEMO_PORT=18444 bash scripts/run-demo.sh"
  } >&2
  exit 1
fi
base_url=$(sed -n 's/^base_url=//p' "$standin_out")
email=$(sed -n 's/^email=//p' "$standin_out")
code=$(sed -n 's/^code=//p' "$standin_out")
sock="$run_dir/verrinvpn.sock"

cat <<INFO
Service stand-in: $base_url (demo account $email, sign-in code $code)
Talk to the daemon from another terminal, one JSON request per line, for example:
  printf '%s\n' '{"id":1,"cmd":"request_code","email":"$email"}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":2,"cmd":"verify","email":"$email","code":"$code"}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":3,"cmd":"locations","refresh":true}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":4,"cmd":"connect","location_id":"sg-sin"}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":5,"cmd":"status"}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":6,"cmd":"connect","location_id":"id-jkt"}' | socat - UNIX-CONNECT:$sock
  (printf '%s\n' '{"id":7,"cmd":"subscribe"}'; sleep 30) | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":8,"cmd":"disconnect"}' | socat - UNIX-CONNECT:$sock
  printf '%s\n' '{"id":9,"cmd":"logout"}' | socat - UNIX-CONNECT:$sock
Ctrl-C stops the daemon and the stand-in.
INFO

VR_UPDATE_DIR="$run_dir/updates" ./build/release/vr-daemon/verrinvpnd run --fake-tunnel --no-group \
  --socket "$sock" --state-dir "$run_dir/state" --api "$base_url"
