// The host CPU as the oracle of translated x87 and vector code: the cases,
// the 32-bit runner (tests/oracle32-vec) that runs them natively and
// reports an FXSAVE image, the data page, EAX and EFLAGS, and the one
// comparison of such a report with what this CPU left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test-util.h"

// Data bytes [from, to) not compared: the pointer fields of environment
// images, and the upper halves of the 32-bit image's first three fields,
// which this CPU writes as 0 and the host as 0xFFFF.
struct Skip {
    unsigned from, to;
};

// One case: nasm source (D is the data page), the x87 control word it
// starts with, and whether the x87 registers hold MMX values (only their
// low 64 bits are compared: MMX writes here leave the exponent field
// alone, the host sets it to ones).
struct OracleCase {
    std::string what;
    std::string source;
    std::vector<Skip> skip;
    uint16_t fcw = 0x037f;
    bool mmx = false;
};

// What a run leaves: the FXSAVE image, the 512 data bytes, EAX, EFLAGS.
struct NativeResult {
    uint8_t fx[512];
    uint8_t data[512];
    uint32_t eax, eflags;
};
static_assert(sizeof(NativeResult) == 1032);

inline std::vector<NativeResult> run_native(const std::vector<std::vector<uint8_t>> &codes,
                                            const std::vector<OracleCase> &cases)
{
    std::string in = zuvo_test_tmpdir() + "/x87-native.in";
    {
        std::ofstream f(in, std::ios::binary);
        uint8_t zero[512] = {};
        for (size_t i = 0; i < codes.size(); i++) {
            uint32_t len = uint32_t(codes[i].size());
            f.write(reinterpret_cast<const char *>(&len), 4);
            f.write(reinterpret_cast<const char *>(codes[i].data()), len);
            f.write(reinterpret_cast<const char *>(&cases[i].fcw), 2);
            f.write(reinterpret_cast<const char *>(zero), 512);
        }
    }
    std::string cmd = std::string(X87_RUN32) + " < " + in;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<NativeResult> out;
    if (!p) {
        return out;
    }
    NativeResult n;
    while (fread(&n, sizeof(n), 1, p) == 1) {
        out.push_back(n);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// The control and status words, the tags, every valid x87 or MMX register,
// MXCSR, XMM0-7, the data page, EAX and the arithmetic flags must agree.
// FIP, FDP and FOP are not compared (the host's selectors differ).
inline void compare_results(const OracleCase &c, const NativeResult &ours, const NativeResult &n)
{
    uint16_t fcw, fsw, nfcw, nfsw;
    memcpy(&fcw, ours.fx, 2);
    memcpy(&fsw, ours.fx + 2, 2);
    memcpy(&nfcw, n.fx, 2);
    memcpy(&nfsw, n.fx + 2, 2);
    EXPECT_EQ(fcw, nfcw);
    EXPECT_EQ(fsw, nfsw) << std::hex << "ours " << fsw << " host " << nfsw;
    uint8_t tags = ours.fx[4];
    EXPECT_EQ(tags, n.fx[4]);
    int top = (fsw >> 11) & 7;
    for (int i = 0; i < 8; i++) {
        if (!(tags & (1 << ((top + i) & 7)))) {
            continue;
        }
        uint64_t low, nlow;
        uint16_t high, nhigh;
        memcpy(&low, ours.fx + 32 + 16 * i, 8);
        memcpy(&high, ours.fx + 40 + 16 * i, 2);
        memcpy(&nlow, n.fx + 32 + 16 * i, 8);
        memcpy(&nhigh, n.fx + 40 + 16 * i, 2);
        EXPECT_EQ(low, nlow) << "ST" << i << std::hex << " " << high << ":" << low << " host "
                             << nhigh << ":" << nlow;
        if (!c.mmx) {
            EXPECT_EQ(high, nhigh) << "ST" << i;
        }
    }
    EXPECT_EQ(memcmp(ours.fx + 24, n.fx + 24, 4), 0) << "MXCSR";
    for (int r = 0; r < 8; r++) {
        EXPECT_EQ(memcmp(ours.fx + 160 + 16 * r, n.fx + 160 + 16 * r, 16), 0) << "XMM" << r;
    }
    for (unsigned b = 0; b < 512; b++) {
        bool skipped = false;
        for (const Skip &s : c.skip) {
            skipped |= b >= s.from && b < s.to;
        }
        if (!skipped) {
            EXPECT_EQ(ours.data[b], n.data[b]) << "data byte 0x" << std::hex << b;
        }
    }
    EXPECT_EQ(ours.eax, n.eax);
    EXPECT_EQ(ours.eflags & 0x8d5, n.eflags & 0x8d5);
}
