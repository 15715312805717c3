// The CPU base object: "-cpu" parsing and listing, model names, reset,
// creation, saved state, the machine's defaults and the "cpu-core"
// properties, against test CPU models.
#include "zdev-fixture.h"
#include "../../migration/stream-util.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/cpu-core.h"
#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/cpu-ops.h"
#include "accel/tcg/cpu-work.h"
#include "exec/cpu-common.h"
#include "migration/vmstate.h"
#include "plugins/plugin.h"
#include "util/log.h"
#include "test-util.h"
#include "zom/zom-test-util.h"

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

// A model the execution engine would run: its words follow the record.
struct EngineCPU {
    CPUState parent_obj;
    CPUNegativeOffsetState neg;
    uint64_t env;
};
static_assert(offsetof(EngineCPU, neg) == CPU_NEG_OFFSET);
const TCGCPUOps engine_tcg_ops = {};
void engine_dump_state(CPUState *cpu, FILE *f, int flags)
{
    fprintf(f, "regs of %d flags %x\n", cpu->cpu_index, (unsigned)flags);
}
void engine_class_init(ObjectClass *oc, const void *)
{
    CPUClass *cc = CPU_CLASS(oc);
    cc->tcg_ops = &engine_tcg_ops;
    cc->dump_state = engine_dump_state;
    cc->reset_dump_flags = CPU_DUMP_FPU;
}

void lax_machine_class_init(ObjectClass *oc, const void *)
{
    MACHINE_CLASS(oc)->ignore_memory_transaction_failures = true;
}

void register_cpu_types()
{
    static const TypeInfo types[] = {
        {.name = TEST_BASE, .parent = TYPE_CPU, .abstract = true, .class_init = base_class_init},
        {.name = "xp-p4-i386-cpu", .parent = TEST_BASE},
        {.name = "old-i386-cpu", .parent = TEST_BASE, .class_init = deprecated_class_init},
        {.name = "half-i386-cpu", .parent = TEST_BASE, .abstract = true},
        {.name = "stray-i386-cpu", .parent = TYPE_TEST_DEV},
        {.name = "test-cpu-core", .parent = TYPE_CPU_CORE},
        {.name = "engine-i386-cpu",
         .parent = TEST_BASE,
         .instance_size = sizeof(EngineCPU),
         .class_init = engine_class_init},
        {.name = "lax-test-machine",
         .parent = TYPE_NONE_MACHINE,
         .class_init = lax_machine_class_init},
    };
    type_register_static_array(types, ARRAY_SIZE(types));
}

class CpuTest : public ZdevTest
{
  protected:
    void SetUp() override
    {
        ZdevTest::SetUp();
        zom_test_register_once<register_cpu_types>();
        saved_tcg_allowed = tcg_allowed;
    }
    void TearDown() override
    {
        tcg_allowed = saved_tcg_allowed;
        ZdevTest::TearDown();
    }
    bool saved_tcg_allowed = false;
};

std::vector<uint8_t> be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<uint8_t> subsection(const char *name, const std::vector<uint8_t> &body)
{
    // Marker, counted name, version 1, fields.
    std::string head = std::string("\x05") + char(strlen(name)) + name;
    return cat({std::vector<uint8_t>(head.begin(), head.end()), be32(1), body});
}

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
    EXPECT_EQ(out, "Available CPUs:\n  engine\n  old (deprecated)\n  xp-p4\n");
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

