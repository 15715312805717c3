// The PCI transport as a guest driver sees it: identities of the family,
// the legacy I/O block and its moving header, the modern common
// configuration, ISR, device and notify windows, the configuration-access
// capability, bus mastering, resets, INTx and MSI-X delivery, realize
// refusals and the saved transport state.
#include "virtio-fixture.h"
#include "migration/vmstate.h"
#include "stream-util.h"
#include "hw/pci/pcie.h"
#include "test-util.h"

using namespace virtio_test;

// Every test creates a device, usually maps its BARs, and then acts through the guest-side
// accessors: cfg_* for configuration space, ior/iow for the legacy I/O block, mr/mw for the modern
// windows. Results are checked twice where possible, once as the guest reads them and once in the
// device state behind them (vdev, proxy, pdev). Most tests build on a fixed order: create() before
// map_bars(), and both before any BAR access. Tests that loop over several device types or
// properties remove the device and clear pdev at the end of each round.
class VirtioPciTest : public VirtioTest
{
  protected:
    // Reads go through the guest's configuration cycle, not straight to pdev->config, so read
    // handling in the device takes part. The ISR test depends on this.
    uint32_t cfg32(int reg) { return cfg_read(kDevfn, reg, 4); }
    uint16_t cfg16(int reg) { return (uint16_t)cfg_read(kDevfn, reg, 2); }
    // Offset of the vendor capability of TYPE, 0 when absent.
    int vendor_cap(uint8_t type)
    {
        // Byte 1 of a capability links to the next one and 0 ends the list; in a vendor capability
        // (ID 0x09) byte 3 is the virtio structure type. The first match from the head is
        // returned. Offset 0 can stand for "absent" because a capability never lies inside the
        // standard header.
        for (int pos = pdev->config[PCI_CAPABILITY_LIST]; pos; pos = pdev->config[pos + 1]) {
            if (pdev->config[pos] == 0x09 && pdev->config[pos + 3] == type) {
                return pos;
            }
        }
        return 0;
    }
};

TEST_F(VirtioPciTest, FamilyIdentities)
{
    // A transitional device keeps the old ID and carries virtio type 4 as its subsystem ID. The
    // modern-only one has the type in the device ID itself, 0x1040 + 4 = 0x1044, together with
    // revision 1.
    struct Case {
        const char *type;
        uint16_t device_id;
        uint8_t revision;
        uint16_t subsystem_id;
        bool legacy_bar;
    } cases[] = {
        {TYPE_VIRTIO_TEST_PCI, 0x1005, 0, 4, true},
        {TYPE_VIRTIO_TEST_PCI_TRANSITIONAL, 0x1005, 0, 4, true},
        {TYPE_VIRTIO_TEST_PCI_NON_TRANSITIONAL, 0x1040 + 4, 1, 0x1100, false},
        {TYPE_VIRTIO_TEST_PCI_NOBASE, 0x1005, 0, 4, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        create(c.type);
        EXPECT_EQ(cfg16(PCI_VENDOR_ID), 0x1af4);
        EXPECT_EQ(cfg16(PCI_DEVICE_ID), c.device_id);
        EXPECT_EQ(cfg_read(kDevfn, PCI_REVISION_ID, 1), c.revision);
        EXPECT_EQ(cfg16(PCI_SUBSYSTEM_VENDOR_ID), 0x1af4);
        EXPECT_EQ(cfg16(PCI_SUBSYSTEM_ID), c.subsystem_id);
        EXPECT_EQ(cfg16(PCI_CLASS_DEVICE), 0x00ff);
        EXPECT_EQ(cfg_read(kDevfn, PCI_INTERRUPT_PIN, 1), 1u);
        // A BAR that was never registered has size 0, which is how a missing legacy block shows.
        EXPECT_EQ(pdev->io_regions[0].size != 0, c.legacy_bar);
        // Four windows of 0x1000 bytes each: common configuration, ISR, device configuration and
        // notify.
        EXPECT_EQ(pdev->io_regions[4].size, 0x4000u);
        // A conventional bus keeps 256 bytes of configuration space.
        EXPECT_FALSE(pci_is_express(pdev));
        remove(pdev);
        pdev = nullptr;
    }
    // The type declared without a base name still needs a base class, registered under a derived
    // name.
    EXPECT_NE(object_class_by_name("virtio-test-nobase-pci-base-type"), nullptr);
}

TEST_F(VirtioPciTest, RealizeRefusals)
{
    // The whole message is compared, so a change of wording in the realize code has to be made
    // here too.
    EXPECT_EQ(
        create_error(TYPE_VIRTIO_TEST_PCI, {{"disable-modern", "on"}, {"disable-legacy", "on"}}),
        "device cannot work as neither modern nor legacy mode is enabled");
    // Only a property differs from a device that realizes: legacy mode is still on here, and the
    // same option is accepted below once the type is modern-only.
    EXPECT_EQ(create_error(TYPE_VIRTIO_TEST_PCI, {{"iommu_platform", "on"}}),
              "VIRTIO_F_IOMMU_PLATFORM was supported by neither legacy nor transitional device");
    // Modern-only with the bus-master address space as DMA space.
    create(TYPE_VIRTIO_TEST_PCI_NON_TRANSITIONAL, {{"iommu_platform", "on"}});
    EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM));
    EXPECT_EQ(vdev->dma_as, &pdev->bus_master_as);
}

