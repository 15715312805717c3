// The x86 CPU as object types: lookup by model name, properties before and
// after realize, realize as a device with its local APIC and unrealize.
#include "x86-cpu-fixture.h"
#include "system/access-fixture.h"
#include "hw/core/cpu.h"
#include "disas/dis-asm.h"
#include "hw/core/boards.h"
#include "accel/accel.h"
#include "accel/thread-names.h"
#include "accel/dummy-cpus.h"
#include "system/bzl.h"
#include "hw/core/zdev.h"
#include "hw/intc/apic_internal.h"
#include "system/address-spaces.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "accel/tcg/cpu-exec.h"
#include "exec/translation-block.h"
#include "target/i386/cpu-glue.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/engine-helper.h"
#include "zom/object.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"
#include "zobject/zobject.h"

#include <string>
#include <vector>

namespace
{

class X86ObjectTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        module_call_init(MODULE_INIT_ZOM);
        x86_cpu_register_types();
        tcg_allowed = true;
        x86_test_bind_jit_cpu_hooks();
    }
    void TearDown() override
    {
        if (cpu) {
            object_unparent(OBJECT(cpu));
            cpu = nullptr;
        }
        MemoryAccessTest::TearDown();
    }

    // A new CPU object of MODEL with apic-id 0; the fixture drops it.
    X86CPU *create(const char *model)
    {
        ObjectClass *oc = cpu_class_by_name("i386-cpu", model);
        EXPECT_NE(oc, nullptr) << model;
        cpu = X86_CPU(CPU(object_new(object_class_get_name(oc))));
        // Owned by the machine tree, as a board's CPU is.
        g_autofree char *name = g_strdup_printf("x86-test-cpu%d", serial++);
        object_property_add_child(object_get_objects_root(), name, OBJECT(cpu));
        object_unref(OBJECT(cpu));
        EXPECT_TRUE(object_property_set_uint(OBJECT(cpu), "apic-id", 0, &error_abort));
        return cpu;
    }
    std::string print(const char *name)
    {
        Error *err = nullptr;
        g_autofree char *s = object_property_print(OBJECT(cpu), name, false, &err);
        if (err) {
            std::string e = error_get_pretty(err);
            error_free(err);
            return "error: " + e;
        }
        return s;
    }
    std::string parse(const char *name, const char *value)
    {
        Error *err = nullptr;
        if (object_property_parse(OBJECT(cpu), name, value, &err)) {
            return "";
        }
        std::string e = error_get_pretty(err);
        error_free(err);
        return e;
    }

    X86CPU *cpu = nullptr;
    static inline int serial;
};

TEST_F(X86ObjectTest, ModelNamesResolveToTheirTypes)
{
    struct Case {
        const char *model, *type;
    };
    const Case cases[] = {
        {"xp-p4", "xp-p4-i386-cpu"},
        {"xp-p4-v1", "xp-p4-v1-i386-cpu"},
        {"base", "base-i386-cpu"},
        {"max", "max-i386-cpu"},
        {"i386", nullptr},
        {"xp-p4-v2", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        ObjectClass *oc = cpu_class_by_name("i386-cpu", c.model);
        if (!c.type) {
            EXPECT_EQ(oc, nullptr) << c.model;
            continue;
        }
        ASSERT_NE(oc, nullptr) << c.model;
        EXPECT_STREQ(object_class_get_name(oc), c.type);
        // The class a CPU of the type carries is the type's own.
        const X86CPUClass *xcc = reinterpret_cast<const X86CPUClass *>(oc);
        EXPECT_STREQ(xcc->type_name, c.type);
        EXPECT_EQ(xcc->parent_class.tcg_ops, &x86_tcg_ops);
        EXPECT_STREQ(xcc->parent_class.gdb_core_xml_file, "i386-32bit.xml");
        EXPECT_TRUE(xcc->parent_class.parent_class.user_creatable);
    }
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name("i386-cpu")));
    EXPECT_EQ(reinterpret_cast<X86CPUClass *>(object_class_by_name("xp-p4-i386-cpu"))->model,
              x86_cpu_class_by_name("xp-p4")->model);
    EXPECT_TRUE(
        reinterpret_cast<X86CPUClass *>(object_class_by_name("max-i386-cpu"))->max_features);
}

