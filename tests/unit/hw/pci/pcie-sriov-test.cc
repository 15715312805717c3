// SR-IOV on test physical functions: the capability's registers and masks
// through the host's extended-space path, where VFs land and when they do
// not fit, VF Enable and NumVFs as a guest's driver sets them, reset and
// exit of PFs with device-created and with adopted user-created VFs, the
// consistency checks of adoption, and a user-created VF that goes away.
#include "pci-fixture.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_sriov.h"
#include "util/error.h"

#include <string>
#include <vector>

namespace
{
constexpr int kPfDevfn = PCI_DEVFN(1, 0);
constexpr uint32_t kCap = TEST_PCIE_SRIOV_CAP;
} // namespace

class PcieSriovTest : public PciTest
{
  protected:
    const char *root_bus_type() override { return TYPE_PCIE_BUS; }

    // A PF at DEVFN; null with *ERROR set when realize fails.
    PCIDevice *pf_new(int devfn, std::initializer_list<std::pair<const char *, int>> props,
                      const char *id = nullptr, std::string *error = nullptr)
    {
        DeviceState *dev = zdev_new(TYPE_TEST_PCIE_PF);
        object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
        for (const auto &p : props) {
            if (!strcmp(p.first, "user-vfs") || !strcmp(p.first, "ari") ||
                !strcmp(p.first, "multifunction")) {
                object_property_set_bool(OBJECT(dev), p.first, p.second, &error_abort);
            } else {
                object_property_set_uint(OBJECT(dev), p.first, (uint64_t)p.second, &error_abort);
            }
        }
        if (id) {
            dev->id = g_strdup(id);
        }
        Error *err = nullptr;
        if (!zdev_realize_and_unref(dev, BUS(host->bus), &err)) {
            EXPECT_NE(error, nullptr) << error_get_pretty(err);
            if (error) {
                *error = error_get_pretty(err);
            }
            error_free(err);
            return nullptr;
        }
        return PCI_DEVICE(dev);
    }
    // A user-created VF naming PF_ID.
    PCIDevice *vf_new(int devfn, const char *pf_id, const char *type = TYPE_TEST_PCIE_VF,
                      std::string *error = nullptr)
    {
        DeviceState *dev = zdev_new(type);
        object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
        object_property_set_str(OBJECT(dev), "sriov-pf", pf_id, &error_abort);
        Error *err = nullptr;
        if (!zdev_realize_and_unref(dev, BUS(host->bus), &err)) {
            EXPECT_NE(error, nullptr) << error_get_pretty(err);
            if (error) {
                *error = error_get_pretty(err);
            }
            error_free(err);
            return nullptr;
        }
        return PCI_DEVICE(dev);
    }
    // User-created VFs at FUNCTIONS of slot 1 naming "pf0", then that PF adopting them.
    PCIDevice *adopted(std::initializer_list<int> functions, std::vector<PCIDevice *> *vfs)
    {
        for (int fn : functions) {
            vfs->push_back(vf_new(kPfDevfn + fn, "pf0"));
        }
        return pf_new(kPfDevfn, {{"user-vfs", 1}}, "pf0");
    }
    static uint32_t get(PCIDevice *pf, uint32_t reg, int len = 2)
    {
        return pci_host_config_read_common(pf, pf->exp.sriov_cap + reg, PCIE_CONFIG_SPACE_SIZE,
                                           len);
    }
    static void set(PCIDevice *pf, uint32_t reg, uint32_t v, int len = 2)
    {
        pci_host_config_write_common(pf, pf->exp.sriov_cap + reg, PCIE_CONFIG_SPACE_SIZE, v, len);
    }
    // Which of the N VFs after the PF (offset 1, stride 1) are switched on.
    std::vector<bool> enabled(int pf_devfn, int n)
    {
        std::vector<bool> out;
        for (int i = 0; i < n; i++) {
            PCIDevice *vf = host->bus->devices[pf_devfn + 1 + i];
            out.push_back(vf && vf->enabled);
        }
        return out;
    }
};

