#!/bin/bash
# The checks inside the guest, as root under systemd (PID 1), in the order an operator goes:
# install offline, the user, a start without settings, a message end to end, the journal,
# the watchdog, the hardening score, an upgrade, the purge. Each check prints "ok - NAME"
# or "not ok - NAME" with "# " lines that show why; the last line counts them.
# Usage: guest-check.sh PAYLOAD  (PAYLOAD/v1, PAYLOAD/v2: the packages, v2 the higher version)
set -u
payload=$1
export LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0
checks=0
failed=0
log=/var/tmp/kavo-check.out

pass() { checks=$((checks + 1)); echo "ok - $1"; }
fail() {
  checks=$((checks + 1)) failed=$((failed + 1))
  echo "not ok - $1"
  shift
  for line in "$@"; do printf '%s\n' "$line" | sed 's/^/# /'; done
}
# check NAME COMMAND...: the command's output is shown when it fails.
check() {
  local name=$1
  shift
  if "$@" > "$log" 2>&1; then pass "$name"; else fail "$name" "$(tail -n 30 "$log")"; fi
}
# until SECONDS COMMAND...: true as soon as the command is, false after SECONDS.
until_true() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@" > /dev/null 2>&1; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.5
  done
}
prop() { systemctl show -p "$2" --value "$1"; }
has_status() { [ "$(prop "$1" StatusText)" = "$2" ]; }
# The daemon's own lines in the journal (its standard output and error), as printed.
own_lines() { journalctl -u "$1" _TRANSPORT=stdout -o cat "${@:2}"; }

# The simulated modem on the host: one command line, its answer.
exec 7<> /dev/virtio-ports/kavo.modem
modem() {
  local answer
  echo "$*" >&7
  while IFS= read -r -t 20 answer <&7; do
    case $answer in ok) return 0 ;; error*) echo "modem: $answer" >&2; return 1 ;; esac
  done
  echo "modem: no answer to $*" >&2
  return 1
}

# What is on the root file system before the packages come, for the purge at the end.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
    -o -path /var/log -o -path /var/cache -o -path /mnt \) -prune -o -print | sort
}
snapshot > /var/tmp/before

echo "# guest: $(uname -r), systemd $(systemctl --version | head -n 1 | cut -d' ' -f2), PID 1 is $(cat /proc/1/comm)"
check "the guest has no network beside loopback" test "$(ls /sys/class/net)" = lo

