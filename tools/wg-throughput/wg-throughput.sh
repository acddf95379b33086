#!/usr/bin/env bash
# WireGuard throughput on one rig: iperf3 through each configuration below, in both directions
# with one and with four streams, and the CPU seconds each end spends per GB moved. Builds
# nothing and needs root. Run it on a machine as quiet as you can get and compare only the
# ratios of one run:
#
#   sudo tools/wg-throughput/wg-throughput.sh [--device PATH] [--device-args ARGS] [--daemon PATH]
#                                             [--standin PATH] [--time SECONDS] [--rows LIST]
#
#   --device       vr-wg-device to run for our engine (default build/release/tools/wg-device/vr-wg-device)
#   --device-args  further arguments for it, e.g. "--threads 1"
#   --daemon       verrinvpnd for the daemon row (default build/release/vr-daemon/verrinvpnd)
#   --standin      vr-standin, the service the daemon asks (default build/release/tools/standin/vr-standin)
#   --time         seconds per iperf3 run (default 5)
#   --rows         comma-separated row keys to run (default all; see ROWS below)
#
# Columns: Gbit/s as the iperf3 receiver counted it; CPU seconds (user and system, all threads)
# of each end's process per GB received; datagrams dropped at full UDP receive buffers in both
# namespaces (the rig's wireguard-go keeps the system's default buffer, so drops are normal).
# Under each row, the offloads of both ends' interfaces: TCP and UDP segmentation as ethtool -k
# reports them ("?" without ethtool), and what vr-wg-device says the kernel granted it.
#
# Every run happens inside fresh mount, network and pid namespaces with a private /run
# (wireguard-go keeps its sockets in /run/wireguard): each row gets two new network namespaces
# "near" (the client side, where iperf3 -c runs) and "far" joined by a veth pair, and when the
# run ends the pid namespace takes every process it started with it. The host's network is
# never touched.
#
# Adding a row: write an end kind as a function `end_KIND SIDE` (SIDE is near or far) that brings
# up a tunnel end in namespace SIDE with the addresses and keys of the helpers below and sets
# END_PID[SIDE] to the process whose CPU is counted, then add "key|label|NEAR-KIND|FAR-KIND" to
# ROWS.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
device="$repo/build/release/tools/wg-device/vr-wg-device"
device_args=""
daemon="$repo/build/release/vr-daemon/verrinvpnd"
standin="$repo/build/release/tools/standin/vr-standin"
seconds=5
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --device) device=$(realpath "$2"); shift 2 ;;
    --device-args) device_args=$2; shift 2 ;;
    --daemon) daemon=$(realpath "$2"); shift 2 ;;
    --standin) standin=$(realpath "$2"); shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --rows) only=$2; shift 2 ;;
    *) echo "usage: $0 [--device PATH] [--device-args ARGS] [--daemon PATH] [--standin PATH] [--time SECONDS] [--rows LIST]" >&2; exit 2 ;;
  esac
done

ROWS=(
  "raw|raw veth|raw|raw"
  "go-go|wireguard-go to wireguard-go|wggo|wggo"
  "ours-go|our device to wireguard-go|ours|wggo"
  "ours-ours|our device at both ends|ours|ours"
  "daemon-go|daemon's tunnel to wireguard-go|daemon|wggo"
)

