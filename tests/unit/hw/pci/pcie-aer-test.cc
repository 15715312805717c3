// Advanced error reporting on test Express hierarchies: the capability's
// registers and masks, errors injected on an endpoint and their messages
// walking up through one or two port levels to a root port, the guest
// clearing and re-reading queued headers, and the root port's interrupt
// by MSI-X, MSI or INTx.  Registers below 0x100 go through 0xCF8/0xCFC,
// the capability through the host's extended-space path.
#include "pci-fixture.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/core/zdev.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error.h"

#include <vector>

namespace
{
constexpr int kRootDevfn = PCI_DEVFN(2, 0);
constexpr uint16_t kAer = TEST_PCIE_AER_CAP;

// MSI and MSI-X messages by their data, in order of delivery.
std::vector<uint32_t> messages;
void record_message(PCIDevice *, MSIMessage msg)
{
    messages.push_back(msg.data);
}
int intx_level;
void record_irq(void *, int, int level)
{
    intx_level = level;
}
int map_pin(PCIDevice *, int pin)
{
    return pin;
}
} // namespace

class PcieAerTest : public PciTest
{
  protected:
    const char *root_bus_type() override { return TYPE_PCIE_BUS; }
    void SetUp() override
    {
        PciTest::SetUp();
        msi_nonbroken = true;
        messages.clear();
        intx_level = 0;
        pci_bus_irqs(host->bus, record_irq, nullptr, 4);
        pci_bus_map_irqs(host->bus, map_pin);
    }
    void TearDown() override
    {
        if (root) {
            remove(root);
        }
        PciTest::TearDown();
    }

    // Root port at 00:02.0 over bus 1; with LEVELS 2 a downstream port at
    // 01:00.0 over bus 2; the endpoint at LEVELS:00.0.
    void build(int levels, uint16_t ep_log_max = PCIE_AER_LOG_MAX_DEFAULT)
    {
        DeviceState *dev = zdev_new(TYPE_TEST_PCIE_AER_ROOT_PORT);
        object_property_set_int(OBJECT(dev), "addr", kRootDevfn, &error_abort);
        ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(host->bus), &error_abort));
        root = PCI_DEVICE(dev);
        root->msi_trigger = record_message;
        cfg(0, kRootDevfn, PCI_SECONDARY_BUS, 1, 1);
        cfg(0, kRootDevfn, PCI_SUBORDINATE_BUS, levels, 1);
        PCIBus *bus = &PCI_BRIDGE(root)->sec_bus;
        if (levels == 2) {
            down = realize_on(TYPE_TEST_PCIE_AER_DOWN_PORT, bus, PCIE_AER_LOG_MAX_DEFAULT);
            cfg(1, 0, PCI_SECONDARY_BUS, 2, 1);
            cfg(1, 0, PCI_SUBORDINATE_BUS, 2, 1);
            bus = &PCI_BRIDGE(down)->sec_bus;
        }
        ep = realize_on(TYPE_TEST_PCIE_AER_EP, bus, ep_log_max);
        ep_bus = levels;
    }
    static PCIDevice *realize_on(const char *type, PCIBus *bus, uint16_t log_max)
    {
        DeviceState *dev = zdev_new(type);
        object_property_set_int(OBJECT(dev), "addr", 0, &error_abort);
        object_property_set_uint(OBJECT(dev), "aer_log_max", log_max, &error_abort);
        EXPECT_TRUE(zdev_realize_and_unref(dev, BUS(bus), &error_abort));
        PCIDevice *d = PCI_DEVICE(dev);
        d->msi_trigger = record_message;
        return d;
    }
    static void cfg(int bus, int devfn, int reg, uint32_t v, unsigned len)
    {
        out(0xcf8, cfg_addr(bus, devfn, reg), 4);
        out(0xcfc + (reg & 3), v, len);
    }
    static uint32_t cfg_get(int bus, int devfn, int reg, unsigned len)
    {
        out(0xcf8, cfg_addr(bus, devfn, reg), 4);
        return in(0xcfc + (reg & 3), len);
    }
    static uint32_t ext(PCIDevice *d, uint32_t reg)
    {
        return pci_host_config_read_common(d, kAer + reg, PCIE_CONFIG_SPACE_SIZE, 4);
    }
    static void ext_set(PCIDevice *d, uint32_t reg, uint32_t v, int len = 4)
    {
        pci_host_config_write_common(d, kAer + reg, PCIE_CONFIG_SPACE_SIZE, v, len);
    }
    // Device Control of D's Express capability, written as a guest does.
    static void devctl(PCIDevice *d, uint16_t v)
    {
        pci_host_config_write_common(d, d->exp.exp_cap + PCI_EXP_DEVCTL, PCIE_CONFIG_SPACE_SIZE, v,
                                     2);
    }
    static uint16_t devsta(PCIDevice *d)
    {
        return (uint16_t)pci_host_config_read_common(d, d->exp.exp_cap + PCI_EXP_DEVSTA,
                                                     PCIE_CONFIG_SPACE_SIZE, 2);
    }
    static uint16_t word(PCIDevice *d, int reg)
    {
        return (uint16_t)pci_host_config_read_common(d, reg, PCIE_CONFIG_SPACE_SIZE, 2);
    }
    static void set_word(PCIDevice *d, int reg, uint16_t v)
    {
        pci_host_config_write_common(d, reg, PCIE_CONFIG_SPACE_SIZE, v, 2);
    }
    int inject(PCIDevice *d, const char *name, uint16_t extra_flags = 0)
    {
        PCIEAERErr err = {};
        bool cor = false;
        EXPECT_EQ(pcie_aer_parse_error_string(name, &err.status, &cor), 0) << name;
        err.flags = (uint16_t)((cor ? PCIE_AER_ERR_IS_CORRECTABLE : 0) | extra_flags);
        err.source_id = pci_requester_id(d);
        return pcie_aer_inject_error(d, &err);
    }
    // Every function on the way reports every severity and the ports forward.
    void open_path(PCIDevice *d)
    {
        for (; d; d = pci_get_bus(d)->parent_dev) {
            devctl(d, PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE |
                          PCI_EXP_DEVCTL_URRE);
            if (d != ep) {
                set_word(d, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_SERR);
            }
        }
    }

    PCIDevice *root = nullptr, *down = nullptr, *ep = nullptr;
    int ep_bus = 0;
};

