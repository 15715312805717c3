// The MSI capability: its layouts, guest writes to it (enable, vector
// count, masks, pending bits) and the delivery of a message as a 32-bit
// store through the function's bus-master space, tagged with its requester id.
//
// Kept from the hardware: enabling MSI lowers the INTx pins, a granted
// vector count above the capable one is clamped back, and a masked vector
// only latches its pending bit.
#include "util/osdep.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "system/memory-access.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-utils.h"

// While this is false, msi_init and msix_init refuse with -ENOTSUP. A global starts out false, so
// support has to be declared before devices that want it are realized.
bool msi_nonbroken;

// Reads the control word from live config space, so a guest's write takes effect for the callers
// at once. The capability must exist, since msi_cap locates it.
static uint16_t msi_flags(const PCIDevice *dev)
{
    return pci_get_word(dev->config + dev->msi_cap + PCI_MSI_FLAGS);
}

static bool msi_64bit(uint16_t flags)
{
    return flags & PCI_MSI_FLAGS_64BIT;
}

static bool msi_maskbit(uint16_t flags)
{
    return flags & PCI_MSI_FLAGS_MASKBIT;
}

static unsigned int msi_cap_sizeof(uint16_t flags)
{
    // Indexed by 64-bit addressing, then by masking. The upper address dword adds 4 bytes; the
    // mask and pending registers, with the padding before them, add 10.
    static const uint8_t sizes[2][2] = {{10, 20}, {14, 24}};
    return sizes[msi_64bit(flags)][msi_maskbit(flags)];
}

// The data register follows the address, so the optional upper half moves it from 8 to 12. The
// mask and pending registers shift by the same 4 bytes.
static uint8_t msi_data_off(uint16_t flags)
{
    return msi_64bit(flags) ? 12 : 8;
}

static uint8_t msi_mask_off(uint16_t flags)
{
    return msi_64bit(flags) ? 16 : 12;
}

static uint8_t msi_pending_off(uint16_t flags)
{
    return msi_64bit(flags) ? 20 : 16;
}

static uint8_t *msi_reg(PCIDevice *dev, uint8_t off)
{
    return dev->config + dev->msi_cap + off;
}

static MSIMessage msi_prepare_message(PCIDevice *dev, unsigned int vector)
{
    uint16_t flags = msi_flags(dev);
    unsigned int nr_vectors = msi_nr_vectors_allocated(dev);
    // The guest may grant fewer vectors than the function offers, so a device has to consult
    // msi_nr_vectors_allocated before it picks a vector.
    assert(vector < nr_vectors);
    MSIMessage msg;
    msg.address = pci_get_long(msi_reg(dev, PCI_MSI_ADDRESS_LO));
    if (msi_64bit(flags)) {
        msg.address |= (uint64_t)pci_get_long(msi_reg(dev, PCI_MSI_ADDRESS_HI)) << 32;
    }
    msg.data = pci_get_word(msi_reg(dev, msi_data_off(flags)));
    if (nr_vectors > 1) {
        // The low bits of the data carry the vector number: with 4 vectors granted, data 0x41 and
        // vector 2 give (0x41 & ~3) | 2 = 0x42. With a single vector the data goes out as
        // programmed.
        msg.data = (msg.data & ~(nr_vectors - 1)) | vector;
    }
    return msg;
}

int msi_init(PCIDevice *dev, uint8_t offset, unsigned int nr_vectors, bool msi64bit,
             bool msi_per_vector_mask, Error **errp)
{
    if (!msi_nonbroken) {
        error_setg(errp, "MSI is not supported by interrupt controller");
        return -ENOTSUP;
    }
    // The capability records counts as logarithms, so the count must be a power of two; the last
    // term tests for that.
    assert(nr_vectors >= 1 && nr_vectors <= 32 && !(nr_vectors & (nr_vectors - 1)));
    // The capable count goes into the field that starts at bit 1: 8 vectors give ctz32(8) << 1 =
    // 6.
    uint16_t flags = (uint16_t)(ctz32(nr_vectors) << 1);
    flags |= msi64bit ? PCI_MSI_FLAGS_64BIT : 0;
    flags |= msi_per_vector_mask ? PCI_MSI_FLAGS_MASKBIT : 0;

    int config_offset =
        pci_add_capability(dev, PCI_CAP_ID_MSI, offset, msi_cap_sizeof(flags), errp);
    if (config_offset < 0) {
        return config_offset;
    }
    dev->msi_cap = (uint8_t)config_offset;
    dev->cap_present |= ZUVO_PCI_CAP_MSI;
    pci_set_word(msi_reg(dev, PCI_MSI_FLAGS), flags);
    // wmask marks the bits a guest may change. The capable count and the two layout bits are left
    // out, so the offsets computed from them stay put.
    pci_set_word(dev->wmask + dev->msi_cap + PCI_MSI_FLAGS,
                 PCI_MSI_FLAGS_QSIZE | PCI_MSI_FLAGS_ENABLE);
    // The two lowest address bits are not writable, which keeps the message's target aligned to 4
    // bytes.
    pci_set_long(dev->wmask + dev->msi_cap + PCI_MSI_ADDRESS_LO, 0xfffffffc);
    if (msi64bit) {
        pci_set_long(dev->wmask + dev->msi_cap + PCI_MSI_ADDRESS_HI, 0xffffffff);
    }
    pci_set_word(dev->wmask + dev->msi_cap + msi_data_off(flags), 0xffff);
    if (msi_per_vector_mask) {
        // One writable bit per vector: for 4 vectors the shift by 28 leaves 0xf. At least one
        // vector is guaranteed above, so the shift stays below 32.
        pci_set_long(dev->wmask + dev->msi_cap + msi_mask_off(flags),
                     0xffffffffu >> (32 - nr_vectors));
    }
    dev->msi_prepare_message = msi_prepare_message;
    return 0;
}

