// MSI-X: the capability, the vector table and pending-bit array served from
// regions inside the function's BARs, per-vector masks with the function
// mask, use counts, and the notifiers through which a transport learns when
// a vector becomes usable.
//
// Kept from the hardware: the PBA is read-only to the guest (writes are
// logged and dropped), a vector notified while masked latches its pending
// bit and is sent once when unmasked, and enabling MSI-X lowers INTx.
#include "util/osdep.h"
#include "hw/pci/msix.h"
#include "hw/pci/msi.h"
#include "util/error.h"
#include "util/log.h"
#include "util/host-utils.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "trace/trace-hw_pci.h"

#include <algorithm>

// Entries lie back to back in a buffer outside config space. There is no bounds check here, so the
// vector has to be checked by the caller.
static uint8_t *msix_entry(PCIDevice *dev, unsigned int vector)
{
    return dev->msix_table + vector * PCI_MSIX_ENTRY_SIZE;
}

static MSIMessage msix_prepare_message(PCIDevice *dev, unsigned int vector)
{
    uint8_t *entry = msix_entry(dev, vector);
    MSIMessage msg;
    // One 64-bit read joins the lower and upper address dwords. Unlike MSI, a vector has a
    // complete message of its own, so its number is not merged into the data.
    msg.address = pci_get_quad(entry + PCI_MSIX_ENTRY_LOWER_ADDR);
    msg.data = pci_get_long(entry + PCI_MSIX_ENTRY_DATA);
    return msg;
}

// Goes through the hook that msix_init sets and msix_uninit clears, so the capability has to be
// present.
MSIMessage msix_get_message(PCIDevice *dev, unsigned int vector)
{
    return dev->msix_prepare_message(dev, vector);
}

// Programs an entry from the device's side. The mask bit is cleared directly and not through
// msix_handle_mask_update, so no notifier runs and a latched pending bit stays latched.
void msix_set_message(PCIDevice *dev, int vector, MSIMessage msg)
{
    assert(vector >= 0 && vector < dev->msix_entries_nr);
    uint8_t *entry = msix_entry(dev, (unsigned int)vector);
    pci_set_quad(entry + PCI_MSIX_ENTRY_LOWER_ADDR, msg.address);
    pci_set_long(entry + PCI_MSIX_ENTRY_DATA, msg.data);
    entry[PCI_MSIX_ENTRY_VECTOR_CTRL] &= ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
}

static uint8_t msix_pending_mask(int vector)
{
    return (uint8_t)(1 << (vector % 8));
}

// One bit per vector, lowest first: vector 10 is bit 2 (mask 0x04) of byte 1.
static uint8_t *msix_pending_byte(PCIDevice *dev, int vector)
{
    return dev->msix_pba + vector / 8;
}

bool msix_is_pending(PCIDevice *dev, unsigned int vector)
{
    return *msix_pending_byte(dev, (int)vector) & msix_pending_mask((int)vector);
}

void msix_set_pending(PCIDevice *dev, unsigned int vector)
{
    *msix_pending_byte(dev, (int)vector) |= msix_pending_mask((int)vector);
}

void msix_clr_pending(PCIDevice *dev, int vector)
{
    *msix_pending_byte(dev, vector) &= (uint8_t)~msix_pending_mask(vector);
}

// The function mask is a parameter so that msix_write_config can also ask how a vector stood under
// the previous setting.
static bool msix_vector_masked(PCIDevice *dev, unsigned int vector, bool fmask)
{
    return fmask ||
           (msix_entry(dev, vector)[PCI_MSIX_ENTRY_VECTOR_CTRL] & PCI_MSIX_ENTRY_CTRL_MASKBIT);
}

bool msix_is_masked(PCIDevice *dev, unsigned int vector)
{
    return msix_vector_masked(dev, vector, dev->msix_function_masked);
}