TEST_F(PcieAerTest, CapabilityRegistersAndMasks)
{
    build(1);
    EXPECT_EQ(ext(ep, 0) & 0xffff, (uint32_t)PCI_EXT_CAP_ID_ERR);
    EXPECT_EQ((ext(ep, 0) >> 16) & 0xf, (uint32_t)PCI_ERR_VER);
    // Initial values of the table.
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_STATUS), 0u);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_MASK), 0x02400000u);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_SEVER), 0x00462030u);
    EXPECT_EQ(ext(ep, PCI_ERR_COR_MASK), 0xe000u);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP), 0x2a0u);
    // Write masks: all ones stick only on the writable bits.
    struct {
        uint32_t reg, written, reads;
    } const rows[] = {
        {PCI_ERR_UNCOR_MASK, 0xffffffff, 0x03fff030}, {PCI_ERR_UNCOR_SEVER, 0xffffffff, 0x03fff030},
        {PCI_ERR_COR_MASK, 0xffffffff, 0xf1c1},       {PCI_ERR_CAP, 0xffffffff, 0x2a0 | 0x540},
        {PCI_ERR_HEADER_LOG, 0xffffffff, 0},          {PCI_ERR_ROOT_COMMAND, 0xffffffff, 0},
    };
    for (const auto &r : rows) {
        ext_set(ep, r.reg, r.written);
        EXPECT_EQ(ext(ep, r.reg), r.reads) << std::hex << r.reg;
    }
    // The root port's own registers are writable / write-1-to-clear there.
    ext_set(root, PCI_ERR_ROOT_COMMAND, 0xffffffff);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_COMMAND), 7u);
    // Ports: SERR Enable in Bridge Control writable, Signaled System Error W1C.
    set_word(root, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_SERR);
    EXPECT_EQ(word(root, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_SERR, PCI_BRIDGE_CTL_SERR);
    EXPECT_EQ(root->w1cmask[PCI_STATUS + 1] & 0x40, 0x40);
}

