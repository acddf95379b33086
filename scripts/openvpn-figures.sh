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
    --gtest_filter=EndToEndOpenvpn.ConnectsOverOpenvpnAfterWireguardFails >/dev/null
done
uptime
awk -F'[ =]' '
  { total[NR] = $2; openvpn[NR] = $4; share[NR] = $4 / $2 }
  function median(a, n,   s, i) { for (i = 1; i <= n; i++) s[i] = a[i]; asort(s); return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2 }
  function worst(a, n,   m, i) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
  END {
    printf "runs: %d\n", NR
    printf "connect request -> connected: median %.3f s, worst %.3f s\n", median(total, NR), worst(total, NR)
    printf "openvpn start -> CONNECTED:   median %.3f s, worst %.3f s\n", median(openvpn, NR), worst(openvpn, NR)
    printf "share of openvpn start -> CONNECTED: median %.0f%%\n", 100 * median(share, NR)
  }' "$figures"
