// MSI and MSI-X: capability layouts, guest programming through
// configuration cycles and the MSI-X BAR, masking and pending bits, vector
// notifiers, and delivery as a store into a fake interrupt-controller window
// at 0xFEE00000 that records the data and the requester id.
#include "pci-fixture.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "util/log.h"
#include "migration/stream-util.h"

#include <vector>

namespace
{

// Records every interrupt message a test device stores into a fake controller window, so that
// tests can compare the exact list with what they expect. A device model calls msi_notify or
// msix_notify, the store travels through system memory to the window's write handler, and the
// handler appends an entry to a shared vector. Guest actions, such as unmasking or enabling, go
// through configuration cycles or the MSI-X BAR and may trigger deliveries themselves. The vector
// is emptied before each test, and tests clear it again between their stages.
struct Delivery {
    uint64_t addr;
    uint32_t data;
    uint16_t requester_id;
    // Compares address, data and requester id, so a list comparison checks all three as well as
    // order and count.
    bool operator==(const Delivery &) const = default;
};

std::vector<Delivery> deliveries;

MemTxResult fake_apic_write(void *, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs attrs)
{
    EXPECT_EQ(size, 4u);
    // The handler gets an offset into the window; adding the base gives back the address the
    // device used.
    deliveries.push_back({0xfee00000 + addr, (uint32_t)data, (uint16_t)attrs.requester_id});
    return MEMTX_OK;
}

MemTxResult fake_apic_read(void *, hwaddr, uint64_t *data, unsigned, MemTxAttrs)
{
    *data = 0;
    return MEMTX_OK;
}

// The variants with attributes are needed because the requester id arrives in attrs.
const MemoryRegionOps fake_apic_ops = {
    .read_with_attrs = fake_apic_read,
    .write_with_attrs = fake_apic_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

} // namespace

class PciMsiTest : public PciTest
{
  protected:
    void SetUp() override
    {
        PciTest::SetUp();
        // System memory is shared by all tests of the process, so the window is mapped by the
        // first one only and stays in place.
        static bool apic_mapped;
        if (!apic_mapped) {
            add_io(get_system_memory(), 0xfee00000, &fake_apic_ops, nullptr, "fake-apic", 0x100000);
            apic_mapped = true;
        }
        deliveries.clear();
        // Must be true before a test creates its function, or MSI setup is refused.
        msi_nonbroken = true;
    }
    void TearDown() override
    {
        msi_nonbroken = false;
        PciTest::TearDown();
    }
    PCIDevice *add_msi_fn()
    {
        PCIDevice *d = add_ok(TYPE_TEST_PCI_FN_MSI, kDevfn);
        // program_msi and the register checks work relative to this offset, so add_msi_fn has to
        // run before them.
        cap = d->msi_cap;
        return d;
    }
    // Programs the MSI capability as a guest driver does and enables it.
    void program_msi(uint32_t data, unsigned log2_vectors, uint16_t command = PCI_COMMAND_MASTER)
    {
        // Bus mastering is part of the default command because the message is a memory write by
        // the device; without it nothing arrives.
        cfg_write(kDevfn, PCI_COMMAND, command, 2);
        cfg_write(kDevfn, cap + 4, 0xfee00000, 4);
        cfg_write(kDevfn, cap + 8, 0, 4);
        cfg_write(kDevfn, cap + 12, data, 2);
        // The enable bit goes in with the last write, when address and data are already valid. For
        // log2_vectors 2 the value is 0x21.
        cfg_write(kDevfn, cap + 2, (log2_vectors << 4) | PCI_MSI_FLAGS_ENABLE, 2);
    }
    // On bus 0 the requester id is simply the devfn, here 0x20.
    static uint16_t requester() { return (uint16_t)kDevfn; }

