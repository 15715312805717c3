// The extended functions on the machine stream: a root port and an
// endpoint with queued error logs, a mailbox in the middle of an exchange
// and a PF with two enabled VFs save, reset, load and save again the same
// bytes; a log that claims more records than it holds, a log of another
// capacity and an SR-IOV state enabling VFs that do not exist are refused;
// and mutated streams load or fail cleanly.
#include "pci-fixture.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_doe.h"
#include "hw/pci/pcie_sriov.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "migration/stream-mutate.h"
#include "migration/stream-util.h"
#include "util/error.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
constexpr int kRootDevfn = PCI_DEVFN(2, 0);
constexpr int kDoeDevfn = PCI_DEVFN(4, 0);
constexpr int kPfDevfn = PCI_DEVFN(5, 0);

// The machine stream: its header and every device's section (this machine has no RAM).
Bytes save_machine()
{
    return zuvo_test_save_bytes([](ZUVOFile *f) {
        SaveVMOptions opts;
        Error *err = nullptr;
        bool ok = zuvo_savevm_state_header(f, &opts, &err) && !zuvo_save_device_state(f, &err);
        EXPECT_TRUE(ok) << (err ? error_get_pretty(err) : "");
        error_free(err);
    });
}

// The load's result; the error text (or what went to standard error) in *TEXT.
int load_machine(const Bytes &bytes, std::string *text)
{
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    MigrationIncomingState *mis = migration_incoming_get_current();
    testing::internal::CaptureStderr();
    int ret = zuvo_loadvm_state(f, &err);
    std::string printed = testing::internal::GetCapturedStderr();
    zuvo_loadvm_state_cleanup(mis);
    zuvo_fclose(f);
    *text = (err ? std::string(error_get_pretty(err)) + "\n" : std::string()) + printed;
    error_free(err);
    migrate_error_free(migrate_get_current());
    return ret;
}

size_t find(const Bytes &hay, const Bytes &needle, size_t from = 0)
{
    auto it = std::search(hay.begin() + (ptrdiff_t)from, hay.end(), needle.begin(), needle.end());
    EXPECT_NE(it, hay.end());
    return (size_t)(it - hay.begin());
}
} // namespace

class PcieExtStateTest : public PciTest
{
  protected:
    const char *root_bus_type() override { return TYPE_PCIE_BUS; }
    void SetUp() override
    {
        PciTest::SetUp();
        msi_nonbroken = true;
        // Root port over bus 1 with the error endpoint; both log capacity 8.
        root = add_ok(TYPE_TEST_PCIE_AER_ROOT_PORT, kRootDevfn);
        cfg_write(kRootDevfn, PCI_SECONDARY_BUS, 1, 1);
        cfg_write(kRootDevfn, PCI_SUBORDINATE_BUS, 1, 1);
        DeviceState *dev = zdev_new(TYPE_TEST_PCIE_AER_EP);
        object_property_set_int(OBJECT(dev), "addr", 0, &error_abort);
        EXPECT_TRUE(zdev_realize_and_unref(dev, BUS(&PCI_BRIDGE(root)->sec_bus), &error_abort));
        ep = PCI_DEVICE(dev);
        doe = add_ok(TYPE_TEST_PCIE_DOE_EP, kDoeDevfn);
        dev = zdev_new(TYPE_TEST_PCIE_PF);
        object_property_set_int(OBJECT(dev), "addr", kPfDevfn, &error_abort);
        EXPECT_TRUE(zdev_realize_and_unref(dev, BUS(host->bus), &error_abort));
        pf = PCI_DEVICE(dev);
    }
    void TearDown() override
    {
        remove(pf);
        remove(doe);
        remove(root);
        PciTest::TearDown();
    }
    static void ext_set(PCIDevice *d, uint32_t reg, uint32_t v, int len = 4)
    {
        pci_host_config_write_common(d, reg, PCIE_CONFIG_SPACE_SIZE, v, len);
    }
    static uint32_t ext(PCIDevice *d, uint32_t reg, int len = 4)
    {
        return pci_host_config_read_common(d, reg, PCIE_CONFIG_SPACE_SIZE, len);
    }
    void inject(PCIDevice *d, uint32_t status)
    {
        PCIEAERErr err = {};
        err.status = status;
        err.source_id = pci_requester_id(d);
        err.flags = PCIE_AER_ERR_HEADER_VALID;
        err.header[0] = status * 3;
        ASSERT_EQ(pcie_aer_inject_error(d, &err), 0);
    }
    // Everything in the state the rows describe.
    void bring_to_state()
    {
        for (PCIDevice *d : {ep, root}) {
            ext_set(d, d->exp.exp_cap + PCI_EXP_DEVCTL, 0xf, 2);
            ext_set(d, TEST_PCIE_AER_CAP + PCI_ERR_CAP, PCI_ERR_CAP_MHRE);
        }
        ext_set(root, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_SERR, 2);
        ext_set(root, TEST_PCIE_AER_CAP + PCI_ERR_ROOT_COMMAND, 7);
        // One logged and two queued on the endpoint, one and one on the port.
        inject(ep, PCI_ERR_UNC_DLP);
        inject(ep, PCI_ERR_UNC_SDN);
        inject(ep, PCI_ERR_UNC_ECRC);
        inject(root, PCI_ERR_UNC_MALF_TLP);
        inject(root, PCI_ERR_UNC_FCP);
        ASSERT_EQ(ep->exp.aer_log.log_num, 2);
        ASSERT_EQ(root->exp.aer_log.log_num, 1);
        // Half a discovery request written.
        ext_set(doe, TEST_PCIE_DOE_CAP + PCI_EXP_DOE_WR_DATA_MBOX, 1);
        ext_set(doe, TEST_PCIE_DOE_CAP + PCI_EXP_DOE_WR_DATA_MBOX, 3);
        // Two of four VFs.
        ext_set(pf, pf->exp.sriov_cap + PCI_SRIOV_NUM_VF, 2, 2);
        ext_set(pf, pf->exp.sriov_cap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE, 2);
        ASSERT_EQ(pcie_sriov_num_vfs(pf), 2);
    }
    void reset_all()
    {
        for (PCIDevice *d : {root, ep, doe, pf}) {
            pci_device_reset(d);
        }
        ep->exp.aer_log.log_num = 0;
        root->exp.aer_log.log_num = 0;
    }
    // Where the endpoint's log begins: log_num 2, log_max 8, then SDN's record.
    size_t ep_log(const Bytes &b) { return find(b, {0, 2, 0, 8, 0, 0, 0, 0x20}); }

