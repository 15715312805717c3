// SR-IOV physical functions and their virtual functions.  A PF keeps its
// VFs in `vf` (TotalVFs entries, in devfn order); VF Enable switches the
// first NumVFs of them on.  User-created VFs wait in a registry keyed by
// their PF's id until that PF adopts them.  A VF that goes away while its
// PF lives leaves a null entry behind, which every walk skips.
#include "util/osdep.h"
#include "hw/pci/pcie_sriov.h"
#include "hw/core/zdev-properties.h"
#include "hw/pci/pcie.h"
#include "util/error.h"
#include "util/error-report.h"
#include "trace/trace-hw_pci.h"

// PF id -> GPtrArray of the user-created VFs naming it; null while empty.
static GHashTable *pfs;

// Points at a register inside the SR-IOV capability. This only makes sense while sriov_cap is
// non-zero: with zero the result would land in the ordinary configuration header, so a caller has
// to know that the capability exists.
static uint8_t *sriov_reg(PCIDevice *dev, uint32_t reg)
{
    return dev->config + dev->exp.sriov_cap + reg;
}

// TotalVFs lives in the register, not in a separate field. It is also the length of the
// sriov_pf.vf array, so loops over that array use it as their bound.
static uint16_t sriov_total_vfs(PCIDevice *dev)
{
    return pci_get_word(sriov_reg(dev, PCI_SRIOV_TOTAL_VF));
}

// Common half of both ways to set up a PF. The checks come before pcie_add_capability, so a false
// return leaves configuration space as it was. On success the capability is filled in but
// sriov_pf.vf is still null, and the caller has to supply the array.
static bool pcie_sriov_pf_init_common(PCIDevice *dev, uint16_t offset, uint16_t vf_dev_id,
                                      uint16_t init_vfs, uint16_t total_vfs, uint16_t vf_offset,
                                      uint16_t vf_stride, Error **errp)
{
    if (!pci_is_express(dev)) {
        error_setg(errp, "PCI Express is required for SR-IOV PF");
        return false;
    }
    if (pci_is_vf(dev)) {
        error_setg(errp, "a device cannot be a SR-IOV PF and a VF at the same time");
        return false;
    }
    // The last VF must still have a devfn on this bus, below 256. With the PF at devfn 0, an
    // offset of 128 and a stride of 2, 64 VFs end at 63 * 2 + 128 = 254 and pass; 65 VFs would
    // reach 256 and are refused. Zero VFs skip the test, since total_vfs - 1 would be negative.
    if (total_vfs &&
        (uint32_t)(total_vfs - 1) * vf_stride + vf_offset + (uint32_t)dev->devfn >= 256) {
        error_setg(errp, "VF addr overflows");
        return false;
    }
    pcie_add_capability(dev, PCI_EXT_CAP_ID_SRIOV, 1, offset, PCI_EXT_CAP_SRIOV_SIZEOF);
    dev->exp.sriov_cap = offset;
    dev->exp.sriov_pf.vf = nullptr;
    uint8_t *cfg = dev->config + offset;
    uint8_t *wmask = dev->wmask + offset;
    pci_set_word(cfg + PCI_SRIOV_VF_OFFSET, vf_offset);
    pci_set_word(cfg + PCI_SRIOV_VF_STRIDE, vf_stride);
    pci_set_long(cfg + PCI_SRIOV_SUP_PGSIZE, SRIOV_SUP_PGSIZE_MINREQ);
    pci_set_long(cfg + PCI_SRIOV_SYS_PGSIZE, 0x1);
    pci_set_word(cfg + PCI_SRIOV_VF_DID, vf_dev_id);
    pci_set_word(cfg + PCI_SRIOV_INITIAL_VF, init_vfs);
    pci_set_word(cfg + PCI_SRIOV_TOTAL_VF, total_vfs);
    pci_set_word(cfg + PCI_SRIOV_NUM_VF, 0);
    // These masks are only the starting point. consume_config later withdraws or restores the VF
    // Enable bit, and register_vfs and unregister_vfs lock and unlock NumVFs.
    pci_set_word(wmask + PCI_SRIOV_CTRL,
                 PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE | PCI_SRIOV_CTRL_ARI);
    pci_set_word(wmask + PCI_SRIOV_NUM_VF, 0xffff);
    pci_set_long(wmask + PCI_SRIOV_SYS_PGSIZE, SRIOV_SUP_PGSIZE_MINREQ);
    // VFs may appear as further functions of the PF's own slot, which PCI allows only for a device
    // marked multifunction.
    zdev_prop_set_bit(DEVICE(dev), "multifunction", true);
    return true;
}

