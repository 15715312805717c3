// The transport behind an Express root port: modern-only by default, an
// Express endpoint with power management, address translation on request, and
// the reset hold phase skipped in D3hot with No_Soft_Reset.
#include "virtio-fixture.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_sriov.h"

#include "migration-object.h"

#include <vector>

using namespace virtio_test;

// Puts virtio functions on the bus below an Express root port and checks which capabilities they
// build, when a reset reaches them and how virtual functions are tied to their physical one. SetUp
// adds the port and numbers its bus before any function exists. Cases then use create_behind_port,
// which fills the same fixture pointers as create, or realize devices themselves. Functions must
// be removed before the port, so TearDown handles pdev first and clears it to keep the base class
// from removing it again.
class VirtioExpressTest : public VirtioTest
{
  protected:
    const char *root_bus_type() override { return TYPE_PCIE_BUS; }
    void SetUp() override
    {
        VirtioTest::SetUp();
        port = add(TYPE_TEST_PCIE_ROOT_PORT, PCI_DEVFN(2, 0), &error_abort);
        // Secondary and subordinate are both 1, as no further bridge sits below the port.
        cfg_write(PCI_DEVFN(2, 0), PCI_SECONDARY_BUS, 1, 1);
        cfg_write(PCI_DEVFN(2, 0), PCI_SUBORDINATE_BUS, 1, 1);
    }
    void TearDown() override
    {
        if (pdev) {
            remove(pdev);
            pdev = nullptr;
        }
        remove(port);
        VirtioTest::TearDown();
    }
    void create_behind_port(std::initializer_list<std::pair<const char *, const char *>> props)
    {
        DeviceState *dev = zdev_new(TYPE_VIRTIO_TEST_PCI);
        // An Express link carries a single device, number 0, so the fixture's usual slot 4 cannot
        // be used here.
        object_property_set_int(OBJECT(dev), "addr", 0, &error_abort);
        for (const auto &p : props) {
            EXPECT_TRUE(object_property_parse(OBJECT(dev), p.first, p.second, &error_abort));
        }
        ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(&PCI_BRIDGE(port)->sec_bus), &error_abort));
        pdev = PCI_DEVICE(dev);
        proxy = VIRTIO_PCI(dev);
        vdev = virtio_bus_get_device(&proxy->bus);
        tdev = VIRTIO_TEST_DEVICE(vdev);
    }
    // Bits 0 and 1 hold the power state and bit 3 is No_Soft_Reset, so 0xb means D3hot with the
    // state kept.
    uint16_t pmcsr() { return pci_get_word(pdev->config + pdev->pm_cap + PCI_PM_CTRL); }
    PCIDevice *port = nullptr;
};

TEST_F(VirtioExpressTest, ModernOnlyExpressEndpoint)
{
    create_behind_port({{"ats", "on"}});
    EXPECT_TRUE(pci_is_express(pdev));
    EXPECT_EQ(proxy->disable_legacy, ON_OFF_AUTO_ON);
    // Modern ids are 0x1040 plus the virtio device id, here 4. Legacy being off also shows in
    // revision 1 and the missing I/O BAR.
    EXPECT_EQ(pci_get_word(pdev->config + PCI_DEVICE_ID), 0x1044);
    EXPECT_EQ(pdev->config[PCI_REVISION_ID], 1);
    EXPECT_EQ(pdev->io_regions[0].size, 0u);
    EXPECT_NE(pdev->exp.exp_cap, 0);
    ASSERT_TRUE(pdev->cap_present & ZUVO_PCI_CAP_PM);
    EXPECT_EQ(pci_get_word(pdev->config + pdev->pm_cap + PCI_PM_PMC), 3);
    // Extended capabilities start at 0x100. ATS takes 8 bytes, so the next free offset is 0x108.
    EXPECT_EQ(pdev->exp.ats_cap, 0x100);
    EXPECT_EQ(proxy->last_pcie_cap_offset, 0x100 + 8);
}

