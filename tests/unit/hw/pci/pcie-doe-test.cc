// Data object exchange on a test endpoint, driven through the host's
// extended-space path as a guest's driver drives it: discovery, a request
// of the wrong length, narrow accesses, running past the response, Abort,
// the mailbox overflow, a response too large for what is left of the read
// mailbox, and the completion interrupt by MSI and MSI-X.
#include "pci-fixture.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_doe.h"
#include "util/error.h"
#include "util/log.h"

#include <vector>

namespace
{
constexpr int kDevfn = PCI_DEVFN(4, 0);
constexpr uint32_t kCap = TEST_PCIE_DOE_CAP;
constexpr uint32_t kDiscovery = 0x00000001; // vendor 0x0001, type 0

std::vector<uint32_t> messages;
void record_message(PCIDevice *, MSIMessage msg)
{
    messages.push_back(msg.data);
}
} // namespace

class PcieDoeTest : public PciTest
{
  protected:
    const char *root_bus_type() override { return TYPE_PCIE_BUS; }
    void SetUp() override
    {
        PciTest::SetUp();
        msi_nonbroken = true;
        messages.clear();
        d = add_ok(TYPE_TEST_PCIE_DOE_EP, kDevfn);
        d->msi_trigger = record_message;
    }
    void TearDown() override
    {
        remove(d);
        PciTest::TearDown();
    }
    uint32_t get(uint32_t reg, int len = 4)
    {
        return pci_host_config_read_common(d, kCap + reg, PCIE_CONFIG_SPACE_SIZE, len);
    }
    void set(uint32_t reg, uint32_t v, int len = 4)
    {
        pci_host_config_write_common(d, kCap + reg, PCIE_CONFIG_SPACE_SIZE, v, len);
    }
    void request(std::initializer_list<uint32_t> dwords)
    {
        for (uint32_t dw : dwords) {
            set(PCI_EXP_DOE_WR_DATA_MBOX, dw);
        }
        set(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_GO | (get(PCI_EXP_DOE_CTRL) & 2));
    }
    // The response dwords while Data Object Ready stays set, at most MAX.
    std::vector<uint32_t> response(size_t max = 8)
    {
        std::vector<uint32_t> out;
        while (out.size() < max && (get(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_READY)) {
            out.push_back(get(PCI_EXP_DOE_RD_DATA_MBOX));
            set(PCI_EXP_DOE_RD_DATA_MBOX, 0);
        }
        return out;
    }
    std::vector<uint32_t> discover(uint8_t index)
    {
        request({kDiscovery, 3, index});
        return response();
    }

    PCIDevice *d = nullptr;
};

TEST_F(PcieDoeTest, CapabilityAndDiscoveryOfEveryIndex)
{
    EXPECT_EQ(pci_host_config_read_common(d, kCap, PCIE_CONFIG_SPACE_SIZE, 4) & 0xfffff,
              (uint32_t)(PCI_EXT_CAP_ID_DOE | (PCI_DOE_VER << 16)));
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_DOE), kCap);
    EXPECT_EQ(get(PCI_EXP_DOE_CAP), PCI_EXP_DOE_CAP_INTR_SUPP) << "interrupt, vector 0";
    EXPECT_EQ(get(PCI_EXP_DOE_CTRL), 0u);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), 0u);
    // Index 0 describes discovery, then the two protocols in order; the
    // next index wraps to 0 after the last, and past the table it is all ones.
    struct {
        uint8_t index;
        uint32_t entry;
    } const rows[] = {
        {0, 0x01000001}, {1, 0x02011234}, {2, 0x00021234}, {3, 0x04ffffff}, {255, 0x00ffffff},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(discover(r.index), (std::vector<uint32_t>{kDiscovery, 3, r.entry}))
            << (int)r.index;
        EXPECT_EQ(get(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_ERROR, 0u);
    }
    // Only bits 7:0 of dword 2 are the index.
    EXPECT_EQ(discover((uint8_t)0x101), (std::vector<uint32_t>{kDiscovery, 3, 0x02011234}));
    // Another protocol by its header: echo.
    request({0x00011234, 4, 0xdead, 0xbeef});
    EXPECT_EQ(response(), (std::vector<uint32_t>{0x00011234, 4, 0xdead, 0xbeef}));
}