void msi_uninit(PCIDevice *dev)
{
    if (!(dev->cap_present & ZUVO_PCI_CAP_MSI)) {
        return;
    }
    // The size depends on the flags, so they are read while the capability is still in place.
    // Afterwards cap_present tells that MSI is gone; msi_cap keeps its old value.
    pci_del_capability(dev, PCI_CAP_ID_MSI, (uint8_t)msi_cap_sizeof(msi_flags(dev)));
    dev->cap_present &= ~ZUVO_PCI_CAP_MSI;
    dev->msi_prepare_message = nullptr;
}

// Clears what the guest can program, along with the pending bits. The layout bits and the capable
// count survive, since they describe the function and not its state.
void msi_reset(PCIDevice *dev)
{
    if (!(dev->cap_present & ZUVO_PCI_CAP_MSI)) {
        return;
    }
    uint16_t flags = msi_flags(dev);
    pci_set_word(msi_reg(dev, PCI_MSI_FLAGS),
                 flags & ~(PCI_MSI_FLAGS_QSIZE | PCI_MSI_FLAGS_ENABLE));
    pci_set_long(msi_reg(dev, PCI_MSI_ADDRESS_LO), 0);
    if (msi_64bit(flags)) {
        pci_set_long(msi_reg(dev, PCI_MSI_ADDRESS_HI), 0);
    }
    pci_set_word(msi_reg(dev, msi_data_off(flags)), 0);
    if (msi_maskbit(flags)) {
        pci_set_long(msi_reg(dev, msi_mask_off(flags)), 0);
        pci_set_long(msi_reg(dev, msi_pending_off(flags)), 0);
    }
}

bool msi_present(const PCIDevice *dev)
{
    return dev->cap_present & ZUVO_PCI_CAP_MSI;
}

bool msi_enabled(const PCIDevice *dev)
{
    return (dev->cap_present & ZUVO_PCI_CAP_MSI) && (msi_flags(dev) & PCI_MSI_FLAGS_ENABLE);
}

// The granted count is stored as a logarithm: 3 means 8 vectors. The field could express more than
// the function offers, which is why msi_write_config clamps it.
unsigned int msi_nr_vectors_allocated(const PCIDevice *dev)
{
    return 1u << ((msi_flags(dev) & PCI_MSI_FLAGS_QSIZE) >> 4);
}

bool msi_is_masked(const PCIDevice *dev, unsigned int vector)
{
    assert(vector < 32);
    uint16_t flags = msi_flags(dev);
    if (!msi_maskbit(flags)) {
        return false;
    }
    return pci_get_long(dev->config + dev->msi_cap + msi_mask_off(flags)) & (1u << vector);
}

void msi_set_mask(PCIDevice *dev, int vector, bool mask, Error **errp)
{
    if (vector < 0 || vector > 31) {
        error_setg(errp, "msi: vector %d not allocated. max vector is %d", vector, 31);
        return;
    }
    uint16_t flags = msi_flags(dev);
    if (!msi_maskbit(flags)) {
        // No Mask Bits register: those bytes belong to whatever follows.
        return;
    }
    uint32_t bit = 1u << vector;
    uint8_t *mask_reg = msi_reg(dev, msi_mask_off(flags));
    uint32_t bits = pci_get_long(mask_reg);
    pci_set_long(mask_reg, mask ? (bits | bit) : (bits & ~bit));
    if (mask) {
        return;
    }
    uint8_t *pending_reg = msi_reg(dev, msi_pending_off(flags));
    uint32_t pending = pci_get_long(pending_reg);
    // An interrupt latched while masked is delivered once on unmasking. The mask bit is already
    // clear, so msi_notify sends and does not latch again.
    if (pending & bit) {
        pci_set_long(pending_reg, pending & ~bit);
        msi_notify(dev, (unsigned int)vector);
    }
}