    static constexpr int kDevfn = PCI_DEVFN(4, 0);
    int cap = 0;
};

TEST_F(PciMsiTest, CapabilityLayouts)
{
    // The size grows from 10 bytes by 4 for the upper address half and by 10 for the mask layout,
    // which brings the mask and pending registers and the padding before them.
    static const struct {
        bool is64, mask;
        int size;
    } cases[] = {{false, false, 10}, {true, false, 14}, {false, true, 20}, {true, true, 24}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
        ASSERT_EQ(msi_init(d, 0, 4, c.is64, c.mask, &error_abort), 0);
        EXPECT_EQ(d->msi_cap, 0x40);
        // The next capability lands right after, rounded up to 4 bytes.
        EXPECT_EQ(pci_add_capability(d, 0x09, 0, 4, &error_abort), 0x40 + ((c.size + 3) & ~3));
        // Control word: bit 7 for 64-bit addresses, bit 8 for per-vector masking, and log2 of the
        // 4 vectors, 2, in bits 3-1.
        EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), 0x42, 2),
                  (c.is64 ? 0x80u : 0) | (c.mask ? 0x100u : 0) | (2u << 1));
        if (c.mask) {
            // The upper address half moves the mask register from 0x4c to 0x50; the pending
            // register follows 4 bytes later.
            int mask_at = 0x40 + (c.is64 ? 16 : 12);
            cfg_write(PCI_DEVFN(3, 0), mask_at, 0xffffffff, 4);
            EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), mask_at, 4), 0xfu) << "4 vectors, 4 mask bits";
            cfg_write(PCI_DEVFN(3, 0), mask_at + 4, 0xffffffff, 4);
            EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), mask_at + 4, 4), 0u) << "pending is read-only";
        }
        // Address bits 1-0 are always 0.
        cfg_write(PCI_DEVFN(3, 0), 0x44, 0xffffffff, 4);
        EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), 0x44, 4), 0xfffffffcu);
        msi_uninit(d);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSI), 0);
        remove(d);
    }
}

TEST_F(PciMsiTest, RefusedWithoutAnMsiCapableInterruptController)
{
    // SetUp has just set this flag, so it is cleared again before the function is created.
    msi_nonbroken = false;
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
    Error *err = nullptr;
    EXPECT_EQ(msi_init(d, 0, 1, false, false, &err), -ENOTSUP);
    EXPECT_STREQ(error_get_pretty(err), "MSI is not supported by interrupt controller");
    error_free(err);
    // Reset because an Error pointer must be null when it is passed in again.
    err = nullptr;
    EXPECT_EQ(msix_init_exclusive_bar(d, 4, 1, &err), -ENOTSUP);
    EXPECT_STREQ(error_get_pretty(err), "MSI-X is not supported by interrupt controller");
    error_free(err);
    // A zero list pointer shows that neither refused call left a capability behind.
    EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), PCI_CAPABILITY_LIST, 1), 0u);
    remove(d);
}

TEST_F(PciMsiTest, MultipleVectorsReplaceTheLowDataBits)
{
    PCIDevice *d = add_msi_fn();
    // Capable of 4 (log2 2): a grant of 5 is clamped back to 2.
    program_msi(0x4120, 5);
    EXPECT_EQ((cfg_read(kDevfn, cap + 2, 2) >> 4) & 7, 2u);
    EXPECT_EQ(msi_nr_vectors_allocated(d), 4u);
    // Four vectors own the low two data bits, so vector 2 sends 0x4120 | 2 = 0x4122.
    msi_notify(d, 2);
    msi_notify(d, 0);
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{0xfee00000, 0x4122, requester()},
                                                 {0xfee00000, 0x4120, requester()}}));
    // Bus mastering off: the store has no target and the interrupt is lost.
    deliveries.clear();
    cfg_write(kDevfn, PCI_COMMAND, 0, 2);
    msi_notify(d, 1);
    EXPECT_TRUE(deliveries.empty());
    remove(d);
}

