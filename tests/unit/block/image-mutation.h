// Shared pieces of the crafted-image campaigns: seeds and counts from the
// environment and the values a structure-aware mutation puts in a field.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>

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
