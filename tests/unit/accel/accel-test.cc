// Accelerator objects: finding and attaching one, loading its vCPU
// operations, the test accelerator with its event-only vCPU threads, the
// hypervisor stubs and the accelerator blocker.
#include "runcontrol/fixture.h"
#include "zom/zom-test-util.h"
#include "accel/accel.h"
#include "accel/accel-stubs.h"
#include "accel/dummy-cpus.h"
#include "accel/target-info.h"
#include "accel/tcg/cpu-work.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "util/atomic.h"
#include "util/thread.h"
#include "accel/thread-names.h"
#include "test-util.h"
#include "zapi/zapi-commands-accelerator.h"

#include <thread>

namespace
{

// An accelerator whose machine init fails, and one without operations.
bool failing_allowed;
bool opless_allowed;

// Each type name ends in "-accel", the suffix the short-name lookup works with: "opless" finds
// "opless-accel". No "opless-accel-ops" type accompanies the second entry, and the
// missing-operations test depends on that.
const TypeInfo test_accel_types[] = {
    {
        .name = "failing-accel",
        .parent = TYPE_ACCEL,
        .class_init =
            [](ObjectClass *oc, const void *) {
                AccelClass *ac = ACCEL_CLASS(oc);
                ac->name = "Failing";
                // A fixed error drives accel_init_machine into its failure path; the test expects
                // the same -EINVAL back.
                ac->init_machine = [](AccelState *, MachineState *) { return -EINVAL; };
                ac->allowed = &failing_allowed;
            },
    },
    {
        .name = "opless-accel",
        .parent = TYPE_ACCEL,
        .class_init =
            [](ObjectClass *oc, const void *) {
                AccelClass *ac = ACCEL_CLASS(oc);
                ac->init_machine = [](AccelState *, MachineState *) { return 0; };
                ac->allowed = &opless_allowed;
            },
    },
};

// Gives each test a zeroed machine of its own as current_machine. A test calls attach(), uses the
// accelerator, then calls detach() before TearDown puts the old machine back.
class AccelTest : public RunControlTest
{
  protected:
    static void SetUpTestSuite()
    {
        RunControlTest::SetUpTestSuite();
        // A derived fixture inherits this static function, so it runs again for that suite; the
        // once-only helper keeps the types from being registered twice.
        zom_test_register_static_once(test_accel_types, G_N_ELEMENTS(test_accel_types));
    }
    void SetUp() override
    {
        RunControlTest::SetUp();
        saved_machine = current_machine;
        current_machine = &machine;
    }
    void TearDown() override
    {
        current_machine = saved_machine;
        // The operations table and ztest_allowed outlive the machine, and detach() touches neither
        // by itself, so both are reset here or the next test would start with an accelerator
        // already registered.
        cpus_unregister_accel_for_test();
        ztest_allowed = false;
        RunControlTest::TearDown();
    }
    // Creates, attaches and sets up the accelerator NAME.
    AccelState *attach(const char *name)
    {
        AccelClass *ac = accel_find(name);
        EXPECT_NE(ac, nullptr) << name;
        // Objects are created by full type name, so the name is taken from the class found:
        // "ztest" becomes "ztest-accel". The reference from object_new belongs to the caller, who
        // gives it up through detach().
        AccelState *accel = ACCEL(object_new(object_class_get_name(OBJECT_CLASS(ac))));
        EXPECT_GE(accel_init_machine(accel, &machine), 0);
        accel_init_interfaces(ac);
        return accel;
    }
    void detach(AccelState *accel)
    {
        // The machine's pointer goes first, so it never refers to an object whose last reference
        // has just been dropped.
        machine.accelerator = nullptr;
        object_unref(OBJECT(accel));
    }
    // Zeroed, so accelerator starts out null; the lookup test relies on this when it expects
    // current_accel() to be null.
    MachineState machine = {};
    MachineState *saved_machine = nullptr;
};

TEST_F(AccelTest, FindsAcceleratorsByTheirShortName)
{
    ASSERT_NE(accel_find("ztest"), nullptr);
    EXPECT_STREQ(accel_find("ztest")->name, "ZTest");
    EXPECT_STREQ(object_class_get_name(OBJECT_CLASS(accel_find("ztest"))), "ztest-accel");
    EXPECT_EQ(accel_find("nosuch"), nullptr);
    // The per-CPU-type class exists for the target CPU type.
    EXPECT_NE(object_class_by_name("accel-i386-cpu"), nullptr);
    // Looking up a class attaches nothing.
    EXPECT_EQ(current_accel(), nullptr);
}

TEST_F(AccelTest, AttachingSetsAllowedAndRegistersTheOperations)
{
    AccelState *accel = attach("ztest");
    EXPECT_TRUE(ztest_allowed);
    EXPECT_EQ(current_accel(), accel);
    EXPECT_STREQ(current_accel_name(), "ztest-accel");
    const AccelOpsClass *ops = cpus_get_accel();
    // Pointer equality: what is registered is the class's own operations table, not a copy of it.
    EXPECT_EQ(ops, ACCEL_GET_CLASS(accel)->ops);
    EXPECT_EQ(ops->create_vcpu_thread, dummy_start_vcpu_thread);
    EXPECT_EQ(ops->handle_interrupt, generic_handle_interrupt);
    detach(accel);
}

TEST_F(AccelTest, TestClockReturnsExactlyWhatWasSet)
{
    AccelState *accel = attach("ztest");
    // Zero, a negative value and INT64_MAX would expose an added offset, clamping or rounding.
    // Going from 1 to -7, and from INT64_MAX down to 123456789, also shows that the clock may be
    // set backwards.
    for (int64_t t : {int64_t(0), int64_t(1), int64_t(-7), INT64_MAX, int64_t(123456789)}) {
        cpus_set_virtual_clock(t);
        EXPECT_EQ(cpus_get_virtual_clock(), t);
    }
    detach(accel);
}

TEST_F(AccelTest, FailedMachineInitDetachesAndClearsAllowed)
{
    AccelState *accel = ACCEL(object_new("failing-accel"));
    object_ref(OBJECT(accel)); // the failure drops one reference
    EXPECT_EQ(accel_init_machine(accel, &machine), -EINVAL);
    EXPECT_FALSE(failing_allowed);
    EXPECT_EQ(machine.accelerator, nullptr);
    // object_new gives one reference, object_ref makes it two, and the failed init takes it back
    // to one. Without the extra reference the object would already be gone when this line reads
    // its count.
    EXPECT_EQ(OBJECT(accel)->ref, 1u);
    object_unref(OBJECT(accel));
}

TEST_F(AccelTest, MissingOperationsClassEndsTheProgram)
{
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
    // operations type is looked up as the accelerator's type name plus "-ops", here
    // "opless-accel-ops".
    EXPECT_EXIT(accel_init_ops_interfaces(accel_find("opless")), testing::ExitedWithCode(1),
                "fatal: could not load module for type 'opless-accel-ops'");
}

// A monitor client may poll the statistics for ever: each reply must leave
// nothing behind (the growable string the text is built in included).
TEST_F(AccelTest, StatisticsLeaveNothingAllocatedBehind)
{
    AccelState *accel = attach("ztest");
    auto poll = [](int times) {
        for (int i = 0; i < times; i++) {
            zapi_free_HumanReadableText(zmp_x_accel_stats(&error_abort));
        }
    };
    poll(100); // allocators settle
    constexpr int kPolls = 20000;
    size_t before = zuvo_test_live_heap_bytes();
    poll(kPolls);
    size_t after = zuvo_test_live_heap_bytes();
    // The bound scales with the number of polls: a leak of one byte a reply adds 20000 bytes and
    // reaches before + 20000, which fails, while a smaller one-off change in the heap passes.
    EXPECT_LT(after, before + kPolls)
        << "less than a byte a reply may stay, got " << after - before << " bytes for " << kPolls;
    detach(accel);
}

// ---- Event-only vCPU threads -------------------------------------------------------

class DummyThreadTest : public AccelTest
{
  protected:
    void SetUp() override
    {
        AccelTest::SetUp();
        // Must precede start(), since the registered operations decide what kind of thread a new
        // vCPU gets.
        accel = attach("ztest");
    }
    void TearDown() override
    {
        for (auto &cpu : cpus) {
            // The thread is joined before anything it uses goes away: first the list entry, then
            // the semaphore and condition, and last the CPUState itself in cpus.clear().
            // Destroying a primitive and freeing its heap memory are separate steps.
            cpu_remove_sync(cpu.get());
            cpu_list_remove(cpu.get());
            zuvo_sem_destroy(cpu->sem);
            zuvo_cond_destroy(cpu->halt_cond);
            g_free(cpu->sem);
            g_free(cpu->halt_cond);
            g_free(cpu->thread);
        }
        cpus.clear();
        detach(accel);
        AccelTest::TearDown();
    }
    CPUState *start(int index)
    {
        // Held through unique_ptr, so a CPUState keeps its address when the vector grows; the CPU
        // list and the running thread hold raw pointers to it.
        cpus.push_back(std::make_unique<CPUState>());
        CPUState *cpu = cpus.back().get();
        // Set before the thread starts because the thread's name contains it: index 7 gives "CPU
        // 7/DUMMY".
        cpu->cpu_index = index;
        cpu_list_add(cpu);
        zuvo_init_vcpu(cpu);
        return cpu;
    }
    AccelState *accel = nullptr;
    std::vector<std::unique_ptr<CPUState>> cpus;
};

TEST_F(DummyThreadTest, ThreadIsNamedByTheVcpuIndex)
{
    CPUState *cpu = start(7);
    // Checked without any wait, so zuvo_init_vcpu may return only after the new thread has
    // reported itself created.
    EXPECT_TRUE(cpu->created);
    EXPECT_EQ(thread_names().count("CPU 7/DUMMY"), 1u);
    EXPECT_NE(cpu->thread_id, 0u);
    EXPECT_FALSE(zuvo_cpu_is_self(cpu));
}

TEST_F(DummyThreadTest, QueuedWorkRunsOnTheVcpuThread)
{
    CPUState *a = start(0);
    CPUState *b = start(1);
    struct Seen {
        CPUState *current = nullptr;
        bool self = false;
        uint32_t tid = 0;
    };
    for (CPUState *cpu : {a, b}) {
        // Lives on this thread's stack, which works because run_on_cpu returns only after the work
        // has run; async_run_on_cpu would give no such guarantee.
        Seen seen;
        run_on_cpu(
            cpu,
            [](CPUState *c, run_on_cpu_data d) {
                Seen *s = static_cast<Seen *>(d.host_ptr);
                s->current = current_cpu;
                s->self = zuvo_cpu_is_self(c);
                s->tid = GetCurrentThreadId();
            },
            RUN_ON_CPU_HOST_PTR(&seen));
        EXPECT_EQ(seen.current, cpu);
        EXPECT_TRUE(seen.self);
        // Matching the thread id, and not just current_cpu, proves that the work ran on the vCPU's
        // own thread rather than on the caller's.
        EXPECT_EQ(seen.tid, cpu->thread_id);
    }
    EXPECT_NE(a->thread_id, b->thread_id);
}

TEST_F(DummyThreadTest, AsyncWorkIsRunAfterAKick)
{
    CPUState *cpu = start(2);
    // Static so that the lambda can reach it without a capture; only a captureless lambda converts
    // to the plain function pointer a work item takes. It keeps its value between runs of the
    // test, hence the reset below.
    static std::atomic<int> runs;
    runs = 0;
    for (int i = 0; i < 5; i++) {
        async_run_on_cpu(
            cpu, [](CPUState *, run_on_cpu_data) { runs++; }, RUN_ON_CPU_NULL);
    }
    // The lock is released during the wait so that the vCPU thread can make progress, and taken
    // back before the fixture's TearDown. The loop gives up after 3000 sleeps of 1 ms, about three
    // seconds, so lost work fails the check instead of hanging.
    bzl_unlock();
    for (int i = 0; i < 3000 && runs < 5; i++) {
        g_usleep(1000);
    }
    bzl_lock();
    EXPECT_EQ(runs, 5);
}

TEST_F(DummyThreadTest, UnplugEndsTheThread)
{
    CPUState *cpu = start(3);
    ASSERT_EQ(thread_names().count("CPU 3/DUMMY"), 1u);
    cpu_remove_sync(cpu);
    // The join returns once the thread function did; the kernel's task
    // may linger a moment longer.
    for (int i = 0; i < 5000 && thread_names().count("CPU 3/DUMMY"); i++) {
        g_usleep(1000);
    }
    EXPECT_EQ(thread_names().count("CPU 3/DUMMY"), 0u);
    // TearDown joins again: the record says the thread is gone.
    cpu_list_remove(cpu);
    zuvo_sem_destroy(cpu->sem);
    zuvo_cond_destroy(cpu->halt_cond);
    g_free(cpu->sem);
    g_free(cpu->halt_cond);
    g_free(cpu->thread);
    // With the vector empty, TearDown's loop has nothing to visit, so the semaphore, condition and
    // thread freed above are not freed a second time.
    cpus.clear();
}

// ---- Stubs and the blocker ---------------------------------------------------------

TEST(AccelStubs, RoutingEntryPointsRefuseAsNotImplemented)
{
    KVMRouteChange c;
    // Building the table makes the calls, nearly all with null pointers, so a stub that followed
    // one of them would crash here before the loop compares any result.
    const struct {
        const char *name;
        int result;
    } rows[] = {
        {"accel_irqchip_add_msi_route", accel_irqchip_add_msi_route(&c, 0, nullptr)},
        {"accel_irqchip_update_msi_route", accel_irqchip_update_msi_route(0, nullptr, nullptr)},
        {"accel_irqchip_add_irqfd_notifier_gsi",
         accel_irqchip_add_irqfd_notifier_gsi(nullptr, nullptr, 0)},
        {"accel_irqchip_remove_irqfd_notifier_gsi",
         accel_irqchip_remove_irqfd_notifier_gsi(nullptr, 0)},
        {"kvm_irqchip_add_msi_route", kvm_irqchip_add_msi_route(&c, 0, nullptr)},
        {"kvm_irqchip_update_msi_route",
         kvm_irqchip_update_msi_route(nullptr, 0, nullptr, nullptr)},
        {"kvm_irqchip_add_irqfd_notifier_gsi",
         kvm_irqchip_add_irqfd_notifier_gsi(nullptr, nullptr, nullptr, 0)},
        {"kvm_irqchip_remove_irqfd_notifier_gsi",
         kvm_irqchip_remove_irqfd_notifier_gsi(nullptr, nullptr, 0)},
        {"mshv_irqchip_add_msi_route", mshv_irqchip_add_msi_route(0, nullptr)},
        {"mshv_irqchip_update_msi_route", mshv_irqchip_update_msi_route(0, nullptr, nullptr)},
        {"mshv_irqchip_add_irqfd_notifier_gsi",
         mshv_irqchip_add_irqfd_notifier_gsi(nullptr, nullptr, 0)},
        {"mshv_irqchip_remove_irqfd_notifier_gsi",
         mshv_irqchip_remove_irqfd_notifier_gsi(nullptr, 0)},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.result, -ENOSYS) << r.name;
    }
    Error *err = nullptr;
    EXPECT_EQ(kvm_create_guest_memfd(4096, 0, &err), -ENOSYS);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "KVM is not enabled");
    error_free(err);
    // The OR is false only if every query in it answers false.
    EXPECT_FALSE(kvm_has_sync_mmu() || kvm_dirty_ring_enabled() || kvm_hwpoisoned_mem() ||
                 kvm_private_memory_attribute_supported() || kvm_arm_supports_user_irq());
    EXPECT_EQ(kvm_get_max_memslots() + kvm_get_free_memslots() + kvm_dirty_ring_size(), 0u);
    EXPECT_EQ(kvm_on_sigbus(0, nullptr), 1);
    EXPECT_EQ(kvm_on_sigbus_vcpu(nullptr, 0, nullptr), 1);
    // A nonzero count shows that the commit resets it even with no irqchip behind it.
    c.changes = 3;
    accel_irqchip_commit_route_changes(&c);
    EXPECT_EQ(c.changes, 0);
}