TEST_F(PciMsiTest, MaskedVectorIsDeliveredOnceOnUnmask)
{
    PCIDevice *d = add_msi_fn();
    program_msi(0x40, 2);
    // These offsets hold for the layout with a 64-bit address and masking, which this function
    // has.
    const int mask_at = cap + 16, pending_at = cap + 20;
    cfg_write(kDevfn, mask_at, 0x2, 4);
    msi_notify(d, 1);
    // The second notify finds the pending bit already set, so the two collapse into one delivery.
    msi_notify(d, 1);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(cfg_read(kDevfn, pending_at, 4), 0x2u);
    // Clearing the mask sends the pending message within the write itself, with data 0x40 | 1 =
    // 0x41, and clears the pending bit.
    cfg_write(kDevfn, mask_at, 0x0, 4);
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{0xfee00000, 0x41, requester()}}));
    EXPECT_EQ(cfg_read(kDevfn, pending_at, 4), 0u);

    // The device model's own mask path: the same rule.
    deliveries.clear();
    msi_set_mask(d, 3, true, &error_abort);
    msi_notify(d, 3);
    EXPECT_TRUE(deliveries.empty());
    msi_set_mask(d, 3, false, &error_abort);
    EXPECT_EQ(deliveries.size(), 1u);
    Error *err = nullptr;
    // Masks are bits of one 32-bit register, so 31 is the highest valid vector and 32 gives an
    // error.
    msi_set_mask(d, 32, true, &err);
    EXPECT_STREQ(error_get_pretty(err), "msi: vector 32 not allocated. max vector is 31");
    error_free(err);
    remove(d);
}

TEST_F(PciMsiTest, EnablingMsiLowersIntxAndResetClearsTheCapability)
{
    PCIDevice *d = add_msi_fn();
    // The pin interrupt is raised first, so that there is a level for enabling MSI to take down.
    pci_set_irq(d, 1);
    EXPECT_TRUE(cfg_read(kDevfn, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT);
    program_msi(0x50, 0);
    EXPECT_EQ(d->irq_state, 0);
    EXPECT_FALSE(cfg_read(kDevfn, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT);
    EXPECT_TRUE(msi_enabled(d));

    pci_device_reset(d);
    EXPECT_FALSE(msi_enabled(d));
    EXPECT_EQ(cfg_read(kDevfn, cap + 4, 4), 0u);
    // 0x0184 is 0x100 for masking, 0x80 for 64-bit addresses and 2 << 1 for four possible vectors;
    // the enable bit and the granted count are back to zero.
    EXPECT_EQ(cfg_read(kDevfn, cap + 2, 2), 0x0184u) << "capability bits stay";
    remove(d);
}

TEST_F(PciMsiTest, MsixTableAndPbaSizes)
{
    // The table takes 16 bytes a vector; the pending bits fill whole 8-byte words in the BAR but
    // only whole bytes when saved. For 129 vectors that is 2064, 24 and 17, and the table pushes
    // the pending array from 2048 to 2064. With 254 the sum 4064 + 32 just fills 4096 bytes; with
    // 255 it is 4112, so the BAR doubles.
    static const struct {
        unsigned short vectors;
        uint64_t table, pba, saved_pba, bar, pba_offset;
    } cases[] = {
        {3, 48, 8, 1, 4096, 2048},       {65, 1040, 16, 9, 4096, 2048},
        {128, 2048, 16, 16, 4096, 2048}, {129, 2064, 24, 17, 4096, 2064},
        {254, 4064, 32, 32, 4096, 4064}, {255, 4080, 32, 32, 8192, 4080},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vectors);
        PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
        ASSERT_EQ(msix_init_exclusive_bar(d, c.vectors, 2, &error_abort), 0);
        EXPECT_EQ(memory_region_size(&d->msix_table_mmio), c.table);
        EXPECT_EQ(memory_region_size(&d->msix_pba_mmio), c.pba);
        EXPECT_EQ(msix_saved_pba_size(c.vectors), c.saved_pba);
        EXPECT_EQ(d->io_regions[2].size, c.bar);
        // The control word stores the vector count minus one.
        EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), d->msix_cap + 2, 2), c.vectors - 1u);
        EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), d->msix_cap + 4, 4), 2u);
        // The low three bits of the register name the BAR, 2 here, and the rest is the offset.
        EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), d->msix_cap + 8, 4), c.pba_offset | 2);
        msix_uninit_exclusive_bar(d);
        remove(d);
    }
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
    // Valid counts run from 1 to 2048. The other cases use 4 vectors, a 64-byte table and 8
    // pending bytes: a pending array at 32 lies inside the table, one at 4092 runs past 4096, and
    // a table at 4 is not aligned to 8. A table at 0xfffffff8 would end at 0x38 in 32-bit
    // arithmetic, so a wrapped sum must not pass as fitting.
    static const struct {
        unsigned short n;
        unsigned table_offset, pba_offset;
        uint64_t bar_size;
        const char *message;
    } refusals[] = {
        {0, 0, 2048, 4096, "The number of MSI-X vectors is invalid"},
        {2049, 0, 2048, 65536, "The number of MSI-X vectors is invalid"},
        {4, 0, 32, 4096, "table & pba overlap, or they don't fit in BARs, or don't align"},
        {4, 0, 4092, 4096, "table & pba overlap, or they don't fit in BARs, or don't align"},
        {4, 4, 2048, 4096, "table & pba overlap, or they don't fit in BARs, or don't align"},
        {4, 0xfffffff8, 2048, 4096,
         "table & pba overlap, or they don't fit in BARs, or don't align"},
    };
    // Containers of the function, kept for the process like the fixture's regions.
    static MemoryRegion bars[ARRAY_SIZE(refusals)];
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.message);
        MemoryRegion *bar = &bars[&r - refusals];
        memory_region_init(bar, OBJECT(d), "msix-test-bar", r.bar_size);
        Error *err = nullptr;
        EXPECT_EQ(msix_init(d, r.n, bar, 0, r.table_offset, bar, 0, r.pba_offset, 0, &err),
                  -EINVAL);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), r.message);
        error_free(err);
        // A refused call has to leave the function without MSI-X, since the next case uses the
        // same device.
        EXPECT_FALSE(msix_present(d));
    }
    remove(d);
}

