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

# ---- Installing the product and the simulated device (scripts/demo, scripts/bench)

# Wine maps the Unix root to drive Z:.
krt_winpath() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }

krt_vdev() { $WINE64 "$KRT_BUILD/x86_64/bin/krtvdev.exe" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

# Installs the built product into the prefix the way the installer would:
# files copied to Program Files, the driver registered with regsvr32 for each
# architecture (32-bit only where the kernel runs it), the setup key written.
krt_install_product() {
  local drive_c="$WINEPREFIX/drive_c" bin64="$KRT_BUILD/x86_64/bin" f
  local dir64="$drive_c/Program Files/KORU/T Series" dir32="$drive_c/Program Files (x86)/KORU/T Series"
  local win64='C:\Program Files\KORU\T Series\' win32='C:\Program Files (x86)\KORU\T Series\'
  mkdir -p "$dir64" "$dir32"
  for f in krtasio.dll krtpanel.exe krtaudio.cpl krtcoinst.dll krtupdate.exe; do
    cp "$bin64/$f" "$dir64/" || return 1
  done
  [ -f "$KRT_ROOT/coinstaller_exe/krtaudio.inf" ] && cp "$KRT_ROOT/coinstaller_exe/krtaudio.inf" "$dir64/"
  cp "$KRT_BUILD/i686/bin/krtasio.dll" "$dir32/" || return 1
  $WINE64 reg add 'HKLM\SOFTWARE\KORU\T Series Setup' /v ControlPanel /t REG_SZ /d "${win64}krtpanel.exe" /f >/dev/null 2>&1
  $WINE64 reg add 'HKLM\SOFTWARE\KORU\T Series Setup' /v InstallPath /t REG_SZ /d "$win64" /f >/dev/null 2>&1
  if $WINE64 regsvr32 /s "${win64}krtasio.dll" >/dev/null 2>&1; then
    echo "64-bit driver registered"
  else
    echo "FAILED: 64-bit driver: regsvr32 failed" >&2
    return 1
  fi
  if krt_can_run_32bit; then
    if /usr/lib/wine/wine 'C:\windows\syswow64\regsvr32.exe' /s "${win32}krtasio.dll" >/dev/null 2>&1; then
      echo "32-bit driver registered"
    else
      echo "FAILED: 32-bit driver: regsvr32 failed" >&2
      return 1
    fi
  else
    echo "32-bit driver copied but not registered: this machine's kernel cannot run 32-bit programs"
  fi
}

# Installs the simulated device and plugs in exactly one T Series device whose
# outputs come back on its inputs after the device's own converter and USB
# delay (loopback-delay=device: the constant part of the driver's latency
# formula, see docs/latency-budget.md).
krt_plug_loopback_device() {
  krt_vdev install || { echo "FAILED: krtvdev install" >&2; return 1; }
  # A clean slate: devices a previous run left behind would be found as well.
  krt_vdev unplug --all --forget >/dev/null
  krt_vdev plug t1 capture=loopback loopback-delay=device || { echo "FAILED: krtvdev plug" >&2; return 1; }
}

# The driver's buffer length, written where the settings program writes it
# (tenths of a millisecond); krt_restore_buffer_setting puts the user's back.
krt_settings_key='HKCU\SOFTWARE\KORU\T Series ASIO'
krt_saved_buffer=
krt_set_buffer_setting() {
  krt_saved_buffer=$($WINE64 reg query "$krt_settings_key" /v buffer_size 2>/dev/null | tr -d '\r' |
    awk '$1 == "buffer_size" {print $3}')
  $WINE64 reg add "$krt_settings_key" /v buffer_size /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}
krt_restore_buffer_setting() {
  if [ -n "$krt_saved_buffer" ]; then
    $WINE64 reg add "$krt_settings_key" /v buffer_size /t REG_DWORD /d "$((krt_saved_buffer))" /f >/dev/null 2>&1
  else
    $WINE64 reg delete "$krt_settings_key" /v buffer_size /f >/dev/null 2>&1
  fi
}

# ---- Real-time priority, the stand-in for the "Pro Audio" class Windows
# gives a DAW's audio threads (Wine's MMCSS is a stub and Windows thread
# priorities do not reach the Linux scheduler). See docs/realtime-priority.md
# for the measurements behind the choice.
#
# krt_realtime: as root, puts this prefix's wineserver under the chosen policy
# and fills krt_rt_run with the command prefix for the streaming process.
# KRT_RT chooses: fifo (default: SCHED_FIFO at priority 10), nice (nice -20) or
# none. Without root nothing changes and krt_rt_run stays empty.
krt_rt_run=()
krt_wineserver_pids() {
  local server_dir proc
  server_dir="server-$(printf '%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))"
  for proc in /proc/[0-9]*; do
    case "$(cat "$proc/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
    case "$(readlink "$proc/cwd")" in */"$server_dir") echo "${proc#/proc/}" ;; esac
  done
}
krt_realtime() {
  local mode="${KRT_RT:-fifo}" pid
  krt_rt_run=()
  [ "$(id -u)" -eq 0 ] || return 0
  case "$mode" in
    fifo)
      command -v chrt >/dev/null 2>&1 || mode=nice
      ;;
    nice | none) ;;
    *) echo "KRT_RT must be fifo, nice or none" >&2; return 1 ;;
  esac
  for pid in $(krt_wineserver_pids); do
    case "$mode" in
      fifo) chrt -a -f -p 10 "$pid" >/dev/null 2>&1 ;;
      nice) renice -n -20 -p "$pid" >/dev/null 2>&1 ;;
    esac
  done
  case "$mode" in
    fifo) krt_rt_run=(chrt -f 10) ;;
    nice) krt_rt_run=(nice -n -20) ;;
  esac
  [ "$mode" = none ] || echo "streaming at real-time priority: ${krt_rt_run[*]} (wineserver too)"
}