TEST_F(VirtioPciTest, LegacyRegisterBlock)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"vectors", "3"}});
    map_bars();
    // The BAR is sized for the longer MSI-X header from the start: 24 + 16 = 40 bytes, and the
    // next power of two is 64. Turning MSI-X on later therefore needs no new BAR size.
    EXPECT_EQ(pdev->io_regions[0].size, 64u); // 24 + 16 rounded up
    uint32_t host = (uint32_t)vdev->host_features;
    // The legacy register is 32 bits wide, so only the low half of the 64-bit feature set can
    // show.
    EXPECT_EQ(ior(0, 4), host);
    EXPECT_EQ(ior(0, 2), host & 0xffff);
    // Registers are matched by their starting offset. A read at 1 or 2 lies within the feature
    // word but hits no register, so it gives all ones cut to the access width; the write-only
    // notify register reads the same way.
    EXPECT_EQ(ior(1, 1), 0xffu);
    EXPECT_EQ(ior(2, 2), 0xffffu);
    EXPECT_EQ(ior(VIRTIO_PCI_QUEUE_NOTIFY, 2), 0xffffu);

    // The device configuration follows a 20-byte header until MSI-X is on.
    static_cast<uint8_t *>(vdev->config)[1] = 0x5a;
    EXPECT_EQ(ior(20 + 1, 1), 0x5au);
    // With MSI-X off this offset, 20, is still device configuration. A two-byte read covers
    // configuration bytes 0 and 1, and the 0x5a in byte 1 lands in the upper half.
    EXPECT_EQ(ior(VIRTIO_MSI_CONFIG_VECTOR, 2) >> 8, 0x5au);
    enable_msix();
    EXPECT_EQ(ior(24 + 1, 1), 0x5au);
    // The same offset now holds the vector register, which starts out unassigned.
    EXPECT_EQ(ior(VIRTIO_MSI_CONFIG_VECTOR, 2), VIRTIO_NO_VECTOR);

    // Queue select: 1024 is ignored.
    iow(VIRTIO_PCI_QUEUE_SEL, 0, 2);
    iow(VIRTIO_PCI_QUEUE_SEL, 1024, 2);
    // Queue indices run from 0 to 1023, so the earlier selection stays and the size read next is
    // still that of queue 0.
    EXPECT_EQ(ior(VIRTIO_PCI_QUEUE_SEL, 2), 0u);
    EXPECT_EQ(ior(VIRTIO_PCI_QUEUE_NUM, 2), 256u);

    // Bad-feature bit 30: the device gets its bad features instead.
    iow(VIRTIO_PCI_GUEST_FEATURES, (1u << 30) | (1u << VIRTIO_RING_F_EVENT_IDX), 4);
    // The device's own set replaces the written word as a whole.
    EXPECT_EQ(vdev->guest_features, VIRTIO_TEST_BAD_FEATURES);
    EXPECT_EQ(ior(VIRTIO_PCI_GUEST_FEATURES, 4), VIRTIO_TEST_BAD_FEATURES);

    // Vectors: a refused one reads back as no vector.
    iow(VIRTIO_MSI_QUEUE_VECTOR, 1, 2);
    EXPECT_EQ(ior(VIRTIO_MSI_QUEUE_VECTOR, 2), 1u);
    // Three vectors are numbered 0 to 2, so 3 is the first one refused. The earlier value 1 is not
    // kept.
    iow(VIRTIO_MSI_QUEUE_VECTOR, 3, 2);
    EXPECT_EQ(ior(VIRTIO_MSI_QUEUE_VECTOR, 2), VIRTIO_NO_VECTOR);

    // Unexpected writes are logged and change nothing.
    zuvo_set_log(LOG_GUEST_ERROR, &error_abort);
    testing::internal::CaptureStderr();
    iow(VIRTIO_PCI_HOST_FEATURES, 0, 4);
    iow(VIRTIO_PCI_QUEUE_NUM, 16, 2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("virtio_ioport_write: unexpected address 0x0 value 0x0"), std::string::npos)
        << log;
    EXPECT_NE(log.find("virtio_ioport_write: unexpected address 0xc value 0x10"), std::string::npos)
        << log;
    // The ring size is read-only in the legacy layout, so the attempted 16 left no trace.
    EXPECT_EQ(ior(VIRTIO_PCI_QUEUE_NUM, 2), 256u);

    // PFN: set, read back, and 0 resets the whole transport.
    iow(VIRTIO_PCI_STATUS, 3, 1);
    iow(VIRTIO_PCI_QUEUE_PFN, 0x10, 4);
    EXPECT_EQ(ior(VIRTIO_PCI_QUEUE_PFN, 4), 0x10u);
    // The page number counts 4096-byte pages, so 0x10 puts the descriptors at 0x10000. 256
    // descriptors of 16 bytes fill 0x1000 bytes, the available ring follows at 0x11000, and the
    // used ring starts on the next page boundary, 0x12000.
    EXPECT_EQ(virtio_queue_get_used_addr(vdev, 0), 0x12000u);
    unsigned resets = tdev->reset_calls;
    iow(VIRTIO_PCI_QUEUE_PFN, 0, 4);
    // Exactly one device reset is expected. The checks after it cover state of the transport as
    // well as of the device: status, ring address and both kinds of vector.
    EXPECT_EQ(tdev->reset_calls, resets + 1);
    EXPECT_EQ(ior(VIRTIO_PCI_STATUS, 1), 0u);
    EXPECT_EQ(ior(VIRTIO_PCI_QUEUE_PFN, 4), 0u);
    EXPECT_EQ(vdev->config_vector, VIRTIO_NO_VECTOR);
    EXPECT_EQ(virtio_queue_vector(vdev, 0), VIRTIO_NO_VECTOR);
}

