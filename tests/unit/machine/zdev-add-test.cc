// Device creation from options and JSON: model names and aliases, bus
// paths, ids and anonymous names, the hot-plug gate, removal, the device
// tree and the model lists.
#include "util/osdep.h"
#include "zdev-add-fixture.h"
#include "hw/core/boards.h"
#include "hw/core/sysbus.h"
#include "system/cpus.h"
#include "system/accel-ops.h"
#include "system/zdev-monitor.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"
#include "util/timer.h"
#include "zapi/zmp-dispatch.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zapi-commands-zdev.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"
#include "util/readline.h"
#include <algorithm>
#include "system/memory-access.h"
#include "system/system.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

class ZDevAddTest : public testing::Test
{
  protected:
    void SetUp() override { zdev_add_fixture_init(); }
};

// Creates a device from JSON; returns its type name or the error.
std::string add_json(const char *json, DeviceState **out = nullptr)
{
    ZDict *opts = zobject_to(ZDict, zobject_from_json(json, &error_abort));
    Error *err = nullptr;
    DeviceState *dev = zdev_device_add_from_zdict(opts, true, &err);
    zobject_unref(opts);
    if (!dev) {
        return "error: " + take_error(err);
    }
    std::string type = object_get_typename(OBJECT(dev));
    if (out) {
        *out = dev;
    } else {
        object_unparent(OBJECT(dev));
    }
    object_unref(OBJECT(dev));
    return type;
}

std::string bus_of(DeviceState *dev)
{
    return dev->parent_bus ? dev->parent_bus->name : "";
}

