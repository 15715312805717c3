// Pages of memory committed through the platform layer, for the tests of
// what the host backs.
#pragma once

#include "util/osdep.h"
#include "compat/win32/memory.h"

#include <gtest/gtest.h>

class CommittedMemoryTest : public testing::Test
{
  protected:
    // Commits PAGES pages at mem.
    void commit(size_t pages)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        page = si.dwPageSize;
        mem = static_cast<uint8_t *>(VirtualAlloc(nullptr, pages * page, MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(mem, nullptr);
    }
    // Drops the contents of N pages from FIRST: never backed again.
    void recommit(size_t first, size_t n)
    {
        ASSERT_TRUE(VirtualFree(mem + first * page, n * page, MEM_DECOMMIT));
        ASSERT_EQ(VirtualAlloc(mem + first * page, n * page, MEM_COMMIT, PAGE_READWRITE),
                  mem + first * page);
    }
    void TearDown() override
    {
        if (mem) {
            VirtualFree(mem, 0, MEM_RELEASE);
        }
    }
    size_t page = 0;
    uint8_t *mem = nullptr;
};
