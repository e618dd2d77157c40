#pragma once

// What the benchmarks of the player's windows share (their private desktop is
// the tests' own, tests/support/private_desktop.h).

#include <algorithm>
#include <vector>

namespace benchsupport {

// The figures of one measurement taken again and again, in milliseconds.
struct Figures {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double median() {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
    double worst() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
};

} // namespace benchsupport
