// Helpers of the crypto tests: error texts and the output of peer tools.
#pragma once

#include "util/osdep.h"
#include "crypto/hash.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// The message of ERR, which is freed and cleared; "" when there is none.
inline std::string take(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    err = nullptr;
    return s;
}

// The standard output of the shell command CMD, which must succeed.
inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    EXPECT_EQ(pclose(f), 0) << cmd;
    return out;
}

// The lower-case hex of N bytes at P.
inline std::string hex(const uint8_t *p, size_t n)
{
    g_autofree char *h = zcrypto_hex_encode(p, n);
    return h;
}

// The bytes of the hex string S.
inline std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}
