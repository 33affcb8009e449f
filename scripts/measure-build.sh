#!/usr/bin/env bash
# Compiles each translation unit of a configured build again, one at a time and without the
# compiler cache, and lists the heaviest by peak memory: wall time, user time and peak resident size.
#   scripts/measure-build.sh [build folder] [how many to list] [regex of source paths]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
top=${2:-10}
filter=${3:-.}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "No $build/compile_commands.json: configure that build first." >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
/usr/bin/python3 - "$build" "$filter" "$out" "$top" <<'EOF'
import json, os, re, shlex, subprocess, sys
build, pattern, out, top = sys.argv[1], re.compile(sys.argv[2]), sys.argv[3], int(sys.argv[4])
rows = []
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    source = entry["file"]
    if not pattern.search(source):
        continue
    words = shlex.split(entry["command"])
    # The launcher (the compiler cache, behind `cmake -E env` or alone) comes off the front.
    for i, word in enumerate(words):
        if os.path.basename(word) == "ccache":
            words = words[i + 1:]
            break
    # The object goes to a scratch file so the build's own stays as it is.
    if "-o" in words:
        words[words.index("-o") + 1] = os.path.join(out, "scratch.o")
    report = os.path.join(out, "time.txt")
    done = subprocess.run(["/usr/bin/time", "-f", "%e %U %M", "-o", report] + words,
                          cwd=entry["directory"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        print(f"failed to compile {source}", file=sys.stderr)
        continue
    wall, user, kib = open(report).read().split()[-3:]
    rows.append((int(kib), float(wall), float(user), os.path.relpath(source)))
rows.sort(reverse=True)
print(f"{'peak MB':>8} {'wall s':>7} {'user s':>7}  file")
for kib, wall, user, source in rows[:top]:
    print(f"{kib / 1024:8.0f} {wall:7.1f} {user:7.1f}  {source}")
EOF
