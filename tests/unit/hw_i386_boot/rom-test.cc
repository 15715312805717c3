// The option ROMs the build assembles into pc-bios/: what the BIOS checks
// before it runs one (signature, whole 512-byte blocks named in byte 2, a
// zero byte sum) and, for the bootable ones, a PnP header whose checksum
// holds and whose bootstrap entry lies inside the image.
#include "util/osdep.h"
#include "hw/acpi/peer-run.h"
#include "test-util.h"

#include <gtest/gtest.h>
#include <numeric>
#include <string>

namespace
{

struct RomCase {
    const char *name;
    bool bootable;
};

const RomCase kRoms[] = {
    {"linuxboot_dma.bin", true},
    {"multiboot_dma.bin", true},
    {"pvh.bin", true},
    {"kvmvapic.bin", false},
};

TEST(OptionRoms, BuiltSignedAndSized)
{
    for (const RomCase &c : kRoms) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rom =
            peer_read_file(zuvo_test_build_path(std::string("pc-bios/") + c.name));
        ASSERT_FALSE(rom.empty()) << "not built";
        EXPECT_EQ(rom.size() % 512, 0u);
        EXPECT_EQ(rom[0], 0x55);
        EXPECT_EQ(rom[1], 0xaa);
        EXPECT_EQ(rom[2] * 512u, rom.size());
        EXPECT_EQ(std::accumulate(rom.begin(), rom.end(), 0u) % 256, 0u);
        if (!c.bootable) {
            continue;
        }
        size_t pnp = rom[0x1a] | rom[0x1b] << 8;
        ASSERT_LT(pnp + 32, rom.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&rom[pnp]), 4), "$PnP");
        EXPECT_EQ(std::accumulate(rom.begin() + pnp, rom.begin() + pnp + rom[pnp + 5] * 16, 0u) %
                      256,
                  0u);
        size_t bev = rom[pnp + 0x1a] | rom[pnp + 0x1b] << 8;
        EXPECT_GT(bev, pnp);
        EXPECT_LT(bev, rom.size());
        size_t product = rom[pnp + 0x10] | rom[pnp + 0x11] << 8;
        ASSERT_LT(product, rom.size());
        EXPECT_NE(rom[product], 0) << "no product name";
    }
}

} // namespace