TEST_F(PcieAerTest, LogSizeZeroAndTheUncorrectableMaskProperty)
{
    // No log: no Multiple Header Recording.
    build(1, 0);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP), 0xa0u);
    ext_set(ep, PCI_ERR_CAP, 0xffffffff);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP), 0xa0u | 0x140u);
    // Without "x-pcie-err-unc-mask" the mask register is 0 and read-only.
    DeviceState *dev = zdev_new(TYPE_TEST_PCIE_AER_EP);
    object_property_set_int(OBJECT(dev), "addr", PCI_DEVFN(4, 0), &error_abort);
    object_property_set_bool(OBJECT(dev), "x-pcie-err-unc-mask", false, &error_abort);
    ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(host->bus), &error_abort));
    PCIDevice *d = PCI_DEVICE(dev);
    EXPECT_EQ(ext(d, PCI_ERR_UNCOR_MASK), 0u);
    ext_set(d, PCI_ERR_UNCOR_MASK, 0xffffffff);
    EXPECT_EQ(ext(d, PCI_ERR_UNCOR_MASK), 0u);
    remove(d);
}

TEST_F(PcieAerTest, LogCapacityAbove128IsRefused)
{
    DeviceState *dev = zdev_new(TYPE_TEST_PCIE_AER_EP);
    object_property_set_int(OBJECT(dev), "addr", PCI_DEVFN(4, 0), &error_abort);
    object_property_set_uint(OBJECT(dev), "aer_log_max", 129, &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize_and_unref(dev, BUS(host->bus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Invalid aer_log_max 129. The max number of aer log is 128");
    error_free(err);
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(4, 0)], nullptr);
    // 128 itself fits.
    dev = zdev_new(TYPE_TEST_PCIE_AER_EP);
    object_property_set_int(OBJECT(dev), "addr", PCI_DEVFN(4, 0), &error_abort);
    object_property_set_uint(OBJECT(dev), "aer_log_max", 128, &error_abort);
    ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(host->bus), &error_abort));
    remove(PCI_DEVICE(dev));
}

TEST_F(PcieAerTest, ErrorNamesAreExactAndStatusesNeedOneSupportedBit)
{
    uint32_t status = 0;
    bool cor = true;
    struct {
        const char *name;
        uint32_t status;
        bool cor;
    } const names[] = {
        {"DLP", 0x10, false},
        {"SDN", 0x20, false},
        {"POISON_TLP", 0x1000, false},
        {"FCP", 0x2000, false},
        {"COMP_TIME", 0x4000, false},
        {"COMP_ABORT", 0x8000, false},
        {"UNX_COMP", 0x10000, false},
        {"RX_OVER", 0x20000, false},
        {"MALF_TLP", 0x40000, false},
        {"ECRC", 0x80000, false},
        {"UNSUP", 0x100000, false},
        {"ACSV", 0x200000, false},
        {"INTN", 0x400000, false},
        {"MCBTLP", 0x800000, false},
        {"ATOP_EBLOCKED", 0x1000000, false},
        {"TLP_PRF_BLOCKED", 0x2000000, false},
        {"RCVR", 0x1, true},
        {"BAD_TLP", 0x40, true},
        {"BAD_DLLP", 0x80, true},
        {"REP_ROLL", 0x100, true},
        {"REP_TIMER", 0x1000, true},
        {"ADV_NONFATAL", 0x2000, true},
        {"INTERNAL", 0x4000, true},
        {"HL_OVERFLOW", 0x8000, true},
    };
    for (const auto &n : names) {
        ASSERT_EQ(pcie_aer_parse_error_string(n.name, &status, &cor), 0) << n.name;
        EXPECT_EQ(status, n.status) << n.name;
        EXPECT_EQ(cor, n.cor) << n.name;
    }
    for (const char *bad : {"dlp", "Dlp", "DLP ", "", "HL_OVERFLOWX"}) {
        EXPECT_EQ(pcie_aer_parse_error_string(bad, &status, &cor), -EINVAL) << bad;
    }

    build(1);
    PCIEAERErr err = {};
    err.status = 0x30; // two uncorrectable bits
    EXPECT_EQ(pcie_aer_inject_error(ep, &err), -EINVAL);
    err.status = 0x2; // not a supported uncorrectable bit
    EXPECT_EQ(pcie_aer_inject_error(ep, &err), -EINVAL);
    err.status = 0x10; // uncorrectable only, asked as correctable
    err.flags = PCIE_AER_ERR_IS_CORRECTABLE;
    EXPECT_EQ(pcie_aer_inject_error(ep, &err), -EINVAL);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_STATUS), 0u);
    EXPECT_EQ(ext(ep, PCI_ERR_COR_STATUS), 0u);
    // A conventional function is refused as not implemented.
    PCIDevice *conv = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(5, 0));
    err.status = 0x1;
    EXPECT_EQ(pcie_aer_inject_error(conv, &err), -ENOSYS);
    remove(conv);
}

