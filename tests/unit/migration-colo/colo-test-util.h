// Helpers of the COLO and checkpoint-restart tests: errors as text, and
// big-endian words for the streams they build by hand.
#pragma once

#include "util/osdep.h"
#include "util/error.h"

#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The error's text (empty for none); ERR is freed and cleared.
inline std::string take(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    err = nullptr;
    return s;
}

inline void put32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(uint8_t(v >> s));
    }
}