static void msix_fire_vector_notifier(PCIDevice *dev, unsigned int vector, bool is_masked)
{
    // The use and release notifiers are set and cleared together, so one test covers both.
    if (!dev->msix_vector_use_notifier) {
        return;
    }
    if (is_masked) {
        dev->msix_vector_release_notifier(dev, vector);
        return;
    }
    // The entry may have been rewritten while it was masked, so the message is fetched at the
    // moment of unmasking. No error can be handed back to the guest's write, hence the assertion.
    int ret = dev->msix_vector_use_notifier(dev, vector, msix_get_message(dev, vector));
    assert(ret >= 0 && "a vector use notifier failed on unmask");
}

// Common end of the mask changes. The caller samples the mask before its change and passes that
// in; comparing it with the present state makes this act on transitions alone. On unmasking, the
// notifier runs before a latched interrupt is sent.
static void msix_handle_mask_update(PCIDevice *dev, unsigned int vector, bool was_masked)
{
    bool is_masked = msix_is_masked(dev, vector);
    if (is_masked == was_masked) {
        return;
    }
    msix_fire_vector_notifier(dev, vector, is_masked);
    if (!is_masked && msix_is_pending(dev, vector)) {
        // msix_notify leaves the bit alone when it sends, so without this the same interrupt would
        // go out again at the next unmasking.
        msix_clr_pending(dev, (int)vector);
        msix_notify(dev, vector);
    }
}

unsigned int msix_nr_vectors_allocated(const PCIDevice *dev)
{
    return (unsigned int)dev->msix_entries_nr;
}

// Looks at the upper byte of the control word and reports masked unless enable is set and mask-all
// is clear: 0x80 gives false, 0xc0 and 0x00 give true. A disabled function thus counts as a masked
// one.
static bool msix_masked_by_control(const PCIDevice *dev)
{
    uint8_t hi = dev->config[dev->msix_cap + PCI_MSIX_FLAGS + 1];
    return (hi & ((PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL) >> 8)) !=
           (PCI_MSIX_FLAGS_ENABLE >> 8);
}

void msix_write_config(PCIDevice *dev, uint32_t addr, uint32_t, int len)
{
    // Enable and mask-all share the upper byte of the control word, so a write that misses that
    // byte changes nothing here. The new value must already be in config space.
    unsigned int enable_pos = dev->msix_cap + PCI_MSIX_FLAGS + 1;
    if (!msix_present(dev) || addr > enable_pos || addr + len <= enable_pos) {
        return;
    }
    uint8_t hi = dev->config[enable_pos];
    trace_msix_write_config(dev->name, !!(hi & (PCI_MSIX_FLAGS_ENABLE >> 8)),
                            !!(hi & (PCI_MSIX_FLAGS_MASKALL >> 8)));
    bool was_masked = dev->msix_function_masked;
    // Updated before the early returns, so the cached mask follows the control word even when
    // MSI-X has just been disabled.
    dev->msix_function_masked = msix_masked_by_control(dev);
    if (!msix_enabled(dev)) {
        return;
    }
    pci_device_deassert_intx(dev);
    if (dev->msix_function_masked == was_masked) {
        return;
    }
    // Just the function mask has changed, so a vector whose own mask bit is set was masked before
    // and still is; msix_handle_mask_update passes it over.
    for (int vector = 0; vector < dev->msix_entries_nr; ++vector) {
        msix_handle_mask_update(dev, (unsigned int)vector,
                                msix_vector_masked(dev, (unsigned int)vector, was_masked));
    }
}

// ---- Table and PBA regions -----------------------------------------------------------

static uint64_t msix_table_mmio_read(void *opaque, hwaddr addr, unsigned)
{
    PCIDevice *dev = static_cast<PCIDevice *>(opaque);
    assert(addr + 4 <= (hwaddr)dev->msix_entries_nr * PCI_MSIX_ENTRY_SIZE);
    return pci_get_long(dev->msix_table + addr);
}