TEST(AccelStubs, BeginningARouteChangeAborts)
{
    // Beginning a change ends the process, so the test above fills in its KVMRouteChange directly
    // instead of obtaining one here.
    EXPECT_DEATH(accel_irqchip_begin_route_changes(),
                 "can't initiate route change, no accel irqchip available");
}

TEST(AccelBlocker, InhibitorWaitsForTheOperationInProgress)
{
    accel_blocker_init();
    std::atomic<bool> begun{false}, may_end{false}, inhibited{false};
    std::thread caller([&] {
        accel_ioctl_begin(); // without the BZL: counted
        begun = true;
        while (!may_end) {
            g_usleep(1000);
        }
        accel_ioctl_end();
    });
    // The inhibitor may start only once the operation is counted; otherwise it could find nothing
    // in progress and finish at once.
    while (!begun) {
        g_usleep(1000);
    }
    std::thread inhibitor([&] {
        // The inhibitor takes the BZL itself, so the main thread must not hold it while joining
        // below, or neither would proceed.
        bzl_lock();
        accel_ioctl_inhibit_begin();
        inhibited = true;
        accel_ioctl_inhibit_end();
        bzl_unlock();
    });
    // Gives the inhibitor 20 ms to reach its wait. A slow start cannot fail the check below, since
    // inhibited stays false until may_end is set; it can only make the check less telling.
    g_usleep(20000);
    EXPECT_FALSE(inhibited);
    may_end = true;
    caller.join();
    inhibitor.join();
    EXPECT_TRUE(inhibited);
}

} // namespace

