// Kicks and interrupts through event notifiers: host notifiers matched by
// the memory layer on the legacy and modern notify addresses, the start
// step's unwinding, grabbing, guest notifiers, and a device served in an
// I/O thread whose completions reach MSI-X and INTx through the main loop.
#include "virtio-fixture.h"

#include "zom/object_interfaces.h"
#include "system/runstate.h"
#include "zapi/zapi-types-virtio.h"
#include "system/bzl.h"

#include <chrono>
#include <functional>
#include <thread>

using namespace virtio_test;

namespace
{
// Queue number and assign flag of each call, in call order. It sits at file scope because the bus
// class hook is a plain function pointer and has no place for a test's own state.
std::vector<std::pair<int, bool>> assign_calls;
// The hook that failing_assign forwards to, so it must be saved before failing_assign is installed
// in the class.
int (*real_assign)(DeviceState *, EventNotifier *, int, bool);

// Refuses queue 3 and records every call.
int failing_assign(DeviceState *d, EventNotifier *e, int n, bool assign)
{
    // Recording comes before the refusal, so the attempt on queue 3 shows up in the list although
    // the real hook never sees it.
    assign_calls.push_back({n, assign});
    // Deassigning queue 3 would be let through and recorded, so an unwinding that wrongly included
    // the failed queue would show up in the list.
    if (assign && n == 3) {
        return -ENOSPC;
    }
    return real_assign(d, e, n, assign);
}
} // namespace

