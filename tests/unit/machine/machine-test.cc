// The machine object: memory size rules, the host-limited properties, the
// CPU topology parser, cache levels, board initialisation checks and the
// machine-done notifiers.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/zdev.h"
#include "system/hostmem.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zobject.h"
#include "util/error.h"
#include "util/error-report.h"
#include "zom/zom-test-util.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Exercises the machine object mostly the way a user does, by setting properties and looking at
// the resulting fields or error text. Five small board classes share cores_class_init, and four of
// them change one setting on top of it, so a test picks the rule it wants by picking the type.
// MachineTest registers these types, creates machines and turns JSON into property values;
// set_json returns the error and reads_as checks the way back. The tests that start a board also
// watch board_inits, to prove that a failed check stops before the board's own init function.
#define TYPE_TEST_CORES_MACHINE "test-cores-machine"
#define TYPE_TEST_SOCKETS_MACHINE "test-sockets-machine"
#define TYPE_TEST_DIES_MACHINE "test-dies-machine"
#define TYPE_TEST_ONE_CPU_MACHINE "test-one-cpu-machine"
#define TYPE_TEST_TWO_CPU_MACHINE "test-two-cpu-machine"

// Shared by the tests of one process, so they compare it with a value taken just before the call
// and not with 0.
int board_inits;

void test_board_init(MachineState *)
{
    board_inits++;
}

// The common base of the five boards. With prefer_sockets left alone, CPUs without a given
// topology become cores, and dies above 1 are refused.
void cores_class_init(ObjectClass *oc, const void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->init = test_board_init;
    // The limit that the SmpParser row with 2048 CPUs runs into.
    mc->max_cpus = 1024;
    // DefaultRamIdCollision puts another object under this very id.
    mc->default_ram_id = "test.ram";
    // Only L2 and L3 can be configured, which is why the l1d row in SmpCacheLevels is refused.
    mc->smp_props.cache_supported[CACHE_LEVEL_AND_TYPE_L2] = true;
    mc->smp_props.cache_supported[CACHE_LEVEL_AND_TYPE_L3] = true;
}

// Runs the base first and then changes one setting. With it {"cpus": 4} becomes 4 sockets of 1
// core, where the base board makes 1 socket of 4 cores.
void sockets_class_init(ObjectClass *oc, const void *data)
{
    cores_class_init(oc, data);
    MACHINE_CLASS(oc)->smp_props.prefer_sockets = true;
}

// Allows dies in both places that check for them: {"dies": 2, "cpus": 4} gives 2 dies of 2 cores,
// and a cache may be placed at die level.
void dies_class_init(ObjectClass *oc, const void *data)
{
    cores_class_init(oc, data);
    MACHINE_CLASS(oc)->smp_props.dies_supported = true;
}

// The null pointer ends the list. The class keeps only a pointer to the array, so it has static
// storage. One name or several lead to differently worded hints, hence two lists.
const char *const one_cpu[] = {"alpha-test-cpu", nullptr};
const char *const two_cpus[] = {"alpha-test-cpu", "beta-test-cpu", nullptr};

void one_cpu_class_init(ObjectClass *oc, const void *data)
{
    cores_class_init(oc, data);
    MACHINE_CLASS(oc)->valid_cpu_types = one_cpu;
}

void two_cpu_class_init(ObjectClass *oc, const void *data)
{
    cores_class_init(oc, data);
    MACHINE_CLASS(oc)->valid_cpu_types = two_cpus;
}

// The CPU types are abstract because the tests use only their names and create no CPU.
// gamma-test-cpu is in neither list of valid types, which makes it the wrong choice on both
// boards.
void register_test_machines()
{
    static const TypeInfo infos[] = {
        {.name = TYPE_TEST_CORES_MACHINE, .parent = TYPE_MACHINE, .class_init = cores_class_init},
        {.name = TYPE_TEST_SOCKETS_MACHINE,
         .parent = TYPE_MACHINE,
         .class_init = sockets_class_init},
        {.name = TYPE_TEST_DIES_MACHINE, .parent = TYPE_MACHINE, .class_init = dies_class_init},
        {.name = TYPE_TEST_ONE_CPU_MACHINE,
         .parent = TYPE_MACHINE,
         .class_init = one_cpu_class_init},
        {.name = TYPE_TEST_TWO_CPU_MACHINE,
         .parent = TYPE_MACHINE,
         .class_init = two_cpu_class_init},
        {.name = "alpha-test-cpu", .parent = TYPE_CPU, .abstract = true},
        {.name = "beta-test-cpu", .parent = TYPE_CPU, .abstract = true},
        {.name = "gamma-test-cpu", .parent = TYPE_CPU, .abstract = true},
    };
    for (const TypeInfo &ti : infos) {
        type_register_static(&ti);
    }
}

