// Kicks and interrupts through event notifiers: host notifiers matched by
// the memory layer on the legacy and modern notify addresses, the start
// step's unwinding, grabbing, guest notifiers, and a device served in an
// I/O thread whose completions reach MSI-X and INTx through the main loop.
#include "virtio-fixture.h"

#include "zom/object_interfaces.h"

#include <chrono>
#include <thread>

using namespace virtio_test;

namespace
{
std::vector<std::pair<int, bool>> assign_calls;
int (*real_assign)(DeviceState *, EventNotifier *, int, bool);

// Refuses queue 3 and records every call.
int failing_assign(DeviceState *d, EventNotifier *e, int n, bool assign)
{
    assign_calls.push_back({n, assign});
    if (assign && n == 3) {
        return -ENOSPC;
    }
    return real_assign(d, e, n, assign);
}
} // namespace

class VirtioNotifyTest : public VirtioTest
{
  protected:
    void TearDown() override
    {
        VirtioTest::TearDown();
        if (iothread) {
            EXPECT_TRUE(user_creatable_del("vio-io0", &error_abort));
            iothread = nullptr;
        }
    }
    // Waits for the I/O thread to serve COUNT requests, running the main loop meanwhile.
    bool wait_requests(unsigned count)
    {
        // Served and notified: the handler's last run has finished.
        auto done = [&] {
            return tdev->requests >= count && tdev->handler_runs > 0 &&
                   tdev->handler_done == tdev->handler_runs;
        };
        for (int i = 0; i < 5000 && !done(); i++) {
            run_main_loop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The deferred interrupts reach the main loop's guest-notifier handlers.
        run_main_loop();
        return done();
    }
    IOThread *iothread = nullptr;
};

TEST_F(VirtioNotifyTest, LegacyNotifyMatchesTwoByteWritesOfTheQueue)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"num-queues", "4"}});
    map_bars();
    legacy_start(0x10000, 0);
    ASSERT_TRUE(proxy->bus.ioeventfd_started);
    VirtQueue *vq3 = virtio_get_queue(vdev, 3);
    ASSERT_TRUE(vq3->host_notifier_enabled);
    // Queue 3 has no rings: only the memory layer's match can set its notifier.
    kick_legacy(3);
    EXPECT_TRUE(event_notifier_test_and_clear(&vq3->host_notifier));
    iow(VIRTIO_PCI_QUEUE_NOTIFY, 3, 4);
    EXPECT_FALSE(event_notifier_test_and_clear(&vq3->host_notifier));
    iow(VIRTIO_PCI_QUEUE_NOTIFY, 2, 2);
    EXPECT_FALSE(event_notifier_test_and_clear(&vq3->host_notifier));
    EXPECT_TRUE(event_notifier_test_and_clear(&virtio_get_queue(vdev, 2)->host_notifier));

    // A configured queue is served from the main loop.
    GuestRing r = GuestRing::legacy(0x10000, 256);
    r.set_desc(0, 0x40000, 8, 0);
    r.publish(0);
    kick_legacy(0);
    EXPECT_EQ(tdev->requests, 0u);
    run_main_loop();
    EXPECT_EQ(tdev->requests, 1u);
    EXPECT_EQ(r.used_idx(), 1);
    EXPECT_EQ(intx_level[0], 1);
}

TEST_F(VirtioNotifyTest, ModernNotifyMatchesAnySize)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"num-queues", "2"}});
    map_bars();
    modern_start(0x10000, kVersion1);
    VirtQueue *vq1 = virtio_get_queue(vdev, 1);
    for (unsigned size : {1u, 2u, 4u}) {
        mw(kNotify + 4, 0x1234, size);
        EXPECT_TRUE(event_notifier_test_and_clear(&vq1->host_notifier)) << size;
    }
    // Stopping hands notify writes back to the register handler.
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    EXPECT_FALSE(proxy->bus.ioeventfd_started);
    EXPECT_FALSE(vq1->host_notifier_enabled);
}