TEST_F(X86ObjectTest, PropertiesReadTheModelAndTakeValuesBeforeRealize)
{
    create("xp-p4");
    // Read back: identity, a feature bit, VME off under the JIT, a switch.
    struct Read {
        const char *prop, *value;
    };
    const Read reads[] = {
        {"family", "15"},
        {"model", "2"},
        {"stepping", "9"},
        {"vendor", "GenuineIntel"},
        {"model-id", "Intel(R) Pentium(R) 4 CPU 3.00GHz"},
        {"sse2", "true"},
        {"vme", "false"},
        {"pni", "false"},
        {"sse3", "false"},
        {"check", "true"},
        {"apic-id", "0"},
        {"min-level", "2"},
        {"hv-crash", "false"},
        {"tsc-frequency", "0"},
        {"unavailable-features", ""},
    };
    for (const Read &r : reads) {
        EXPECT_EQ(print(r.prop), r.value) << r.prop;
    }
    // Writes: accepted ones read back, refused ones keep their message.
    struct Write {
        const char *prop, *value, *error, *reads;
    };
    const Write writes[] = {
        {"sse3", "on", "", "true"},
        {"family", "6", "", "6"},
        {"family", "300", "parameter 'family' can be at most 270", "6"},
        {"stepping", "16", "parameter 'stepping' can be at most 15", "9"},
        {"vendor", "AuthenticAMD", "", "AuthenticAMD"},
        {"vendor", "short", "value of property 'vendor' must consist of exactly 12 characters",
         "AuthenticAMD"},
        {"model-id", "test cpu", "", "test cpu"},
        {"tsc-frequency", "2000000000", "", "2000000000"},
        {"phys-bits", "40", "", "40"},
        {"hv-vendor-id", "Zuvo", "", "Zuvo"},
        {"lbr_fmt", "5", "", "5"},
        {"sse2", "maybe", "Parameter 'sse2' expects 'on' or 'off'", "true"},
    };
    for (const Write &w : writes) {
        EXPECT_EQ(parse(w.prop, w.value), w.error) << w.prop << "=" << w.value;
        EXPECT_EQ(print(w.prop), w.reads) << w.prop;
    }
    // The alias and the name are one bit.
    EXPECT_EQ(print("pni"), "true");
    EXPECT_TRUE(cpu->env.features[FEAT_1_ECX] & 1u);
    EXPECT_TRUE(cpu->env.user_features[FEAT_1_ECX] & 1u);
}

TEST_F(X86ObjectTest, RealizeAsADeviceThenPropertiesAreFixed)
{
    create("xp-p4");
    CPUState *cs = &cpu->parent_obj;
    ASSERT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
    EXPECT_EQ(cpu->env.features[FEAT_1_EDX], 0x078bfbfdu);
    EXPECT_EQ(cpu->env.features[FEAT_1_ECX], 0x80000000u);
    EXPECT_EQ(cpu->phys_bits, 36u);
    EXPECT_EQ(cs->cc, CPU_GET_CLASS(cs));
    EXPECT_EQ(cpu_by_arch_id(0), cs);
    EXPECT_TRUE(tcg_cflags_has(cs, CF_PCREL));
    // The debugger numbers the core registers from the class's description.
    EXPECT_EQ(cs->gdb_num_regs, X86_GDB_NUM_REGS);
    // Reset ran through the device's reset: the bootstrap processor runs.
    EXPECT_EQ(cpu->env.eip, 0xfff0u);
    EXPECT_EQ(cpu->env.segs[R_CS].base, 0xffff0000u);
    EXPECT_FALSE(cs->halted);
    EXPECT_EQ(cs->thread, nullptr) << "no accelerator runs vCPUs here";

    const std::string after =
        "Attempt to set property '%s' on anonymous device (type 'xp-p4-i386-cpu') after it was "
        "realized";
    for (const char *prop : {"pni", "family", "vendor", "apic-id", "sse3", "tsc-frequency"}) {
        std::string want = after;
        want.replace(want.find("%s"), 2, prop);
        EXPECT_EQ(parse(prop, "1"), want) << prop;
    }
    EXPECT_EQ(print("pni"), "false");
    EXPECT_EQ(print("family"), "15");
    // Reading stays possible: the words as the management interface lists them.
    ZObject *words = object_property_get_zobject(OBJECT(cpu), "feature-words", &error_abort);
    g_autoptr(GString) json = zobject_to_json(words);
    zobject_unref(words);
    EXPECT_NE(std::string(json->str).find("\"cpuid-input-eax\": 1, \"features\": 126614525"),
              std::string::npos)
        << json->str;
    ZObject *filtered = object_property_get_zobject(OBJECT(cpu), "filtered-features", &error_abort);
    g_autoptr(GString) fjson = zobject_to_json(filtered);
    zobject_unref(filtered);
    EXPECT_EQ(std::string(fjson->str).find("\"features\": 1"), std::string::npos) << fjson->str;

    // A device reset goes back to the reset state.
    cpu->env.eip = 0x1234;
    cpu_reset(cs);
    EXPECT_EQ(cpu->env.eip, 0xfff0u);
}