class MachineTest : public testing::Test
{
  protected:
    // SetUp runs before each test, while types belong to the whole process, so the registration
    // goes through a helper that does it once.
    void SetUp() override { zom_test_register_once<register_test_machines>(); }

    // The caller owns the returned reference and drops it with object_unref.
    static MachineState *new_machine(const char *type = TYPE_TEST_CORES_MACHINE)
    {
        return MACHINE(object_new(type));
    }

    // Copies the text before freeing the error, then clears the caller's pointer, so the same
    // variable can go straight into the next call. Without an error the result is an empty string.
    static std::string error_text(Error *&err)
    {
        std::string s = err ? error_get_pretty(err) : "";
        error_free(err);
        err = nullptr;
        return s;
    }

    // Sets a structured property from JSON text; the error text or "".
    static std::string set_json(MachineState *ms, const char *prop, const char *json)
    {
        // Malformed JSON is a mistake in the test itself, so it aborts instead of being returned
        // like an error from the property.
        ZObject *value = zobject_from_json(json, &error_abort);
        Error *err = nullptr;
        object_property_set_zobject(OBJECT(ms), prop, value, &err);
        zobject_unref(value);
        return error_text(err);
    }

    // Whether the property reads back as the JSON value EXPECTED (member
    // order aside).
    static testing::AssertionResult reads_as(MachineState *ms, const char *prop,
                                             const char *expected)
    {
        ZObject *value = object_property_get_zobject(OBJECT(ms), prop, &error_abort);
        ZObject *want = zobject_from_json(expected, &error_abort);
        // The text serves only the failure message. The comparison works on the parsed values.
        GString *json = zobject_to_json(value);
        std::string got = json->str;
        bool same = zobject_is_equal(value, want);
        g_string_free(json, true);
        zobject_unref(value);
        zobject_unref(want);
        if (same) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << prop << " reads " << got;
    }
};

