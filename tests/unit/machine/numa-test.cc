// NUMA configuration: every refusal of the "-numa" option kinds in check
// order, node ids and counts, the HMAT latency and bandwidth compression,
// the side-cache ordering, CPU-to-node mapping and its warnings, the
// completion checks and distance filling, the CPU pre-plug rule and the
// listing text.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/numa.h"
#include "hw/core/zdev.h"
#include "system/hostmem.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-types-machine.h"
#include "zom/zom-test-util.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Feeds "-numa" texts through the option parser and parse_numa into a small four-CPU board, then
// checks the machine's numa_state, its CPU slot list or the error text. The machine types share
// one set of class hooks and differ in the flag or hook that a refusal or warning depends on. The
// usual path is make, add_backend, apply, numa_complete_configuration and
// machine_numa_finish_cpu_init, and each stage relies on what the earlier ones stored. Some NUMA
// state is global, so numa_reset_globals has to run before another machine is configured. Cases
// that end the process or advance the machine phase run in a child.
#define TYPE_NUMA_TEST_MACHINE "numa-test-machine"
#define TYPE_NUMA_MEM_TEST_MACHINE "numa-mem-test-machine"
#define TYPE_NUMA_CLUSTER_TEST_MACHINE "numa-cluster-test-machine"
#define TYPE_NO_NUMA_TEST_MACHINE "no-numa-test-machine"
#define TYPE_NUMA_TEST_DEVICE "numa-test-device"

// Also the boards' max_cpus, so CPU index 3 is the last valid one and "cpus=4" is the first
// refused.
constexpr int kSlots = 4;

// Four slots: sockets 0 0 1 1, cores 0 1 0 1, thread 0; the cluster board
// also gives cluster 0 to every slot.
const CPUArchIdList *test_possible_cpus(MachineState *ms)
{
    // The list is built once and the same pointer is returned from then on. Node ids assigned by
    // the options are stored in its slots, so a rebuilt list would lose the mapping.
    if (ms->possible_cpus) {
        return ms->possible_cpus;
    }
    bool clusters = MACHINE_GET_CLASS(ms)->cpu_cluster_has_numa_boundary;
    // The header and the four trailing slots share one allocation. Zeroing matters: it leaves
    // has_node_id, has_die_id and every other property not set below as absent, and cluster_id as
    // 0.
    ms->possible_cpus =
        static_cast<CPUArchIdList *>(g_malloc0(sizeof(CPUArchIdList) + sizeof(CPUArchId) * kSlots));
    ms->possible_cpus->len = kSlots;
    for (int i = 0; i < kSlots; i++) {
        CPUArchId *slot = &ms->possible_cpus->cpus[i];
        slot->arch_id = uint64_t(i);
        slot->vcpus_count = 1;
        slot->props.has_socket_id = true;
        // Division picks the socket and the remainder the core: slot 2 gets socket 1, core 0 and
        // slot 3 gets socket 1, core 1.
        slot->props.socket_id = i / 2;
        slot->props.has_core_id = true;
        slot->props.core_id = i % 2;
        slot->props.has_thread_id = true;
        slot->props.thread_id = 0;
        // Only the flag changes here; the id keeps its zero. Both sockets therefore have a cluster
        // 0, and the socket id is needed to tell the two apart.
        slot->props.has_cluster_id = clusters;
    }
    return ms->possible_cpus;
}

CpuInstanceProperties test_index_to_props(MachineState *ms, unsigned idx)
{
    // The index is not checked, so it must be below kSlots. The properties are returned by value,
    // and changing the result does not touch the slot.
    return test_possible_cpus(ms)->cpus[idx].props;
}

int64_t test_default_node(const MachineState *ms, int idx)
{
    // The cast is needed because the first call on a machine fills in its slot list, even through
    // this const hook.
    const CPUArchIdList *l = test_possible_cpus(const_cast<MachineState *>(ms));
    // Sockets are spread over the nodes in turn: with two nodes, socket 1 goes to node 1; with one
    // node, both sockets go to node 0. At least one node must exist, or the remainder divides by
    // zero.
    return l->cpus[idx].props.socket_id % ms->numa_state->num_nodes;
}

void numa_class_init(ObjectClass *oc, const void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->max_cpus = kSlots;
    mc->default_cpus = kSlots;
    // This hook and the next are both needed for the machine to get a numa_state;
    // no_numa_class_init sets only one of them to show the difference.
    mc->possible_cpu_arch_ids = test_possible_cpus;
    mc->cpu_index_to_instance_props = test_index_to_props;
    mc->get_default_cpu_node_id = test_default_node;
}

void numa_mem_class_init(ObjectClass *oc, const void *data)
{
    // The common hooks come first, then the single flag that makes "node,mem=" acceptable. On the
    // plain test board the same option is refused.
    numa_class_init(oc, data);
    MACHINE_CLASS(oc)->numa_mem_supported = true;
}

void numa_cluster_class_init(ObjectClass *oc, const void *data)
{
    numa_class_init(oc, data);
    // The flag has two effects here: test_possible_cpus reads it to give the slots a cluster id,
    // and the cluster split warning is tested on this board.
    MACHINE_CLASS(oc)->cpu_cluster_has_numa_boundary = true;
}

void no_numa_class_init(ObjectClass *oc, const void *)
{
    // Only one of the two CPU-index hooks: no NUMA state.
    MACHINE_CLASS(oc)->cpu_index_to_instance_props = test_index_to_props;
}

// A device with nothing but a node id, enough for the pre-plug rule. The parent must stay the
// first member, because the accessors cast the Object pointer directly to this struct.
struct NumaTestDevice {
    DeviceState parent;
    int64_t node_id;
};

