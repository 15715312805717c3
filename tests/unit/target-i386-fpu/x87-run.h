// Translated x87 code over real guest RAM: the translator's blocks run in
// the IR interpreter while the helpers that take a linear address (FLDT,
// FSAVE, FXSAVE ...) reach the same page through the CPU's address space.
// Code sits at 0x10000000 (fetched from the case's bytes), data at
// 0x20000000, paging off, flat segments at CPL 3.
#pragma once

#include "target-i386-translate/run-fixture.h"
#include "system/access-fixture.h"
#include "accel-tlb/tlb-cpu.h"
#include "system/address-spaces.h"
#include "target/i386/fpu-helper.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

constexpr uint32_t X87_DATA = GUEST_DATA;
constexpr uint32_t X87_DATA_PAGE = 0x1000;

class X87RunTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        static bool ram_added;
        if (!ram_added) {
            add_ram(X87_DATA, X87_DATA_PAGE, "x87-test-ram");
            ram_added = true;
        }
        run = std::make_unique<GuestRun>();
        CPUState *cs = &run->cpu->parent_obj;
        cpu_address_space_init(cs, 0, "cpu-memory", get_system_memory());
        cpu_address_space_init(cs, 1, "cpu-smm", get_system_memory());
        tlb_init(cs);
        env = run->env;
        clear_data();
    }
    void TearDown() override
    {
        CPUState *cs = &run->cpu->parent_obj;
        tlb_destroy(cs);
        cpu_destroy_address_spaces(cs);
        run.reset();
        MemoryAccessTest::TearDown();
    }

    void clear_data()
    {
        uint8_t zero[X87_DATA_PAGE] = {};
        write_data(0, zero, sizeof(zero));
    }
    void write_data(uint32_t ofs, const void *p, unsigned n)
    {
        ASSERT_EQ(address_space_write(&address_space_memory, X87_DATA + ofs, MEMTXATTRS_UNSPECIFIED,
                                      p, n),
                  MEMTX_OK);
    }
    void read_data(uint32_t ofs, void *p, unsigned n)
    {
        ASSERT_EQ(
            address_space_read(&address_space_memory, X87_DATA + ofs, MEMTXATTRS_UNSPECIFIED, p, n),
            MEMTX_OK);
    }
    template <typename T> T data_at(uint32_t ofs)
    {
        T v{};
        read_data(ofs, &v, sizeof(v));
        return v;
    }

    // Runs CODE from its start to its end or the first exception; the
    // raised vector or -1.
    int run_code(const std::vector<uint8_t> &code, int max_insns = 1)
    {
        run->code = code;
        run->max_insns = max_insns;
        env->eip = run->code_base;
        env->old_exception = -1;
        TcgInterpMemory mem;
        mem.load = [](uint64_t addr, MemOpIdx oi) -> uint64_t {
            MemOp mo = get_memop(oi);
            uint8_t b[8] = {};
            unsigned size = 1u << (mo & MO_SIZE);
            EXPECT_EQ(
                address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, size),
                MEMTX_OK)
                << "load at " << std::hex << addr;
            uint64_t v = 0;
            memcpy(&v, b, size);
            return v;
        };
        mem.store = [](uint64_t addr, uint64_t val, MemOpIdx oi) {
            MemOp mo = get_memop(oi);
            unsigned size = 1u << (mo & MO_SIZE);
            EXPECT_EQ(address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &val,
                                          size),
                      MEMTX_OK)
                << "store at " << std::hex << addr;
        };
        run->vector = -1;
        for (int n = 0; n < 100000 && env->eip != run->code_base + run->code.size(); n++) {
            if (!run->run_block(&mem)) {
                return run->vector;
            }
        }
        return -1;
    }

    // The bytes nasm makes of SOURCE (32-bit code at the code address).
    static std::vector<uint8_t> assemble(const std::string &source)
    {
        static int n;
        std::string base = zuvo_test_tmpdir() + "/x87-case" + std::to_string(n++);
        {
            std::ofstream f(base + ".asm");
            f << "bits 32\norg 0x10000000\n%define D 0x20000000\n" << source << "\n";
        }
        std::string cmd = "nasm -f bin -o " + base + ".bin " + base + ".asm";
        EXPECT_EQ(system(cmd.c_str()), 0) << source;
        std::ifstream in(base + ".bin", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<GuestRun> run;
    CPUX86State *env = nullptr;
};
