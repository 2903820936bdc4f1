# shellcheck shell=bash
# apt-get that waits while another apt works (unattended upgrades, a second
# of these scripts) instead of failing on its lock. Sourced by
# scripts/lib/common.sh, scripts/alsa-uml/run-with-alsa.sh and the package's
# test inside its chroot; needs only bash, coreutils and apt.
#
# apt-get install waits for dpkg's locks when given a timeout, but neither
# update (the lists' lock) nor the download (the archives' lock) waits at
# all, so every lock is looked for before each call, and a call that lost the
# race for one anyway is made again.

# Seconds to wait for another apt before giving up.
TONEKEY_APT_LOCK_WAIT="${TONEKEY_APT_LOCK_WAIT:-1800}"

# The lock files apt and dpkg take, where the configuration (and APT_CONFIG)
# puts them.
tonekey_apt_lock_files() {
  local STATUS LISTS ARCHIVES
  eval "$(apt-config shell STATUS Dir::State::status/f LISTS Dir::State::Lists/d ARCHIVES Dir::Cache::Archives/d)"
  local admin="${STATUS%/*}"
  printf '%s\n' "$admin/lock-frontend" "$admin/lock" "${LISTS%/}/lock" "${ARCHIVES%/}/lock"
}

# tonekey_apt_lock_holder FILE: prints the process id holding a lock on
# FILE, if one does. The kernel's table of locks is read, not a lock tried:
# taking one, however briefly, could make the other apt fail.
tonekey_apt_lock_holder() {
  local dev ino
  read -r dev ino < <(stat -c '%d %i' "$1" 2>/dev/null) || return 1
  # st_dev as the table shows it: major and minor in hex.
  local id
  printf -v id '%02x:%02x:%d' $(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) )) \
    $(( (dev & 0xff) | ((dev >> 12) & ~0xff) )) "$ino"
  # "1: POSIX  ADVISORY  WRITE 1234 fe:00:405093 0 EOF"; waiters ("->") hold nothing.
  awk -v id="$id" '$2 != "->" && $6 == id { print $5; found = 1; exit } END { exit !found }' /proc/locks 2>/dev/null
}

# Prints "FILE PID" for the first lock another process holds.
tonekey_apt_held_lock() {
  local file pid
  while IFS= read -r file; do
    if pid="$(tonekey_apt_lock_holder "$file")"; then
      echo "$file $pid"
      return 0
    fi
  done < <(tonekey_apt_lock_files)
  return 1
}

# tonekey_apt_describe FILE PID: "apt-get (process 1234) holds FILE".
tonekey_apt_describe() {
  local name=""
  [ "$2" -gt 0 ] 2>/dev/null && name="$(cat "/proc/$2/comm" 2>/dev/null)"
  if [ -n "$name" ]; then
    echo "$name (process $2) holds $1"
  else
    echo "a process holds $1"
  fi
}

# tonekey_apt_wait DEADLINE: returns once no apt lock is held, saying once
# that it waits; fails at DEADLINE (seconds since the epoch).
tonekey_apt_wait() {
  local deadline="$1" held said=""
  while held="$(tonekey_apt_held_lock)"; do
    # shellcheck disable=SC2086
    if [ -z "$said" ]; then
      echo "waiting for another apt to finish: $(tonekey_apt_describe $held)" >&2
      said=1
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      # shellcheck disable=SC2086
      echo "another apt is still at work after ${TONEKEY_APT_LOCK_WAIT} s ($(tonekey_apt_describe $held)); try again once it has finished" >&2
      return 1
    fi
    sleep 1
  done
  [ -z "$said" ] || echo "the other apt has finished" >&2
  return 0
}

# tonekey_apt_get ARG...: apt-get ARG..., without questions, after any other
# apt has finished. Its stdout passes through; its stderr is shown once it
# has ended.
tonekey_apt_get() {
  local deadline=$(( $(date +%s) + TONEKEY_APT_LOCK_WAIT )) errors status
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
  [ "$(id -u)" -eq 0 ] || apt=(sudo "${apt[@]}")
  errors="$(mktemp "${TMPDIR:-/tmp}/tonekey-apt.XXXXXX")" || return 1
  while :; do
    tonekey_apt_wait "$deadline" || { rm -f "$errors"; return 1; }
    status=0
    "${apt[@]}" -o DPkg::Lock::Timeout=$(( deadline > $(date +%s) ? deadline - $(date +%s) : 0 )) "$@" \
      2>"$errors" || status=$?
    # Another apt took a lock between the look and the call: wait for it too.
    if [ "$status" -ne 0 ] && grep -q "^E: Could not get lock " "$errors" && [ "$(date +%s)" -lt "$deadline" ]; then
      echo "waiting for another apt to finish: $(sed -n 's/^E: Could not get lock \(.*\)$/\1/p' "$errors" | head -n 1)" >&2
      sleep 1
      continue
    fi
    grep -v "^Waiting for cache lock" "$errors" >&2 || true
    rm -f "$errors"
    return "$status"
  done
}