static void msix_table_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    PCIDevice *dev = static_cast<PCIDevice *>(opaque);
    assert(addr + 4 <= (hwaddr)dev->msix_entries_nr * PCI_MSIX_ENTRY_SIZE);
    // An address of 0x2c, for example, falls into vector 2 (44 / 16) and is its control dword, at
    // offset 12 of the entry.
    unsigned int vector = (unsigned int)(addr / PCI_MSIX_ENTRY_SIZE);
    // Sampled before the store, since the dword may be the one with the mask bit. For address and
    // data dwords the state comes out unchanged and nothing follows.
    bool was_masked = msix_is_masked(dev, vector);
    pci_set_long(dev->msix_table + addr, (uint32_t)val);
    msix_handle_mask_update(dev, vector, was_masked);
}

// An 8-byte guest access is split into two 4-byte calls, so the callbacks handle one dword at a
// time. Accesses below 4 bytes are not valid.
static const MemoryRegionOps msix_table_mmio_ops = {
    .read = msix_table_mmio_read,
    .write = msix_table_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.max_access_size = 4},
};

static uint64_t msix_pba_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    PCIDevice *dev = static_cast<PCIDevice *>(opaque);
    assert(addr + 4 <= msix_pba_size(dev->msix_entries_nr));
    // Gives a transport that tracks pending interrupts elsewhere the chance to set the bits just
    // before they are read.
    if (dev->msix_vector_poll_notifier) {
        // Byte offsets become vector numbers by a factor of 8: a 4-byte read at offset 4 covers
        // vectors 32 to 63, and with 40 vectors the exclusive end is cut to 40.
        unsigned int start = (unsigned int)(addr * 8);
        unsigned int end =
            std::min((unsigned int)((addr + size) * 8), (unsigned int)dev->msix_entries_nr);
        dev->msix_vector_poll_notifier(dev, start, end);
    }
    return pci_get_long(dev->msix_pba + addr);
}

static void msix_pba_mmio_write(void *opaque, hwaddr addr, uint64_t, unsigned)
{
    PCIDevice *dev = static_cast<PCIDevice *>(opaque);
    zuvo_log_mask(LOG_GUEST_ERROR,
                  "PCI [%s:%02x:%02x.%x] attempt to write to MSI-X PBA at 0x%llx, ignoring.\n",
                  pci_root_bus_path(dev), pci_bus_num(pci_get_bus(dev)), PCI_SLOT(dev->devfn),
                  PCI_FUNC(dev->devfn), (unsigned long long)addr);
}

static const MemoryRegionOps msix_pba_mmio_ops = {
    .read = msix_pba_mmio_read,
    .write = msix_pba_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.max_access_size = 4},
};

// Masks through the usual transition logic, so a vector that was usable until now has its release
// notifier called.
static void msix_mask_all(PCIDevice *dev, unsigned int nentries)
{
    for (unsigned int vector = 0; vector < nentries; ++vector) {
        bool was_masked = msix_is_masked(dev, vector);
        msix_entry(dev, vector)[PCI_MSIX_ENTRY_VECTOR_CTRL] |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
        msix_handle_mask_update(dev, vector, was_masked);
    }
}

// ---- Set-up and tear-down ------------------------------------------------------------