TEST_F(PcieAerTest, UnsupportedRequestWithoutEnablesRecordsButSendsNothing)
{
    build(1);
    set_word(root, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_SERR);
    devctl(root, 0xf);
    ext_set(root, PCI_ERR_ROOT_COMMAND, 7);
    devctl(ep, PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE); // no UR reporting, SERR clear
    ASSERT_EQ(inject(ep, "UNSUP", PCIE_AER_ERR_HEADER_VALID), 0);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_STATUS), 0x100000u);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 20u) << "logged";
    EXPECT_EQ(devsta(ep), PCI_EXP_DEVSTA_NFED | PCI_EXP_DEVSTA_URD);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f, 0u) << "no message";
    EXPECT_EQ(word(ep, PCI_STATUS) & PCI_STATUS_SIG_SYSTEM_ERROR, 0);
    // With SERR Enable the same error goes up as non-fatal.
    set_word(ep, PCI_COMMAND, PCI_COMMAND_SERR);
    ext_set(ep, PCI_ERR_UNCOR_STATUS, 0x100000);
    ASSERT_EQ(inject(ep, "UNSUP"), 0);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f,
              (uint32_t)(PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_NONFATAL_RCV));
}

TEST_F(PcieAerTest, AdvisoryPoisonedTlpIsLoggedAndSentAsCorrectable)
{
    build(1);
    open_path(ep);
    ext_set(ep, PCI_ERR_COR_MASK, 0); // Advisory Non-Fatal unmasked
    ASSERT_EQ(ext(ep, PCI_ERR_UNCOR_SEVER) & PCI_ERR_UNC_POISON_TLP, 0u) << "non-fatal";
    PCIEAERErr err = {};
    err.status = PCI_ERR_UNC_POISON_TLP;
    err.source_id = pci_requester_id(ep);
    err.flags = PCIE_AER_ERR_MAYBE_ADVISORY | PCIE_AER_ERR_HEADER_VALID;
    err.header[0] = 0x11223344;
    err.header[3] = 0xa0b0c0d0;
    ASSERT_EQ(pcie_aer_inject_error(ep, &err), 0);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_STATUS), (uint32_t)PCI_ERR_UNC_POISON_TLP);
    EXPECT_EQ(ext(ep, PCI_ERR_COR_STATUS), (uint32_t)PCI_ERR_COR_ADV_NONFATAL);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 12u);
    // The header as on the link: each dword byte-swapped.
    EXPECT_EQ(ext(ep, PCI_ERR_HEADER_LOG), 0x44332211u);
    EXPECT_EQ(ext(ep, PCI_ERR_HEADER_LOG + 12), 0xd0c0b0a0u);
    EXPECT_EQ(devsta(ep), PCI_EXP_DEVSTA_CED);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f, (uint32_t)PCI_ERR_ROOT_COR_RCV);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_ERR_SRC), (uint32_t)pci_requester_id(ep));
    // A prefix is logged only with End-End TLP Prefix support.
    uint8_t *devcap2 = ep->config + ep->exp.exp_cap + PCI_EXP_DEVCAP2;
    pci_set_long(devcap2, pci_get_long(devcap2) & ~PCI_EXP_DEVCAP2_EE_PREFIX);
    ext_set(ep, PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_POISON_TLP);
    err.flags |= PCIE_AER_ERR_TLP_PREFIX_PRESENT;
    err.prefix[0] = 0x01020304;
    ASSERT_EQ(pcie_aer_inject_error(ep, &err), 0);
    EXPECT_EQ(ext(ep, PCI_ERR_TLP_PREFIX_LOG), 0u);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_TLP, 0u);
    ext_set(ep, PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_POISON_TLP);
    pci_set_long(devcap2, pci_get_long(devcap2) | PCI_EXP_DEVCAP2_EE_PREFIX);
    ASSERT_EQ(pcie_aer_inject_error(ep, &err), 0);
    EXPECT_EQ(ext(ep, PCI_ERR_TLP_PREFIX_LOG), 0x04030201u);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_TLP, (uint32_t)PCI_ERR_CAP_TLP);
}