namespace
{

// ---- The per-CPU-type accelerator class and the realize chain ----------------------

std::vector<std::string> realize_calls;
// Name of the hook that is to refuse; a name no hook uses lets all of them succeed.
std::string realize_fails;

bool record_realize(const char *who, Error **errp)
{
    // Recorded before the failure check, so a refusing hook appears in the list too: when "cpu"
    // refuses, the list is {"cpu"}.
    realize_calls.push_back(who);
    if (realize_fails == who) {
        error_setg(errp, "%s refused", who);
        return false;
    }
    return true;
}

bool ordered_allowed;

// The types are tied together by name. "ordered-accel" plus "-ops" names the operations, and
// "ordered-accel" plus "-" plus the CPU type "order-test-cpu" names the accelerator's CPU class.
// Renaming one entry alone breaks the link. The accelerator, operations and CPU classes each
// install one realize hook that records its own name.
const TypeInfo ordered_types[] = {
    {
        .name = "order-test-cpu",
        .parent = TYPE_CPU,
        .abstract = true,
        .class_size = sizeof(CPUClass),
    },
    {
        .name = "order-test-cpu-a",
        .parent = "order-test-cpu",
        .instance_size = sizeof(CPUState),
        .class_size = sizeof(CPUClass),
    },
    {
        .name = "ordered-accel",
        .parent = TYPE_ACCEL,
        .class_init =
            [](ObjectClass *oc, const void *) {
                AccelClass *ac = ACCEL_CLASS(oc);
                ac->init_machine = [](AccelState *, MachineState *) { return 0; };
                ac->allowed = &ordered_allowed;
                ac->cpu_common_realize = [](CPUState *, Error **errp) {
                    return record_realize("accel", errp);
                };
            },
    },
    {
        .name = "ordered-accel-ops",
        .parent = TYPE_ACCEL_OPS,
        .abstract = true,
        .class_init =
            [](ObjectClass *oc, const void *) {
                AccelOpsClass *ops = OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS);
                ops->create_vcpu_thread = dummy_start_vcpu_thread;
                ops->handle_interrupt = generic_handle_interrupt;
                ops->cpu_target_realize = [](CPUState *, Error **errp) {
                    return record_realize("ops", errp);
                };
            },
    },
    {
        .name = "ordered-accel-order-test-cpu",
        .parent = "accel-i386-cpu",
        .abstract = true,
        .class_size = sizeof(AccelCPUClass),
        .class_init =
            [](ObjectClass *oc, const void *) {
                AccelCPUClass *acc = reinterpret_cast<AccelCPUClass *>(oc);
                // A recognisable value the test looks for in the concrete CPU class, as proof that
                // this hook ran on it.
                acc->cpu_class_init = [](CPUClass *cc) { cc->gdb_num_core_regs = 77; };
                acc->cpu_target_realize = [](CPUState *, Error **errp) {
                    return record_realize("cpu", errp);
                };
            },
    },
};

