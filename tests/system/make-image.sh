#!/usr/bin/env bash
# Makes the guest of the system test: a minimal Debian 12 with systemd as PID 1, Debian's
# kernel, and the libraries that the packages under test depend on, so that they install
# offline. Written without mounting anything: debootstrap into a folder, then mkfs.ext4 -d
# turns the folder into a disk image.
#
# Usage: make-image.sh OUT_DIR MIRROR PACKAGE...
# Leaves OUT_DIR/rootfs.img, OUT_DIR/vmlinuz and OUT_DIR/initrd.img. As root (debootstrap).
# The system test keys its cache on this file's text: any change here makes a new image.
set -euo pipefail

out=$1 mirror=$2
shift 2
suite=bookworm
root=$out/root
rm -rf "$out"
mkdir -p "$out"

# minbase keeps the image small (and the build short); systemd-sysv makes systemd PID 1, udev
# names the serial and virtio ports, dbus is what a Debian server with systemd has.
packages=systemd-sysv,udev,dbus,linux-image-amd64
for p in "$@"; do packages+=",$p"; done
echo "make-image: debootstrap $suite from $mirror with $packages"
debootstrap --variant=minbase --include="$packages" "$suite" "$root" "$mirror" > "$out/debootstrap.log" 2>&1 || {
  tail -n 30 "$out/debootstrap.log" >&2
  exit 1
}

echo kavo-guest > "$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tkavo-guest\n' > "$root/etc/hosts"
# The guest has no network; the root file system is the kernel's root= (see run-vm-test.sh).
: > "$root/etc/fstab"
# The packages were installed; their files are not needed again.
rm -f "$root"/var/cache/apt/archives/*.deb "$root"/var/cache/apt/*.bin

# At boot: the payload disk (the packages and the check script of this run) is mounted and
# its check runs with its output on the results port; then the guest powers off. Both ports
# and the disk come from qemu's command line in run-vm-test.sh.
mkdir -p "$root/usr/local/lib/kavo-system-test" "$root/mnt/payload"
cat > "$root/usr/local/lib/kavo-system-test/boot.sh" <<'BOOT'
#!/bin/sh
for _ in $(seq 600); do
  [ -b /dev/vdb ] && [ -e /dev/virtio-ports/kavo.results ] && [ -e /dev/virtio-ports/kavo.modem ] && break
  sleep 0.1
done
if mount -o ro /dev/vdb /mnt/payload; then
  /mnt/payload/guest-check.sh /mnt/payload > /dev/virtio-ports/kavo.results 2>&1
else
  echo "not ok - the payload disk does not mount" > /dev/virtio-ports/kavo.results
fi
systemctl poweroff
BOOT
chmod 755 "$root/usr/local/lib/kavo-system-test/boot.sh"
# Type=exec, not oneshot: the boot ends (systemctl is-system-running says running) while the
# checks go on, as on a server where an operator logs in.
cat > "$root/etc/systemd/system/kavo-system-test.service" <<'UNIT'
[Unit]
Description=Kavo system test (the checks of the payload disk)
After=multi-user.target

[Service]
Type=exec
ExecStart=/usr/local/lib/kavo-system-test/boot.sh
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/kavo-system-test.service "$root/etc/systemd/system/multi-user.target.wants/"

cp "$root"/boot/vmlinuz-* "$out/vmlinuz"
cp "$root"/boot/initrd.img-* "$out/initrd.img"
# Sparse: takes on disk what the files need (about 1 GB), with room for the checks.
mkfs.ext4 -q -F -L kavo-root -d "$root" "$out/rootfs.img" 3G > /dev/null
rm -rf "$root"
