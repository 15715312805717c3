// The PCI listings built from live buses: "query-pci" as JSON (checked by
// python3 as a management client reads it), the "info pci" text and the
// device-tree lines.
#include "pci-fixture.h"
#include "monitor/hmp.h"
#include "hw/pci/pci_bridge.h"
#include "test-util.h"
#include "zapi/zapi-commands-pci.h"
#include "zapi/zapi-types-pci.h"
#include "zapi/zapi-visit-pci.h"
#include "zapi/zobject-output-visitor.h"
#include "zapi/visitor.h"
#include "zobject/json-writer.h"

#include <fstream>

// These tests build one small PCI topology and check that three renderings of it agree: the query
// result as JSON, the monitor text and the device-tree lines. SetUp plugs two functions and a
// bridge into the host bus and one more function behind the bridge, then programs registers
// through configuration cycles as firmware would. Each test reads that shared topology through a
// different path, and one reprograms the bridge first. TearDown unplugs everything, so the tests
// don't depend on each other's order.
class PciQueryTest : public PciTest
{
  protected:
    // The base SetUp must run first, because it provides the host bus that the devices and
    // configuration cycles here use. The bridge has to be realized before the last function is
    // created, since that function plugs into the bridge's secondary bus.
    void SetUp() override
    {
        PciTest::SetUp();
        bars = add_ok(TYPE_TEST_PCI_FN_BARS, PCI_DEVFN(3, 0));
        cfg_write(PCI_DEVFN(3, 0), PCI_BASE_ADDRESS_0, 0xfebf1000, 4);
        // Only memory decoding is turned on, so BAR 0 is listed with its address while the I/O BAR
        // 1 stays unmapped. BAR 2 and BAR 6 are never given an address and also show as unmapped.
        cfg_write(PCI_DEVFN(3, 0), PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
        cfg_write(PCI_DEVFN(3, 0), PCI_INTERRUPT_LINE, 11, 1);
        smbus = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(4, 0));
        // The class code is read-only to configuration writes, so it is stored straight into the
        // configuration space.
        pci_set_word(smbus->config + PCI_CLASS_DEVICE, 0x0c05);

        DeviceState *b = zdev_new(TYPE_TEST_PCI_BRIDGE_FN);
        b->id = g_strdup("br0");
        EXPECT_TRUE(object_property_set_int(OBJECT(b), "addr", PCI_DEVFN(0x1e, 0), &error_abort));
        zdev_realize_and_unref(b, BUS(host->bus), &error_abort);
        bridge = PCI_BRIDGE(b);
        // One dword covers four byte registers, lowest first: primary 0x00, secondary 0x01,
        // subordinate 0x01, latency timer 0x00. This makes the bus behind the bridge number 1.
        cfg_write(PCI_DEVFN(0x1e, 0), PCI_PRIMARY_BUS, 0x00010100, 4);
        // The low half is the memory base, 0xfe00, and the high half the limit, 0xfe1f. Their low
        // four bits don't count and the window has 1 MB granularity, giving 0xfe000000 to
        // 0xfe1fffff.
        cfg_write(PCI_DEVFN(0x1e, 0), PCI_MEMORY_BASE, 0xfe1ffe00, 4);

        DeviceState *c = zdev_new(TYPE_TEST_PCI_FN);
        EXPECT_TRUE(object_property_set_int(OBJECT(c), "addr", PCI_DEVFN(1, 0), &error_abort));
        zdev_realize_and_unref(c, BUS(&bridge->sec_bus), &error_abort);
        behind = PCI_DEVICE(c);
        pci_set_word(behind->config + PCI_CLASS_DEVICE, 0x1234);
    }
    // Unplugs in reverse order: the function behind the bridge goes before the bridge whose bus
    // holds it, and the base fixture goes last.
    void TearDown() override
    {
        object_unparent(OBJECT(behind));
        remove(&bridge->parent_obj);
        remove(smbus);
        remove(bars);
        PciTest::TearDown();
    }
    // The listing of this test's host bridge (the newest one).
    static std::string query_json()
    {
        PciInfoList *list = zmp_query_pci(&error_abort);
        EXPECT_NE(list, nullptr);
        PciInfoList *first = list->next;
        // Cutting the list after its head makes the visitor emit an array of one host bridge. The
        // tail is linked back before the free below, so the whole list is released.
        list->next = nullptr;
        ZObject *out = nullptr;
        Visitor *v = zobject_output_visitor_new(&out);
        visit_type_PciInfoList(v, nullptr, &list, &error_abort);
        // The output object is available only after the visit is completed, so this comes before
        // the visitor is freed and the result is turned into text.
        visit_complete(v, &out);
        visit_free(v);
        GString *json = zobject_to_json(out);
        zobject_unref(out);
        list->next = first;
        zapi_free_PciInfoList(list);
        std::string text(json->str);
        g_string_free(json, true);
        return text;
    }
    PCIDevice *bars = nullptr, *smbus = nullptr, *behind = nullptr;
    PCIBridge *bridge = nullptr;
};