TEST_F(VirtioPciTest, LegacyStatusThreeTurnsOnBusMastering)
{
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    // The command word is written without the master bit, so mastering is known to be off before
    // either status write.
    cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    // The same value through the modern register must leave the command register alone; only the
    // legacy path switches mastering on for the driver.
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    EXPECT_FALSE(cfg16(PCI_COMMAND) & PCI_COMMAND_MASTER);
    iow(VIRTIO_PCI_STATUS, 3, 1);
    EXPECT_TRUE(cfg16(PCI_COMMAND) & PCI_COMMAND_MASTER);
}

TEST_F(VirtioPciTest, BusMasterOffRemovesDriverOk)
{
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    modern_start(0x10000, kVersion1);
    // This has to hold first, or the later check that ioeventfd stopped would prove nothing.
    ASSERT_TRUE(proxy->bus.ioeventfd_started);
    cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    // 0xb is ACKNOWLEDGE, DRIVER and FEATURES_OK (1 + 2 + 8); DRIVER_OK, 4, is what was taken
    // away.
    EXPECT_EQ(vdev->status, 0xb);
    EXPECT_TRUE(vdev->disabled);
    EXPECT_FALSE(proxy->bus.ioeventfd_started);
    cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    // Mastering lifts the disabled mark but does not bring DRIVER_OK back.
    EXPECT_EQ(vdev->status, 0xb);
    EXPECT_FALSE(vdev->disabled);
}