int msix_init(PCIDevice *dev, unsigned short nentries, MemoryRegion *table_bar,
              uint8_t table_bar_nr, unsigned table_offset, MemoryRegion *pba_bar,
              uint8_t pba_bar_nr, unsigned pba_offset, uint8_t cap_pos, Error **errp)
{
    if (!msi_nonbroken) {
        error_setg(errp, "MSI-X is not supported by interrupt controller");
        return -ENOTSUP;
    }
    // The range has to be checked before the count is used for sizes and stored less one in the
    // control word.
    if (nentries < 1 || nentries > PCI_MSIX_MAX_VECTORS) {
        error_setg(errp, "The number of MSI-X vectors is invalid");
        return -EINVAL;
    }
    uint64_t table_size = (uint64_t)nentries * PCI_MSIX_ENTRY_SIZE;
    uint64_t pba_size = msix_pba_size(nentries);
    // Ranges are checked in 64 bits, so a huge offset cannot wrap past the checks.
    bool overlap = table_bar_nr == pba_bar_nr &&
                   (uint64_t)table_offset < (uint64_t)pba_offset + pba_size &&
                   (uint64_t)pba_offset < (uint64_t)table_offset + table_size;
    // The low bits of both offsets must be zero because the capability keeps the BAR number there;
    // the two are joined with | below.
    if (overlap || (uint64_t)table_offset + table_size > memory_region_size(table_bar) ||
        (uint64_t)pba_offset + pba_size > memory_region_size(pba_bar) ||
        (table_offset | pba_offset) & PCI_MSIX_FLAGS_BIRMASK) {
        error_setg(errp, "table & pba overlap, or they don't fit in BARs, or don't align");
        return -EINVAL;
    }
    // The first step that changes the device. The checks and this call come before the
    // allocations, so a failure up to here leaves no buffers or regions to undo.
    int cap = pci_add_capability(dev, PCI_CAP_ID_MSIX, cap_pos, MSIX_CAP_LENGTH, errp);
    if (cap < 0) {
        return cap;
    }
    dev->msix_cap = (uint8_t)cap;
    uint8_t *config = dev->config + cap;
    // The size field holds the count less one, so a single vector is stored as 0.
    pci_set_word(config + PCI_MSIX_FLAGS, (uint16_t)(nentries - 1));
    pci_set_long(config + PCI_MSIX_TABLE, table_offset | table_bar_nr);
    pci_set_long(config + PCI_MSIX_PBA, pba_offset | pba_bar_nr);
    // The guest may change enable and mask-all, but not the table size that shares the control
    // word with them.
    dev->wmask[cap + PCI_MSIX_FLAGS + 1] |= (PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL) >> 8;
    dev->cap_present |= ZUVO_PCI_CAP_MSIX;
    // Agrees with the control word, where enable is still clear. It also means that msix_mask_all
    // below sees no transition and calls no notifier.
    dev->msix_function_masked = true;

    dev->msix_entries_nr = nentries;
    dev->msix_table = g_new0(uint8_t, table_size);
    dev->msix_pba = g_new0(uint8_t, pba_size);
    // The use counts start at 0, and msix_notify drops vectors with no user, so a device has to
    // call msix_vector_use first.
    dev->msix_entry_used = g_new0(uint32_t, nentries);
    dev->msix_prepare_message = msix_prepare_message;
    msix_mask_all(dev, nentries);

    // The regions come after the buffers, because their callbacks read the table and the pending
    // bits without a null check.
    memory_region_init_io(&dev->msix_table_mmio, OBJECT(dev), &msix_table_mmio_ops, dev,
                          "msix-table", table_size);
    memory_region_add_subregion(table_bar, table_offset, &dev->msix_table_mmio);
    memory_region_init_io(&dev->msix_pba_mmio, OBJECT(dev), &msix_pba_mmio_ops, dev, "msix-pba",
                          pba_size);
    memory_region_add_subregion(pba_bar, pba_offset, &dev->msix_pba_mmio);
    return 0;
}