// Device-created VFs are released with the PF; entries may be null.
static void pcie_sriov_release_vfs(PCIDevice **vfs, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++) {
        // The pointer is copied out first because taking the VF away can lead to
        // pcie_sriov_unregister_device, which nulls this very entry. The unref after it must
        // therefore not read the array again.
        PCIDevice *vf = vfs[i];
        if (!vf) {
            continue;
        }
        object_unparent(OBJECT(vf));
        object_unref(OBJECT(vf));
    }
}

// Creates and realizes all TotalVFs devices up front, on the PF's bus; enabling them later only
// switches them on. The PF holds them in its array until pcie_sriov_pf_exit. If one fails to
// realize, the ones before it are released and the call returns false.
bool pcie_sriov_pf_init(PCIDevice *dev, uint16_t offset, const char *vfname, uint16_t vf_dev_id,
                        uint16_t init_vfs, uint16_t total_vfs, uint16_t vf_offset,
                        uint16_t vf_stride, Error **errp)
{
    // A PF has one VF array, filled either here or by adoption, so a PF that makes its own VFs
    // refuses any registered under its id.
    if (pfs && dev->zdev.id && g_hash_table_lookup(pfs, dev->zdev.id)) {
        error_setg(errp, "attaching user-created SR-IOV VF unsupported");
        return false;
    }
    if (!pcie_sriov_pf_init_common(dev, offset, vf_dev_id, init_vfs, total_vfs, vf_offset,
                                   vf_stride, errp)) {
        return false;
    }
    PCIBus *bus = pci_get_bus(dev);
    PCIDevice **vfs = g_new0(PCIDevice *, total_vfs);
    dev->exp.sriov_pf.vf = vfs;
    int32_t devfn = dev->devfn + vf_offset;
    for (uint16_t i = 0; i < total_vfs; i++, devfn += vf_stride) {
        DeviceState *zvf = zdev_new(vfname);
        PCIDevice *vf = PCI_DEVICE(zvf);
        object_property_set_int(OBJECT(zvf), "addr", devfn, &error_abort);
        // The link to the PF and the number are set before zdev_realize, so code that runs during
        // realization can already read them.
        vf->exp.sriov_vf.pf = dev;
        vf->exp.sriov_vf.vf_number = i;
        // The failed VF is not in the array yet, so it is dropped by hand, and
        // pcie_sriov_release_vfs gets i as its count to cover exactly the earlier ones.
        if (!zdev_realize(zvf, BUS(bus), errp)) {
            object_unparent(OBJECT(zvf));
            object_unref(OBJECT(zvf));
            pcie_sriov_release_vfs(vfs, i);
            g_free(vfs);
            dev->exp.sriov_pf.vf = nullptr;
            return false;
        }
        // The identity of a VF is its PF's: these registers read all ones.
        pci_set_word(vf->config + PCI_VENDOR_ID, 0xffff);
        pci_set_word(vf->config + PCI_DEVICE_ID, 0xffff);
        vfs[i] = vf;
    }
    return true;
}

// g_ptr_array_sort passes pointers to the elements, not the elements themselves, hence the extra
// dereference.
static gint compare_vf_devfns(gconstpointer a, gconstpointer b)
{
    const PCIDevice *x = *static_cast<PCIDevice *const *>(a);
    const PCIDevice *y = *static_cast<PCIDevice *const *>(b);
    return x->devfn - y->devfn;
}