TEST_F(PcieDoeTest, RequestsThatFailLeaveNothing)
{
    struct {
        std::vector<uint32_t> req;
        const char *what;
    } const rows[] = {
        {{kDiscovery, 4, 0}, "length 4 with 3 dwords written"},
        {{kDiscovery, 2}, "a discovery request of 2 dwords"},
        {{kDiscovery}, "1 dword"},
        {{0x00031234, 2}, "a protocol nobody handles"},
        {{}, "nothing written"},
    };
    for (const auto &r : rows) {
        for (uint32_t dw : r.req) {
            set(PCI_EXP_DOE_WR_DATA_MBOX, dw);
        }
        set(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_GO);
        EXPECT_EQ(get(PCI_EXP_DOE_STATUS), 0u) << r.what;
        EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX), 0u) << r.what;
        // The write mailbox was emptied: a good request works right after.
        EXPECT_EQ(discover(0), (std::vector<uint32_t>{kDiscovery, 3, 0x01000001})) << r.what;
    }
}

TEST_F(PcieDoeTest, NarrowAccessesPastTheEndAndAbort)
{
    request({kDiscovery, 3, 0});
    ASSERT_EQ(get(PCI_EXP_DOE_STATUS), PCI_EXP_DOE_STATUS_READY);
    // A 2-byte read of the read mailbox gives 0; a 4-byte read the dword.
    EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX, 2), 0u);
    EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX + 2, 2), 0u);
    EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX), kDiscovery);
    // A 2-byte write does not advance.
    set(PCI_EXP_DOE_RD_DATA_MBOX, 0, 2);
    EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX), kDiscovery);
    // Narrow register reads are shifted and masked.
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS + 3, 1), 0x80u);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS + 2, 2), 0x8000u);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS, 1), 0u);
    for (int i = 0; i < 3; i++) {
        set(PCI_EXP_DOE_RD_DATA_MBOX, 0);
    }
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), 0u) << "all read: Ready clears";
    // One advance too many: DOE Error, which blocks Go until Abort.
    set(PCI_EXP_DOE_RD_DATA_MBOX, 0);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), PCI_EXP_DOE_STATUS_ERROR);
    request({kDiscovery, 3, 0});
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), PCI_EXP_DOE_STATUS_ERROR);
    EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX), 0u);
    set(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_ABORT);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), 0u);
    EXPECT_EQ(discover(1), (std::vector<uint32_t>{kDiscovery, 3, 0x02011234}));
    // Abort in the middle of a response drops the rest.
    request({kDiscovery, 3, 0});
    set(PCI_EXP_DOE_RD_DATA_MBOX, 0);
    set(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_ABORT | PCI_EXP_DOE_CTRL_GO);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), 0u) << "Abort wins over Go";
    EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX), 0u);
    // An access that crosses a register boundary is ignored and reads 0.
    set(PCI_EXP_DOE_CTRL + 2, PCI_EXP_DOE_CTRL_INTR_EN, 4);
    EXPECT_EQ(get(PCI_EXP_DOE_CTRL), 0u);
    EXPECT_EQ(get(PCI_EXP_DOE_CAP + 1, 4), 0u);
    // Abort, Go, the mailboxes and the capabilities never read back.
    set(PCI_EXP_DOE_CAP, 0xffffffff);
    EXPECT_EQ(get(PCI_EXP_DOE_CAP), PCI_EXP_DOE_CAP_INTR_SUPP);
    EXPECT_EQ(get(PCI_EXP_DOE_WR_DATA_MBOX), 0u);
}

TEST_F(PcieDoeTest, OneByteControlWriteKeepsTheUnshiftedValue)
{
    // 0x02 into byte 1 is placed as 0x0200 and stays 0x02 in byte 0: Interrupt Enable.
    set(PCI_EXP_DOE_CTRL + 1, 0x02, 1);
    EXPECT_EQ(get(PCI_EXP_DOE_CTRL), PCI_EXP_DOE_CTRL_INTR_EN);
    // A write to a later byte without bit 1 leaves the enable alone ...
    set(PCI_EXP_DOE_CTRL + 2, 0x00, 1);
    EXPECT_EQ(get(PCI_EXP_DOE_CTRL), PCI_EXP_DOE_CTRL_INTR_EN);
    // ... one starting at byte 0 clears it.
    set(PCI_EXP_DOE_CTRL, 0x00, 1);
    EXPECT_EQ(get(PCI_EXP_DOE_CTRL), 0u);
    // Go in the top byte alone.
    set(PCI_EXP_DOE_WR_DATA_MBOX, kDiscovery);
    set(PCI_EXP_DOE_WR_DATA_MBOX, 3);
    set(PCI_EXP_DOE_WR_DATA_MBOX, 0);
    set(PCI_EXP_DOE_CTRL + 3, 0x80, 1);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), PCI_EXP_DOE_STATUS_READY);
}