TEST_F(ZDevAddTest, ModelNamesAndAliases)
{
    struct Case {
        const char *json;
        const char *result;
    } cases[] = {
        {R"({"driver": "ich9-ahci", "bus": "left.0"})", "ich9-ahci"},
        {R"({"driver": "ahci", "bus": "left.0"})", "ich9-ahci"},
        // Only the "-pci" row of the alias is in force for this target.
        {R"({"driver": "virtio-rng", "bus": "left.0"})", "virtio-rng-pci"},
        {R"({"driver": "virtio-9p"})",
         "error: 'virtio-9p' (alias 'virtio-9p-pci') is not a valid device model name"},
        {R"({"driver": "virtio-gpu"})",
         "error: 'virtio-gpu' (alias 'virtio-gpu-pci') is not a valid device model name"},
        {R"({"driver": "nosuch"})", "error: 'nosuch' is not a valid device model name"},
        {R"({"driver": "irq"})", "error: 'irq' is not a valid device model name"},
        {R"({"bus": "left.0"})", "error: Parameter 'driver' is missing"},
        {R"({"driver": "tzdev"})", "error: Parameter 'driver' expects a non-abstract device type"},
        {R"({"driver": "tz-nouser"})", "error: Parameter 'driver' expects a pluggable device type"},
        {R"({"driver": "tbridge1"})",
         "error: Parameter 'driver' expects a dynamic sysbus device type for the machine"},
        {R"({"driver": "ich9-ahci", "bus": "/"})", "error: Device 'ich9-ahci' can't go on System bus"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(add_json(c.json), c.result) << c.json;
    }
    EXPECT_STREQ(zdev_class_get_alias(DEVICE_CLASS(object_class_by_name("virtio-rng-pci"))),
                 "virtio-rng");
    EXPECT_EQ(zdev_class_get_alias(DEVICE_CLASS(object_class_by_name("virtio-rng-device"))),
              nullptr);
}

TEST_F(ZDevAddTest, BusPaths)
{
    std::string long_elem(127, 'b');
    std::string path128 = long_elem + "X";
    struct Case {
        std::string bus;
        std::string result;
        std::string hint;
    } cases[] = {
        {"left.0", "left.0", ""},
        {"left.0//", "left.0", ""},
        {"/br2/right.0", "right.0", ""},
        {"//br2//left.0/", "left.0", ""},
        {"/br2/left.0/nodev", "error: Device 'nodev' not found", "devices at \"left.0\":\n"},
        {"", "error: Bus '' not found", ""},
        {path128, "error: Bus '" + long_elem + "' not found", ""},
        {"/br0", "error: Device 'br0' has no child bus", ""},
        {"/br2", "error: Device 'br2' has multiple child buses",
         "child buses at \"br2\": \"right.0\", \"left.0\"\n"},
        {"/br2/up.0", "error: Bus 'up.0' not found",
         "child buses at \"br2\": \"right.0\", \"left.0\"\n"},
        {"/nosuch", "error: Device 'nosuch' not found",
         "devices at \"main-system-bus\": \"tbridge2\"/\"br2\", \"tbridge1\"/\"br1\", "
         "\"tbridge0\"/\"br0\"\n"},
    };
    for (const Case &c : cases) {
        g_autoptr(ZDict) opts = zdict_new();
        zdict_put_str(opts, "driver", "ich9-ahci");
        zdict_put_str(opts, "bus", c.bus.c_str());
        Error *err = nullptr;
        DeviceState *dev = zdev_device_add_from_zdict(opts, false, &err);
        if (dev) {
            EXPECT_EQ(bus_of(dev), c.result) << c.bus;
            object_unparent(OBJECT(dev));
            object_unref(OBJECT(dev));
            continue;
        }
        std::string hint;
        std::string msg = take_error_hint(err, &hint);
        EXPECT_EQ("error: " + msg, c.result) << c.bus;
        EXPECT_EQ(hint, c.hint) << c.bus;
    }
}

TEST_F(ZDevAddTest, PathThroughAModelAliasAndAFullBus)
{
    // "solo.0" takes one device; br1 stands for it.
    DeviceState *first = nullptr;
    ASSERT_EQ(add_json(R"({"driver": "ahci", "bus": "/br1", "id": "solo-dev"})", &first), "ich9-ahci");
    EXPECT_EQ(bus_of(first), "solo.0");
    EXPECT_EQ(add_json(R"({"driver": "ich9-ahci", "bus": "/br1"})"), "error: Bus '/br1' is full");
    // A device on a bus is found by id, by type name and by alias.
    struct Case {
        const char *path, *elem;
    } cases[] = {
        {"/br1/solo.0/solo-dev", "solo-dev"}, {"solo.0/ich9-ahci", "ich9-ahci"}, {"solo.0/ahci//", "ahci"}};
    for (const Case &c : cases) {
        EXPECT_EQ(
            add_json((std::string(R"({"driver": "ich9-ahci", "bus": ")") + c.path + "\"}").c_str()),
            std::string("error: Device '") + c.elem + "' has no child bus")
            << c.path;
    }
    object_unparent(OBJECT(first));
}

TEST_F(ZDevAddTest, DefaultBusSkipsFullOnes)
{
    // The full "solo.0" (found first, depth first from the newest bridge's
    // sibling) is passed over for a bus with room.
    DeviceState *first = nullptr;
    ASSERT_EQ(add_json(R"({"driver": "ich9-ahci", "bus": "solo.0"})", &first), "ich9-ahci");
    DeviceState *dev = nullptr;
    ASSERT_EQ(add_json(R"({"driver": "ich9-ahci"})", &dev), "ich9-ahci");
    EXPECT_NE(bus_of(dev), "solo.0");
    object_unparent(OBJECT(dev));
    object_unparent(OBJECT(first));
    Error *err = nullptr;
    DeviceClass *dc = DEVICE_CLASS(object_class_by_name("ich9-ahci"));
    const char *saved = dc->bus_type;
    dc->bus_type = "no-such-bus";
    EXPECT_EQ(zdev_find_default_bus(dc, &err), nullptr);
    dc->bus_type = saved;
    EXPECT_EQ(take_error(err), "No 'no-such-bus' bus found for device 'ich9-ahci'");
}

TEST_F(ZDevAddTest, IdsLeaveNoTraceOnFailure)
{
    int peripheral = container_children("peripheral");
    int on_bus = fixture_bus("left.0")->num_children;
    DeviceState *dev = nullptr;
    ASSERT_EQ(add_json(R"({"driver": "ich9-ahci", "bus": "left.0", "id": "snd0"})", &dev), "ich9-ahci");
    EXPECT_EQ(find_device_state("snd0", false, nullptr), dev);
    struct Case {
        const char *json;
        const char *error;
    } cases[] = {
        {R"({"driver": "ich9-ahci", "bus": "left.0", "id": "snd0"})",
         "error: Duplicate device ID 'snd0'"},
        {R"({"driver": "ich9-ahci", "bus": "left.0", "id": "0snd"})", "error: Invalid zdev ID '0snd'"},
        {R"({"driver": "ich9-ahci", "bus": "left.0", "id": "snd1", "level": "x"})",
         "error: Parameter 'level' expects uint64"},
        {R"({"driver": "ich9-ahci", "bus": "left.0", "id": "snd1", "nosuch": 1})",
         "error: Property 'ich9-ahci.nosuch' not found"},
        {R"({"driver": "ich9-ahci", "bus": "left.0", "id": "snd1", "fail": true})",
         "error: realize refused"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(add_json(c.json), c.error) << c.json;
        EXPECT_EQ(container_children("peripheral"), peripheral + 1) << c.json;
        EXPECT_EQ(fixture_bus("left.0")->num_children, on_bus + 1) << c.json;
    }
    EXPECT_EQ(find_device_state("snd1", false, nullptr), nullptr);
    // The properties after driver, bus and id were set.
    EXPECT_EQ(add_json(R"({"driver": "ich9-ahci", "bus": "left.0", "id": "snd2", "level": 9})", &dev),
              "ich9-ahci");
    EXPECT_EQ(object_property_get_uint(OBJECT(dev), "level", &error_abort), 9u);
    for (const char *id : {"snd0", "snd2"}) {
        object_unparent(OBJECT(find_device_state(id, false, &error_abort)));
    }
}

TEST_F(ZDevAddTest, AnonymousDevicesAreNumberedAndFailuresUseANumber)
{
    std::vector<std::string> names;
    for (const char *json : {
             R"({"driver": "ich9-ahci", "bus": "left.0"})",
             R"({"driver": "ich9-ahci", "bus": "left.0", "fail": true})",
             R"({"driver": "ich9-ahci", "bus": "left.0"})",
         }) {
        DeviceState *dev = nullptr;
        if (add_json(json, &dev) == "ich9-ahci") {
            names.push_back(object_get_canonical_path_component(OBJECT(dev)));
            object_unparent(OBJECT(dev));
        }
    }
    ASSERT_EQ(names.size(), 2u);
    unsigned a, b;
    ASSERT_EQ(sscanf(names[0].c_str(), "device[%u]", &a), 1) << names[0];
    ASSERT_EQ(sscanf(names[1].c_str(), "device[%u]", &b), 1) << names[1];
    EXPECT_EQ(b, a + 2);
}

TEST_F(ZDevAddTest, OptionSetSurvivesAFailure)
{
    Error *err = nullptr;
    ZuvoOpts *bad = zuvo_opts_parse_noisily(zuvo_find_opts("device"), "ich9-ahci,bus=nosuch.0", true);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(zdev_device_add(bad, &err), nullptr);
    EXPECT_EQ(take_error(err), "Bus 'nosuch.0' not found");
    // Still in the group: deleting it is the caller's business.
    EXPECT_EQ(zuvo_opts_find(zuvo_find_opts("device"), nullptr), bad);
    zuvo_opts_del(bad);

    ZuvoOpts *good =
        zuvo_opts_parse_noisily(zuvo_find_opts("device"), "ahci,bus=left.0,level=4", true);
    DeviceState *dev = zdev_device_add(good, &error_abort);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(object_property_get_uint(OBJECT(dev), "level", &error_abort), 4u);
    EXPECT_EQ(zuvo_opts_find(zuvo_find_opts("device"), nullptr), nullptr);
    object_unparent(OBJECT(dev));
    object_unref(OBJECT(dev));
}

TEST_F(ZDevAddTest, LookupByIdAndSyncConfig)
{
    Error *err = nullptr;
    EXPECT_EQ(find_device_state("nosuch", false, &err), nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_EQ(take_error(err), "Device 'nosuch' not found");
    err = nullptr;
    EXPECT_EQ(find_device_state("nosuch", true, &err), nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
    error_free(err);
    err = nullptr;
    // An object under "peripheral" that is not a device.
    Object *plain = object_new("tz-sync-handler");
    object_property_add_child(machine_get_container("peripheral"), "plain", plain);
    object_unref(plain);
    EXPECT_EQ(find_device_state("plain", false, &err), nullptr);
    EXPECT_EQ(take_error(err), "plain is not a device");
    err = nullptr;
    object_unparent(plain);

    EXPECT_EQ(blk_by_zdev_id("br0", &err), nullptr);
    EXPECT_EQ(take_error(err), "Device does not have a block device backend");
    err = nullptr;
    zmp_device_sync_config("br0", &err);
    EXPECT_EQ(take_error(err), "device-sync-config is not supported for 'tbridge0'");
    EXPECT_EQ(zdev_sync_config(find_device_state("br0", false, nullptr), nullptr), -ENOTSUP);
}

TEST_F(ZDevAddTest, TreeText)
{
    DeviceState *dev = nullptr;
    ASSERT_EQ(add_json(R"({"driver": "ich9-ahci", "bus": "left.0", "id": "tree0"})", &dev), "ich9-ahci");
    g_autofree char *brief = zdev_tree_text(false);
    EXPECT_NE(strstr(brief, "bus: main-system-bus\n"
                            "  type System\n"
                            "  dev: tbridge2, id \"br2\"\n"
                            "    bus: right.0\n"
                            "      type tzbus\n"
                            "    bus: left.0\n"
                            "      type tzbus\n"
                            "      dev: ich9-ahci, id \"tree0\"\n"),
              nullptr)
        << brief;
    g_autofree char *full = zdev_tree_text(true);
    EXPECT_NE(strstr(full, "      dev: ich9-ahci, id \"tree0\"\n"
                           "        level = 3 (0x3)\n"
                           "        fail = false\n"),
              nullptr)
        << full;
    object_unparent(OBJECT(dev));
}

TEST_F(ZDevAddTest, ModelListsAndHelp)
{
    testing::internal::CaptureStdout();
    zdev_print_devinfos(true);
    std::string all = testing::internal::GetCapturedStdout();
    EXPECT_NE(all.find("Sound devices:\n"), std::string::npos);
    EXPECT_NE(all.find("name \"ich9-ahci\", bus tzbus, alias \"ahci\", desc \"test model\"\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("name \"tz-nouser\", bus tzbus, desc \"test model\", no-user\n"),
              std::string::npos);

    ZuvoOpts *opts = zuvo_opts_parse_noisily(zuvo_find_opts("device"), "help", true);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zdev_device_help(opts));
    std::string user = testing::internal::GetCapturedStdout();
    zuvo_opts_del(opts);
    EXPECT_NE(user.find("name \"ich9-ahci\""), std::string::npos);
    EXPECT_EQ(user.find("tz-nouser"), std::string::npos);

    opts = zuvo_opts_parse_noisily(zuvo_find_opts("device"), "ahci,help", true);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zdev_device_help(opts));
    std::string props = testing::internal::GetCapturedStdout();
    zuvo_opts_del(opts);
    // Sorted by name.
    EXPECT_EQ(props.find("ich9-ahci options:\n"), 0u) << props;
    size_t fail = props.find("  fail=<bool>"), level = props.find("  level=<uint32>");
    EXPECT_NE(fail, std::string::npos) << props;
    EXPECT_NE(level, std::string::npos) << props;
    EXPECT_LT(fail, level);

    opts = zuvo_opts_parse_noisily(zuvo_find_opts("device"), "ich9-ahci,level=1", true);
    EXPECT_FALSE(zdev_device_help(opts));
    zuvo_opts_del(opts);
}

// ---- Once the machine is ready -------------------------------------------------------

int64_t fake_clock_ns;
int64_t fake_get_clock(void)
{
    return fake_clock_ns;
}
void fake_set_clock(int64_t ns)
{
    fake_clock_ns = ns;
}

std::string run_zmp(const ZmpCommandList *cmds, const char *request)
{
    ZObject *req = zobject_from_json(request, &error_abort);
    ZDict *rsp = zmp_dispatch(cmds, req, false, nullptr);
    zobject_unref(req);
    GString *s = zobject_to_json(ZOBJECT(rsp));
    std::string out = s->str;
    g_string_free(s, true);
    zobject_unref(rsp);
    return out;
}

// Exit status 0 when every step held; otherwise the number of the step.
int ready_machine_child()
{
    zdev_add_fixture_init();
    static AccelOpsClass ops;
    ops.create_vcpu_thread = [](CPUState *) {};
    ops.handle_interrupt = [](CPUState *, int) {};
    ops.get_virtual_clock = fake_get_clock;
    ops.set_virtual_clock = fake_set_clock;
    cpus_register_accel(&ops);

    ZmpCommandList cmds;
    zmp_init_marshal(&cmds);
    zmp_register_command(&cmds, "device_add", zmp_device_add, 0, 0);

    // Before the machine is ready, a bus without a handler takes devices
    // and management commands wait.
    DeviceState *cold = nullptr;
    if (add_json(R"({"driver": "ich9-ahci", "bus": "left.0", "id": "cold"})", &cold) != "ich9-ahci") {
        return 1;
    }
    if (run_zmp(&cmds, R"({"execute": "device_add", "arguments": {"driver": "ich9-ahci"}})") !=
        R"({"error": {"class": "GenericError", "desc": "The command 'device_add' is permitted )"
        R"(only after machine initialization has completed"}})") {
        return 2;
    }
    for (MachineInitPhase p :
         {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
          PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
        phase_advance(p);
    }
    if (add_json(R"({"driver": "ich9-ahci", "bus": "left.0"})") !=
        "error: Bus 'left.0' does not support hotplugging") {
        return 3;
    }
    std::string rsp = run_zmp(&cmds, R"({"execute": "device_add", "arguments":)"
                                     R"( {"driver": "ich9-ahci", "bus": "right.0", "id": "hot"}})");
    if (rsp != R"({"return": {}})") {
        fprintf(stderr, "%s\n", rsp.c_str());
        return 4;
    }
    DeviceState *hot = find_device_state("hot", false, nullptr);
    if (!hot || !hot->hotplugged || bus_of(hot) != "right.0") {
        return 5;
    }
    // The unplug is a request: within the deadline a second one is refused,
    // after it the request may be repeated.
    if (run_zmp(&cmds, R"({"execute": "device_del", "arguments": {"id": "hot"}})") !=
            R"({"return": {}})" ||
        fixture_unplug_requests() != 1) {
        return 6;
    }
    fake_clock_ns += int64_t(4999) * SCALE_MS;
    if (run_zmp(&cmds, R"({"execute": "device_del", "arguments": {"id": "hot"}})") !=
        R"({"error": {"class": "GenericError", "desc": "Device hot is already in the process of )"
        R"(unplug"}})") {
        return 7;
    }
    fake_clock_ns += 1 * SCALE_MS;
    if (run_zmp(&cmds, R"({"execute": "device_del", "arguments": {"id": "hot"}})") !=
            R"({"return": {}})" ||
        fixture_unplug_requests() != 2) {
        return 8;
    }
    // A synchronous handler removes the device at once.
    if (run_zmp(&cmds,
                R"({"execute": "device_add", "arguments":)"
                R"( {"driver": "ich9-ahci", "bus": "solo.0", "id": "gone"}})") != R"({"return": {}})" ||
        run_zmp(&cmds, R"({"execute": "device_del", "arguments": {"id": "gone"}})") !=
            R"({"return": {}})" ||
        find_device_state("gone", false, nullptr) || !zdev_hot_removed) {
        return 9;
    }
    if (run_zmp(&cmds, R"({"execute": "device_del", "arguments": {"id": "gone"}})") !=
        R"({"error": {"class": "DeviceNotFound", "desc": "Device 'gone' not found"}})") {
        return 10;
    }
    // A device on a bus without a handler cannot be unplugged.
    rsp = run_zmp(&cmds, R"({"execute": "device_del", "arguments": {"id": "cold"}})");
    if (rsp != R"({"error": {"class": "GenericError", "desc": "Bus 'left.0' does not support )"
               R"(hotplugging"}})") {
        fprintf(stderr, "%s\n", rsp.c_str());
        return 11;
    }
    return 0;
}