TEST_F(VirtioPciTest, ModernFeatureWords)
{
    // The property holds feature bits 64 to 127. Word 2 is its low half, so 0x500000000 leaves
    // word 2 at 0 and puts 5 in word 3. That row shows that word 2 becomes writable when any high
    // feature is offered, even if none lies in word 2 itself.
    struct Case {
        const char *hi;
        uint32_t word2;
        bool writable;
    } cases[] = {{"0", 0, false}, {"0x500000000", 0, true}, {"0x3", 3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hi);
        create(TYPE_VIRTIO_TEST_PCI, {{"x-features-hi", c.hi}});
        map_bars();
        mw(kCommon + VIRTIO_PCI_COMMON_DFSELECT, 0, 4);
        // Legacy-only bits are not shown to a modern driver.
        EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_DF, 4) & 0x49000000u, 0u);
        // The mask is bits 24, 27 and 30. They are present in the host features, so the zero read
        // above comes from filtering, not from a device that lacks them.
        EXPECT_NE(vdev->host_features & 0x49000000u, 0u);
        mw(kCommon + VIRTIO_PCI_COMMON_DFSELECT, 1, 4);
        // Word 1 starts at feature bit 32, which is VIRTIO_F_VERSION_1.
        EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_DF, 4) & 1u, 1u);
        mw(kCommon + VIRTIO_PCI_COMMON_DFSELECT, 2, 4);
        EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_DF, 4), c.word2);
        mw(kCommon + VIRTIO_PCI_COMMON_GFSELECT, 2, 4);
        mw(kCommon + VIRTIO_PCI_COMMON_GF, 0x1, 4);
        // The written 1 is kept even in the row that offers 0 in word 2: this register does not
        // mask the value against the offer.
        EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_GF, 4), c.writable ? 1u : 0u);
        EXPECT_EQ(proxy->guest_features[2], c.writable ? 1u : 0u);
        // "features128" travels only once the driver set a bit there.
        std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) {
            // The stream names its subsections in plain text, so a search for the name tells
            // whether one was written.
            VIRTIO_BUS_GET_CLASS(&proxy->bus)->save_extra_state(DEVICE(proxy), f);
        });
        std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(text.find("virtio_pci/modern_state/features128") != std::string::npos,
                  c.writable);
        EXPECT_NE(text.find("virtio_pci/modern_state"), std::string::npos);
        remove(pdev);
        pdev = nullptr;
    }
}

TEST_F(VirtioPciTest, ModernCommonConfiguration)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"vectors", "2"}});
    map_bars();
    // The device's callbacks record queue indices here. The vectors are locals, so the pointers
    // are withdrawn at the end of the test, before the vectors go out of scope.
    std::vector<int> enabled, resets;
    tdev->queue_enabled = &enabled;
    tdev->queue_reset = &resets;
    enable_msix();
    // Refused vectors read back as no vector.
    mw(kCommon + VIRTIO_PCI_COMMON_MSIX, 2, 2);
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_MSIX, 2), VIRTIO_NO_VECTOR);
    mw(kCommon + VIRTIO_PCI_COMMON_MSIX, 1, 2);
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_MSIX, 2), 1u);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_SELECT, 0x400, 2);
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_Q_SELECT, 2), 0u);
    // The notify offset of a queue is its index, 0 for queue 0.
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_Q_NOFF, 2), 0u);
    // No register lies at 0x3c. This block answers 0 there, while the legacy block answers all
    // ones.
    EXPECT_EQ(mr(kCommon + 0x3c, 4), 0u);

    GuestRing r = modern_start(0x10000, kVersion1, 64, 0);
    EXPECT_EQ(enabled, std::vector<int>{0});
    EXPECT_EQ(virtio_queue_get_desc_addr(vdev, 0), 0x10000u);
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 2), 1u);

    // Enabling twice logs and keeps the first rings.
    zuvo_set_log(LOG_GUEST_ERROR, &error_abort);
    // Address writes only reach the proxy's copy of the queue. The device takes them over on
    // enable, so 0x40000 stays pending while the live ring remains at 0x10000.
    mw(kCommon + VIRTIO_PCI_COMMON_Q_DESCLO, 0x40000, 4);
    testing::internal::CaptureStderr();
    mw(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("virtio_pci_common_write: queue 0 already enabled - reset queue before "
                       "re-enabling"),
              std::string::npos)
        << log;
    EXPECT_EQ(virtio_queue_get_desc_addr(vdev, 0), r.desc);

    // Queue size while enabled changes the size without disabling.
    mw(kCommon + VIRTIO_PCI_COMMON_Q_SIZE, 32, 2);
    EXPECT_EQ(virtio_queue_get_num(vdev, 0), 32);
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 2), 1u);

    // A queue reset allows enabling again.
    mw(kCommon + VIRTIO_PCI_COMMON_Q_RESET, 1, 2);
    // The reset is finished by the time the write returns, so the register reads 0 again at once.
    EXPECT_EQ(resets, std::vector<int>{0});
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_Q_RESET, 2), 0u);
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 2), 0u);
    EXPECT_EQ(virtio_queue_get_desc_addr(vdev, 0), 0u);
    // No address is written again before this. The pending 0x40000 survived the queue reset in the
    // proxy and now takes effect.
    mw(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    EXPECT_EQ(virtio_queue_get_desc_addr(vdev, 0), 0x40000u);

    // Any other value is a device error.
    testing::internal::CaptureStderr();
    mw(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 2, 2);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("wrong value for queue_enable 2"), std::string::npos) << log;
    // The device stays broken from here on, so this step has to come last in the test.
    EXPECT_TRUE(vdev->broken);
    EXPECT_TRUE(vdev->status & VIRTIO_CONFIG_S_NEEDS_RESET);
    tdev->queue_enabled = nullptr;
    tdev->queue_reset = nullptr;
}

