# The emulated 32-bit machine ("the guest"): where this machine's kernel runs
# no 32-bit programs, 32-bit Windows programs run in a small machine that qemu
# emulates (software CPU: no KVM here). It boots Debian's kernel with this
# machine's root shared read-only over 9p and the build folder shared writable
# at the same path, so Wine, the build and every path are the same inside; its
# Wine prefix lives in the guest's memory, made there so that it has a 32-bit
# side. scripts/guest/setup installs the kernel and makes the initramfs,
# scripts/guest/init is the guest's first process; docs/32-bit.md says how the
# suites run there and what to do when they fail.
# scripts/lib.sh sources this file (and the guest's job sources scripts/lib.sh),
# so every script that sources scripts/lib.sh has these functions. Functions
# and two settings only.
# shellcheck shell=bash

KRT_GUEST_HOME=/var/lib/krt-guest
KRT_GUEST_MEM_MB=${KRT_GUEST_MEM_MB:-4096}

# The guest's virtual CPUs, one thread of qemu each: two, or KRT_GUEST_CPUS.
# While a stream runs, the simulated device's clock, the driver's threads, the
# host's and the single-threaded Wine server are runnable at once, all at one
# real-time priority in the guest, and on two virtual CPUs they wait for each
# other. More did not stream better on a machine with the cores for them
# (docs/32-bit.md): what the streams lost with more was lost as often with two.
krt_guest_cpus() {
  local n=${KRT_GUEST_CPUS:-2}
  [ "$n" -ge 1 ] 2>/dev/null || n=2
  echo "$n"
}

