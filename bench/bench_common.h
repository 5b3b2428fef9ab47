// Registration shared by the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

// Besides mean and median, each benchmark reports the fastest of its
// repetitions ("min"): other load on the machine only ever slows a
// repetition down, so the fastest is the steadiest figure on a shared host.
inline double fastest_repetition(const std::vector<double> &values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

#define PADBRIDGE_BENCHMARK(fn) BENCHMARK(fn)->ComputeStatistics("min", fastest_repetition)