TEST_F(VirtioPciTest, IsrReadClearsThroughEveryPath)
{
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    int cap = vendor_cap(VIRTIO_PCI_CAP_PCI_CFG);
    ASSERT_NE(cap, 0);
    // Offset 0 marks the row that reads through BAR 4; the other rows go through the
    // configuration-access capability. There 0x1002 with length 4 becomes 0x1000, length 3 is not
    // a valid access size, and 0x3000 + 0x1000 is the first byte past the four windows.
    struct Case {
        const char *what;
        uint32_t offset, length;
        bool reads_isr;
    } cases[] = {
        {"BAR 4", 0, 0, true},
        {"capability at 0x1000, length 1", 0x1000, 1, true},
        {"capability at 0x1002, length 4 (aligned down)", 0x1002, 4, true},
        {"capability with length 3", 0x1000, 3, false},
        {"capability past every window", 0x3000 + 0x1000, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vdev->isr = 3;
        uint32_t got;
        if (!c.offset) {
            // The ISR answers at any offset of its window, here 0x10, not just at its start.
            got = (uint32_t)mr(kIsr + 0x10, 1);
        } else {
            cfg_write(kDevfn, cap + 8, c.offset, 4);
            cfg_write(kDevfn, cap + 12, c.length, 4);
            // Clears the data field. Otherwise a refused access could return the 3 that an earlier
            // row left there.
            cfg_write(kDevfn, cap + 16, 0, 4);
            // Reading the data field performs the access to the window, so offset and length must
            // be in place by now. The ISR value is in the lowest byte.
            got = cfg32(cap + 16) & 0xff;
        }
        if (c.reads_isr) {
            EXPECT_EQ(got, 3u);
            EXPECT_EQ(vdev->isr, 0);
            EXPECT_EQ(mr(kIsr, 1), 0u);
        } else {
            EXPECT_EQ(got, 0u);
            // A refused access must not clear the ISR either, or an interrupt cause would be lost.
            EXPECT_EQ(vdev->isr, 3);
        }
    }
    // Writes through the capability reach the common configuration ("bar" ignored).
    cfg_write(kDevfn, cap + 4, 7, 1);
    // The common configuration starts at offset 0 of the BAR, so the register's own offset serves
    // as the window offset.
    cfg_write(kDevfn, cap + 8, VIRTIO_PCI_COMMON_STATUS, 4);
    cfg_write(kDevfn, cap + 12, 1, 4);
    // Writing the data field carries out the access, hence it comes after offset and length.
    cfg_write(kDevfn, cap + 16, 3, 1);
    EXPECT_EQ(vdev->status, 3);
}

TEST_F(VirtioPciTest, IntxAndMsixDelivery)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"vectors", "2"}});
    map_bars();
    // Without MSI-X: INTx follows ISR bit 0, a configuration change raises it too.
    modern_start(0x10000, kVersion1);
    // A configuration change sets ISR bits 0 and 1 together, which is why the read below returns
    // 3. That read also lowers the line.
    virtio_notify_config(vdev);
    EXPECT_EQ(intx_level[0], 1);
    EXPECT_EQ(ior(VIRTIO_PCI_ISR, 1), 3u);
    EXPECT_EQ(intx_level[0], 0);

    // With MSI-X: the queue's vector sends its message; no vector sends nothing.
    enable_msix();
    GuestRing r = modern_start(0x10000, kVersion1, 16, 1);
    r.set_desc(0, 0x20000, 8, 0);
    r.publish(0);
    kick_modern(0);
    // The queue is served from the main loop, so nothing can be checked before it has run.
    run_main_loop();
    EXPECT_EQ(msi_messages, std::vector<uint32_t>{0x41});
    msi_messages.clear();
    mw(kCommon + VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    // The vector register belongs to the selected queue, so queue 0 is selected first.
    mw(kCommon + VIRTIO_PCI_COMMON_Q_MSIX, VIRTIO_NO_VECTOR, 2);
    r.publish(0);
    kick_modern(0);
    run_main_loop();
    // Both requests were completed, so the missing message is due to the missing vector and not to
    // an idle queue.
    EXPECT_EQ(r.used_idx(), 2);
    EXPECT_TRUE(msi_messages.empty());
    // With MSI-X on there is no fallback to INTx.
    EXPECT_EQ(intx_level[0], 0);
}

