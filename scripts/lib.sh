# Shared by scripts/test and scripts/demo: build folders, the Wine prefix and
# the background processes a run needs. Source it; it defines functions only.
# shellcheck shell=bash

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
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRT_WINEPREFIX="$WINEPREFIX" \
      -DKRT_TIMEOUT_SCALE="$(krt_timeout_scale "$arch")" >/dev/null || return 1
    echo "== building $arch"
    # The build's own status: with pipefail, "|| true" would run and hide it.
    cmake --build "$KRT_BUILD/$arch" | grep -v '^\['
    local codes=("${PIPESTATUS[@]}")
    [ "${codes[0]}" -eq 0 ] || return 1
  done
  # The setup program holds both architectures' builds.
  if [ ${#KRT_ARCHS[@]} -eq 2 ]; then krt_package --out "$(krt_setup_exe)" || return 1; fi
}

# ---- The setup program (package/krtsetup.nsi, NSIS)

# The build's version (CMakeLists.txt's project version, written by CMake).
krt_version() { tr -d '[:space:]' <"$KRT_BUILD/x86_64/version.txt"; }
krt_setup_exe() { printf '%s/package/krtsetup-%s.exe' "$KRT_BUILD" "$(krt_version)"; }

# Makes build/package/krtsetup-VERSION.exe from both builds, when any of its
# inputs is newer. The tests make variants of it from other files:
#   krt_package [--version V] [--bin64 DIR] [--bin32 DIR] [--out FILE]
krt_package() {
  local version bin64="$KRT_BUILD/x86_64/bin" bin32="$KRT_BUILD/i686/bin" out="" log f stale=0
  version=$(krt_version) || return 1
  while [ $# -gt 0 ]; do
    case "$1" in
      --version) version=$2 ;;
      --bin64) bin64=$2 ;;
      --bin32) bin32=$2 ;;
      --out) out=$2 ;;
      *) echo "krt_package: unknown option $1" >&2; return 2 ;;
    esac
    shift 2
  done
  [ -n "$out" ] || out="$KRT_BUILD/package/krtsetup-$version.exe"
  command -v makensis >/dev/null 2>&1 || { echo "makensis is missing (scripts/setup installs nsis)" >&2; return 1; }
  for f in "$bin64"/{krtasio.dll,krtpanel.exe,krtaudio.cpl,krtcoinst.dll,krtupdate.exe,krtaudio.inf} \
    "$bin32/krtasio.dll" "$KRT_ROOT/package/krtsetup.nsi" "$KRT_ROOT/settings_program/res/krtpanel.ico"; do
    [ -f "$f" ] || { echo "krt_package: $f is missing" >&2; return 1; }
    [ "$f" -nt "$out" ] && stale=1
  done
  [ $stale = 1 ] || return 0
  mkdir -p "$(dirname "$out")" || return 1
  log=$(mktemp)
  # makensis reads the script's relative paths from its folder; every path
  # here is absolute.
  if ! makensis -V2 -NOCD -DVERSION="$version" -DBIN64="$bin64" -DBIN32="$bin32" -DROOT="$KRT_ROOT" \
    -DOUTFILE="$out" "$KRT_ROOT/package/krtsetup.nsi" >"$log" 2>&1; then
    echo "makensis failed:" >&2
    cat "$log" >&2
    rm -f "$log" "$out"
    return 1
  fi
  rm -f "$log"
  echo "== setup program: ${out#"$KRT_ROOT"/}"
}