TEST_F(AccelTest, RealizeRunsTheCpuAcceleratorAndOpsHooksInOrderUntilOneFails)
{
    zom_test_register_static_once(ordered_types, G_N_ELEMENTS(ordered_types));
    // A copy of the stub with only the CPU type changed. It must be installed before attach(),
    // which uses the CPU type to find the matching accelerator CPU class, and replaced right
    // afterwards because it is a local that dies with this test.
    TargetInfo target = target_info_stub;
    target.cpu_type = "order-test-cpu";
    target_info_zom_set_target_info(&target);
    AccelState *accel = attach("ordered");
    target_info_zom_set_target_info(&target_info_stub);

    // Every concrete class of the CPU type got the accelerator's CPU class.
    CPUClass *concrete = reinterpret_cast<CPUClass *>(object_class_by_name("order-test-cpu-a"));
    ASSERT_NE(concrete->accel_cpu, nullptr);
    EXPECT_EQ(concrete->gdb_num_core_regs, 77);
    CPUClass *base = reinterpret_cast<CPUClass *>(object_class_by_name("order-test-cpu"));
    // The abstract base is passed over; only classes that can be instantiated receive the
    // accelerator's CPU class.
    EXPECT_EQ(base->accel_cpu, nullptr);
    CPUState cpu;
    // This CPUState is not created through the object system, so its class pointer is set by hand;
    // the accelerator's CPU hook is reached through it.
    cpu.cc = reinterpret_cast<CPUClass *>(object_class_by_name("order-test-cpu-a"));
    const struct {
        const char *fails;
        std::vector<std::string> calls;
    } rows[] = {
        {"", {"cpu", "accel", "ops"}},
        {"cpu", {"cpu"}},
        {"accel", {"cpu", "accel"}},
        {"ops", {"cpu", "accel", "ops"}},
    };
    for (const auto &r : rows) {
        // Cleared for each row, or the calls of earlier rows would be compared as well.
        realize_calls.clear();
        realize_fails = r.fails;
        Error *err = nullptr;
        // Success is expected only when the row names no hook. For "accel", the CPU hook records
        // itself and succeeds, the accelerator hook records itself and refuses, and the operations
        // hook is not reached, leaving {"cpu", "accel"}.
        EXPECT_EQ(accel_cpu_common_realize(&cpu, &err), *r.fails == 0) << r.fails;
        EXPECT_EQ(realize_calls, r.calls) << r.fails;
        if (err) {
            // The text must be the refusing hook's own, such as "ops refused", so the chain passes
            // the error on unchanged.
            EXPECT_EQ(std::string(error_get_pretty(err)), std::string(r.fails) + " refused");
            error_free(err);
        }
    }
    detach(accel);
}

} // namespace
