// Shared set-up of the boot tests: guest RAM, a fresh fw_cfg device per
// test (read back item by item, as the option ROMs would), the ROM list in
// a transaction that is dropped again, and fixtures assembled with nasm
// from fixtures/ into the test's temporary directory.
#pragma once

#include "util/osdep.h"
#include "hw/acpi/peer-run.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/loader.h"
#include "hw/nvram/fw_cfg.h"
#include "system/access-fixture.h"
#include "util/error.h"
#include "test-util.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// 64 MiB of guest RAM at 0, once per process, for every fixture here.
inline void boot_test_ram()
{
    static bool added;
    if (!added) {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_ram(mr, nullptr, "ram", 64 * MiB, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0, mr);
        added = true;
    }
}

class BootFwCfgTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        boot_test_ram();
        rom_transaction_begin();
        fw = new_fw_cfg();
    }
    void TearDown() override
    {
        drop_fw_cfg();
        rom_transaction_end(false);
        MemoryAccessTest::TearDown();
    }

    // fw_cfg allows one device at a time: the old one leaves the tree but
    // stays referenced (its items point into buffers the loaders own).
    static FWCfgState *new_fw_cfg()
    {
        DeviceState *dev = zdev_new(TYPE_FW_CFG_IO);
        FWCfgState *s = FW_CFG(dev);
        s->dma_as = &address_space_memory;
        object_property_add_child(zdev_get_machine(), TYPE_FW_CFG, OBJECT(dev));
        EXPECT_TRUE(sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort));
        return s;
    }
    void drop_fw_cfg()
    {
        static std::vector<FWCfgState *> *kept = new std::vector<FWCfgState *>;
        object_ref(OBJECT(fw));
        object_unparent(OBJECT(fw));
        kept->push_back(fw);
        fw = nullptr;
    }
    void reset_fw_cfg()
    {
        drop_fw_cfg();
        rom_transaction_end(false);
        rom_transaction_begin();
        fw = new_fw_cfg();
    }

    std::vector<uint8_t> item(uint16_t key) const
    {
        const FWCfgEntry &e = fw->entries[0][key];
        return e.data ? std::vector<uint8_t>(e.data, e.data + e.len) : std::vector<uint8_t>{};
    }
    uint32_t item32(uint16_t key) const
    {
        std::vector<uint8_t> v = item(key);
        EXPECT_EQ(v.size(), 4u) << "item 0x" << std::hex << key;
        return v.size() == 4 ? le32(v, 0) : 0xdeadbeef;
    }
    std::string item_string(uint16_t key) const
    {
        std::vector<uint8_t> v = item(key);
        EXPECT_TRUE(!v.empty() && v.back() == 0) << "item 0x" << std::hex << key;
        return v.empty() ? "" : std::string(reinterpret_cast<const char *>(v.data()));
    }
    std::vector<uint8_t> file(const std::string &name) const
    {
        uint32_t count = fw->files ? GUINT32_FROM_BE(fw->files->count) : 0;
        for (uint32_t i = 0; i < count; i++) {
            if (name == fw->files->f[i].name) {
                return item(GUINT16_FROM_BE(fw->files->f[i].select));
            }
        }
        ADD_FAILURE() << "no fw_cfg file " << name;
        return {};
    }
    static uint16_t le16(const std::vector<uint8_t> &v, size_t off)
    {
        EXPECT_LE(off + 2, v.size());
        return off + 2 <= v.size() ? (uint16_t)(v[off] | v[off + 1] << 8) : 0xdead;
    }
    static uint32_t le32(const std::vector<uint8_t> &v, size_t off)
    {
        EXPECT_LE(off + 4, v.size());
        if (off + 4 > v.size()) {
            return 0xdeadbeef;
        }
        return (uint32_t)v[off] | (uint32_t)v[off + 1] << 8 | (uint32_t)v[off + 2] << 16 |
               (uint32_t)v[off + 3] << 24;
    }

    // Assembles fixtures/ASM with DEFINES into OUT (in the temporary directory).
    static std::string nasm_fixture(const std::string &asm_name, const std::string &out,
                                    const std::vector<std::string> &defines)
    {
        std::vector<std::string> args = {"nasm", "-f", "bin", "-o", out};
        args.insert(args.end(), defines.begin(), defines.end());
        args.push_back(zuvo_test_source_path("tests/unit/hw_i386_boot/fixtures/" + asm_name));
        PeerResult r = peer_run(args);
        EXPECT_TRUE(r.ran && r.status == 0) << r.out;
        return out;
    }
    static std::string sparse_file(const std::string &name, off_t size)
    {
        FILE *f = fopen(name.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(ftruncate(fileno(f), size), 0);
            fclose(f);
        }
        return name;
    }
    static void write_file(const std::string &name, const std::vector<uint8_t> &b)
    {
        peer_write_file(name, b.data(), b.size());
    }

    FWCfgState *fw = nullptr;
};
