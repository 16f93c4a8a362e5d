#!/usr/bin/env bash
# scripts/build-web builds the page when a file of it changed and only then:
# run in a scratch project whose page "builds" by counting its builds (and
# fails while web/fail exists). Skipped (77) without npm.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v npm >/dev/null || [ -x "$root/.tools/node/node_modules/.bin/npm" ] || { echo "npm is missing"; exit 77; }
work=$(mktemp -d /tmp/tolvaske-build-web.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/scripts" "$work/web/src" "$work/web/lint" "$work/web/some-package"
cp "$root/scripts/build-web" "$root/scripts/web-npm" "$work/scripts/"
# The project's own Node, where the set-up installed one.
[ -d "$root/.tools" ] && ln -s "$root/.tools" "$work/.tools"
# One package, installed from the project itself: npm needs nothing from the network.
cat >"$work/web/package.json" <<'JSON'
{ "name": "scratch", "private": true, "scripts": { "build": "sh build.sh" },
  "dependencies": { "some-package": "file:some-package" } }
JSON
echo '{ "name": "some-package", "version": "1.0.0" }' >"$work/web/some-package/package.json"
cat >"$work/web/build.sh" <<'SH'
echo built >>../builds
[ ! -e fail ] || exit 1
mkdir -p dist && echo page >dist/index.html
SH
echo page >"$work/web/src/main.tsx"
(cd "$work/web" && PATH="$root/.tools/node/node_modules/.bin:$PATH" npm install --no-audit --no-fund >/dev/null)
touch -d "1 hour ago" "$work/web/package-lock.json"  # older than the installed packages: no npm ci yet

failures=0
builds() { if [ -f "$work/builds" ]; then wc -l <"$work/builds"; else echo 0; fi; }
# step WHAT EXPECTED-BUILDS COMMAND...: runs COMMAND, then build-web.
step() {
  local what=$1 expected=$2
  shift 2
  "$@"
  local before after
  before=$(builds)
  "$work/scripts/build-web" >"$work/out" 2>&1 || true
  after=$(builds)
  if [ $((after - before)) -ne "$expected" ]; then
    echo "FAIL $what: $((after - before)) build(s), expected $expected"
    tail -5 "$work/out" | sed 's/^/  | /'
    failures=$((failures + 1))
  else
    echo "ok   $what: $expected build(s)"
  fi
}

step "the first run" 1 true
step "nothing changed" 0 true
step "a source changed" 1 touch "$work/web/src/main.tsx"
step "nothing changed since" 0 true
step "a new source" 1 touch "$work/web/src/view.tsx"
step "a source removed" 1 rm "$work/web/src/view.tsx"
step "a configuration file changed" 1 touch "$work/web/package.json"
step "inside the packages, the linter and the output" 0 \
  touch "$work/web/node_modules/.package-lock.json" "$work/web/lint/eslint.config.js" "$work/web/dist/x"
step "the build output removed" 1 rm -r "$work/web/dist"
step "the lock changed: the packages installed anew" 1 touch "$work/web/package-lock.json"
step "the packages removed and installed anew" 1 rm -r "$work/web/node_modules"
step "a failed build" 1 touch "$work/web/fail" "$work/web/src/main.tsx"
step "the run after a failed build" 1 rm "$work/web/fail"
step "nothing changed at the end" 0 true
[ "$failures" -eq 0 ]
