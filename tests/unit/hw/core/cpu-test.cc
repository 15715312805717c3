// The CPU base object: "-cpu" parsing and listing, model names, reset,
// creation, and the "cpu-core" properties, against test CPU models.
#include "zdev-fixture.h"
#include "hw/core/cpu.h"
#include "hw/core/cpu-core.h"
#include "accel/tcg/cpu-work.h"

namespace
{
const char *const TEST_BASE = "i386-cpu";

bool test_has_work(CPUState *)
{
    return false;
}
const SysemuCPUOps test_ops = {.has_work = test_has_work};

ObjectClass *test_class_by_name(const char *model)
{
    g_autofree char *name = g_strdup_printf("%s-i386-cpu", model);
    return object_class_by_name(name);
}

DeviceRealize parent_realize;
void test_cpu_realize(DeviceState *dev, Error **errp)
{
    if (cpu_common_realize(CPU(dev), errp)) {
        parent_realize(dev, errp);
    }
}

void base_class_init(ObjectClass *oc, const void *)
{
    CPUClass *cc = CPU_CLASS(oc);
    cc->class_by_name = test_class_by_name;
    cc->sysemu_ops = &test_ops;
    device_class_set_parent_realize(DEVICE_CLASS(oc), test_cpu_realize, &parent_realize);
}

void deprecated_class_init(ObjectClass *oc, const void *)
{
    CPU_CLASS(oc)->deprecation_note = "use xp-p4";
}

void register_cpu_types()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    static const TypeInfo types[] = {
        {.name = TEST_BASE, .parent = TYPE_CPU, .abstract = true, .class_init = base_class_init},
        {.name = "xp-p4-i386-cpu", .parent = TEST_BASE},
        {.name = "old-i386-cpu", .parent = TEST_BASE, .class_init = deprecated_class_init},
        {.name = "half-i386-cpu", .parent = TEST_BASE, .abstract = true},
        {.name = "stray-i386-cpu", .parent = TYPE_TEST_DEV},
        {.name = "test-cpu-core", .parent = TYPE_CPU_CORE},
    };
    type_register_static_array(types, ARRAY_SIZE(types));
}

class CpuTest : public ZdevTest
{
  protected:
    void SetUp() override
    {
        ZdevTest::SetUp();
        register_cpu_types();
    }
};
} // namespace

TEST_F(CpuTest, CpuOptionRefusals)
{
    EXPECT_EXIT(parse_cpu_option(",x"), testing::ExitedWithCode(1), "-cpu option cannot be empty");
    EXPECT_EXIT(parse_cpu_option("nosuch"), testing::ExitedWithCode(1),
                "unable to find CPU model 'nosuch'");
    // An abstract class, or one outside the base type, is no model.
    EXPECT_EXIT(parse_cpu_option("half"), testing::ExitedWithCode(1),
                "unable to find CPU model 'half'");
    EXPECT_EXIT(parse_cpu_option("stray"), testing::ExitedWithCode(1),
                "unable to find CPU model 'stray'");
    EXPECT_EXIT(parse_cpu_option("xp-p4,a=1,b"), testing::ExitedWithCode(1),
                "Expected key=value format, found b.");
}

TEST_F(CpuTest, CpuOptionGivesTheTypeAndGlobals)
{
    EXPECT_STREQ(parse_cpu_option("xp-p4,start-powered-off=on"), "xp-p4-i386-cpu");
    CPUState *cpu = CPU(object_new("xp-p4-i386-cpu"));
    EXPECT_TRUE(cpu->start_powered_off);
    const GlobalProperty *g = zdev_find_global_prop(OBJECT(cpu), "start-powered-off");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->value, "on");
    object_unref(OBJECT(cpu));
    // One "-cpu" per process.
    EXPECT_DEATH(parse_cpu_option("xp-p4"), "cpu_globals_initialized");
}

