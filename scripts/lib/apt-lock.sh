# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the set-up steps that run apt-get. On a fresh machine the system's own updates
# (unattended-upgrades, cloud-init) often hold the package locks for a few minutes: apt_get
# waits for them, for a bounded time, and says so, instead of failing at once.
#   AUDIODENOISE_APT_LOCK_TIMEOUT  seconds to wait (default 600)
#   AUDIODENOISE_APT_LOCKS         the lock files (default: dpkg's, the package lists' and the
#                                  download cache's)

# lock_holder: prints the process id and name of one process holding a lock file open, or
# fails when none does. Reads /proc only (no fuser or lsof on a minimal system).
lock_holder() {
  local locks fd target
  read -r -a locks <<<"${AUDIODENOISE_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
  for fd in /proc/[0-9]*/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    for lock in "${locks[@]}"; do
      if [ "$target" = "$lock" ]; then
        fd=${fd#/proc/}
        echo "${fd%%/*} ($(cat "/proc/${fd%%/*}/comm" 2>/dev/null || echo '?'))"
        return 0
      fi
    done
  done
  return 1
}

# wait_for_apt_lock: returns once no process holds a lock; after the timeout, says who holds
# it and fails.
wait_for_apt_lock() {
  local timeout=${AUDIODENOISE_APT_LOCK_TIMEOUT:-600} waited=0 holder
  holder=$(lock_holder) || return 0
  echo "setup: another package manager holds the package lock (process $holder);" \
    "waiting up to $timeout s for it to finish (AUDIODENOISE_APT_LOCK_TIMEOUT)" >&2
  while holder=$(lock_holder); do
    if [ "$waited" -ge "$timeout" ]; then
      echo "setup: the package lock is still held after $timeout s (process $holder);" \
        "run the set-up again once it has finished" >&2
      return 1
    fi
    sleep 2
    waited=$((waited + 2))
  done
  echo "setup: the package lock is free after $waited s" >&2
}

# apt_get ARGS...: apt-get once the locks are free, itself waiting the same time for one
# taken in between.
apt_get() {
  wait_for_apt_lock || return 1
  apt-get -o DPkg::Lock::Timeout="${AUDIODENOISE_APT_LOCK_TIMEOUT:-600}" "$@"
}
