// The saved state of a PCI function: the configuration space checked
// against the masks on load, the INTx pin levels, the mappings rebuilt from
// a loaded image, and a whole card's state with its function row.
#include "pci-fixture.h"
#include "migration/stream-util.h"
#include "util/error.h"

#include <vector>

namespace
{
constexpr int kDevfn = PCI_DEVFN(3, 0);

std::vector<uint8_t> save_function(PCIDevice *d)
{
    return zuvo_test_save_bytes([&](ZUVOFile *f) { pci_device_save(d, f); });
}

int load_function(PCIDevice *d, const std::vector<uint8_t> &bytes, std::string *stderr_text)
{
    ZUVOFile *f = zuvo_test_input(bytes);
    testing::internal::CaptureStderr();
    int ret = pci_device_load(d, f);
    *stderr_text = testing::internal::GetCapturedStderr();
    zuvo_fclose(f);
    return ret;
}

// Offsets in the saved image: version (4 bytes), config, then four pin levels.
constexpr size_t kConfig = 4;
constexpr size_t kPins = kConfig + PCI_CONFIG_SPACE_SIZE;
} // namespace

class PciStateTest : public PciTest
{
};

TEST_F(PciStateTest, ImageLayoutAndRoundTrip)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN_BARS, kDevfn);
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0, 0xfe000000, 4);
    cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    pci_set_irq(d, 1);
    std::vector<uint8_t> bytes = save_function(d);
    ASSERT_EQ(bytes.size(), 4 + 256 + 16u);
    EXPECT_EQ(bytes[3], 2) << "format version 2";
    EXPECT_EQ(bytes[kConfig + PCI_VENDOR_ID], TEST_PCI_VENDOR & 0xff);
    // The interrupt status bit is saved clear and comes back from the pins.
    EXPECT_EQ(bytes[kConfig + PCI_STATUS] & PCI_STATUS_INTERRUPT, 0);
    EXPECT_EQ(cfg_read(kDevfn, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, PCI_STATUS_INTERRUPT);
    const std::vector<uint8_t> pins(bytes.begin() + kPins, bytes.end());
    EXPECT_EQ(pins, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Moved and disabled since: the load puts the BAR back where the image has it.
    pci_set_irq(d, 0);
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0, 0xfd000000, 4);
    cfg_write(kDevfn, PCI_COMMAND, 0, 2);
    EXPECT_EQ(pci_get_bar_addr(d, 0), PCI_BAR_UNMAPPED);
    std::string text;
    ASSERT_EQ(load_function(d, bytes, &text), 0) << text;
    EXPECT_EQ(pci_get_bar_addr(d, 0), 0xfe000000u);
    uint32_t v = 0;
    address_space_read(&address_space_memory, 0xfe000010, MEMTXATTRS_UNSPECIFIED, &v, 4);
    EXPECT_EQ(v, (TEST_PCI_BAR_TAG(0) << 24) | 0x10);
    EXPECT_EQ(d->irq_state, 1);
    EXPECT_EQ(cfg_read(kDevfn, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, PCI_STATUS_INTERRUPT);
    remove(d);
}

TEST_F(PciStateTest, IncomingConfigurationIsCheckedAgainstTheMasks)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, kDevfn);
    const std::vector<uint8_t> image = save_function(d);
    const struct {
        size_t offset;
        uint8_t value;
        int result;
        const char *printed;
    } cases[] = {
        // Vendor ID is checked and read-only.
        {kConfig + PCI_VENDOR_ID, 0x86, -EINVAL,
         "get_pci_config_device: Bad config data: i=0x0 read: 86 device: 34 cmask: ff wmask: 0 "
         "w1cmask:0"},
        // Command is writable: a different value loads.
        {kConfig + PCI_COMMAND, PCI_COMMAND_MASTER, 0, ""},
        // Unchecked read-only bytes load as they come.
        {kConfig + PCI_SUBSYSTEM_ID, 0x77, 0, ""},
        {kPins + 3, 2, -EINVAL, "irq state 2: must be 0 or 1.\n"},
        // The format version may not be newer than ours.
        {3, 3, -EINVAL, "Invalid value 3 expecting positive value <= 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<uint8_t> bytes = image;
        bytes[c.offset] = c.value;
        std::string text;
        EXPECT_EQ(load_function(d, bytes, &text), c.result);
        EXPECT_NE(text.find(c.printed), std::string::npos) << text;
        if (c.result == 0) {
            EXPECT_EQ(cfg_read(kDevfn, (int)(c.offset - kConfig), 1), c.value);
        }
    }
    EXPECT_EQ(cfg_read(kDevfn, PCI_VENDOR_ID, 2), TEST_PCI_VENDOR);
    remove(d);
}

// A short image fails to load and leaves the function's format version as
// it was, so the next whole image still loads.
TEST_F(PciStateTest, AShortImageLeavesTheVersionAlone)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, kDevfn);
    const std::vector<uint8_t> image = save_function(d);
    for (size_t len : {size_t(0), size_t(2), size_t(3), kConfig + 100, kPins + 5}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> bytes(image.begin(), image.begin() + len);
        std::string text;
        EXPECT_LT(load_function(d, bytes, &text), 0);
        EXPECT_NE(text.find("Failed to load PCIDevice state: stream error"), std::string::npos)
            << text;
        EXPECT_EQ(d->version_id, 2);
        EXPECT_EQ(load_function(d, image, &text), 0) << text;
    }
    remove(d);
}

TEST_F(PciStateTest, VersionOneImagesHaveNoPinLevels)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, kDevfn);
    std::vector<uint8_t> bytes = save_function(d);
    bytes.resize(kPins);
    bytes[3] = 1;
    d->version_id = 1;
    std::string text;
    EXPECT_EQ(load_function(d, bytes, &text), 0) << text;
    remove(d);
}

TEST_F(PciStateTest, SerialCardSavesItsFunctionAndPort)
{
    PCIDevice *d = add_ok("pci-serial", kDevfn);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
    ASSERT_STREQ(vmsd->fields[0].name, "dev");
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0, 0xc000, 4);
    cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_IO, 2);
    out(0xc000 + 7, 0x5a, 1); // scratch register
    std::vector<uint8_t> bytes = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { ASSERT_EQ(vmstate_save_state(f, vmsd, d, nullptr, &error_abort), 0); });
    EXPECT_EQ(bytes[kConfig + PCI_VENDOR_ID], 0x36);
    bytes.push_back(0); // what follows the section in a real stream

    out(0xc000 + 7, 0x00, 1);
    cfg_write(kDevfn, PCI_COMMAND, 0, 2);
    ZUVOFile *f = zuvo_test_input(bytes);
    ASSERT_EQ(vmstate_load_state(f, vmsd, d, vmsd->version_id, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(cfg_read(kDevfn, PCI_COMMAND, 2), PCI_COMMAND_IO);
    EXPECT_EQ(in(0xc000 + 7, 1), 0x5au);
    remove(d);
}
