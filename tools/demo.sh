#!/usr/bin/env bash
# The whole receiving path on this machine, without hardware (./run --demo calls it):
#   kavo-modemsim        a simulated GSM modem on a pseudo-terminal
#   kavo-service-stub    a stand-in for the service on 127.0.0.1 (login demo/demo)
#   kavosmsd             the receiving client, run from its own folder build/demo with its own
#                        settings database pointing at both (the user's database is untouched)
# Sample messages are injected into the modem and each one has to arrive at the service.
# Then, on a terminal, more can be typed ("sms SENDER TEXT"); Ctrl-C ends everything the demo
# started. Without a terminal it ends by itself: exit 0 when every sample arrived, else 1.
#
# With --windows the receiving client is kavosms, the windowed one: its login dialog opens
# filled with the demo's settings, the simulated modem is listed in its port list (through
# the extra folder of port links KAVO_PORT_LINKS=build/demo/ports), and the samples wait on
# the simulated SIM until the operator presses 登陆 and then 开始. When kavosms ends, so
# does the demo.
#
# Usage: tools/demo.sh [--windows] [BIN_DIR]     (default build/release/bin)
# KAVO_DEMO_DIR names another folder for the demo's files (default build/demo).
set -euo pipefail

windows=0
if [ "${1:-}" = "--windows" ]; then
  windows=1
  shift
fi
client=kavosmsd
[ "$windows" -eq 1 ] && client=kavosms
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/release/bin}" && pwd)
demo=${KAVO_DEMO_DIR:-$root/build/demo}
for program in "$client" kavo-modemsim kavo-service-stub kavo-settings; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; build first (./run --demo does)" >&2
    exit 1
  fi
done

pids=()
daemon=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 3>&- 2>/dev/null || true
  # The daemon first, so that it stops its threads while modem and service are still there.
  if [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null; then
    (sleep 60; kill -KILL "$daemon" 2>/dev/null) &
    local watchdog=$!
    wait "$daemon" 2>/dev/null || true
    kill "$watchdog" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo: ended; its files are in $demo"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds until file $1 has a first line, and prints it.
first_line() {
  for _ in $(seq $(($2 * 10))); do
    if [ -s "$1" ] && [ "$(wc -l < "$1")" -ge 1 ]; then head -n 1 "$1"; return 0; fi
    sleep 0.1
  done
  echo "demo: no answer in $1" >&2
  return 1
}

# Waits up to $3 seconds until file $1 holds the fixed text $2.
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Output on the terminal, each line marked with its program; the markers ignore Ctrl-C so that
# the last lines of a stopping program still show. $2: lines kept for the log only.
show() { (trap '' INT; tee "$demo/$1.log" | sed -u "${2:+1,$2d;} s/^/[$1] /"); }

rm -rf "$demo"
mkdir -p "$demo/run" "$demo/config"
chmod 700 "$demo/run"
# The demo's own hand-over socket and password key, beside a client the user may run.
export XDG_RUNTIME_DIR=$demo/run XDG_CONFIG_HOME=$demo/config
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

"$bin/kavo-service-stub" --user demo --password demo > >(show service 1) 2>&1 &
pids+=($!)
port=$(first_line "$demo/service.log" 10)

mkfifo "$demo/modem.in"
link=""
if [ "$windows" -eq 1 ]; then
  # The window lists the links of this folder beside the machine's own ports.
  mkdir -p "$demo/ports"
  export KAVO_PORT_LINKS=$demo/ports
  link=$demo/ports/Kavo_Demo_GSM_Modem
elif [ -d /dev/serial/by-id ] && [ -w /dev/serial/by-id ]; then
  link=/dev/serial/by-id/usb-Kavo_Demo_GSM_Modem_$$-if00-port0
fi
"$bin/kavo-modemsim" ${link:+--link "$link"} --control "$demo/modem.sock" \
  < "$demo/modem.in" > "$demo/modem.log" 2>&1 &
pids+=($!)
exec 3> "$demo/modem.in"
modem=$(first_line "$demo/modem.log" 10)
modem=${link:-$modem}

# A copy, not a link: the client finds its database next to its own path (/proc/self/exe).
cp "$bin/$client" "$demo/$client"
cp "$root/cmake/smsdatabase.template.mdb" "$demo/smsdatabase.mdb"
chmod 600 "$demo/smsdatabase.mdb"
"$bin/kavo-settings" --db "$demo/smsdatabase.mdb" --user demo --password demo \
  --server 127.0.0.1 --port "$port" --com "$modem" --baud 115200

long="This message is too long for one SMS, so the phone sends it in two parts and the modem"
long+=" keeps each part on the SIM as a message of its own. Kavo joins the parts again before it"
long+=" forwards: the service gets the whole text as one message."
samples=(
  "+8613800001111|你好！这是一条中文短信，欢迎使用Kavo短信接收客户端。"
  "+447700900123|Meet me @ the station at 5; tickets cost 12€ each."
  "13900002222|$long"
)
# What the service must see: whole texts, the long one joined.
expected=(
  "你好！这是一条中文短信，欢迎使用Kavo短信接收客户端。"
  "Meet me @ the station at 5; tickets cost 12€ each."
  "$long"
)
inject_samples() {
  for sample in "${samples[@]}"; do
    echo "demo: injecting from ${sample%%|*}: ${sample#*|}"
    echo "sms ${sample%%|*} ${sample#*|}" >&3
    sleep 1
  done
}

if [ "$windows" -eq 1 ]; then
  echo "demo: modem simulator on $link, service stub on 127.0.0.1:$port, kavosms in $demo"
  "$demo/kavosms" > >(show kavosms) 2>&1 &
  daemon=$!
  inject_samples
  echo "demo: the samples wait on the simulated SIM. In the login dialog press 登陆; in the main"
  echo "demo: window pick $link and 115200, then press 开始: they arrive at the [service]."
  echo "demo: more messages: type  sms SENDER TEXT  here, or send that line to $demo/modem.sock."
  echo "demo: 退出 in the main window ends the demo."
  (
    for text in "${expected[@]}"; do
      until grep -qF -- "$text" "$demo/service.log" 2>/dev/null; do sleep 0.5; done
    done
    echo "demo: every sample message arrived at the service."
  ) &
  pids+=($!)
  if [ -t 0 ]; then
    while IFS= read -r line; do
      [ -n "$line" ] && echo "$line" >&3
    done &
    pids+=($!)
  fi
  status=0
  wait "$daemon" || status=$?
  daemon=""
  exit "$status"
fi

echo "demo: modem simulator on $modem, service stub on 127.0.0.1:$port, daemon in $demo"
"$demo/kavosmsd" > >(show kavosmsd) 2>&1 &
daemon=$!

if ! wait_for "$demo/kavosmsd.log" "短信猫已经启动！" 60; then
  echo "demo: the daemon did not bring the modem up; see $demo/kavosmsd.log" >&2
  exit 1
fi

inject_samples

missing=0
for text in "${expected[@]}"; do
  if ! wait_for "$demo/service.log" "$text" 90; then
    echo "demo: did not arrive at the service: $text" >&2
    missing=1
  fi
done
if [ "$missing" -ne 0 ]; then
  exit 1
fi
echo "demo: every sample message arrived at the service."

if [ ! -t 0 ]; then
  exit 0
fi
echo "demo: type more messages as  sms SENDER TEXT  (e.g. sms +8613912345678 hello); Ctrl-C ends the demo."
while IFS= read -r line; do
  [ -n "$line" ] && echo "$line" >&3
done