// "crash-information" reads the panic report through the object model.
TEST_F(X86ObjectTest, CrashInformationPropertyReadsTheHypervReport)
{
    // The report as "type arg1 ... arg5", or the error.
    auto read = [this]() -> std::string {
        Error *err = nullptr;
        ZObject *v = object_property_get_zobject(OBJECT(cpu), "crash-information", &err);
        if (!v) {
            std::string e = err ? error_get_pretty(err) : "no error set";
            error_free(err);
            return "error: " + e;
        }
        ZDict *d = zobject_to(ZDict, v);
        std::string out = d ? zdict_get_str(d, "type") : "not a dictionary";
        for (const char *arg : {"arg1", "arg2", "arg3", "arg4", "arg5"}) {
            if (d) {
                out += " " + std::to_string(zdict_get_uint(d, arg));
            }
        }
        zobject_unref(v);
        return out;
    };
    create("xp-p4");
    ObjectProperty *prop = object_property_find(OBJECT(cpu), "crash-information");
    ASSERT_NE(prop, nullptr);
    EXPECT_STREQ(prop->type, "GuestPanicInformation");
    EXPECT_EQ(prop->set, nullptr) << "read-only";
    EXPECT_EQ(read(), "error: No crash occurred");
    cpu->parent_obj.crash_occurred = true;
    EXPECT_EQ(read(), "error: No crash information");
    object_unparent(OBJECT(cpu));

    create("xp-p4");
    ASSERT_TRUE(object_property_parse(OBJECT(cpu), "hv-crash", "on", &error_abort));
    EXPECT_EQ(read(), "error: No crash occurred");
    cpu->parent_obj.crash_occurred = true;
    for (int i = 0; i < 5; i++) {
        cpu->env.msr_hv_crash_params[i] = 0x10 * (i + 1);
    }
    EXPECT_EQ(read(), "hyper-v 16 32 48 64 80");
}

// A machine class that lets the user bind every cache level to a topology level.
static void cache_topo_machine_class_init(ObjectClass *oc, const void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    for (int c = 0; c < CACHE_LEVEL_AND_TYPE__MAX; c++) {
        mc->smp_props.cache_supported[c] = true;
    }
}

