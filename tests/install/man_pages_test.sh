#!/usr/bin/env bash
# The manual pages pass mandoc's lint with no warning or error (style notes, such as a page
# of SEE ALSO that this machine has not installed, are not warnings), and every text a page
# quotes with .Dq (a message, a prompt) shows in the rendered page as written: a word of it
# that is also a macro's name (No, Ns, Pa) is taken as that macro unless the text is quoted.
#
# man_pages_test.sh PAGE...
set -euo pipefail
status=0
report=$(mandoc -T lint -W warning "$@" 2>&1) || true
if [[ -n $report ]]; then
    echo "$report" >&2
    status=1
fi
for page in "$@"; do
    # One long line a paragraph, blanks folded, so a text is found whatever the wrapping.
    rendered=$(mandoc -T utf8 -O width=1000 "$page" | col -bx | tr -s ' \n' '  ')
    while IFS= read -r text; do
        # A quoted argument is the text; words after it are the macro's own.
        if [[ $text == \"* ]]; then
            text=${text:1}
            text=${text%%\"*}
        fi
        text=$(sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/\\e/\\/g; s/\\&//g' <<<"$text")
        if [[ $rendered != *"$text"* ]]; then
            echo "$page: the quoted text [$text] does not show as written" >&2
            status=1
        fi
    done < <(grep -E '^\.(Pq )?Dq ' "$page" | sed -E 's/^\.(Pq )?Dq //; s/( [.,;:)]+)+$//')
done
[[ $status -eq 0 ]] && echo "lint-clean: $*"
exit $status