// Adopts the VFs registered under this PF's id. Returns 0 if there are none, -1 with errp set if
// they don't fit together, and otherwise the number of configuration bytes used from offset on.
// The VFs are modified only after the last check has passed.
int16_t pcie_sriov_pf_init_from_user_created_vfs(PCIDevice *dev, uint16_t offset, Error **errp)
{
    if (!pfs || !dev->zdev.id) {
        return 0;
    }
    GPtrArray *pf = static_cast<GPtrArray *>(g_hash_table_lookup(pfs, dev->zdev.id));
    if (!pf) {
        return 0;
    }
    if (pf->len > UINT16_MAX) {
        error_setg(errp, "too many VFs");
        return -1;
    }
    g_ptr_array_sort(pf, compare_vf_devfns);
    PCIDevice **vfs = reinterpret_cast<PCIDevice **>(pf->pdata);
    uint16_t n = (uint16_t)pf->len;
    // vfs[0] exists because pcie_sriov_unregister_device drops an array as soon as it becomes
    // empty. After the sort it has the lowest devfn, so testing it covers the others.
    if (vfs[0]->devfn <= dev->devfn) {
        error_setg(errp, "a VF function number is less than the PF function number");
        return -1;
    }
    BusState *bus = zdev_get_parent_bus(DEVICE(dev));
    uint16_t ven_id = pci_get_word(dev->config + PCI_VENDOR_ID);
    uint16_t vf_dev_id = pci_get_word(vfs[0]->config + PCI_DEVICE_ID);
    uint16_t vf_offset = (uint16_t)(vfs[0]->devfn - dev->devfn);
    // SR-IOV describes VF addresses by one offset and one stride. A PF at devfn 0 with VFs at 1, 2
    // and 3 gives offset 1 and stride 1. A single VF has no stride, and zero satisfies the check
    // below.
    uint16_t vf_stride = n < 2 ? 0 : (uint16_t)(vfs[1]->devfn - vfs[0]->devfn);
    for (uint16_t i = 0; i < n; i++) {
        PCIDevice *vf = vfs[i];
        if (zdev_get_parent_bus(DEVICE(vf)) != bus) {
            error_setg(errp, "SR-IOV VF parent bus mismatches with PF");
            return -1;
        }
        if (pci_get_word(vf->config + PCI_VENDOR_ID) != ven_id) {
            error_setg(errp, "SR-IOV VF vendor ID mismatches with PF");
            return -1;
        }
        if (pci_get_word(vf->config + PCI_DEVICE_ID) != vf_dev_id) {
            error_setg(errp, "inconsistent SR-IOV VF device IDs");
            return -1;
        }
        for (int j = 0; j < PCI_SRIOV_NUM_BARS; j++) {
            if (vf->io_regions[j].size != vfs[0]->io_regions[j].size ||
                vf->io_regions[j].type != vfs[0]->io_regions[j].type) {
                error_setg(errp, "inconsistent SR-IOV BARs");
                return -1;
            }
        }
        // With VFs at devfn 1, 2 and 4 the stride is 1, and the third VF fails here because 4 - 1
        // = 3 is not 1 * 2. Duplicates and gaps are caught the same way.
        if (vf->devfn - vfs[0]->devfn != vf_stride * i) {
            error_setg(errp, "inconsistent SR-IOV stride");
            return -1;
        }
    }
    if (!pcie_sriov_pf_init_common(dev, offset, vf_dev_id, n, n, vf_offset, vf_stride, errp)) {
        return -1;
    }
    int16_t size = PCI_EXT_CAP_SRIOV_SIZEOF;
    // ARI is placed directly behind the SR-IOV capability, and only if the PF lacks it. The
    // returned size grows accordingly, so the caller can tell where free space begins.
    if (!pcie_find_capability(dev, PCI_EXT_CAP_ID_ARI)) {
        pcie_ari_init(dev, (uint16_t)(offset + size));
        size += PCI_EXT_CAP_ARI_SIZEOF;
    }
    for (uint16_t i = 0; i < n; i++) {
        vfs[i]->exp.sriov_vf.pf = dev;
        vfs[i]->exp.sriov_vf.vf_number = i;
        // The real IDs were compared above, so they can be hidden only now. pcie_sriov_pf_exit
        // writes them back, which lets the same VFs pass those comparisons again.
        pci_set_word(vfs[i]->config + PCI_VENDOR_ID, 0xffff);
        pci_set_word(vfs[i]->config + PCI_DEVICE_ID, 0xffff);
    }
    // The PF's own copy: the registry's array changes as VFs come and go.
    dev->exp.sriov_pf.vf = static_cast<PCIDevice **>(g_memdup2(vfs, n * sizeof(PCIDevice *)));
    dev->exp.sriov_pf.vf_user_created = true;
    assert(!vfs[0]->has_rom && "a VF has no option ROM");
    for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        const PCIIORegion *region = &vfs[0]->io_regions[i];
        // Unused regions have size zero, which pcie_sriov_pf_init_vf_bar would reject with its
        // assertion.
        if (region->size) {
            pcie_sriov_pf_init_vf_bar(dev, i, region->type, region->size);
        }
    }
    return size;
}

// ---- Enabling and disabling ------------------------------------------------------------

