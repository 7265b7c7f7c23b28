#!/usr/bin/env bash
# The Debian packages under a real systemd: a Debian 12 guest (make-image.sh) boots in qemu,
# installs the packages of this build offline and checks them as an operator would
# (guest-check.sh). The guest's second serial port (ttyS1, an emulated 16550 UART) is joined
# to kavo-modemsim on a pseudo-terminal of this machine, and the guest drives that simulator
# over a virtio-serial channel to its control socket; the stand-in service runs in the guest
# on 127.0.0.1, since the guest has no network.
#
# Usage: run-vm-test.sh BUILD_DIR CPACK
#   BUILD_DIR  the build whose packages are tested (its bin/ has kavo-modemsim)
#   CPACK      the cpack of that build's CMake
# The guest image is cached in BUILD_DIR/system-test/image, keyed on the mirror, the package
# list and make-image.sh; the run's files (console, results) are in BUILD_DIR/system-test/run.
# KAVO_SKIP_SYSTEM_TEST=1 skips it (exit 77); otherwise missing tools are a failure.
# KAVO_SYSTEM_TEST_TIMEOUT: seconds the guest may take (default 1200).
# KAVO_SYSTEM_TEST_MIRROR: a Debian mirror for debootstrap instead of the one apt uses here.
set -euo pipefail

if [ "${KAVO_SKIP_SYSTEM_TEST:-}" = 1 ]; then
  echo "system test: skipped (KAVO_SKIP_SYSTEM_TEST=1)"
  exit 77
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
cpack=$2
work=$build/system-test
started=$(date +%s)
say() { echo "system test [$(($(date +%s) - started)) s]: $*"; }

missing=()
for tool in debootstrap qemu-system-x86_64 mkfs.ext4 dpkg-deb sha256sum timeout; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "system test: missing ${missing[*]}: cmake/ensure-deps.sh installs debootstrap and qemu-system-x86" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "system test: debootstrap needs root (CI runs ./test as root)" >&2
  exit 1
fi

# Debian's mirror as this machine's apt knows it: the source whose release is Debian's own
# (o=Debian, l=Debian, component main), not the security archive or another vendor's.
debian_mirror() {
  apt-cache policy | awk '
    /^ *[0-9]+ (https?|file):/ { url = $2; next }
    /^ *release / && /o=Debian,/ && /l=Debian,/ && /c=main/ && url != "" { print url; exit }'
}
mirror=${KAVO_SYSTEM_TEST_MIRROR:-$(debian_mirror)}
# Without package lists (a machine fresh from its image) apt knows no release yet.
if [ -z "$mirror" ]; then
  apt-get update -qq
  mirror=$(debian_mirror)
fi
if [ -z "$mirror" ]; then
  echo "system test: apt knows no Debian mirror (apt-cache policy); set KAVO_SYSTEM_TEST_MIRROR" >&2
  exit 1
fi

# The packages of this build, as tests/test_package.cpp makes them.
rm -rf "$work/debs"
mkdir -p "$work/debs/v1" "$work/debs/v2"
say "building the packages"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs/cpack" > "$work/debs/cpack.log" 2>&1 || {
  cat "$work/debs/cpack.log" >&2
  exit 1
}
mv "$work/debs/cpack"/*.deb "$work/debs/v1/"
ours=$(for deb in "$work/debs/v1"/*.deb; do dpkg-deb -f "$deb" Package; done)
version=$(dpkg-deb -f "$(ls "$work"/debs/v1/kavosmsd_*.deb)" Version)

# The upgrade: the same files under a higher version (dpkg-deb repacks them), so that
# dpkg runs the maintainer scripts as for a new release.
next=$version+1
for deb in "$work/debs/v1"/*.deb; do
  tree=$work/debs/tree
  rm -rf "$tree"
  dpkg-deb -R "$deb" "$tree"
  sed -i -e "s/^Version: .*/Version: $next/" -e "s/(= $version)/(= $next)/g" "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tree" "$work/debs/v2/" > /dev/null
  rm -rf "$tree"
done

