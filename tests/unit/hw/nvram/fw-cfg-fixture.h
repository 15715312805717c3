// The machine's fw_cfg device at 0x510 with 16 MiB of RAM, driven the way
// the firmware drives it: the selector and data ports, and DMA descriptors
// in guest memory whose address goes to the big-endian DMA register.
#pragma once

#include "util/osdep.h"
#include "hw/nvram/fw_cfg.h"
#include "system/access-fixture.h"
#include "system/ioport.h"

#include <string>
#include <vector>

class FwCfgTest : public MemoryAccessTest
{
  public:
    static void add_ram_for_test() { add_ram(0, 16 * MiB, "ram"); }

  protected:
    static constexpr hwaddr kDesc = 0x1000; // descriptor scratch
    static constexpr hwaddr kBuf = 0x10000; // transfer scratch

    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        static FWCfgState *made;
        if (!made) {
            add_ram(0, 16 * MiB, "ram");
            made = fw_cfg_init_io_dma(0x510, &address_space_memory);
        }
        s = made;
    }

    static void select(uint16_t key) { cpu_outw(0x510, key); }
    static std::vector<uint8_t> port_read(size_t n, uint32_t port = 0x511)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) {
            v[i] = cpu_inb(port);
        }
        return v;
    }
    // Runs one descriptor; returns the control word written back.
    static uint32_t dma(uint32_t control, uint32_t length, uint64_t address, hwaddr desc = kDesc)
    {
        FWCfgDmaAccess d = {GUINT32_TO_BE(control), GUINT32_TO_BE(length), GUINT64_TO_BE(address)};
        address_space_write(&address_space_memory, desc, MEMTXATTRS_UNSPECIFIED, &d, sizeof(d));
        cpu_outl(0x514, GUINT32_TO_BE((uint32_t)(desc >> 32)));
        cpu_outl(0x518, GUINT32_TO_BE((uint32_t)desc));
        uint32_t back = 0;
        address_space_read(&address_space_memory, desc, MEMTXATTRS_UNSPECIFIED, &back, 4);
        return GUINT32_FROM_BE(back);
    }
    static std::vector<uint8_t> ram(hwaddr addr, size_t n)
    {
        std::vector<uint8_t> v(n);
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, v.data(), n);
        return v;
    }
    static void fill(hwaddr addr, uint8_t byte, size_t n)
    {
        address_space_set(&address_space_memory, addr, byte, n, MEMTXATTRS_UNSPECIFIED);
    }
    // The directory as the firmware reads it: name -> (key, size).
    struct DirEntry {
        std::string name;
        uint16_t select;
        uint32_t size;
    };
    static std::vector<DirEntry> directory()
    {
        select(FW_CFG_FILE_DIR);
        std::vector<uint8_t> c = port_read(4);
        uint32_t count = c[0] << 24 | c[1] << 16 | c[2] << 8 | c[3];
        std::vector<DirEntry> v;
        for (uint32_t i = 0; i < count; i++) {
            std::vector<uint8_t> f = port_read(64);
            v.push_back({std::string(reinterpret_cast<char *>(&f[8])), (uint16_t)(f[4] << 8 | f[5]),
                         (uint32_t)(f[0] << 24 | f[1] << 16 | f[2] << 8 | f[3])});
        }
        return v;
    }
    static const DirEntry *find(const std::vector<DirEntry> &dir, const std::string &name)
    {
        for (const DirEntry &e : dir) {
            if (e.name == name) {
                return &e;
            }
        }
        return nullptr;
    }

    FWCfgState *s = nullptr;
};