// Adds an optional I/O thread to the fixture. A test that creates vio-io0 stores it in iothread,
// and that pointer alone decides whether TearDown deletes the object.
class VirtioNotifyTest : public VirtioTest
{
  protected:
    void TearDown() override
    {
        // The fixture's own teardown runs first, so the thread object is still there while it
        // works. A refused deletion ends the process through error_abort.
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
            // The run counters matter most for a count of 0, where the first test is true at once:
            // the wait then ends after at least one handler run has both started and finished.
            // Comparing the two counters also rejects a run still in progress.
            return tdev->requests >= count && tdev->handler_runs > 0 &&
                   tdev->handler_done == tdev->handler_runs;
        };
        // Up to 5000 rounds with a sleep of 1 ms each, so a device that never answers costs some
        // seconds and a false result instead of a hang.
        for (int i = 0; i < 5000 && !done(); i++) {
            run_main_loop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The deferred interrupts reach the main loop's guest-notifier handlers.
        run_main_loop();
        // Evaluated again because the loop also ends on timeout.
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
    // Testing also clears the notifier, so the checks below start from an unset one.
    EXPECT_TRUE(event_notifier_test_and_clear(&vq3->host_notifier));
    // The same queue number written with four bytes misses the two-byte match, so the notifier
    // stays clear.
    iow(VIRTIO_PCI_QUEUE_NOTIFY, 3, 4);
    EXPECT_FALSE(event_notifier_test_and_clear(&vq3->host_notifier));
    // The written value selects the notifier: 2 sets queue 2's and leaves queue 3's alone.
    iow(VIRTIO_PCI_QUEUE_NOTIFY, 2, 2);
    EXPECT_FALSE(event_notifier_test_and_clear(&vq3->host_notifier));
    EXPECT_TRUE(event_notifier_test_and_clear(&virtio_get_queue(vdev, 2)->host_notifier));

    // A configured queue is served from the main loop.
    GuestRing r = GuestRing::legacy(0x10000, 256);
    r.set_desc(0, 0x40000, 8, 0);
    r.publish(0);
    kick_legacy(0);
    // Still zero after the kick: the write merely set the notifier, and the handler waits for the
    // main loop.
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
        // The address alone picks the queue here: offset 4 belongs to queue 1, and the data
        // 0x1234, which is no queue number of this device, is ignored.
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
    // The hook lives in the class, which other devices of the type share, so it is put back as
    // soon as the start step has run.
    real_assign = k->ioeventfd_assign;
    k->ioeventfd_assign = failing_assign;
    assign_calls.clear();
    testing::internal::CaptureStderr();
    GuestRing r = legacy_start(0x10000, 0);
    std::string err = testing::internal::GetCapturedStderr();
    k->ioeventfd_assign = real_assign;
    // Queues 0 to 2 succeed and 3 is refused, so 4 and 5 are never tried. The undoing runs from 2
    // down to 0 and skips 3, which was never assigned.
    const std::vector<std::pair<int, bool>> expect = {{0, true},  {1, true},  {2, true}, {3, true},
                                                      {2, false}, {1, false}, {0, false}};
    EXPECT_EQ(assign_calls, expect);
    // -28 is -ENOSPC, the value failing_assign returned, passed on unchanged.
    EXPECT_NE(err.find("virtio_bus_set_host_notifier: unable to assign ioeventfd: -28"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("virtio_bus_start_ioeventfd: failed. Fallback to userspace (slower)."),
              std::string::npos)
        << err;
    EXPECT_FALSE(proxy->bus.ioeventfd_started);
    for (int n = 0; n < 6; n++) {
        EXPECT_FALSE(virtio_get_queue(vdev, n)->host_notifier_enabled) << n;
        // A null event shows that the notifier itself was cleaned up, beyond being marked
        // disabled.
        EXPECT_EQ(virtio_get_queue(vdev, n)->host_notifier.event, nullptr) << n;
    }
    // Kicks are served at once in the register write.
    r.set_desc(0, 0x40000, 8, 0);
    r.publish(0);
    // No main loop run follows, unlike in the legacy test above, where the same kick left the
    // request count at 0 until the loop ran.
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
    // A grab takes the host notifiers away from the bus but leaves ioeventfd_started set, which is
    // how the last release knows to enable them again.
    EXPECT_EQ(virtio_device_grab_ioeventfd(vdev), 0);
    EXPECT_FALSE(vq->host_notifier_enabled);
    EXPECT_TRUE(bus->ioeventfd_started);
    // Grabs are counted: 1, 2, then 1 after the first release, where the notifier must stay
    // disabled, and 0 after the second, which enables it.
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
    // The flag is set while the notifier stays off; the release below turns the recorded wish into
    // an enabled notifier.
    EXPECT_TRUE(bus->ioeventfd_started);
    EXPECT_FALSE(vq->host_notifier_enabled);
    virtio_bus_release_ioeventfd(bus);
    EXPECT_TRUE(vq->host_notifier_enabled);
    // The count is already back at 0, so an unmatched release trips the assertion. The statement
    // runs in a child process, which leaves this test's bus untouched.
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
    // -ENOSYS tells a transport without the feature apart from one whose assignment failed.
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
    // The main loop is not run after this, so the event stays pending and the ISR still reads 0 on
    // the next line.
    event_notifier_set(&vq->guest_notifier);
    EXPECT_EQ(vdev->isr, 0);
    // Deassigning must drain the notifier before cleaning it up; otherwise the pending interrupt
    // would be lost. The ISR bit and the raised INTx line below prove the delivery.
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
    // Set on the shared class, hence the reset to null at the end of the test; later devices of
    // this type would otherwise get the hook too.
    vdc->guest_notifier_mask = virtio_test_guest_notifier_mask;
    enable_msix();
    modern_start(0x10000, kVersion1, 16, 1);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(&proxy->bus);
    // True here with MSI-X enabled, while the INTx test above expects false.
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
    // A vCPU's kick (its access takes the BZL) still goes to the I/O
    // thread: only a queue the main loop serves is served in the access.
    struct Row {
        const char *what;
        bool msix;
        bool by_vcpu;
    } rows[] = {{"MSI-X", true, false}, {"INTx", false, false}, {"MSI-X, kicked by a vCPU", true, true}};
    ASSERT_TRUE(user_creatable_add_from_str("iothread,id=vio-io0", &error_abort));
    // Stored in the fixture so that TearDown deletes the thread, also when an assertion leaves the
    // test early.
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
        // Drops messages of earlier rows, so the checks below see this row's interrupts.
        msi_messages.clear();
        GuestRing r = modern_start(0x10000, kVersion1, 16, row.msix ? 1 : VIRTIO_NO_VECTOR);
        ASSERT_TRUE(tdev->dataplane_started);
        // Attaching kicks the queue once; the driver writes its ring after that run.
        ASSERT_TRUE(wait_requests(0));
        ASSERT_GE(tdev->handler_runs, 1u);
        for (uint16_t i = 0; i < 4; i++) {
            // Each request is a chain of two descriptors, 4 readable bytes and 4 writable ones 32
            // bytes further on. Request 3 uses descriptors 6 and 7 at 0x400c0 and 0x400e0, so all
            // four fit the ring of 16.
            GuestRing::w32(0x40000 + 64 * i, 0xabcd0000u + i);
            r.set_desc(2 * i, 0x40000 + 64 * i, 4, VRING_DESC_F_NEXT, 2 * i + 1);
            r.set_desc(2 * i + 1, 0x40000 + 64 * i + 32, 4, VRING_DESC_F_WRITE);
            r.publish(2 * i);
        }
        // One kick after the driver wrote everything, as the ring's fences order it.
        if (row.by_vcpu) {
            // The kicking thread needs the BZL for its access. Joining it with the lock held would
            // deadlock, so the lock is dropped first and retaken before the main loop runs again.
            bzl_unlock();
            std::thread([] { kick_modern(0); }).join();
            bzl_lock();
        } else {
            kick_modern(0);
        }
        ASSERT_TRUE(wait_requests(4));
        EXPECT_FALSE(vdev->broken);
        // The two flags complement each other: the first shows that the I/O thread did serve, the
        // second that no request was served elsewhere.
        EXPECT_TRUE(tdev->served_in_iothread);
        EXPECT_FALSE(tdev->served_off_iothread);
        EXPECT_EQ(r.used_idx(), 4);
        for (uint16_t i = 0; i < 4; i++) {
            // The device copies the readable word into the writable buffer, and the distinct value
            // per request would reveal swapped buffers.
            EXPECT_EQ(GuestRing::r32(0x40000 + 64 * i + 32), 0xabcd0000u + i);
        }
        if (row.msix) {
            // The number of messages is left open because several completions may share one
            // interrupt; the data of each message must still match.
            EXPECT_FALSE(msi_messages.empty());
            for (uint32_t m : msi_messages) {
                EXPECT_EQ(m, 0x41u);
            }
        } else {
            // The line is checked before the ISR is read, since reading the ISR acknowledges the
            // interrupt and lowers the line.
            EXPECT_EQ(intx_level[0], 1);
            EXPECT_EQ(mr(kIsr, 1) & 1, 1u);
        }
        // A reset stops the I/O thread's service and tears the notifiers down.
        mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
        EXPECT_FALSE(tdev->dataplane_started);
        EXPECT_EQ(virtio_get_queue(vdev, 0)->guest_notifier.event, nullptr);
        // Each row builds its own device, so this one goes and its pointer is cleared before the
        // next create.
        remove(pdev);
        pdev = nullptr;
    }
}

TEST_F(VirtioNotifyTest, RunStateStopsAndRestartsHostNotifiers)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"virtio-pci-bus-master-bug-migration", "on"}});
    map_bars();
    modern_start(0x10000, kVersion1);
    ASSERT_TRUE(proxy->bus.ioeventfd_started);
    vm_state_notify(false, RUN_STATE_PAUSED);
    EXPECT_FALSE(vdev->vm_running);
    EXPECT_FALSE(proxy->bus.ioeventfd_started);
    // A stopped machine whose driver runs with mastering off gets it back on resume.
    pci_default_write_config(pdev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    vm_state_notify(true, RUN_STATE_RUNNING);
    EXPECT_TRUE(vdev->vm_running);
    EXPECT_TRUE(proxy->bus.ioeventfd_started);
    EXPECT_TRUE(pdev->config[PCI_COMMAND] & PCI_COMMAND_MASTER);
}

