// The capability list, option ROMs (file sizing, the ROM BAR, ID patching of
// a shared default image, short and crafted files) and the class names and
// paths of a function.
#include "pci-fixture.h"
#include "test-util.h"

#include <fstream>
#include <numeric>
#include <vector>

class PciCapTest : public PciTest
{
  protected:
    static std::string write_file(const char *name, const std::vector<uint8_t> &bytes)
    {
        std::string path = zuvo_test_tmpdir() + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
        return path;
    }
    // A ROM image with the magic, a PCI data structure at PCIR and a valid checksum.
    static std::vector<uint8_t> rom_image(size_t size, uint16_t pcir, uint16_t vendor,
                                          uint16_t device)
    {
        std::vector<uint8_t> img(size, 0x11);
        img[0] = 0x55;
        img[1] = 0xaa;
        img[0x18] = (uint8_t)pcir;
        img[0x19] = (uint8_t)(pcir >> 8);
        memcpy(&img[pcir], "PCIR", 4);
        pci_set_word(&img[pcir + 4], vendor);
        pci_set_word(&img[pcir + 6], device);
        img[6] = 0;
        img[6] = (uint8_t)-std::accumulate(img.begin(), img.end(), 0);
        return img;
    }
    // Creates a function with the ROM options; null with MSG set when realize fails.
    PCIDevice *add_rom(const char *type, int devfn, const char *romfile, int64_t romsize,
                       std::string *msg)
    {
        DeviceState *dev = zdev_new(type);
        EXPECT_TRUE(object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort));
        if (romfile) {
            EXPECT_TRUE(object_property_set_str(OBJECT(dev), "romfile", romfile, &error_abort));
        }
        if (romsize >= 0) {
            EXPECT_TRUE(object_property_set_uint(OBJECT(dev), "romsize", romsize, &error_abort));
        }
        Error *err = nullptr;
        if (!zdev_realize_and_unref(dev, BUS(host->bus), &err)) {
            *msg = error_get_pretty(err);
            error_free(err);
            return nullptr;
        }
        return PCI_DEVICE(dev);
    }
    std::vector<uint8_t> read_rom_through_bar(int devfn, size_t len)
    {
        cfg_write(devfn, PCI_ROM_ADDRESS, 0xfe000001, 4);
        cfg_write(devfn, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
        std::vector<uint8_t> out(len);
        EXPECT_EQ(address_space_read(&address_space_memory, 0xfe000000, MEMTXATTRS_UNSPECIFIED,
                                     out.data(), len),
                  MEMTX_OK);
        cfg_write(devfn, PCI_COMMAND, 0, 2);
        return out;
    }
};

TEST_F(PciCapTest, FirstFitPlacementAndListOrder)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
    EXPECT_EQ(pci_add_capability(d, 0x05, 0, 8, &error_abort), 0x40);
    EXPECT_EQ(pci_add_capability(d, 0x09, 0, 10, &error_abort), 0x48);
    EXPECT_EQ(pci_add_capability(d, 0x11, 0, 4, &error_abort), 0x54);

    // Newest first: 0x34 -> 0x54 -> 0x48 -> 0x40 -> end, read as a guest walks it.
    EXPECT_TRUE(cfg_read(PCI_DEVFN(3, 0), PCI_STATUS, 2) & PCI_STATUS_CAP_LIST);
    std::vector<std::pair<int, int>> chain;
    for (int at = cfg_read(PCI_DEVFN(3, 0), PCI_CAPABILITY_LIST, 1); at;
         at = cfg_read(PCI_DEVFN(3, 0), at + 1, 1)) {
        chain.push_back({at, (int)cfg_read(PCI_DEVFN(3, 0), at, 1)});
    }
    EXPECT_EQ(chain, (std::vector<std::pair<int, int>>{{0x54, 0x11}, {0x48, 0x09}, {0x40, 0x05}}));
    EXPECT_EQ(pci_find_capability(d, 0x09), 0x48);
    EXPECT_EQ(pci_find_capability(d, 0x10), 0);

    // Capability bytes are read-only unless the writer opens them.
    cfg_write(PCI_DEVFN(3, 0), 0x44, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), 0x44, 4), 0u);
    remove(d);
}

