// The device core through a realized test function: the status handshake
// and feature negotiation, interrupts and errors, queue slots and vectors,
// and the configuration accessors at their bounds.
#include "virtio-fixture.h"
#include "util/coroutine.h"

using namespace virtio_test;

// Checks the device core on one realized test PCI function, mostly by calling its functions
// directly and through the BARs where a driver's start or a kick is needed. SetUp realizes the
// function and maps its BARs, so the fixture's register helpers work from the first line of a
// case. Cases compare the state kept in vdev with what the recording device behind tdev was told.
// A case that reuses the device calls virtio_reset between rounds, and one that edits offered
// features or class hooks puts them back.
class VirtioCoreTest : public VirtioTest
{
  protected:
    void SetUp() override
    {
        VirtioTest::SetUp();
        create(TYPE_VIRTIO_TEST_PCI, {{"iommu_platform", "off"}});
        map_bars();
    }
    int set_features(uint64_t lo, uint64_t hi = 0)
    {
        uint64_t f[2] = {lo, hi};
        return virtio_set_features_ex(vdev, f);
    }
};

TEST_F(VirtioCoreTest, Negotiation)
{
    // Kept because some rounds add ACCESS_PLATFORM to the offer; the end of each round restores
    // it, so the cases stay independent of their order.
    const uint64_t offered0 = vdev->host_features_ex[0];
    ASSERT_TRUE(offered0 & kVersion1);
    ASSERT_FALSE(offered0 & (1ull << 36)); // bit 36 is never offered
    struct Case {
        const char *what;
        uint64_t accept;
        bool iommu_offered;
        int validate;
        int expect_features;
        // 0xb is ACKNOWLEDGE (1), DRIVER (2) and FEATURES_OK (8). Where the core refuses the last
        // bit, the status stays at the 3 written before.
        uint8_t status_write;
        int expect_status_ret;
        uint8_t expect_status;
    } cases[] = {
        {"version 1 handshake", kVersion1, false, 0, 0, 0xb, 0, 0xb},
        {"ACCESS_PLATFORM offered, not accepted", kVersion1, true, 0, 0, 0xb, -EFAULT, 3},
        {"validation refuses", kVersion1, false, -5, 0, 0xb, -5, 3},
        {"legacy driver skips validation", 0, true, -5, 0, 0xb, 0, 0xb},
        {"unoffered bit: subset stored", kVersion1 | (1ull << 36), false, 0, -1, 0xb, 0, 0xb},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous round may have left FEATURES_OK set, which would make the next feature
        // write fail with -EINVAL.
        virtio_reset(vdev);
        (void)virtio_set_status(vdev, 3);
        if (c.iommu_offered) {
            virtio_features_set(vdev->host_features_ex, VIRTIO_F_IOMMU_PLATFORM);
        }
        tdev->validate_result = c.validate;
        // A set with an unoffered bit returns -1 yet is not discarded: with bit 36 added, the
        // offered part, VERSION_1, is still stored and passed to the device.
        EXPECT_EQ(set_features(c.accept), c.expect_features);
        EXPECT_EQ(vdev->guest_features, c.accept & vdev->host_features_ex[0]);
        EXPECT_EQ(tdev->told_features[0], c.accept & vdev->host_features_ex[0]);
        EXPECT_EQ(virtio_set_status(vdev, c.status_write), c.expect_status_ret);
        EXPECT_EQ(vdev->status, c.expect_status);
        vdev->host_features_ex[0] = offered0;
        tdev->validate_result = 0;
    }
    // Once FEATURES_OK is set, feature writes are refused and change nothing.
    virtio_reset(vdev);
    (void)virtio_set_status(vdev, 3);
    ASSERT_EQ(set_features(kVersion1), 0);
    ASSERT_EQ(virtio_set_status(vdev, 0xb), 0);
    // EVENT_IDX makes this set differ from the stored one. The -EINVAL of a late write is distinct
    // from the -1 that unoffered bits give.
    EXPECT_EQ(set_features(kVersion1 | (1ull << VIRTIO_RING_F_EVENT_IDX)), -EINVAL);
    EXPECT_EQ(vdev->guest_features, kVersion1);
}

