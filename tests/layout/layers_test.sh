#!/usr/bin/env bash
# The layer check passes on the tree as it is, and fails, naming the line, on each kind of
# include it is there to catch, planted in a copy of the tree.
#   layers_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
check="$source_dir/scripts/check-layers.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(python3 "$check" "$source_dir") || fail "the tree itself: $out"

# plant FILE LINE EXPECTED: the copy with LINE added to FILE is refused with EXPECTED.
plant() {
    rm -rf "$work/tree" && mkdir -p "$work/tree" && cp -r "$source_dir/src" "$work/tree/src"
    printf '%s\n' "$2" >>"$work/tree/src/$1"
    if out=$(python3 "$check" "$work/tree"); then
        fail "$2 in $1 was not refused"
    fi
    [[ "$out" == *"$3"* ]] || fail "$2 in $1: expected '$3', got: $out"
}
plant machine/dma8237.cpp '#include "unit/parameter_sector.h"' \
    "src/machine/dma8237.cpp:"
plant machine/dma8237.cpp '#include "unit/parameter_sector.h"' "points up from machine to unit"
plant utility/flow/main_loop.cpp '#include "seam/session.h"' "points up from utility to seam"
plant unit/surface_map.cpp '#include "utility/platform.h"' "points up from unit to utility"
plant files/file_rules.cpp '#include "drive/drive_image.h"' "points up from files to drive"
plant programs/web/web_main.cpp '#include "programs/vm7400img/unit_report.h"' \
    "reaches into the program vm7400img"
plant unit/logical_unit.cpp '#include "project_version.h"' "the build's header"
plant drive/drive_image.cpp '#include "drive/no_such_header.h"' "names no header of a layer"
echo "layers: the tree passes and 8 planted includes are refused"
