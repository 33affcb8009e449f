#!/usr/bin/env bash
# The front end's type checks, unit tests and browser tests. With ZORVI_UI_NODE18 set (CI sets it)
# they run under Debian bookworm's own Node 18, the oldest node the tools must work on, so that CI
# runs them once rather than once per node; otherwise under the node on PATH.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${ZORVI_UI_NODE18:-}" ]; then
  exec ./scripts/ui-node18.sh tests
fi
cd ui
exec npm test
