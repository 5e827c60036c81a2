#!/usr/bin/env bash
# shellcheck disable=SC2317  # the checks' functions run through check()
# The setup program as a user's machine runs it, in a fresh Wine prefix of its
# own (build/setup-test/prefix, made anew each run; the suites' shared prefix
# is not touched):
#   - every binary's version resource, and the setup program's, read the
#     build's version;
#   - a silent install adds exactly the product's files, keys and
#     registrations, and the 64-bit and the 32-bit krthost each find and
#     stream through their driver;
#   - the same version again and, from a fresh start, an older build and then
#     this one upgrade in place; while a host holds the driver the setup
#     changes nothing and says so (exit code 2);
#   - a registration that fails is undone: nothing is left;
#   - a folder with spaces and non-ASCII letters;
#   - each uninstall leaves, against the prefix before, only the user's
#     settings;
#   - on a 32-bit Windows (a prefix of its own) the setup refuses.
# Every step prints what it checks; a failed check names itself and the test
# ends with exit code 1. 77 (skipped) where the kernel runs no 32-bit
# programs: the setup program is one.
set -uo pipefail
: "${KRT_BUILD:?}" "${KRT_SOURCE:?}"
KRT_BUILD=$(cd "$KRT_BUILD" && pwd)
work="$KRT_BUILD/setup-test"
export WINEPREFIX="$work/prefix"
# shellcheck source=../../scripts/lib.sh
source "$KRT_SOURCE/scripts/lib.sh"
# Non-ASCII folder names pass through Wine's command line as UTF-8.
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
wine32=/usr/lib/wine/wine
scale=${KRT_TIME_SCALE:-1}

if ! krt_can_run_32bit; then
  echo "SKIPPED: the setup program is a 32-bit program and this machine's kernel runs no 32-bit programs"
  exit 77
fi

bin64="$KRT_BUILD/x86_64/bin"
bin32="$KRT_BUILD/i686/bin"
version=$(krt_version)
setup=$(krt_setup_exe)
[ -f "$setup" ] || { echo "FAILED: no setup program at $setup (scripts/package makes it)"; exit 1; }
probe() { $WINE64 "$bin64/krtprobe.exe" "$@" </dev/null 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }

failures=0
check() { # check DESCRIPTION COMMAND...: one line, ok or FAILED
  if "${@:2}"; then echo "ok      $1"; else echo "FAILED  $1"; failures=$((failures + 1)); fi
}
same() { [ "$1" = "$2" ] || { echo "        expected: $2"; echo "        got:      $1"; return 1; }; }
# Windows paths compare without regard to case (Wine's regsvr32 records the
# server's path in lower case).
same_path() { same "${1,,}" "${2,,}"; }
absent() { ! probe "$@" >/dev/null; }

# Every Windows process of the prefix ended and the registry saved to its
# files (the server saves as it exits).
settle() { timeout $((120 * scale)) wineserver -w || echo "        the prefix's processes did not end within $((120 * scale)) s"; }

# ---- Snapshots of the prefix: every path under drive_c, every registry key
# and value (system.reg is HKLM, user.reg HKCU), without Wine's time stamps.
snapshot() {
  settle
  (cd "$WINEPREFIX/drive_c" && find . -mindepth 1 -printf '%y %P\n') | LC_ALL=C sort >"$1.files"
  for hive in system user; do
    awk -v hive="$hive" '
      /^\[/ { key = $0; sub(/\] [0-9]+$/, "]", key); print hive " " key; next }
      /^#/ || /^;/ || /^WINE REGISTRY/ || /^$/ { next }
      { line = $0
        while (line ~ /\\$/ && (getline more) > 0) { sub(/\\$/, "", line); sub(/^ +/, "", more); line = line more }
        print hive " " key " " line }' "$WINEPREFIX/$hive.reg"
  done | LC_ALL=C sort >"$1.reg"
}
# What the platform itself changes between two moments, whoever runs: the
# shell's caches, Wine's own bookkeeping and device classes (the display
# adapter's driver date is rewritten at every start), a user's temporary
# files, and the parent key of every uninstall entry, which every Windows has.
# What the simulated device (the tests' stand-in for the hardware, not part of
# the product) leaves: its own key and the audio endpoints' parent keys.
# The uninstaller runs from a copy in the temporary folder, which it cannot
# delete while it runs: it asks Windows to delete it at the next restart, as
# every uninstaller made this way does.
restart_noise='^system \[System\\\\CurrentControlSet\\\\Control\\\\Session Manager\] "PendingFileRenameOperations"=str\(7\):"(\\\\\?\?\\\\C:\\\\users\\\\[^\\]+\\\\Temp\\\\~nsu[0-9A-Za-z]*\.tmp(\\\\Un\.exe)?\\0\\0)+"$'
# The user's own settings, which the driver writes as it is used.
user_settings='^user \[Software\\\\KORU(\\\\T Series ASIO)?\]'
fixture_noise='^system \[Software\\\\(krtvdev|Microsoft\\\\Windows\\\\CurrentVersion\\\\MMDevices)'
platform_noise='^(system|user) \[(Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer|Software\\\\Wine|Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\NetworkCards|System\\\\CurrentControlSet\\\\Control\\\\(Class|DeviceClasses)|System\\\\CurrentControlSet\\\\Enum|Volatile Environment)|^system \[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\]$|^[fd] users/[^/]+/(Temp|AppData/Local/Temp)(/|$)|'"$restart_noise|$fixture_noise"
# added BEFORE AFTER: the lines AFTER has and BEFORE lacks, noise left out
added() {
  local kind
  for kind in files reg; do
    LC_ALL=C comm -13 "$1.$kind" "$2.$kind"
  done | grep -Ev "$platform_noise"
}
removed() {
  local kind
  for kind in files reg; do
    LC_ALL=C comm -23 "$1.$kind" "$2.$kind"
  done | grep -Ev "$platform_noise"
}

