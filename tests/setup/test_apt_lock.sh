#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The set-up's wait for the package lock (scripts/lib/apt-lock.sh), against a stand-in lock
# file locked by a process of this test (flock): it waits and says so while the lock is held,
# carries on once it is released, and after its timeout names the holder and fails.
# usage: test_apt_lock.sh SOURCE_DIR
set -uo pipefail
src=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/adn_aptlock_XXXXXX")
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$scratch"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }
# shellcheck source=../../scripts/lib/apt-lock.sh
. "$src/scripts/lib/apt-lock.sh"
export AUDIODENOISE_APT_LOCKS="$scratch/lock-frontend $scratch/lock"
: >"$scratch/lock-frontend"
: >"$scratch/lock"

# Free: no wait, no word.
AUDIODENOISE_APT_LOCK_TIMEOUT=10 wait_for_apt_lock 2>"$scratch/free.txt" || failed "a free lock failed"
[ -s "$scratch/free.txt" ] && failed "a free lock was reported: $(cat "$scratch/free.txt")"

# Held for about 5 s: waits, says so, carries on.
hold() { bash -c 'exec 9>>"$1" && flock 9 && exec sleep "$2"' holder "$1" "$2" & }
hold "$scratch/lock" 5
holder=$!
sleep 0.5
start=$(date +%s)
AUDIODENOISE_APT_LOCK_TIMEOUT=30 wait_for_apt_lock 2>"$scratch/wait.txt" || failed "a lock released in time failed"
took=$(($(date +%s) - start))
grep -q "held by process $holder (sleep) (another apt or dpkg); waiting up to 30 s" "$scratch/wait.txt" ||
  failed "the wait was not announced with its holder and bound: $(cat "$scratch/wait.txt")"
grep -q "the package lock is free after" "$scratch/wait.txt" || failed "the end of the wait was not reported"
[ "$took" -ge 2 ] && [ "$took" -le 15 ] || failed "waited $took s for a lock held about 5 s"
wait "$holder" 2>/dev/null
holder=

# Held past the timeout: gives up after it, naming the holder.
hold "$scratch/lock-frontend" 30
holder=$!
sleep 0.5
start=$(date +%s)
AUDIODENOISE_APT_LOCK_TIMEOUT=2 wait_for_apt_lock 2>"$scratch/timeout.txt" && failed "a lock held past the timeout did not fail"
took=$(($(date +%s) - start))
grep -q "still held after 2 s, by process $holder (sleep)" "$scratch/timeout.txt" ||
  failed "the timeout did not name the holder: $(cat "$scratch/timeout.txt")"
[ "$took" -le 20 ] || failed "gave up after $took s with a timeout of 2 s"

[ "$fail" -eq 0 ] && echo "the set-up waits for the package lock, says so, and gives up after its bound"
exit "$fail"
