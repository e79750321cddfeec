#!/usr/bin/env bash
# The files of `make install` and `make uninstall`: the command line, the desktop
# launcher and the desktop entry that shows the launcher in the desktop's menu.
# The folders arrive in the environment (CORVANE_BUILD_DIR, CORVANE_BINDIR,
# CORVANE_APPLICATIONS_DIR, CORVANE_DESTDIR), never spliced into a command line,
# so a folder name may hold blanks, quotes, "|" or "%".
#
# Usage: install-files.sh install|uninstall
set -euo pipefail

action=${1:-install}
build_dir=${CORVANE_BUILD_DIR:?}
bindir=${CORVANE_BINDIR:?}
applications_dir=${CORVANE_APPLICATIONS_DIR:?}
destdir=${CORVANE_DESTDIR:-}
prefix_as_given=${CORVANE_PREFIX_AS_GIVEN:-}
template="$(dirname "${BASH_SOURCE[0]}")/corvane.desktop.in"  # its Exec and TryExec lines are replaced
entry="$destdir$applications_dir/corvane.desktop"

if [[ "$prefix_as_given" == *'$'* ]]; then
  echo "error: PREFIX $prefix_as_given holds \"\$\", which make expands (the files would go to $bindir)." >&2
  echo "Choose a PREFIX without \"\$\", for example: make install PREFIX=\$HOME/.local" >&2
  exit 1
fi

if [[ "$action" == uninstall ]]; then
  rm -f -- "$destdir$bindir/corvane" "$destdir$bindir/corvane-desktop" "$entry"
  exit 0
fi

# The entry names the launcher by its installed path, so that path must be one a
# desktop entry can hold: absolute, UTF-8, without control characters.
refuse() {
  echo "error: PREFIX cannot be used for the desktop entry: $1 (the launcher would be $bindir/corvane-desktop)." >&2
  echo "Choose another PREFIX, for example: make install PREFIX=\$HOME/.local" >&2
  exit 1
}
[[ "$bindir" == /* ]] || refuse "it is not an absolute path"
[[ "$bindir" != *[[:cntrl:]]* ]] || refuse "it holds a line break or another control character"
printf '%s' "$bindir" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 || refuse "it is not valid UTF-8"

launcher="$bindir/corvane-desktop"
# Exec: one argument in double quotes, in which a double quote, back quote, dollar
# sign and backslash each take a backslash and "%" is written "%%"; then, as in every
# string value, each backslash is doubled.
exec_arg=${launcher//\\/\\\\}
exec_arg=${exec_arg//\"/\\\"}
exec_arg=${exec_arg//\`/\\\`}
exec_arg=${exec_arg//\$/\\\$}
exec_arg=${exec_arg//%/%%}
exec_arg=${exec_arg//\\/\\\\}
exec_value="\"$exec_arg\""
# TryExec is a plain string value: only its backslashes are doubled.
tryexec_value=${launcher//\\/\\\\}

install -d -- "$destdir$bindir" "$destdir$applications_dir"
install -m 0755 -- "$build_dir/corvane" "$build_dir/corvane-desktop" "$destdir$bindir/"
tmp="$entry.tmp.$$"
trap 'rm -f -- "$tmp"' EXIT
while IFS= read -r line || [[ -n "$line" ]]; do
  case "$line" in
    Exec=*) printf 'Exec=%s\n' "$exec_value" ;;
    TryExec=*) printf 'TryExec=%s\n' "$tryexec_value" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$template" >"$tmp"
chmod 0644 -- "$tmp"
mv -f -- "$tmp" "$entry"
trap - EXIT