static void register_vfs(PCIDevice *dev)
{
    // A consistent configuration never has more VFs than TotalVFs.
    uint16_t num_vfs = MIN(pci_get_word(sriov_reg(dev, PCI_SRIOV_NUM_VF)), sriov_total_vfs(dev));
    trace_sriov_register_vfs(dev->name, PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn), num_vfs);
    for (uint16_t i = 0; i < num_vfs; i++) {
        if (dev->exp.sriov_pf.vf[i]) {
            pci_set_enabled(dev->exp.sriov_pf.vf[i], true);
        }
    }
    // NumVFs is read-only while VF Enable is set, so the count can't change under running VFs.
    pci_set_word(dev->wmask + dev->exp.sriov_cap + PCI_SRIOV_NUM_VF, 0);
}

// Walks all TotalVFs entries, not just the first NumVFs, so the outcome doesn't depend on what
// NumVFs holds at this point. NumVFs becomes writable again afterwards.
static void unregister_vfs(PCIDevice *dev)
{
    trace_sriov_unregister_vfs(dev->name, PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    uint16_t total_vfs = sriov_total_vfs(dev);
    for (uint16_t i = 0; i < total_vfs; i++) {
        if (dev->exp.sriov_pf.vf[i]) {
            pci_set_enabled(dev->exp.sriov_pf.vf[i], false);
        }
    }
    pci_set_word(dev->wmask + dev->exp.sriov_cap + PCI_SRIOV_NUM_VF, 0xffff);
}

// Brings the VFs and the write masks in line with the registers as they now stand. It works from
// register contents alone, so it serves guest writes and loaded state alike.
static void consume_config(PCIDevice *dev)
{
    if (pci_get_word(sriov_reg(dev, PCI_SRIOV_CTRL)) & PCI_SRIOV_CTRL_VFE) {
        register_vfs(dev);
        return;
    }
    unregister_vfs(dev);
    uint16_t ctrl_wmask = PCI_SRIOV_CTRL_MSE | PCI_SRIOV_CTRL_ARI;
    // VF Enable is writable only while NumVFs is acceptable. With TotalVFs 8, writing 9 to NumVFs
    // makes the bit read-only, so no VF can be enabled; writing 8 makes it writable again. While
    // VFs are enabled this code isn't reached, so the guest can still clear the bit.
    if (pci_get_word(sriov_reg(dev, PCI_SRIOV_NUM_VF)) <= sriov_total_vfs(dev)) {
        ctrl_wmask |= PCI_SRIOV_CTRL_VFE;
    }
    pci_set_word(dev->wmask + dev->exp.sriov_cap + PCI_SRIOV_CTRL, ctrl_wmask);
}

// Must run after the write has been applied to dev->config: val and len serve only the trace, and
// consume_config reads the registers back.
void pcie_sriov_config_write(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    uint16_t sriov_cap = dev->exp.sriov_cap;
    if (!sriov_cap || address < sriov_cap || address - sriov_cap >= PCI_EXT_CAP_SRIOV_SIZEOF) {
        return;
    }
    trace_sriov_config_write(dev->name, PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn),
                             address - sriov_cap, val, len);
    consume_config(dev);
}

int pcie_sriov_pf_post_load(PCIDevice *dev)
{
    if (!dev->exp.sriov_cap) {
        return 0;
    }
    uint16_t num_vfs = pci_get_word(sriov_reg(dev, PCI_SRIOV_NUM_VF));
    // The masks keep a guest from reaching this combination, so loaded state that has it is
    // refused instead of being clamped by register_vfs.
    if ((pci_get_word(sriov_reg(dev, PCI_SRIOV_CTRL)) & PCI_SRIOV_CTRL_VFE) &&
        num_vfs > sriov_total_vfs(dev)) {
        error_report("%s: the state enables %u SR-IOV VFs of %u", dev->name, num_vfs,
                     sriov_total_vfs(dev));
        return -EINVAL;
    }
    consume_config(dev);
    return 0;
}

// Switches the VFs off and puts the writable registers back to their initial values. The full
// control mask is valid again because NumVFs is zero by then.
void pcie_sriov_pf_reset(PCIDevice *dev)
{
    uint16_t sriov_cap = dev->exp.sriov_cap;
    if (!sriov_cap) {
        return;
    }
    pci_set_word(dev->config + sriov_cap + PCI_SRIOV_CTRL, 0);
    unregister_vfs(dev);
    pci_set_word(dev->config + sriov_cap + PCI_SRIOV_NUM_VF, 0);
    pci_set_word(dev->wmask + sriov_cap + PCI_SRIOV_CTRL,
                 PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE | PCI_SRIOV_CTRL_ARI);
    pci_set_long(dev->config + sriov_cap + PCI_SRIOV_SYS_PGSIZE, 0x1);
    for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        // Address bits written by the guest are dropped, leaving the type bits that
        // pcie_sriov_pf_init_vf_bar recorded.
        pci_set_long(dev->config + sriov_cap + PCI_SRIOV_BAR + i * 4,
                     dev->exp.sriov_pf.vf_bar_type[i]);
    }
}