// INTx through a sequence of notifications, ISR reads and Interrupt
// Disable: the line follows ISR bit 0 unless disabled, the Status register's
// Interrupt bit follows the pin itself, and a notification that finds the
// pin already at its level drives nothing.
TEST_F(VirtioPciTest, IntxFollowsIsrThroughEverySequence)
{
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    modern_start(0x10000, kVersion1);
    // Every command write below keeps these bits. Dropping the master bit would disable the device
    // in the middle of the sequence.
    const uint16_t enabled = PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER;
    enum Action { Config, Update, SetIsr1, ClearIsr, ReadIsr, Disable, Enable };
    // The columns are the level at the interrupt controller, the device's own pin, and the running
    // total of level changes driven so far. Each step starts from the state the previous one left,
    // so steps cannot be moved or removed without recounting. Disabling with the pin high, for
    // example, takes the total from 1 to 2, while a change in that state leaves it at 2.
    struct Step {
        const char *what;
        Action action;
        int line, pin, drives;
    } steps[] = {
        {"configuration change raises", Config, 1, 1, 1},
        {"a second one finds it raised", Config, 1, 1, 1},
        {"an update with ISR set changes nothing", Update, 1, 1, 1},
        {"Interrupt Disable withdraws the line, the pin stays", Disable, 0, 1, 2},
        {"a change while disabled keeps the line low", Config, 0, 1, 2},
        {"enabling again raises the line", Enable, 1, 1, 3},
        {"reading ISR lowers it", ReadIsr, 0, 0, 4},
        {"an update with ISR clear changes nothing", Update, 0, 0, 4},
        {"ISR bit 0 set by a completion raises it", SetIsr1, 1, 1, 5},
        {"an update with ISR cleared lowers it", ClearIsr, 0, 0, 6},
        {"raised once more", SetIsr1, 1, 1, 7},
        {"reading ISR lowers it again", ReadIsr, 0, 0, 8},
        {"disabled with the pin low", Disable, 0, 0, 8},
        {"a completion while disabled: pin only", SetIsr1, 0, 1, 8},
        {"reading ISR while disabled: pin low", ReadIsr, 0, 0, 8},
        {"enabling with the pin low drives nothing", Enable, 0, 0, 8},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        switch (s.action) {
        case Config:
            virtio_notify_config(vdev);
            break;
        case Update:
            virtio_update_irq(vdev);
            break;
        case SetIsr1:
            // Sets the bit without any notification, so the update that follows is the only thing
            // that can move the line.
            zatomic_or(&vdev->isr, (uint8_t)1);
            virtio_update_irq(vdev);
            break;
        case ClearIsr:
            zatomic_set(&vdev->isr, (uint8_t)0);
            virtio_update_irq(vdev);
            break;
        case ReadIsr:
            // Done for its side effect: the read clears the ISR and lowers the pin.
            ior(VIRTIO_PCI_ISR, 1);
            break;
        case Disable:
            cfg_write(kDevfn, PCI_COMMAND, enabled | PCI_COMMAND_INTX_DISABLE, 2);
            break;
        case Enable:
            cfg_write(kDevfn, PCI_COMMAND, enabled, 2);
            break;
        }
        EXPECT_EQ(intx_level[0], s.line);
        EXPECT_EQ(pdev->irq_state & 1, s.pin);
        // The Status bit mirrors the pin, so it stays set while Interrupt Disable holds the line
        // low.
        EXPECT_EQ(!!(cfg16(PCI_STATUS) & PCI_STATUS_INTERRUPT), !!s.pin);
        EXPECT_EQ(intx_drives, s.drives);
    }
}