// Adds a programmed MSI-X function on top of the MSI fixture. Its vectors start out masked, and
// MSI-X itself is still off, so each test chooses what to enable and unmask.
class PciMsixTest : public PciMsiTest
{
  protected:
    void SetUp() override
    {
        PciMsiTest::SetUp();
        d = add_msi_fn();
        cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 4, kBar, 4);
        // Memory decoding maps the BAR, and without it the table writes below would miss the
        // device. Bus mastering lets the messages out.
        cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        ASSERT_EQ(pci_get_bar_addr(d, 1), kBar);
        for (int v = 0; v < TEST_PCI_MSIX_VECTORS; v++) {
            // Address and data are filled in but the control field at 12 is not, so the vector
            // keeps its initial mask.
            write_entry(v, 0, 0xfee00000);
            write_entry(v, 8, 0x60 + v);
            // A vector must be marked as used, or its notifications are dropped.
            msix_vector_use(d, v);
        }
    }
    void TearDown() override
    {
        // Removed while the host still exists, so tests of this class must not remove d
        // themselves.
        remove(d);
        PciMsiTest::TearDown();
    }
    static void write_entry(int vector, int field, uint32_t v)
    {
        // An entry has the address at 0, its upper half at 4, the data at 8 and the control at 12;
        // vector 2, field 12 is BAR offset 0x2c.
        address_space_write(&address_space_memory, kBar + vector * 16 + field,
                            MEMTXATTRS_UNSPECIFIED, &v, 4);
    }
    static uint32_t read_pba()
    {
        uint32_t v = 0;
        // The pending array starts at 2048 in this BAR, and its first dword is enough for three
        // vectors.
        address_space_read(&address_space_memory, kBar + 2048, MEMTXATTRS_UNSPECIFIED, &v, 4);
        return v;
    }
    // Replaces the whole control word, so leaving out MASKALL clears the function mask.
    void control(uint16_t v) { cfg_write(kDevfn, d->msix_cap + 2, v, 2); }
    static Delivery sent(int vector) { return {0xfee00000, 0x60u + vector, requester()}; }

    static constexpr uint64_t kBar = 0xfeb40000;
    PCIDevice *d = nullptr;
};