TEST_F(PcieSriovTest, CapabilityRegistersAndMasks)
{
    PCIDevice *pf = pf_new(kPfDevfn, {{"vf-total", 4}, {"vf-offset", 1}, {"vf-stride", 1}});
    ASSERT_EQ(pf->exp.sriov_cap, kCap);
    EXPECT_EQ(pcie_find_capability(pf, PCI_EXT_CAP_ID_SRIOV), kCap);
    EXPECT_EQ(get(pf, 0, 4) & 0xfffff, 0x10010u) << "id 0x10, version 1";
    EXPECT_TRUE(object_property_get_bool(OBJECT(pf), "multifunction", &error_abort));
    struct {
        uint32_t reg;
        int len;
        uint32_t initial, written, reads;
    } const rows[] = {
        {PCI_SRIOV_CTRL, 2, 0, 0xffff, 0x19},
        {PCI_SRIOV_INITIAL_VF, 2, 4, 0xffff, 4},
        {PCI_SRIOV_TOTAL_VF, 2, 4, 0xffff, 4},
        {PCI_SRIOV_VF_OFFSET, 2, 1, 0xffff, 1},
        {PCI_SRIOV_VF_STRIDE, 2, 1, 0xffff, 1},
        {PCI_SRIOV_VF_DID, 2, TEST_PCIE_VF_DEVICE, 0xffff, TEST_PCIE_VF_DEVICE},
        {PCI_SRIOV_SUP_PGSIZE, 4, 0x553, 0xffffffff, 0x553},
        {PCI_SRIOV_SYS_PGSIZE, 4, 1, 0xffffffff, 0x553},
        {PCI_SRIOV_BAR, 4, 0, 0xffffffff, 0xfffff000},
        {PCI_SRIOV_BAR + 4, 4, 0, 0xffffffff, 0},
        {PCI_SRIOV_BAR + 8, 4, 0xc, 0xffffffff, 0xfff0000c},
        {PCI_SRIOV_BAR + 12, 4, 0, 0xffffffff, 0xffffffff},
        {PCI_SRIOV_NUM_VF, 2, 0, 0xffff, 0xffff},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.reg);
        EXPECT_EQ(get(pf, r.reg, r.len), r.initial);
        // Clear VF Enable again after the Control row: every row then runs disabled.
        set(pf, r.reg, r.written, r.len);
        EXPECT_EQ(get(pf, r.reg, r.len), r.reads);
        if (r.reg == PCI_SRIOV_CTRL) {
            set(pf, PCI_SRIOV_CTRL, 0);
        }
    }
    // The page sizes a device adds become selectable.
    pcie_sriov_pf_add_sup_pgsize(pf, 0x2000);
    EXPECT_EQ(get(pf, PCI_SRIOV_SUP_PGSIZE, 4), 0x2553u);
    set(pf, PCI_SRIOV_SYS_PGSIZE, 0x2000, 4);
    EXPECT_EQ(get(pf, PCI_SRIOV_SYS_PGSIZE, 4), 0x2000u);
    // The VFs sit at PF devfn + offset + n x stride, switched off, and read
    // all ones as their vendor and device.
    for (int n = 0; n < 4; n++) {
        PCIDevice *vf = host->bus->devices[kPfDevfn + 1 + n];
        ASSERT_NE(vf, nullptr) << n;
        EXPECT_FALSE(vf->enabled);
        EXPECT_EQ(pcie_sriov_get_pf(vf), pf);
        EXPECT_EQ(pcie_sriov_vf_number(vf), n);
        EXPECT_TRUE(pci_is_vf(vf));
        EXPECT_EQ(pci_get_word(vf->config + PCI_VENDOR_ID), 0xffff);
        EXPECT_EQ(pci_get_word(vf->config + PCI_DEVICE_ID), 0xffff);
    }
    EXPECT_EQ(host->bus->devices[kPfDevfn + 5], nullptr);
    remove(pf);
}

