#!/usr/bin/env bash
# Configures the test build in build/test: clang with the sanitizers, precompiled headers, each test
# program's files compiled in batches of four, and the fuzz targets made from the same objects as
# the tests. The benchmarks are measured in a Release build, so this one leaves them out.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVI_SANITIZE=ON -DZORVI_BENCH=OFF -DZORVI_PCH=ON -DZORVI_TEST_UNITY=4 \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
