# Shared by scripts/test and scripts/demo: build folders, the Wine prefix and
# the background processes a run needs. Source it; it defines functions only.

KRT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KRT_BUILD="${KRT_BUILD:-$KRT_ROOT/build}"
KRT_ARCHS=(i686 x86_64)
export WINEPREFIX="${WINEPREFIX:-$KRT_BUILD/wineprefix}"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
WINE64=/usr/lib/wine/wine64

krt_started_pids=()

krt_build() {
  local arch
  for arch in "${KRT_ARCHS[@]}"; do
    # Configured on every run (quick when nothing changed), so that a test
    # folder added since the last run is picked up.
    cmake -S "$KRT_ROOT" -B "$KRT_BUILD/$arch" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$KRT_ROOT/cmake/toolchain-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRT_WINEPREFIX="$WINEPREFIX" >/dev/null || return 1
    echo "== building $arch"
    # The build's own status: with pipefail, "|| true" would run and hide it.
    cmake --build "$KRT_BUILD/$arch" | grep -v '^\['
    local status=("${PIPESTATUS[@]}")
    [ "${status[0]}" -eq 0 ] || return 1
  done
}

# The prefix is reused while its stamp matches this Wine version.
krt_prefix() {
  local stamp="$WINEPREFIX/.krt-stamp" want
  want="$($WINE64 --version 2>/dev/null)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$WINEPREFIX/system.reg" ]; then
    return 0
  fi
  echo "== creating Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" $WINE64 wineboot -i >/dev/null 2>&1
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "Wine prefix creation failed" >&2; return 1; }
  echo "$want" >"$stamp"
}

# A do-nothing Windows program keeps wineserver warm for the run; its output
# goes to /dev/null so no Wine helper holds our pipes.
krt_keepalive() {
  $WINE64 "$KRT_BUILD/x86_64/bin/krtkeepalive.exe" </dev/null >/dev/null 2>&1 &
  krt_started_pids+=($!)
}

# Xvfb on the first free display, for the suites that open windows.
krt_xvfb() {
  local n i pid
  for n in $(seq 91 160); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    pid=$!
    for i in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break        # lost a race for this display: try the next
      if [ -e "/tmp/.X11-unix/X$n" ]; then
        krt_started_pids+=("$pid")
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  done
  echo "could not start Xvfb on any display" >&2
  return 1
}

krt_stop_started() {
  local pid
  for pid in "${krt_started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${krt_started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  krt_started_pids=()
  # Whatever Windows processes a failed test left behind end with the server.
  wineserver -k >/dev/null 2>&1 || true
}

# True when this machine can start 32-bit programs (some kernels have IA-32
# emulation switched off).
krt_can_run_32bit() {
  /usr/lib/wine/wine --version >/dev/null 2>&1
}

# scripts/demo leaves the simulated device installed for the user to look at;
# the suites expect a prefix without it (they install and remove it
# themselves), so a test run takes it out first.
krt_remove_demo_device() {
  local exe="$KRT_BUILD/x86_64/bin/krtvdev.exe"
  [ -f "$exe" ] || return 0
  if $WINE64 reg query 'HKLM\SOFTWARE\Classes\CLSID\{BCDE0395-E52F-467C-8E3D-C4579291692E}\InprocServer32' /ve \
      2>/dev/null | grep -qi krtvdev; then
    echo "note: removing the simulated device that scripts/demo left installed"
    $WINE64 "$exe" uninstall >/dev/null 2>&1
  fi
}