// Queues dealt out over I/O threads, and every refusal of the mapping.
class VirtioIothreadMappingTest : public VirtioTest
{
  public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        for (const char *id : {"vq-io0", "vq-io1"}) {
            g_autofree char *opt = g_strdup_printf("iothread,id=%s", id);
            ASSERT_TRUE(user_creatable_add_from_str(opt, &error_abort));
        }
    }
    void TearDown() override
    {
        // Null after Refusals, which frees its list case by case; the other tests leave their list
        // to be freed here.
        zapi_free_IOThreadVirtQueueMappingList(list);
        for (const char *id : {"vq-io0", "vq-io1"}) {
            EXPECT_TRUE(user_creatable_del(id, &error_abort));
        }
        VirtioTest::TearDown();
    }
    // Appends an item; VQS null means no list.
    void item(const char *iothread, std::initializer_list<uint16_t> *vqs)
    {
        // Zeroed memory leaves has_vqs false and vqs null, the form of an item without a list. The
        // name is duplicated because freeing the list frees it as well.
        auto *m = g_new0(IOThreadVirtQueueMapping, 1);
        m->iothread = g_strdup(iothread);
        if (vqs) {
            m->has_vqs = true;
            // tail points at the link to fill next, so the empty list needs no special case and
            // the order of the numbers is kept.
            uint16List **tail = &m->vqs;
            for (uint16_t v : *vqs) {
                *tail = g_new0(uint16List, 1);
                (*tail)->value = v;
                tail = &(*tail)->next;
            }
        }
        IOThreadVirtQueueMappingList **tail = &list;
        // Walks to the end, since the order of the items decides which thread gets which queue.
        while (*tail) {
            tail = &(*tail)->next;
        }
        *tail = g_new0(IOThreadVirtQueueMappingList, 1);
        (*tail)->value = m;
    }
    // Returns the refusal's message, or an empty string on success, when the chosen contexts are
    // also appended to got in queue order. num_queues must not exceed 8, the size of ctxs.
    std::string apply(uint16_t num_queues)
    {
        AioContext *ctxs[8] = {};
        Error *err = nullptr;
        bool ok = iothread_vq_mapping_apply(list, ctxs, num_queues, &err);
        // The text is copied because error_free releases it on the next line.
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        if (ok) {
            for (uint16_t i = 0; i < num_queues; i++) {
                got.push_back(ctxs[i]);
            }
            // Undoes a successful apply, after the contexts have been copied out. A refused one
            // gets no cleanup call.
            iothread_vq_mapping_cleanup(list);
        }
        // Success and an error message must exclude each other.
        EXPECT_EQ(ok, msg.empty());
        return msg;
    }
    IOThreadVirtQueueMappingList *list = nullptr;
    std::vector<AioContext *> got;
};