TEST_F(VirtioCoreTest, FeaturesAboveBit63)
{
    // Offered through the 128-bit hook.
    vdev->host_features_ex[1] = 0x5;
    // The second word holds bits 64 to 127, so 0x5 offers bits 64 and 66. Accepting 0x4 fits; 0x2
    // (bit 65) does not, and 0x2 & 0x5 leaves 0 stored.
    EXPECT_EQ(set_features(kVersion1, 0x4), 0);
    EXPECT_EQ(vdev->guest_features_ex[1], 0x4u);
    EXPECT_EQ(tdev->told_features[1], 0x4u);
    EXPECT_EQ(set_features(kVersion1, 0x2), -1);
    EXPECT_EQ(vdev->guest_features_ex[1], 0u);

    // A device with only the 64-bit hook cannot take them.
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Hooks belong to the class, which all devices of this type share, so the 128-bit hook must be
    // back in place before the case ends.
    auto saved = vdc->set_features_ex;
    vdc->set_features_ex = nullptr;
    vdc->set_features = virtio_test_set_features;
    uint64_t f[2] = {kVersion1, 0x4};
    // The low word still reaches the 64-bit hook and the high word is still stored; only the
    // return value tells that the device could not take bit 66.
    EXPECT_EQ(virtio_set_features_nocheck(vdev, f), -1);
    EXPECT_EQ(tdev->told_features[0], kVersion1);
    EXPECT_EQ(vdev->guest_features_ex[1], 0x4u);
    f[1] = 0;
    EXPECT_EQ(virtio_set_features_nocheck(vdev, f), 0);
    vdc->set_features_ex = saved;
    vdc->set_features = nullptr;
}

TEST_F(VirtioCoreTest, StatusHookFailureStillStores)
{
    // The device holds a pointer to this local vector, so it is cleared before the case returns; a
    // later status change would otherwise write to a dead object.
    std::vector<uint8_t> seen;
    tdev->status_seen = &seen;
    tdev->set_status_result = -7;
    // Unlike a refused FEATURES_OK, which leaves the old status, an error from the status hook is
    // returned after the new value has been kept.
    EXPECT_EQ(virtio_set_status(vdev, 3), -7);
    EXPECT_EQ(vdev->status, 3);
    tdev->set_status_result = 0;
    tdev->status_seen = nullptr;
    EXPECT_EQ(seen, std::vector<uint8_t>{3});
}

TEST_F(VirtioCoreTest, ConfigNotifyAndErrors)
{
    // Without DRIVER_OK nothing changes.
    virtio_notify_config(vdev);
    EXPECT_EQ(vdev->isr, 0);
    EXPECT_EQ(vdev->generation, 0u);

    // A VERSION_1 device with DRIVER_OK gets NEEDS_RESET and a configuration interrupt.
    modern_start(0x10000, kVersion1);
    ASSERT_EQ(vdev->status, 0xf);
    uint32_t gen = vdev->generation;
    testing::internal::CaptureStderr();
    virtio_error(vdev, "test error %d", 42);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("test error 42"), std::string::npos) << err;
    EXPECT_TRUE(vdev->broken);
    // 0x4f is the running status 0xf plus NEEDS_RESET (0x40). The configuration interrupt sets ISR
    // bits 0 and 1 together, hence 3 below.
    EXPECT_EQ(vdev->status, 0x4f);
    EXPECT_EQ(vdev->isr, 3);
    EXPECT_EQ(vdev->generation, gen + 1);
    EXPECT_EQ(intx_level[0], 1);
    // Broken: nothing more is signalled.
    mr(kIsr, 1);
    // Reading the ISR register lowered the line, so the notification that follows starts from 0
    // and any new interrupt would show.
    EXPECT_EQ(intx_level[0], 0);
    virtio_notify_vector(vdev, 0);
    EXPECT_EQ(intx_level[0], 0);

    // A legacy device only breaks.
    legacy_start(0x10000, 0);
    // The status write of 0 that opens legacy_start resets the device and so clears the broken
    // mark left by the first error.
    ASSERT_FALSE(vdev->broken);
    testing::internal::CaptureStderr();
    virtio_error(vdev, "legacy error");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vdev->broken);
    EXPECT_EQ(vdev->status, 7);
    EXPECT_EQ(vdev->isr, 0);
}