TEST_F(MachineTest, MemorySizeRules)
{
    struct Case {
        const char *json;
        const char *error;
        uint64_t size, maxsize, slots;
    };
    // The size of a new machine. Rows with an error expect it in both size fields, since a refused
    // value must change nothing.
    const uint64_t def = 128 * MiB;
    // Sizes are rounded up to a multiple of 8192: 1000000 becomes 123 * 8192 = 1007616, or
    // 0xf6000. The comparison with max-size uses the rounded value, so a max-size of 1007616
    // counts as equal and passes only without slots. The last row is 2^64 - 8192, already a
    // multiple and therefore the largest size accepted; one byte more is too large.
    const Case cases[] = {
        {"{}", "", def, def, 0},
        {"{\"size\": 1000000}", "", 1007616, 1007616, 0},
        {"{\"size\": 8192}", "", 8192, 8192, 0},
        {"{\"size\": 1000000, \"max-size\": 1007616, \"slots\": 0}", "", 1007616, 1007616, 0},
        {"{\"size\": 8192, \"max-size\": 16384, \"slots\": 2}", "", 8192, 16384, 2},
        {"{\"size\": 1000000, \"max-size\": 1007616, \"slots\": 1}",
         "invalid value of maxmem: memory slots were specified but maximum memory size "
         "(0xf6000) is equal to the initial memory size (0xf6000)",
         def, def, 0},
        {"{\"size\": 16384, \"max-size\": 8192}",
         "invalid value of maxmem: maximum memory size (0x2000) must be at least the initial "
         "memory size (0x4000)",
         def, def, 0},
        {"{\"size\": 8192, \"slots\": 0}", "slots specified but no max-size", def, def, 0},
        {"{\"size\": 8192, \"slots\": 3}", "slots specified but no max-size", def, def, 0},
        // Rounding up to 8 KiB would wrap to 0.
        {"{\"size\": 18446744073709551615}",
         "invalid value of memory size: 0xffffffffffffffff is too large", def, def, 0},
        {"{\"size\": 18446744073709543425}",
         "invalid value of memory size: 0xffffffffffffe001 is too large", def, def, 0},
        {"{\"size\": 18446744073709543424}", "", 0xffffffffffffe000ull, 0xffffffffffffe000ull, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // A new machine for each row, so that a failed row is measured against the defaults and
        // not against the row before.
        MachineState *ms = new_machine();
        EXPECT_EQ(set_json(ms, "memory", c.json), c.error);
        EXPECT_EQ(ms->ram_size, c.size);
        EXPECT_EQ(ms->maxram_size, c.maxsize);
        EXPECT_EQ(ms->ram_slots, c.slots);
        object_unref(OBJECT(ms));
    }
}

TEST_F(MachineTest, MemoryGetterShowsMaxOnlyWithSlots)
{
    MachineState *ms = new_machine();
    EXPECT_EQ(set_json(ms, "memory", "{\"size\": 8192}"), "");
    // The maximum is 8192 as well at this point, but without slots the getter leaves both max-size
    // and slots out.
    EXPECT_TRUE(reads_as(ms, "memory", "{\"size\": 8192}"));
    EXPECT_EQ(set_json(ms, "memory", "{\"size\": 8192, \"max-size\": 65536, \"slots\": 4}"), "");
    EXPECT_TRUE(reads_as(ms, "memory", "{\"size\": 8192, \"max-size\": 65536, \"slots\": 4}"));
    object_unref(OBJECT(ms));
}

TEST_F(MachineTest, HostLimitedProperties)
{
    MachineState *ms = new_machine();
    Error *err = nullptr;
    // Only the value that the host can't provide is refused. Setting the property to what already
    // holds, as done further down, succeeds.
    EXPECT_FALSE(object_property_set_bool(OBJECT(ms), "mem-merge", true, &err));
    EXPECT_EQ(error_text(err), "Memory merging is not supported on this host");
    EXPECT_FALSE(machine_mem_merge(ms));
    EXPECT_TRUE(object_property_set_bool(OBJECT(ms), "mem-merge", false, &error_abort));
    EXPECT_FALSE(object_property_set_bool(OBJECT(ms), "dump-guest-core", false, &err));
    EXPECT_EQ(error_text(err), "Dumping guest memory cannot be disabled on this host");
    EXPECT_TRUE(machine_dump_guest_core(ms));
    EXPECT_TRUE(object_property_set_bool(OBJECT(ms), "dump-guest-core", true, &error_abort));

    // A new machine has USB marked as disabled. Setting the property has to change both this flag
    // and the one machine_usb reads.
    EXPECT_TRUE(ms->usb_disabled);
    EXPECT_TRUE(object_property_set_bool(OBJECT(ms), "usb", true, &error_abort));
    EXPECT_TRUE(machine_usb(ms));
    EXPECT_FALSE(ms->usb_disabled);
    EXPECT_STREQ(ms->kernel_cmdline, "");
    EXPECT_TRUE(object_property_set_str(OBJECT(ms), "append", "console=ttyS0", &error_abort));
    EXPECT_STREQ(ms->kernel_cmdline, "console=ttyS0");
    object_unref(OBJECT(ms));
}

TEST_F(MachineTest, BootOrderIsValidatedBeforeStoring)
{
    MachineState *ms = new_machine();
    EXPECT_EQ(set_json(ms, "boot", "{\"order\": \"cad\"}"), "");
    EXPECT_STREQ(ms->boot_config.order, "cad");
    // The order "dc" is fine by itself, but the bad "once" makes the whole value fail, so neither
    // part may be stored and "cad" stays.
    EXPECT_EQ(set_json(ms, "boot", "{\"order\": \"dc\", \"once\": \"q\"}"),
              "Invalid boot device 'q'");
    EXPECT_EQ(set_json(ms, "boot", "{\"order\": \"cac\"}"), "Boot device 'c' was given twice");
    EXPECT_STREQ(ms->boot_config.order, "cad");
    EXPECT_FALSE(ms->boot_config.once);
    object_unref(OBJECT(ms));
}

// One row: the board type, the JSON, the expected error and the counts on the machine afterwards.
// The counts are checked for failing rows too.
struct SmpCase {
    const char *type;
    const char *json;
    const char *error;
    // cpus, sockets, dies, cores, threads, maxcpus after parsing
    unsigned int cpus, sockets, dies, cores, threads, maxcpus;
};

TEST_F(MachineTest, SmpParser)
{
    const char *cores = TYPE_TEST_CORES_MACHINE;
    const char *sockets = TYPE_TEST_SOCKETS_MACHINE;
    const char *dies = TYPE_TEST_DIES_MACHINE;
    // Integer division gives 6 / 4 = 1 core per socket, and 4 * 1 * 1 doesn't bring back the 6.
    const char *product6 = "Invalid CPU topology: product of the hierarchy must match "
                           "maxcpus: sockets (4) * cores (1) * threads (1) != maxcpus (6)";
    // 65536 * 65536 is 2^32, one more than an unsigned int can hold. The rows with this message
    // make sure such counts are refused and neither divide by zero nor pass as a small product.
    const char *toolarge = "Invalid CPU topology: the product of the given counts exceeds the "
                           "largest CPU count";
    // A missing count is worked out from the others: maxcpus 8 over 2 sockets gives 4 cores, and
    // without cpus the product 2 * 2 * 2 gives 8. Failures come in two kinds. A zero, unsupported
    // dies or a product that is too large leaves the 1s of a new machine. A wrong product, a
    // maxcpus below cpus or a count above the board's limit is found after the counts are stored,
    // so those rows expect the computed values.
    const SmpCase cases[] = {
        {cores, "{\"cpus\": 4}", "", 4, 1, 1, 4, 1, 4},
        {sockets, "{\"cpus\": 4}", "", 4, 4, 1, 1, 1, 4},
        {cores, "{\"cpus\": 4, \"maxcpus\": 8, \"sockets\": 2}", "", 4, 2, 1, 4, 1, 8},
        {cores, "{\"cpus\": 6, \"sockets\": 4}", product6, 6, 4, 1, 1, 1, 6},
        {cores, "{\"sockets\": 2, \"cores\": 2, \"threads\": 2}", "", 8, 2, 1, 2, 2, 8},
        {cores, "{\"cpus\": 2, \"maxcpus\": 1}",
         "Invalid CPU topology: maxcpus must be equal to or greater than smp: sockets (1) * "
         "cores (1) * threads (1) == maxcpus (1) < smp_cpus (2)",
         2, 1, 1, 1, 1, 1},
        {cores, "{\"dies\": 2}", "dies > 1 not supported by this machine's CPU topology", 1, 1, 1,
         1, 1, 1},
        {cores, "{\"dies\": 1, \"cpus\": 2}", "", 2, 1, 1, 2, 1, 2},
        {dies, "{\"dies\": 2, \"cpus\": 4}", "", 4, 1, 2, 2, 1, 4},
        {cores, "{\"cpus\": 0}",
         "Invalid CPU topology: CPU topology parameters must be greater than zero", 1, 1, 1, 1, 1,
         1},
        {cores, "{\"threads\": 0}",
         "Invalid CPU topology: CPU topology parameters must be greater than zero", 1, 1, 1, 1, 1,
         1},
        {cores, "{\"cpus\": 2048}",
         "Invalid SMP CPUs 2048. The max CPUs supported by machine 'test-cores' is 1024", 2048, 1,
         1, 2048, 1, 2048},
        // The divisor 65536 * 65536 wraps to 0 in 32 bits.
        {cores, "{\"cpus\": 4, \"sockets\": 65536, \"threads\": 65536}", toolarge, 1, 1, 1, 1, 1,
         1},
        // The product of the hierarchy wraps to 0.
        {cores, "{\"sockets\": 65536, \"cores\": 65536}", toolarge, 1, 1, 1, 1, 1, 1},
        {cores, "{\"maxcpus\": 4, \"sockets\": 65536, \"cores\": 65536, \"threads\": 2}", toolarge,
         1, 1, 1, 1, 1, 1},
    };
    for (const SmpCase &c : cases) {
        // The type is part of the label because {"cpus": 4} appears for two boards with different
        // results.
        SCOPED_TRACE(std::string(c.type) + " " + c.json);
        MachineState *ms = new_machine(c.type);
        EXPECT_EQ(set_json(ms, "smp", c.json), c.error);
        EXPECT_EQ(ms->smp.cpus, c.cpus);
        EXPECT_EQ(ms->smp.sockets, c.sockets);
        EXPECT_EQ(ms->smp.dies, c.dies);
        EXPECT_EQ(ms->smp.cores, c.cores);
        EXPECT_EQ(ms->smp.threads, c.threads);
        EXPECT_EQ(ms->smp.max_cpus, c.maxcpus);
        object_unref(OBJECT(ms));
    }
}

TEST_F(MachineTest, SmpGetterReportsEveryCount)
{
    MachineState *ms = new_machine();
    // The 4 cores below come from maxcpus, not from cpus, and the levels that weren't given read
    // as 1.
    EXPECT_EQ(set_json(ms, "smp", "{\"cpus\": 2, \"maxcpus\": 4}"), "");
    EXPECT_TRUE(
        reads_as(ms, "smp",
                 "{\"cpus\": 2, \"drawers\": 1, \"books\": 1, \"sockets\": 1, \"dies\": 1, "
                 "\"clusters\": 1, \"modules\": 1, \"cores\": 4, \"threads\": 1, \"maxcpus\": 4}"));
    // 4 cores with 1 thread each. The result covers the room for CPUs up to maxcpus, though only 2
    // are present at start.
    EXPECT_EQ(machine_topo_get_threads_per_socket(ms), 4u);
    object_unref(OBJECT(ms));
}

TEST_F(MachineTest, SmpCacheLevels)
{
    struct Case {
        const char *type, *json, *error;
    };
    // The l2 row with two entries fails although their topology differs, as a cache may be named
    // only once. The die rows use the same JSON on two boards, so only the dies_supported setting
    // decides. The name l9 is refused while the value is parsed, before the board's rules matter.
    const Case cases[] = {
        {TYPE_TEST_CORES_MACHINE,
         "[{\"cache\": \"l2\", \"topology\": \"core\"}, {\"cache\": \"l2\", \"topology\": "
         "\"socket\"}]",
         "Invalid cache properties: l2. The cache properties are duplicated"},
        {TYPE_TEST_CORES_MACHINE, "[{\"cache\": \"l2\", \"topology\": \"thread\"}]",
         "thread level cache not supported by this machine"},
        {TYPE_TEST_CORES_MACHINE, "[{\"cache\": \"l1d\", \"topology\": \"core\"}]",
         "l1d cache topology not supported by this machine"},
        {TYPE_TEST_CORES_MACHINE, "[{\"cache\": \"l3\", \"topology\": \"die\"}]",
         "Invalid topology level: die. The topology level is not supported by this machine"},
        {TYPE_TEST_DIES_MACHINE, "[{\"cache\": \"l3\", \"topology\": \"die\"}]", ""},
        {TYPE_TEST_CORES_MACHINE, "[{\"cache\": \"l9\", \"topology\": \"die\"}]",
         "Parameter 'cache' does not accept value 'l9'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        MachineState *ms = new_machine(c.type);
        EXPECT_EQ(set_json(ms, "smp-cache", c.json), c.error);
        object_unref(OBJECT(ms));
    }

    // Needs the board with dies, since the base board would refuse this value.
    MachineState *ms = new_machine(TYPE_TEST_DIES_MACHINE);
    EXPECT_EQ(set_json(ms, "smp-cache", "[{\"cache\": \"l3\", \"topology\": \"die\"}]"), "");
    int level = 0;
    // L3 is the one cache placed at die level, so the search finds it and reports 3.
    EXPECT_TRUE(machine_find_lowest_level_cache_at_topo_level(ms, &level, CPU_TOPOLOGY_LEVEL_DIE));
    EXPECT_EQ(level, 3);
    EXPECT_FALSE(machine_defines_cache_at_topo_level(ms, CPU_TOPOLOGY_LEVEL_CORE));
    // Gives each cache an explicit level, so the next two checks compare known values.
    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        machine_set_cache_topo_level(ms, CacheLevelAndType(i), CPU_TOPOLOGY_LEVEL_CORE);
    }
    // L2 and L3 are both at core level here. Equal levels pass; only an L3 below L2 is an error.
    EXPECT_TRUE(machine_check_smp_cache(ms, &error_abort));
    // Uses the setter because the property refuses thread level on these boards. A thread is below
    // a core, so L3 now sits lower than L2, which is still at core level.
    machine_set_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L3, CPU_TOPOLOGY_LEVEL_THREAD);
    Error *err = nullptr;
    EXPECT_FALSE(machine_check_smp_cache(ms, &err));
    EXPECT_EQ(error_text(err), "Invalid smp cache topology. L3 cache topology level shouldn't "
                               "be lower than L2 cache");
    object_unref(OBJECT(ms));
}

