// A device word for rows on MMIO (locked and non-locked changes of it):
// reads answer what the last write left, and every access is logged as
// "r" or "w", its size and value.  Mapped once per process by
// map_test_device_once(&word_device_ops, "word-device", WORD_DEVICE_BASE,
// 0x1000).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "run-machine.h"

inline constexpr uint32_t WORD_DEVICE_BASE = 0x0a000000; // above the run machine's RAM
inline constexpr uint32_t WORD_DEVICE_WORD = WORD_DEVICE_BASE + 0x8;

struct WordDevice {
    std::mutex lock;
    uint64_t value = 0;
    std::vector<std::string> log;
};
// One state for every file of the test binary that includes this.
inline WordDevice &word_device()
{
    static WordDevice m;
    return m;
}

inline std::string mmio_entry(char kind, unsigned size, uint64_t value)
{
    char b[40];
    snprintf(b, sizeof(b), "%c%u:%llx", kind, size, (unsigned long long)value);
    return b;
}

inline const MemoryRegionOps word_device_ops = {
    .read = [](void *, hwaddr addr, unsigned size) -> uint64_t {
        WordDevice &m = word_device();
        std::lock_guard<std::mutex> g(m.lock);
        uint64_t v = addr == WORD_DEVICE_WORD - WORD_DEVICE_BASE
                         ? m.value & (size == 8 ? ~0ull : (1ull << 8 * size) - 1)
                         : 0;
        m.log.push_back(mmio_entry('r', size, v));
        return v;
    },
    .write =
        [](void *, hwaddr addr, uint64_t v, unsigned size) {
            WordDevice &m = word_device();
            std::lock_guard<std::mutex> g(m.lock);
            if (addr == WORD_DEVICE_WORD - WORD_DEVICE_BASE) {
                m.value = v;
            }
            m.log.push_back(mmio_entry('w', size, v));
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};