TEST_F(VirtioCoreTest, QueueSlotsAndVectors)
{
    // Slot 0 comes with the device; the three additions take slots 1 to 3, and deleting 2 leaves a
    // hole.
    EXPECT_EQ(virtio_get_num_queues(vdev), 1);
    virtio_add_queue(vdev, 8, nullptr);
    virtio_add_queue(vdev, 8, nullptr);
    virtio_add_queue(vdev, 8, nullptr);
    virtio_del_queue(vdev, 2);
    // Slots 0, 1 and 3 in use.
    EXPECT_EQ(virtio_get_num_queues(vdev), 2);
    // The core's count stops at the first free slot and gives 2, while the register reports the
    // highest used slot plus one, 3 + 1 = 4, so a driver can still reach queue 3.
    EXPECT_EQ(mr(kCommon + VIRTIO_PCI_COMMON_NUMQ, 2), 4u);
    virtio_del_queue(vdev, 1);
    virtio_del_queue(vdev, 3);
    EXPECT_EQ(virtio_queue_vector(vdev, 1024), VIRTIO_NO_VECTOR);

    uint16_t id = vdev->device_id;
    vdev->device_id = 6;
    EXPECT_FALSE(virtio_legacy_allowed(vdev));
    vdev->device_id = 12;
    EXPECT_TRUE(virtio_legacy_allowed(vdev));
    vdev->device_id = id;
    EXPECT_STREQ(vdev->name, "virtio-rng");
    EXPECT_EQ(virtio_id_to_name(14), nullptr);
    EXPECT_STREQ(virtio_id_to_name(48), "virtio-media");
}

TEST_F(VirtioCoreTest, QueueSizeAndLegacyLayout)
{
    VirtQueue *vq = virtio_get_queue(vdev, 0);
    ASSERT_EQ(vq->vring.num_default, 256u);
    // Sizes of 0, below 0 or above 1024 are ignored without an error and leave the device usable.
    virtio_queue_set_num(vdev, 0, 0);
    EXPECT_EQ(vq->vring.num, 256u);
    virtio_queue_set_num(vdev, 0, 1025);
    EXPECT_EQ(vq->vring.num, 256u);
    virtio_queue_set_num(vdev, 0, -1);
    EXPECT_EQ(vq->vring.num, 256u);
    virtio_queue_set_num(vdev, 0, 128);
    EXPECT_EQ(vq->vring.num, 128u);
    testing::internal::CaptureStderr();
    // 512 is within the general limit but above the 256 this queue was created with. That breaks
    // the device and keeps the old size.
    virtio_queue_set_num(vdev, 0, 512);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("virtio: queue 0 size 512 exceeds max size 256"), std::string::npos) << err;
    EXPECT_TRUE(vdev->broken);
    EXPECT_EQ(vq->vring.num, 128u);
    virtio_reset(vdev);

    // Unused slots store nothing.
    virtio_queue_set_rings(vdev, 5, 0x1000, 0x2000, 0x3000);
    EXPECT_EQ(virtio_queue_get_desc_addr(vdev, 5), 0u);

    // The legacy layout, rounded by remainder.
    virtio_queue_set_addr(vdev, 0, 0x10000);
    // The reset brought the size back to 256: 0x10000 + 16 * 256 = 0x11000. With 128 entries the
    // available ring would start at 0x10800.
    EXPECT_EQ(virtio_queue_get_avail_addr(vdev, 0), 0x11000u);
    EXPECT_EQ(virtio_queue_get_used_addr(vdev, 0), 0x12000u);
    EXPECT_NE(vq->vring.caches, nullptr);
    // 3000 is no power of two, so rounding with a bit mask would give 70664 here instead of a
    // multiple.
    vq->vring.align = 3000;
    virtio_queue_update_rings(vdev, 0);
    // 0x11000 + 4 + 512 = 70148, up to a multiple of 3000.
    EXPECT_EQ(virtio_queue_get_used_addr(vdev, 0), 72000u);
    // Descriptor address 0 drops the caches without a message.
    virtio_queue_set_rings(vdev, 0, 0, 0x11000, 0x12000);
    EXPECT_EQ(vq->vring.caches, nullptr);
    EXPECT_FALSE(vdev->broken);
}