int msix_init_exclusive_bar(PCIDevice *dev, unsigned short nentries, uint8_t bar_nr, Error **errp)
{
    // Places the PBA behind the table, but not below PCI_MSIX_MAX_VECTORS bytes, which is 2048.
    // For 16 vectors the table takes 256 bytes, the PBA sits at 2048 and the BAR is 4096 bytes.
    // For 256 vectors the table takes 4096 bytes, the PBA starts right after it and the BAR grows
    // to 8192.
    uint32_t bar_pba_offset = std::max<uint32_t>(PCI_MSIX_MAX_VECTORS, nentries * 16u);
    uint32_t bar_pba_size = (uint32_t)msix_pba_size(nentries);
    uint32_t bar_size = std::max<uint32_t>(4096, bar_pba_offset + bar_pba_size);
    // The size of a PCI BAR has to be a power of two.
    bar_size = (uint32_t)pow2ceil(bar_size);

    g_autofree char *name = g_strdup_printf("%s-msix", dev->name);
    memory_region_init(&dev->msix_exclusive_bar, OBJECT(dev), name, bar_size);
    int ret = msix_init(dev, nentries, &dev->msix_exclusive_bar, bar_nr, 0,
                        &dev->msix_exclusive_bar, bar_nr, bar_pba_offset, 0, errp);
    if (ret) {
        return ret;
    }
    // Done after msix_init has succeeded, so a failure does not leave a BAR registered without its
    // table.
    pci_register_bar(dev, bar_nr, 0, &dev->msix_exclusive_bar);
    return 0;
}

// Forgets users and latched interrupts but leaves the table, and with it the messages and masks,
// as it was.
static void msix_free_irq_entries(PCIDevice *dev)
{
    for (int vector = 0; vector < dev->msix_entries_nr; ++vector) {
        dev->msix_entry_used[vector] = 0;
        msix_clr_pending(dev, vector);
    }
}

// The caller passes the same BAR regions it gave to msix_init, since the table and the PBA are
// removed from them. Without the capability nothing happens, so a second call does no harm.
void msix_uninit(PCIDevice *dev, MemoryRegion *table_bar, MemoryRegion *pba_bar)
{
    if (!msix_present(dev)) {
        return;
    }
    pci_del_capability(dev, PCI_CAP_ID_MSIX, MSIX_CAP_LENGTH);
    dev->msix_cap = 0;
    // Walks the vectors and writes to the PBA, so it has to run before the count is zeroed and the
    // buffers are freed.
    msix_free_irq_entries(dev);
    dev->msix_entries_nr = 0;
    // Each region is taken out of its BAR before its buffer is freed, because the region's
    // callbacks read that buffer.
    memory_region_del_subregion(pba_bar, &dev->msix_pba_mmio);
    g_free(dev->msix_pba);
    dev->msix_pba = nullptr;
    memory_region_del_subregion(table_bar, &dev->msix_table_mmio);
    g_free(dev->msix_table);
    dev->msix_table = nullptr;
    g_free(dev->msix_entry_used);
    dev->msix_entry_used = nullptr;
    dev->cap_present &= ~ZUVO_PCI_CAP_MSIX;
    dev->msix_prepare_message = nullptr;
}

void msix_uninit_exclusive_bar(PCIDevice *dev)
{
    msix_uninit(dev, &dev->msix_exclusive_bar, &dev->msix_exclusive_bar);
}

// Returns the function to its masked, unused state. The use counts are dropped as well, so a
// device has to take its vectors again before it can notify.
void msix_reset(PCIDevice *dev)
{
    if (!msix_present(dev)) {
        return;
    }
    msix_free_irq_entries(dev);
    // Clears the bits a guest can write in this byte and keeps the others, so the part of the
    // table size held there survives.
    dev->config[dev->msix_cap + PCI_MSIX_FLAGS + 1] &=
        (uint8_t)~dev->wmask[dev->msix_cap + PCI_MSIX_FLAGS + 1];
    memset(dev->msix_table, 0, (size_t)dev->msix_entries_nr * PCI_MSIX_ENTRY_SIZE);
    memset(dev->msix_pba, 0, msix_pba_size(dev->msix_entries_nr));
    // A zeroed entry has its mask bit clear, so the vectors are masked again after the memset.
    msix_mask_all(dev, (unsigned int)dev->msix_entries_nr);
}

// ---- Sending, masks and use counts ---------------------------------------------------

