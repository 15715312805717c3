// What the op-sequence tables of the emitter tests use: the test globals
// by number and the op list as text.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "unit/tcg/tcg-test.h"

// The test globals by number: e(i) 32-bit, r(i) 64-bit.
inline TCGv_i32 e(int i)
{
    return tcg_test_e[i];
}
inline TCGv_i64 r(int i)
{
    return tcg_test_r[i];
}

// The current op list as one line per op, without life annotations.
inline std::vector<std::string> ops_text()
{
    std::vector<std::string> out;
    std::istringstream in(tcg_test_dump_ops(false));
    std::string line;
    while (std::getline(in, line)) {
        size_t b = line.find_first_not_of(' ');
        if (b == std::string::npos) {
            continue;
        }
        line = line.substr(b);
        size_t e = line.find("  ");
        if (e != std::string::npos) {
            line = line.substr(0, e);
        }
        out.push_back(line);
    }
    return out;
}
