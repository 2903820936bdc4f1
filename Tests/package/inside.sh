#!/bin/bash
# Runs as root inside the throwaway Debian: installs the package as a user
# would, plays it as a user who has no ALSA sequencer (a JACK server of their
# own), then removes it and checks that nothing of it is left.
set -euo pipefail
cd /srv/tonekey-test
export DEBIAN_FRONTEND=noninteractive
step() { echo "-- [${SECONDS}s] $*"; }
# The packages apt downloads are kept in a folder that package tests running
# at the same time share: their apt calls wait for each other.
source ./apt.sh

step "apt-get install ./$(ls tonekey_*.deb)"
tonekey_apt_get update -qq
# The package with what it depends on, and the JACK server it recommends
# for machines without an ALSA sequencer; the rest of the recommendations
# (jackd2's own bring a Qt program: 270 packages) a user may well decline.
tonekey_apt_get install -y -qq --no-install-recommends ./tonekey_*.deb jackd2 >apt-install.log 2>&1 ||
  { cat apt-install.log; exit 1; }
[ "$(dpkg-query -W -f '${Recommends}' tonekey)" = "pipewire-jack | jackd2" ] ||
  { echo "recommends: $(dpkg-query -W -f '${Recommends}' tonekey)"; exit 1; }
echo "   $(grep -c "^Setting up " apt-install.log) packages set up: $(sed -n "s/^Setting up \([^ ]*\) .*/\1/p" apt-install.log | tr "\n" " ")"

step "the package's files are exactly these"
dpkg-query -L tonekey | sort > installed-files.txt
diff -u files.txt installed-files.txt

# A user of their own (the package must work for one that is not root),
# with a JACK server of their own.
uid=1000
mkdir -p /home/musician && chown "$uid:$uid" /home/musician
jack_name="tonekey_package_$$_$RANDOM"
as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups
  env -i HOME=/home/musician PATH=/usr/bin:/bin JACK_DEFAULT_SERVER="$jack_name")
jack_pid="" host_pid=""
stop() {
  [ -n "$host_pid" ] && kill -TERM "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$jack_pid" ] && kill -TERM "$jack_pid" 2>/dev/null && wait "$jack_pid" 2>/dev/null
  return 0
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

step "jackd (dummy driver) and tonekey-host as the user"
"${as_user[@]}" jackd -S --no-realtime -n "$jack_name" -d dummy -r 48000 -p 64 >jackd.log 2>&1 &
jack_pid=$!
for _ in $(seq 100); do "${as_user[@]}" jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
"${as_user[@]}" jack_lsp >/dev/null 2>&1 || { cat jackd.log; exit 1; }
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"${as_user[@]}" tonekey-host --listen 127.0.0.1 --port "$port" --no-browser >host.log 2>&1 &
host_pid=$!
for _ in $(seq 100); do grep -q "^Tonekey host: open " host.log && break; sleep 0.1; done
url="$(sed -n 's/^Tonekey host: open //p' host.log)"
[ -n "$url" ] || { cat host.log; exit 1; }
case "$url" in "http://127.0.0.1:$port/?token="*) ;; *) echo "unexpected address: $url"; exit 1 ;; esac

step "the page, a key pressed, its MIDI"
touch dump.txt && chown "$uid" dump.txt
show_logs() {
  local log
  for log in host.log /home/musician/.config/tonekey-host/*.log /home/musician/.config/tonekey-host/*.txt; do echo "--- $log"; cat "$log"; done
  echo "--- JACK ports"; "${as_user[@]}" jack_lsp 2>/dev/null
}
"${as_user[@]}" python3 play.py "$url" dump.txt || { show_logs; exit 1; }

step "tonekey-host ends on SIGTERM, and tonekey with it"
kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=""
[ "$status" = 0 ] || { echo "tonekey-host exited with $status"; cat host.log; exit 1; }
for _ in $(seq 50); do
  running="$(grep -lx -e tonekey -e tonekey-host /proc/[0-9]*/comm 2>/dev/null || true)"
  [ -z "$running" ] && break
  sleep 0.1
done
[ -z "$running" ] || { echo "still running: $running"; exit 1; }
stop
jack_pid=""

step "apt-get remove --purge tonekey leaves nothing of it"
tonekey_apt_get remove --purge -y -qq tonekey >apt-remove.log 2>&1 || { cat apt-remove.log; exit 1; }
left=0
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A folder that other packages share (/usr/bin) stays.
  if [ -d "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
  echo "left behind: $path"
  left=1
done < installed-files.txt
exit "$left"
