# SPDX-License-Identifier: BSD-3-Clause
# shellcheck shell=bash
# Sourced by the set-up steps that run apt-get. On a fresh machine the system's own updates
# (unattended-upgrades, cloud-init) often hold the package locks for a few minutes: apt_get
# waits for them, for a bounded time, and says so, instead of failing at once.
#   AUDIODENOISE_APT_LOCK_TIMEOUT  seconds to wait (default 600)
#   AUDIODENOISE_APT_LOCKS         the lock files (default: dpkg's, the package lists' and the
#                                  download cache's)

apt_locks() {
  echo "${AUDIODENOISE_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
}

# lock_held: true while a process holds a lock on one of the lock files. dpkg and apt take
# fcntl locks, which /proc/locks lists by the file's inode (a minimal system has no fuser).
lock_held() {
  local locks lock inode
  read -r -a locks <<<"$(apt_locks)"
  for lock in "${locks[@]}"; do
    inode=$(stat -c %i "$lock" 2>/dev/null) || continue
    # "1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF": device:inode in the sixth field.
    awk -v inode="$inode" '{ n = split($6, id, ":"); if (id[n] == inode) found = 1 } END { exit !found }' \
      /proc/locks && return 0
  done
  return 1
}

# lock_holder: "process PID (NAME)" of a process with a lock file open, for the messages
# (/proc/locks gives pids of the kernel's own namespace, not always this one's).
lock_holder() {
  local locks lock found pid
  read -r -a locks <<<"$(apt_locks)"
  for lock in "${locks[@]}"; do
    found=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "$lock" -print -quit 2>/dev/null)
    if [ -n "$found" ]; then
      pid=${found#/proc/}
      pid=${pid%%/*}
      echo "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo '?'))"
      return 0
    fi
  done
  echo "another process"
}

# wait_for_apt_lock: returns once no process holds a lock; after the timeout, says who holds
# it and fails.
wait_for_apt_lock() {
  local timeout=${AUDIODENOISE_APT_LOCK_TIMEOUT:-600} start waited=0
  lock_held || return 0
  start=$(date +%s)
  echo "setup: the package lock is held by $(lock_holder) (another apt or dpkg);" \
    "waiting up to $timeout s for it to finish (AUDIODENOISE_APT_LOCK_TIMEOUT)" >&2
  while lock_held; do
    if [ "$waited" -ge "$timeout" ]; then
      echo "setup: the package lock is still held after $timeout s, by $(lock_holder);" \
        "run the set-up again once it has finished" >&2
      return 1
    fi
    sleep 1
    waited=$(($(date +%s) - start))
  done
  echo "setup: the package lock is free after $waited s" >&2
}

# apt_get ARGS...: apt-get once the locks are free, itself waiting the same time for one
# taken in between.
apt_get() {
  wait_for_apt_lock || return 1
  apt-get -o DPkg::Lock::Timeout="${AUDIODENOISE_APT_LOCK_TIMEOUT:-600}" "$@"
}