# ---- The product's files and registry entries, as the install must leave
# them, for the 64-bit folder given (Unix path below drive_c).
product_files() {
  local dir=$1 f
  printf '%s\n' "d ${dir%/T Series}" "d $dir"
  for f in krtasio.dll krtpanel.exe krtaudio.cpl krtcoinst.dll krtupdate.exe krtaudio.inf uninstall.exe; do
    echo "f $dir/$f"
  done
  printf '%s\n' 'd Program Files (x86)/KORU' 'd Program Files (x86)/KORU/T Series' \
    'f Program Files (x86)/KORU/T Series/krtasio.dll' \
    'd ProgramData/Microsoft/Windows/Start Menu/Programs/KORU T Series' \
    'f ProgramData/Microsoft/Windows/Start Menu/Programs/KORU T Series/KORU T Series Settings.lnk'
}

files_of() { grep -E '^[fd] ' "$1" | LC_ALL=C sort; }
reg_of() { grep -Ev '^[fd] ' "$1" | LC_ALL=C sort; }

# The checks of an installed product in the 64-bit folder WIN (Windows path,
# no trailing backslash) at version VERSION.
check_installed() {
  local win=$1 want_version=$2 got
  local setup_key='SOFTWARE\KORU\T Series Setup' uninstall='Software\Microsoft\Windows\CurrentVersion\Uninstall\KORU T Series'
  check "setup key ControlPanel = $win\\krtpanel.exe" same "$(probe reg 64 HKLM "$setup_key" ControlPanel)" "$win\\krtpanel.exe"
  check "setup key InstallPath = $win\\ (trailing backslash)" same "$(probe reg 64 HKLM "$setup_key" InstallPath)" "$win\\"
  check "no setup key in the 32-bit view" absent reg 32 HKLM "$setup_key" InstallPath
  local clsid64 clsid32
  clsid64=$(probe reg 64 HKLM 'SOFTWARE\ASIO\KORU T Series ASIO' CLSID)
  clsid32=$(probe reg 32 HKLM 'SOFTWARE\ASIO\KORU T Series ASIO' CLSID)
  check "64-bit ASIO entry names the driver's class" same "$clsid64" '{3D7B1E06-92A4-4C5E-B8F1-6E20A9C47D35}'
  check "32-bit ASIO entry names the driver's class" same "$clsid32" '{3D7B1E06-92A4-4C5E-B8F1-6E20A9C47D35}'
  check "64-bit class served by $win\\krtasio.dll" \
    same_path "$(probe reg 64 HKCR "CLSID\\$clsid64\\InprocServer32")" "$win\\krtasio.dll"
  check "32-bit class served by C:\\Program Files (x86)\\KORU\\T Series\\krtasio.dll" \
    same_path "$(probe reg 32 HKCR "CLSID\\$clsid32\\InprocServer32")" 'C:\Program Files (x86)\KORU\T Series\krtasio.dll'
  check "Control Panel applet listed (Cpls)" \
    same "$(probe reg 64 HKLM 'Software\Microsoft\Windows\CurrentVersion\Control Panel\Cpls' krtaudio)" "$win\\krtaudio.cpl"
  check "uninstall entry: version $want_version" same "$(probe reg 64 HKLM "$uninstall" DisplayVersion)" "$want_version"
  check "uninstall entry: name, publisher" \
    same "$(probe reg 64 HKLM "$uninstall" DisplayName)/$(probe reg 64 HKLM "$uninstall" Publisher)" 'KORU T Series ASIO Driver/KORU'
  check "uninstall entry: location, icon" \
    same "$(probe reg 64 HKLM "$uninstall" InstallLocation)|$(probe reg 64 HKLM "$uninstall" DisplayIcon)" \
    "$win\\|$win\\krtpanel.exe,0"
  check "uninstall entry: uninstall and quiet uninstall strings" \
    same "$(probe reg 64 HKLM "$uninstall" UninstallString)|$(probe reg 64 HKLM "$uninstall" QuietUninstallString)" \
    "\"$win\\uninstall.exe\"|\"$win\\uninstall.exe\" /S"
  # The files come to about 10 MiB.
  got=$(probe reg 64 HKLM "$uninstall" EstimatedSize)
  check "uninstall entry: its size in KiB ($got)" test "${got:-0}" -gt 1000 -a "${got:-0}" -lt 100000
}

