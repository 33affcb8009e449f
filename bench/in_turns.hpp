#pragma once

// A subject and its baseline timed in alternating turns within one run, so that both meet the
// same machine; the counters give each side's median and the ratio of the two.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace zorvi::bench {

using clock_type = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class A, class B>
void in_turns(benchmark::State& state, A subject, B baseline) {
    std::vector<double> subjects, baselines, ratios;
    bool subject_first = true;
    for (auto _ : state) {
        double a = 0, b = 0;
        auto time = [](auto& f) {
            const auto start = clock_type::now();
            f();
            return std::chrono::duration<double>(clock_type::now() - start).count();
        };
        if (subject_first) {
            a = time(subject);
            b = time(baseline);
        } else {
            b = time(baseline);
            a = time(subject);
        }
        subject_first = !subject_first;
        subjects.push_back(a * 1e3);
        baselines.push_back(b * 1e3);
        ratios.push_back(a / b);
        state.SetIterationTime(a + b);
    }
    if (ratios.empty()) return;
    state.counters["subject_median_ms"] = median(subjects);
    state.counters["baseline_median_ms"] = median(baselines);
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_best"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_worst"] = *std::max_element(ratios.begin(), ratios.end());
}

}  // namespace zorvi::bench