# The newest installed kernel that has its modules (9p among them).
krt_guest_kernel() {
  local k v best=
  for k in $(printf '%s\n' /boot/vmlinuz-* | sort -V); do
    v=${k#/boot/vmlinuz-}
    [ -d "/lib/modules/$v/kernel/fs/9p" ] && best=$v
  done
  [ -n "$best" ] && echo "$best"
}

krt_guest_ready() {
  local v
  command -v qemu-system-x86_64 >/dev/null 2>&1 && v=$(krt_guest_kernel) &&
    [ -s "$KRT_GUEST_HOME/initrd.img-$v" ]
}

# An initramfs that loads just what mounting a 9p root over virtio needs.
krt_guest_make_initrd() {
  local v conf
  v=$(krt_guest_kernel) || { echo "no kernel with modules in /boot" >&2; return 1; }
  conf=$(mktemp -d)
  cp -a /etc/initramfs-tools/. "$conf/" &&
    sed -i 's/^MODULES=.*/MODULES=list/' "$conf/initramfs.conf" &&
    printf '%s\n' 9p 9pnet 9pnet_virtio virtio_pci >>"$conf/modules" &&
    mkdir -p "$KRT_GUEST_HOME" &&
    mkinitramfs -d "$conf" -o "$KRT_GUEST_HOME/initrd.img-$v.new" "$v" &&
    mv "$KRT_GUEST_HOME/initrd.img-$v.new" "$KRT_GUEST_HOME/initrd.img-$v"
  local rc=$?
  rm -rf "$conf"
  return $rc
}

# Runs the bash script read from standard input inside the guest, with
# scripts/lib.sh sourced and the guest's own Wine prefix (32- and 64-bit) at
# $WINEPREFIX. Prints its output as it comes; returns its exit code.
krt_guest_run() {
  local dir v qemu tailer watcher rc
  if ! v=$(krt_guest_kernel) || [ ! -s "$KRT_GUEST_HOME/initrd.img-$v" ]; then
    echo "the 32-bit guest is not prepared (scripts/guest/setup prepares it)" >&2
    return 1
  fi
  # One folder per run: guests may run side by side (each has its own prefix
  # in its own memory).
  mkdir -p "$KRT_BUILD/guest" "$WINEPREFIX" && dir=$(mktemp -d "$KRT_BUILD/guest/run.XXXXXX") || return 1
  : >"$dir/job.log"
  {
    printf 'export KRT_BUILD=%q WINEPREFIX=%q KRT_GUEST=1 KRT_GUEST_JOB=%q\n' "$KRT_BUILD" "$WINEPREFIX" "$dir"
    printf 'source %q\n' "$KRT_ROOT/scripts/lib.sh"
    echo 'krt_guest_prologue || exit 1'
    echo 'trap krt_stop_started EXIT'
    cat
  } >"$dir/job"
  # tsc=reliable: the emulated TSCs all follow the host's clock, but the
  # guest's check finds them unsynchronised on the slow software CPU and falls
  # back to the HPET, whose every read is an emulated device access (several
  # times the cost of a TSC read: docs/32-bit.md), and Wine reads the clock
  # all the time.
  # tb-size: the software CPU's cache of translated code, 1 GiB by default,
  # fills within minutes while Wine starts programs (qemu's monitor, "info
  # jit", shows it) and is then flushed whole, so that everything running is
  # translated again at once. The largest cache this qemu takes (2 GiB) puts
  # that off twice as long.
  # cache=loose on the read-only root: files read once stay in the guest's
  # page cache instead of crossing the 9p share again at each open.
  qemu-system-x86_64 -machine q35 -accel tcg,tb-size=2048 -cpu qemu64 -smp "$(krt_guest_cpus)" -m "$KRT_GUEST_MEM_MB" \
    -display none -vga none -no-reboot -serial "file:$dir/console.log" \
    -kernel "/boot/vmlinuz-$v" -initrd "$KRT_GUEST_HOME/initrd.img-$v" \
    -append "console=ttyS0 root=host9p rootfstype=9p rootflags=trans=virtio,version=9p2000.L,msize=262144,cache=loose ro quiet panic=-1 tsc=reliable init=$KRT_ROOT/scripts/guest/init krt_tree=$KRT_ROOT krt_work=$KRT_BUILD krt_job=$dir" \
    -virtfs local,path=/,mount_tag=host9p,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$KRT_BUILD,mount_tag=krtwork,security_model=none" </dev/null >"$dir/qemu.log" 2>&1 &
  qemu=$!
  krt_started_pids+=("$qemu")
  krt_guest_host_watch "$qemu" "$dir" &
  watcher=$!
  tail -n +1 -f --pid="$qemu" "$dir/job.log" &
  tailer=$!
  wait "$qemu"
  wait "$tailer"
  kill "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null
  if [ -s "$dir/job.status" ]; then
    rc=$(cat "$dir/job.status")
  else
    echo "the 32-bit guest ended without finishing its job; its console ($dir/console.log) ends with:" >&2
    tail -n 20 "$dir/console.log" | tr -d '\r' >&2
    rc=1
  fi
  return "$rc"
}

# How this machine treats the qemu process while a guest streams. A halted
# virtual CPU of this machine's own hypervisor wakes late now and then (even a
# native SCHED_FIFO thread: docs/32-bit.md), and the guest's timer interrupt is delivered by qemu's threads, whose every late wake
# the software CPU stretches further. The job asks for a mode with
# krt_guest_host_mode; this watcher applies it and acknowledges:
#   rt    qemu's threads at SCHED_FIFO 10, its main thread at 11 (the
#         kernel's real-time throttling still leaves others 5 % of each core)
#   spin  one SCHED_IDLE busy loop per core, which keeps this machine's CPUs
#         from halting and takes time from nobody else
#   none  back to normal. The modes combine: rt+spin.
# Only for the seconds of a stream: qemu at real-time priority while the guest
# starts Wine would hold both cores all that time.
krt_guest_host_watch() {
  local qemu=$1 dir=$2 cur=none want tid spinners=() i
  krt_guest_host_undo() {
    [ ${#spinners[@]} -gt 0 ] && kill "${spinners[@]}" 2>/dev/null
    spinners=()
    for tid in /proc/"$qemu"/task/*; do chrt -o -p 0 "${tid##*/}" >/dev/null 2>&1; done
  }
  trap 'krt_guest_host_undo; exit 0' TERM
  echo "$cur" >"$dir/host.ack"
  while kill -0 "$qemu" 2>/dev/null; do
    want=$(cat "$dir/host.mode" 2>/dev/null) || want=none
    if [ -n "$want" ] && [ "$want" != "$cur" ]; then
      krt_guest_host_undo
      if [ "$(id -u)" -eq 0 ]; then
        case "$want" in *spin*)
          for i in $(seq 1 "$(nproc)"); do
            chrt -i 0 sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
            spinners+=($!)
          done ;;
        esac
        # qemu's main thread runs the guest's timers and raises its timer
        # interrupts: one step above the virtual CPUs' threads, so that two
        # busy virtual CPUs at the same priority do not hold it off.
        case "$want" in *rt*)
          for tid in /proc/"$qemu"/task/*; do chrt -f -p 10 "${tid##*/}" >/dev/null 2>&1; done
          chrt -f -p 11 "$qemu" >/dev/null 2>&1 ;;
        esac
      fi
      cur=$want
      echo "$cur" >"$dir/host.ack"
    fi
    sleep 0.2 &
    wait $!
  done
  krt_guest_host_undo
}