# Runs the setup program silently in $WINEPREFIX (it is a 32-bit program) and
# returns its exit code; it waits for the programs it starts (regsvr32).
# Extra arguments go to it (/D=FOLDER). Bounded: a setup that has not ended
# after five minutes (times KRT_TIME_SCALE) is ended, with exit code 124.
# The command line goes through cmd as a user's would: Wine quotes an argument
# that holds a space, and the setup program's /D= takes its folder unquoted.
krt_run_setup() {
  local exe=$1
  shift
  (cd "$(dirname "$exe")" &&
    timeout -k 10 $((300 * ${KRT_TIME_SCALE:-1})) /usr/lib/wine/wine cmd /c "$(basename "$exe") /S $*" \
      </dev/null >/dev/null 2>&1)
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
# goes to /dev/null so no Wine helper holds our pipes. With a display it starts
# and holds the desktop too, and this waits (bounded) until the desktop is up:
# a program whose first window starts it gives up after ten seconds, and in the
# 32-bit guest on a loaded machine that start takes far longer
# (tests/support/krtkeepalive.cpp; docs/32-bit.md has the figures).
krt_keepalive() {
  local exe="$KRT_BUILD/x86_64/bin/krtkeepalive.exe" ready pid i limit=120
  if [ -z "${DISPLAY:-}" ]; then
    $WINE64 "$exe" </dev/null >/dev/null 2>&1 &
    krt_started_pids+=($!)
    return 0
  fi
  ready=$(mktemp -u /tmp/krt-keepalive.XXXXXX)
  $WINE64 "$exe" --desktop "$(krt_winpath "$ready")" </dev/null >/dev/null 2>&1 &
  pid=$!
  krt_started_pids+=("$pid")
  [ -n "${KRT_GUEST:-}" ] && limit=900
  for ((i = 0; i < limit * 5; i++)); do
    [ -s "$ready" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  case "$(cat "$ready" 2>/dev/null)" in
    desktop) ;;
    "") echo "warning: the Wine desktop did not come up within $limit s" >&2 ;;
    *) echo "warning: no Wine desktop (windows cannot open)" >&2 ;;
  esac
  rm -f "$ready"
  return 0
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
# emulation switched off). KRT_FORCE_GUEST=1 answers no where they do run, so
# that the emulated machine's path can be run and measured on such a machine
# too; inside the guest the answer is its own.
krt_can_run_32bit() {
  [ -n "${KRT_GUEST:-}" ] || [ "${KRT_FORCE_GUEST:-0}" != 1 ] || return 1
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

# ---- Installing the product and the simulated device (scripts/demo, scripts/bench, scripts/stress)

# Wine maps the Unix root to drive Z:.
krt_winpath() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }

