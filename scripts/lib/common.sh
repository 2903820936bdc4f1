# Shared by the scripts: installing what is missing, building, a JACK server,
# and one way of ending: INT and TERM end a script with status 130 and 143,
# and on every exit it stops what it started and removes what it made.

TONEKEY_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$TONEKEY_ROOT/scripts/lib/apt.sh"
TONEKEY_PACKAGES=(build-essential cmake pkg-config libwebsocketpp-dev libasio-dev nlohmann-json3-dev
  librtmidi-dev libasound2-dev libjack-jackd2-dev jackd2 libgtest-dev googletest libbenchmark-dev python3-pil
  clang-14 libclang-rt-14-dev util-linux procps libqrencode-dev ccache)
# The guest kernel with the ALSA sequencer that scripts/test runs the ALSA set
# in (scripts/alsa-uml): its source, what builds it, what its init uses.
TONEKEY_ALSA_PACKAGES=(linux-source bc bison flex xz-utils util-linux mount iproute2)
# Only the test run needs a browser (the page's test drives headless chromium);
# gdb prints where a plug-in that does not exit is stuck; the PipeWire set
# runs a headless PipeWire server and its libjack (no session manager).
TONEKEY_TEST_PACKAGES=(chromium gdb pipewire pipewire-bin pipewire-jack)
# The Debian package (scripts/package): dpkg-shlibdeps and the hardening
# flags, the package's check, and for its install test a throwaway Debian.
TONEKEY_PACKAGE_PACKAGES=(dpkg-dev lintian)
TONEKEY_PACKAGE_TEST_PACKAGES=(mmdebstrap)