TEST(ZDevAddDeathTest, HotplugGateAndRemovalOnceTheMachineIsReady)
{
    EXPECT_EXIT(_exit(ready_machine_child()), testing::ExitedWithCode(0), "");
}

} // namespace

namespace
{

// "x-exit-preconfig" builds the board, creates the command-line devices
// and completes the machine; once that has happened it is refused.
void exit_preconfig_child()
{
    zdev_add_fixture_init();
    machine_memory_init();
    ZmpCommandList cmds;
    zmp_init_marshal(&cmds);
    for (MachineInitPhase p :
         {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED}) {
        phase_advance(p);
    }
    // A command-line device created by the second half.
    ZuvoOpts *opts =
        zuvo_opts_parse_noisily(zuvo_find_opts("device"), "ich9-ahci,bus=left.0,id=cli0", true);
    exit_unless(opts != nullptr, 1);
    autostart = 0;
    std::string rsp = run_zmp(&cmds, R"({"execute": "x-exit-preconfig"})");
    exit_unless(rsp == R"({"return": {}})", 2, rsp);
    exit_unless(phase_check(PHASE_MACHINE_READY) && find_device_state("cli0", false, nullptr), 3);
    rsp = run_zmp(&cmds, R"({"execute": "x-exit-preconfig"})");
    exit_unless(rsp == R"({"error": {"class": "GenericError", "desc": "The command is permitted )"
                       R"(only before machine initialization"}})",
                4, rsp);
    _exit(0);
}