TEST_F(VirtioIothreadMappingTest, ItemsWithoutListsDealQueuesInTurn)
{
    item("vq-io0", nullptr);
    item("vq-io1", nullptr);
    EXPECT_EQ(apply(5), "");
    AioContext *a = iothread_get_aio_context(iothread_by_id("vq-io0"));
    AioContext *b = iothread_get_aio_context(iothread_by_id("vq-io1"));
    // Queue i goes to item i modulo 2, so the five queues alternate and the first thread ends up
    // with three of them.
    EXPECT_EQ(got, (std::vector<AioContext *>{a, b, a, b, a}));
}

TEST_F(VirtioIothreadMappingTest, ExplicitLists)
{
    std::initializer_list<uint16_t> first = {0, 2}, second = {1};
    item("vq-io0", &first);
    item("vq-io1", &second);
    EXPECT_EQ(apply(3), "");
    AioContext *a = iothread_get_aio_context(iothread_by_id("vq-io0"));
    AioContext *b = iothread_get_aio_context(iothread_by_id("vq-io1"));
    // The result is indexed by queue number: 0 and 2 come from the first list, 1 from the second.
    EXPECT_EQ(got, (std::vector<AioContext *>{a, b, a}));
}

TEST_F(VirtioIothreadMappingTest, Refusals)
{
    // Named variables because item takes a pointer; the numbers are copied into the list, so
    // several cases can share q0.
    std::initializer_list<uint16_t> q0 = {0}, q2 = {2}, q7 = {7};
    struct Case {
        const char *what;
        std::function<void(VirtioIothreadMappingTest *)> build;
        uint16_t num_queues;
        const char *message;
    } cases[] = {
        {"unknown thread", [](VirtioIothreadMappingTest *t) { t->item("nosuch", nullptr); }, 2,
         "IOThread \"nosuch\" object does not exist"},
        {"duplicate",
         [](VirtioIothreadMappingTest *t) {
             t->item("vq-io0", nullptr);
             t->item("vq-io0", nullptr);
         },
         2, "duplicate IOThread name \"vq-io0\" in iothread-vq-mapping"},
        {"only the second has vqs",
         [&](VirtioIothreadMappingTest *t) {
             t->item("vq-io0", nullptr);
             t->item("vq-io1", &q0);
         },
         2, "either all items in iothread-vq-mapping must have vqs or none of them must have it"},
        {"index too big", [&](VirtioIothreadMappingTest *t) { t->item("vq-io0", &q7); }, 3,
         "vq index 7 for IOThread \"vq-io0\" must be less than num_queues 3 in "
         "iothread-vq-mapping"},
        {"assigned twice",
         [&](VirtioIothreadMappingTest *t) {
             // Queues 1 and 2 are left out as well, yet the expected message names the double
             // assignment, so that is reported ahead of missing queues.
             t->item("vq-io0", &q0);
             t->item("vq-io1", &q0);
         },
         3, "cannot assign vq 0 to IOThread \"vq-io1\" because it is already assigned"},
        {"missing",
         [&](VirtioIothreadMappingTest *t) {
             // Of queues 0 to 2 only 0 and 2 are covered, which leaves the gap at 1.
             t->item("vq-io0", &q0);
             t->item("vq-io1", &q2);
         },
         3, "missing vq 1 IOThread assignment in iothread-vq-mapping"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.build(this);
        // The whole message must match, so a case refused for another reason fails too.
        EXPECT_EQ(apply(c.num_queues), c.message);
        // item appends to list, so each case must start from an empty one. Clearing the pointer
        // also keeps TearDown from freeing the list twice.
        zapi_free_IOThreadVirtQueueMappingList(list);
        list = nullptr;
    }
}