TEST_F(VirtioCoreTest, RingMappingFailures)
{
    VirtQueue *vq = virtio_get_queue(vdev, 0);
    struct Case {
        const char *what;
        // Each case spoils one address and keeps the other two mappable, so the message names the
        // area at fault. With 256 entries the descriptors take 4096 bytes, of which only 16 lie in
        // RAM in the first case.
        hwaddr desc, avail, used;
        const char *message;
    } cases[] = {
        {"descriptors running from RAM into a device", kRamSize - 16, 0x1000, 0x2000,
         "Failed to map descriptor ring for device"},
        {"used ring where RAM ends early", 0x1000, 0x2000, kRamSize - 8,
         "Failed to map used ring for device"},
        {"available ring wrapping the address space", 0x1000, ~0ull - 100, 0x3000,
         "Failed to map avalaible ring for device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        virtio_reset(vdev);
        testing::internal::CaptureStderr();
        virtio_queue_set_rings(vdev, 0, c.desc, c.avail, c.used);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(vdev->broken);
        EXPECT_EQ(vq->vring.caches, nullptr);
    }
    virtio_reset(vdev);
}

TEST_F(VirtioCoreTest, ConfigAccessorBounds)
{
    const uint32_t len = (uint32_t)vdev->config_len;
    ASSERT_EQ(len, 16u);
    static_cast<uint8_t *>(vdev->config)[len - 1] = 0xab;
    unsigned calls = tdev->get_config_calls;
    // The marked byte is the last of the 16, so in a little-endian read at offset 12 it lands in
    // the top 8 bits.
    EXPECT_EQ(virtio_config_readl(vdev, len - 4) >> 24, 0xabu);
    EXPECT_EQ(tdev->get_config_calls, calls + 1);
    struct Case {
        uint32_t addr;
        unsigned width;
        // The two huge addresses catch a sum that wraps: 0xffffffff + 4 is 3 in 32 bits, which
        // would look in bounds.
        bool ok;
    } cases[] = {
        {len - 3, 4, false}, {len - 2, 4, false}, {len - 2, 2, true},      {len - 1, 2, false},
        {len - 1, 1, true},  {len, 1, false},     {0xffffffffu, 4, false}, {0xfffffffeu, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        calls = tdev->get_config_calls;
        unsigned sets = tdev->set_config_calls;
        uint32_t v = c.width == 4   ? virtio_config_modern_readl(vdev, c.addr)
                     : c.width == 2 ? virtio_config_modern_readw(vdev, c.addr)
                                    : virtio_config_modern_readb(vdev, c.addr);
        if (c.ok) {
            EXPECT_EQ(tdev->get_config_calls, calls + 1);
            EXPECT_NE(v, 0xffffffffu);
        } else {
            // A refused read gives 32 one bits whatever its width, and the device's hook is not
            // called.
            EXPECT_EQ(v, 0xffffffffu);
            EXPECT_EQ(tdev->get_config_calls, calls);
        }
        if (c.width == 4) {
            virtio_config_modern_writel(vdev, c.addr, 0x11223344);
        } else if (c.width == 2) {
            virtio_config_modern_writew(vdev, c.addr, 0x1122);
        } else {
            virtio_config_modern_writeb(vdev, c.addr, 0x11);
        }
        // Both counters were taken before the read, so an accepted round shows one get, from the
        // read, and one set, from the write.
        EXPECT_EQ(tdev->set_config_calls, sets + (c.ok ? 1 : 0));
        // Writes never refresh first.
        EXPECT_EQ(tdev->get_config_calls, calls + (c.ok ? 1 : 0));
    }
}

TEST_F(VirtioCoreTest, NoConfigSpaceAnswersAllOnes)
{
    // The replacement takes the same slot, so the first device must go. Its BARs stay unmapped,
    // which is fine as the accessors are called directly.
    remove(pdev);
    pdev = nullptr;
    create(TYPE_VIRTIO_TEST_PCI, {{"config-size", "0"}});
    for (uint32_t a : {0u, 1u, 4u}) {
        EXPECT_EQ(virtio_config_readb(vdev, a), 0xffffffffu);
        EXPECT_EQ(virtio_config_readw(vdev, a), 0xffffffffu);
        EXPECT_EQ(virtio_config_readl(vdev, a), 0xffffffffu);
    }
    EXPECT_EQ(tdev->get_config_calls, 0u);
}

TEST_F(VirtioCoreTest, LegacyKickBeforeDriverOkStartsTheDevice)
{
    // The false argument leaves out the final status write, so the driver stops at ACKNOWLEDGE and
    // DRIVER.
    GuestRing r = legacy_start(0x10000, 0, false);
    EXPECT_TRUE(vdev->start_on_kick);
    EXPECT_FALSE(vdev->started);
    kick_legacy(0);
    EXPECT_TRUE(vdev->started);
    EXPECT_FALSE(vdev->start_on_kick);
    (void)r;
}

TEST_F(VirtioCoreTest, FeaturesNocheckInACoroutineRunsInABottomHalf)
{
    struct Data {
        VirtIODevice *vdev;
        // A value the call does not return here, so an unwritten result cannot pass for success.
        int ret = 99;
        bool done = false;
    } d{vdev};
    Coroutine *co = zuvo_coroutine_create(
        [](void *opaque) {
            auto *d = static_cast<Data *>(opaque);
            uint64_t f[2] = {kVersion1, 0};
            d->ret = virtio_set_features_nocheck_maybe_co(d->vdev, f);
            d->done = true;
        },
        &d);
    zuvo_coroutine_enter(co);
    // The coroutine waits for the bottom half.
    EXPECT_FALSE(d.done);
    EXPECT_EQ(vdev->guest_features, 0u);
    // Polling runs the bottom half, which applies the features and lets the coroutine finish while
    // d is still in scope.
    run_main_loop();
    EXPECT_TRUE(d.done);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(vdev->guest_features, kVersion1);
}

TEST_F(VirtioCoreTest, ImpossibleDeviceCallsAbort)
{
    // Each death test runs in a child process, so the parent's device stays intact. 1025 entries
    // is one above the ring limit, and index 1024 is one past the last slot.
    EXPECT_DEATH(virtio_add_queue(vdev, 1025, nullptr), "");
    EXPECT_DEATH(virtio_del_queue(vdev, 1024), "");
    static const VirtIOFeature sizes[] = {{.flags = 1, .end = 64}, {}};
    static const VirtIOConfigSizeParams params = {
        .min_size = 8, .max_size = 32, .feature_sizes = sizes};
    // With no feature the minimum of 8 is used. Bit 0 needs 64 bytes, above the maximum of 32, and
    // trips the assertion.
    EXPECT_EQ(virtio_get_config_size(&params, 0), 8u);
    EXPECT_DEATH(virtio_get_config_size(&params, 1), "config_size <= params->max_size");
    // All 1024 slots taken: one more is a programming error.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 1024; i++) {
                // Slot 0 is already taken, so 1023 additions fill the table and the last pass of
                // the loop aborts.
                virtio_add_queue(vdev, 4, nullptr);
            }
        },
        "");
}