# Both folders' files byte for byte equal to those of BIN64/BIN32.
check_files_from() {
  local dir64=$1 b64=$2 b32=$3 f ok=0
  for f in krtasio.dll krtpanel.exe krtaudio.cpl krtcoinst.dll krtupdate.exe krtaudio.inf; do
    cmp -s "$b64/$f" "$WINEPREFIX/drive_c/$dir64/$f" || { echo "        differs: $dir64/$f"; ok=1; }
  done
  cmp -s "$b32/krtasio.dll" "$WINEPREFIX/drive_c/Program Files (x86)/KORU/T Series/krtasio.dll" ||
    { echo "        differs: the 32-bit krtasio.dll"; ok=1; }
  return "$ok"
}

# Uninstalls as the entry's quiet uninstall string says, which the test reads
# first. The uninstaller copies itself to the temporary folder and runs from
# there: settle waits for that copy.
uninstall() {
  local dir=$1 quiet
  quiet=$(probe reg 64 HKLM 'Software\Microsoft\Windows\CurrentVersion\Uninstall\KORU T Series' QuietUninstallString)
  same "$quiet" "\"$dir\\uninstall.exe\" /S" || return 1
  timeout $((120 * scale)) "$wine32" "$dir\\uninstall.exe" /S </dev/null >/dev/null 2>&1
  settle
}

# krthost of the given architecture finds the driver and streams through it,
# loopback verified. A gap on a busy machine is what the paced suites judge,
# so exit code 6 (gaps) counts as streamed here when every callback came.
stream() {
  local arch=$1 seconds=$2 loader=$WINE64 host="$bin64/krthost.exe" code json="$work/report-$1.json"
  if [ "$arch" = i686 ]; then loader=$wine32; host="$bin32/krthost.exe"; fi
  rm -f "$json"
  "$loader" "$host" list </dev/null 2>&1 | tr -d '\r' | grep -q 'KORU T Series ASIO' ||
    { echo "        krthost ($arch) list does not show the driver"; return 1; }
  "$loader" "$host" run --driver 'KORU T Series ASIO' --seconds "$seconds" --verify-loopback \
    --json "$(krt_winpath "$json")" </dev/null >"$work/run-$arch.txt" 2>&1
  code=$?
  case $code in
    0) return 0 ;;
    6) grep -q '"bit_exact": true' "$json" && return 0 ;;
  esac
  echo "        krthost ($arch) run: exit code $code"
  tr -d '\r' <"$work/run-$arch.txt" | sed 's/^/        /'
  return 1
}

t0=$SECONDS
rm -rf "$work"
mkdir -p "$work" || exit 1
trap 'wineserver -k >/dev/null 2>&1' EXIT

echo "== versions: every binary and the setup program read $version"
versions="$work/versions.txt"
probe version "$(krt_winpath "$bin64/krtasio.dll")" "$(krt_winpath "$bin32/krtasio.dll")" \
  "$(krt_winpath "$bin64/krtpanel.exe")" "$(krt_winpath "$bin64/krtaudio.cpl")" \
  "$(krt_winpath "$bin64/krtcoinst.dll")" "$(krt_winpath "$bin64/krtupdate.exe")" "$(krt_winpath "$setup")" >"$versions"