# In the guest: waits until its processors are mostly idle (90 % over two
# seconds), at most $1 seconds (default 120). The first program after a restart
# of the Wine server starts the server's services and the desktop's process,
# which keep the software CPU busy for a while: a stream started meanwhile
# shares it with them. Elsewhere it returns at once.
# shellcheck disable=SC2120  # the limit is optional: callers may leave it out
krt_guest_quiet() {
  [ -n "${KRT_GUEST:-}" ] || return 0
  local limit=${1:-120} t0=$SECONDS a b i busy total
  while [ $((SECONDS - t0)) -lt "$limit" ]; do
    read -r -a a </proc/stat
    sleep 2
    read -r -a b </proc/stat
    total=0
    for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
    busy=$((total - (b[4] - a[4]) - (b[5] - a[5])))
    if [ "$total" -gt 0 ] && [ $((busy * 10)) -le "$total" ]; then
      echo "guest: processors idle after $((SECONDS - t0)) s"
      return 0
    fi
  done
  echo "guest: processors still busy after $limit s"
}

# In the guest: asks the host for a mode (krt_guest_host_watch) and waits,
# bounded, for it to be applied. Without root on the host nothing changes.
krt_guest_host_mode() {
  local i
  [ -n "${KRT_GUEST_JOB:-}" ] || return 0
  krt_guest_clock_above "$1"
  echo "$1" >"$KRT_GUEST_JOB/host.mode"
  for i in $(seq 1 100); do
    [ "$(cat "$KRT_GUEST_JOB/host.ack" 2>/dev/null)" = "$1" ] && return 0
    sleep 0.1
  done
  echo "guest: the host did not apply mode $1" >&2
  return 1
}

# In the guest, while qemu is at real-time priority for a stream (mode rt):
# the simulated device's clock threads (named "krtvdev clock" by the device,
# tools/virtual_device/device_clock.h) one step above the streams' SCHED_FIFO
# 10. The clock stands for a device's own clock, which waits for no thread of
# the machine; at one priority with the driver's, the host's and the Wine
# server's threads it waited for them on the guest's two CPUs, periods late at
# the shortest buffers (docs/32-bit.md). A thread is raised once, within half
# a second of its start (each device's clock lives as long as the device), and
# its id noted in the job's clock.raised. Any other mode stops the watch.
krt_guest_clock_above() {
  if [ -n "${krt_guest_clock_pid:-}" ]; then
    kill "$krt_guest_clock_pid" 2>/dev/null
    wait "$krt_guest_clock_pid" 2>/dev/null
    krt_guest_clock_pid=
  fi
  case "$1" in *rt*) ;; *) return 0 ;; esac
  [ "$(id -u)" -eq 0 ] && command -v chrt >/dev/null 2>&1 || return 0
  (
    declare -A raised=()
    while :; do
      # pgrep -w matches each thread's own name and prints its id.
      for tid in $(pgrep -w -x 'krtvdev clock'); do
        [ -z "${raised[$tid]:-}" ] || continue
        chrt -f -p 11 "$tid" >/dev/null 2>&1 && raised[$tid]=1 && echo "$tid" >>"$KRT_GUEST_JOB/clock.raised"
      done
      sleep 0.5
    done
  ) &
  krt_guest_clock_pid=$!
  krt_started_pids+=("$krt_guest_clock_pid")
}