TEST_F(VirtioPciTest, ExtraStateRoundTrip)
{
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    modern_start(0x10000, kVersion1, 64);
    // A value other than 0, so that its return after loading can be noticed.
    mw(kCommon + VIRTIO_PCI_COMMON_DFSELECT, 1, 4);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(&proxy->bus);
    std::vector<uint8_t> bytes =
        zuvo_test_save_bytes([&](ZUVOFile *f) { k->save_extra_state(DEVICE(proxy), f); });
    bytes.push_back(0); // what follows the section in a real stream
    // Copied by value, because the reset on the next line wipes the original.
    VirtIOPCIQueue saved = proxy->vqs[0];
    virtio_pci_reset(DEVICE(proxy));
    // Cleared by hand so that the 1 expected later can only come from the stream.
    proxy->dfselect = 0;
    ASSERT_FALSE(proxy->vqs[0].enabled);
    ZUVOFile *f = zuvo_test_input(bytes);
    EXPECT_EQ(k->load_extra_state(DEVICE(proxy), f), 0);
    zuvo_fclose(f);
    EXPECT_EQ(proxy->dfselect, 1u);
    EXPECT_EQ(proxy->vqs[0].num, saved.num);
    EXPECT_TRUE(proxy->vqs[0].enabled);
    EXPECT_EQ(proxy->vqs[0].desc[0], saved.desc[0]);
    EXPECT_EQ(proxy->vqs[0].used[0], saved.used[0]);
    // VIRTIO_F_VERSION_1 is feature bit 32, bit 0 of word 1.
    EXPECT_EQ(proxy->guest_features[1], 1u);
}

TEST_F(VirtioPciTest, SavedVectorsAreChecked)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"vectors", "2"}});
    map_bars();
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(&proxy->bus);
    // With two vectors 0 and 1 exist, so 2 is the first one refused. "No vector" is a valid saved
    // value even though it lies far above the limit.
    struct Case {
        uint16_t vector;
        int ret;
        uint16_t expect;
    } cases[] = {
        {1, 0, 1}, {VIRTIO_NO_VECTOR, 0, VIRTIO_NO_VECTOR}, {2, -EINVAL, VIRTIO_NO_VECTOR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vector);
        // The stream holds the vector as two bytes, high byte first: 1 is sent as 0x00 0x01.
        ZUVOFile *f = zuvo_test_input({(uint8_t)(c.vector >> 8), (uint8_t)c.vector});
        EXPECT_EQ(k->load_queue(DEVICE(proxy), 0, f), c.ret);
        zuvo_fclose(f);
        // After a refusal only the return value is checked.
        if (!c.ret) {
            EXPECT_EQ(virtio_queue_vector(vdev, 0), c.expect);
        }
    }
}

TEST_F(VirtioPciTest, PagePerVqLayout)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"page-per-vq", "on"}});
    int cap = vendor_cap(VIRTIO_PCI_CAP_NOTIFY_CFG);
    ASSERT_NE(cap, 0);
    // One 4096-byte page for each of 1024 queues makes 0x400000. Placed behind the 0x3000 bytes of
    // the other windows this ends at 0x403000, so the BAR grows to the next power of two,
    // 0x800000.
    EXPECT_EQ(pci_get_long(pdev->config + cap + 12), 0x400000u);
    EXPECT_EQ(pci_get_long(pdev->config + cap + 16), 4096u);
    EXPECT_EQ(pdev->io_regions[4].size, 0x800000u);
    // Regions stay for the rest of the process, as flat views may name them.
    MemoryRegion *page = g_new0(MemoryRegion, 1), *small = g_new0(MemoryRegion, 1);
    memory_region_init_io(page, nullptr, &unassigned_mem_ops, nullptr, "page", 4096);
    memory_region_init_io(small, nullptr, &unassigned_mem_ops, nullptr, "small", 4);
    // A host notifier region has to fill the queue's whole page, so 4 bytes are refused. The next
    // call has the right size but an index one past the last queue.
    EXPECT_EQ(virtio_queue_set_host_notifier_mr(vdev, 0, small, true), -1);
    EXPECT_EQ(virtio_queue_set_host_notifier_mr(vdev, 1024, page, true), -1);
    EXPECT_EQ(virtio_queue_set_host_notifier_mr(vdev, 0, page, true), 0);
    EXPECT_EQ(virtio_queue_set_host_notifier_mr(vdev, 0, page, false), 0);
}

TEST_F(VirtioPciTest, OptimalQueuesAndIdTable)
{
    EXPECT_EQ(virtio_pci_optimal_num_queues(0), 1u);
    EXPECT_EQ(virtio_pci_get_trans_devid(1), 0x1000);
    EXPECT_EQ(virtio_pci_get_class_id(2), 0x0100);
    // 0 is the answer for a type that is known but has no transitional ID. An unknown type, such
    // as 6 below, ends the process instead, which is why that call runs as a death test.
    EXPECT_EQ(virtio_pci_get_trans_devid(26), 0);
    EXPECT_DEATH(virtio_pci_get_trans_devid(6), "Invalid virtio device\\(id 6\\)");
}

