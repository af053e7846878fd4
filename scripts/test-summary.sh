#!/usr/bin/env bash
# Prints the reason of every skipped test and one closing line of counts, from the test-summary/
# folders that the tests' main fills (one file per test program run): LABEL=FOLDER ...
set -euo pipefail
passed=0 failed=0 skipped=0
for arg in "$@"; do
    label=${arg%%=*}
    folder=${arg#*=}
    [ -d "$folder" ] || continue
    for f in "$folder"/*.txt; do
        [ -e "$f" ] || continue
        while read -r kind rest; do
            case "$kind" in
                counts)
                    read -r p fl s <<<"$rest"
                    passed=$((passed + p)) failed=$((failed + fl)) skipped=$((skipped + s))
                    ;;
                skip) echo "skipped ($label): $rest" ;;
            esac
        done <"$f"
    done
done
echo "tests: $passed passed, $failed failed, $skipped skipped"
