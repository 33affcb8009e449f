#!/usr/bin/env bash
# Runs each libFuzzer target of the test build, seeded, for a bounded time: ZORVI_FUZZ_SECONDS in
# total (default 30), shared by the targets. Given no build folder, it configures and builds
# build/test's fuzz targets first.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${ZORVI_FUZZ_SECONDS:-30}
if (($#)); then
  build=$1
else
  build=build/test
  ./scripts/configure-test.sh >/dev/null
  cmake --build "$build" --target fuzz_targets
fi

mapfile -t targets < <(grep -v '^$' "$build/fuzz_targets.txt")
((${#targets[@]})) || exit 0
per=$((total / ${#targets[@]}))
((per >= 5)) || per=5

for entry in "${targets[@]}"; do
  read -r binary seeds <<<"$entry"
  name=$(basename "$binary")
  corpus="$build/corpus/$name"
  seed_dir="$build/seeds/$name"
  rm -rf "$seed_dir"
  mkdir -p "$corpus" "$seed_dir"
  /usr/bin/python3 - "$seeds" "$seed_dir" <<'PY'
import sys
src, out = sys.argv[1], sys.argv[2]
n = 0
for line in open(src, encoding="utf-8"):
    line = line.split("#", 1)[0].strip()
    if line:
        open(f"{out}/seed-{n:03d}", "wb").write(bytes.fromhex(line))
        n += 1
PY
  echo "fuzzing $name for ${per}s"
  "$binary" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/" "$corpus" "$seed_dir" 2>"$build/$name.log" || {
    tail -n 60 "$build/$name.log"
    echo "fuzz target $name failed; the input is in $build/"
    exit 1
  }
  grep -E '^stat::number_of_executed_units' "$build/$name.log" || true
done