TEST_F(PciCapTest, OverlapIsRefusedAndDeletionReopensTheSpace)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
    ASSERT_EQ(pci_add_capability(d, 0x05, 0x40, 8, &error_abort), 0x40);
    Error *err = nullptr;
    EXPECT_EQ(pci_add_capability(d, 0x09, 0x44, 8, &err), -EINVAL);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "0000:00:00:03.0 Attempt to add PCI capability 9 at "
                                        "offset 44 overlaps existing capability 40 at offset 44");
    error_free(err);
    // Next to it is fine.
    EXPECT_EQ(pci_add_capability(d, 0x09, 0x48, 4, &error_abort), 0x48);

    pci_del_capability(d, 0x09, 4);
    EXPECT_EQ(pci_find_capability(d, 0x09), 0);
    EXPECT_TRUE(cfg_read(PCI_DEVFN(3, 0), PCI_STATUS, 2) & PCI_STATUS_CAP_LIST);
    pci_del_capability(d, 0x05, 8);
    EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), PCI_STATUS, 2) & PCI_STATUS_CAP_LIST, 0u);
    EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), PCI_CAPABILITY_LIST, 1), 0u);
    cfg_write(PCI_DEVFN(3, 0), 0x40, 0x12345678, 4);
    EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), 0x40, 4), 0x12345678u);
    // Deleting an absent capability changes nothing.
    pci_del_capability(d, 0x05, 8);

    // The power-management capability reuses the freed space.
    EXPECT_EQ(pci_pm_init(d, 0, &error_abort), 0x40);
    EXPECT_EQ(d->pm_cap, 0x40);
    EXPECT_TRUE(d->cap_present & ZUVO_PCI_CAP_PM);
    remove(d);
}

TEST_F(PciCapTest, UserRomIsSizedAndMappedThroughTheRomBar)
{
    std::vector<uint8_t> img = rom_image(100000, 0x1c, 0x8086, 0x1234);
    std::string path = write_file("big.rom", img);
    std::string msg;
    PCIDevice *d = add_rom(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0), path.c_str(), -1, &msg);
    ASSERT_NE(d, nullptr) << msg;
    EXPECT_EQ(d->romsize, 128u * 1024);
    cfg_write(PCI_DEVFN(3, 0), PCI_ROM_ADDRESS, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), PCI_ROM_ADDRESS, 4), 0xfffe0001u);
    // A user's ROM is used as it is: no ID patching.
    EXPECT_EQ(read_rom_through_bar(PCI_DEVFN(3, 0), 64),
              std::vector<uint8_t>(img.begin(), img.begin() + 64));
    remove(d);

    static const struct {
        const char *what;
        int64_t file_size; // -1: no file at all
        int64_t romsize;
        const char *message; // %s is the file name
    } failures[] = {
        {"larger than romsize", 100000, 65536,
         "romfile \"%s\" (100000 bytes) is too large for ROM size 65536"},
        {"empty", 0, -1, "romfile \"%s\" is empty"},
        {"missing", -1, -1, "failed to find romfile \"%s\""},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.what);
        std::string file = zuvo_test_tmpdir() + "/absent.rom";
        if (f.file_size >= 0) {
            file = write_file("case.rom", std::vector<uint8_t>((size_t)f.file_size));
        }
        EXPECT_EQ(add_rom(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0), file.c_str(), f.romsize, &msg),
                  nullptr);
        g_autofree char *want = g_strdup_printf(f.message, file.c_str());
        EXPECT_EQ(msg, want);
    }
    // Every failure undid the function: the slot is free again.
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(3, 0)], nullptr);
}

TEST_F(PciCapTest, DefaultRomGetsTheFunctionsIdsWithItsChecksumKept)
{
    std::vector<uint8_t> img = rom_image(4096, 0x40, 0x8086, 0x100e);
    g_strlcpy(test_pci_default_rom, write_file("default.rom", img).c_str(),
              sizeof(test_pci_default_rom));
    std::string msg;
    PCIDevice *d = add_rom(TYPE_TEST_PCI_FN_ROM, PCI_DEVFN(4, 0), nullptr, -1, &msg);
    ASSERT_NE(d, nullptr) << msg;
    std::vector<uint8_t> seen = read_rom_through_bar(PCI_DEVFN(4, 0), img.size());
    EXPECT_EQ(pci_get_word(&seen[0x44]), TEST_PCI_VENDOR);
    EXPECT_EQ(pci_get_word(&seen[0x46]), TEST_PCI_DEVICE);
    EXPECT_EQ((uint8_t)std::accumulate(seen.begin(), seen.end(), 0), 0) << "8-bit sum kept";
    // Only the IDs and the checksum byte changed.
    for (size_t i = 0; i < img.size(); i++) {
        if (i != 6 && (i < 0x44 || i >= 0x48)) {
            ASSERT_EQ(seen[i], img[i]) << i;
        }
    }
    remove(d);
}

