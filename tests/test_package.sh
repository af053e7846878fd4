#!/usr/bin/env bash
# The package as a controller gets it: unpacked into an empty folder, its files checked against
# MANIFEST, its oskvel.so run by this build's dev host against bacnet-sim for three rounds.
# Usage: test_package.sh TARBALL PLUGIN HOST SIM ARCH. Exit 77 (skipped) without the package of
# this build; in a cross build both programs run under $OSKVEL_EMULATOR.
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: test_package.sh TARBALL PLUGIN HOST SIM ARCH" >&2; exit 2; }
tarball=$1 plugin=$2 host=$3 sim=$4 arch=$5
read -r -a emulator <<<"${OSKVEL_EMULATOR:-}"

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*"
    exit 1
}
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: *//p'; }

[ -f "$tarball" ] || skip "no package $tarball; ./run package $arch makes it"
# A package of another build of oskvel.so would test that build, not this one.
built=$(build_id "$plugin")
work=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-package-test.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/unpacked" "$work/run"
tar -xzf "$tarball" -C "$work/unpacked"
name=$(basename "$tarball" .tar.gz)
pkg="$work/unpacked/$name"
[ "$(ls "$work/unpacked")" = "$name" ] || fail "the package does not hold one folder $name: $(ls "$work/unpacked")"
cd "$pkg"
packaged=$(build_id oskvel.so)
[ "$packaged" = "$built" ] ||
    skip "$tarball holds another build of oskvel.so (build id $packaged, this build's $built); ./run package $arch remakes it"

echo "== files"
for f in oskvel.so oskvel.so.debug INSTALL MANIFEST ini/oskvel.ini; do
    [ -f "$f" ] || fail "no $f in the package"
done
grep -E '^[0-9a-f]{64}  ' MANIFEST | sha256sum -c --quiet || fail "a file differs from its sha256 in MANIFEST"
# Every file but MANIFEST itself has its sha256 there.
listed=$(grep -E '^[0-9a-f]{64}  ' MANIFEST | cut -c 67- | LC_ALL=C sort)
present=$(find . -type f ! -name MANIFEST | sed 's|^\./||' | LC_ALL=C sort)
[ "$listed" = "$present" ] || fail "MANIFEST lists $(echo $listed), the package holds $(echo $present)"
grep -qx "build id: $built" MANIFEST || fail "MANIFEST does not give build id $built"
for field in version commit compiler "standard library" boost jsoncpp needs "host operations"; do
    grep -q "^$field:" MANIFEST || fail "MANIFEST has no \"$field:\" line"
done
grep -Eq '^needs: GLIBC_[0-9.]+ GLIBCXX_[0-9.]+ CXXABI_[0-9.]+$' MANIFEST || fail "MANIFEST's needs line: $(grep '^needs:' MANIFEST)"

echo "== stripped, with its debug file"
if readelf -S -W oskvel.so | grep -E ' \.(debug_info|symtab) ' >/dev/null; then fail "oskvel.so is not stripped"; fi
readelf -S -W oskvel.so | grep ' \.gnu_debuglink ' >/dev/null || fail "oskvel.so has no debug link"
readelf -p .gnu_debuglink oskvel.so | grep 'oskvel.so.debug' >/dev/null || fail "oskvel.so's debug link names another file"
readelf -S -W oskvel.so.debug | grep ' \.debug_info ' >/dev/null || fail "oskvel.so.debug holds no debug information"
[ "$(build_id oskvel.so.debug)" = "$built" ] || fail "oskvel.so.debug is of another build"
by_id="debug/.build-id/${built:0:2}/${built:2}.debug"
cmp -s "$by_id" oskvel.so.debug || fail "no $by_id leading to oskvel.so.debug"
version=$(sed -n 's/^version: //p' MANIFEST)
commit=$(sed -n 's/^commit: //p' MANIFEST)
strings -a oskvel.so | grep -x "oskvel $version commit $commit" >/dev/null || fail "oskvel.so carries no version note of $version, $commit"

echo "== three rounds against bacnet-sim"
"${emulator[@]}" "$sim" --port 0 --duration 170 >"$work/run/sim.log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 300); do
    port=$(sed -n 's/^READY 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$work/run/sim.log")
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$port" ] || fail "bacnet-sim did not start: $(cat "$work/run/sim.log")"
cat >"$work/run/c.json" <<EOF
{"devices": [{"id": 42, "settings": {"ip": "127.0.0.1", "port": $port, "appSetting": {"b_mode": 1}}}]}
EOF
# Run in the package's folder, whose ini/ the device reads its signal map from.
status=0
"${emulator[@]}" "$host" --plugin ./oskvel.so --config "$work/run/c.json" --db "$work/run/h.db" \
    --rounds 3 --seconds 120 >"$work/run/out.log" 2>"$work/run/err.log" || status=$?
cat "$work/run/err.log"
[ "$status" -eq 0 ] || fail "oskvel-host ended with status $status; its output: $(tail -n 20 "$work/run/out.log")"
grep -qx "oskvel-host: plug-in oskvel $version commit $commit, build id $built" "$work/run/err.log" ||
    fail "the host did not name the packaged build"
grep -q '^parse ini/yaml filename:./ini/oskvel.ini$' "$work/run/out.log" || fail "the device did not read the packaged ini/oskvel.ini"
saved=$(sed -n 's/^oskvel-host: stopped; \([0-9]*\) record(s) saved.*/\1/p' "$work/run/err.log")
[ -n "$saved" ] && [ "$saved" -ge 3 ] || fail "three rounds published, but ${saved:-no} record(s) saved"
echo "passed: $saved record(s) from the packaged plug-in"
