#!/usr/bin/env bash
# The Windows release archive as an integrator's build machine makes it: scripts/package windows in a fresh
# clone of this commit, twice, in two folders of different names. Both runs must succeed from nothing (no
# build/ or out/ in a clone) and give the same archive byte for byte.
#   packaging/tests/windows_zip_test.sh [REPOSITORY]   (default: the repository this script is in)
set -euo pipefail
repo=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
commit=$(git -C "$repo" rev-parse HEAD)
echo "== package windows: two fresh clones of ${commit:0:12}"
for side in first second-clone; do
  git clone --quiet --no-hardlinks "$repo" "$work/$side"
  git -C "$work/$side" checkout --quiet --detach "$commit"
  (cd "$work/$side" && JOBS=${JOBS:-4} PACKAGE_OUT="$work/out-$side" scripts/package windows >"$work/$side.log" 2>&1) ||
    { echo "FAIL: scripts/package windows in a fresh clone"; cat "$work/$side.log"; exit 1; }
done
first=$(ls "$work"/out-first/roomlink-*-win32.zip)
second=$(ls "$work"/out-second-clone/roomlink-*-win32.zip)
if ! cmp "$first" "$second"; then
  echo "FAIL: two builds of $commit differ"
  (cd "$work" && mkdir a b && (cd a && unzip -q "$first") && (cd b && unzip -q "$second") && diff -r a b | head -20) || true
  exit 1
fi
unzip -l "$first" | grep -q 'bin/roomlink.dll.debug$' || { echo "FAIL: no debug symbols in the archive"; exit 1; }
echo "== package windows: $(basename "$first") the same in both clones ($(stat -c %s "$first") bytes, sha256 $(sha256sum "$first" | cut -c1-16))"
