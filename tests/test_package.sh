#!/usr/bin/env bash
# The package as a controller gets it: unpacked into an empty folder, its files checked against
# MANIFEST, its oskvel.so run by this build's dev host against bacnet-sim for three rounds; its
# INSTALL, licences and settings example; its oskvel-loadcheck against its own stand-in library;
# and its field tools, with nothing of the machine but libc's files (libc6 of ARCH, copied into
# an empty root the emulator is pointed at), reading and discovering bacnet-sim and checking
# settings.example.json.
# Usage: test_package.sh TARBALL PLUGIN HOST SIM ARCH SOURCE_DIR. Exit 77 (skipped) without the
# package of this build; in a cross build the programs run under $OSKVEL_EMULATOR.
set -euo pipefail

[ $# -eq 6 ] || { echo "usage: test_package.sh TARBALL PLUGIN HOST SIM ARCH SOURCE_DIR" >&2; exit 2; }
tarball=$1 plugin=$2 host=$3 sim=$4 arch=$5 source=$6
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
for f in oskvel.so oskvel.so.debug INSTALL MANIFEST ini/oskvel.ini LICENSE THIRD-PARTY-NOTICES settings.example.json \
    oskvel-loadcheck tools/oskvel-host tools/libqvxhost.so tools/oskvel.so tools/licenses/GPL-3; do
    [ -f "$f" ] || fail "no $f in the package"
done
grep -E '^[0-9a-f]{64}  ' MANIFEST | sha256sum -c --quiet || fail "a file differs from its sha256 in MANIFEST"
# Every file but MANIFEST itself has its sha256 there.
listed=$(grep -E '^[0-9a-f]{64}  ' MANIFEST | cut -c 67- | LC_ALL=C sort)
present=$(find . -type f ! -name MANIFEST | sed 's|^\./||' | LC_ALL=C sort)
[ "$listed" = "$present" ] || fail "MANIFEST lists $(echo $listed), the package holds $(echo $present)"
grep -qx "build id: $built" MANIFEST || fail "MANIFEST does not give build id $built"
for field in version commit compiler "standard library" boost jsoncpp needs "host operations" "framework headers" \
    "framework header sha256" "field tools"; do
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
# Serves the field tools' read and discover below too; the cleanup ends it.
"${emulator[@]}" "$sim" --port 0 --duration 300 >"$work/run/sim.log" 2>&1 &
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
echo "three rounds: $saved record(s) from the packaged plug-in"

echo "== what it says of itself"
cmp -s LICENSE "$source/LICENSE" || fail "the package's LICENSE is not the project's"
grep -q "Apache License" LICENSE || fail "LICENSE is not the Apache License"
for notice in "Boost Software License" "JsonCpp" "SQLite"; do
    grep -q "$notice" THIRD-PARTY-NOTICES || fail "THIRD-PARTY-NOTICES says nothing of $notice"
done
# The stand-in's build names the four operations it takes by value in INSTALL's first lines.
for op in "QVXVDevice::Get_SP_Value(unsigned int, std::string)" "QVXVDevice::IsSupportDevice(std::string) const" \
    "QVXSocketDevice::StartSocket(std::string, unsigned short)" \
    "QVXSocketDevice::SendSocketData(int, std::vector<boost::asio::const_buffer>)"; do
    head -n 12 INSTALL | grep -qxF "  $op" || fail "INSTALL's first lines do not name $op: $(head -n 12 INSTALL)"
done
head -n 3 INSTALL | grep -q "stand-in framework headers" || fail "INSTALL does not start by saying it is the stand-in's build"
grep -q "^framework headers: stand-in" MANIFEST || fail "MANIFEST does not say which headers"
# The headers' sums are those of the source's stand-in headers.
sed -n '/^framework header sha256:/,/^[a-z]/p' MANIFEST | sed -n 's/^  \([0-9a-f]\{64\}  .*\)/\1/p' >"$work/headers.sha256"
[ -s "$work/headers.sha256" ] || fail "MANIFEST lists no framework header"
(cd "$source/framework/include" && sha256sum -c --quiet "$work/headers.sha256") || fail "a header's sha256 in MANIFEST is not the source's"
grep -qF "glibc ${built_glibc:=$(sed -n 's/^needs: GLIBC_\([0-9.]*\) .*/\1/p' MANIFEST)} or later" INSTALL ||
    fail "INSTALL does not say the glibc it needs in words"
grep -q "^    appSetting.b_mode " INSTALL && grep -q "^    ip  " INSTALL || fail "INSTALL does not explain the settings"

echo "== oskvel-loadcheck against its own stand-in library, on libc's files alone"
case "$arch" in
    native) dpkg_arch=$(dpkg --print-architecture) ;;
    *) dpkg_arch=$arch ;;