TEST_F(PcieAerTest, FullLogOverflowsIntoHeaderLogOverflow)
{
    build(1, 2);
    open_path(ep);
    ext_set(ep, PCI_ERR_CAP, PCI_ERR_CAP_MHRE);
    ext_set(ep, PCI_ERR_COR_MASK, 0); // Header Log Overflow unmasked
    // The first is logged, the next two queue, the fourth finds the queue full.
    const char *errors[] = {"DLP", "SDN", "ECRC", "MALF_TLP"};
    for (const char *e : errors) {
        ASSERT_EQ(inject(ep, e, PCIE_AER_ERR_HEADER_VALID), 0) << e;
    }
    EXPECT_EQ(ep->exp.aer_log.log_num, 2);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 4u) << "DLP stays logged";
    EXPECT_EQ(ext(ep, PCI_ERR_COR_STATUS), (uint32_t)PCI_ERR_COR_HL_OVERFLOW);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_STATUS), 0x10u | 0x20u | 0x80000u | 0x40000u);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f,
              (uint32_t)(PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_UNCOR_RCV |
                         PCI_ERR_ROOT_MULTI_UNCOR_RCV | PCI_ERR_ROOT_FIRST_FATAL |
                         PCI_ERR_ROOT_FATAL_RCV | PCI_ERR_ROOT_NONFATAL_RCV));

    // Clearing a queued error's bit does not stick while the first is uncleared.
    ext_set(ep, PCI_ERR_UNCOR_STATUS, 0x20);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_STATUS) & 0x20, 0x20u);
    // Clearing the logged one brings the next record into the log.
    ext_set(ep, PCI_ERR_UNCOR_STATUS, 0x10);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 5u) << "SDN logged next";
    EXPECT_EQ(ep->exp.aer_log.log_num, 1);
    ext_set(ep, PCI_ERR_UNCOR_STATUS, 0x20);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 19u) << "ECRC";
    EXPECT_EQ(ep->exp.aer_log.log_num, 0);
    // Clearing the last one empties the log.
    ext_set(ep, PCI_ERR_UNCOR_STATUS, 0xfffffff);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 0u);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_STATUS), 0u);

    // Without Multiple Header Recording an uncleared error's queue is dropped.
    ext_set(ep, PCI_ERR_CAP, PCI_ERR_CAP_MHRE);
    ASSERT_EQ(inject(ep, "DLP"), 0);
    ASSERT_EQ(inject(ep, "SDN"), 0);
    EXPECT_EQ(ep->exp.aer_log.log_num, 1);
    ext_set(ep, PCI_ERR_CAP, 0);
    EXPECT_EQ(ep->exp.aer_log.log_num, 0);
}

TEST_F(PcieAerTest, SecondCorrectableMessageKeepsTheFirstSource)
{
    build(2);
    open_path(ep);
    ext_set(ep, PCI_ERR_COR_MASK, 0);
    ext_set(down, PCI_ERR_COR_MASK, 0);
    ASSERT_EQ(inject(ep, "BAD_TLP"), 0);
    uint16_t first = pci_requester_id(ep);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f, (uint32_t)PCI_ERR_ROOT_COR_RCV);
    ASSERT_EQ(inject(down, "RCVR"), 0);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f,
              (uint32_t)(PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_MULTI_COR_RCV));
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_ERR_SRC), (uint32_t)first);
    EXPECT_NE(pci_requester_id(down), first);
    // An uncorrectable source goes in the upper half.
    ASSERT_EQ(inject(down, "COMP_TIME"), 0);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_ERR_SRC), first | ((uint32_t)pci_requester_id(down) << 16));
}

