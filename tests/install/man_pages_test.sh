#!/usr/bin/env bash
# The manual pages pass mandoc's lint with no warning or error (style notes, such as a page
# of SEE ALSO that this machine has not installed, are not warnings).
#
# man_pages_test.sh PAGE...
set -euo pipefail
report=$(mandoc -T lint -W warning "$@" 2>&1) || true
if [[ -n $report ]]; then
    echo "$report" >&2
    exit 1
fi
echo "lint-clean: $*"