TEST_F(PcieDoeTest, WriteMailboxOverflowIsAGuestError)
{
    zuvo_set_log(LOG_GUEST_ERROR, &error_abort);
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < PCI_DOE_DW_SIZE_MAX; i++) {
        set(PCI_EXP_DOE_WR_DATA_MBOX, i ? i : kDiscovery);
    }
    std::string before = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    set(PCI_EXP_DOE_WR_DATA_MBOX, 7);
    std::string log = testing::internal::GetCapturedStderr();
    zuvo_set_log(0, &error_abort);
    EXPECT_EQ(before, "");
    EXPECT_EQ(log, "Mailbox write length (262144) overflow\n");
    // The write mailbox was emptied (the dword that overflowed is dropped too).
    EXPECT_EQ(discover(0), (std::vector<uint32_t>{kDiscovery, 3, 0x01000001}));
}

// A response that does not fit in what is left of the read mailbox is never
// stored: the request fails as a failed request does.
TEST_F(PcieDoeTest, ResponseLargerThanTheRoomLeftFails)
{
    // The whole-mailbox object fits an empty read mailbox exactly.
    request({0x00021234, 2});
    ASSERT_EQ(get(PCI_EXP_DOE_STATUS), PCI_EXP_DOE_STATUS_READY);
    EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX), 0x00021234u);
    // Go again with the request still written: no room for another.
    set(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_GO);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), 0u);
    EXPECT_EQ(get(PCI_EXP_DOE_RD_DATA_MBOX), 0u);
    EXPECT_EQ(discover(0), (std::vector<uint32_t>{kDiscovery, 3, 0x01000001}));
    // A repeated Go of a small request appends a second response behind the first.
    request({kDiscovery, 3, 1});
    set(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_GO);
    EXPECT_EQ(response(),
              (std::vector<uint32_t>{kDiscovery, 3, 0x02011234, kDiscovery, 3, 0x02011234}));
}

// The completion interrupt goes by MSI-X when enabled, else MSI, once
// until the guest clears DOE Interrupt Status, and only with the enable.
TEST_F(PcieDoeTest, CompletionInterruptByMsixOrMsi)
{
    request({kDiscovery, 3, 0});
    response();
    EXPECT_TRUE(messages.empty()) << "no enable";
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_INTR, 0u);

    cfg_write(kDevfn, d->msi_cap + PCI_MSI_ADDRESS_LO, 0xfee00000, 4);
    cfg_write(kDevfn, d->msi_cap + 12, 0x61, 2);
    cfg_write(kDevfn, d->msi_cap + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE, 2);
    set(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_INTR_EN);
    request({kDiscovery, 3, 0});
    EXPECT_EQ(messages, (std::vector<uint32_t>{0x61}));
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), PCI_EXP_DOE_STATUS_READY | PCI_EXP_DOE_STATUS_INTR);
    response();
    request({kDiscovery, 3, 0});
    EXPECT_EQ(messages.size(), 1u) << "status still set";
    response();
    set(PCI_EXP_DOE_STATUS, PCI_EXP_DOE_STATUS_INTR);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_INTR, 0u);

    // MSI-X takes precedence; running past the end interrupts too.
    pci_set_long(d->msix_table + 8, 0x77);
    pci_set_long(d->msix_table + PCI_MSIX_ENTRY_VECTOR_CTRL, 0);
    cfg_write(kDevfn, d->msix_cap + PCI_MSIX_FLAGS, PCI_MSIX_FLAGS_ENABLE, 2);
    set(PCI_EXP_DOE_RD_DATA_MBOX, 0);
    EXPECT_EQ(get(PCI_EXP_DOE_STATUS), PCI_EXP_DOE_STATUS_ERROR | PCI_EXP_DOE_STATUS_INTR);
    EXPECT_EQ(messages, (std::vector<uint32_t>{0x61, 0x77}));
}

TEST_F(PcieDoeTest, NoInterruptSupportWithoutMsi)
{
    // A function without MSI or MSI-X gets no interrupt support even when asked.
    PCIDevice *plain = add_ok(TYPE_TEST_PCIE_EP, PCI_DEVFN(5, 0));
    DOECap *doe = g_new0(DOECap, 1);
    ASSERT_TRUE(pcie_doe_init(plain, doe, 0x100, nullptr, true, 3));
    uint32_t v = 1;
    EXPECT_TRUE(pcie_doe_read_config(doe, 0x104, 4, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(pcie_doe_read_config(doe, 0x100, 4, &v)) << "the header is ordinary config";
    EXPECT_FALSE(pcie_doe_read_config(doe, 0x118, 4, &v));
    EXPECT_EQ(doe->protocol_num, 1);
    pcie_doe_fini(doe);
    remove(plain);
}