TEST(ZDevAddDeathTest, ExitPreconfigRunsTheSecondHalfOnce)
{
    EXPECT_EXIT(exit_preconfig_child(), testing::ExitedWithCode(0), "");
}

} // namespace

namespace
{

std::vector<std::string> completions(void (*fn)(ReadLineState *, int, const char *), int nb_args,
                                     const char *typed)
{
    ReadLineState *rs = readline_init(nullptr, nullptr, nullptr, nullptr);
    fn(rs, nb_args, typed);
    std::vector<std::string> out(rs->completions, rs->completions + rs->nb_completions);
    if (!out.empty() && rs->completion_index != int(strlen(typed))) {
        out.push_back("<bad index>");
    }
    // The line editor frees them when it next completes.
    for (int i = 0; i < rs->nb_completions; i++) {
        g_free(rs->completions[i]);
    }
    readline_free(rs);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ZDevAddTest, MonitorCompletion)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(completions(device_add_completion, 2, "virtio-rng"),
              (V{"virtio-rng-device", "virtio-rng-pci"}));
    // Neither abstract nor not user-creatable models are offered.
    EXPECT_EQ(completions(device_add_completion, 2, "tz"), V{});
    EXPECT_EQ(completions(device_add_completion, 3, "AC"), V{});

    DeviceState *left = nullptr, *right = nullptr;
    ASSERT_EQ(add_json(R"({"driver": "ich9-ahci", "bus": "left.0", "id": "cmp-l"})", &left), "ich9-ahci");
    ASSERT_EQ(add_json(R"({"driver": "ich9-ahci", "bus": "right.0", "id": "cmp-r"})", &right), "ich9-ahci");
    // Only the one on a bus that can unplug it.
    EXPECT_EQ(completions(device_del_completion, 2, "cmp"), V{"cmp-r"});
    EXPECT_EQ(completions(device_del_completion, 1, "cmp"), V{});
    object_unparent(OBJECT(left));
    object_unparent(OBJECT(right));
}

} // namespace