// VFs made by the PF are released with it, while adopted ones are disabled and handed back with
// their own IDs. sriov_cap is cleared last because TotalVFs and the VF device ID are read through
// it; once it is zero, a second call does nothing.
void pcie_sriov_pf_exit(PCIDevice *dev)
{
    if (!dev->exp.sriov_cap) {
        return;
    }
    uint16_t total_vfs = sriov_total_vfs(dev);
    PCIDevice **vfs = dev->exp.sriov_pf.vf;
    if (dev->exp.sriov_pf.vf_user_created) {
        uint16_t ven_id = pci_get_word(dev->config + PCI_VENDOR_ID);
        uint16_t vf_dev_id = pci_get_word(sriov_reg(dev, PCI_SRIOV_VF_DID));
        unregister_vfs(dev);
        for (uint16_t i = 0; i < total_vfs; i++) {
            if (!vfs[i]) {
                continue;
            }
            // Without this, pcie_sriov_unregister_device would later follow the link into an array
            // that is freed below.
            vfs[i]->exp.sriov_vf.pf = nullptr;
            pci_set_word(vfs[i]->config + PCI_VENDOR_ID, ven_id);
            pci_set_word(vfs[i]->config + PCI_DEVICE_ID, vf_dev_id);
        }
    } else {
        pcie_sriov_release_vfs(vfs, total_vfs);
    }
    g_free(vfs);
    dev->exp.sriov_pf.vf = nullptr;
    dev->exp.sriov_pf.vf_user_created = false;
    dev->exp.sriov_cap = 0;
}

// ---- Capability details ----------------------------------------------------------------