# tonekey_install_deps [more packages...]
tonekey_install_deps() {
  local missing=()
  for package in "${TONEKEY_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  tonekey_apt_get update -qq
  tonekey_apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# tonekey_show_progress: a build's "[ 42%]" lines as one figure that counts
# up, its errors in full. Lines of parallel jobs can come out of order, so the
# figure never goes back.
tonekey_show_progress() {
  local line shown=-1
  while IFS= read -r line; do
    if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
      if [ "${BASH_REMATCH[1]}" -gt "$shown" ]; then
        shown="${BASH_REMATCH[1]}"
        printf '\r  %3d %%' "$shown"
      fi
    elif [[ $line == *error* || $line == *Error* ]]; then
      printf '\n%s\n' "$line" >&2
    fi
  done
  printf '\r  done \n'
}

# Compiler output is cached across builds and clones (ccache, under the
# user's cache directory): paths are taken relative to the tree, so that a
# fresh clone elsewhere reuses what an earlier one compiled.
export CCACHE_BASEDIR="$TONEKEY_ROOT" CCACHE_NOHASHDIR=1

# tonekey_build BUILD_DIR [cmake options...]
tonekey_build() {
  local dir="$1" launcher=()
  shift
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$TONEKEY_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# ---------------------------------------------------------------- ending

TONEKEY_CLEANUP=""    # a function of the script's own, run first on exit
TONEKEY_SCRATCH=()    # folders the run made, removed on exit
TONEKEY_CHILD=""      # the long-running child being waited for

tonekey_traps() {
  trap tonekey_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

tonekey_exit() {
  local status=$?
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM
  tonekey_stop_child
  if [ -n "$TONEKEY_CLEANUP" ]; then "$TONEKEY_CLEANUP" || true; fi
  tonekey_stop_jack
  if [ ${#TONEKEY_SCRATCH[@]} -gt 0 ]; then rm -rf "${TONEKEY_SCRATCH[@]}" || true; fi
  exit "$status"
}

# tonekey_scratch VARIABLE NAME: a fresh temporary folder, removed on exit.
tonekey_scratch() {
  local dir
  dir="$(mktemp -d "${TMPDIR:-/tmp}/$2.XXXXXX")"
  TONEKEY_SCRATCH+=("$dir")
  printf -v "$1" '%s' "$dir"
}

# Runs a command (or a function) and waits for it. A foreground command would
# hold back INT and TERM until it ended; a waited-for one gives way at once.
# The child takes a terminal's Ctrl-C as a foreground command would, and is
# stopped with everything it started on the way out.
tonekey_run() {
  ( trap - INT QUIT; "$@" ) &
  TONEKEY_CHILD=$!
  local status=0
  wait "$TONEKEY_CHILD" || status=$?
  TONEKEY_CHILD=""
  return "$status"
}

# SIGTERM to a process and all it started; each is frozen first so that it
# starts nothing new meanwhile.
tonekey_kill_tree() {
  kill -STOP "$1" 2>/dev/null || return 0
  local child
  for child in $(pgrep -P "$1"); do tonekey_kill_tree "$child"; done
  kill -TERM "$1" 2>/dev/null || true
  kill -CONT "$1" 2>/dev/null || true
}

tonekey_stop_child() {
  [ -n "$TONEKEY_CHILD" ] || return 0
  tonekey_kill_tree "$TONEKEY_CHILD"
  wait "$TONEKEY_CHILD" 2>/dev/null || true
  TONEKEY_CHILD=""
}

# ---------------------------------------------------------------- JACK

TONEKEY_JACK_PID=""
tonekey_stop_jack() {
  if [ -n "$TONEKEY_JACK_PID" ]; then
    kill -TERM "$TONEKEY_JACK_PID" 2>/dev/null || true
    wait "$TONEKEY_JACK_PID" 2>/dev/null || true
    TONEKEY_JACK_PID=""
  fi
}

# tonekey_start_jack [PERIOD [--realtime]]: a JACK server with the dummy
# driver in synchronous mode at 48 kHz (PERIOD frames, 64 by default) under a
# unique name, without real-time scheduling unless asked for; exports
# JACK_DEFAULT_SERVER. Call tonekey_traps first: the exit stops it.
# TONEKEY_JACK_CLIENT_TIMEOUT (ms), when set, is the server's client timeout
# (jackd -t): a killed client holds the server for ten of them per client.
tonekey_start_jack() {
  local name="tonekey_$$_$RANDOM" period="${1:-64}" scheduling="${2:---no-realtime}" logs timeout=()
  [ -n "${TONEKEY_JACK_CLIENT_TIMEOUT:-}" ] && timeout=(-t "$TONEKEY_JACK_CLIENT_TIMEOUT")
  tonekey_scratch logs tonekey-jack
  jackd -S "$scheduling" "${timeout[@]}" -n "$name" -d dummy -r 48000 -p "$period" >"$logs/jackd.log" 2>&1 &
  TONEKEY_JACK_PID=$!
  export JACK_DEFAULT_SERVER="$name"
  for _ in $(seq 100); do
    if jack_lsp >/dev/null 2>&1; then return 0; fi
    kill -0 "$TONEKEY_JACK_PID" 2>/dev/null || { cat "$logs/jackd.log"; return 1; }
    sleep 0.1
  done
  echo "JACK server did not start" >&2
  return 1
}

# ---------------------------------------------------------------- a private run

# Runs the rest of the calling script (call it with the script's arguments)
# in a mount namespace of its own with an empty /dev/shm and /tmp. JACK keeps
# its registry of servers (8 for the whole machine) and its clients' sockets
# in /dev/shm; a run cut short, its clients killed while open, would leave a
# server slot taken there. Private mounts vanish with the run's last process,
# and everything in them. Without the privilege for a namespace (neither root
# nor user namespaces) the run goes on in the machine's /dev/shm and /tmp.
# tonekey_under_tmp PATH...: whether one of the paths lies in /tmp.
tonekey_under_tmp() {
  local path
  for path in "$@"; do
    [ -n "$path" ] || continue
    case "$(realpath -m "$path")/" in /tmp/*) return 0 ;; esac
  done
  return 1
}

tonekey_private_run() {
  if [ "${TONEKEY_PRIVATE_RUN:-}" = "$$" ]; then
    mount -t tmpfs -o mode=1777,nosuid,nodev tonekey-shm /dev/shm
    # A checkout or build folder under /tmp would vanish under a private one;
    # the run then keeps the machine's /tmp (its scratch folders are removed
    # on exit all the same).
    if ! tonekey_under_tmp "$TONEKEY_ROOT" "${TONEKEY_BUILD_DIR:-}"; then
      mount -t tmpfs -o mode=1777,nosuid,nodev tonekey-tmp /tmp
      export TMPDIR=/tmp
    fi
    return 0
  fi
  local how
  for how in "--mount" "--map-root-user --mount"; do
    # shellcheck disable=SC2086
    if unshare $how true 2>/dev/null; then
      # exec keeps the process id: the script stays the one the terminal knows.
      TONEKEY_PRIVATE_RUN=$$ exec unshare $how --propagation private -- "$BASH" "$0" "$@"
    fi
  done
  echo "note: no private mount namespace here; this run shares the machine's /dev/shm and /tmp" >&2
}
