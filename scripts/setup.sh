#!/usr/bin/env bash
# Installs everything the build, the tests and the real test peers need on Debian 12.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git lld
  clang libclang-rt-14-dev
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libsystemd-dev libmnl-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping iperf3 socat util-linux procps openssl jq linux-perf dnsmasq-base ethtool stress
  wireguard-go wireguard-tools openvpn
  strongswan-swanctl charon-systemd libcharon-extra-plugins
  libstrongswan-standard-plugins libcharon-extauth-plugins
  dbus systemd
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# systemd-resolved is a test peer only: installing it would replace /etc/resolv.conf with a link
# that dangles while no resolver runs. Its package (systemd's own version, so that it matches the
# installed libsystemd-shared) is downloaded here; the tests unpack it with dpkg-deb.
fetch_resolved() {
  local dir="${VR_TEST_DEB_DIR:-/var/cache/vr-test-debs}" version
  version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null) || return 0
  [ -e "$dir/systemd-resolved_${version//:/%3a}_$(dpkg --print-architecture).deb" ] && return 0
  "${sudo_cmd[@]}" mkdir -p "$dir"
  "${sudo_cmd[@]}" rm -f "$dir"/systemd-resolved_*.deb
  (cd "$dir" && "${sudo_cmd[@]}" apt-get download -q "systemd-resolved=$version")
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  fetch_resolved
  echo "setup: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# Package scripts must not try to start services on a build machine.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod 0755 /usr/sbin/policy-rc.d
  trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fetch_resolved