# What the guest needs beyond systemd: each package's dependencies (the first of each
# alternative, without versions), ours left out.
needs=$(for deb in "$work/debs/v1"/*.deb; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
  sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' | grep -vxF "$ours" | sort -u | tr '\n' ' ')

key=$( { cat "$here/make-image.sh"; echo "$mirror"; echo "$needs"; } | sha256sum | cut -c1-16)
image=$work/image/$key
if [ -f "$image/complete" ]; then
  say "guest image $key cached"
else
  say "making the guest image $key (debootstrap from $mirror)"
  # Older images are of other package lists or recipes.
  rm -rf "$work/image"
  mkdir -p "$work/image"
  # shellcheck disable=SC2086
  "$here/make-image.sh" "$image.tmp" "$mirror" $needs
  mv "$image.tmp" "$image"
  touch "$image/complete"
  say "guest image made"
fi

# This run's payload disk: both versions of the packages and the checks.
run=$work/run
rm -rf "$run"
mkdir -p "$run/payload"
cp -r "$work/debs/v1" "$work/debs/v2" "$run/payload/"
cp "$here/guest-check.sh" "$run/payload/"
echo "$next" > "$run/payload/v2/VERSION"
mkfs.ext4 -q -F -L kavo-payload -d "$run/payload" "$run/payload.img" 256M > /dev/null

# The simulated modem of this machine, on a pseudo-terminal that qemu's UART uses.
modemsim=""
qemu=""
cleanup() {
  [ -n "$qemu" ] && kill "$qemu" 2>/dev/null || true
  [ -n "$modemsim" ] && kill "$modemsim" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # so that the EXIT trap runs: no qemu left behind
"$build/bin/kavo-modemsim" --control "$run/modem.sock" < /dev/null > "$run/modem.log" 2>&1 &
modemsim=$!
for _ in $(seq 100); do
  [ -s "$run/modem.log" ] && [ -S "$run/modem.sock" ] && break
  sleep 0.1
done
pty=$(head -n 1 "$run/modem.log")
if [ ! -c "$pty" ] || [ ! -S "$run/modem.sock" ]; then
  echo "system test: kavo-modemsim did not start:" >&2
  cat "$run/modem.log" >&2
  exit 1
fi

# TCG: /dev/kvm of these machines does not boot Debian's kernels. No network device: the
# packages install offline. ttyS0 is the console, ttyS1 the modem; the virtio-serial ports
# carry the results out and the modem's control lines in. The root disk is a snapshot, so
# the cached image stays as made.
say "booting the guest (modem on $pty)"
timeout --kill-after=10 "${KAVO_SYSTEM_TEST_TIMEOUT:-1200}" qemu-system-x86_64 \
  -accel tcg -m 1536 -smp 2 -nographic -no-reboot -nic none -monitor none \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 panic=-1 systemd.show_status=0" \
  -drive "file=$image/rootfs.img,format=raw,if=virtio,snapshot=on" \
  -drive "file=$run/payload.img,format=raw,if=virtio,readonly=on" \
  -serial "file:$run/console.log" -serial "$pty" \
  -device virtio-serial-pci \
  -chardev "file,id=results,path=$run/results.txt" -device virtserialport,chardev=results,name=kavo.results \
  -chardev "socket,id=modem,path=$run/modem.sock" -device virtserialport,chardev=modem,name=kavo.modem \
  > "$run/qemu.log" 2>&1 &
qemu=$!
status=0
wait "$qemu" || status=$?
qemu=""
say "guest ended (qemu exit $status)"

cat "$run/results.txt" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "system test: qemu ended with $status (124: the guest took too long); the console's end:" >&2
  tail -n 40 "$run/console.log" >&2 || true
  cat "$run/qemu.log" >&2 || true
  exit 1
fi
# The guest's last line says how many checks ran and failed; without it the checks broke off.
if ! tail -n 1 "$run/results.txt" | grep -Eq '^# [0-9]+ checks, 0 failed$' || grep -q '^not ok' "$run/results.txt"; then
  echo "system test: failed; the guest's console is in $run/console.log" >&2
  exit 1
fi
say "passed"