TEST_F(X86ObjectTest, CacheLevelsMeetTheMachinesCacheTopology)
{
    static const TypeInfo machine_type = {
        .name = "x86-cache-topo-test-machine",
        .parent = TYPE_MACHINE,
        .class_init = cache_topo_machine_class_init,
    };
    if (!object_class_by_name(machine_type.name)) {
        type_register_static(&machine_type);
    }
    // The model's own sharing levels, from a CPU outside any machine.
    ASSERT_EQ(current_machine, nullptr);
    create("xp-p4");
    ASSERT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
    const CPUCaches model = cpu->env.cache_info;
    ASSERT_TRUE(model.l1d_cache && model.l1i_cache && model.l2_cache && model.l3_cache);
    const CpuTopologyLevel base[] = {model.l1d_cache->share_level, model.l1i_cache->share_level,
                                     model.l2_cache->share_level, model.l3_cache->share_level};
    object_unparent(OBJECT(cpu));
    cpu = nullptr;

    auto levels_of = [](const X86CPU *c) {
        const CPUCaches &ci = c->env.cache_info;
        return std::vector<CpuTopologyLevel>{ci.l1d_cache->share_level, ci.l1i_cache->share_level,
                                             ci.l2_cache->share_level, ci.l3_cache->share_level};
    };
    auto machine_levels = [](const MachineState *ms) {
        std::vector<CpuTopologyLevel> v;
        for (int c = 0; c < CACHE_LEVEL_AND_TYPE__MAX; c++) {
            v.push_back(machine_get_cache_topo_level(ms, static_cast<CacheLevelAndType>(c)));
        }
        return v;
    };
    const std::vector<CpuTopologyLevel> model_levels(base, base + 4);
    const CpuTopologyLevel D = CPU_TOPOLOGY_LEVEL_DEFAULT;
    const CpuTopologyLevel socket = CPU_TOPOLOGY_LEVEL_SOCKET;
    // The machine's settings (L1D, L1I, L2, L3), the levels both end with, or the error.
    struct Case {
        std::vector<CpuTopologyLevel> given;
        std::vector<CpuTopologyLevel> want;
        const char *error;
    };
    const Case cases[] = {
        {{D, D, D, D}, model_levels, nullptr},
        {{D, D, D, socket}, {base[0], base[1], base[2], socket}, nullptr},
        {{D, D, socket, socket}, {base[0], base[1], socket, socket}, nullptr},
        {{socket, D, D, D},
         {},
         "Invalid smp cache topology. L2 cache topology level shouldn't be lower than L1 cache"},
    };
    for (const Case &c : cases) {
        MachineState *ms = MACHINE(object_new(machine_type.name));
        for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
            machine_set_cache_topo_level(ms, static_cast<CacheLevelAndType>(i), c.given[i]);
        }
        current_machine = ms;
        create("xp-p4");
        Error *err = nullptr;
        bool ok = zdev_realize(DEVICE(cpu), nullptr, &err);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(err ? error_get_pretty(err) : "", c.error);
            EXPECT_FALSE(DEVICE(cpu)->realized);
            error_free(err);
        } else {
            ASSERT_TRUE(ok) << error_get_pretty(err);
            EXPECT_EQ(machine_levels(ms), c.want);
            EXPECT_EQ(levels_of(cpu), c.want);
        }
        object_unparent(OBJECT(cpu));
        cpu = nullptr;
        current_machine = nullptr;
        object_unref(OBJECT(ms));
        // The model's tables keep their own levels whatever a machine said.
        EXPECT_EQ(model.l3_cache->share_level, base[3]);
        EXPECT_EQ(model.l2_cache->share_level, base[2]);
    }
}

// The class's exception names and disassembler description.
TEST_F(X86ObjectTest, ClassNamesExceptionsAndDescribesCodeForTheDisassembler)
{
    create("xp-p4");
    CPUClass *cc = CPU_GET_CLASS(&cpu->parent_obj);
    ASSERT_NE(cc->exception_name, nullptr);
    EXPECT_STREQ(cc->exception_name(13), "GPF");
    EXPECT_STREQ(cc->exception_name(258), "VSYSCALL");
    EXPECT_STREQ(cc->exception_name(15), "unknown");

    ASSERT_NE(cc->disas_set_info, nullptr);
    // hflags of the code segment, the machine variant it gives.
    const struct {
        uint32_t hflags;
        unsigned long mach;
    } modes[] = {
        {0, 0},
        {HF_CS32_MASK, 1},
        {HF_CS32_MASK | HF_CS64_MASK, 3},
        {HF_CS64_MASK, 3},
    };
    for (const auto &m : modes) {
        cpu->env.hflags = (cpu->env.hflags & ~(HF_CS32_MASK | HF_CS64_MASK)) | m.hflags;
        disassemble_info info;
        info.mach = 99;
        info.cap_arch = 7;
        cc->disas_set_info(&cpu->parent_obj, &info);
        EXPECT_EQ(info.mach, m.mach) << std::hex << m.hflags;
        EXPECT_EQ(info.endian, BFD_ENDIAN_LITTLE);
        EXPECT_EQ(info.cap_arch, -1);
        EXPECT_EQ(info.cap_mode, 0);
        EXPECT_EQ(info.cap_insn_unit, 1);
        EXPECT_EQ(info.cap_insn_split, 8);
        EXPECT_EQ(info.print_insn, nullptr);
    }
}

