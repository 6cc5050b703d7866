#!/usr/bin/env bash
# The completion of msk74-convert, called as bash calls it for a few lines.
# Usage: completion.sh COMPLETION_FILE
set -uo pipefail
source "$1"
failures=0

# complete LINE EXPECTED: the words offered for the last word of LINE (a
# line ending in a space completes an empty word), one a line.
complete_line() {
    local line=$1 expected=$2
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    _msk74_convert msk74-convert "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    if [[ $got != "$expected" ]]; then
        printf 'for "%s" expected:\n%s\ngot:\n%s\n' "$line" "$expected" "$got" >&2
        failures=$((failures + 1))
    fi
}

[[ $(complete -p msk74-convert) == *"-F _msk74_convert"* ]] || { echo "not registered for msk74-convert" >&2; exit 1; }

complete_line "msk74-convert --zo" "--zone"
complete_line "msk74-convert --zone " $'1\n2\n3'
complete_line "msk74-convert --zone 2" "2"
complete_line "msk74-convert --o" $'--output\n--overwrite'
complete_line "msk74-convert --zone 2 --jobs " ""

# Files after an option that takes none, and for the target.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/streets.shp" "$dir/parcels.gpkg"
complete_line "msk74-convert --zone 2 $dir/st" "$dir/streets.shp"
complete_line "msk74-convert --zone 2 $dir/streets.shp --output $dir/pa" "$dir/parcels.gpkg"

if command -v ogrinfo >/dev/null; then
    complete_line "msk74-convert --format GPK" "GPKG"
    complete_line "msk74-convert --format ESRI" 'ESRI\ Shapefile'
fi
exit $((failures > 0))