krt_vdev() { $WINE64 "$KRT_BUILD/x86_64/bin/krtvdev.exe" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

# Installs the product into the prefix the way a user's machine gets it: the
# setup program (build/package), run silently. The setup program is a 32-bit
# program, as it must be to tell a 32-bit Windows that it cannot install
# there; where this kernel runs no 32-bit programs it cannot start, and the
# 64-bit part is put in place by hand instead (the files copied, the 64-bit
# driver registered, the setup key written), saying so.
krt_install_product() {
  local setup code
  setup=$(krt_setup_exe) || return 1
  [ -f "$setup" ] || krt_package --out "$setup" || return 1
  if krt_can_run_32bit; then
    krt_run_setup "$setup"
    code=$?
    if [ $code -ne 0 ]; then
      echo "FAILED: the setup program ${setup#"$KRT_ROOT"/} /S ended with exit code $code" >&2
      return 1
    fi
    echo "installed with the setup program ${setup#"$KRT_ROOT"/} /S (both drivers registered)"
    return 0
  fi
  krt_install_64bit_by_hand
}
krt_install_64bit_by_hand() {
  local drive_c="$WINEPREFIX/drive_c" bin64="$KRT_BUILD/x86_64/bin" f
  local dir64="$drive_c/Program Files/KORU/T Series" dir32="$drive_c/Program Files (x86)/KORU/T Series"
  # Windows folders end in a backslash; nothing is escaped in single quotes.
  # shellcheck disable=SC1003
  local win64='C:\Program Files\KORU\T Series\'
  echo "note: this kernel runs no 32-bit programs, so the (32-bit) setup program cannot start here;"
  echo "      the files are copied and the 64-bit driver registered by hand instead"
  mkdir -p "$dir64" "$dir32" || return 1
  for f in krtasio.dll krtpanel.exe krtaudio.cpl krtcoinst.dll krtupdate.exe krtaudio.inf; do
    cp "$bin64/$f" "$dir64/" || return 1
  done
  cp "$KRT_BUILD/i686/bin/krtasio.dll" "$dir32/" || return 1
  $WINE64 reg add 'HKLM\SOFTWARE\KORU\T Series Setup' /v ControlPanel /t REG_SZ /d "${win64}krtpanel.exe" /f >/dev/null 2>&1
  $WINE64 reg add 'HKLM\SOFTWARE\KORU\T Series Setup' /v InstallPath /t REG_SZ /d "$win64" /f >/dev/null 2>&1
  if $WINE64 regsvr32 /s "${win64}krtasio.dll" >/dev/null 2>&1; then
    echo "64-bit driver registered"
  else
    echo "FAILED: 64-bit driver: regsvr32 failed" >&2
    return 1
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
krt_buffer_changed=0
krt_set_buffer_setting() {
  krt_buffer_changed=1
  krt_saved_buffer=$($WINE64 reg query "$krt_settings_key" /v buffer_size 2>/dev/null | tr -d '\r' |
    awk '$1 == "buffer_size" {print $3}')
  $WINE64 reg add "$krt_settings_key" /v buffer_size /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}
krt_restore_buffer_setting() {
  [ "$krt_buffer_changed" = 1 ] || return 0
  krt_buffer_changed=0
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
# none. With fifo the server and the streaming process also share one CPU, the
# last one (KRT_CPU=N chooses another, KRT_CPU=all none): every wake in a
# period's chain then happens on a CPU that is already awake, which on these
# virtual machines is what a wake across CPUs is not (docs/realtime-priority.md).
# Without root nothing changes and krt_rt_run stays empty.
krt_rt_run=()
krt_wineserver_pids() {
  local server_dir proc dev_ino
  dev_ino=$(stat -c '%d %i' "$WINEPREFIX")
  server_dir="server-$(printf '%x-%x' "${dev_ino% *}" "${dev_ino#* }")"
  # pgrep, not a loop over /proc: two commands for each of a busy machine's
  # processes are too slow for the moment before a stream
  # (docs/realtime-priority.md).
  for proc in $(pgrep '^wineserver'); do
    case "$(readlink "/proc/$proc/cwd")" in */"$server_dir") echo "$proc" ;; esac
  done
}
# The prefix's wineserver writes each changed registry branch to disk at its
# next 30-second tick, and answers no request while it writes (for tens of
# milliseconds: docs/realtime-priority.md), and every event a streaming thread
# sets or waits on waits that long with it (the device's clock is on time, its
# events arrive late). Installing the product and
# plugging in the simulated device change HKLM, so that save would fall into
# the stream. krt_settle_registry restarts the server, which saves on its way
# out, before streaming begins; the keepalive program starts it again.
krt_settle_registry() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  krt_keepalive
  # Once a program has run to its end the server is up (the keepalive program
  # keeps it), so krt_realtime finds it.
  $WINE64 cmd.exe /c exit </dev/null >/dev/null 2>&1 && return 0
  echo "the Wine server did not come back after saving the registry" >&2
  return 1
}
krt_realtime() {
  local mode="${KRT_RT:-fifo}" pid
  krt_rt_run=()
  [ "$(id -u)" -eq 0 ] || return 0
  case "$mode" in
    fifo)
      command -v chrt >/dev/null 2>&1 || mode='nice'
      ;;
    nice | none) ;;
    *) echo "KRT_RT must be fifo, nice or none" >&2; return 1 ;;
  esac
  local cpu="${KRT_CPU:-}"
  if [ "$mode" = fifo ] && [ -z "$cpu" ] && command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -gt 1 ]; then
    cpu=$(($(nproc) - 1))
  fi
  [ "$cpu" = all ] && cpu=
  for pid in $(krt_wineserver_pids); do
    case "$mode" in
      fifo) chrt -a -f -p 10 "$pid" >/dev/null 2>&1 ;;
      nice) renice -n -20 -p "$pid" >/dev/null 2>&1 ;;
    esac
    [ -z "$cpu" ] || taskset -a -p -c "$cpu" "$pid" >/dev/null 2>&1
  done
  case "$mode" in
    fifo) krt_rt_run=(chrt -f 10) ;;
    nice) krt_rt_run=(nice -n -20) ;;
  esac
  [ -z "$cpu" ] || krt_rt_run=(taskset -c "$cpu" "${krt_rt_run[@]}")
  [ "$mode" = none ] || echo "streaming at real-time priority: ${krt_rt_run[*]} (wineserver too)"
}