// The error with its hints as the user sees it.
std::string reported(Error *err)
{
    // The error is printed to stderr, so the text is taken from there, with the hint lines and the
    // final newline included.
    testing::internal::CaptureStderr();
    error_report_err(err);
    return testing::internal::GetCapturedStderr();
}

TEST_F(MachineTest, InvalidCpuTypeHints)
{
    struct Case {
        const char *machine, *cpu, *hint;
    };
    const Case cases[] = {
        {TYPE_TEST_ONE_CPU_MACHINE, "gamma-test-cpu", "The only valid type is: alpha-test-cpu\n"},
        {TYPE_TEST_TWO_CPU_MACHINE, "gamma-test-cpu",
         "The valid models are: alpha-test-cpu, beta-test-cpu\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.machine);
        MachineState *ms = new_machine(c.machine);
        // No memory is asked for, as this test is about the CPU type alone.
        EXPECT_EQ(set_json(ms, "memory", "{\"size\": 0}"), "");
        ms->cpu_type = c.cpu;
        int before = board_inits;
        Error *err = nullptr;
        machine_run_board_init(ms, nullptr, &err);
        // Stops the test if no error came back, since the lines below need one to report.
        ASSERT_TRUE(err);
        std::string text = reported(err);
        EXPECT_NE(text.find("Invalid CPU model: gamma-test-cpu\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.hint), std::string::npos) << text;
        // The CPU type has to be checked before the board's init function runs, so the counter
        // must not move.
        EXPECT_EQ(board_inits, before);
        object_unref(OBJECT(ms));
    }
}

TEST_F(MachineTest, DefaultRamIdCollision)
{
    MachineState *ms = new_machine();
    // A size above zero, so that the board wants its default RAM and the id matters.
    EXPECT_EQ(set_json(ms, "memory", "{\"size\": 65536}"), "");
    Object *squatter = object_new("container");
    // The id equals default_ram_id of the test boards, and the objects root is where the RAM
    // backend would go.
    object_property_add_child(object_get_objects_root(), "test.ram", squatter);
    // The parent now holds its own reference, so the one from object_new can go and the object
    // stays alive.
    object_unref(squatter);
    int before = board_inits;
    Error *err = nullptr;
    machine_run_board_init(ms, nullptr, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(reported(err),
              "object's id 'test.ram' is reserved for the default RAM backend, it can't be used "
              "for any other purposes\n"
              "Change the object's 'id' to something else or disable automatic creation of the "
              "default RAM backend by setting 'memory-backend=test.ram' with '-machine'.\n");
    EXPECT_EQ(board_inits, before);
    // The objects root outlives this test, so the child is removed to keep the id free for later
    // ones. This also drops the last reference.
    object_unparent(squatter);
    object_unref(OBJECT(ms));
}

int early_runs, late_runs;
Notifier n_early{[](Notifier *, void *) { early_runs++; }};
Notifier n_late{[](Notifier *, void *) { late_runs++; }};

// Registered before the machine is ready: waits.  After: runs at once,
// exactly once.  Phases only move forward, so this runs in a child.
void notifier_child()
{
    // Added before the first phase, so it may only be queued. Status 10 means that it ran at once.
    zuvo_add_machine_init_done_notifier(&n_early);
    if (early_runs != 0) {
        _exit(10);
    }
    // The phases are passed one by one in their order up to the ready machine.
    for (MachineInitPhase p :
         {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
          PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
        phase_advance(p);
    }
    zuvo_add_machine_init_done_notifier(&n_late);
    // The early notifier is still at 0 because advancing the phases doesn't run the waiting ones
    // by itself. The late one must have run inside the call that added it. Status 11 means that
    // one of the two counts is wrong.
    _exit(early_runs == 0 && late_runs == 1 ? 0 : 11);
}

TEST_F(MachineTest, LateNotifierRunsOnceAtOnce)
{
    EXPECT_EXIT(notifier_child(), testing::ExitedWithCode(0), "");
}

} // namespace
