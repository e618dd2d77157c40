#pragma once

// Names for the cases of parameterized suites made from their values, so
// that `--gtest_list_tests` and the test results say what a case is rather
// than its index. GoogleTest takes only letters, digits and '_' in a name.

#include <cmath>
#include <sstream>
#include <string>

namespace testsupport {

// `value` as part of a case name: 12 "12", -1.5 "Minus1_5", 1e+09 "1e09",
// NaN "NaN", infinity "Inf".
inline std::string NameOf(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "MinusInf" : "Inf";
    std::ostringstream text;
    text << value;
    std::string name;
    for (const char c : text.str()) {
        if (c == '-')
            name += "Minus";
        else if (c == '.')
            name += '_';
        else if (c != '+')
            name += c;
    }
    return name;
}

} // namespace testsupport