TEST_F(PciCapTest, ShortAndCraftedDefaultRomsAreLeftAlone)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
    std::vector<uint8_t> good = rom_image(64, 0x1c, 0x8086, 0x100e);
    auto with = [&](size_t size, uint16_t ptr, const char *sig) {
        std::vector<uint8_t> v(good.begin(), good.begin() + std::min(size, good.size()));
        v.resize(size);
        if (size >= 0x1a) {
            pci_set_word(&v[0x18], ptr);
        }
        if (sig && (size_t)ptr + 4 <= size) {
            memcpy(&v[ptr], sig, 4);
        }
        return v;
    };
    static const struct {
        const char *what;
        size_t size;
        uint16_t ptr;
        const char *sig;
    } cases[] = {
        {"magic only", 2, 0, nullptr},
        {"ten bytes", 10, 0, nullptr},
        {"pointer's high byte missing", 0x19, 0, nullptr},
        {"pointer past the end", 64, 0xfff0, nullptr},
        {"structure cut in its device ID", 0x22, 0x1c, "PCIR"},
        {"structure ends at the file's end", 0x24, 0x1c, "PCIR"},
        {"wrong signature", 64, 0x1c, "RICP"},
        {"pointer at the header", 64, 0x00, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> v = with(c.size, c.ptr, c.sig);
        // Exactly the file's bytes on the heap, so the sanitizer sees any overrun.
        uint8_t *buf = g_new(uint8_t, c.size);
        memcpy(buf, v.data(), c.size);
        pci_patch_ids(d, buf, (uint32_t)c.size);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.size), v);
        g_free(buf);
    }
    // Through realize: a 10-byte default image gets a 16-byte ROM and stays as it was.
    remove(d);
    std::vector<uint8_t> tiny = with(10, 0, nullptr);
    g_strlcpy(test_pci_default_rom, write_file("tiny.rom", tiny).c_str(),
              sizeof(test_pci_default_rom));
    std::string msg;
    d = add_rom(TYPE_TEST_PCI_FN_ROM, PCI_DEVFN(4, 0), nullptr, -1, &msg);
    ASSERT_NE(d, nullptr) << msg;
    EXPECT_EQ(d->romsize, 16u);
    std::vector<uint8_t> seen = read_rom_through_bar(PCI_DEVFN(4, 0), 10);
    EXPECT_EQ(seen, tiny);
    remove(d);
}

TEST_F(PciCapTest, BridgeWithARomFileIsRefused)
{
    std::string path = write_file("bridge.rom", rom_image(512, 0x1c, 0x1b36, 1));
    std::string msg;
    EXPECT_EQ(add_rom(TYPE_TEST_PCI_BRIDGE_FN, PCI_DEVFN(5, 0), path.c_str(), -1, &msg), nullptr);
    EXPECT_EQ(msg, "PCI bridges cannot have an option ROM (romfile \"" + path + "\")");
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(5, 0)], nullptr);
}

TEST_F(PciCapTest, ClassNamesAndPaths)
{
    static const struct {
        uint16_t class_;
        int devfn;
        const char *desc, *fw_path, *dev_path;
    } cases[] = {
        {0x0380, PCI_DEVFN(2, 0), "Display controller", "display@2", "0000:00:02.0"},
        {0x0300, PCI_DEVFN(2, 0), "VGA controller", "display@2", "0000:00:02.0"},
        {0x0200, PCI_DEVFN(3, 1), "Ethernet controller", "ethernet@3,1", "0000:00:03.1"},
        {0x0106, PCI_DEVFN(0x1e, 0), "SATA controller", "pci1234,11e8@1e", "0000:00:1e.0"},
        {0x00ff, PCI_DEVFN(5, 7), nullptr, "pci1234,11e8@5,7", "0000:00:05.7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fw_path);
        PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, c.devfn);
        pci_set_word(d->config + PCI_CLASS_DEVICE, c.class_);
        EXPECT_STREQ(get_class_desc(c.class_)->desc, c.desc);
        g_autofree char *fw = pcibus_get_fw_dev_path(DEVICE(d));
        g_autofree char *dev = pcibus_get_dev_path(DEVICE(d));
        EXPECT_STREQ(fw, c.fw_path);
        EXPECT_STREQ(dev, c.dev_path);
        remove(d);
    }
}