// Each stop of the walk through one and two port levels: the message goes
// out of the endpoint and every register on the way shows how far it came.
TEST_F(PcieAerTest, MessageWalkStops)
{
    // kEpSerrOnly: no reporting enable on the endpoint, SERR Enable in its
    // Command register: the message leaves the injection and the endpoint
    // signals a system error, but its walk ends there.
    enum Stop {
        kNone,
        kEpDevctl,
        kEpSerrOnly,
        kDownBridgeSerr,
        kDownDevctl,
        kRootBridgeSerr,
        kRootDevctl
    };
    struct {
        int levels;
        Stop closed;
        bool reaches_down, reaches_root;
    } const rows[] = {
        {1, kNone, false, true},
        {1, kEpDevctl, false, false},
        {1, kEpSerrOnly, false, false},
        {2, kEpSerrOnly, false, false},
        {1, kRootBridgeSerr, false, false},
        {1, kRootDevctl, false, false},
        {2, kNone, true, true},
        {2, kDownBridgeSerr, false, false},
        {2, kDownDevctl, false, false},
        {2, kRootBridgeSerr, true, false},
        {2, kRootDevctl, true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.levels << " levels, closed " << r.closed);
        build(r.levels);
        open_path(ep);
        switch (r.closed) {
        case kEpDevctl:
            devctl(ep, 0);
            break;
        case kEpSerrOnly:
            devctl(ep, 0);
            set_word(ep, PCI_COMMAND, PCI_COMMAND_SERR);
            break;
        case kDownBridgeSerr:
            set_word(down, PCI_BRIDGE_CONTROL, 0);
            break;
        case kDownDevctl:
            devctl(down, 0);
            break;
        case kRootBridgeSerr:
            set_word(root, PCI_BRIDGE_CONTROL, 0);
            break;
        case kRootDevctl:
            devctl(root, 0);
            break;
        case kNone:
            break;
        }
        ASSERT_EQ(inject(ep, "DLP"), 0);
        bool ep_sent = r.closed != kEpDevctl;
        EXPECT_EQ((word(ep, PCI_STATUS) & PCI_STATUS_SIG_SYSTEM_ERROR) != 0, ep_sent);
        if (down) {
            // The downstream port saw it on its secondary side when it came that far.
            EXPECT_EQ((word(down, PCI_SEC_STATUS) & PCI_SEC_STATUS_RCV_SYSTEM_ERROR) != 0,
                      ep_sent && r.closed != kEpSerrOnly);
            EXPECT_EQ((word(down, PCI_STATUS) & PCI_STATUS_SIG_SYSTEM_ERROR) != 0, r.reaches_down);
        }
        EXPECT_EQ((ext(root, PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_FATAL_RCV) != 0, r.reaches_root);
        if (r.reaches_root) {
            EXPECT_EQ(ext(root, PCI_ERR_ROOT_ERR_SRC) >> 16, (uint32_t)pci_requester_id(ep));
        }
        remove(root);
        root = down = ep = nullptr;
    }
}

TEST_F(PcieAerTest, CorrectableMaskedOrNotEnabledStaysOnTheFunction)
{
    build(1);
    open_path(ep);
    // Masked by default: status only.
    ASSERT_EQ(inject(ep, "INTERNAL"), 0);
    EXPECT_EQ(ext(ep, PCI_ERR_COR_STATUS), (uint32_t)PCI_ERR_COR_INTERNAL);
    EXPECT_EQ(devsta(ep), PCI_EXP_DEVSTA_CED);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f, 0u);
    // Unmasked but correctable reporting off.
    devctl(ep, PCI_EXP_DEVCTL_NFERE);
    ASSERT_EQ(inject(ep, "RCVR"), 0);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f, 0u);
    // A masked uncorrectable error sets its status and nothing else.
    open_path(ep);
    ASSERT_EQ(inject(ep, "INTN"), 0);
    EXPECT_EQ(ext(ep, PCI_ERR_UNCOR_STATUS), (uint32_t)PCI_ERR_UNC_INTN);
    EXPECT_EQ(ext(ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 0u) << "not logged";
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f, 0u);
}

