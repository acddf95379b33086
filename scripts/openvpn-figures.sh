#!/usr/bin/env bash
# Connect timings of the OpenVPN end-to-end run, by hand: ten runs of the test (as root, after a
# ci build), then the median and worst of "IPC connect request to connected status event" and of
# the part from openvpn's start to its CONNECTED state, with the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-10}
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
for _ in $(seq "$runs"); do
  VR_FIGURES_FILE="$figures" ./build/ci/vr-daemon/vr_daemon_tests \
    --gtest_filter=EndToEndOpenvpnRealPeer.ConnectsOverOpenvpnAfterWireguardFails >/dev/null
done
uptime
# One column of the figures, sorted: "median worst".
summary() {
  cut -d' ' -f"$1" "$figures" | cut -d= -f2 | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "median %.3f s, worst %.3f s", m, v[NR] }'
}
echo "runs: $(wc -l < "$figures")"
echo "connect request -> connected: $(summary 1)"
echo "openvpn start -> CONNECTED:   $(summary 2)"
awk '{ split($1, t, "="); split($2, o, "="); print o[2] / t[2] }' "$figures" | sort -n |
  awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "share of openvpn start -> CONNECTED: median %.0f%%\n", 100 * m }'