TEST_F(X86ObjectTest, RealizeCreatesTheLocalApicOnceMapped)
{
    create("xp-p4");
    ASSERT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
    ASSERT_NE(cpu->apic_state, nullptr);
    Object *lapic = object_resolve_path_component(OBJECT(cpu), "lapic");
    EXPECT_EQ(lapic, OBJECT(cpu->apic_state));
    EXPECT_TRUE(object_dynamic_cast(lapic, TYPE_APIC));
    APICCommonState *s = APIC_COMMON(cpu->apic_state);
    EXPECT_EQ(s->cpu, cpu);
    EXPECT_TRUE(DEVICE(lapic)->realized);
    // The bootstrap processor's APIC, enabled at the architectural base.
    EXPECT_EQ(s->apicbase & MSR_IA32_APICBASE_BASE, 0xfee00000u);
    EXPECT_TRUE(s->apicbase & MSR_IA32_APICBASE_ENABLE);
    EXPECT_TRUE(cpu_is_bsp(cpu));
    // One window at the base serves every CPU: the first CPU's APIC maps
    // it, later ones do not map their own.
    MemoryRegionSection sec = memory_region_find(get_system_memory(), 0xfee00000, 1);
    ASSERT_NE(sec.mr, nullptr);
    EXPECT_STREQ(memory_region_name(sec.mr), "apic-msi");
    EXPECT_EQ(sec.offset_within_region, 0u);
    memory_region_unref(sec.mr);
    X86CPU *first = cpu;
    create("xp-p4");
    ASSERT_TRUE(object_property_set_uint(OBJECT(cpu), "apic-id", 1, &error_abort));
    ASSERT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
    ASSERT_NE(cpu->apic_state, nullptr);
    EXPECT_EQ(APIC_COMMON(cpu->apic_state)->io_memory.container, nullptr);
    EXPECT_FALSE(cpu_is_bsp(cpu));
    EXPECT_TRUE(cpu->parent_obj.halted) << "an application processor waits for INIT";
    object_unparent(OBJECT(cpu));
    cpu = first;

    // Without the APIC feature there is no APIC.
    object_unparent(OBJECT(cpu));
    EXPECT_EQ(cpu_by_arch_id(0), nullptr) << "unrealize leaves the CPU list";
    create("xp-p4");
    EXPECT_EQ(parse("apic", "off"), "");
    ASSERT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
    EXPECT_EQ(cpu->apic_state, nullptr);
    EXPECT_EQ(object_resolve_path_component(OBJECT(cpu), "lapic"), nullptr);
}

TEST_F(X86ObjectTest, InfoLapicPicksTheCpuByApicIdOrTheCurrentOne)
{
    create("xp-p4");
    ASSERT_EQ(parse("apic-id", "3"), "");
    ASSERT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
    CPUState *cs = &cpu->parent_obj;
    struct Case {
        CPUState *current;
        int64_t apic_id; // -1: no argument
        bool dumps;
    };
    const Case cases[] = {
        {nullptr, -1, false}, {cs, -1, true},      {nullptr, 3, true},
        {cs, 4, false},       {nullptr, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.current ? "current" : "none") << " " << c.apic_id);
        ZDict *args = zdict_new();
        if (c.apic_id >= 0) {
            zdict_put_int(args, "apic-id", c.apic_id);
        }
        testing::internal::CaptureStdout();
        x86_info_local_apic(c.current, args);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        zobject_unref(args);
        if (c.dumps) {
            std::string head = "dumping local APIC state for CPU " + std::to_string(cs->cpu_index);
            EXPECT_EQ(out.rfind(head, 0), 0u) << out;
            EXPECT_NE(out.find("LVT0"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "No CPU available\n");
        }
    }
}

TEST_F(X86ObjectTest, AFailedRealizeLeavesNothingBehind)
{
    create("xp-p4");
    ASSERT_EQ(parse("phys-bits", "40"), "");
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize(DEVICE(cpu), nullptr, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "phys-bits is not user-configurable in 32 bit");
    error_free(err);
    EXPECT_FALSE(DEVICE(cpu)->realized);
    EXPECT_EQ(cpu_by_arch_id(0), nullptr);
    EXPECT_EQ(cpu->apic_state, nullptr);
    // Still configurable, and a corrected CPU realizes.
    EXPECT_EQ(parse("phys-bits", "0"), "");
    EXPECT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
    EXPECT_EQ(cpu_by_arch_id(0), &cpu->parent_obj);
}

} // namespace