# Inside the guest, before its job: the prefix in memory (Wine on the 9p share
# fails), made here so that it gets its 32-bit side; then the check that two
# 32-bit threads run at once, which the machine's own kernel cannot and
# user-mode emulation crashes on.
krt_guest_prologue() {
  local t0=$SECONDS
  mount -t tmpfs -o size=3g tmpfs "$WINEPREFIX" || return 1
  echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s, $(nproc) virtual CPUs"
  # Wine reads a mingw image's sections (file alignment below a page) with
  # plain reads, and over 9p parts of them came back as zeros: the programs
  # run from a copy in memory, mounted over their folders.
  local arch
  for arch in i686 x86_64; do
    [ -d "$KRT_BUILD/$arch/bin" ] || continue
    mkdir -p "/tmp/krt-bin/$arch" && cp -a "$KRT_BUILD/$arch/bin/." "/tmp/krt-bin/$arch/" &&
      mount --bind "/tmp/krt-bin/$arch" "$KRT_BUILD/$arch/bin" || return 1
  done
  echo "guest: programs copied into memory after $((SECONDS - t0)) s"
  # Making the prefix is slow on the software CPU: a fresh one is kept in
  # the build folder and unpacked by later boots while the Wine version holds.
  local cache="$KRT_BUILD/guest/prefix.tar" want tmp
  want="$($WINE64 --version 2>/dev/null)"
  if [ -s "$cache" ] && [ "$(cat "$cache.stamp" 2>/dev/null)" = "$want" ] &&
      tar -C "$WINEPREFIX" -xf "$cache" && [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
    echo "guest: Wine prefix with its 32-bit side unpacked in $((SECONDS - t0)) s"
  else
    find "$WINEPREFIX" -mindepth 1 -delete
    WINEDLLOVERRIDES="mscoree,mshtml=" $WINE64 wineboot -i >/dev/null 2>&1
    wineserver -w
    [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] ||
      { echo "guest: the Wine prefix has no 32-bit side" >&2; return 1; }
    echo "guest: Wine prefix with its 32-bit side made in $((SECONDS - t0)) s"
    tmp=$(mktemp "$cache.XXXXXX") && tar -C "$WINEPREFIX" -cf "$tmp" . && mv "$tmp" "$cache" &&
      echo "$want" >"$cache.stamp" && echo "guest: kept for later boots after $((SECONDS - t0)) s"
  fi
  /usr/lib/wine/wine "$KRT_BUILD/i686/bin/krtthreadcheck.exe" </dev/null 2>&1 | tr -d '\r'
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "guest: 32-bit threads do not run here" >&2; return 1; }
  # That program started the prefix's wineserver and desktop process without a
  # display, and the server lingers a few seconds after it: the job's first
  # program starts one with the job's environment (its Xvfb) instead.
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  return 0
}

# The i686 suites in the guest, all in one boot; arguments go to ctest. The
# suites that judge a stream's pace (label paced) run last, with qemu's threads
# at real-time priority on this machine (krt_guest_host_watch): without it the
# guest's own clock fell behind while it streamed. Before them the guest's
# floor at 5 and 20 ms periods (10 s each) is printed and kept in
# build/i686/floor.txt. A suite that fails is run once more, as in scripts/test.
krt_guest_ctest() {
  local t0=$SECONDS rc args
  args=$(printf ' %q' "$@")
  {
    echo 'krt_xvfb || exit 1'
    echo 'krt_keepalive'
    printf 'cd %q || exit 1\n' "$KRT_BUILD/i686"
    echo 'rc=0'
    echo "ctest --output-on-failure --repeat until-pass:2 -LE paced $args || rc=1"
    echo 'krt_guest_host_mode rt'
    # The guest's own floor before its streams, at the priority the paced
    # suites stream at (cmake/wine-run), beside the build's test results.
    echo "if ctest -N -L paced $args | grep -q 'Total Tests: [1-9]'; then"
    # shellcheck disable=SC2016  # expanded in the guest job
    echo '  krt_rt_run=(); [ "$(id -u)" -eq 0 ] && krt_rt_run=(chrt -f 10)'
    # shellcheck disable=SC2016  # expanded in the guest job
    echo '  krt_floor_report "$KRT_BUILD/i686/floor.txt" 10 5 20 || echo "the guest'"'"'s floor could not be measured" >&2'
    echo 'fi'
    echo "ctest --output-on-failure --repeat until-pass:2 -L paced $args || rc=1"
    echo 'krt_guest_host_mode none'
    # shellcheck disable=SC2016  # $rc is the guest job's, expanded there
    echo 'exit $rc'
  } | krt_guest_run
  rc=$?
  echo "i686 suites in the emulated machine: $((SECONDS - t0)) s, booting it and making its prefix included"
  return $rc
}