TEST_F(PcieSriovTest, VfAddressesMustFitTheBus)
{
    // PF at 0x08, offset 1, stride 1: 247 VFs end at devfn 255, 248 do not fit.
    std::string err;
    EXPECT_EQ(pf_new(0x08, {{"vf-total", 248}}, nullptr, &err), nullptr);
    EXPECT_EQ(err, "VF addr overflows");
    EXPECT_EQ(host->bus->devices[0x08], nullptr);
    EXPECT_EQ(host->bus->devices[0x09], nullptr);
    PCIDevice *pf = pf_new(0x08, {{"vf-total", 247}});
    ASSERT_NE(pf, nullptr);
    EXPECT_NE(host->bus->devices[255], nullptr);
    EXPECT_EQ(pcie_sriov_vf_number(host->bus->devices[255]), 246);
    remove(pf);
    for (int devfn = 0x08; devfn < 256; devfn++) {
        EXPECT_EQ(host->bus->devices[devfn], nullptr) << devfn << ": VFs go with their PF";
    }
    // Strides multiply: 3 VFs at stride 100 from 0x08 + 1 end at 209; at stride 124, 257.
    pf = pf_new(0x08, {{"vf-total", 3}, {"vf-stride", 100}});
    ASSERT_NE(pf, nullptr);
    EXPECT_NE(host->bus->devices[209], nullptr);
    remove(pf);
    EXPECT_EQ(pf_new(0x08, {{"vf-total", 3}, {"vf-stride", 124}}, nullptr, &err), nullptr);
    EXPECT_EQ(err, "VF addr overflows");
}

TEST_F(PcieSriovTest, AFailedVfRealizeTakesBackEveryVf)
{
    // The third VF's devfn is taken: the two before it go away again.
    PCIDevice *other = add_ok(TYPE_TEST_PCIE_EP, kPfDevfn + 3, true);
    std::string err;
    EXPECT_EQ(pf_new(kPfDevfn, {{"vf-total", 4}, {"multifunction", 1}}, nullptr, &err), nullptr);
    EXPECT_NE(err.find("PCI: slot 1 function 3 not available"), std::string::npos) << err;
    for (int devfn : {kPfDevfn, kPfDevfn + 1, kPfDevfn + 2, kPfDevfn + 4}) {
        EXPECT_EQ(host->bus->devices[devfn], nullptr) << devfn;
    }
    EXPECT_EQ(host->bus->devices[kPfDevfn + 3], other);
    remove(other);
}

TEST_F(PcieSriovTest, VfEnableAndNumVfs)
{
    PCIDevice *pf = pf_new(kPfDevfn, {{"vf-total", 4}});
    // NumVFs above TotalVFs locks VF Enable: the VFs stay off.
    set(pf, PCI_SRIOV_NUM_VF, 5);
    set(pf, PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE);
    EXPECT_EQ(get(pf, PCI_SRIOV_CTRL), 0u);
    EXPECT_EQ(enabled(kPfDevfn, 4), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 0);
    // 2 of 4: VFs 0 and 1; index 2 is none.
    set(pf, PCI_SRIOV_NUM_VF, 2);
    set(pf, PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_ARI);
    EXPECT_EQ(get(pf, PCI_SRIOV_CTRL), (uint32_t)(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_ARI));
    EXPECT_EQ(enabled(kPfDevfn, 4), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 2);
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 0), host->bus->devices[kPfDevfn + 1]);
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 1), host->bus->devices[kPfDevfn + 2]);
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 2), nullptr);
    // An enabled VF answers configuration cycles with its registers.
    EXPECT_EQ(cfg_read(kPfDevfn + 1, PCI_VENDOR_ID, 2), 0xffffu);
    EXPECT_EQ(cfg_read(kPfDevfn + 1, PCI_CLASS_DEVICE, 2), 0x0200u);
    EXPECT_EQ(cfg_read(kPfDevfn + 3, PCI_CLASS_DEVICE, 2), 0xffffu) << "a VF switched off";
    // NumVFs is read-only while enabled.
    set(pf, PCI_SRIOV_NUM_VF, 3);
    EXPECT_EQ(get(pf, PCI_SRIOV_NUM_VF), 2u);
    // Clearing VF Enable switches them all off and frees NumVFs.
    set(pf, PCI_SRIOV_CTRL, 0);
    EXPECT_EQ(enabled(kPfDevfn, 4), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 0), nullptr);
    set(pf, PCI_SRIOV_NUM_VF, 4);
    set(pf, PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE);
    EXPECT_EQ(enabled(kPfDevfn, 4), (std::vector<bool>{true, true, true, true}));
    remove(pf);
}

