#!/usr/bin/env bash
# embed_assets leaves an asset table that would not change as it is, date and
# all, so that the build compiles and links nothing again; a changed page
# gives a new table.
#   embed_assets_test.sh <embed_assets>
set -euo pipefail
embed=$1
work=$(mktemp -d /tmp/tolvaske-embed.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dist"
echo "<p>page</p>" >"$work/dist/index.html"
"$embed" "$work/dist" "$work/table.cpp"
touch -d "2001-02-03 04:05:06" "$work/table.cpp"
old=$(stat -c %Y "$work/table.cpp")
cp "$work/table.cpp" "$work/old.cpp"

"$embed" "$work/dist" "$work/table.cpp"
[ "$(stat -c %Y "$work/table.cpp")" = "$old" ] || { echo "FAIL the same page rewrote the table"; exit 1; }

echo "<p>another page</p>" >"$work/dist/index.html"
"$embed" "$work/dist" "$work/table.cpp"
! cmp -s "$work/table.cpp" "$work/old.cpp" && [ "$(stat -c %Y "$work/table.cpp")" != "$old" ] ||
  { echo "FAIL a changed page left the table as it was"; exit 1; }
echo "ok"
