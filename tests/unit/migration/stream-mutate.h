// Mutations of a saved stream, for checking that a loader fails cleanly on
// crafted input: every truncation, seeded byte flips, and the counts and
// lengths a caller locates set to the values that break careless code.
#pragma once

#include "util/osdep.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

// A count or length inside a stream: WIDTH big-endian bytes at OFFSET.
struct StreamNumber {
    size_t offset;
    size_t width; // 1, 2, 4 or 8
};

struct StreamMutation {
    std::string what;
    std::vector<uint8_t> bytes;
};

// The values each located number takes: 0, 1, max-1, 2^31 and 2^32-1,
// cut to the number's width.
inline std::vector<uint64_t> zuvo_test_hostile_numbers(size_t width)
{
    uint64_t max = width == 8 ? UINT64_MAX : (UINT64_C(1) << (8 * width)) - 1;
    std::vector<uint64_t> v = {0, 1, max - 1, UINT64_C(1) << 31, UINT64_C(0xffffffff)};
    for (uint64_t &x : v) {
        x &= max;
    }
    return v;
}

inline std::vector<StreamMutation> zuvo_test_mutations(const std::vector<uint8_t> &good,
                                                       const std::vector<StreamNumber> &numbers,
                                                       unsigned seed, int flips = 64)
{
    std::vector<StreamMutation> out;
    for (size_t len = 0; len < good.size(); len++) {
        out.push_back({"truncated at " + std::to_string(len),
                       std::vector<uint8_t>(good.begin(), good.begin() + (ssize_t)len)});
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < flips && !good.empty(); i++) {
        std::vector<uint8_t> b = good;
        size_t at = rng() % b.size();
        uint8_t mask = (uint8_t)(1 + rng() % 255);
        b[at] ^= mask;
        out.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(mask), b});
    }
    for (const StreamNumber &n : numbers) {
        assert(n.offset + n.width <= good.size());
        for (uint64_t value : zuvo_test_hostile_numbers(n.width)) {
            std::vector<uint8_t> b = good;
            for (size_t i = 0; i < n.width; i++) {
                b[n.offset + i] = (uint8_t)(value >> (8 * (n.width - 1 - i)));
            }
            out.push_back(
                {"number at " + std::to_string(n.offset) + " = " + std::to_string(value), b});
        }
    }
    return out;
}

// COUNT copies of GOOD, each with one byte flipped by a seeded non-zero
// mask at a position inside one of the [begin, end) RANGES (each range
// picked in proportion to its size).
inline std::vector<std::vector<uint8_t>>
zuvo_test_flips_within(const std::vector<uint8_t> &good,
                       const std::vector<std::pair<size_t, size_t>> &ranges, int count,
                       unsigned seed)
{
    std::vector<size_t> positions;
    for (const auto &[begin, end] : ranges) {
        assert(begin <= end && end <= good.size());
        for (size_t p = begin; p < end; p++) {
            positions.push_back(p);
        }
    }
    std::vector<std::vector<uint8_t>> out;
    std::mt19937 rng(seed);
    for (int i = 0; i < count && !positions.empty(); i++) {
        std::vector<uint8_t> b = good;
        b[positions[rng() % positions.size()]] ^= (uint8_t)(1 + rng() % 255);
        out.push_back(std::move(b));
    }
    return out;
}
