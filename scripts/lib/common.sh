# Shared by scripts/test and scripts/demo: installing what is missing, building,
# and a JACK server that is stopped on every exit path.

TONEKEY_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
TONEKEY_PACKAGES=(build-essential cmake pkg-config libwebsocketpp-dev libasio-dev nlohmann-json3-dev
  librtmidi-dev libjack-jackd2-dev jackd2 libgtest-dev googletest libbenchmark-dev python3-pil
  clang-14 libclang-rt-14-dev)
# Only the test run needs a browser (the page's test drives headless chromium).
TONEKEY_TEST_PACKAGES=(chromium)

# tonekey_install_deps [more packages...]
tonekey_install_deps() {
  local missing=()
  for package in "${TONEKEY_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# tonekey_build BUILD_DIR [cmake options...]
tonekey_build() {
  local dir="$1"
  shift
  cmake -S "$TONEKEY_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

TONEKEY_JACK_PID=""
tonekey_stop_jack() {
  if [ -n "$TONEKEY_JACK_PID" ]; then
    kill -TERM "$TONEKEY_JACK_PID" 2>/dev/null || true
    wait "$TONEKEY_JACK_PID" 2>/dev/null || true
    TONEKEY_JACK_PID=""
  fi
}

# Starts a JACK server with the dummy driver in synchronous mode under a
# unique name and exports JACK_DEFAULT_SERVER; the caller traps tonekey_stop_jack.
tonekey_start_jack() {
  local name="tonekey_$$_$RANDOM"
  jackd -S --no-realtime -n "$name" -d dummy -r 48000 -p 64 >"/tmp/$name.log" 2>&1 &
  TONEKEY_JACK_PID=$!
  export JACK_DEFAULT_SERVER="$name"
  for _ in $(seq 100); do
    if jack_lsp >/dev/null 2>&1; then return 0; fi
    kill -0 "$TONEKEY_JACK_PID" 2>/dev/null || { cat "/tmp/$name.log"; return 1; }
    sleep 0.1
  done
  echo "JACK server did not start" >&2
  return 1
}
