#!/bin/sh
# Runs the daemon on kernel WireGuard, by hand, where the host's kernel has none: boots Debian's
# kernel (linux-image-amd64, downloaded and unpacked, never installed) under qemu without
# acceleration, with a busybox initramfs that mounts the host's / read-only over 9p as the VM's
# root (tmpfs on /run and /tmp, tmpfs-backed overlays on /etc, /var and /usr/lib, the unpacked
# modules bound on /usr/lib/modules), loads wireguard, and runs the release build's end-to-end
# test DISABLED_OnKernelWireguardConnectsDisconnectsAndStopsCleanly (connect on the kernel
# backend, disconnect, connect again, SIGTERM) inside its sandbox. Nothing touches the host's
# network: the VM has no network card, and the test makes its own namespaces in the VM.
#
#   scripts/qemu-kernel-wg.sh [WORK_DIR]      (as root; WORK_DIR defaults to build/qemu-kernel-wg)
#
# Needs the release build of verrinvpnd, vr-standin and vr_daemon_tests, and the test peers of
# scripts/setup.sh; installs qemu-system-x86 and busybox-static when missing. The VM's console
# goes to WORK_DIR/console.log; the test's output, its times and the daemon's log are printed
# at the end. Exit 0 when the test passed. VR_QEMU_FILTER picks other tests (a gtest filter),
# VR_QEMU_MEMORY (MiB, 3072) and VR_QEMU_CPUS (2) size the VM.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)

# Second stage, inside the VM (run by the initramfs after switch_root, the host's files as root).
if [ "${1:-}" = "--in-vm" ]; then
  [ "$$" = 1 ] || { echo "--in-vm is the VM's init only" >&2; exit 2; }
  build=$2 filter=$3
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  mkdir -p /dev/pts /dev/shm
  mount -t devpts devpts /dev/pts
  mount -t tmpfs tmpfs /dev/shm
  for module in wireguard tun veth; do busybox modprobe "$module"; done
  echo "vm: kernel $(uname -r), wireguard module: $(cat /sys/module/wireguard/version 2>/dev/null || echo missing)"
  cd /tmp
  status=0
  GTEST_ALSO_RUN_DISABLED_TESTS=1 "$build/vr-daemon/vr_daemon_tests" --gtest_filter="$filter" || status=$?
  echo "vm: test exit $status"
  echo "--- /tmp/vr-wg-kernel.txt"
  cat /tmp/vr-wg-kernel.txt 2>/dev/null || echo "(none)"
  echo "--- end"
  sync
  busybox poweroff -f
fi

work=${1:-$repo/build/qemu-kernel-wg}
build=$repo/build/release
filter=${VR_QEMU_FILTER:-WireguardEndToEndRealPeer.DISABLED_OnKernelWireguardConnectsDisconnectsAndStopsCleanly}
[ -x "$build/vr-daemon/vr_daemon_tests" ] ||
  { echo "build first: cmake --preset release && cmake --build --preset release --target verrinvpnd vr-standin vr_daemon_tests" >&2; exit 2; }
command -v qemu-system-x86_64 >/dev/null && [ -x /bin/busybox ] || apt-get install -y qemu-system-x86 busybox-static

mkdir -p "$work"
work=$(cd "$work" && pwd)
# Debian's kernel that linux-image-amd64 names, unpacked; busybox's depmod makes modules.dep.
if [ ! -d "$work/kernel/lib/modules" ]; then
  package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  [ -n "$package" ] || { echo "linux-image-amd64 names no kernel package (apt-get update?)" >&2; exit 2; }
  rm -rf "$work/deb" && mkdir -p "$work/deb"
  (cd "$work/deb" && apt-get download "$package")
  dpkg-deb -x "$work"/deb/*.deb "$work/kernel"
fi
version=$(ls "$work/kernel/lib/modules" | head -n 1)
modules=$work/kernel/lib/modules/$version
[ -f "$modules/modules.dep" ] || busybox depmod -b "$work/kernel" "$version"

# The initramfs: busybox, the modules for virtio, 9p and overlayfs, and the first stage.
initrd=$work/initrd
rm -rf "$initrd"
mkdir -p "$initrd/bin" "$initrd/lib/modules/$version" "$initrd/proc" "$initrd/sys" "$initrd/dev" "$initrd/root"
cp /bin/busybox "$initrd/bin/busybox"
ln -s busybox "$initrd/bin/sh"
cp "$modules/modules.dep" "$initrd/lib/modules/$version/"
for module in virtio_pci 9pnet_virtio 9p overlay; do
  for file in $(grep "/$module.ko:" "$modules/modules.dep" | tr -d :); do
    mkdir -p "$initrd/lib/modules/$version/$(dirname "$file")"
    cp "$modules/$file" "$initrd/lib/modules/$version/$file"
  done
done
cat > "$initrd/init" <<EOF
#!/bin/sh
# First stage: the host's / over 9p becomes the root, with writable /run, /tmp, /etc, /var and
# /usr/lib, then the second stage of $repo/scripts/qemu-kernel-wg.sh runs there.
export PATH=/bin
/bin/busybox --install -s /bin
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for module in virtio_pci 9pnet_virtio 9p overlay; do modprobe \$module || echo "init: no \$module"; done
mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=524288,cache=loose host /root || exec sh
mount -t tmpfs -o mode=0755 tmpfs /root/run
mount -t tmpfs -o mode=1777 tmpfs /root/tmp
for folder in etc var usr/lib; do
  layer=/root/run/vm-layers/\$folder
  mkdir -p \$layer/upper \$layer/work
  mount -t overlay overlay -o lowerdir=/root/\$folder,upperdir=\$layer/upper,workdir=\$layer/work /root/\$folder
done
mkdir -p /root/usr/lib/modules/$version
mount --bind /root$modules /root/usr/lib/modules/$version
mount --move /proc /root/proc
mount --move /sys /root/sys
mount --move /dev /root/dev
exec switch_root /root /bin/sh $repo/scripts/qemu-kernel-wg.sh --in-vm $build '$filter'
EOF
chmod 755 "$initrd/init"
(cd "$initrd" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$work/initrd.gz"

log=$work/console.log
echo "booting $version under qemu (TCG); console: $log"
started=$(date +%s)
taskset -c 2-7 qemu-system-x86_64 -accel tcg -cpu max -smp "${VR_QEMU_CPUS:-2}" -m "${VR_QEMU_MEMORY:-3072}" \
  -kernel "$work/kernel/boot/vmlinuz-$version" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 loglevel=4 panic=-1" -no-reboot -display none -monitor none -serial "file:$log" \
  -nic none -virtfs local,path=/,mount_tag=host,security_model=passthrough,readonly=on,multidevs=remap </dev/null
echo "the VM ran $(( $(date +%s) - started )) s"
sed -n '/^vm: kernel/,$p' "$log"
grep -q '^vm: test exit 0' "$log"