TEST_F(PciQueryTest, QueryPciJsonAsAClientReadsIt)
{
    std::string path = zuvo_test_tmpdir() + "/query-pci.json";
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before python3 opens it.
    std::ofstream(path) << query_json();
    // Each check prints its name on failure; exit status 0 when all hold.
    static const char script[] = R"PY(
import json, sys
info = json.load(open(sys.argv[1]))
assert len(info) == 1 and info[0]["bus"] == 0, info
devs = {(d["slot"], d["function"]): d for d in info[0]["devices"]}
assert [(d["slot"], d["function"]) for d in info[0]["devices"]] == [(3, 0), (4, 0), (30, 0)], "devfn order"
fn = devs[(3, 0)]
assert fn["class_info"] == {"class": 255}, fn["class_info"]
assert fn["id"] == {"device": 0x11e8, "vendor": 0x1234, "subsystem": 0x1100, "subsystem-vendor": 0x1af4}, fn["id"]
assert fn["irq"] == 11 and fn["irq_pin"] == 1 and fn["zdev_id"] == "", "irq and id"
regions = {r["bar"]: r for r in fn["regions"]}
assert sorted(regions) == [0, 1, 2, 6], sorted(regions)
assert regions[0] == {"bar": 0, "type": "memory", "address": 0xfebf1000, "size": 4096, "prefetch": False, "mem_type_64": False}, regions[0]
assert regions[1] == {"bar": 1, "type": "io", "address": -1, "size": 256}, "io bar has no memory flags: %r" % regions[1]
assert regions[2]["prefetch"] and regions[2]["mem_type_64"] and regions[2]["address"] == -1, regions[2]
assert devs[(4, 0)]["class_info"] == {"desc": "SMBus", "class": 0x0c05}, devs[(4, 0)]["class_info"]
br = devs[(30, 0)]
assert br["zdev_id"] == "br0" and "subsystem" not in br["id"], br["id"]
bus = br["pci_bridge"]["bus"]
assert (bus["number"], bus["secondary"], bus["subordinate"]) == (0, 1, 1), bus
assert bus["memory_range"] == {"base": 0xfe000000, "limit": 0xfe1fffff}, bus["memory_range"]
below = br["pci_bridge"]["devices"]
assert len(below) == 1 and below[0]["bus"] == 1 and below[0]["class_info"] == {"class": 0x1234}, below
)PY";
    const char *argv[] = {"python3", "-c", script, path.c_str(), nullptr};
    g_autofree char *err_text = nullptr;
    gint status = -1;
    // Success here means only that python3 was started; the script's own verdict arrives in the
    // wait status checked next, with the failed assertion's traceback in err_text.
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                             nullptr, nullptr, nullptr, &err_text, &status, nullptr));
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err_text;
}

