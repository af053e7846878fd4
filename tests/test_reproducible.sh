#!/usr/bin/env bash
# Two clones of this commit in folders of different names and depths each build the native
# package (./run package native): the two archives are the same bytes. A few minutes of building,
# so it runs only with OSKVEL_SLOW_TESTS=1 (CI sets it) and shows as skipped otherwise.
# Usage: test_reproducible.sh SOURCE_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: test_reproducible.sh SOURCE_DIR" >&2; exit 2; }
source=$1
if [ "${OSKVEL_SLOW_TESTS:-}" != 1 ]; then
    echo "SKIPPED: builds the package twice from two clones (minutes); OSKVEL_SLOW_TESTS=1 runs it"
    exit 77
fi
fail() {
    echo "FAILED: $*"
    exit 1
}

commit=$(git -C "$source" rev-parse HEAD 2>/dev/null) || { echo "SKIPPED: $source is not a git checkout to clone"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
clones=("$work/a/oskvel" "$work/second-clone/of/the/project/oskvel-checkout")
for clone in "${clones[@]}"; do
    mkdir -p "$(dirname "$clone")"
    git clone -q --no-hardlinks "$source" "$clone"
    git -C "$clone" checkout -q --detach "$commit"
    echo "== building in $clone"
    OSKVEL_JOBS=${OSKVEL_JOBS:-2} bash "$clone/scripts/package.sh" native >"$clone.log" 2>&1 ||
        { tail -n 30 "$clone.log"; fail "./run package native failed in $clone"; }
    tail -n 1 "$clone.log"
done

version=$(sed -n 's/^project(oskvel VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
a="${clones[0]}/dist/oskvel-$version-native.tar.gz"
b="${clones[1]}/dist/oskvel-$version-native.tar.gz"
[ -f "$a" ] && [ -f "$b" ] || fail "no package oskvel-$version-native.tar.gz in both clones"
if ! cmp -s "$a" "$b"; then
    # Say which files differ, and where the first differing bytes of each are.
    mkdir "$work/ua" "$work/ub"
    tar -xzf "$a" -C "$work/ua"
    tar -xzf "$b" -C "$work/ub"
    diff -rq "$work/ua" "$work/ub" || true
    (cd "$work/ua" && find . -type f) | while IFS= read -r f; do
        cmp -s "$work/ua/$f" "$work/ub/$f" || echo "$f: $(cmp "$work/ua/$f" "$work/ub/$f" 2>&1 | head -n 1)"
    done
    fail "the two clones' packages differ"
fi
echo "passed: $(sha256sum "$a" | cut -d' ' -f1) from both clones"