// The family's configuration spaces in "lspci -x" format, decoded by an
// independent decoder (pciutils), which names the VirtIO capabilities.
class VirtioLspciTest : public VirtioPciTest
{
  protected:
    // Builds the dump from guest-side reads of all 256 bytes. Each 32-bit value is printed lowest
    // byte first, as it lies in configuration space: vendor 0x1af4 with device 0x1005 reads as
    // 0x10051af4 and prints as "f4 1a 05 10".
    std::string dump()
    {
        g_autofree char *header = g_strdup_printf(
            "00:%02x.%x Class %04x: %04x:%04x\n", PCI_SLOT(kDevfn), PCI_FUNC(kDevfn),
            cfg16(PCI_CLASS_DEVICE), cfg16(PCI_VENDOR_ID), cfg16(PCI_DEVICE_ID));
        std::string text = header;
        for (int row = 0; row < 256; row += 16) {
            g_autofree char *line = g_strdup_printf("%02x:", row);
            text += line;
            for (int i = 0; i < 16; i += 4) {
                uint32_t v = cfg32(row + i);
                for (int b = 0; b < 4; b++) {
                    g_autofree char *byte = g_strdup_printf(" %02x", (v >> (8 * b)) & 0xff);
                    text += byte;
                }
            }
            text += "\n";
        }
        return text;
    }
    // Hands the dump to lspci as a file, so the real PCI devices of the host play no part.
    static std::string lspci(const std::string &dump_text)
    {
        std::string path = zuvo_test_tmpdir() + "/lspci.txt";
        FILE *f = fopen(path.c_str(), "w");
        fputs(dump_text.c_str(), f);
        fclose(f);
        const char *argv[] = {"lspci", "-F", path.c_str(), "-vvv", nullptr};
        g_autofree char *out_text = nullptr;
        gint status = 0;
        GError *err = nullptr;
        bool ran = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                                (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &out_text, nullptr, &status, &err);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. If the program does not start, the result is an empty string and the caller's
        // searches fail.
        EXPECT_TRUE(ran) << "lspci (Debian pciutils, scripts/install-deps) could not run: "
                         << (err ? err->message : "");
        if (err) {
            g_error_free(err);
        }
        return out_text ? out_text : "";
    }
};

TEST_F(VirtioLspciTest, CapabilitiesDecodeInOrder)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"vectors", "3"}});
    map_bars();
    std::string out = lspci(dump());
    // Capabilities in the order they were added (the list shows the newest
    // first, so their offsets grow in this order), each with its window.
    const struct {
        const char *name, *detail;
    } caps[] = {
        {"VirtIO: CommonCfg", "BAR=4 offset=00000000 size=00001000"},
        {"VirtIO: ISR", "BAR=4 offset=00001000 size=00001000"},
        {"VirtIO: DeviceCfg", "BAR=4 offset=00002000 size=00001000"},
        {"VirtIO: Notify", "BAR=4 offset=00003000 size=00001000 multiplier=00000004"},
        {"VirtIO: <unknown>", "BAR=0 offset=00000000 size=00000000"},
        {"MSI-X: Enable- Count=3 Masked-", "Vector table: BAR=1 offset=00000000"},
    };
    unsigned last = 0;
    for (const auto &c : caps) {
        SCOPED_TRACE(c.name);
        size_t at = out.find(c.name);
        ASSERT_NE(at, std::string::npos) << out;
        size_t open = out.rfind("Capabilities: [", at);
        ASSERT_NE(open, std::string::npos);
        // "Capabilities: [" is 15 characters long, so this points at the hexadecimal offset;
        // strtoul stops at the closing bracket.
        unsigned offset = (unsigned)strtoul(out.c_str() + open + 15, nullptr, 16);
        EXPECT_GT(offset, last) << out;
        last = offset;
        size_t next_line = out.find('\n', at);
        // The detail stands on the line after the name, indented by two tabs, which account for
        // the 2 in the length. Only the start of the line is compared, so lspci may print more
        // after it.
        EXPECT_EQ(out.compare(next_line + 1, strlen(c.detail) + 2, std::string("\t\t") + c.detail),
                  0)
            << out;
    }
    // lspci shows the configuration-access capability as "<unknown>", so its type is confirmed in
    // configuration space itself.
    EXPECT_EQ(pdev->config[proxy->config_cap + 3], VIRTIO_PCI_CAP_PCI_CFG);
    EXPECT_NE(out.find("Subsystem: "), std::string::npos) << out;
}
