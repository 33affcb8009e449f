#include <benchmark/benchmark.h>

// Individual benchmarks register themselves in their own files.
BENCHMARK_MAIN();
