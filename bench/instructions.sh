#!/bin/sh
# Instructions one whole unattended preparation of a new drive costs, counted by callgrind:
# the benchmark's dialogue (the answers set the cylinder count, then Enter, then "n"), on a
# drive of CYLINDERS x 8 heads in a fresh directory. A count does not move with the
# machine's load as a time does, so two builds compare on a shared machine.
#
#     bench/instructions.sh VM7400INIT [CYLINDERS] [CALLGRIND_OUT]
#
# Prints the program's total and, with CALLGRIND_OUT, keeps callgrind's file there (read it
# with callgrind_annotate).
set -eu
program=$1
cylinders=${2:-306}
directory=$(mktemp -d "${TMPDIR:-/tmp}/vm7400instructions.XXXXXX")
trap 'rm -rf "$directory"' EXIT
out=${3:-$directory/callgrind.out}
printf '\ny\n\n\n\n\n\n\n\n\n%s\n\n\n\n\n\n\n\n\nn\n' "$cylinders" >"$directory/answers"
valgrind --tool=callgrind --callgrind-out-file="$out" "$program" \
    --drive "0=$directory/drive.img" --geometry "0=${cylinders}x8" \
    --clock 1984-03-03T14:35:42 <"$directory/answers" >/dev/null 2>"$directory/log" || {
    cat "$directory/log" >&2
    exit 1
}
total=$(sed -n 's/.*refs: *//p' "$directory/log")
echo "$cylinders x 8: $total instructions"
