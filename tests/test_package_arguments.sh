#!/usr/bin/env bash
# What ./run package refuses before it builds anything: each case's exit status and message.
# Usage: test_package_arguments.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-package-args.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkfifo "$work/fifo"
failures=0
while IFS='|' read -r expect message args; do
    status=0
    # shellcheck disable=SC2086
    bash "$source/scripts/package.sh" $args >"$work/out" 2>&1 || status=$?
    if [ "$status" -ne "$expect" ] || ! grep -qF -- "$message" "$work/out"; then
        echo "FAILED: package $args: status $status (not $expect), said: $(cat "$work/out")"
        failures=$((failures + 1))
    else
        echo "ok: package $args: $(head -n 1 "$work/out")"
    fi
done <<EOF2
2|usage: ./run package|
2|usage: ./run package|sparc
2|usage: ./run package|native --sdk
2|usage: ./run package|native --frobnicate
1|--sdk $work/none: not a folder|native --sdk $work/none
1|--toolchain and --sysroot go with --sdk DIR|native --toolchain $source/cmake/toolchain-armhf.cmake
1|--toolchain $work/fifo: not a regular file|native --sdk $source/tests/sdk-fixture/include --toolchain $work/fifo
1|--sysroot $work/fifo: not a folder|native --sdk $source/tests/sdk-fixture/include --sysroot $work/fifo
EOF2
[ "$failures" -eq 0 ] || exit 1
echo passed