TEST_F(VirtioExpressTest, HoldPhaseSkippedInD3hotWithNoSoftReset)
{
    struct Case {
        const char *no_soft_reset;
        uint16_t power_state;
        bool reset_runs;
    } cases[] = {{"on", 3, false}, {"on", 0, true}, {"off", 3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.no_soft_reset << " D" << c.power_state);
        create_behind_port({{"x-pcie-pm-no-soft-reset", c.no_soft_reset}});
        (void)virtio_set_status(vdev, 3);
        uint16_t ctl = pmcsr();
        // The state is written straight into configuration space, changing only the two state bits
        // and leaving No_Soft_Reset as the property set it.
        pci_set_word(pdev->config + pdev->pm_cap + PCI_PM_CTRL,
                     (ctl & ~PCI_PM_CTRL_STATE_MASK) | c.power_state);
        EXPECT_EQ((pmcsr() & 0xb) == 0xb, !c.reset_runs);
        unsigned resets = tdev->reset_calls;
        resettable_reset(OBJECT(pdev), RESET_TYPE_COLD);
        EXPECT_EQ(tdev->reset_calls, resets + (c.reset_runs ? 1 : 0));
        // The status of 3 written earlier serves as a marker: it survives a skipped hold phase and
        // is 0 after one that ran.
        EXPECT_EQ(vdev->status, c.reset_runs ? 0 : 3);
        if (c.reset_runs) {
            EXPECT_EQ(pmcsr() & PCI_PM_CTRL_STATE_MASK, 0);
        }
        // The property is given at creation, so each round needs a new function, and the old one
        // must free address 0.
        remove(pdev);
        pdev = nullptr;
    }
}

// User-created virtual functions naming the transport's id are adopted when
// it is realized: an SR-IOV capability (and ARI) behind its others and the
// SR-IOV feature offered; the VFs carry ARI themselves.
TEST_F(VirtioExpressTest, AdoptsUserCreatedVirtualFunctions)
{
    zuvo_test_migration_object(); // the network device registers with migration
    PCIBus *bus = &PCI_BRIDGE(port)->sec_bus;
    std::vector<PCIDevice *> vfs;
    for (int fn : {1, 2}) {
        DeviceState *vf = zdev_new("virtio-net-pci");
        object_property_set_int(OBJECT(vf), "addr", PCI_DEVFN(0, fn), &error_abort);
        // The name refers to a device that does not exist yet; the link is made when the physical
        // function is realized.
        object_property_set_str(OBJECT(vf), "sriov-pf", "pf0", &error_abort);
        ASSERT_TRUE(zdev_realize_and_unref(vf, BUS(bus), &error_abort));
        vfs.push_back(PCI_DEVICE(vf));
        EXPECT_NE(pcie_find_capability(PCI_DEVICE(vf), PCI_EXT_CAP_ID_ARI), 0);
    }
    DeviceState *dev = zdev_new("virtio-net-pci");
    object_property_set_int(OBJECT(dev), "addr", 0, &error_abort);
    // The id must be set before realizing, since that is when the waiting functions are matched by
    // name.
    dev->id = g_strdup("pf0");
    ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(bus), &error_abort));
    PCIDevice *pf = PCI_DEVICE(dev);
    VirtIODevice *net = virtio_bus_get_device(&VIRTIO_PCI(dev)->bus);
    EXPECT_EQ(pf->exp.sriov_cap, 0x100);
    // SR-IOV fills 0x40 bytes from 0x100, then ARI takes 8 at 0x140, which leaves 0x148 as the
    // next free offset.
    EXPECT_EQ(pcie_find_capability(pf, PCI_EXT_CAP_ID_ARI), 0x140);
    EXPECT_EQ(VIRTIO_PCI(dev)->last_pcie_cap_offset, 0x100 + 0x48);
    EXPECT_TRUE(virtio_host_has_feature(net, VIRTIO_F_SR_IOV));
    EXPECT_EQ(pci_get_word(pf->config + 0x100 + PCI_SRIOV_TOTAL_VF), 2);
    EXPECT_EQ(pcie_sriov_get_pf(vfs[0]), pf);
    // Adoption alone does not switch the virtual functions on.
    EXPECT_FALSE(vfs[1]->enabled);
    remove(pf);
    // Removing the physical function unlinks the virtual ones but leaves them on the bus, so they
    // are removed here, before TearDown takes the port away.
    EXPECT_EQ(pcie_sriov_get_pf(vfs[0]), nullptr);
    for (PCIDevice *vf : vfs) {
        remove(vf);
    }
}
