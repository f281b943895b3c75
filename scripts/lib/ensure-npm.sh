#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# npm, for the setup steps that fetch JavaScript packages. Debian's nodejs comes without it
# (Debian packages npm on its own); a nodejs from elsewhere may bring its own npm and refuse
# Debian's, so Debian's npm is installed only when no npm is found.
set -euo pipefail
command -v npm > /dev/null && exit 0
echo "setup: installing npm"
export DEBIAN_FRONTEND=noninteractive
# shellcheck source=apt-lock.sh
. "$(dirname "$0")/apt-lock.sh"
apt_get install -y -qq --no-install-recommends npm || { apt_get update -qq &&
  apt_get install -y -qq --no-install-recommends npm; }
command -v npm > /dev/null || { echo "setup: npm is still missing" >&2; exit 1; }