namespace
{

// A machine with the test accelerator, whose vCPUs get event-only threads.
class X86VcpuTest : public X86ObjectTest
{
  protected:
    void SetUp() override
    {
        X86ObjectTest::SetUp();
        // The test accelerator runs no translated code.
        tcg_allowed = false;
        saved_machine = current_machine;
        current_machine = &machine;
        AccelClass *ac = accel_find("ztest");
        ASSERT_NE(ac, nullptr);
        accel = ACCEL(object_new(object_class_get_name(OBJECT_CLASS(ac))));
        ASSERT_GE(accel_init_machine(accel, &machine), 0);
        accel_init_interfaces(ac);
        // Realize and unrealize run under the BZL, as on the main loop.
        if (!bzl_locked()) {
            bzl_lock();
            locked_here = true;
        }
    }
    void TearDown() override
    {
        // Unrealize waits for the vCPU thread under the BZL.
        if (cpu) {
            object_unparent(OBJECT(cpu));
            cpu = nullptr;
        }
        if (locked_here) {
            bzl_unlock();
        }
        for (const Thread &t : threads) {
            zuvo_sem_destroy(t.sem);
            zuvo_cond_destroy(t.halt_cond);
            g_free(t.sem);
            g_free(t.halt_cond);
            g_free(t.thread);
        }
        machine.accelerator = nullptr;
        object_unref(OBJECT(accel));
        current_machine = saved_machine;
        cpus_unregister_accel_for_test();
        ztest_allowed = false;
        X86ObjectTest::TearDown();
    }
    // Whether NAME is the name of COUNT threads within a generous time.
    static bool names_settle(const char *name, size_t count)
    {
        for (int i = 0; i < 10000; i++) {
            if (thread_names().count(name) == count) {
                return true;
            }
            g_usleep(1000);
        }
        return false;
    }
    // What run control made for the vCPU and leaves to its owner.
    struct Thread {
        ZuvoThread *thread;
        ZuvoSemaphore *sem;
        ZuvoCond *halt_cond;
    };
    std::vector<Thread> threads;
    MachineState machine = {};
    MachineState *saved_machine = nullptr;
    AccelState *accel = nullptr;
    bool locked_here = false;
};

TEST_F(X86VcpuTest, RealizeStartsTheVcpuThreadAndUnrealizeEndsIt)
{
    create("xp-p4");
    CPUState *cs = &cpu->parent_obj;
    ASSERT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
    threads.push_back({cs->thread, cs->sem, cs->halt_cond});
    ASSERT_NE(cs->thread, nullptr);
    EXPECT_TRUE(cs->created);
    EXPECT_TRUE(cs->stopped) << "the vCPU waits for the machine to start";
    char name[32];
    snprintf(name, sizeof(name), "CPU %d/DUMMY", cs->cpu_index);
    EXPECT_TRUE(names_settle(name, 1)) << name;
    EXPECT_NE(cs->thread_id, 0u);
    EXPECT_FALSE(zuvo_cpu_is_self(cs));
    // Reset came after the thread: the vCPU sits at the reset vector.
    EXPECT_EQ(cpu->env.eip, 0xfff0u);

    object_unparent(OBJECT(cpu));
    cpu = nullptr;
    EXPECT_EQ(cpu_by_arch_id(0), nullptr);
    // Joined; the kernel may list the ended thread a moment longer.
    EXPECT_TRUE(names_settle(name, 0)) << "the vCPU thread has ended";

    // On a machine of several CPUs each has an APIC even with the feature off.
    for (unsigned cpus : {1u, 2u}) {
        machine.smp.cpus = cpus;
        create("xp-p4");
        ASSERT_EQ(parse("apic", "off"), "");
        ASSERT_TRUE(zdev_realize(DEVICE(cpu), nullptr, &error_abort));
        threads.push_back({cpu->parent_obj.thread, cpu->parent_obj.sem, cpu->parent_obj.halt_cond});
        EXPECT_EQ(cpu->apic_state != nullptr, cpus > 1) << cpus;
        object_unparent(OBJECT(cpu));
        cpu = nullptr;
    }
}

} // namespace