if [ -z "${VR_WGT_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "wg-throughput: needs root" >&2; exit 1; }
  for p in ip iperf3 jq wg wireguard-go ping unshare; do
    command -v "$p" >/dev/null || { echo "wg-throughput: $p is missing (scripts/setup.sh)" >&2; exit 1; }
  done
  [ -x "$device" ] || { echo "wg-throughput: no $device (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
  export VR_WGT_INNER=1
  exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
    "$0" --device "$device" --device-args "$device_args" --daemon "$daemon" --standin "$standin" --time "$seconds" --rows "$only"
fi

# ---- inside the private namespaces -------------------------------------------------------------
mount -t tmpfs tmpfs /run
ip link set dev lo up
cd /run

declare -A END_PID
IPERF_PID=""
STANDIN_PID=""
tick=$(getconf CLK_TCK)

veth_ip() { [ "$1" = near ] && echo 192.168.90.1 || echo 192.168.90.2; }
tun_ip() { [ "$1" = near ] && echo 10.90.0.1 || echo 10.90.0.2; }
other() { [ "$1" = near ] && echo far || echo near; }
key_file() { echo "/run/$1.key"; }
public_key() { wg pubkey < "$(key_file "$1")"; }

wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local limit=$(($1 * 10)); shift
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# ---- end kinds -----------------------------------------------------------------------------
end_raw() { END_PID[$1]=""; }

# wireguard-go listening on 51820; the near end knows the far end's endpoint.
end_wggo() {
  local side=$1 peer; peer=$(other "$1")
  WG_PROCESS_FOREGROUND=1 ip netns exec "$side" wireguard-go -f "wg-$side" >"/run/wggo-$side.log" 2>&1 &
  END_PID[$side]=$!
  wait_for 10 test -S "/run/wireguard/wg-$side.sock" || { echo "wireguard-go did not start" >&2; return 1; }
  local endpoint=()
  [ "$side" = near ] && endpoint=(endpoint "$(veth_ip "$peer"):51820")
  ip netns exec "$side" wg set "wg-$side" listen-port 51820 private-key "$(key_file "$side")" \
    peer "$(public_key "$peer")" allowed-ips "$(tun_ip "$peer")/32" "${endpoint[@]}"
  ip -n "$side" addr add "$(tun_ip "$side")/24" dev "wg-$side"
  ip -n "$side" link set dev "wg-$side" up
}

# Our engine through vr-wg-device. Its socket takes an ephemeral port; narrowing the namespace's
# range while it starts gives it 51820, so that two of ours can find each other.
end_ours() {
  local side=$1 peer; peer=$(other "$1")
  ip netns exec "$side" sysctl -qw net.ipv4.ip_local_port_range="51820 51820"
  ip netns exec "$side" "$device" --private-key "$(key_file "$side")" \
    --peer-public "$(public_key "$peer")" --endpoint "$(veth_ip "$peer"):51820" \
    --address "$(tun_ip "$side")/24" --allowed "$(tun_ip "$peer")/32" $device_args \
    >"/run/ours-$side.log" 2>&1 &
  END_PID[$side]=$!
  wait_for 10 grep -q '^up ' "/run/ours-$side.log" || { cat "/run/ours-$side.log" >&2; return 1; }
  ip netns exec "$side" sysctl -qw net.ipv4.ip_local_port_range="32768 60999"
  ip -n "$side" link set dev vrwg0 up
}

# The daemon's own tunnel: `verrinvpnd run` with the Linux backends, signed in and asked to
# connect over its IPC socket as an app would; vr-standin answers the connect with this rig's
# keys (no DNS servers, so the host's resolver is left alone). Only as the near end.
end_daemon() {
  local side=$1 peer d=/run/daemon; peer=$(other "$1")
  [ -x "$daemon" ] && [ -x "$standin" ] || { echo "no $daemon or $standin" >&2; return 1; }
  mkdir -p "$d/answers" "$d/state" "$d/runtime"
  printf '200\n{"protocol":"wireguard","server":{"id":11,"host":"far","ip":"%s","label":"Far","online":true,%s},%s\n' \
    "$(veth_ip "$peer")" '"location_id":"sg-sin","country_code":"SG"' \
    "$(printf '"profile":{"interface":{"private_key":"%s","address":["%s/24"],"dns":[]},"peer":{"public_key":"%s","endpoint":"%s:51820","allowed_ips":["%s/32"]}}}' \
      "$(cat "$(key_file "$side")")" "$(tun_ip "$side")" "$(public_key "$peer")" "$(veth_ip "$peer")" "$(tun_ip "$peer")")" \
    >"$d/answers/1"
  ip netns exec "$side" "$standin" --port 0 --connect-answers "$d/answers" >"$d/standin.out" 2>&1 &
  STANDIN_PID=$!
  wait_for 10 grep -q '^code=' "$d/standin.out" || { cat "$d/standin.out" >&2; return 1; }
  VR_STATE_DIR=$d/state VR_RUNTIME_DIR=$d/runtime VR_LOG=warn ip netns exec "$side" "$daemon" run --no-group \
    --socket "$d/sock" --state-dir "$d/state" --api "$(sed -n 's/^base_url=//p' "$d/standin.out")" >"$d/daemon.log" 2>&1 &
  END_PID[$side]=$!
  wait_for 10 test -S "$d/sock" || { cat "$d/daemon.log" >&2; return 1; }
  coproc IPC { socat - "UNIX-CONNECT:$d/sock"; }
  local line id=0 request
  for request in '"cmd":"subscribe"' '"cmd":"request_code","email":"demo@example.com"' \
                 '"cmd":"verify","email":"demo@example.com","code":"246810"' '"cmd":"connect","location_id":"sg-sin"'; do
    id=$((id + 1))
    echo "{\"id\":$id,$request}" >&"${IPC[1]}"
    while read -r -t 30 line <&"${IPC[0]}"; do [[ "$line" == "{\"id\":$id,"* ]] && break; done
  done
  local connected=1
  while read -r -t 30 line <&"${IPC[0]}"; do [[ "$line" == *'"state":"connected"'* ]] && { connected=0; break; }; done
  kill "$IPC_PID" 2>/dev/null || true
  [ "$connected" = 0 ] || { echo "the daemon did not connect" >&2; cat "$d/daemon.log" >&2; return 1; }
}

# The offloads of an end: "IFACE tso on|off uso on|off" from ethtool -k, and for our device the
# line it printed ("granted tcp udp").
end_iface() {  # end_iface SIDE KIND
  case "$2" in raw) echo "veth-$1" ;; wggo) echo "wg-$1" ;; *) echo vrwg0 ;; esac
}
offloads() {  # offloads SIDE KIND
  local iface out; iface=$(end_iface "$1" "$2")
  if command -v ethtool >/dev/null; then
    out=$(ip netns exec "$1" ethtool -k "$iface" 2>/dev/null | awk -v i="$iface" '
      /^tcp-segmentation-offload:/ { t = $2 } /^tx-udp-segmentation:/ { u = $2 }
      END { printf "%s tso %s uso %s", i, t == "" ? "?" : t, u == "" ? "?" : u }')
  else
    out="$iface tso ? uso ?"
  fi
  if [ "$2" = ours ]; then
    local granted; granted=$(sed -n 's/^offloads //p' "/run/ours-$1.log")
    out="$out, granted ${granted:-(not reported)}"
  fi
  echo "$out"
}

# ---- the rig -------------------------------------------------------------------------------
rig_up() {  # rig_up NEAR-KIND FAR-KIND: fresh namespaces, both ends, iperf3 server; the target
  ip netns add near
  ip netns add far
  ip -n near link add veth-near type veth peer name veth-far netns far
  for side in near far; do
    ip -n "$side" link set dev lo up
    ip -n "$side" addr add "$(veth_ip "$side")/24" dev "veth-$side"
    ip -n "$side" link set dev "veth-$side" up
    (umask 077 && wg genkey > "$(key_file "$side")")
  done
  "end_$2" far || return 1
  "end_$1" near || return 1
  local target
  if [ "$1" = raw ]; then target=$(veth_ip far); else target=$(tun_ip far); fi
  wait_for 15 ip netns exec near ping -c 1 -W 1 "$target" || { echo "no path to $target" >&2; return 1; }
  ip netns exec far iperf3 -s -B "$target" >/run/iperf3.log 2>&1 &
  IPERF_PID=$!
  wait_for 5 sh -c "ip netns exec far ss -tln | grep -q ':5201 '"
  TARGET=$target
}

rig_down() {
  local pids=("${END_PID[@]}" "$IPERF_PID" "$STANDIN_PID")
  for pid in "${pids[@]}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null || true; done
  rm -rf /run/near.key /run/far.key /run/*.log /run/daemon
  ip netns del near 2>/dev/null || true
  ip netns del far 2>/dev/null || true
  END_PID=()
  IPERF_PID=""
  STANDIN_PID=""
}
trap rig_down EXIT

cpu_ticks() {  # utime + stime of every thread of the process; 0 without one
  [ -n "$1" ] || { echo 0; return; }
  sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

udp_drops() {  # datagrams the namespace's UDP sockets dropped for a full receive buffer
  ip netns exec "$1" awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp
}

# One iperf3 run: "Gbit/s near-CPU-s/GB far-CPU-s/GB drops" ("-" where no process is counted;
# drops: datagrams dropped at full UDP receive buffers, near+far).
measure() {
  local flags=("$@") near0 far0 near1 far1 drops0 drops1 json
  near0=$(cpu_ticks "${END_PID[near]}"); far0=$(cpu_ticks "${END_PID[far]}")
  drops0=$(($(udp_drops near) + $(udp_drops far)))
  json=$(ip netns exec near iperf3 -c "$TARGET" -t "$seconds" -J "${flags[@]}")
  near1=$(cpu_ticks "${END_PID[near]}"); far1=$(cpu_ticks "${END_PID[far]}")
  drops1=$(($(udp_drops near) + $(udp_drops far)))
  local bytes secs
  bytes=$(jq '.end.sum_received.bytes' <<<"$json")
  secs=$(jq '.end.sum_received.seconds' <<<"$json")
  awk -v b="$bytes" -v s="$secs" -v n=$((near1 - near0)) -v f=$((far1 - far0)) -v t="$tick" \
      -v hn="${END_PID[near]}" -v hf="${END_PID[far]}" -v d=$((drops1 - drops0)) 'BEGIN {
    gb = b / 1e9
    printf "%.3f %s %s %d\n", b * 8 / s / 1e9, hn == "" ? "-" : sprintf("%.2f", n / t / gb),
           hf == "" ? "-" : sprintf("%.2f", f / t / gb), d
  }'
}

VARIANTS=("up 1" "up 4" "down 1" "down 4")
declare -A RESULT   # "key|dir streams" -> "gbps near far drops"

echo "wg-throughput: $(nproc) cores, $seconds s per run, load: $(uptime | sed 's/.*load average: //')${device_args:+, vr-wg-device $device_args}"
printf '%-32s %-5s %7s %9s %12s %12s %10s\n' configuration dir streams Gbit/s "near s/GB" "far s/GB" "UDP drops"
for row in "${ROWS[@]}"; do
  IFS='|' read -r key label near_kind far_kind <<<"$row"
  if [ -n "$only" ] && [[ ",$only," != *",$key,"* ]]; then continue; fi
  if ! rig_up "$near_kind" "$far_kind"; then
    printf '%-32s did not come up\n' "$label"
    rig_down
    continue
  fi
  printf '%-32s offloads: near %s (%s); far %s (%s)\n' "" "$near_kind" "$(offloads near "$near_kind")" \
    "$far_kind" "$(offloads far "$far_kind")"
  for v in "${VARIANTS[@]}"; do
    read -r dir streams <<<"$v"
    flags=(-P "$streams"); [ "$dir" = down ] && flags+=(-R)
    r=$(measure "${flags[@]}")
    RESULT["$key|$v"]=$r
    read -r gbps ncpu fcpu drops <<<"$r"
    printf '%-32s %-5s %7s %9s %12s %12s %10s\n' "$label" "$dir" "$streams" "$gbps" "$ncpu" "$fcpu" "$drops"
  done
  rig_down
done

# ---- ratios ----------------------------------------------------------------------------------
ratio() {  # ratio KEY-A KEY-B FIELD(1 gbps, 2 near, 3 far): A/B for each variant, then the mean
  local out=() sum=0 n=0
  for v in "${VARIANTS[@]}"; do
    local a b
    a=$(cut -d' ' -f"$3" <<<"${RESULT["$1|$v"]:-}"); b=$(cut -d' ' -f"$3" <<<"${RESULT["$2|$v"]:-}")
    if [[ "$a" =~ ^[0-9.]+$ && "$b" =~ ^[0-9.]+$ ]] && awk -v b="$b" 'BEGIN{exit !(b > 0)}'; then
      out+=("$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.2f", a / b}')")
    else
      out+=("-")
    fi
  done
  local mean
  mean=$(printf '%s\n' "${out[@]}" | awk '$1 != "-" {s += $1; n++} END {if (n) printf "%.2f", s / n; else print "-"}')
  printf '%s  (up/1 up/4 down/1 down/4: %s)\n' "$mean" "${out[*]}"
}
echo
echo "ratios (mean of the four runs):"
echo "  throughput, ours at both ends / wireguard-go at both ends (aim >= 2):  $(ratio ours-ours go-go 1)"
echo "  throughput, our client / wireguard-go client, far end wireguard-go (aim >= 1):  $(ratio ours-go go-go 1)"
echo "  CPU per GB, our client / wireguard-go client (aim <= 0.5):  $(ratio ours-go go-go 2)"
echo "  CPU per GB, ours / wireguard-go, near end at both ends (aim <= 0.5):  $(ratio ours-ours go-go 2)"
echo "  CPU per GB, ours / wireguard-go, far end at both ends (aim <= 0.5):  $(ratio ours-ours go-go 3)"
echo "  throughput, the daemon's tunnel / wireguard-go client, far end wireguard-go:  $(ratio daemon-go go-go 1)"
echo "  CPU per GB, the daemon / wireguard-go client:  $(ratio daemon-go go-go 2)"
echo "  throughput, the daemon's tunnel / our device row, far end wireguard-go (aim >= 1):  $(ratio daemon-go ours-go 1)"
echo "  throughput, ours at both ends / raw veth (aim >= 0.25):  $(ratio ours-ours raw 1)"
echo "  throughput, wireguard-go at both ends / raw veth:  $(ratio go-go raw 1)"
echo "load at the end: $(uptime | sed 's/.*load average: //')"