void numa_test_device_get(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    // Getter and setter make the same call; the visitor passed in decides whether the field is
    // read out or written.
    visit_type_int(v, name, &reinterpret_cast<NumaTestDevice *>(obj)->node_id, errp);
}

void numa_test_device_set(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_int(v, name, &reinterpret_cast<NumaTestDevice *>(obj)->node_id, errp);
}

void numa_test_device_init(Object *obj)
{
    // Minus one stands for "not set". Zero would not do, since node 0 is a real node and the
    // pre-plug check would compare it with the slot.
    reinterpret_cast<NumaTestDevice *>(obj)->node_id = -1;
    object_property_add(obj, "node-id", "int", nullptr, numa_test_device_get, numa_test_device_set,
                        nullptr, nullptr);
}

// The slot list belongs to the board.
void numa_machine_finalize(Object *obj)
{
    // A machine whose list was never asked for still has a null pointer here, which g_free
    // accepts.
    g_free(MACHINE(obj)->possible_cpus);
}

void register_numa_types()
{
    // Only the device gives an instance_size, since it alone adds a field to its parent. The three
    // boards with the slot-list hook share the finalizer that frees the list.
    static const TypeInfo infos[] = {
        {.name = TYPE_NUMA_TEST_MACHINE,
         .parent = TYPE_MACHINE,
         .instance_finalize = numa_machine_finalize,
         .class_init = numa_class_init},
        {.name = TYPE_NUMA_MEM_TEST_MACHINE,
         .parent = TYPE_MACHINE,
         .instance_finalize = numa_machine_finalize,
         .class_init = numa_mem_class_init},
        {.name = TYPE_NUMA_CLUSTER_TEST_MACHINE,
         .parent = TYPE_MACHINE,
         .instance_finalize = numa_machine_finalize,
         .class_init = numa_cluster_class_init},
        {.name = TYPE_NO_NUMA_TEST_MACHINE,
         .parent = TYPE_MACHINE,
         .class_init = no_numa_class_init},
        {.name = TYPE_NUMA_TEST_DEVICE,
         .parent = TYPE_DEVICE,
         .instance_size = sizeof(NumaTestDevice),
         .instance_init = numa_test_device_init},
    };
    for (const TypeInfo &ti : infos) {
        type_register_static(&ti);
    }
}

// Because "type" is implied, the leading word of "node,nodeid=1" is read as type=node. Lists are
// not merged, so each text forms its own option set. The empty description names no keys, which
// leaves unsuitable options to be refused by parse_numa.
ZuvoOptsList numa_test_opts = {
    .name = "numa",
    .implied_opt_name = "type",
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(numa_test_opts.head),
    .desc = {{}},
};

// Holds one machine at a time and the backends made for it. The fixture owns a reference to the
// machine, while the backends vector holds plain pointers to objects kept alive by the object
// tree.
class NumaTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zom_test_register_once<register_numa_types>();
        // Globals such as max_numa_nodeid and have_mem outlive a machine. Left over from an
        // earlier test, they would upset the expected values, for example a maximum of 2 after two
        // nodes.
        numa_reset_globals();
    }

    void TearDown() override
    {
        // The fixture gave up its own reference in add_backend, so unparenting is how it lets a
        // backend go. It also frees ids such as "m0" for the next test.
        for (Object *o : backends) {
            object_unparent(o);
        }
        // Null when a test has already released its machine, or when make ran only in a death
        // test's child.
        if (ms) {
            object_unref(OBJECT(ms));
        }
        zuvo_opts_reset(&numa_test_opts);
    }

    MachineState *make(const char *type = TYPE_NUMA_TEST_MACHINE, bool hmat = false)
    {
        ms = MACHINE(object_new(type));
        // Completion compares the sum of the node memory with the RAM size. Most tests declare
        // nodes without memory, and zero makes that sum match.
        ms->ram_size = 0;
        // The property is set only on request because a board without NUMA state has no "hmat"
        // property, and error_abort would end the test run there.
        if (hmat) {
            object_property_set_bool(OBJECT(ms), "hmat", true, &error_abort);
        }
        return ms;
    }

    void add_backend(const char *id, uint64_t size)
    {
        Object *o = object_new(TYPE_MEMORY_BACKEND_RAM);
        object_property_set_uint(o, "size", size, &error_abort);
        // The tree takes its own reference, so the creating one can be dropped next. The stored
        // pointer then stays usable until the object is unparented.
        object_property_add_child(object_get_objects_root(), id, o);
        object_unref(o);
        backends.push_back(o);
    }

    // Applies one "-numa" text; the error text or "".
    std::string apply(const char *text)
    {
        // Parser errors and configuration errors end up in the same variable. If parsing fails,
        // opts is null, parse_numa is skipped and the parser's text is returned.
        Error *err = nullptr;
        ZuvoOpts *opts = zuvo_opts_parse(&numa_test_opts, text, true, &err);
        if (opts) {
            parse_numa(ms, opts, &err);
            // The option set is dropped after each text, refused or not, so a later text never
            // finds an earlier one in the list.
            zuvo_opts_del(opts);
        }
        // The text is copied into the string before the error that holds it is freed.
        std::string s = err ? error_get_pretty(err) : "";
        error_free(err);
        return s;
    }

    NumaState *ns() { return ms->numa_state; }

    MachineState *ms = nullptr;
    std::vector<Object *> backends;
};

