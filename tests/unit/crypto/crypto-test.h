// Helpers of the crypto tests: error texts and the output of peer tools.
#pragma once

#include "util/osdep.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