sed "s|Z:$KRT_BUILD|build|; s|\\\\|/|g" "$versions"
check "seven version resources read" same "$(grep -c "|file $version|product $version|FileVersion=$version|ProductVersion=$version|CompanyName=KORU|ProductName=KORU T Series High Performance ASIO Driver|FileDescription=[^|]\+|LegalCopyright=Copyright (C) KORU. All rights reserved.|OriginalFilename=" "$versions")" 7
check "each names its own file" same "$(grep -c 'OriginalFilename=\(krtasio.dll\|krtpanel.exe\|krtaudio.cpl\|krtcoinst.dll\|krtupdate.exe\|krtsetup-[0-9.]*.exe\)$' "$versions")" 7

echo "== a fresh prefix"
WINEDEBUG=-all $WINE64 wineboot -i </dev/null >/dev/null 2>&1
settle
[ -f "$WINEPREFIX/system.reg" ] || { echo "FAILED: the prefix could not be made"; exit 1; }
snapshot "$work/before"

echo "== silent install"
krt_run_setup "$setup"
check "setup /S exit code 0" same "$?" 0
snapshot "$work/installed"
added "$work/before" "$work/installed" >"$work/install.diff"
check "exactly the product's files added" \
  same "$(files_of "$work/install.diff")" "$(product_files 'Program Files/KORU/T Series' | LC_ALL=C sort)"
check "nothing removed" same "$(removed "$work/before" "$work/installed")" ""
check_installed 'C:\Program Files\KORU\T Series' "$version"
check "installed files are the build's" check_files_from 'Program Files/KORU/T Series' "$bin64" "$bin32"
grep -Ev '^[fd] ' "$work/install.diff" >"$work/install-keys.diff"
echo "        what the install added (files under drive_c; system = HKLM, user = HKCU):"
sed 's/^/          /' "$work/install.diff"
check "registry: only the product's keys added" \
  same "$(grep -Evc 'KORU|\{3D7B1E06-92A4-4C5E-B8F1-6E20A9C47D35\}|Control Panel\\\\Cpls' "$work/install-keys.diff")" 0
probe version "$(krt_winpath "$WINEPREFIX/drive_c/Program Files/KORU/T Series/uninstall.exe")" >"$work/uninstaller-version.txt"
check "the uninstaller reads $version" grep -q "|file $version|" "$work/uninstaller-version.txt"

echo "== both drivers stream (simulated loopback device, 20 ms buffer)"
krt_vdev install >/dev/null && krt_vdev plug t1 capture=loopback >/dev/null
check "simulated device plugged in" same "$?" 0
# The user's own settings, which the uninstaller must keep.
$WINE64 reg add 'HKCU\SOFTWARE\KORU\T Series ASIO' /v buffer_size /t REG_DWORD /d 200 /f >/dev/null 2>&1
check "64-bit krthost finds and streams through the 64-bit driver" stream x86_64 2
check "32-bit krthost finds and streams through the 32-bit driver" stream i686 2

echo "== the same version again: upgrades in place"
snapshot "$work/before-again"
krt_run_setup "$setup"
check "setup /S over the same version: exit code 0" same "$?" 0
snapshot "$work/again"
check "nothing added" same "$(added "$work/before-again" "$work/again")" ""
check "nothing removed" same "$(removed "$work/before-again" "$work/again")" ""

echo "== while a host has the driver loaded"
$WINE64 "$bin64/krthost.exe" run --driver 'KORU T Series ASIO' --seconds $((60 * scale)) </dev/null >/dev/null 2>&1 &
host_pid=$!
loaded=1
for ((i = 0; i < 600 * scale; i++)); do
  grep -q 'Program Files/KORU/T Series/krtasio.dll' "/proc/$host_pid/maps" 2>/dev/null && { loaded=0; break; }
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
check "a 64-bit host holds the driver" same "$loaded" 0
krt_run_setup "$setup"
check "setup /S refuses: exit code 2" same "$?" 2
kill "$host_pid" 2>/dev/null
wait "$host_pid" 2>/dev/null
snapshot "$work/after-refusal"
check "nothing changed by the refused setup" same "$(added "$work/again" "$work/after-refusal" | grep -Ev "$user_settings")$(removed "$work/again" "$work/after-refusal")" ""

echo "== uninstall"
$WINE64 "$bin64/krtvdev.exe" uninstall </dev/null >/dev/null 2>&1
check "uninstall /S" uninstall 'C:\Program Files\KORU\T Series'
snapshot "$work/uninstalled"
removed "$work/before" "$work/uninstalled" >"$work/uninstall-removed.diff"
added "$work/before" "$work/uninstalled" >"$work/uninstall.diff"
echo "        what is left after the uninstall:"
sed 's/^/          /' "$work/uninstall.diff"
check "nothing of the prefix removed" same "$(cat "$work/uninstall-removed.diff")" ""
check "only the user's settings left" \
  same "$(grep -Evc "$user_settings" "$work/uninstall.diff")" 0