    PCIDevice *root = nullptr, *ep = nullptr, *doe = nullptr, *pf = nullptr;
};

TEST_F(PcieExtStateTest, SaveResetLoadSaveIsByteIdentical)
{
    bring_to_state();
    Bytes first = save_machine();
    reset_all();
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 0);
    EXPECT_FALSE(host->bus->devices[kPfDevfn + 1]->enabled);
    std::string text;
    ASSERT_EQ(load_machine(first, &text), 0) << "[" << text << "]";
    // The queues and their records are back, and the VFs are switched on again.
    EXPECT_EQ(ep->exp.aer_log.log_num, 2);
    EXPECT_EQ(ep->exp.aer_log.log[1].status, (uint32_t)PCI_ERR_UNC_ECRC);
    EXPECT_EQ(ep->exp.aer_log.log[1].header[0], (uint32_t)PCI_ERR_UNC_ECRC * 3);
    EXPECT_EQ(root->exp.aer_log.log_num, 1);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 2);
    EXPECT_TRUE(host->bus->devices[kPfDevfn + 1]->enabled);
    EXPECT_TRUE(host->bus->devices[kPfDevfn + 2]->enabled);
    EXPECT_FALSE(host->bus->devices[kPfDevfn + 3]->enabled);
    EXPECT_NE(ext(root, TEST_PCIE_AER_CAP + PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_FATAL_RCV, 0u);
    Bytes second = save_machine();
    EXPECT_EQ(first, second);
    // The guest clears the endpoint's logged error and finds the next queued one.
    ext_set(ep, TEST_PCIE_AER_CAP + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_DLP);
    EXPECT_EQ(ext(ep, TEST_PCIE_AER_CAP + PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 5u);
}

TEST_F(PcieExtStateTest, InconsistentStatesAreRefused)
{
    bring_to_state();
    Bytes good = save_machine();
    size_t at = ep_log(good);
    std::string text;

    Bytes other = good;
    other[at + 3] = 7; // a capacity of 7
    EXPECT_LT(load_machine(other, &text), 0);
    EXPECT_NE(text.find("device '0000:00:02.0:00.0/test-pcie-aer': 8 != 7"), std::string::npos)
        << text;
    EXPECT_EQ(save_machine(), good);

    Bytes more = good;
    more[at + 1] = 9; // log_num 9 of 8
    EXPECT_LT(load_machine(more, &text), 0);
    EXPECT_NE(text.find("log_num <= log_max"), std::string::npos) << text;
    // The refused count was read before the check, and is not kept: the
    // guest's next write takes the next of the two records there are.
    EXPECT_EQ(save_machine(), good);
    ext_set(ep, TEST_PCIE_AER_CAP + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_DLP);
    EXPECT_EQ(ep->exp.aer_log.log_num, 1) << "2, one taken into the log";

    // VF Enable with NumVFs 5 of 4, onto a PF whose VFs are off.
    ext_set(pf, pf->exp.sriov_cap + PCI_SRIOV_CTRL, 0, 2);
    pci_set_word(pf->config + pf->exp.sriov_cap + PCI_SRIOV_NUM_VF, 5);
    pci_set_word(pf->config + pf->exp.sriov_cap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE);
    Bytes too_many = save_machine();
    pci_device_reset(pf);
    Bytes reset = save_machine();
    EXPECT_LT(load_machine(too_many, &text), 0);
    EXPECT_NE(text.find("test-pcie-pf: the state enables 5 SR-IOV VFs of 4"), std::string::npos)
        << text;
    for (int n = 1; n <= 4; n++) {
        EXPECT_FALSE(host->bus->devices[kPfDevfn + n]->enabled) << n;
    }
    // The refused configuration is not kept in the registers either: a
    // guest write then switches no VF on.
    EXPECT_EQ(save_machine(), reset);
    EXPECT_EQ(pci_get_word(pf->config + pf->exp.sriov_cap + PCI_SRIOV_CTRL), 0);
    ext_set(pf, pf->exp.sriov_cap + PCI_SRIOV_SYS_PGSIZE, 1);
    for (int n = 1; n <= 4; n++) {
        EXPECT_FALSE(host->bus->devices[kPfDevfn + n]->enabled) << n;
    }
}

TEST_F(PcieExtStateTest, MutatedStreamsLoadOrFailCleanly)
{
    bring_to_state();
    Bytes good = save_machine();
    size_t log = ep_log(good);
    size_t root_log = find(good, {0, 1, 0, 8, 0, 0, 0x20, 0});
    size_t pf_config = find(good, {0x34, 0x12, 0xef, 0x11});
    size_t sriov = pf_config + TEST_PCIE_SRIOV_CAP;
    // Cuts at every byte of the logs and the PF's capability, and the
    // counts set to hostile values.
    std::vector<StreamMutation> mutations;
    for (size_t len : {log - 1, root_log - 1, sriov}) {
        for (size_t cut = len; cut < len + 0x60 && cut < good.size(); cut++) {
            mutations.push_back({"cut at " + std::to_string(cut),
                                 Bytes(good.begin(), good.begin() + (ptrdiff_t)cut)});
        }
    }
    for (const StreamMutation &m :
         zuvo_test_mutations(Bytes(), {}, 1)) { // (no whole-stream cuts: far too many)
        mutations.push_back(m);
    }
    std::vector<StreamMutation> numbers = zuvo_test_mutations(
        good, {{log, 2}, {log + 2, 2}, {root_log, 2}, {root_log + 2, 2}, {sriov + 0x10, 2}}, 7, 0);
    for (StreamMutation &m : numbers) {
        if (m.what.rfind("number", 0) == 0) {
            mutations.push_back(std::move(m));
        }
    }
    int n = 0;
    for (Bytes &b :
         zuvo_test_flips_within(good, {{log, log + 4 + 2 * 44}, {sriov, sriov + 0x40}}, 200, 11)) {
        mutations.push_back({"flip " + std::to_string(n++), std::move(b)});
    }
    int refused = 0;
    for (const StreamMutation &m : mutations) {
        std::string text;
        if (load_machine(m.bytes, &text) < 0) {
            refused++;
        }
        // Whatever came in, the guest's next writes walk only the records
        // and VFs that exist (the sanitizers watch).
        ext_set(ep, TEST_PCIE_AER_CAP + PCI_ERR_UNCOR_STATUS, 0xffffffff);
        ext_set(pf, pf->exp.sriov_cap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE, 2);
    }
    EXPECT_GT(refused, (int)mutations.size() / 4);
    // The functions still work.
    inject(ep, PCI_ERR_UNC_DLP);
    inject(root, PCI_ERR_UNC_DLP);
}