// The words of the saved state: halted and the interrupt bits, then the
// pending exception only while the code generator runs the CPU and one is
// pending, and the crash flag only when set.
TEST_F(CpuTest, SavedStateCarriesSubsectionsOnlyWhenNeeded)
{
    struct Case {
        const char *what;
        bool tcg;
        int exception_index;
        bool crash;
        std::vector<uint8_t> want;
    } cases[] = {
        {"nothing pending", true, -1, false, cat({be32(1), be32(0x82)})},
        {"an exception pending", true, 13, false,
         cat({be32(1), be32(0x82), subsection("cpu_common/exception_index", be32(13))})},
        {"no code generator", false, 13, false, cat({be32(1), be32(0x82)})},
        {"a crash", true, -1, true,
         cat({be32(1), be32(0x82), subsection("cpu_common/crash_occurred", {0x01})})},
        {"both", true, 6, true,
         cat({be32(1), be32(0x82), subsection("cpu_common/exception_index", be32(6)),
              subsection("cpu_common/crash_occurred", {0x01})})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tcg_allowed = c.tcg;
        CPUState *cpu = CPU(object_new("xp-p4-i386-cpu"));
        cpu->halted = 1;
        cpu->interrupt_request = 0x82;
        cpu->exception_index = c.exception_index;
        cpu->crash_occurred = c.crash;
        std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) {
            EXPECT_EQ(vmstate_save_state(f, &vmstate_cpu_common, cpu, nullptr, &error_abort), 0);
        });
        EXPECT_EQ(bytes, c.want);
        object_unref(OBJECT(cpu));
    }
}