TEST_F(CpuTest, ModelNamesAndListing)
{
    g_autofree char *model = cpu_model_from_type("xp-p4-i386-cpu");
    EXPECT_STREQ(model, "xp-p4");
    g_autofree char *plain = cpu_model_from_type(TYPE_TEST_DEV);
    EXPECT_STREQ(plain, TYPE_TEST_DEV);
    EXPECT_EQ(cpu_model_from_type("no-such-type"), nullptr);

    testing::internal::CaptureStdout();
    list_cpus();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Available CPUs:\n  old (deprecated)\n  xp-p4\n");
}

TEST_F(CpuTest, ResetFollowsStartPoweredOff)
{
    CPUState *cpu = CPU(object_new("xp-p4-i386-cpu"));
    EXPECT_EQ(cpu->cpu_index, UNASSIGNED_CPU_INDEX);
    EXPECT_EQ(cpu->nr_threads, 1);
    EXPECT_EQ(cpu->cc, CPU_GET_CLASS(cpu));
    object_property_set_bool(OBJECT(cpu), "start-powered-off", true, &error_abort);
    cpu->interrupt_request = 0x12;
    cpu->exception_index = 14;
    cpu->crash_occurred = true;
    cpu_reset(cpu);
    EXPECT_TRUE(cpu->halted);
    EXPECT_EQ(cpu->interrupt_request, 0u);
    EXPECT_EQ(cpu->exception_index, -1);
    EXPECT_FALSE(cpu->crash_occurred);

    object_property_set_bool(OBJECT(cpu), "start-powered-off", false, &error_abort);
    cpu_reset(cpu);
    EXPECT_FALSE(cpu->halted);
    cpu->interrupt_request = 0x13;
    cpu_reset_interrupt(cpu, 0x02);
    EXPECT_EQ(cpu->interrupt_request, 0x11u);
    object_unref(OBJECT(cpu));
}

TEST_F(CpuTest, CreatedCpusJoinTheListAndAnswerByArchId)
{
    CPUState *cpu = cpu_create("xp-p4-i386-cpu");
    EXPECT_TRUE(DEVICE(cpu)->realized);
    EXPECT_NE(cpu->cpu_index, UNASSIGNED_CPU_INDEX);
    EXPECT_EQ(cpu_by_arch_id(cpu->cpu_index), cpu);
    EXPECT_TRUE(cpu_exists(cpu->cpu_index));
    EXPECT_FALSE(cpu_exists(cpu->cpu_index + 100));
    EXPECT_TRUE(cpu_paging_enabled(cpu) == false);
    zdev_unrealize(DEVICE(cpu));
    EXPECT_FALSE(cpu_exists(0x7fffffff));
    EXPECT_EQ(cpu_by_arch_id(cpu->cpu_index), nullptr);
    object_unparent(OBJECT(cpu));
    object_unref(OBJECT(cpu));
}

// Work queued for a vCPU that will never run it again (its thread is gone)
// is dropped with the CPU: nothing runs it, and the leak checker of the
// sanitizer build sees nothing left behind.
TEST_F(CpuTest, WorkQueuedAfterUnrealizeIsDroppedWithTheCpu)
{
    static int ran;
    ran = 0;
    CPUState *cpu = cpu_create("xp-p4-i386-cpu");
    zdev_unrealize(DEVICE(cpu));
    auto count = [](CPUState *, run_on_cpu_data) { ran++; };
    async_run_on_cpu(cpu, count, RUN_ON_CPU_NULL);
    async_safe_run_on_cpu(cpu, count, RUN_ON_CPU_NULL);
    EXPECT_FALSE(cpu_work_queue_empty(cpu));
    object_unparent(OBJECT(cpu));
    object_unref(OBJECT(cpu));
    EXPECT_EQ(ran, 0);
}

TEST_F(CpuTest, CoreIdRefusesNegativeValues)
{
    Object *core = object_new("test-cpu-core");
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_int(core, "core-id", -1, &err));
    EXPECT_EQ(error_text(err), "Invalid core id -1");
    EXPECT_TRUE(object_property_set_int(core, "core-id", 3, &error_abort));
    EXPECT_EQ(CPU_CORE(core)->core_id, 3);
    EXPECT_TRUE(object_property_set_int(core, "nr-threads", -2, &error_abort));
    EXPECT_EQ(object_property_get_int(core, "nr-threads", &error_abort), -2);
    object_unref(core);
}
