#!/usr/bin/env bash
# Installs the Debian packages that building and running need, once; quiet when all are there.
#   cmake/ensure-deps.sh          building and running (./run, bench/run, the packages)
#   cmake/ensure-deps.sh --test   also what only the tests use (./test)
#   cmake/ensure-deps.sh --fuzz   also clang with libFuzzer's runtime (fuzz/run)
# No install leaves a service of its own running or enabled: nothing starts during the install
# (a policy-rc.d that refuses, unless the machine has one already), and every unit or init
# script that the install newly enabled is disabled again and said. A service that was enabled
# before is left as it was.
set -euo pipefail

# Building and running. dpkg-dev and file: the .deb's dependencies (dpkg-shlibdeps); help2man
# the manual pages; libsystemd-dev: kavosmsd's readiness and watchdog notes (sd_notify) and its
# D-Bus calls (sd-bus). None of them brings a daemon.
pkgs=(g++ cmake make pkg-config libcurl4-openssl-dev libsqlite3-dev libssl-dev
      libcpp-httplib-dev qt6-base-dev qt6-qpa-plugins libqt6svg6 fonts-wqy-microhei
      dpkg-dev file help2man binutils libsystemd-dev nlohmann-json3-dev)

# Only the tests. GoogleTest; systemd: systemd-analyze for checking the units (on a machine
# without systemd as PID 1 its own units stay inert); lintian and desktop-file-utils
# (desktop-file-validate) for the packages; prometheus: promtool, which checks the metrics and
# the example alerts (the package also brings the Prometheus server, enabled on :9090: disabled
# again below); dbus-daemon: a private bus for the ModemManager tests (the system bus is in the
# package dbus, not installed). Further test-only packages go into this list.
test_pkgs=(libgtest-dev libgmock-dev systemd lintian desktop-file-utils prometheus dbus-daemon nodejs)
# The system test (tests/system) makes a Debian guest with debootstrap and boots it with qemu;
# mkfs.ext4 (e2fsprogs) writes its disks. None runs a service.
test_pkgs+=(debootstrap qemu-system-x86 e2fsprogs)
# clang-tidy runs the checks of .clang-tidy (Style.ClangTidyIsClean); clang-format keeps
# .clang-format's style in editors.
test_pkgs+=(clang-tidy clang-format)

# Only fuzz/run: clang with libFuzzer's runtime and the symbolizer.
fuzz_pkgs=(clang libclang-rt-dev llvm)

for arg in "$@"; do
  case "$arg" in
    --test) pkgs+=("${test_pkgs[@]}") ;;
    --fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
    *) echo "usage: cmake/ensure-deps.sh [--test] [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# What is enabled now: systemd's unit links and the init scripts' start links.
enabled_now() {
  $sudo find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l \
       \( -path '*.wants/*' -o -path '*.requires/*' \) -printf '%f\n' 2>/dev/null || true
  $sudo find /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d /etc/rcS.d -maxdepth 1 -type l \
       -name 'S*' -printf '%f\n' 2>/dev/null | sed 's/^S[0-9]*/init.d:/' || true
}
before=$(enabled_now | sort -u)

# Services are not started during the install (invoke-rc.d and deb-systemd-invoke ask this).
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# cmake/ensure-deps.sh: no service starts while it installs\nexit 101\n' \
    | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
drop_policy() { if [ "$own_policy" -eq 1 ]; then $sudo rm -f "$policy"; fi; }
trap drop_policy EXIT

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# Whatever the install enabled, disabled again; with systemd as PID 1 also stopped, should it
# run after all.
after=$(enabled_now | sort -u)
for entry in $(comm -13 <(echo "$before") <(echo "$after")); do
  case "$entry" in
    init.d:*)
      script=${entry#init.d:}
      $sudo update-rc.d "$script" disable >/dev/null 2>&1 || true
      echo "ensure-deps: the init script $script that the install enabled is disabled again"
      ;;
    *)
      if [ -d /run/systemd/system ]; then
        $sudo systemctl stop "$entry" >/dev/null 2>&1 || true
      fi
      if command -v deb-systemd-helper >/dev/null; then
        $sudo deb-systemd-helper disable "$entry" >/dev/null 2>&1 || true
      fi
      $sudo systemctl disable "$entry" >/dev/null 2>&1 || true
      $sudo find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l -name "$entry" \
           \( -path '*.wants/*' -o -path '*.requires/*' \) -delete 2>/dev/null || true
      echo "ensure-deps: the unit $entry that the install enabled is disabled again"
      ;;
  esac
done
