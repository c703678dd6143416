#!/bin/bash
# A TMPDIR of its own for each test row, and what rows left in theirs.
#
#   own_tmp.sh [--name NAME] COMMAND [ARGS...]
# Runs one test row with TMPDIR set to "$TMPDIR/NAME.XXXXXX" (/tmp when
# TMPDIR is unset), mode 1777 like /tmp itself, for what a row runs as
# another user. NAME is the row's name: --name, else the row's
# --gtest_filter (a GoogleTest row), else the command's file name; a "/"
# in it becomes "_". CTest runs every row through this
# (cmake/QxBuild.cmake). After the command the directory is removed. When
# something was left in it, that is listed on standard error and the row
# fails with status 1 (unless it failed already: its own status stands).
# Otherwise the command's status is the row's (77, a skip, included).
#
#   own_tmp.sh --sweep FAILED_LIST
# A row that CTest killed at its time limit could not clean up, and
# neither could this script (killed too): its directory stays in $TMPDIR,
# named after the row. The test command (scripts/test-all.sh) sweeps
# $TMPDIR after each ctest run: what a row listed in FAILED_LIST (CTest's
# Testing/Temporary/LastTestsFailed.log, lines "N:name") left is removed
# and named, and fails nothing more (the row failed already); anything else
# is removed, named, and makes the status 1.
set -u

# The entries under $1, two levels deep, indented.
listing() {
  (cd "$1" && find . -mindepth 1 -maxdepth 2 | sed 's|^\./|  |' | sort | head -n 50)
}

if [ "${1:-}" = --sweep ]; then
  failed=$2 status=0
  shopt -s nullglob dotglob
  for entry in "${TMPDIR:-/tmp}"/*; do
    row=${entry##*/}
    row=${row%.*}
    if [ -f "$failed" ] && cut -d: -f2- "$failed" | tr / _ | grep -qxF -- "$row"; then
      echo "Removed what the failed row $row left in its TMPDIR:"
    else
      echo "FAILED: ${entry##*/} was left in the rows' TMPDIR, not by a failed row:"
      status=1
    fi
    [ -d "$entry" ] && listing "$entry"
    rm -rf --one-file-system "$entry"
  done
  exit $status
fi

name=
if [ "${1:-}" = --name ]; then
  name=$2
  shift 2
fi
if [ -z "$name" ]; then
  for arg in "$@"; do
    case $arg in --gtest_filter=*) name=${arg#--gtest_filter=} ;; esac
  done
fi
[ -n "$name" ] || name=$(basename "$1")
name=${name//\//_}

dir=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX") || exit 1
chmod 1777 "$dir"
TMPDIR=$dir "$@"
status=$?

left=$(listing "$dir")
rm -rf --one-file-system "$dir"
if [ -n "$left" ]; then
  echo "own_tmp.sh: $name left these in its TMPDIR (now removed):" >&2
  echo "$left" >&2
  if [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then status=1; fi
fi
exit "$status"
