#!/usr/bin/env bash
# `cmake --install` of this build into an empty folder: the dev host runs from bin/ and loads the
# oskvel.so installed beside it, with the example ini/ installed under share/oskvel, the man page
# renders, the bash completion loads.
# Usage: test_install.sh BUILD_DIR EXAMPLES_DIR. Exit 77 (skipped) when the build wrote no man page.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: test_install.sh BUILD_DIR EXAMPLES_DIR" >&2; exit 2; }
build=$1 examples=$2
read -r -a emulator <<<"${OSKVEL_EMULATOR:-}"

fail() {
    echo "FAILED: $*"
    exit 1
}
[ -f "$build/share/man/man1/oskvel-host.1" ] || { echo "SKIPPED: this build wrote no man page (a cross build without an emulator)"; exit 77; }

dest=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-install.XXXXXX")
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix /opt/oskvel >"$dest.log" 2>&1 || { cat "$dest.log"; rm -f "$dest.log"; fail "cmake --install"; }
rm -f "$dest.log"
root=$dest/opt/oskvel
for f in bin/oskvel-host bin/bacnet-sim share/man/man1/oskvel-host.1 share/bash-completion/completions/oskvel-host \
    share/oskvel/ini/oskvel.ini share/oskvel/demo.json; do
    [ -e "$root/$f" ] || fail "no $f installed: $(cd "$root" && find . | sort | tr '\n' ' ')"
done

# From another folder, so nothing is found relative to the build or the working directory.
work=$dest/work
mkdir -p "$work"
# The installed example tree, as the installed files are all a user has.
cp -r "$root/share/oskvel/ini" "$root/share/oskvel/demo.json" "$work/"
cmp -s "$examples/ini/oskvel.ini" "$work/ini/oskvel.ini" || fail "the installed ini/oskvel.ini is not the example's"
out=$(cd "$work" && "${emulator[@]}" "$root/bin/oskvel-host" check --config demo.json 2>&1) || fail "check from the installed host: $out"
grep -q '^== 2 devices: 2 ok' <<<"$out" || fail "check did not load the installed plug-in: $out"
"${emulator[@]}" "$root/bin/oskvel-host" --version | grep -q '^oskvel-host ' || fail "--version"

if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man -l --warnings -E UTF-8 "$root/share/man/man1/oskvel-host.1" 2>&1 >/dev/null) || fail "man -l: $warnings"
    [ -z "$warnings" ] || fail "man -l warns: $warnings"
fi
bash --norc -c "source '$root/share/bash-completion/completions/oskvel-host' && complete -p oskvel-host" >/dev/null ||
    fail "the installed completion does not register for oskvel-host"
echo "installed and ran from $root"