MSIMessage msi_get_message(PCIDevice *dev, unsigned int vector)
{
    return dev->msi_prepare_message(dev, vector);
}

void msi_set_message(PCIDevice *dev, MSIMessage msg)
{
    uint16_t flags = msi_flags(dev);
    if (msi_64bit(flags)) {
        // One 64-bit store fills the adjacent low and high address registers. In the 32-bit layout
        // it would run into the data register, so the upper half is dropped there.
        pci_set_quad(msi_reg(dev, PCI_MSI_ADDRESS_LO), msg.address);
    } else {
        pci_set_long(msi_reg(dev, PCI_MSI_ADDRESS_LO), (uint32_t)msg.address);
    }
    pci_set_word(msi_reg(dev, msi_data_off(flags)), (uint16_t)msg.data);
}

void msi_notify(PCIDevice *dev, unsigned int vector)
{
    uint16_t flags = msi_flags(dev);
    if (msi_is_masked(dev, vector)) {
        assert(msi_maskbit(flags));
        uint8_t *pending_reg = msi_reg(dev, msi_pending_off(flags));
        // Repeated notifications while masked set the same bit, so they collapse into one message
        // when the vector is unmasked.
        pci_set_long(pending_reg, pci_get_long(pending_reg) | (1u << vector));
        return;
    }
    msi_send_message(dev, msi_get_message(dev, vector));
}

// MSI and MSI-X both send through this hook, so replacing msi_trigger redirects both.
void msi_send_message(PCIDevice *dev, MSIMessage msg)
{
    dev->msi_trigger(dev, msg);
}

void pci_msi_trigger(PCIDevice *dev, MSIMessage msg)
{
    MemTxAttrs attrs = {};
    attrs.requester_id = pci_requester_id(dev);
    uint8_t data[4];
    // Puts the data into the buffer in little-endian order, whatever the byte order of the host.
    pci_set_long(data, msg.data);
    // With bus mastering off the space has no target and the interrupt is lost.
    address_space_write(&dev->bus_master_as, msg.address, attrs, data, sizeof(data));
}

// Works from the registers and ignores the written value, so it must run after the write has been
// stored in config space.
void msi_write_config(PCIDevice *dev, uint32_t addr, uint32_t, int len)
{
    if (!(dev->cap_present & ZUVO_PCI_CAP_MSI)) {
        return;
    }
    uint16_t flags = msi_flags(dev);
    if (addr + len <= dev->msi_cap || addr >= dev->msi_cap + msi_cap_sizeof(flags)) {
        return;
    }
    if (!(flags & PCI_MSI_FLAGS_ENABLE)) {
        return;
    }
    pci_device_deassert_intx(dev);

    unsigned int log_max_vecs = (flags & PCI_MSI_FLAGS_QMASK) >> 1;
    unsigned int log_num_vecs = (flags & PCI_MSI_FLAGS_QSIZE) >> 4;
    // A function capable of 4 vectors (logarithm 2) that is granted 8 (logarithm 3) has the field
    // rewritten to 2.
    if (log_num_vecs > log_max_vecs) {
        flags = (uint16_t)((flags & ~PCI_MSI_FLAGS_QSIZE) | (log_max_vecs << 4));
        pci_set_word(msi_reg(dev, PCI_MSI_FLAGS), flags);
    }
    if (!msi_maskbit(flags)) {
        return;
    }
    unsigned int nr_vectors = msi_nr_vectors_allocated(dev);
    uint8_t *pending_reg = msi_reg(dev, msi_pending_off(flags));
    uint32_t pending = pci_get_long(pending_reg);
    // Pending bits beyond the granted count are dropped, as msi_prepare_message would assert on
    // those vectors. With 32 vectors there is nothing beyond.
    if (nr_vectors < 32) {
        pending &= 0xffffffffu >> (32 - nr_vectors);
        pci_set_long(pending_reg, pending);
    }
    for (unsigned int vector = 0; vector < nr_vectors; ++vector) {
        if (msi_is_masked(dev, vector) || !(pending & (1u << vector))) {
            continue;
        }
        // The register is read afresh because the local copy still has the bits of vectors already
        // sent; writing that copy back would mark them pending again.
        pci_set_long(pending_reg, pci_get_long(pending_reg) & ~(1u << vector));
        msi_notify(dev, vector);
    }
}

// MSI-X is asked first. A caller must know that one of the two is enabled, as otherwise the
// process aborts.
MSIMessage pci_get_msi_message(PCIDevice *dev, int vector)
{
    if (msix_enabled(dev)) {
        return msix_get_message(dev, (unsigned int)vector);
    }
    if (msi_enabled(dev)) {
        return msi_get_message(dev, (unsigned int)vector);
    }
    error_report("%s: unknown interrupt type", "pci_get_msi_message");
    abort();
}
