#!/usr/bin/env bash
# A manual page renders without a warning, has every variable filled in,
# and its OPTIONS section names every option its program's --help lists.
# Usage: man-page.sh PAGE PROGRAM
set -uo pipefail
page=$1 program=$2
failures=0

warnings=$(LC_ALL=C.UTF-8 groff -k -Tutf8 -man -ww -z "$page" 2>&1)
if [[ -n $warnings ]]; then
    printf '%s: warnings:\n%s\n' "$page" "$warnings" >&2
    failures=$((failures + 1))
fi
if grep -q '@[A-Z_]*@' "$page"; then
    echo "$page: a variable left unfilled" >&2
    failures=$((failures + 1))
fi

# gishost prints its usage for any argument it does not know, on stderr with 2.
help=$("$program" --help 2>&1)
options=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
[[ -n $options ]] || { echo "$program --help lists no options" >&2; exit 1; }
# The OPTIONS section as text: roff's \- as -, font changes and \c gone.
section=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\c//g')
for option in $options; do
    if ! grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|\$)" <<<"$section"; then
        echo "$page: OPTIONS does not describe $option" >&2
        failures=$((failures + 1))
    fi
done
exit $((failures > 0))
