# SPDX-License-Identifier: BSD-3-Clause
# shellcheck shell=bash
# Sourced by setup steps that build a dependency from Debian's source package.
# shellcheck source=apt-lock.sh
. "$(dirname "${BASH_SOURCE[0]}")/apt-lock.sh"

# ensure_deb_src: adds deb-src twins of the machine's deb entries (once) and returns 0 when
# it added them, so the caller knows to run apt-get update.
ensure_deb_src() {
  local src_list=/etc/apt/sources.list.d/audiodenoise-deb-src.sources tmp
  [ -e "$src_list" ] && return 1
  echo "setup: adding deb-src entries" >&2  # stdout is fetch_source's answer
  tmp=$(mktemp)
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    awk 'BEGIN{RS=""; ORS="\n\n"}
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources >"$tmp"
  fi
  if [ -e /etc/apt/sources.list ]; then
    awk '$1=="deb" { t=""; for (i=4;i<=NF;i++) t=t" "$i;
           printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n\n", $2, $3, t }' \
      /etc/apt/sources.list >>"$tmp"
  fi
  if [ ! -s "$tmp" ]; then
    echo "setup: found no deb entries to mirror as deb-src" >&2
    rm -f "$tmp"
    exit 1
  fi
  install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  return 0
}

# unpack_unsigned PKG: some mirrors lack the upstream signature (.asc) a source package lists
# (mpg123's, for one), so apt-get source fails after fetching everything else. The sources
# themselves came through apt's checked index; unpack them without the signature.
unpack_unsigned() {
  local dsc asc
  dsc=$(find . -maxdepth 1 -name "$1_*.dsc" | sort | tail -n 1)
  [ -n "$dsc" ] || return 1
  for asc in $(awk '/^Files:/{f=1; next} /^[^ ]/{f=0} f && $3 ~ /\.asc$/ {print $3}' "$dsc"); do
    [ -e "$asc" ] || : >"$asc"
  done
  echo "setup: unpacking $1 without its upstream signature, which the mirror lacks" >&2
  dpkg-source --no-check -x "$dsc" >&2
}

# fetch_source PKG DIR: unpacks Debian's source package PKG into DIR (once) and prints the
# path of its source folder.
fetch_source() {
  local pkg=$1 dir=$2 srcdir
  mkdir -p "$dir"
  srcdir=$(cd "$dir" && find . -maxdepth 1 -type d -name "$pkg-*" | sort | tail -n 1)
  if [ -z "$srcdir" ]; then
    if ensure_deb_src; then apt_get update -qq; fi
    (cd "$dir" && { apt-get source -qq -o APT::Sandbox::User=root "$pkg" >&2 ||
      { apt_get update -qq && apt-get source -qq -o APT::Sandbox::User=root "$pkg" >&2; } ||
      unpack_unsigned "$pkg"; })
    srcdir=$(cd "$dir" && find . -maxdepth 1 -type d -name "$pkg-*" | sort | tail -n 1)
  fi
  [ -n "$srcdir" ] || { echo "setup: no source folder for $pkg" >&2; exit 1; }
  echo "$dir/${srcdir#./}"
}
