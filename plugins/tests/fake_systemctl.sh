#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A stand-in for `systemctl --user`, for the check of audiodenoise-mic's user-service path
# where no systemd user manager can run (containers, CI): it logs every call to
# $FAKE_SYSTEMCTL_LOG and runs a unit's ExecStart in the background, as the manager would.
# Only what audiodenoise-mic calls: show-environment, daemon-reload, enable, restart,
# is-active --quiet, disable --now.
set -uo pipefail
echo "systemctl $*" >>"$FAKE_SYSTEMCTL_LOG"
[ "${1:-}" = --user ] || exit 1
shift
units=${XDG_CONFIG_HOME:?}/systemd/user
state=$FAKE_SYSTEMCTL_LOG.d
mkdir -p "$state"
stop() { [ -f "$state/$1.pid" ] && kill "$(cat "$state/$1.pid")" 2>/dev/null; rm -f "$state/$1.pid"; }
case $1 in
show-environment | daemon-reload) exit 0 ;;
enable) [ -f "$units/$2" ] ;;
restart)
    [ -f "$units/$2" ] || exit 5
    stop "$2"
    exec_start=$(sed -n 's/^ExecStart=//p' "$units/$2")
    setsid bash -c "exec $exec_start" </dev/null >>"$state/$2.log" 2>&1 &
    echo $! >"$state/$2.pid"
    ;;
is-active) [ -f "$state/$3.pid" ] && kill -0 "$(cat "$state/$3.pid")" 2>/dev/null ;;
disable) stop "$3" ;;
*) exit 1 ;;
esac