esac
root="$work/libc-root"
mkdir "$root"
dpkg -L "libc6:$dpkg_arch" >"$work/libc-files" 2>/dev/null || skip "libc6:$dpkg_arch is not installed here"
while IFS= read -r f; do
    # Files and links to files; folders (and merged /usr's links to them) are made as needed.
    if [ ! -d "$f" ] && { [ -f "$f" ] || [ -L "$f" ]; }; then
        mkdir -p "$root$(dirname "$f")"
        cp -a "$f" "$root$f"
    fi
done <"$work/libc-files"
# A loader cache of none: what is not in the package nor in libc is not found.
: >"$root/etc/ld.so.cache"
status=0
./oskvel-loadcheck --host tools/libqvxhost.so --lib tools --sysroot "$root" >"$work/loadcheck.log" 2>&1 || status=$?
cat "$work/loadcheck.log"
[ "$status" -eq 0 ] || fail "oskvel-loadcheck refuses the package's own host library (status $status)"

echo "== the field tools, with libc's files alone"
# The emulator pointed at the root instead of /, so the loader and libc come from there; every
# other object a command loads must be the package's.
field=()
if [ ${#emulator[@]} -gt 0 ]; then field=("${emulator[0]}" -L "$root"); fi
loaded_from_package() {
    local log=$1 what=$2 object
    grep -h 'calling init: ' "$log".* 2>/dev/null | sed 's/.*calling init: //' | sort -u >"$work/inits"
    [ -s "$work/inits" ] || fail "$what: the loader reported no object (LD_DEBUG)"
    while IFS= read -r object; do
        case "$(basename "$object")" in
            libc.so.* | libm.so.* | ld-linux*.so.* | libpthread.so.* | libdl.so.* | librt.so.*) continue ;;
        esac
        case "$object" in
            "$pkg"/*) ;;
            *) fail "$what loaded $object, which is neither libc's nor the package's" ;;
        esac
    done <"$work/inits"
    echo "$what: $(wc -l <"$work/inits") objects loaded, each libc's or the package's"
}
field_run() {
    local what=$1
    shift
    rm -f "$work/ld.$what".*
    # The loader's report of what it loads, for the program under test only (not the emulator's own).
    local debug=(LD_DEBUG=libs "LD_DEBUG_OUTPUT=$work/ld.$what")
    status=0
    if [ ${#field[@]} -gt 0 ]; then
        "${field[@]}" -E "${debug[0]}" -E "${debug[1]}" "$@" >"$work/$what.out" 2>"$work/$what.err" || status=$?
    else
        env "${debug[@]}" "$@" >"$work/$what.out" 2>"$work/$what.err" || status=$?
    fi
    cat "$work/$what.out" "$work/$what.err"
    [ "$status" -eq 0 ] || fail "tools/oskvel-host $what ended with status $status"
    loaded_from_package "$work/ld.$what" "$what"
}
field_run read tools/oskvel-host read --ip 127.0.0.1 --port "$port" --timeout 5000
[ "$(grep -c '^analog-input [0-9]*: -\{0,1\}[0-9]' "$work/read.out")" -eq 9 ] || fail "read did not give nine values"
field_run discover tools/oskvel-host discover --target "127.0.0.1:$port" --timeout 5
grep -q "127.0.0.1:$port" "$work/discover.out" || fail "discover did not list the simulator at 127.0.0.1:$port"
field_run check tools/oskvel-host check --config settings.example.json
grep -q "^== 3 devices: 3 ok, 0 with problems" "$work/check.out" || fail "check of settings.example.json is not clean"
echo "passed"