TEST_F(VirtioNotifyTest, AssignFailureUnwindsInDescendingOrder)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"num-queues", "6"}});
    map_bars();
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(&proxy->bus);
    real_assign = k->ioeventfd_assign;
    k->ioeventfd_assign = failing_assign;
    assign_calls.clear();
    testing::internal::CaptureStderr();
    GuestRing r = legacy_start(0x10000, 0);
    std::string err = testing::internal::GetCapturedStderr();
    k->ioeventfd_assign = real_assign;
    const std::vector<std::pair<int, bool>> expect = {{0, true},  {1, true},  {2, true}, {3, true},
                                                      {2, false}, {1, false}, {0, false}};
    EXPECT_EQ(assign_calls, expect);
    EXPECT_NE(err.find("virtio_bus_set_host_notifier: unable to assign ioeventfd: -28"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("virtio_bus_start_ioeventfd: failed. Fallback to userspace (slower)."),
              std::string::npos)
        << err;
    EXPECT_FALSE(proxy->bus.ioeventfd_started);
    for (int n = 0; n < 6; n++) {
        EXPECT_FALSE(virtio_get_queue(vdev, n)->host_notifier_enabled) << n;
        EXPECT_EQ(virtio_get_queue(vdev, n)->host_notifier.event, nullptr) << n;
    }
    // Kicks are served at once in the register write.
    r.set_desc(0, 0x40000, 8, 0);
    r.publish(0);
    kick_legacy(0);
    EXPECT_EQ(tdev->requests, 1u);
}

TEST_F(VirtioNotifyTest, GrabsNest)
{
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    modern_start(0x10000, kVersion1);
    VirtioBusState *bus = &proxy->bus;
    VirtQueue *vq = virtio_get_queue(vdev, 0);
    ASSERT_TRUE(vq->host_notifier_enabled);
    EXPECT_EQ(virtio_device_grab_ioeventfd(vdev), 0);
    EXPECT_FALSE(vq->host_notifier_enabled);
    EXPECT_TRUE(bus->ioeventfd_started);
    EXPECT_EQ(virtio_device_grab_ioeventfd(vdev), 0);
    virtio_device_release_ioeventfd(vdev);
    EXPECT_FALSE(vq->host_notifier_enabled);
    virtio_device_release_ioeventfd(vdev);
    EXPECT_TRUE(vq->host_notifier_enabled);
    EXPECT_TRUE(bus->ioeventfd_started);

    // Starting while grabbed only records the wish.
    virtio_bus_stop_ioeventfd(bus);
    EXPECT_EQ(virtio_bus_grab_ioeventfd(bus), 0);
    EXPECT_EQ(virtio_bus_start_ioeventfd(bus), 0);
    EXPECT_TRUE(bus->ioeventfd_started);
    EXPECT_FALSE(vq->host_notifier_enabled);
    virtio_bus_release_ioeventfd(bus);
    EXPECT_TRUE(vq->host_notifier_enabled);
    EXPECT_DEATH(
        {
            virtio_bus_release_ioeventfd(bus);
            virtio_bus_release_ioeventfd(bus);
        },
        "ioeventfd_grabbed != 0");
}

TEST_F(VirtioNotifyTest, IoeventfdOffHasNoHostNotifiers)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}});
    map_bars();
    modern_start(0x10000, kVersion1);
    EXPECT_FALSE(proxy->bus.ioeventfd_started);
    EXPECT_EQ(virtio_bus_start_ioeventfd(&proxy->bus), -ENOSYS);
    EXPECT_FALSE(virtio_get_queue(vdev, 0)->host_notifier_enabled);
}

TEST_F(VirtioNotifyTest, GuestNotifierDeassignDeliversThePendingEvent)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}});
    map_bars();
    modern_start(0x10000, kVersion1);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(&proxy->bus);
    // None assigned: nothing to undo.
    EXPECT_EQ(k->set_guest_notifiers(DEVICE(proxy), 1, false), 0);
    ASSERT_EQ(k->set_guest_notifiers(DEVICE(proxy), 1, true), 0);
    VirtQueue *vq = virtio_get_queue(vdev, 0);
    event_notifier_set(&vq->guest_notifier);
    EXPECT_EQ(vdev->isr, 0);
    EXPECT_EQ(k->set_guest_notifiers(DEVICE(proxy), 1, false), 0);
    EXPECT_EQ(vdev->isr, 1);
    EXPECT_EQ(intx_level[0], 1);
    EXPECT_EQ(vq->guest_notifier.event, nullptr);
    EXPECT_FALSE(k->query_guest_notifiers(DEVICE(proxy)));
}