# The machine's own floor for a stream of PERIOD_MS periods: a native Linux
# thread at the streaming processes' priority and on their CPU (cyclictest,
# from rt-tests) waking every period for SECONDS, and how late it woke. Nothing
# of Wine or of the product is involved: a stream through them cannot be
# steadier than this. On the project's build machines (virtual machines) the
# hypervisor delivers a halted virtual CPU's timer interrupt milliseconds late
# now and then (docs/realtime-priority.md); in the 32-bit guest its software
# CPU adds its own. PERIOD_MS may have a fraction (2.5). Prints one table row;
# columns as krt_floor_header.
krt_floor_header() {
  printf '%-7s %7s %7s %9s %9s %8s %8s\n' buffer wakes "late>p/2" "late>p" "p99 us" "max us" "per min"
}
krt_machine_floor() {
  local ms=$1 seconds=$2 prio=() hist us
  command -v cyclictest >/dev/null 2>&1 || { echo "krt_machine_floor: cyclictest is missing (scripts/setup installs rt-tests)" >&2; return 1; }
  us=$(awk -v m="$ms" 'BEGIN { printf "%d", m * 1000 }')
  [ "$us" -gt 0 ] || { echo "krt_machine_floor: no period in '$ms'" >&2; return 1; }
  case " ${krt_rt_run[*]} " in *" chrt "*) prio=(-p 10) ;; esac
  hist=$(mktemp)
  "${krt_rt_run[@]}" cyclictest -q -m "${prio[@]}" -t 1 -i "$us" -D "$seconds" -h 100000 >"$hist" 2>&1 || { rm -f "$hist"; echo "krt_machine_floor: cyclictest failed" >&2; return 1; }
  awk -v ms="$ms" -v s="$seconds" '
    /^[0-9]/ { n = $1 + 0; c = $2 + 0; if (c == 0) next; total += c; cnt[n] += c; if (n > ms * 500) half += c; if (n > ms * 1000) whole += c }
    /^# Max Latencies/ { max = $4 + 0 }
    /^# Histogram Overflows/ { over = $4 + 0 }
    END {
      total += over; half += over; whole += over
      need = total * 0.99; run = 0; p99 = max
      for (i = 0; i <= 100000; i++) if (i in cnt) { run += cnt[i]; if (run >= need) { p99 = i; break } }
      printf "%-7s %7d %7d %9d %9d %8d %8.1f\n", ms "ms", total, half, whole, p99, max, half * 60 / s
    }' "$hist"
  rm -f "$hist"
}
# The floor for each of the PERIOD_MS given, SECONDS each, as a table with a
# heading that says where and at what priority; printed and written to FILE
# (the floor.txt beside a run's report). Call it after krt_realtime, as close
# before the stream as it can be, so that the floor is the stream's.
krt_floor_report() {
  local file=$1 seconds=$2 ms where="a native Linux thread"
  shift 2
  [ -n "${KRT_GUEST:-}" ] && where="a Linux thread of the 32-bit guest (the emulated machine), not of this machine"
  {
    echo "# how late $where woke, waking every buffer period for $seconds s (${krt_rt_run[*]:-normal priority});"
    echo "# late>p/2 is what a stream's report counts as a gap (an interval over 1.5 periods); per min: late>p/2 per minute"
    krt_floor_header
    for ms; do krt_machine_floor "$ms" "$seconds" || exit 1; done
  } | tee "$file"
  [ "${PIPESTATUS[0]}" -eq 0 ]
}

# Makes the 32-bit driver usable in $WINEPREFIX for 32-bit hosts, as the
# installer would: copied to Program Files (x86) and registered with the 32-bit
# regsvr32 (so it lands in the 32-bit registry view), the simulated device
# installed with one T Series device whose outputs come back on its inputs.
# Where 32-bit programs run, natively or in the guest.
krt_install32() {
  local dir32="$WINEPREFIX/drive_c/Program Files (x86)/KORU/T Series"
  local vdev="$KRT_BUILD/x86_64/bin/krtvdev.exe"
  mkdir -p "$dir32" && cp "$KRT_BUILD/i686/bin/krtasio.dll" "$dir32/" || return 1
  /usr/lib/wine/wine 'C:\windows\syswow64\regsvr32.exe' /s 'C:\Program Files (x86)\KORU\T Series\krtasio.dll' \
    </dev/null >/dev/null 2>&1 || { echo "32-bit driver: regsvr32 failed" >&2; return 1; }
  echo "32-bit driver registered"
  $WINE64 "$vdev" install </dev/null >/dev/null 2>&1 || { echo "krtvdev install failed" >&2; return 1; }
  $WINE64 "$vdev" unplug --all --forget </dev/null >/dev/null 2>&1
  $WINE64 "$vdev" plug t1 capture=loopback </dev/null 2>&1 | tr -d '\r'
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "krtvdev plug failed" >&2; return 1; }
}

# Test time limits for a build: the guest's software CPU runs 32-bit code many
# times slower (docs/32-bit.md), so limits made for native runs are widened
# there.
krt_timeout_scale() {
  if [ "$1" = i686 ] && ! krt_can_run_32bit; then echo 6; else echo 1; fi
}

# The emulated 32-bit machine (krt_guest_*), for kernels that run no 32-bit
# programs.
# shellcheck source=guest/lib.sh
source "$KRT_ROOT/scripts/guest/lib.sh"
