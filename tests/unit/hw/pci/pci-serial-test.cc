// The PCI serial cards as a guest sees them: identity and BAR size through
// configuration cycles, each port's registers at its offset in BAR 0, and the
// ports' interrupts sharing INTA#.
#include "pci-fixture.h"

#include "hw/char/serial.h"
#include "migration/vmstate.h"
#include "stream-util.h"

#include <gtest/gtest.h>

namespace
{
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint16_t kIoBase = 0xc000;
constexpr int UART_IER = 1, UART_IIR = 2, UART_SCR = 7;

struct LineRecord {
    int level[4] = {};
    int changes = 0;
};
void record_line(void *opaque, int irq, int level)
{
    auto *r = static_cast<LineRecord *>(opaque);
    r->level[irq] = level;
    r->changes++;
}
int map_straight(PCIDevice *, int pin)
{
    return pin;
}

class PciSerialTest : public PciTest
{
  protected:
    void SetUp() override
    {
        PciTest::SetUp();
        pci_bus_irqs(host->bus, record_line, &lines, 4);
        pci_bus_map_irqs(host->bus, map_straight);
    }
    // Puts BAR 0 at kIoBase and turns on I/O decoding.
    void map_bar0()
    {
        cfg_write(kDevfn, PCI_BASE_ADDRESS_0, kIoBase, 4);
        cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_IO, 2);
    }
    LineRecord lines;
};
} // namespace