check "the user's settings kept" grep -q '^user \[Software\\\\KORU\\\\T Series ASIO\] "buffer_size"=dword:000000c8' "$work/uninstall.diff"

echo "== an older build, then this one over it"
# The older build: these files with bytes of their own appended (a PE file
# loads and registers the same), packaged as version 0.9.0.0.
mkdir -p "$work/marked64" "$work/marked32"
for f in krtasio.dll krtpanel.exe krtaudio.cpl krtcoinst.dll krtupdate.exe krtaudio.inf; do
  cp "$bin64/$f" "$work/marked64/$f" && printf 'older build' >>"$work/marked64/$f"
done
cp "$bin32/krtasio.dll" "$work/marked32/krtasio.dll" && printf 'older build' >>"$work/marked32/krtasio.dll"
krt_package --version 0.9.0.0 --bin64 "$work/marked64" --bin32 "$work/marked32" --out "$work/krtsetup-0.9.0.0.exe" >/dev/null
krt_run_setup "$work/krtsetup-0.9.0.0.exe"
check "older setup /S: exit code 0" same "$?" 0
check "the older build's files installed" check_files_from 'Program Files/KORU/T Series' "$work/marked64" "$work/marked32"
check "older uninstall entry" same "$(probe reg 64 HKLM 'Software\Microsoft\Windows\CurrentVersion\Uninstall\KORU T Series' DisplayVersion)" 0.9.0.0
krt_run_setup "$setup"
check "setup /S over the older build: exit code 0" same "$?" 0
check "this build's files replace the older ones" check_files_from 'Program Files/KORU/T Series' "$bin64" "$bin32"
snapshot "$work/upgraded"
check "the upgrade leaves the same files and keys as a fresh install" \
  same "$(added "$work/installed" "$work/upgraded" | grep -Ev "$user_settings")$(removed "$work/installed" "$work/upgraded")" ""
check_installed 'C:\Program Files\KORU\T Series' "$version"
check "uninstall /S" uninstall 'C:\Program Files\KORU\T Series'

echo "== a registration that fails is undone"
mkdir -p "$work/broken32" && printf 'not a program' >"$work/broken32/krtasio.dll"
krt_package --bin32 "$work/broken32" --out "$work/krtsetup-broken.exe" >/dev/null
krt_run_setup "$work/krtsetup-broken.exe"
check "setup /S with an unregistrable 32-bit driver: exit code 2" same "$?" 2
snapshot "$work/broken"
check "nothing of the product left" same "$(added "$work/uninstalled" "$work/broken")$(removed "$work/uninstalled" "$work/broken")" ""

echo "== a folder with spaces and non-ASCII letters"
folder='C:\Müsik Prögramme\KORU T Series'
unix_folder='Müsik Prögramme/KORU T Series'
krt_run_setup "$setup" "/D=$folder"
check "setup /S /D=$folder: exit code 0" same "$?" 0
check "installed files are the build's" check_files_from "$unix_folder" "$bin64" "$bin32"
check_installed "$folder" "$version"
krt_vdev install >/dev/null && krt_vdev plug t1 capture=loopback >/dev/null
check "64-bit krthost streams through the driver in that folder" stream x86_64 1
$WINE64 "$bin64/krtvdev.exe" uninstall </dev/null >/dev/null 2>&1
check "uninstall /S from that folder" uninstall "$folder"
snapshot "$work/uninstalled-again"
check "after its uninstall: nothing more than the first uninstall left" \
  same "$(added "$work/uninstalled" "$work/uninstalled-again")$(removed "$work/uninstalled" "$work/uninstalled-again")" ""

echo "== a 32-bit Windows: refused, with nothing installed"
settle
export WINEPREFIX="$work/prefix32"
WINEARCH=win32 WINEDEBUG=-all "$wine32" wineboot -i </dev/null >/dev/null 2>&1
settle
if [ -f "$WINEPREFIX/system.reg" ]; then
  WINEARCH=win32 krt_run_setup "$setup"
  check "setup /S on a 32-bit Windows: exit code 2" same "$?" 2
  settle
  check "nothing installed there" test ! -e "$WINEPREFIX/drive_c/Program Files/KORU"
else
  check "a 32-bit Windows prefix could be made" false
fi

echo "setup_system_test: $failures failed checks, $((SECONDS - t0)) s"
[ $failures -eq 0 ] || { echo "the prefix and the snapshots are kept in $work"; exit 1; }
rm -rf "$work"
exit 0
