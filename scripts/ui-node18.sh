#!/usr/bin/env bash
# Builds the front end, checks its types and runs its unit tests with Debian bookworm's own Node 18,
# unpacked from its packages into a temporary folder, so that a tool update that drops Node 18
# fails here. Arguments choose the tests (default tests/unit; tests for the browser tests too).
# Needs ui/node_modules (scripts/install-deps.sh) and apt's package lists.
set -euo pipefail
cd "$(dirname "$0")/.."
ui=$PWD/ui

fail() {
  echo "ui-node18: $*" >&2
  exit 1
}

[ -d "$ui/node_modules" ] || fail "ui/node_modules is missing; run ./scripts/install-deps.sh first."

version=$(apt-cache madison nodejs 2>/dev/null | awk '$3 ~ /^18\./ { print $3; exit }')
if [ -z "$version" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
  version=$(apt-cache madison nodejs 2>/dev/null | awk '$3 ~ /^18\./ { print $3; exit }')
fi
[ -n "$version" ] || fail "apt knows no Debian nodejs 18 package; run apt-get update or add bookworm's sources."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Debian's Node loads acorn, cjs-module-lexer and undici from their own packages at start.
builtins=$(apt-cache depends --no-recommends --no-suggests libnode108 | awk '$1 == "Depends:" && $2 ~ /^node-/ { print $2 }')
(cd "$tmp" && apt-get download -q "nodejs=$version" libnode108 $builtins >/dev/null 2>&1) ||
  fail "apt-get download of nodejs $version and libnode108 failed."
for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done

lib=$tmp/root/usr/lib/x86_64-linux-gnu
missing=$(LD_LIBRARY_PATH=$lib ldd "$tmp/root/usr/bin/node" | awk '/not found/ { print $1 }' | tr '\n' ' ')
[ -z "$missing" ] || fail "Node 18 needs libraries that are not installed: $missing(scripts/install-deps.sh installs them)."

# The built-in modules are looked up under /usr/share/nodejs: a private mount namespace lays the
# unpacked folder over /usr/share for this run only, leaving the machine as it was.
unshare_flags=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || unshare_flags+=(--map-root-user)
unshare "${unshare_flags[@]}" bash -euo pipefail -c '
  tmp=$1 ui=$2 lib=$3
  shift 3
  mount -t overlay overlay -o "lowerdir=$tmp/root/usr/share:/usr/share" /usr/share
  export PATH=$tmp/root/usr/bin:$PATH LD_LIBRARY_PATH=$lib NO_COLOR=1
  case "$(node --version)" in v18.*) ;; *) echo "ui-node18: the unpacked node is not Node 18" >&2; exit 1 ;; esac
  echo "front end with Debian node $(node --version)"
  cd "$ui"
  node node_modules/vite/bin/vite.js build --logLevel warn --outDir "$tmp/dist" --emptyOutDir
  node node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
  node node_modules/svelte-check/bin/svelte-check --tsconfig ./tsconfig.json
  node node_modules/vitest/vitest.mjs run "$@"
' ui-node18 "$tmp" "$ui" "$lib" "${@:-tests/unit}" || fail "the front end failed under Debian's Node $version (see above)."