TEST_F(PcieSriovTest, PfResetDisablesEverything)
{
    PCIDevice *pf = pf_new(kPfDevfn, {{"vf-total", 4}});
    set(pf, PCI_SRIOV_SYS_PGSIZE, 0x10, 4);
    set(pf, PCI_SRIOV_BAR + 8, 0xfe000000, 4);
    set(pf, PCI_SRIOV_NUM_VF, 3);
    set(pf, PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    ASSERT_EQ(enabled(kPfDevfn, 4), (std::vector<bool>{true, true, true, false}));
    pci_device_reset(pf);
    EXPECT_EQ(get(pf, PCI_SRIOV_CTRL), 0u);
    EXPECT_EQ(get(pf, PCI_SRIOV_NUM_VF), 0u);
    EXPECT_EQ(get(pf, PCI_SRIOV_SYS_PGSIZE, 4), 1u);
    EXPECT_EQ(get(pf, PCI_SRIOV_BAR + 8, 4), 0xcu) << "the type bits";
    EXPECT_EQ(enabled(kPfDevfn, 4), (std::vector<bool>{false, false, false, false}));
    // NumVFs was left at 0 and writable; VF Enable writable.
    set(pf, PCI_SRIOV_NUM_VF, 1);
    set(pf, PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE);
    EXPECT_EQ(enabled(kPfDevfn, 4), (std::vector<bool>{true, false, false, false}));
    remove(pf);
}

TEST_F(PcieSriovTest, UserCreatedVfsAreAdopted)
{
    // Functions 1, 3 and 5: offset 1, stride 2; ARI comes with the adoption.
    std::vector<PCIDevice *> vfs;
    PCIDevice *pf = adopted({5, 1, 3}, &vfs);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(reinterpret_cast<TestPCIePFState *>(pf)->sriov_added, 0x48);
    EXPECT_EQ(pcie_find_capability(pf, PCI_EXT_CAP_ID_ARI), kCap + 0x40);
    EXPECT_EQ(get(pf, PCI_SRIOV_TOTAL_VF), 3u);
    EXPECT_EQ(get(pf, PCI_SRIOV_INITIAL_VF), 3u);
    EXPECT_EQ(get(pf, PCI_SRIOV_VF_OFFSET), 1u);
    EXPECT_EQ(get(pf, PCI_SRIOV_VF_STRIDE), 2u);
    EXPECT_EQ(get(pf, PCI_SRIOV_VF_DID), (uint32_t)TEST_PCIE_VF_DEVICE);
    // The first VF's BAR became the PF's VF BAR 0.
    set(pf, PCI_SRIOV_BAR, 0xffffffff, 4);
    EXPECT_EQ(get(pf, PCI_SRIOV_BAR, 4), 0xfffff000u);
    // In devfn order, numbered, and switched off until VF Enable.
    for (int i = 0; i < 3; i++) {
        PCIDevice *vf = host->bus->devices[kPfDevfn + 1 + 2 * i];
        EXPECT_EQ(pcie_sriov_get_pf(vf), pf);
        EXPECT_EQ(pcie_sriov_vf_number(vf), i);
        EXPECT_FALSE(vf->enabled);
        EXPECT_EQ(pci_get_word(vf->config + PCI_VENDOR_ID), 0xffff);
    }
    set(pf, PCI_SRIOV_NUM_VF, 3);
    set(pf, PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE);
    EXPECT_TRUE(host->bus->devices[kPfDevfn + 5]->enabled);
    // The PF goes: the VFs stay, off and on their own, with their identity back.
    remove(pf);
    for (PCIDevice *vf : vfs) {
        EXPECT_FALSE(vf->enabled);
        EXPECT_EQ(pcie_sriov_get_pf(vf), nullptr);
        EXPECT_EQ(pci_get_word(vf->config + PCI_VENDOR_ID), TEST_PCI_VENDOR);
        EXPECT_EQ(pci_get_word(vf->config + PCI_DEVICE_ID), TEST_PCIE_VF_DEVICE);
    }
    // A PF that already has ARI gets only the SR-IOV capability.
    pf = pf_new(kPfDevfn, {{"user-vfs", 1}, {"ari", 1}}, "pf0");
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(reinterpret_cast<TestPCIePFState *>(pf)->sriov_added, 0x40);
    EXPECT_EQ(pf->exp.sriov_cap, kCap + PCI_EXT_CAP_ARI_SIZEOF);
    remove(pf);
    for (PCIDevice *vf : vfs) {
        remove(vf);
    }
    // The registry is empty again: a PF of that id adopts nothing.
    pf = pf_new(kPfDevfn, {{"user-vfs", 1}}, "pf0");
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(reinterpret_cast<TestPCIePFState *>(pf)->sriov_added, 0);
    EXPECT_EQ(pf->exp.sriov_cap, 0);
    remove(pf);
}

TEST_F(PcieSriovTest, AdoptionRefusals)
{
    struct {
        std::vector<int> functions;
        const char *error;
    } const rows[] = {
        {{1, 2, 4}, "inconsistent SR-IOV stride"},
        {{2, 3}, "a VF function number is less than the PF function number"},
    };
    for (const auto &r : rows) {
        std::vector<PCIDevice *> vfs;
        for (int fn : r.functions) {
            vfs.push_back(vf_new(PCI_DEVFN(1, fn), "pf0"));
        }
        std::string err;
        int pf_devfn = r.functions[0] == 2 ? PCI_DEVFN(1, 3) + 1 : kPfDevfn;
        EXPECT_EQ(pf_new(pf_devfn, {{"user-vfs", 1}, {"addr", pf_devfn}}, "pf0", &err), nullptr);
        EXPECT_EQ(err, r.error);
        for (PCIDevice *vf : vfs) {
            EXPECT_EQ(pcie_sriov_get_pf(vf), nullptr);
            remove(vf);
        }
    }
    // Registration: a type the user may not create as a VF, and a PF that
    // already exists.
    std::string err;
    EXPECT_EQ(vf_new(PCI_DEVFN(2, 1), "pf0", TYPE_TEST_PCIE_EP, &err), nullptr);
    EXPECT_EQ(err, "user cannot create SR-IOV VF with this device type");
    PCIDevice *pf = pf_new(kPfDevfn, {{"vf-total", 1}}, "pf1");
    EXPECT_EQ(vf_new(PCI_DEVFN(2, 1), "pf1", TYPE_TEST_PCIE_VF, &err), nullptr);
    EXPECT_EQ(err, "PCI device specified as SR-IOV PF already exists");
    remove(pf);
    // A PF that creates its own VFs while user-created ones name it.
    PCIDevice *vf = vf_new(PCI_DEVFN(2, 1), "pf2");
    EXPECT_EQ(pf_new(PCI_DEVFN(2, 0), {}, "pf2", &err), nullptr);
    EXPECT_EQ(err, "attaching user-created SR-IOV VF unsupported");
    remove(vf);
}

// A user-created VF that is unplugged while its PF lives: the PF forgets it
// and VF Enable still switches the others.
TEST_F(PcieSriovTest, UnpluggingAnAdoptedVf)
{
    std::vector<PCIDevice *> vfs;
    PCIDevice *pf = adopted({1, 2, 3}, &vfs);
    ASSERT_NE(pf, nullptr);
    set(pf, PCI_SRIOV_NUM_VF, 3);
    set(pf, PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE);
    remove(vfs[1]);
    EXPECT_EQ(host->bus->devices[kPfDevfn + 2], nullptr);
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 1), nullptr);
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 2), vfs[2]);
    set(pf, PCI_SRIOV_CTRL, 0);
    EXPECT_FALSE(vfs[0]->enabled);
    EXPECT_FALSE(vfs[2]->enabled);
    set(pf, PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE);
    EXPECT_TRUE(vfs[2]->enabled);
    pci_device_reset(pf);
    remove(pf);
    EXPECT_EQ(pcie_sriov_get_pf(vfs[0]), nullptr);
    remove(vfs[0]);
    remove(vfs[2]);
    // A VF with no PF yet goes and takes its registry entry along.
    PCIDevice *lone = vf_new(PCI_DEVFN(3, 1), "pf9");
    remove(lone);
    pf = pf_new(PCI_DEVFN(3, 0), {{"user-vfs", 1}}, "pf9");
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->exp.sriov_cap, 0);
    remove(pf);
}