TEST_F(VirtioNotifyTest, MaskingNotifiersFollowMsixVectorMasks)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}, {"vectors", "2"}});
    map_bars();
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    vdc->guest_notifier_mask = virtio_test_guest_notifier_mask;
    enable_msix();
    modern_start(0x10000, kVersion1, 16, 1);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(&proxy->bus);
    EXPECT_TRUE(k->query_guest_notifiers(DEVICE(proxy)));
    // Notifiers are looked up before DRIVER_OK, as a device sets them up.
    vdev->status &= ~VIRTIO_CONFIG_S_DRIVER_OK;
    ASSERT_EQ(k->set_guest_notifiers(DEVICE(proxy), 1, true), 0);
    EXPECT_FALSE(tdev->masked[0]);
    // Masking vector 1 in the table masks the queue's notifier.
    mw(kMsixBase + 16 + 12, 1, 4);
    EXPECT_TRUE(tdev->masked[0]);
    mw(kMsixBase + 16 + 12, 0, 4);
    EXPECT_FALSE(tdev->masked[0]);
    EXPECT_EQ(k->set_guest_notifiers(DEVICE(proxy), 1, false), 0);
    vdc->guest_notifier_mask = nullptr;
}

TEST_F(VirtioNotifyTest, IoThreadServesItsQueue)
{
    struct Row {
        const char *what;
        bool msix;
    } rows[] = {{"MSI-X", true}, {"INTx", false}};
    ASSERT_TRUE(user_creatable_add_from_str("iothread,id=vio-io0", &error_abort));
    iothread = iothread_by_id("vio-io0");
    ASSERT_NE(iothread, nullptr);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh driver finds no ring left from the previous row.
        address_space_set(&address_space_memory, 0, 0, 1 << 20, MEMTXATTRS_UNSPECIFIED);
        create(TYPE_VIRTIO_TEST_PCI, {{"iothread", "vio-io0"}, {"vectors", "2"}});
        map_bars();
        if (row.msix) {
            enable_msix();
        }
        msi_messages.clear();
        GuestRing r = modern_start(0x10000, kVersion1, 16, row.msix ? 1 : VIRTIO_NO_VECTOR);
        ASSERT_TRUE(tdev->dataplane_started);
        // Attaching kicks the queue once; the driver writes its ring after that run.
        ASSERT_TRUE(wait_requests(0));
        ASSERT_GE(tdev->handler_runs, 1u);
        for (uint16_t i = 0; i < 4; i++) {
            GuestRing::w32(0x40000 + 64 * i, 0xabcd0000u + i);
            r.set_desc(2 * i, 0x40000 + 64 * i, 4, VRING_DESC_F_NEXT, 2 * i + 1);
            r.set_desc(2 * i + 1, 0x40000 + 64 * i + 32, 4, VRING_DESC_F_WRITE);
            r.publish(2 * i);
        }
        // One kick after the driver wrote everything, as the ring's fences order it.
        kick_modern(0);
        ASSERT_TRUE(wait_requests(4));
        EXPECT_FALSE(vdev->broken);
        EXPECT_TRUE(tdev->served_in_iothread);
        EXPECT_FALSE(tdev->served_off_iothread);
        EXPECT_EQ(r.used_idx(), 4);
        for (uint16_t i = 0; i < 4; i++) {
            EXPECT_EQ(GuestRing::r32(0x40000 + 64 * i + 32), 0xabcd0000u + i);
        }
        if (row.msix) {
            EXPECT_FALSE(msi_messages.empty());
            for (uint32_t m : msi_messages) {
                EXPECT_EQ(m, 0x41u);
            }
        } else {
            EXPECT_EQ(intx_level[0], 1);
            EXPECT_EQ(mr(kIsr, 1) & 1, 1u);
        }
        // A reset stops the I/O thread's service and tears the notifiers down.
        mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
        EXPECT_FALSE(tdev->dataplane_started);
        EXPECT_EQ(virtio_get_queue(vdev, 0)->guest_notifier.event, nullptr);
        remove(pdev);
        pdev = nullptr;
    }
}