TEST_F(PciMsixTest, VectorsAreMaskedUntilEnabledAndUnmasked)
{
    control(PCI_MSIX_FLAGS_ENABLE);
    EXPECT_TRUE(msix_enabled(d));
    msix_notify(d, 0); // masked since init: latched
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(read_pba(), 1u);
    // Writing zero to the control field unmasks vector 0 and sends the latched message at once.
    write_entry(0, 12, 0);
    EXPECT_EQ(deliveries, std::vector<Delivery>{sent(0)});
    EXPECT_EQ(read_pba(), 0u);

    // The function mask latches too; clearing it delivers once.
    deliveries.clear();
    control(PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    msix_notify(d, 0);
    msix_notify(d, 0);
    EXPECT_TRUE(deliveries.empty());
    control(PCI_MSIX_FLAGS_ENABLE);
    EXPECT_EQ(deliveries, std::vector<Delivery>{sent(0)});

    // A vector nobody uses is never sent, not even later.
    deliveries.clear();
    // Unmasked first, so the silence that follows comes from the vector being unused and not from
    // its mask.
    write_entry(2, 12, 0);
    msix_vector_unuse(d, 2);
    msix_notify(d, 2);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(read_pba(), 0u);
}

TEST_F(PciMsixTest, EightByteTableWriteAndPbaWriteIgnored)
{
    // The upper half is nonzero, so a write that stored just four of the eight bytes would be
    // noticed.
    uint64_t addr = 0x00000001fee01000ull;
    address_space_write(&address_space_memory, kBar + 16, MEMTXATTRS_UNSPECIFIED, &addr, 8);
    EXPECT_EQ(pci_get_quad(d->msix_table + 16), addr);
    EXPECT_EQ(msix_get_message(d, 1).address, addr);

    // Pending bit 2 gives the word 4, which must survive the write of zero below.
    msix_set_pending(d, 2);
    zuvo_set_log(LOG_GUEST_ERROR, &error_abort);
    testing::internal::CaptureStderr();
    uint32_t zero = 0;
    address_space_write(&address_space_memory, kBar + 2048, MEMTXATTRS_UNSPECIFIED, &zero, 4);
    std::string log = testing::internal::GetCapturedStderr();
    zuvo_set_log(0, &error_abort);
    EXPECT_NE(log.find("PCI [0000:00:00:04.0] attempt to write to MSI-X PBA at 0x0, ignoring."),
              std::string::npos)
        << log;
    EXPECT_EQ(read_pba(), 4u);
}

TEST_F(PciMsixTest, EnablingLowersIntx)
{
    pci_set_irq(d, 1);
    ASSERT_EQ(d->irq_state, 1);
    control(PCI_MSIX_FLAGS_ENABLE);
    EXPECT_EQ(d->irq_state, 0);
}

namespace
{
// Calls in the order they happen: 'u' for use, 'r' for release, 'p' for poll, each with its vector
// or packed range.
std::vector<std::pair<char, unsigned>> notes;
int fail_at = -1;
int note_use(PCIDevice *, unsigned v, MSIMessage)
{
    // Recorded before the result is chosen, so a failing call appears in the list too.
    notes.push_back({'u', v});
    return (int)v == fail_at ? -EBUSY : 0;
}
void note_release(PCIDevice *, unsigned v)
{
    notes.push_back({'r', v});
}
void note_poll(PCIDevice *, unsigned a, unsigned b)
{
    // Packs both bounds into one number: the range 0 to 3 becomes 3.
    notes.push_back({'p', a * 100 + b});
}
} // namespace

TEST_F(PciMsixTest, NotifiersUseReleaseAndRollBack)
{
    notes.clear();
    // Both variables outlive a test, so they are reset here; -1 matches no vector.
    fail_at = -1;
    // Vectors 0 and 2 unmasked, 1 masked; MSI-X enabled.
    write_entry(0, 12, 0);
    write_entry(2, 12, 0);
    control(PCI_MSIX_FLAGS_ENABLE);
    // Installing reports the vectors that are already unmasked, 0 and 2, and then polls once over
    // the whole range.
    ASSERT_EQ(msix_set_vector_notifiers(d, note_use, note_release, note_poll), 0);
    using V = std::vector<std::pair<char, unsigned>>;
    EXPECT_EQ(notes, (V{{'u', 0}, {'u', 2}, {'p', 3}}));

    notes.clear();
    // The function mask counts as masking each vector, so those in use are released; vector 1 was
    // masked anyway and gets no call.
    control(PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    EXPECT_EQ(notes, (V{{'r', 0}, {'r', 2}}));
    notes.clear();
    control(PCI_MSIX_FLAGS_ENABLE);
    EXPECT_EQ(notes, (V{{'u', 0}, {'u', 2}}));
    notes.clear();
    write_entry(1, 12, 0);
    EXPECT_EQ(notes, (V{{'u', 1}}));
    notes.clear();
    msix_unset_vector_notifiers(d);
    EXPECT_EQ(notes, (V{{'r', 0}, {'r', 1}, {'r', 2}}));

    // A failing use rolls back the ones before it and installs nothing.
    notes.clear();
    // Vector 1 was unmasked above, so three uses are tried. The third fails, and 1 and 0 are
    // released in reverse order; vector 2 never took hold and gets no release.
    fail_at = 2;
    EXPECT_EQ(msix_set_vector_notifiers(d, note_use, note_release, note_poll), -EBUSY);
    EXPECT_EQ(notes, (V{{'u', 0}, {'u', 1}, {'u', 2}, {'r', 1}, {'r', 0}}));
    EXPECT_EQ(d->msix_vector_use_notifier, nullptr);
    EXPECT_EQ(d->msix_vector_poll_notifier, nullptr);
}

TEST_F(PciMsixTest, SavedStateCarriesTheTableAndPendingBitsAndDeliversOnLoad)
{
    control(PCI_MSIX_FLAGS_ENABLE);
    msix_notify(d, 1); // masked since init: latched
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) { msix_save(d, f); });
    // The table, then one byte of pending bits for three vectors.
    ASSERT_EQ(bytes.size(), TEST_PCI_MSIX_VECTORS * 16 + 1u);
    // Vector 1's entry starts at byte 16 and its data lies 8 bytes further on: 0x60 + 1.
    EXPECT_EQ(bytes[16 + 8], 0x61);
    EXPECT_EQ(bytes[16 + 12], PCI_MSIX_ENTRY_CTRL_MASKBIT);
    // Bit 1 is the message latched for vector 1.
    EXPECT_EQ(bytes.back(), 0x02);

    // The incoming image has vector 1 unmasked: the load sends it once.
    bytes[16 + 12] = 0;
    // Makes the live entry differ from the image. The delivery below carries 0x61, not 0x99, which
    // proves that the load restored the table before sending.
    write_entry(1, 8, 0x99);
    ZUVOFile *f = zuvo_test_input(bytes);
    msix_load(d, f);
    zuvo_fclose(f);
    EXPECT_EQ(deliveries, std::vector<Delivery>{sent(1)});
    EXPECT_EQ(read_pba(), 0u);
    EXPECT_FALSE(msix_is_masked(d, 1));
    // Vector 0 was saved masked, and the load keeps it so.
    EXPECT_TRUE(msix_is_masked(d, 0));
}