void msix_notify(PCIDevice *dev, unsigned vector)
{
    assert(vector < (unsigned int)dev->msix_entries_nr);
    // A vector without a user is dropped outright and does not even latch its pending bit.
    if (!dev->msix_entry_used[vector]) {
        return;
    }
    // Either the vector's own bit or the function mask leads here. Several notifications in this
    // state collapse into one pending bit.
    if (msix_is_masked(dev, vector)) {
        msix_set_pending(dev, vector);
        return;
    }
    msi_send_message(dev, msix_get_message(dev, vector));
}

// The device's counterpart of a guest write to the control dword. It follows the same order of
// sample, change and update, so unmasking may call the notifier and send a latched interrupt
// before this returns.
void msix_set_mask(PCIDevice *dev, int vector, bool mask)
{
    assert(vector >= 0 && vector < dev->msix_entries_nr);
    bool was_masked = msix_is_masked(dev, (unsigned int)vector);
    uint8_t *ctrl = msix_entry(dev, (unsigned int)vector) + PCI_MSIX_ENTRY_VECTOR_CTRL;
    *ctrl = mask ? (uint8_t)(*ctrl | PCI_MSIX_ENTRY_CTRL_MASKBIT)
                 : (uint8_t)(*ctrl & ~PCI_MSIX_ENTRY_CTRL_MASKBIT);
    msix_handle_mask_update(dev, (unsigned int)vector, was_masked);
}

// Users are counted, so several parts of a device can share a vector; each use needs its own
// msix_vector_unuse.
void msix_vector_use(PCIDevice *dev, unsigned vector)
{
    assert(vector < (unsigned int)dev->msix_entries_nr);
    dev->msix_entry_used[vector]++;
}

void msix_vector_unuse(PCIDevice *dev, unsigned vector)
{
    assert(vector < (unsigned int)dev->msix_entries_nr);
    // Tolerates a surplus release, which would otherwise wrap the unsigned count and make the
    // vector look used.
    if (!dev->msix_entry_used[vector]) {
        return;
    }
    if (--dev->msix_entry_used[vector]) {
        return;
    }
    // With the last user gone, a latched interrupt is discarded, so a later unmasking sends
    // nothing for it.
    msix_clr_pending(dev, (int)vector);
}

// Drops the users of the vectors whatever their counts, where msix_vector_unuse takes back one at
// a time.
void msix_unuse_all_vectors(PCIDevice *dev)
{
    if (!msix_present(dev)) {
        return;
    }
    msix_free_irq_entries(dev);
}

// ---- Vector notifiers ----------------------------------------------------------------

int msix_set_vector_notifiers(PCIDevice *dev, MSIVectorUseNotifier use_notifier,
                              MSIVectorReleaseNotifier release_notifier,
                              MSIVectorPollNotifier poll_notifier)
{
    // These two are required because msix_fire_vector_notifier tests one and may call either. The
    // poll notifier may be null.
    assert(use_notifier && release_notifier);
    dev->msix_vector_use_notifier = use_notifier;
    dev->msix_vector_release_notifier = release_notifier;
    dev->msix_vector_poll_notifier = poll_notifier;

    // Vectors that are already unmasked are reported here, since no transition would announce them
    // later. While the function is masked the loop is skipped, and the calls come when that mask
    // is lifted.
    if (msix_present(dev) && !msix_masked_by_control(dev)) {
        for (int vector = 0; vector < dev->msix_entries_nr; vector++) {
            if (msix_is_masked(dev, (unsigned int)vector)) {
                continue;
            }
            int ret = use_notifier(dev, (unsigned int)vector,
                                   msix_get_message(dev, (unsigned int)vector));
            if (ret >= 0) {
                continue;
            }
            // The vector that failed was not taken, so the walk back starts one below it: a
            // failure at 5 releases the unmasked ones among 4 to 0. Reusing the loop variable is
            // fine because the function returns right after.
            while (--vector >= 0) {
                if (!msix_is_masked(dev, (unsigned int)vector)) {
                    release_notifier(dev, (unsigned int)vector);
                }
            }
            // With the pointers cleared, later mask changes do not reach a transport whose set-up
            // has failed.
            dev->msix_vector_use_notifier = nullptr;
            dev->msix_vector_release_notifier = nullptr;
            dev->msix_vector_poll_notifier = nullptr;
            return ret;
        }
    }
    // A first poll over the whole table collects interrupts that became pending before the
    // notifiers were in place.
    if (poll_notifier) {
        poll_notifier(dev, 0, (unsigned int)dev->msix_entries_nr);
    }
    return 0;
}