TEST_F(CpuTest, LoadedStateResetsWhatTheStreamLeavesOut)
{
    struct Case {
        const char *what;
        bool tcg;
        std::vector<uint8_t> bytes;
        uint32_t interrupt_request;
        int exception_index;
        bool crash;
    } cases[] = {
        // No subsection: a pending exception of the old state is dropped.
        {"plain", true, cat({be32(1), be32(0x83)}), 0x82, -1, false},
        {"exception and crash", true,
         cat({be32(0), be32(0x02), subsection("cpu_common/exception_index", be32(14)),
              subsection("cpu_common/crash_occurred", {0x01})}),
         0x02, 14, true},
        // Bit 0 is kept when the code generator is not in use.
        {"no code generator", false, cat({be32(1), be32(0x83)}), 0x83, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tcg_allowed = c.tcg;
        CPUState *cpu = CPU(object_new("xp-p4-i386-cpu"));
        cpu->exception_index = 3;
        ZUVOFile *f = zuvo_test_input(c.bytes);
        EXPECT_EQ(vmstate_load_state(f, &vmstate_cpu_common, cpu, 1, &error_abort), 0);
        zuvo_fclose(f);
        EXPECT_EQ(cpu->halted, c.bytes[3]);
        EXPECT_EQ(cpu->interrupt_request, c.interrupt_request);
        EXPECT_EQ(cpu->exception_index, c.exception_index);
        EXPECT_EQ(cpu->crash_occurred, c.crash);
        object_unref(OBJECT(cpu));
    }
}

// Reset clears what the execution engine left in the record and, for a
// model it runs, in the words in front of the architecture state.
TEST_F(CpuTest, ResetClearsTheEngineWords)
{
    EngineCPU *ecpu = reinterpret_cast<EngineCPU *>(object_new("engine-i386-cpu"));
    CPUState *cpu = &ecpu->parent_obj;
    EXPECT_EQ(cpu_neg(cpu), &ecpu->neg);
    cpu->mem_io_pc = 0x1234;
    cpu->icount_extra = 77;
    cpu->cflags_next_tb = 5;
    ecpu->neg.icount_decr.u32 = 0xffff0010;
    ecpu->neg.can_do_io = false;
    ecpu->env = 0x5a5a;
    cpu_reset(cpu);
    EXPECT_EQ(cpu->mem_io_pc, 0u);
    EXPECT_EQ(cpu->icount_extra, 0);
    EXPECT_EQ(cpu->cflags_next_tb, UINT32_MAX);
    EXPECT_EQ(ecpu->neg.icount_decr.u32, 0u);
    EXPECT_TRUE(ecpu->neg.can_do_io);
    EXPECT_EQ(ecpu->env, 0x5a5au);
    object_unref(OBJECT(cpu));
}

// The plug-in state exists only for CPUs made while the code generator is
// the accelerator, empty; the vCPU hooks run around its life.
TEST_F(CpuTest, PluginStateOnlyUnderTheCodeGenerator)
{
    tcg_allowed = false;
    CPUState *plain = cpu_create("xp-p4-i386-cpu");
    EXPECT_EQ(plain->plugin_state, nullptr);
    zdev_unrealize(DEVICE(plain));
    tcg_allowed = true;
    CPUState *jit = CPU(object_new("xp-p4-i386-cpu"));
    ASSERT_NE(jit->plugin_state, nullptr);
    EXPECT_EQ(jit->plugin_state->event_mask, 0u);
    EXPECT_TRUE(zdev_realize(DEVICE(jit), nullptr, &error_abort));
    zdev_unrealize(DEVICE(jit));
    tcg_allowed = false;
    for (CPUState *c : {plain, jit}) {
        object_unparent(OBJECT(c));
        object_unref(OBJECT(c));
    }
}

// With a machine object in the tree, a CPU takes its class's policy on
// failed memory transactions at realize and a core its threads per core;
// with the stand-in container there, the defaults.  The machine replaces
// the container, so this runs in a child of its own.
bool machine_defaults_hold(const char *container_type)
{
    test_devtypes_register();
    zom_test_register_once<register_cpu_types>();
    Object *root = object_get_root();
    Object *machine = object_new(container_type);
    if (object_dynamic_cast(machine, TYPE_MACHINE)) {
        MACHINE(machine)->smp.threads = 2;
    }
    object_property_add_child(root, "machine", machine);
    object_property_add_new_container(machine, "unattached");
    bool lax = object_dynamic_cast(machine, TYPE_MACHINE) != nullptr;

    Object *core = object_new("test-cpu-core");
    bool ok = object_property_get_int(core, "nr-threads", &error_abort) == (lax ? 2 : 0);
    object_unref(core);
    CPUState *cpu = CPU(object_new("xp-p4-i386-cpu"));
    ok = ok && !cpu->ignore_memory_transaction_failures;
    ok = ok && zdev_realize(DEVICE(cpu), nullptr, &error_abort);
    ok = ok && cpu->ignore_memory_transaction_failures == lax;
    return ok;
}

TEST(CpuMachineTest, MachineDefaults)
{
    for (const char *type : {"lax-test-machine", TYPE_CONTAINER}) {
        SCOPED_TRACE(type);
        EXPECT_EXIT(_exit(machine_defaults_hold(type) ? 0 : 1), testing::ExitedWithCode(0), "");
    }
}

// A register dump goes through the class's hook; a class without one dumps
// nothing.  With the "cpu_reset" log category on, reset logs the CPU and
// its registers with the class's reset flags.
TEST_F(CpuTest, RegisterDumpsAndTheResetLog)
{
    CPUState *engine = CPU(object_new("engine-i386-cpu"));
    CPUState *plain = CPU(object_new("xp-p4-i386-cpu"));
    for (auto [cpu, want] : {std::pair{engine, "regs of -1 flags 10000\n"}, {plain, ""}}) {
        char *text = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&text, &size);
        cpu_dump_state(cpu, f, CPU_DUMP_CODE);
        fclose(f);
        EXPECT_STREQ(text, want);
        free(text);
    }

    std::string path = zuvo_test_tmpdir() + "/reset.log";
    ASSERT_TRUE(zuvo_set_log_filename(path.c_str(), &error_abort));
    ASSERT_TRUE(zuvo_set_log(CPU_LOG_RESET, &error_abort));
    cpu_reset(engine);
    cpu_reset(plain);
    ASSERT_TRUE(zuvo_set_log(0, &error_abort));
    g_autofree char *log = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &log, nullptr, nullptr));
    EXPECT_STREQ(log, "CPU Reset (CPU -1)\nregs of -1 flags 20000\nCPU Reset (CPU -1)\n");
    object_unref(OBJECT(engine));
    object_unref(OBJECT(plain));
}