namespace
{

// The human monitor's device_add leaves no option set behind, whether the
// device was made or not; device_del removes what it made.
TEST_F(ZDevAddTest, HumanMonitorAddAndDelete)
{
    ZuvoOptsList *group = zuvo_find_opts("device");
    for (const char *json : {R"({"driver": "ich9-ahci", "bus": "solo.0", "id": "hmp0"})",
                             R"({"driver": "ich9-ahci", "bus": "nosuch.0", "id": "hmp1"})"}) {
        ZDict *args = zobject_to(ZDict, zobject_from_json(json, &error_abort));
        hmp_device_add(nullptr, args);
        zobject_unref(args);
        EXPECT_EQ(zuvo_opts_find(group, nullptr), nullptr) << json;
        EXPECT_EQ(zuvo_opts_find(group, "hmp0"), nullptr) << json;
        EXPECT_EQ(zuvo_opts_find(group, "hmp1"), nullptr) << json;
    }
    DeviceState *dev = find_device_state("hmp0", false, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bus_of(dev), "solo.0");
    EXPECT_EQ(find_device_state("hmp1", false, nullptr), nullptr);
    // Before the machine is ready the bus's handler still unplugs at once.
    ZDict *args = zobject_to(ZDict, zobject_from_json(R"({"id": "hmp0"})", &error_abort));
    hmp_device_del(nullptr, args);
    zobject_unref(args);
    EXPECT_EQ(find_device_state("hmp0", false, nullptr), nullptr);
}

} // namespace
