#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The manual page renders without a warning, and it, docs/tool.md and the README agree with
# --help: every option, the exit codes and the version.
set -euo pipefail
tool=$1
root=$2
page=$root/docs/audiodenoise.1
doc=$root/docs/tool.md
scratch=$(mktemp -d "${TMPDIR:-/tmp}/adn_docs_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail=0
problem() { echo "docs: $*"; fail=1; }

MANWIDTH=100 man -l "$page" > "$scratch/page.txt" 2> "$scratch/warnings.txt" || problem "man -l failed"
# man -l keeps troff's warnings to itself; troff run directly shows them.
groff -man -ww -z "$page" 2>> "$scratch/warnings.txt" || problem "groff failed"
if [ -s "$scratch/warnings.txt" ]; then problem "the manual page warns: $(cat "$scratch/warnings.txt")"; fi
grep -q "NAME" "$scratch/page.txt" || problem "the page rendered empty"
# The rendered text without hyphenation breaks or formatting.
col -b < "$scratch/page.txt" | tr '\n' ' ' | sed 's/\xe2\x80\x90 *//g; s/- \{1,\}//g' > "$scratch/page.flat"
tr '\n' ' ' < "$doc" > "$scratch/doc.flat"

"$tool" --help > "$scratch/help.txt"
options=$(grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' "$scratch/help.txt" | sed 's/^[ ,]*//' | sort -u)
[ -n "$options" ] || problem "no options found in --help"
for opt in $options; do
  grep -qF -- "$opt" "$scratch/page.flat" || problem "the manual page lacks $opt"
  grep -qF -- "$opt" "$scratch/doc.flat" || problem "docs/tool.md lacks $opt"
done
# The README's tool section mentions no option the tool does not have.
section=$(sed -n '/^## The command-line denoiser/,/^## /p' "$root/README.md")
[ -n "$section" ] || problem "README has no tool section"
for opt in $(grep -oE -- '--[a-z][a-z-]*' <<< "$section" | sort -u); do
  grep -qxF -- "$opt" <<< "$options" || problem "README names $opt, which --help does not"
done

# Exit codes: the same set in --help, the manual page and the one table in docs/tool.md.
help_codes=$(sed -n '/^exit status:/,$p' "$scratch/help.txt" | grep -oE '(^|[ :,])[0-9]+ ' | tr -dc '0-9\n ' | tr ' ' '\n' | sed '/^$/d' | sort -un | tr '\n' ' ')
page_codes=$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$scratch/page.txt" | grep -oE '^ {7}[0-9]+ ' | tr -d ' ' | sort -un | tr '\n' ' ')
doc_codes=$(grep -oE '^\| *[0-9]+ *\|' "$doc" | tr -dc '0-9\n' | sort -un | tr '\n' ' ')
[ "$help_codes" = "$page_codes" ] || problem "exit codes: --help has '$help_codes', the manual page '$page_codes'"
[ "$help_codes" = "$doc_codes" ] || problem "exit codes: --help has '$help_codes', docs/tool.md '$doc_codes'"
tables=$(grep -c '^| code | meaning |' "$doc" || true)
[ "$tables" = 1 ] || problem "docs/tool.md should list the exit codes once, has $tables tables"

version=$("$tool" --version | grep -oE '^audiodenoise [0-9.]+' | cut -d' ' -f2)
grep -q "^\.TH AUDIODENOISE 1 .*\"audiodenoise $version\"" "$page" || problem "the manual page is not for version $version"

[ $fail = 0 ] && echo "docs: the manual page, docs/tool.md and README agree with --help"
exit $fail
