#!/usr/bin/env bash
# The package built against an SDK's headers (./run package ARCH --sdk tests/sdk-fixture/include):
# MANIFEST names that folder and the sha256 of each header the plug-in read; INSTALL says whose
# headers; its oskvel-loadcheck passes on the stub host and names the four by-value operations
# the stand-in library defines instead; its oskvel.so loads and samples in the stub host.
# Usage: test_package_sdk.sh TARBALL PLUGIN STUB_HOST STANDIN_HOST_LIB SOURCE_DIR. Exit 77
# (skipped) without the package of this build's commit; in a cross build the stub host runs
# under $OSKVEL_EMULATOR.
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: test_package_sdk.sh TARBALL PLUGIN STUB_HOST STANDIN_HOST_LIB SOURCE_DIR" >&2; exit 2; }
tarball=$1 plugin=$2 stub=$3 standin=$4 source=$5
read -r -a emulator <<<"${OSKVEL_EMULATOR:-}"
sdk="$source/tests/sdk-fixture/include"

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*"
    exit 1
}

name=$(basename "$tarball" .tar.gz)
arch=${name%-sdk}
arch=${arch##*-}
[ -f "$tarball" ] || skip "no package $tarball; ./run package $arch --sdk tests/sdk-fixture/include makes it"
work=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-package-sdk-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
pkg="$work/$name"
[ -d "$pkg" ] || fail "the package does not hold the folder $name"
cd "$pkg"
# Built by its own configuration, so told from this build by its commit, not its build id.
ours=$(strings -a "$plugin" | grep -m 1 '^oskvel .* commit ' || true)
theirs=$(strings -a oskvel.so | grep -m 1 '^oskvel .* commit ' || true)
[ "$ours" = "$theirs" ] || skip "$tarball is of another commit ($theirs; this build: $ours); remake it"

echo "== MANIFEST and INSTALL"
grep -E '^[0-9a-f]{64}  ' MANIFEST | sha256sum -c --quiet || fail "a file differs from its sha256 in MANIFEST"
grep -qx "framework headers: SDK $sdk" MANIFEST || fail "MANIFEST does not name the SDK folder: $(grep '^framework headers' MANIFEST)"
sed -n '/^framework header sha256:/,/^[a-z]/p' MANIFEST | sed -n 's/^  \([0-9a-f]\{64\}  .*\)/\1/p' >"$work/headers.sha256"
# Every header the plug-in includes of the framework, with the sum it has in the SDK.
for h in Provider.h QVXBacNetDevice.h QVXSocketDevice.h QVXVDevice.h ttime.h; do
    grep -q "  $h\$" "$work/headers.sha256" || fail "MANIFEST lists no sha256 of $h"
done
(cd "$sdk" && sha256sum -c --quiet "$work/headers.sha256") || fail "a header's sha256 in MANIFEST is not the SDK's"
head -n 3 INSTALL | grep -qF "Built against the framework headers in" || fail "INSTALL does not start with the SDK's headers"
if head -n 12 INSTALL | grep -q "stand-in framework headers"; then fail "INSTALL calls the SDK's build the stand-in's"; fi
[ -f tools/oskvel.so ] && [ ! -L tools/oskvel.so ] || fail "tools/oskvel.so is not the stand-in's build for check"

echo "== oskvel-loadcheck"
status=0
./oskvel-loadcheck --host "$stub" >"$work/stub.log" 2>&1 || status=$?
cat "$work/stub.log"
[ "$status" -eq 0 ] || fail "oskvel-loadcheck refuses the stub host the plug-in was built for (status $status)"
status=0
./oskvel-loadcheck --host "$standin" >"$work/standin.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "oskvel-loadcheck passes the stand-in library, which takes four operations by value (status $status)"
[ "$(grep -c 'it differs only in T versus const T&' "$work/standin.log")" -eq 4 ] ||
    fail "oskvel-loadcheck does not name the four by-value operations: $(cat "$work/standin.log")"

echo "== loaded and sampled in the stub host"
OSKVEL_SDK_PLUGIN="$pkg/oskvel.so" "${emulator[@]}" "$stub" || fail "the stub host did not run the packaged plug-in"
echo "passed"
