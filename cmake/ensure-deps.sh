#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, once; quiet when all are there.
# dpkg-dev and file: the .deb's dependencies (dpkg-shlibdeps); systemd: systemd-analyze for
# checking the units; lintian, desktop-file-utils (desktop-file-validate), help2man (the
# manual pages) and binutils (readelf) for the packages. init-system-helpers
# (deb-systemd-helper) is essential. libsystemd-dev: kavosmsd's readiness and watchdog
# notes (sd_notify); prometheus: promtool, which checks kavo-status's metrics.
set -euo pipefail
pkgs=(g++ cmake make pkg-config libcurl4-openssl-dev libsqlite3-dev libssl-dev
      libcpp-httplib-dev libgtest-dev libgmock-dev
      qt6-base-dev qt6-qpa-plugins libqt6svg6 fonts-wqy-microhei
      dpkg-dev file systemd lintian desktop-file-utils help2man binutils
      libsystemd-dev prometheus nlohmann-json3-dev)
# --fuzz: also clang with libFuzzer's runtime and the symbolizer, for fuzz/run only.
if [ "${1:-}" = "--fuzz" ]; then pkgs+=(clang libclang-rt-dev llvm); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
