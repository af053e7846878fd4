#!/usr/bin/env bash
# Prints the reason of every skipped test and one closing line of counts, from the test-summary/
# folders that the tests' main fills (one file per test program run): LABEL=FOLDER ...
# REPEAT=N (./run test --repeat N): the counts are of every run, a skip is named once.
set -euo pipefail
passed=0 failed=0 skipped=0
declare -A named=()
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
                skip)
                    line="skipped ($label): $rest"
                    [ -n "${named[$line]:-}" ] || echo "$line"
                    named[$line]=1
                    ;;
            esac
        done <"$f"
    done
done
runs=""
[ "${REPEAT:-1}" -gt 1 ] && runs=" (each test run up to ${REPEAT} times, until its first failure)"
echo "tests: $passed passed, $failed failed, $skipped skipped$runs"