// The first lookup proves the function is listed while the secondary bus is 1, so its absence
// afterwards comes from the register write alone. The final check shows that the bridge itself is
// still reported.
TEST_F(PciQueryTest, BridgeWithSecondaryZeroListsNoDevices)
{
    // The function behind the bridge is the only one of class 0x1234 (4660).
    EXPECT_NE(query_json().find("\"class\": 4660"), std::string::npos);
    cfg_write(PCI_DEVFN(0x1e, 0), PCI_PRIMARY_BUS, 0, 4);
    std::string json = query_json();
    EXPECT_EQ(json.find("\"class\": 4660"), std::string::npos) << json;
    EXPECT_NE(json.find("\"secondary\": 0"), std::string::npos) << json;
}

// Each expected string spans several lines, so it also fixes their order. The class prints in
// decimal here (0x1234 as 4660), and the function on bus 1 follows directly after its bridge's id
// line.
TEST_F(PciQueryTest, InfoPciTextAndDeviceTreeLines)
{
    g_autofree char *text = pci_info_text();
    std::string t(text);
    // This test's host is listed first (newest first).
    for (const char *line : {
             "  Bus  0, device   3, function 0:\n    Class 0255: PCI device 1234:11e8\n"
             "      PCI subsystem 1af4:1100\n      IRQ 11, pin A\n",
             "      BAR0: 32 bit memory at 0xfebf1000 [0xfebf1fff]\n"
             "      BAR1: I/O (not mapped)\n"
             "      BAR2: 64 bit prefetchable memory (not mapped)\n"
             "      BAR6: 32 bit memory (not mapped)\n      id \"\"\n",
             "    SMBus: PCI device 1234:11e8\n",
             "  Bus  0, device  30, function 0:\n    PCI bridge: PCI device 1b36:0001\n"
             "      BUS 0.\n      secondary bus 1.\n      subordinate bus 1.\n"
             "      IO range [0x0000, 0x0fff]\n"
             "      memory range [0xfe000000, 0xfe1fffff]\n",
             "      id \"br0\"\n  Bus  1, device   1, function 0:\n"
             "    Class 4660: PCI device 1234:11e8\n",
         }) {
        EXPECT_NE(t.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << t;
    }

    // The second argument is the indentation, hence the two leading spaces. The address reads bus
    // 01, slot 01, function 0, and the class is in hexadecimal, unlike in the monitor text.
    g_autofree char *tree = pcibus_dev_text(DEVICE(behind), 2);
    EXPECT_STREQ(tree, "  class Class 1234, addr 01:01.0, pci id 1234:11e8 (sub 1af4:1100)\n");
    g_autofree char *bars_tree = pcibus_dev_text(DEVICE(bars), 0);
    EXPECT_NE(std::string(bars_tree).find("bar 0: mem at 0xfebf1000 [0xfebf1fff]\n"),
              std::string::npos)
        << bars_tree;
    // An unmapped BAR has the all-ones address. Its end is address + size - 1, which for 256 bytes
    // wraps around 64 bits to 0xfe.
    EXPECT_NE(std::string(bars_tree).find("bar 1: i/o at 0xffffffffffffffff [0xfe]\n"),
              std::string::npos)
        << bars_tree;
}

// The child prints the monitor's output to stderr, because that is the stream EXPECT_EXIT matches
// against the pattern. The pattern accepts line ends with or without a carriage return and any
// lines between the bridge and the function behind it.
TEST_F(PciQueryTest, InfoPciThroughTheHumanMonitor)
{
    // The monitor answers once the machine is ready; that phase is
    // process-wide, so the command runs in a child process.
    EXPECT_EXIT(
        {
            for (MachineInitPhase p :
                 {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
                  PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
                // The phases are entered one by one in their order, ending at machine ready.
                phase_advance(p);
            }
            MonitorHMP *mon = monitor_hmp_new_detached();
            handle_hmp_command(mon, "info pci");
            g_autofree char *out = monitor_hmp_take_output(mon);
            fprintf(stderr, "%s", out);
            exit(0);
        },
        testing::ExitedWithCode(0),
        "  Bus  0, device  30, function 0:\r?\n    PCI bridge: PCI device 1b36:0001(.|\r|\n)*"
        "  Bus  1, device   1, function 0:");
}