TEST_F(PciSerialTest, IdentityAndBarSizeOfEachCard)
{
    struct Case {
        const char *type;
        uint16_t device;
        uint32_t bar_mask; // what BAR 0 reads after all ones are written
    };
    const Case cases[] = {
        {"pci-serial", 0x0002, 0xfffffff9},    // 8 bytes
        {"pci-serial-2x", 0x0003, 0xfffffff1}, // 16 bytes
        {"pci-serial-4x", 0x0004, 0xffffffe1}, // 32 bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        PCIDevice *d = add_ok(c.type, kDevfn);
        EXPECT_EQ(cfg_read(kDevfn, PCI_VENDOR_ID, 2), 0x1b36u);
        EXPECT_EQ(cfg_read(kDevfn, PCI_DEVICE_ID, 2), c.device);
        EXPECT_EQ(cfg_read(kDevfn, PCI_REVISION_ID, 1), 1u);
        EXPECT_EQ(cfg_read(kDevfn, PCI_CLASS_DEVICE, 2), 0x0700u);
        EXPECT_EQ(cfg_read(kDevfn, PCI_CLASS_PROG, 1), 0x02u);
        EXPECT_EQ(cfg_read(kDevfn, PCI_INTERRUPT_PIN, 1), 1u);
        cfg_write(kDevfn, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
        EXPECT_EQ(cfg_read(kDevfn, PCI_BASE_ADDRESS_0, 4), c.bar_mask);
        // Unplugging frees the ports and their lines; the slot takes a new card.
        remove(d);
    }
}

TEST_F(PciSerialTest, EachPortAnswersAtItsOwnEightBytes)
{
    for (const char *type : {"pci-serial", "pci-serial-2x", "pci-serial-4x"}) {
        SCOPED_TRACE(type);
        PCIDevice *d = add_ok(type, kDevfn);
        map_bar0();
        const int ports = std::string(type) == "pci-serial" ? 1 : type[11] - '0';
        for (int p = 0; p < ports; p++) {
            out(kIoBase + 8 * p + UART_SCR, 0x40 + p, 1);
        }
        for (int p = 0; p < ports; p++) {
            EXPECT_EQ(in(kIoBase + 8 * p + UART_SCR, 1), 0x40u + p) << "port " << p + 1;
            // A UART out of reset: no interrupt pending.
            EXPECT_EQ(in(kIoBase + 8 * p + UART_IIR, 1) & 0x0f, 0x01u);
        }
        // Past the last port nothing decodes.
        EXPECT_EQ(in(kIoBase + 8 * ports + UART_SCR, 1), 0xffu);
        remove(d);
    }
}

TEST_F(PciSerialTest, OnePortRaisesIntaThroughItsLine)
{
    PCIDevice *d = add_ok("pci-serial", kDevfn);
    map_bar0();
    // Enabling the transmitter-empty interrupt with an empty transmitter
    // raises it at once.
    out(kIoBase + UART_IER, 0x02, 1);
    EXPECT_EQ(lines.level[0], 1);
    // Reading IIR while it shows transmitter-empty clears that interrupt.
    EXPECT_EQ(in(kIoBase + UART_IIR, 1) & 0x0f, 0x02u);
    EXPECT_EQ(lines.level[0], 0);
    EXPECT_EQ(cfg_read(kDevfn, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, 0u);
    out(kIoBase + UART_IER, 0x00, 1);
    out(kIoBase + UART_IER, 0x02, 1);
    EXPECT_EQ(lines.level[0], 1);
    EXPECT_NE(cfg_read(kDevfn, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, 0u);
    out(kIoBase + UART_IER, 0x00, 1);
    EXPECT_EQ(lines.level[0], 0);
    // The Interrupt Disable bit withholds the pin from the bus.
    cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_INTX_DISABLE, 2);
    out(kIoBase + UART_IER, 0x02, 1);
    EXPECT_EQ(lines.level[0], 0);
    remove(d);
}

TEST_F(PciSerialTest, SharedIntaStaysUpWhileAnyPortHoldsIt)
{
    PCIDevice *d = add_ok("pci-serial-4x", kDevfn);
    map_bar0();
    out(kIoBase + 0 * 8 + UART_IER, 0x02, 1); // port 1 raises
    EXPECT_EQ(lines.level[0], 1);
    out(kIoBase + 2 * 8 + UART_IER, 0x02, 1); // port 3 raises too
    out(kIoBase + 2 * 8 + UART_IER, 0x00, 1); // and lowers again
    EXPECT_EQ(lines.level[0], 1) << "port 1 still holds INTA#";
    out(kIoBase + 0 * 8 + UART_IER, 0x00, 1);
    EXPECT_EQ(lines.level[0], 0);
    // Port 4 alone drives the pin as well.
    out(kIoBase + 3 * 8 + UART_IER, 0x02, 1);
    EXPECT_EQ(lines.level[0], 1);
    out(kIoBase + 3 * 8 + UART_IER, 0x00, 1);
    EXPECT_EQ(lines.level[0], 0);
    remove(d);
}

TEST_F(PciSerialTest, PropertiesOfOneAndMultiPortCards)
{
    // The one-port card carries the UART's own properties; a bad one stops
    // realize with the UART's error and leaves the slot free.
    DeviceState *dev = zdev_new("pci-serial");
    EXPECT_TRUE(object_property_set_int(OBJECT(dev), "addr", kDevfn, &error_abort));
    EXPECT_TRUE(object_property_set_uint(OBJECT(dev), "baudbase", 0, &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize_and_unref(dev, BUS(host->bus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "baudbase must not be 0");
    error_free(err);
    EXPECT_EQ(pci_find_device(host->bus, 0, kDevfn), nullptr);

    struct Case {
        const char *type;
        const char *prop;
        bool present;
    };
    const Case cases[] = {
        {"pci-serial", "chardev", true},      {"pci-serial", "wakeup", true},
        {"pci-serial-2x", "chardev1", true},  {"pci-serial-2x", "chardev2", true},
        {"pci-serial-2x", "chardev3", false}, {"pci-serial-2x", "baudbase", false},
        {"pci-serial-4x", "chardev4", true},  {"pci-serial-4x", "chardev5", false},
        {"pci-serial-4x", "wakeup", false},
    };
    for (const Case &c : cases) {
        Object *o = OBJECT(zdev_new(c.type));
        EXPECT_EQ(object_property_find(o, c.prop) != nullptr, c.present) << c.type << " " << c.prop;
        object_unref(o);
    }
}

TEST_F(PciSerialTest, TwoPortCardKeepsItsAbsentSlotsInResetState)
{
    PCIDevice *d = add_ok("pci-serial-2x", kDevfn);
    map_bar0();
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "pci-serial-multi");

    // What a stream might bring for ports 3 and 4 of a two-port card.
    auto *slots =
        reinterpret_cast<SerialState *>(object_resolve_path_component(OBJECT(d), "serial[0]"));
    ASSERT_NE(slots, nullptr);
    SerialState *absent = slots + 2;
    absent->lcr = 0x83;
    absent->ier = 0x0f;
    absent->lsr = 0;
    // The saved state's own description says where the levels are.
    const VMStateField *level_field = vmsd->fields;
    while (level_field->name && strcmp(level_field->name, "level")) {
        level_field++;
    }
    ASSERT_NE(level_field->name, nullptr);
    uint32_t *level =
        reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(d) + level_field->offset);
    level[3] = 1;
    ASSERT_EQ(vmsd->post_load(d, 1), 0);
    EXPECT_EQ(absent->lcr, 0u);
    EXPECT_EQ(absent->ier, 0u);
    EXPECT_EQ(absent->iir, 0x01u);
    EXPECT_EQ(absent->lsr, 0x60u);
    EXPECT_EQ(level[3], 0u);
    // A present port's state is the stream's to set and stays.
    slots[1].scr = 0x5a;
    ASSERT_EQ(vmsd->pre_save(d), 0);
    EXPECT_EQ(in(kIoBase + 8 + UART_SCR, 1), 0x5au);
    remove(d);
}

// Each card's whole state goes out and comes back: every port's scratch
// register as the guest wrote it.
TEST_F(PciSerialTest, EachCardSavesAndLoadsItsPorts)
{
    const struct {
        const char *type;
        unsigned ports;
    } cases[] = {{"pci-serial", 1}, {"pci-serial-2x", 2}, {"pci-serial-4x", 4}};
    for (const auto &c : cases) {
        PCIDevice *d = add_ok(c.type, kDevfn);
        map_bar0();
        const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
        for (unsigned i = 0; i < c.ports; i++) {
            out(kIoBase + 8 * i + UART_SCR, 0x40 + i, 1);
        }
        std::vector<uint8_t> saved = zuvo_test_save_bytes(
            [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, d, nullptr, &error_abort); });
        for (unsigned i = 0; i < c.ports; i++) {
            out(kIoBase + 8 * i + UART_SCR, 0, 1);
        }
        ZUVOFile *f = zuvo_test_input(saved);
        Error *err = nullptr;
        EXPECT_EQ(vmstate_load_state(f, vmsd, d, vmsd->version_id, &err), 0)
            << c.type << ": " << (err ? error_get_pretty(err) : "");
        error_free(err);
        zuvo_fclose(f);
        for (unsigned i = 0; i < c.ports; i++) {
            EXPECT_EQ(in(kIoBase + 8 * i + UART_SCR, 1), 0x40u + i) << c.type << " port " << i;
        }
        remove(d);
    }
}

// A two-port card's stream ends with the fields of its two unused slots
// (eleven bytes each, no subsection) and the four interrupt levels.  A
// timer subsection placed after a used port's fields loads; after an unused
// slot's, which has no timer, the stream is refused.
TEST_F(PciSerialTest, TwoPortCardRefusesTimerStateForAnUnusedSlot)
{
    PCIDevice *d = add_ok("pci-serial-2x", kDevfn);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
    auto *slots =
        reinterpret_cast<SerialState *>(object_resolve_path_component(OBJECT(d), "serial[0]"));
    ASSERT_NE(slots, nullptr);
    slots[1].poll_msl = -1;
    std::vector<uint8_t> saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, d, nullptr, &error_abort); });
    constexpr size_t kSlot = 11, kLevels = 16;
    ASSERT_GT(saved.size(), 2 * kSlot + kLevels);
    // Marker, counted name, version 1, poll_msl 1 and a timer not armed.
    const char name[] = "serial/poll";
    const size_t len = sizeof(name) - 1;
    const uint8_t version_and_poll[8] = {0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<uint8_t> poll(2 + len + sizeof(version_and_poll) + 8, 0xff);
    poll[0] = VMS_SUBSECTION_MARKER;
    poll[1] = uint8_t(len);
    memcpy(&poll[2], name, len);
    memcpy(&poll[2 + len], version_and_poll, sizeof(version_and_poll));
    const struct {
        size_t before_end;
        bool loads;
    } cases[] = {{2 * kSlot + kLevels, true}, {kSlot + kLevels, false}};
    for (const auto &c : cases) {
        std::vector<uint8_t> b = saved;
        b.insert(b.end() - long(c.before_end), poll.begin(), poll.end());
        slots[1].poll_msl = -1;
        ZUVOFile *f = zuvo_test_input(b);
        Error *err = nullptr;
        testing::internal::CaptureStderr();
        int ret = vmstate_load_state(f, vmsd, d, vmsd->version_id, &err);
        testing::internal::GetCapturedStderr();
        if (c.loads) {
            EXPECT_EQ(ret, 0) << (err ? error_get_pretty(err) : "");
            EXPECT_EQ(slots[1].poll_msl, 1);
        } else {
            EXPECT_NE(ret, 0);
            ASSERT_NE(err, nullptr);
            EXPECT_NE(strstr(error_get_pretty(err), "timer state for an unused port"), nullptr)
                << error_get_pretty(err);
        }
        error_free(err);
        zuvo_fclose(f);
    }
    remove(d);
}