// Each case: options applied in order, all but the last must succeed, the
// last gives ERROR ("" for success).
TEST_F(NumaTest, OptionRefusalsInCheckOrder)
{
    // The defaults suit the common row: the plain board with HMAT off. Rows about heterogeneous
    // memory turn hmat on, and rows using "mem=" name the board that supports it.
    struct Case {
        std::vector<const char *> opts;
        const char *error;
        bool hmat = false;
        const char *type = TYPE_NUMA_TEST_MACHINE;
    };
    // Rows with two mistakes fix the check order: src=128 with dst=200 must complain about src. A
    // bare mem= number counts in MiB, so 17592186044416 (2 to the 44th) times 2 to the 20th no
    // longer fits 64 bits. For latency the limit is on the value divided by the base: with 1
    // already entered, 65534 passes and 65535 fails. Bandwidth 1572864 is 1.5 MiB and so not
    // aligned. An initiator of 127 passes although no such node exists, because only its range is
    // checked at this point.
    const Case cases[] = {
        // Nodes.
        {{"node,nodeid=128"}, "Max number of NUMA nodes reached: 128"},
        {{"node,nodeid=1", "node,nodeid=1"}, "Duplicate NUMA nodeid: 1"},
        {{"node,initiator=0"},
         "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it with -machine "
         "hmat=on before using any of hmat specific options"},
        {{"node,initiator=128"}, "The initiator id 128 expects an integer between 0 and 127", true},
        {{"node,initiator=127"}, "", true},
        {{"node,cpus=4"}, "CPU index (4) should be smaller than maxcpus (4)"},
        {{"node,cpus=3"}, ""},
        {{"node,cpus=0", "node,cpus=0"}, "CPU is already assigned to node-id: 0"},
        {{"node,mem=64"}, "Parameter -numa node,mem is not supported by this machine type"},
        {{"node,mem=64"}, "", false, TYPE_NUMA_MEM_TEST_MACHINE},
        {{"node,mem=17592186044416"},
         "could not parse memory size '17592186044416': Numerical result out of range",
         false,
         TYPE_NUMA_MEM_TEST_MACHINE},
        {{"node,memdev=m0", "node,mem=64"},
         "numa configuration should use either mem= or memdev=,mixing both is not allowed",
         false,
         TYPE_NUMA_MEM_TEST_MACHINE},
        {{"node,mem=64", "node,memdev=m0"},
         "numa configuration should use either mem= or memdev=,mixing both is not allowed",
         false,
         TYPE_NUMA_MEM_TEST_MACHINE},
        {{"node,memdev=nothere"}, "memdev=nothere is ambiguous"},
        // Distances.
        {{"node", "dist,src=128,dst=0,val=20"},
         "Parameter 'src' expects an integer between 0 and 127"},
        {{"node", "dist,src=128,dst=200,val=20"},
         "Parameter 'src' expects an integer between 0 and 127"},
        {{"node", "dist,src=0,dst=128,val=20"},
         "Parameter 'dst' expects an integer between 0 and 127"},
        {{"node", "dist,src=0,dst=1,val=20"},
         "Source/Destination NUMA node is missing. Please use '-numa node' option to declare it "
         "first."},
        {{"node", "node", "dist,src=0,dst=1,val=9"},
         "NUMA distance (9) is invalid, it shouldn't be less than 10."},
        {{"node", "dist,src=0,dst=0,val=20"}, "Local distance of node 0 should be 10."},
        {{"node", "dist,src=0,dst=0,val=10"}, ""},
        // CPUs.
        {{"node", "cpu,socket-id=0"}, "Missing mandatory node-id property"},
        {{"node", "cpu,node-id=5"},
         "Invalid node-id=5, NUMA node must be defined with -numa node,nodeid=ID before it's used "
         "with -numa cpu,node-id=ID"},
        {{"node", "cpu,node-id=200"},
         "Invalid node-id=200, NUMA node must be defined with -numa node,nodeid=ID before it's "
         "used with -numa cpu,node-id=ID"},
        {{"node", "cpu,node-id=0,die-id=0"}, "die-id is not supported"},
        {{"node", "cpu,node-id=0,module-id=0"}, "module-id is not supported"},
        {{"node", "cpu,node-id=0,cluster-id=0"}, "cluster-id is not supported"},
        // The thread check comes first, the die check last.
        {{"node", "cpu,node-id=0,die-id=0,module-id=0"}, "module-id is not supported"},
        {{"node", "cpu,node-id=0,socket-id=7"}, "no match found"},
        {{"node", "cpu,node-id=0,socket-id=1"}, ""},
        {{"node", "node", "cpu,node-id=0,socket-id=1", "cpu,node-id=1,core-id=1"},
         "CPU is already assigned to node-id: 0"},
        // HMAT latency and bandwidth.
        {{"node,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                         "data-type=access-latency,latency=5"},
         "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it with -machine "
         "hmat=on before using any of hmat specific options"},
        {{"node,cpus=0", "hmat-lb,initiator=1,target=0,hierarchy=memory,"
                         "data-type=access-latency,latency=5"},
         "Invalid initiator=1, it should be less than 1",
         true},
        {{"node,cpus=0", "hmat-lb,initiator=0,target=1,hierarchy=memory,"
                         "data-type=access-latency,latency=5"},
         "Invalid target=1, it should be less than 1",
         true},
        {{"node,cpus=0", "node",
          "hmat-lb,initiator=1,target=0,hierarchy=memory,"
          "data-type=access-latency,latency=5"},
         "Invalid initiator=1, it isn't an initiator proximity domain",
         true},
        {{"node,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                         "data-type=access-latency"},
         "Missing 'latency' option",
         true},
        {{"node,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                         "data-type=read-latency,latency=5,bandwidth=1M"},
         "Invalid option 'bandwidth' since the data type is latency",
         true},
        {{"node,cpus=0",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=write-latency,latency=5",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=write-latency,latency=6"},
         "Duplicate configuration of the latency for initiator=0 and target=0",
         true},
        {{"node,cpus=0", "node",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=1",
          "hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-latency,"
          "latency=65535"},
         "Latency 65535 between initiator=0 and target=1 should not differ from previously "
         "entered min or max values on more than 65534",
         true},
        {{"node,cpus=0", "node",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=1",
          "hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-latency,"
          "latency=65534"},
         "",
         true},
        {{"node,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                         "data-type=access-bandwidth"},
         "Missing 'bandwidth' option",
         true},
        {{"node,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                         "data-type=read-bandwidth,bandwidth=1M,latency=3"},
         "Invalid option 'latency' since the data type is bandwidth",
         true},
        {{"node,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                         "data-type=write-bandwidth,bandwidth=1572864"},
         "Bandwidth 1572864 between initiator=0 and target=0 should be 1MB aligned",
         true},
        {{"node,cpus=0",
          "hmat-lb,initiator=0,target=0,hierarchy=first-level,data-type=access-bandwidth,"
          "bandwidth=1M",
          "hmat-lb,initiator=0,target=0,hierarchy=first-level,data-type=access-bandwidth,"
          "bandwidth=2M"},
         "Duplicate configuration of the bandwidth for initiator=0 and target=0",
         true},
        // 1 MiB and 128 GiB span 18 bits.
        {{"node,cpus=0", "node",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,"
          "bandwidth=1M",
          "hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-bandwidth,"
          "bandwidth=128G"},
         "Bandwidth 137438953472 between initiator=0 and target=1 should not differ from "
         "previously entered values on more than 65534",
         true},
        // 65535 MiB alone: 16 bits but the value itself too big.
        {{"node,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                         "data-type=access-bandwidth,bandwidth=65535M"},
         "Bandwidth 68718428160 between initiator=0 and target=0 should not differ from "
         "previously entered values on more than 65534",
         true},
        {{"node,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                         "data-type=access-bandwidth,bandwidth=65534M"},
         "",
         true},
        // Side caches.
        {{"node,cpus=0", "hmat-cache,node-id=1,size=1K,level=1,associativity=direct,"
                         "policy=write-back,line=8"},
         "Invalid node-id=1, it should be less than 1",
         true},
        {{"node,cpus=0",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=5",
          "hmat-cache,node-id=0,size=1K,level=1,associativity=direct,policy=write-back,line=8"},
         "The latency and bandwidth information of node-id=0 should be provided before memory "
         "side cache attributes",
         true},
    };
    for (const Case &c : cases) {
        // The whole option sequence goes into the trace, so a failure shows which row caused it.
        std::string trace;
        for (const char *o : c.opts) {
            trace += std::string(" -numa ") + o;
        }
        SCOPED_TRACE(trace);
        // SetUp runs once for the test, not once per row, so each row has to clear the globals
        // itself or the node count would carry on from the row before.
        numa_reset_globals();
        make(c.type, c.hmat);
        add_backend("m0", 64 * MiB);
        // Writing the bound as i + 1 keeps the unsigned size from wrapping. These texts are only
        // preparation: if one is refused, the assertion leaves the test and TearDown releases the
        // machine and backend still recorded.
        for (size_t i = 0; i + 1 < c.opts.size(); i++) {
            ASSERT_EQ(apply(c.opts[i]), "") << c.opts[i];
        }
        EXPECT_EQ(apply(c.opts.back()), c.error);
        // Each row adds its own "m0", so the old one has to leave the tree first. Clearing the
        // vector and nulling ms afterwards stops TearDown from releasing the same objects a second
        // time.
        for (Object *o : backends) {
            object_unparent(o);
        }
        backends.clear();
        object_unref(OBJECT(ms));
        ms = nullptr;
    }
}

TEST_F(NumaTest, MachineWithoutNumaStateRefusesEveryKind)
{
    make(TYPE_NO_NUMA_TEST_MACHINE);
    EXPECT_EQ(ms->numa_state, nullptr);
    EXPECT_FALSE(object_property_find(OBJECT(ms), "hmat"));
    // Node 0 was never declared, yet the dist and cpu texts get the machine-type message too. That
    // check must therefore come before any look at the nodes.
    for (const char *o : {"node", "dist,src=0,dst=0,val=10", "cpu,node-id=0"}) {
        EXPECT_EQ(apply(o), "NUMA is not supported by this machine-type") << o;
    }
}

TEST_F(NumaTest, NodesWithoutIdsTakeTheNextNumbers)
{
    make();
    ASSERT_EQ(apply("node"), "");
    ASSERT_EQ(apply("node"), "");
    EXPECT_EQ(ns()->num_nodes, 2);
    // This global is one more than the highest id, not a count: it is 2 for nodes 0 and 1, and 6
    // once node 5 exists.
    EXPECT_EQ(max_numa_nodeid, 2);
    EXPECT_TRUE(ns()->nodes[0].present);
    EXPECT_TRUE(ns()->nodes[1].present);
    // Without HMAT or an initiator= option nothing fills this in.
    EXPECT_EQ(ns()->nodes[1].initiator, NUMA_NODE_UNASSIGNED);
    // A later id-less node after an explicit high one takes the count.
    ASSERT_EQ(apply("node,nodeid=5"), "");
    EXPECT_EQ(max_numa_nodeid, 6);
    ASSERT_EQ(apply("node"), "");
    // Nodes 0, 1 and 5 make a count of three, so the new node becomes 3 and not 6. The ids may
    // have gaps at this stage; completion is what refuses them.
    EXPECT_TRUE(ns()->nodes[3].present);
    EXPECT_EQ(ns()->num_nodes, 4);
}

TEST_F(NumaTest, NodeMemoryFromMemAndMemdev)
{
    make(TYPE_NUMA_MEM_TEST_MACHINE);
    // A number without a suffix is in MiB, so 64 gives 64 MiB, while 1G is taken with its own unit
    // and gives 1024 MiB.
    ASSERT_EQ(apply("node,mem=64"), "");
    ASSERT_EQ(apply("node,mem=1G"), "");
    EXPECT_EQ(ns()->nodes[0].node_mem, uint64_t(64 * MiB));
    EXPECT_EQ(ns()->nodes[1].node_mem, uint64_t(1024 * MiB));
    EXPECT_TRUE(have_mem);
    EXPECT_TRUE(numa_uses_legacy_mem());

    // The second half needs a fresh start: after "mem=", a "memdev=" node would be refused as
    // mixing the two. The old machine must be released before make overwrites ms, since TearDown
    // sees only the last one.
    numa_reset_globals();
    object_unref(OBJECT(ms));
    make();
    add_backend("m1", 32 * MiB);
    ASSERT_EQ(apply("node,memdev=m1"), "");
    // No size appears in the option; the node takes it from the backend.
    EXPECT_EQ(ns()->nodes[0].node_mem, uint64_t(32 * MiB));
    EXPECT_EQ(ns()->nodes[0].node_memdev, MEMORY_BACKEND(backends[0]));
    EXPECT_FALSE(numa_uses_legacy_mem());
}

TEST_F(NumaTest, CpusGoToTheirNodeAndHmatMakesThemInitiators)
{
    make(TYPE_NUMA_TEST_MACHINE, true);
    // A repeated key adds to the set, so both CPU 1 and CPU 2 go to node 0.
    ASSERT_EQ(apply("node,cpus=1,cpus=2"), "");
    ASSERT_EQ(apply("node"), "");
    // Socket 1 with core 1 matches slot 3 alone. Leaving out core-id would have matched slot 2 as
    // well, which already belongs to node 0.
    ASSERT_EQ(apply("cpu,node-id=1,socket-id=1,core-id=1"), "");
    const CPUArchIdList *l = ms->possible_cpus;
    EXPECT_FALSE(l->cpus[0].props.has_node_id);
    EXPECT_EQ(l->cpus[1].props.node_id, 0);
    EXPECT_EQ(l->cpus[2].props.node_id, 0);
    EXPECT_EQ(l->cpus[3].props.node_id, 1);
    EXPECT_TRUE(ns()->nodes[0].has_cpu);
    // Neither node named an initiator; with HMAT on, a node becomes its own as soon as it gets a
    // CPU, whether through "node,cpus=" or through "cpu".
    EXPECT_EQ(ns()->nodes[0].initiator, 0);
    EXPECT_EQ(ns()->nodes[1].initiator, 1);
    // A node whose declared initiator is another node cannot hold CPUs.
    ASSERT_EQ(apply("node,initiator=0"), "");
    EXPECT_EQ(apply("cpu,node-id=2,socket-id=0,core-id=0"),
              "The initiator of CPU NUMA node 2 should be itself (got 0)");
}

TEST_F(NumaTest, LatencyBaseAndRange)
{
    make(TYPE_NUMA_TEST_MACHINE, true);
    ASSERT_EQ(apply("node,cpus=0"), "");
    ASSERT_EQ(apply("node,cpus=1"), "");
    ASSERT_EQ(apply("hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,"
                    "latency=10"),
              "");
    HMAT_LB_Info *lb =
        ns()->hmat_lb[HMAT_LB_MEMORY_HIERARCHY_MEMORY][HMAT_LB_DATA_TYPE_ACCESS_LATENCY];
    // The table appears with the first matching option. It is updated in place, so this pointer is
    // used again after the later options.
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(lb->base, 10u);
    EXPECT_EQ(lb->range_bitmap, 0u);
    ASSERT_EQ(apply("hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-latency,"
                    "latency=1000"),
              "");
    EXPECT_EQ(lb->base, 10u);
    // The range is the largest latency in units of the base: 1000 / 10 = 100. A lone first entry
    // leaves it at 0, as checked above.
    EXPECT_EQ(lb->range_bitmap, 100u);
    // The length is asserted first because g_array_index does no bounds check.
    ASSERT_EQ(lb->list->len, 2u);
    EXPECT_EQ(g_array_index(lb->list, HMAT_LB_Data, 1).data, 1000u);
    EXPECT_EQ(g_array_index(lb->list, HMAT_LB_Data, 1).target, 1);
    // The flag is recorded on the target, node 1, not on the initiator. Side caches later depend
    // on it.
    EXPECT_EQ(ns()->nodes[1].lb_info_provided, HMAT_LB_INFO_LATENCY);
    // A zero latency is recorded but changes neither base nor range.
    ASSERT_EQ(apply("hmat-lb,initiator=1,target=0,hierarchy=memory,data-type=access-latency,"
                    "latency=0"),
              "");
    EXPECT_EQ(lb->base, 10u);
    EXPECT_EQ(lb->list->len, 3u);
    // Another table starts with its own base.
    ASSERT_EQ(apply("hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=read-latency,"
                    "latency=300"),
              "");
    // The base is a power of ten that divides the latencies entered: 300 gives 100. The base of 10
    // in the access-latency table has no influence here.
    EXPECT_EQ(ns()->hmat_lb[0][HMAT_LB_DATA_TYPE_READ_LATENCY]->base, 100u);
    EXPECT_EQ(ns()->hmat_lb[0][HMAT_LB_DATA_TYPE_READ_LATENCY]->range_bitmap, 0u);
}

// The tables give the latency unit in picoseconds in 64 bits: the unit
// stays at most 1e16 ns, however large the latency, and every latency
// still compresses into 16 bits.
TEST_F(NumaTest, LatencyBaseFitsTheTablesInPicoseconds)
{
    make(TYPE_NUMA_TEST_MACHINE, true);
    ASSERT_EQ(apply("node,cpus=0"), "");
    ASSERT_EQ(apply("node"), "");
    // Pairs a latency with the base expected when it is the only entry of its table.
    struct Row {
        const char *latency;
        uint64_t base;
    } rows[] = {
        {"10000000000000000", 10000000000000000ULL},    // 1e16: exactly the largest
        {"200000000000000000", 10000000000000000ULL},   // 2e17
        {"18000000000000000000", 10000000000000000ULL}, // 1.8e19, near the top of 64 bits
    };
    int type = 0;
    // Each row uses another data type and so a fresh table; repeating the same initiator and
    // target in one table would be refused as a duplicate. The type number also indexes hmat_lb,
    // so the names must stay in the order of the data-type constants, and a fourth row would need
    // a fourth name.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.latency);
        static const char *types[] = {"access-latency", "read-latency", "write-latency"};
        std::string o = std::string("hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=") +
                        types[type] + ",latency=" + r.latency;
        ASSERT_EQ(apply(o.c_str()), "");
        HMAT_LB_Info *lb = ns()->hmat_lb[HMAT_LB_MEMORY_HIERARCHY_MEMORY][type];
        EXPECT_EQ(lb->base, r.base);
        // A base of 1e16 times 1000 is 1e19, which fits in 64 bits; the next power of ten would
        // give 1e20, which does not.
        EXPECT_LE(lb->base, UINT64_MAX / 1000);
        // With the capped base, 2e17 compresses to 20 and 1.8e19 to 1800, both far below the
        // limit.
        EXPECT_LT(strtoull(r.latency, nullptr, 10) / lb->base, 65535u);
        type++;
    }
}

TEST_F(NumaTest, BandwidthBaseAndBitmap)
{
    make(TYPE_NUMA_TEST_MACHINE, true);
    ASSERT_EQ(apply("node,cpus=0"), "");
    ASSERT_EQ(apply("node"), "");
    ASSERT_EQ(apply("hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,"
                    "bandwidth=4M"),
              "");
    HMAT_LB_Info *lb = ns()->hmat_lb[0][HMAT_LB_DATA_TYPE_ACCESS_BANDWIDTH];
    EXPECT_EQ(lb->base, uint64_t(4 * MiB));
    EXPECT_EQ(lb->range_bitmap, uint64_t(4 * MiB));
    ASSERT_EQ(apply("hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-bandwidth,"
                    "bandwidth=3M"),
              "");
    // The bitmap is the OR of the bandwidths, and the base is its lowest set bit. 4 MiB alone
    // gives 4 for both; adding 3 MiB gives binary 100 | 011 = 111, so the bitmap becomes 7 MiB and
    // the base drops to 1 MiB.
    EXPECT_EQ(lb->base, uint64_t(1 * MiB));
    EXPECT_EQ(lb->range_bitmap, uint64_t(7 * MiB));
    EXPECT_EQ(ns()->nodes[1].lb_info_provided, HMAT_LB_INFO_BANDWIDTH);
}

TEST_F(NumaTest, SideCacheLevelsGrowWithTheLevel)
{
    make(TYPE_NUMA_TEST_MACHINE, true);
    ASSERT_EQ(apply("node,cpus=0"), "");
    // Latency and bandwidth must both be known for the node before a cache is accepted, hence the
    // two entries before the first cache.
    ASSERT_EQ(apply("hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,"
                    "latency=5"),
              "");
    ASSERT_EQ(apply("hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,"
                    "bandwidth=1M"),
              "");
    // Only level and size vary between the calls; the other attributes stay fixed, so each refusal
    // below comes from one of these two.
    auto cache = [&](int level, const char *size) {
        std::string o = std::string("hmat-cache,node-id=0,size=") + size +
                        ",level=" + std::to_string(level) +
                        ",associativity=direct,policy=write-back,line=8";
        return apply(o.c_str());
    };
    EXPECT_EQ(cache(0, "1K"),
              "Invalid level=0, it should be larger than 0 and less than or equal to 3");
    EXPECT_EQ(cache(4, "1K"),
              "Invalid level=4, it should be larger than 0 and less than or equal to 3");
    // Level 2 is refused while level 1 is missing, whatever its size, because sizes are compared
    // with the level below.
    EXPECT_EQ(cache(2, "8K"), "Cache level=1 shall be defined first");
    ASSERT_EQ(cache(1, "4K"), "");
    EXPECT_EQ(cache(1, "4K"),
              "Duplicate configuration of the side cache for node-id=0 and level=1");
    // An equal size is not enough, the larger level must be strictly larger. The refused cache
    // leaves nothing behind, or the 8K attempt that follows would be reported as a duplicate.
    EXPECT_EQ(cache(2, "4K"),
              "Invalid size=4096, the size of level=2 should be larger than the size(4096) of "
              "level=1");
    ASSERT_EQ(cache(2, "8K"), "");
    ASSERT_NE(ns()->hmat_cache[0][2], nullptr);
    EXPECT_EQ(ns()->hmat_cache[0][2]->size, 8192u);
    EXPECT_EQ(ns()->hmat_cache[0][2]->line, 8);
    ASSERT_EQ(cache(3, "16K"), "");
}

TEST_F(NumaTest, CompletionFillsDistances)
{
    make();
    ASSERT_EQ(apply("node"), "");
    ASSERT_EQ(apply("node"), "");
    // Not the default remote distance (20): the filled value is copied.
    ASSERT_EQ(apply("dist,src=0,dst=1,val=25"), "");
    // One of four distances is given. Completion sets both local ones to 10 and copies 25 from
    // 0-to-1 into 1-to-0.
    numa_complete_configuration(ms);
    EXPECT_EQ(ns()->nodes[0].distance[0], 10);
    EXPECT_EQ(ns()->nodes[0].distance[1], 25);
    EXPECT_EQ(ns()->nodes[1].distance[0], 25);
    EXPECT_EQ(ns()->nodes[1].distance[1], 10);
}

TEST_F(NumaTest, CompletionKeepsAGivenAsymmetricTable)
{
    make();
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(apply("node"), "");
    }
    ASSERT_EQ(apply("dist,src=0,dst=1,val=20"), "");
    ASSERT_EQ(apply("dist,src=1,dst=0,val=30"), "");
    // With both directions given, completion must not mirror either over the other; it only adds
    // the local distances.
    numa_complete_configuration(ms);
    EXPECT_EQ(ns()->nodes[0].distance[1], 20);
    EXPECT_EQ(ns()->nodes[1].distance[0], 30);
    EXPECT_EQ(ns()->nodes[1].distance[1], 10);
}

using NumaDeathTest = NumaTest;

TEST_F(NumaDeathTest, CompletionRefusals)
{
    // The message is matched as a regular expression, which is why literal parentheses in the
    // table are escaped.
    struct Case {
        std::vector<const char *> opts;
        uint64_t ram;
        const char *message;
    };
    // With only node 3 declared, the message names 2 and not 0, so the search for gaps runs
    // downward from the highest id. In the memory row, 64 MiB + 8192 is 0x4002000 against
    // 0x4000000 of node memory. The last row differs between 0-to-1 (20) and 1-to-0 (30), so the
    // missing distances from node 2 may no longer be filled by mirroring.
    const Case cases[] = {
        {{"node,nodeid=3"}, 0, "numa: Node ID missing: 2"},
        {{"node,nodeid=0", "node,nodeid=2"}, 0, "numa: Node ID missing: 1"},
        {{"node,memdev=m0"},
         64 * MiB + 8192,
         "total memory for NUMA nodes \\(0x4000000\\) should equal RAM size \\(0x4002000\\)"},
        {{"node", "node", "node", "dist,src=0,dst=1,val=20"},
         0,
         "The distance between node 0 and 2 is missing, at least one distance value between "
         "each nodes should be provided."},
        {{"node", "node", "node", "dist,src=0,dst=1,val=20", "dist,src=1,dst=0,val=30",
          "dist,src=0,dst=2,val=20", "dist,src=1,dst=2,val=20"},
         0,
         "At least one asymmetrical pair of distances is given, please provide distances for "
         "both directions of all node pairs."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A refusal here ends the process, so the whole configuration is built in the child. The
        // parent's ms stays null and its TearDown has nothing to release.
        EXPECT_EXIT(
            {
                numa_reset_globals();
                make();
                add_backend("m0", 64 * MiB);
                for (const char *o : c.opts) {
                    // Status 99 keeps a failed preparation apart from the expected status 1.
                    if (apply(o) != "") {
                        exit(99);
                    }
                }
                ms->ram_size = c.ram;
                numa_complete_configuration(ms);
                exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(NumaTest, DefaultCpuMappingFollowsTheBoard)
{
    make();
    ASSERT_EQ(apply("node"), "");
    ASSERT_EQ(apply("node"), "");
    // Completion has to come before the CPU step, which maps slots to nodes that must be final by
    // then.
    numa_complete_configuration(ms);
    // Only the CPU step is captured. A board default that covers all slots must not produce the
    // partial-mapping warning.
    testing::internal::CaptureStderr();
    machine_numa_finish_cpu_init(ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const CPUArchIdList *l = ms->possible_cpus;
    // Socket 0 on node 0, socket 1 on node 1.
    const int64_t want[kSlots] = {0, 0, 1, 1};
    for (int i = 0; i < kSlots; i++) {
        EXPECT_TRUE(l->cpus[i].props.has_node_id);
        EXPECT_EQ(l->cpus[i].props.node_id, want[i]) << i;
    }
}

TEST_F(NumaTest, PartialCpuMappingWarnsAndUsesNodeZero)
{
    make();
    ASSERT_EQ(apply("node"), "");
    // Assigning a single CPU is enough to switch off the board's default mapping for all the
    // others.
    ASSERT_EQ(apply("node,cpus=3"), "");
    numa_complete_configuration(ms);
    testing::internal::CaptureStderr();
    machine_numa_finish_cpu_init(ms);
    std::string err = testing::internal::GetCapturedStderr();
    // The three unassigned slots are listed with only the ids they have; no cluster id shows up,
    // since this board does not set one.
    EXPECT_NE(err.find("CPU(s) not present in any NUMA nodes: CPU 0 [socket-id: 0, core-id: 0, "
                       "thread-id: 0], CPU 1 [socket-id: 0, core-id: 1, thread-id: 0], CPU 2 "
                       "[socket-id: 1, core-id: 0, thread-id: 0]\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("All CPU(s) up to maxcpus should be described in NUMA config, ability to "
                       "start up with partial NUMA mappings is obsoleted and will be removed in "
                       "future"),
              std::string::npos);
    const CPUArchIdList *l = ms->possible_cpus;
    EXPECT_EQ(l->cpus[0].props.node_id, 0);
    // Slot 2 is on socket 1, which the board's default would send to node 1. Node 0 shows that the
    // fallback does not ask the board.
    EXPECT_EQ(l->cpus[2].props.node_id, 0);
    EXPECT_EQ(l->cpus[3].props.node_id, 1);
}

TEST_F(NumaTest, ClusterSplitOverNodesWarns)
{
    make(TYPE_NUMA_CLUSTER_TEST_MACHINE);
    ASSERT_EQ(apply("node"), "");
    ASSERT_EQ(apply("node"), "");
    // Slots 0 and 1 share socket 0 and cluster 0, and these two options put them on different
    // nodes, which is what triggers the warning.
    ASSERT_EQ(apply("cpu,node-id=0,socket-id=0,core-id=0"), "");
    ASSERT_EQ(apply("cpu,node-id=1,socket-id=0,core-id=1"), "");
    // Without a core-id the option matches both slots of socket 1, so that socket stays whole. It
    // also completes the mapping, which keeps the partial-mapping warning out of the output.
    ASSERT_EQ(apply("cpu,node-id=1,socket-id=1"), "");
    numa_complete_configuration(ms);
    testing::internal::CaptureStderr();
    machine_numa_finish_cpu_init(ms);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CPU-0 and CPU-1 in socket-0-cluster-0 have been associated with node-0 "
                       "and node-1 respectively. It can cause OSes like Linux to misbehave"),
              std::string::npos)
        << err;
    // Socket 1 is on one node: one warning only.
    EXPECT_EQ(err.find("CPU-2"), std::string::npos) << err;
}

TEST_F(NumaDeathTest, HmatInitiatorChecksAtTheEnd)
{
    // Node 0 takes all four CPUs, so node 2 has none and cannot serve as initiator for node 1.
    // Node 1 names node 2 before it is declared, so this can be judged only once all the options
    // are in. Reaching exit(0) would mean the bad initiator was accepted.
    EXPECT_EXIT(
        {
            make(TYPE_NUMA_TEST_MACHINE, true);
            apply("node,cpus=0-3");
            apply("node,initiator=2");
            apply("node");
            numa_complete_configuration(ms);
            machine_numa_finish_cpu_init(ms);
            exit(0);
        },
        testing::ExitedWithCode(1), "The initiator of NUMA node 1 is invalid");
}

TEST_F(NumaTest, CpuPrePlugFollowsTheSlot)
{
    make();
    ASSERT_EQ(apply("node"), "");
    ASSERT_EQ(apply("node,cpus=2"), "");
    // The CPU completion step is left out on purpose: it would put slot 0 on node 0, and the last
    // part of this test needs a slot without a node.
    const CPUArchIdList *l = ms->possible_cpus;
    Object *dev = object_new(TYPE_NUMA_TEST_DEVICE);
    Error *err = nullptr;
    // The device starts with -1, so it takes over the slot's node. CPU 2 was given to the second
    // node, hence 1.
    numa_cpu_pre_plug(&l->cpus[2], DEVICE(dev), &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(object_property_get_int(dev, "node-id", &error_abort), 1);
    // Another node than the slot's.
    object_property_set_int(dev, "node-id", 0, &error_abort);
    // A node id that is already set is compared, not overwritten: 0 against the slot's 1 is an
    // error.
    numa_cpu_pre_plug(&l->cpus[2], DEVICE(dev), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "invalid node-id, must be 1");
    error_free(err);
    // The variable has to be null again before it is passed on, both for the callee to report into
    // it and for the check below to mean anything.
    err = nullptr;
    // A slot without a node leaves an unset node-id alone.
    object_property_set_int(dev, "node-id", -1, &error_abort);
    numa_cpu_pre_plug(&l->cpus[0], DEVICE(dev), &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(object_property_get_int(dev, "node-id", &error_abort), -1);
    object_unref(dev);
}

TEST_F(NumaTest, NodeMemoryForTheListing)
{
    make();
    add_backend("m0", 64 * MiB);
    add_backend("m1", 32 * MiB);
    ASSERT_EQ(apply("node,memdev=m0"), "");
    ASSERT_EQ(apply("node,memdev=m1"), "");
    // One entry per node, indexed by node id. The query is given no length, so the array must have
    // room for every configured node.
    NumaNodeMem mem[2] = {};
    query_numa_node_mem(mem, ms);
    EXPECT_EQ(mem[0].node_mem, uint64_t(64 * MiB));
    EXPECT_EQ(mem[1].node_mem, uint64_t(32 * MiB));
    // No memory was plugged in after configuration, so the plugged part stays zero while node_mem
    // holds the backend's size.
    EXPECT_EQ(mem[1].node_plugged_mem, 0u);
}

TEST_F(NumaDeathTest, SetNumaNodeOnlyBeforeTheBoard)
{
    // The child sets current_machine because the command takes no machine argument. Each failed
    // check ORs its own value into the status, so it ends at 0 only if all of them hold. The first
    // call must succeed and add one node.
    EXPECT_EXIT(
        {
            make();
            current_machine = ms;
            NumaOptions opts = {};
            opts.type = NUMA_OPTIONS_TYPE_NODE;
            Error *err = nullptr;
            zmp_set_numa_node(&opts, &err);
            int status = err ? 10 : 0;
            status |= ms->numa_state->num_nodes == 1 ? 0 : 20;
            error_free(err);
            err = nullptr;
            for (MachineInitPhase p : {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED,
                                       PHASE_LATE_BACKENDS_CREATED, PHASE_MACHINE_INITIALIZED}) {
                // The phases are passed one after another up to the initialised board. They are
                // process-wide, another reason for using a child.
                phase_advance(p);
            }
            zmp_set_numa_node(&opts, &err);
            if (!err || std::string(error_get_pretty(err)) !=
                            "The command is permitted only before the machine has been created") {
                // A missing error counts as a failure just like a wrong text. The node count is
                // checked again afterwards, since the refused call must not have added a second
                // node.
                status |= 40;
            }
            error_free(err);
            status |= ms->numa_state->num_nodes == 1 ? 0 : 80;
            exit(status);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