// Undoes a successful msix_set_vector_notifiers. The unmasked vectors are the ones reported as in
// use, so those are released; under the function mask none are. The pointers are cleared last
// because the loop still calls through them.
void msix_unset_vector_notifiers(PCIDevice *dev)
{
    assert(dev->msix_vector_use_notifier && dev->msix_vector_release_notifier);
    if (msix_present(dev) && !msix_masked_by_control(dev)) {
        for (int vector = 0; vector < dev->msix_entries_nr; vector++) {
            if (!msix_is_masked(dev, (unsigned int)vector)) {
                dev->msix_vector_release_notifier(dev, (unsigned int)vector);
            }
        }
    }
    dev->msix_vector_use_notifier = nullptr;
    dev->msix_vector_release_notifier = nullptr;
    dev->msix_vector_poll_notifier = nullptr;
}

// ---- Saved state ---------------------------------------------------------------------

void msix_save(PCIDevice *dev, ZUVOFile *f)
{
    if (!msix_present(dev)) {
        return;
    }
    // The number of vectors is not written, so the receiving side has to be configured with the
    // same count to find its place in the stream.
    unsigned n = (unsigned)dev->msix_entries_nr;
    zuvo_put_buffer(f, dev->msix_table, n * PCI_MSIX_ENTRY_SIZE);
    zuvo_put_buffer(f, dev->msix_pba, msix_saved_pba_size((int)n));
}

void msix_load(PCIDevice *dev, ZUVOFile *f)
{
    if (!msix_present(dev)) {
        return;
    }
    unsigned n = (unsigned)dev->msix_entries_nr;
    // Cleared over the full size, because the saved size is computed separately; bytes that the
    // stream does not cover read as not pending.
    memset(dev->msix_pba, 0, msix_pba_size((int)n));
    zuvo_get_buffer(f, dev->msix_table, n * PCI_MSIX_ENTRY_SIZE);
    zuvo_get_buffer(f, dev->msix_pba, msix_saved_pba_size((int)n));
    // Recomputed from the control word and not read from the stream, so config space has to be
    // loaded before this runs.
    dev->msix_function_masked = msix_masked_by_control(dev);
    // Every vector starts from masked, so that unmasked vectors get their
    // notifier's use and pending unmasked vectors are delivered.
    for (unsigned vector = 0; vector < n; vector++) {
        msix_handle_mask_update(dev, vector, true);
    }
}

static int put_msix_state(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *)
{
    msix_save(static_cast<PCIDevice *>(pv), f);
    return 0;
}

static int get_msix_state(ZUVOFile *f, void *pv, size_t, const VMStateField *)
{
    msix_load(static_cast<PCIDevice *>(pv), f);
    return 0;
}

static const VMStateInfo vmstate_info_msix = {
    .name = "msix state",
    .get = get_msix_state,
    .put = put_msix_state,
};

// The field gives no offset, so the get and put callbacks receive the description's own object,
// which must therefore be the PCIDevice they cast it to.
static const VMStateField vmstate_msix_fields[] = {
    {.name = "msix",
     .info = &vmstate_info_msix,
     .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_msix = {
    .name = "msix",
    .fields = vmstate_msix_fields,
};
