#!/usr/bin/env bash
# Wall time of dns::set plus dns::revert in both modes, by hand (not a test):
#   bash scripts/dns-bench.sh [ROUNDS] [BUILD_DIR]
# Runs in new mount and network namespaces with a tmpfs on /run, /etc overlaid and a TUN link
# "vrwg0"; first the file mode, then systemd-resolved (unpacked from the package that
# scripts/setup.sh downloads) on a private system bus. The host's network and DNS stay as they are.
set -euo pipefail
rounds=${1:-200}
build=$(realpath "${2:-build/release}")
bench="$build/tools/dns-bench/vr-dns-bench"
[ -x "$bench" ] || { echo "dns-bench: build $bench first" >&2; exit 1; }
deb=$(ls "${VR_TEST_DEB_DIR:-/var/cache/vr-test-debs}"/systemd-resolved_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { echo "dns-bench: no systemd-resolved package; run scripts/setup.sh" >&2; exit 1; }

scratch=$(mktemp -d /tmp/vr-dns-bench-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
uptime
unshare --mount --net --propagation private bash -euo pipefail -c '
  scratch=$1 bench=$2 rounds=$3 deb=$4
  mount -t tmpfs tmpfs "$scratch"
  mkdir -p "$scratch"/etc/upper "$scratch"/etc/work "$scratch"/state
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc/upper,workdir=$scratch/etc/work" /etc
  mount -t tmpfs tmpfs /run
  mount -t sysfs sysfs /sys
  export VR_STATE_DIR=$scratch/state
  ip link set lo up
  ip tuntap add vrwg0 mode tun
  printf "nameserver 192.0.2.53\n" > /etc/resolv.conf
  "$bench" vrwg0 "$rounds"

  cat > "$scratch/bus.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen>
<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/>
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy></busconfig>
CONF
  mkdir -p /run/dbus /run/systemd
  dbus-daemon --nofork --nopidfile --config-file="$scratch/bus.conf" 2>/dev/null &
  bus=$!
  dpkg-deb -x "$deb" "$scratch/resolved"
  grep -q "^systemd-resolve:" /etc/passwd || {
    echo "systemd-resolve:x:991:991::/:/usr/sbin/nologin" >> /etc/passwd
    echo "systemd-resolve:x:991:" >> /etc/group
  }
  for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
  "$scratch/resolved/lib/systemd/systemd-resolved" 2>/dev/null &
  resolved=$!
  for _ in $(seq 100); do
    busctl --system status org.freedesktop.resolve1 >/dev/null 2>&1 && break; sleep 0.05
  done
  "$bench" vrwg0 "$rounds"
  kill "$resolved" "$bus"; wait
' bash "$scratch" "$bench" "$rounds" "$deb"