# --- install, offline: every dependency is on the image already.
v1=$(ls "$payload"/v1/*.deb)
check "the three packages install offline" dpkg -i $v1
installed() { [ "$(dpkg-query -W -f '${db:Status-Status} ${Version}' "$1")" = "installed $2" ]; }
version=$(dpkg-deb -f "$payload"/v1/kavosmsd_*.deb Version)
for package in kavosmsd kavosms kavosms-sim; do
  check "$package $version installed" installed "$package" "$version"
done
check "the install enables and starts nothing" \
  bash -c '[ "$(systemctl is-enabled kavosmsd.service)" = disabled ] && ! systemctl is-active kavosmsd.service'

# --- the user of the sysusers entry.
entry=$(getent passwd kavo)
IFS=: read -r _ _ uid _ _ home shell <<< "$entry"
if [ -n "$entry" ] && [ "$uid" -lt 1000 ] && [ "$home" = /var/lib/kavosms ] && [ "$shell" = /usr/sbin/nologin ]; then
  pass "system user kavo, home /var/lib/kavosms, no login"
else
  fail "system user kavo, home /var/lib/kavosms, no login" "passwd: $entry"
fi
check "kavo is in the group dialout" bash -c 'id -nG kavo | tr " " "\n" | grep -qx dialout'
check "/var/lib/kavosms is kavo's, 0750" test "$(stat -c '%U:%G %a' /var/lib/kavosms)" = "kavo:kavo 750"

# --- without settings: never ready (systemctl start fails), exit 2, not restarted.
if systemctl start kavosmsd@empty.service > "$log" 2>&1; then
  fail "a start without settings fails" "$(cat "$log")"
else
  pass "a start without settings fails"
fi
sleep 12  # longer than RestartSec=10: a restart would have come
result="$(prop kavosmsd@empty ActiveState) $(prop kavosmsd@empty Result) $(prop kavosmsd@empty ExecMainStatus) $(prop kavosmsd@empty NRestarts)"
if [ "$result" = "failed exit-code 2 0" ]; then
  pass "without settings: exit 2, failed, not restarted"
else
  fail "without settings: exit 2, failed, not restarted" "state result status restarts: $result"
fi
if journalctl -u kavosmsd@empty -o cat | grep -q '^Started kavosmsd@empty'; then
  fail "without settings systemd never hears READY" "$(journalctl -u kavosmsd@empty -o cat)"
else
  pass "without settings systemd never hears READY"
fi
# The daemon's message has two lines: journald reads a <N> prefix per line, so each line
# needs its own to show at error priority.
errors=$(own_lines kavosmsd@empty -p err)
if grep -qx '配置信息丢失!' <<< "$errors" && grep -qx '数据目录: /var/lib/kavosms/empty' <<< "$errors"; then
  pass "each line of a message of two lines has its priority"
else
  fail "each line of a message of two lines has its priority" "at err and above:" "$errors" \
    "all:" "$(journalctl -u kavosmsd@empty -o verbose _TRANSPORT=stdout | grep -E 'PRIORITY|MESSAGE=')"
fi

# --- a message end to end: the simulated modem on ttyS1 (the host's kavo-modemsim), the
# stand-in service here on 127.0.0.1, first refusing forwards (a warning), then taking them.
# setpriv, not runuser: it becomes the program, so that $! is the stub's PID for the signals.
setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
  kavo-service-stub --user systest --password secret --refuse > /var/tmp/stub.log 2>&1 &
stub=$!
until_true 20 test -s /var/tmp/stub.log
port=$(head -n 1 /var/tmp/stub.log)
check "the settings are written as the user kavo" bash -c "printf 'secret\n' | runuser -u kavo -- kavo-settings \
  --data-dir /var/lib/kavosms/default --user systest --password-stdin --server 127.0.0.1 --port $port \
  --com /dev/ttyS1 --baud 115200"
check "systemctl start kavosmsd returns once the daemon is ready" systemctl start kavosmsd.service
# The line that the start without settings never got.
check "systemd says it started" bash -c "journalctl -u kavosmsd.service -o cat | grep -q '^Started kavosmsd.service'"
check "the modem comes up (STATUS=短信猫使用正常！)" until_true 120 has_status kavosmsd.service '短信猫使用正常！'
check "systemctl status shows the daemon's STATUS=" \
  bash -c 'systemctl status kavosmsd.service | grep -F "Status: \"短信猫使用正常！\""'
text='你好，这是系统测试的短信。'
check "a message is stored on the simulated SIM" modem sms +8613800001111 "$text"
check "the refused forward is said as a warning" \
  until_true 180 bash -c "journalctl -u kavosmsd -p warning -o cat | grep -q '转发失败'"
kill -USR1 "$stub"
# The service gets the sender in the national form, as the daemon forwards it.
arrived() { [ "$(grep -cxF "user=systest mobile=$1 content=$2" /var/tmp/stub.log)" = 1 ]; }
if until_true 240 arrived 13800001111 "$text"; then
  pass "the message reaches the service, once"
else
  fail "the message reaches the service, once" "service:" "$(cat /var/tmp/stub.log)" "journal:" "$(own_lines kavosmsd)"
fi

# --- the journal: priorities that journalctl -p filters on, and the time stamps journald gives.
warnings=$(own_lines kavosmsd -p warning)
all=$(own_lines kavosmsd)
if grep -q '转发失败' <<< "$warnings" && ! grep -q '短信猫使用正常！' <<< "$warnings" && grep -q '短信猫使用正常！' <<< "$all"; then
  pass "journalctl -p warning shows the warnings and not the infos"
else
  fail "journalctl -p warning shows the warnings and not the infos" "at warning:" "$warnings" "all:" "$all"
fi
check "no <N> prefix shows in the journal" bash -c "! journalctl -u kavosmsd -u 'kavosmsd@*' -o cat | grep -E '<[0-7]>'"
stamped=$(grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' <<< "$all")
if [ -z "$stamped" ]; then
  pass "no line carries a time stamp of its own beside journald's"
else
  fail "no line carries a time stamp of its own beside journald's" "$stamped"
fi

# --- the hardening, as systemd scores it.
for unit in kavosmsd.service kavosmsd@two.service; do
  score=$(systemd-analyze security "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.2) }'; then
    pass "systemd-analyze security $unit: $score, at most 2.2"
  else
    fail "systemd-analyze security $unit: ${score:-no score}, at most 2.2" "$(systemd-analyze security "$unit" 2>&1 | tail -n 5)"
  fi
done

# --- the watchdog: with a short WatchdogSec= a stopped daemon is restarted.
mkdir -p /run/systemd/system/kavosmsd.service.d
printf '[Service]\nWatchdogSec=10s\nRestartSec=1\nTimeoutAbortSec=10s\n' > /run/systemd/system/kavosmsd.service.d/watchdog.conf
systemctl daemon-reload
systemctl restart kavosmsd.service
until_true 120 has_status kavosmsd.service '短信猫使用正常！'
stopped=$(prop kavosmsd MainPID)
restarts=$(prop kavosmsd NRestarts)
kill -STOP "$stopped"
restarted() { [ "$(prop kavosmsd NRestarts)" -gt "$restarts" ] && [ "$(prop kavosmsd ActiveState)" = active ] \
  && [ "$(prop kavosmsd MainPID)" != "$stopped" ] && [ "$(prop kavosmsd MainPID)" != 0 ]; }
check "a stopped daemon is restarted by the watchdog" until_true 90 restarted
check "systemd says the watchdog ran out" bash -c "journalctl -u kavosmsd -o cat | grep -q 'Watchdog timeout'"
rm -r /run/systemd/system/kavosmsd.service.d
systemctl daemon-reload
systemctl restart kavosmsd.service
until_true 120 has_status kavosmsd.service '短信猫使用正常！'

# --- an upgrade restarts the running instances and keeps the enabled one enabled. The second
# instance has a simulated modem of the guest's own, run as kavo so that it may open it.
setpriv --reuid=kavo --regid=kavo --init-groups -- \
  kavo-modemsim --link /var/lib/kavosms/sim2 < /dev/null > /var/tmp/sim2.log 2>&1 &
sim2=$!
until_true 20 test -L /var/lib/kavosms/sim2
printf 'secret\n' | runuser -u kavo -- kavo-settings --data-dir /var/lib/kavosms/two --user systest \
  --password-stdin --server 127.0.0.1 --port "$port" --com /var/lib/kavosms/sim2 --baud 115200 > /dev/null
check "kavosmsd@two enabled and started" systemctl enable --now kavosmsd@two.service
check "kavosmsd@two brings its modem up" until_true 120 has_status kavosmsd@two.service '短信猫使用正常！'
# New main PIDs with the restart counts unchanged: restarted by the upgrade, not after a fault.
before="$(prop kavosmsd MainPID) $(prop kavosmsd@two MainPID)"
counts="$(prop kavosmsd NRestarts) $(prop kavosmsd@two NRestarts)"
next=$(cat "$payload/v2/VERSION")
check "the higher version installs over the running daemons" dpkg -i $(ls "$payload"/v2/*.deb)
check "kavosmsd is now $next" installed kavosmsd "$next"
after="$(prop kavosmsd MainPID) $(prop kavosmsd@two MainPID)"
read -r old1 old2 <<< "$before"
read -r new1 new2 <<< "$after"
if [ "$new1" != "$old1" ] && [ "$new2" != "$old2" ] && [ "$new1" != 0 ] && [ "$new2" != 0 ] \
  && [ "$(prop kavosmsd NRestarts) $(prop kavosmsd@two NRestarts)" = "$counts" ] \
  && systemctl is-active kavosmsd.service kavosmsd@two.service > /dev/null; then
  pass "the upgrade restarted both running instances"
else
  fail "the upgrade restarted both running instances" "main PIDs before: $before, after: $after" \
    "restarts before: $counts, after: $(prop kavosmsd NRestarts) $(prop kavosmsd@two NRestarts)" \
    "$(systemctl is-active kavosmsd.service kavosmsd@two.service)"
fi
check "kavosmsd@two is still enabled" test "$(systemctl is-enabled kavosmsd@two.service)" = enabled
check "after the upgrade the modem comes up again" until_true 120 has_status kavosmsd.service '短信猫使用正常！'
check "a second message is stored" modem sms 10086 "after the upgrade"
if until_true 240 arrived 10086 "after the upgrade"; then
  pass "the second message reaches the service"
else
  fail "the second message reaches the service" "service:" "$(cat /var/tmp/stub.log)" "journal:" "$(own_lines kavosmsd)"
fi

# --- purge: the daemons stop, and nothing stays but what the README names: the settings and
# messages in /var/lib/kavosms and the user kavo.
kill "$stub" "$sim2" 2>/dev/null
wait "$stub" "$sim2" 2>/dev/null
check "the three packages purge" dpkg --purge kavosms kavosms-sim kavosmsd
check "no daemon runs after the purge" \
  bash -c '! systemctl is-active kavosmsd.service kavosmsd@two.service && ! grep -qx kavosmsd /proc/[0-9]*/comm'
left=$(comm -13 /var/tmp/before <(snapshot) | grep -Ev '^/var/lib/kavosms(/|$)|^/etc/(passwd|group|shadow|gshadow)-$')
if [ -z "$left" ]; then
  pass "the purge leaves only /var/lib/kavosms and the user kavo"
else
  fail "the purge leaves only /var/lib/kavosms and the user kavo" "also left:" "$left"
fi
check "the user kavo stays, its settings too" \
  bash -c 'getent passwd kavo && test -f /var/lib/kavosms/default/smsdatabase.mdb'
check "systemd knows no kavosmsd unit" bash -c '[ -z "$(systemctl list-unit-files "kavosmsd*" --no-legend)" ]'

echo "# $checks checks, $failed failed"
