// Shared pieces of the crafted-image campaigns: seeds and counts from the
// environment and the values a structure-aware mutation puts in a field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

inline uint64_t mutation_env_or(const char *name, uint64_t def)
{
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : def;
}

// A value for a WIDTH-byte field that held OLD: the edges, neighbours,
// flipped bits, powers of two, sector steps or noise.
inline uint64_t mutation_value(std::mt19937_64 &rng, uint64_t old, int width, uint64_t step)
{
    uint64_t mask = width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
    switch (rng() % 8) {
    case 0:
        return 0;
    case 1:
        return mask;
    case 2:
        return (old + 1 + rng() % 4) & mask;
    case 3:
        return (old - 1 - rng() % 4) & mask;
    case 4:
        return old ^ (1ULL << (rng() % (8 * width)));
    case 5:
        return 1ULL << (rng() % (8 * width));
    case 6:
        return (old + step * (rng() % 64)) & mask;
    default:
        return rng() & mask;
    }
}

// A campaign of COUNT cases from SEED: each case is one of BASES changed by
// MUTATE, written to PATH by WRITE and run by EXERCISE read-only (flags 0)
// and then read-write (WRITABLE), from the case's bytes each time; a
// non-empty answer of EXERCISE is a failure, and with SAVE the case is kept
// there as NAME-SEED-CASE.EXT.
inline void mutation_campaign(
    uint64_t seed, uint64_t count, const char *save, const std::string &name,
    const std::string &ext, std::mt19937_64 &rng, const std::vector<std::vector<uint8_t>> &bases,
    const std::string &path, int writable,
    const std::function<void(std::mt19937_64 &, std::vector<uint8_t> &)> &mutate,
    const std::function<void(const std::string &, const std::vector<uint8_t> &)> &write,
    const std::function<std::string(const std::string &, int, const std::vector<uint8_t> &)>
        &exercise)
{
    for (uint64_t i = 0; i < count; i++) {
        std::vector<uint8_t> b = bases[rng() % bases.size()];
        mutate(rng, b);
        for (int flags : {0, writable}) {
            write(path, b);
            std::string bad = exercise(path, flags, b);
            EXPECT_EQ(bad, "") << "seed " << seed << " case " << i << " flags " << flags;
            if (!bad.empty() && save) {
                write(std::string(save) + "/" + name + "-" + std::to_string(seed) + "-" +
                          std::to_string(i) + "." + ext,
                      b);
            }
        }
    }
}
