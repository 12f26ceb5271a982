// SPDX-License-Identifier: MIT
// The figures the benchmarks print of their samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kq7bench {

// The sample at fraction p (0..1) of the sorted samples; 0 for none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

inline double mean(const std::vector<double> &v) {
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

} // namespace kq7bench