// The root interrupt: MSI-X first, else MSI, else INTx; once, when newly
// enabled, whether by a message or by the guest's Root Error Command write.
TEST_F(PcieAerTest, RootInterruptByMsixMsiOrIntx)
{
    enum Kind { kMsix, kMsi, kIntx };
    for (Kind kind : {kMsix, kMsi, kIntx}) {
        SCOPED_TRACE(kind);
        build(1);
        messages.clear();
        intx_level = 0;
        // The message number of the one MSI vector, or of the second MSI-X vector.
        unsigned vector = kind == kMsix ? 1 : 0;
        pcie_aer_root_set_vector(root, vector);
        EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) >> 27, vector);
        if (kind == kMsix) {
            // The guest unmasks vector 1 with data 0x4b and enables MSI-X.
            pci_set_long(root->msix_table + PCI_MSIX_ENTRY_SIZE + 8, 0x4b);
            pci_set_long(root->msix_table + PCI_MSIX_ENTRY_SIZE + PCI_MSIX_ENTRY_VECTOR_CTRL, 0);
            cfg(0, kRootDevfn, root->msix_cap + PCI_MSIX_FLAGS, PCI_MSIX_FLAGS_ENABLE, 2);
        } else if (kind == kMsi) {
            cfg(0, kRootDevfn, root->msi_cap + PCI_MSI_ADDRESS_LO, 0xfee00000, 4);
            cfg(0, kRootDevfn, root->msi_cap + 12, 0x60, 2); // data of a 64-bit capability
            cfg(0, kRootDevfn, root->msi_cap + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE, 2);
        }
        std::vector<uint32_t> once = kind == kMsix  ? std::vector<uint32_t>{0x4b}
                                     : kind == kMsi ? std::vector<uint32_t>{0x60}
                                                    : std::vector<uint32_t>{};
        open_path(ep);
        ext_set(root, PCI_ERR_ROOT_COMMAND, PCI_ERR_ROOT_CMD_FATAL_EN);
        ASSERT_EQ(inject(ep, "DLP"), 0);
        EXPECT_EQ(messages, once);
        EXPECT_EQ(intx_level, kind == kIntx);
        // A second fatal message finds one already pending: no new interrupt.
        ASSERT_EQ(inject(ep, "SDN"), 0);
        EXPECT_EQ(messages, once);
        // The guest disables, then re-enables: the pending one interrupts again
        // (with INTx the line follows the enable).
        ext_set(root, PCI_ERR_ROOT_COMMAND, 0);
        EXPECT_EQ(intx_level, 0);
        EXPECT_EQ(messages, once);
        ext_set(root, PCI_ERR_ROOT_COMMAND, PCI_ERR_ROOT_CMD_FATAL_EN);
        EXPECT_EQ(intx_level, kind == kIntx);
        if (kind != kIntx) {
            EXPECT_EQ(messages, (std::vector<uint32_t>{once[0], once[0]}));
        }
        // Enabling another command while one is enabled does not interrupt again.
        ext_set(root, PCI_ERR_ROOT_COMMAND, 7);
        EXPECT_EQ(messages.size(), kind == kIntx ? 0u : 2u);
        // Reset clears the command.
        device_cold_reset(DEVICE(root));
        EXPECT_EQ(ext(root, PCI_ERR_ROOT_COMMAND), 0u);
        remove(root);
        root = down = ep = nullptr;
    }
}

