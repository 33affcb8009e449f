#!/usr/bin/env bash
# Configures the test build in build/test: clang with the sanitizers, precompiled headers, and the
# fuzz targets made from the same objects as the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVI_SANITIZE=ON -DZORVI_BENCH=ON -DZORVI_PCH=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