void pcie_sriov_pf_init_vf_bar(PCIDevice *dev, int region_num, uint8_t type, uint64_t size)
{
    assert(region_num >= 0 && region_num < PCI_SRIOV_NUM_BARS && size && !(size & (size - 1)) &&
           "a VF BAR is one of six, a power of two in size");
    uint32_t addr = dev->exp.sriov_cap + PCI_SRIOV_BAR + region_num * 4;
    // The size becomes a mask of writable address bits: 0x4000 gives ...ffffc000, so the low 14
    // bits, type bits included, stay read-only to the guest.
    uint64_t wmask = ~(size - 1);
    pci_set_long(dev->config + addr, type);
    // The I/O test comes first because the 64-bit flag has a meaning only in memory BARs. A 64-bit
    // BAR takes up two consecutive registers, hence the quad writes.
    if (!(type & PCI_BASE_ADDRESS_SPACE_IO) && (type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
        pci_set_quad(dev->wmask + addr, wmask);
        pci_set_quad(dev->cmask + addr, ~0ull);
    } else {
        pci_set_long(dev->wmask + addr, (uint32_t)wmask);
        pci_set_long(dev->cmask + addr, 0xffffffff);
    }
    dev->exp.sriov_pf.vf_bar_type[region_num] = type;
}

// Adds page sizes to the supported set and makes the same bits writable in the system page size
// register, so the guest can select what is advertised.
void pcie_sriov_pf_add_sup_pgsize(PCIDevice *dev, uint16_t opt_sup_pgsize)
{
    uint8_t *cfg = sriov_reg(dev, PCI_SRIOV_SUP_PGSIZE);
    uint32_t sup = pci_get_long(cfg) | opt_sup_pgsize;
    pci_set_long(cfg, sup);
    pci_set_long(dev->wmask + dev->exp.sriov_cap + PCI_SRIOV_SYS_PGSIZE, sup);
}

// ---- The configuration core's hooks ----------------------------------------------------

bool pcie_sriov_register_device(PCIDevice *dev, Error **errp)
{
    if (!dev->sriov_pf) {
        return true;
    }
    if (!PCI_DEVICE_GET_CLASS(dev)->sriov_vf_user_creatable) {
        error_setg(errp, "user cannot create SR-IOV VF with this device type");
        return false;
    }
    if (!pci_is_express(dev)) {
        error_setg(errp, "PCI Express is required for SR-IOV VF");
        return false;
    }
    PCIDevice *existing = nullptr;
    // Zero means that the device was found. VFs have to be registered before their PF exists,
    // because the PF collects them once, during its own initialization.
    if (!pci_zdev_find_device(dev->sriov_pf, &existing)) {
        error_setg(errp, "PCI device specified as SR-IOV PF already exists");
        return false;
    }
    if (!pfs) {
        // The table frees its keys but not its values, so pcie_sriov_unregister_device has to free
        // each array itself.
        pfs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    }
    GPtrArray *pf = static_cast<GPtrArray *>(g_hash_table_lookup(pfs, dev->sriov_pf));
    if (!pf) {
        pf = g_ptr_array_new();
        g_hash_table_insert(pfs, g_strdup(dev->sriov_pf), pf);
    }
    // The registry takes no reference on the device, so the entry must be removed before the
    // device is freed.
    g_ptr_array_add(pf, dev);
    return true;
}

bool pcie_sriov_check_after_realize(PCIDevice *dev, Error **errp)
{
    // VFs are registered under this device's id, yet it did not adopt them, so it is not a PF that
    // can take user-created VFs.
    if (pfs && dev->zdev.id && g_hash_table_lookup(pfs, dev->zdev.id) &&
        !dev->exp.sriov_pf.vf_user_created) {
        error_setg(errp, "attaching user-created SR-IOV VF unsupported");
        return false;
    }
    if (dev->sriov_pf && !pci_is_express(dev)) {
        error_setg(errp, "PCI Express is required for SR-IOV VF");
        return false;
    }
    return true;
}

void pcie_sriov_unregister_device(PCIDevice *dev)
{
    // A PF that outlives the VF forgets it.
    PCIDevice *pf_dev = dev->exp.sriov_vf.pf;
    if (pf_dev && pf_dev->exp.sriov_pf.vf) {
        uint16_t total_vfs = sriov_total_vfs(pf_dev);
        for (uint16_t i = 0; i < total_vfs; i++) {
            if (pf_dev->exp.sriov_pf.vf[i] == dev) {
                pf_dev->exp.sriov_pf.vf[i] = nullptr;
            }
        }
        dev->exp.sriov_vf.pf = nullptr;
    }
    if (!dev->sriov_pf || !pfs) {
        return;
    }
    GPtrArray *pf = static_cast<GPtrArray *>(g_hash_table_lookup(pfs, dev->sriov_pf));
    if (!pf) {
        return;
    }
    // Empty arrays, and then the empty table, are removed at once. Other code relies on this: a
    // successful lookup means that at least one VF is registered.
    g_ptr_array_remove(pf, dev);
    if (!pf->len) {
        g_hash_table_remove(pfs, dev->sriov_pf);
        g_ptr_array_free(pf, true);
        if (!g_hash_table_size(pfs)) {
            g_hash_table_destroy(pfs);
            pfs = nullptr;
        }
    }
}

// ---- Lookups ---------------------------------------------------------------------------

uint16_t pcie_sriov_num_vfs(PCIDevice *dev)
{
    if (!dev->exp.sriov_cap ||
        !(pci_get_word(sriov_reg(dev, PCI_SRIOV_CTRL)) & PCI_SRIOV_CTRL_VFE)) {
        return 0;
    }
    return pci_get_word(sriov_reg(dev, PCI_SRIOV_NUM_VF));
}

PCIDevice *pcie_sriov_get_vf_at_index(PCIDevice *dev, int n)
{
    assert(!pci_is_vf(dev) && "a VF has no VFs");
    // The order matters: pcie_sriov_num_vfs returns 0 without a capability, so TotalVFs is read
    // only when there is one. A null result can also mean that the VF at this index has gone away.
    if (n < 0 || n >= pcie_sriov_num_vfs(dev) || n >= sriov_total_vfs(dev)) {
        return nullptr;
    }
    return dev->exp.sriov_pf.vf[n];
}

// Null for a device that isn't a VF, and also for a user-created VF that no PF has adopted or
// whose PF has exited.
PCIDevice *pcie_sriov_get_pf(PCIDevice *dev)
{
    return dev->exp.sriov_vf.pf;
}

uint16_t pcie_sriov_vf_number(PCIDevice *dev)
{
    assert(pci_is_vf(dev) && "only a VF has a number");
    return dev->exp.sriov_vf.vf_number;
}