// The monitor command through the command table, as typed at the monitor.
// The monitor runs it only on a ready machine, and a machine stays ready:
// the rows run in a child process, which reports every mismatch.
TEST_F(PcieAerTest, CommandByNameOrNumberAndEachRefusal)
{
    build(1);
    DEVICE(ep)->id = g_strdup("ep0");
    DEVICE(root)->id = g_strdup("rp0");
    PCIDevice *conv = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(5, 0));
    DEVICE(conv)->id = g_strdup("plain");
    open_path(ep);
    ext_set(ep, PCI_ERR_COR_MASK, 0);

    struct Row {
        const char *cmdline, *out;
        uint32_t cor, uncor; // the endpoint's status registers after it
    };
    static const Row rows[] = {
        {"pcie_aer_inject_error nosuch DLP", "Error: device 'nosuch' not found\n", 0, 0},
        {"pcie_aer_inject_error plain DLP", "Error: device 'plain' is not a PCIe device\n", 0, 0},
        {"pcie_aer_inject_error ep0 dlp", "Error: invalid error status value 'dlp'\n", 0, 0},
        {"pcie_aer_inject_error ep0 0x10z", "Error: invalid error status value '0x10z'\n", 0, 0},
        {"pcie_aer_inject_error -c ep0 RCVR", "Error: -c is only valid with numeric error status\n",
         0, 0},
        {"pcie_aer_inject_error ep0 0x30", "Error: failed to inject error: Invalid argument\n", 0,
         0},
        {"pcie_aer_inject_error ep0 DLP", "OK id: ep0 root bus: 0000:00, bus: 1 devfn: 0.0\n", 0,
         0x10},
        // Octal 0100 is 0x40: a correctable Bad TLP with -c.
        {"pcie_aer_inject_error -c ep0 0100", "OK id: ep0 root bus: 0000:00, bus: 1 devfn: 0.0\n",
         0x40, 0x10},
        {"pcie_aer_inject_error -a ep0 POISON_TLP 1 2 3 4",
         "OK id: ep0 root bus: 0000:00, bus: 1 devfn: 0.0\n", 0x2040, 0x1010},
        // Decimal, on the root port itself.
        {"pcie_aer_inject_error rp0 4096", "OK id: rp0 root bus: 0000:00, bus: 0 devfn: 2.0\n",
         0x2040, 0x1010},
    };
    auto run_rows = [&] {
        for (MachineInitPhase p :
             {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
              PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
            if (!phase_check(p)) {
                phase_advance(p);
            }
        }
        bool bad = false;
        for (const Row &r : rows) {
            MonitorHMP *mon = monitor_hmp_new_detached();
            handle_hmp_command(mon, r.cmdline);
            g_autofree char *out = monitor_hmp_take_output(mon);
            object_unref(OBJECT(mon));
            std::string text = out ? out : "";
            for (size_t at; (at = text.find("\r\n")) != std::string::npos;) {
                text.erase(at, 1);
            }
            uint32_t cor = ext(ep, PCI_ERR_COR_STATUS), uncor = ext(ep, PCI_ERR_UNCOR_STATUS);
            if (text != r.out || cor != r.cor || uncor != r.uncor) {
                fprintf(stderr, "%s: printed '%s', status %#x/%#x\n", r.cmdline, text.c_str(), cor,
                        uncor);
                bad = true;
            }
        }
        if (ext(root, PCI_ERR_UNCOR_STATUS) != PCI_ERR_UNC_POISON_TLP) {
            fprintf(stderr, "the root port's status is %#x\n", ext(root, PCI_ERR_UNCOR_STATUS));
            bad = true;
        }
        fflush(stderr);
        _exit(bad ? 1 : 0);
    };
    EXPECT_EXIT(run_rows(), testing::ExitedWithCode(0), "^$");
    remove(conv);
}

// An Express function without the capability: its Device Control and Status
// count as 0, so the status written back holds only this error's bits and
// no reporting enable lets a message out.
TEST_F(PcieAerTest, FunctionWithoutTheCapability)
{
    build(1);
    open_path(ep);
    remove(ep);
    DeviceState *dev = zdev_new(TYPE_TEST_PCIE_EP);
    object_property_set_int(OBJECT(dev), "addr", 0, &error_abort);
    ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(&PCI_BRIDGE(root)->sec_bus), &error_abort));
    ep = PCI_DEVICE(dev);
    devctl(ep, 0xf);
    ASSERT_EQ(ep->exp.aer_cap, 0);
    ASSERT_EQ(inject(ep, "DLP"), 0);
    EXPECT_EQ(devsta(ep), PCI_EXP_DEVSTA_FED) << "fatal by the default list";
    ASSERT_EQ(inject(ep, "RCVR"), 0);
    EXPECT_EQ(devsta(ep), PCI_EXP_DEVSTA_CED) << "the earlier bit is not kept";
    ASSERT_EQ(inject(ep, "COMP_TIME"), 0);
    EXPECT_EQ(devsta(ep), PCI_EXP_DEVSTA_NFED);
    EXPECT_EQ(ext(root, PCI_ERR_ROOT_STATUS) & 0x7f, 0u) << "no message";
    // With SERR Enable an uncorrectable error is sent; on its way up every
    // function's own Device Control counts, the endpoint's included.
    set_word(ep, PCI_COMMAND, PCI_COMMAND_SERR);
    ASSERT_EQ(inject(ep, "DLP"), 0);
    EXPECT_NE(word(ep, PCI_STATUS) & PCI_STATUS_SIG_SYSTEM_ERROR, 0);
    EXPECT_EQ(
        ext(root, PCI_ERR_ROOT_STATUS) & 0x7f,
        (uint32_t)(PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_FIRST_FATAL | PCI_ERR_ROOT_FATAL_RCV));
}
