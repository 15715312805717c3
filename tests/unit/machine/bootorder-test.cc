// Boot order: drive-letter orders, the boot list by "bootindex" with its
// strict form, option-ROM lines, disk geometries and the one-time order.
// The boot list and the handler are process-wide, so the cases that fill
// them run in children.
#include "util/osdep.h"
#include "zdev-add-fixture.h"
#include "hw/core/boards.h"
#include "hw/core/resettable.h"
#include "system/bootdevice.h"
#include "system/zdev-monitor.h"
#include "util/error.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Checks boot order handling from single drive letters up to the finished lists. The drive-letter
// test calls the validator directly, while the other tests each run one child function under
// EXPECT_EXIT. A child sets up the device fixture, changes the boot state step by step and
// compares what it reads back, so its steps depend on the ones before them. The number given to
// exit_unless differs for each step of a child and so names the step that failed. Reaching
// _exit(0) means success, except in same_index_child, where the process must end earlier.
TEST(BootOrderTest, DriveLetterOrders)
{
    // The rows mark the edge of the accepted range: the sixteen letters a to p pass together,
    // while q, the next one, and an upper-case C are refused.
    struct Case {
        const char *order;
        const char *error;
    } cases[] = {
        {"cad", ""},
        {"", ""},
        {"abcdefghijklmnop", ""},
        {"cac", "Boot device 'c' was given twice"},
        {"q", "Invalid boot device 'q'"},
        {"C", "Invalid boot device 'C'"},
        // Checking stops at the first error.
        {"aqa", "Invalid boot device 'q'"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        validate_bootdevices(c.order, &err);
        EXPECT_EQ(take_error(err), c.error) << c.order;
    }
}

// The index fields are the storage behind the bootindex properties, so the struct has to live as
// long as the devices do.
struct BootDevs {
    Object *a;
    Object *b;
    // Starts at 0, so the -1 that bootindex_child expects can only come from adding the property.
    int32_t index_a = 0;
    int32_t index_b = 0;
};

// Gives br1 and br2 a bootindex property each. Only br2 gets a suffix, so its line ends in
// "/disk@0,0" while that of br1 is the bare device path.
BootDevs *boot_devs()
{
    zdev_add_fixture_init();
    static BootDevs devs;
    devs.a = OBJECT(find_device_state("br1", false, &error_abort));
    devs.b = OBJECT(find_device_state("br2", false, &error_abort));
    device_add_bootindex_property(devs.a, &devs.index_a, "bootindex", nullptr, DEVICE(devs.a));
    device_add_bootindex_property(devs.b, &devs.index_b, "bootindex", "/disk@0,0", DEVICE(devs.b));
    return &devs;
}

// Returns the list without its final zero byte, or a marker in angle brackets when list and size
// don't agree, so callers need only one string comparison.
std::string boot_list(size_t *size = nullptr)
{
    size_t n = 0;
    g_autofree char *list = get_boot_devices_list(&n);
    if (size) {
        *size = n;
    }
    if (!list) {
        return n ? "<null with size>" : "<none>";
    }
    // The file ends in exactly one zero byte.
    if (n == 0 || list[n - 1] != '\0' || strlen(list) != n - 1) {
        // For the text "/a" the size must be 3 and strlen 2. A zero byte inside the list shortens
        // strlen and ends here too.
        return "<bad size>";
    }
    return std::string(list, n - 1);
}

void bootindex_child()
{
    BootDevs *d = boot_devs();
    exit_unless(d->index_a == -1 && boot_list() == "<none>", 1, boot_list());
    object_property_set_int(d->a, "bootindex", 2, &error_abort);
    object_property_set_int(d->b, "bootindex", 1, &error_abort);
    const std::string pa = "/tbridge1", pb = "/tbridge2/disk@0,0";
    std::string list = boot_list();
    // br1 was set first but has index 2, so br2 with index 1 leads: the list is sorted by index,
    // not by order of adding.
    exit_unless(list == pb + "\n" + pa, 2, list);
    // Taken by the other device, and by the device itself.
    Error *err = nullptr;
    object_property_set_int(d->a, "bootindex", 1, &err);
    // The refused value must not reach the field, which keeps its 2.
    exit_unless(take_error(err) == "The bootindex 1 has already been used" && d->index_a == 2, 3);
    err = nullptr;
    object_property_set_int(d->a, "bootindex", 2, &err);
    exit_unless(take_error(err) == "The bootindex 2 has already been used", 4);
    err = nullptr;
    check_boot_index(1, &err);
    exit_unless(take_error(err) == "The bootindex 1 has already been used", 5);
    // Moving an entry removes the old one first.
    object_property_set_int(d->b, "bootindex", 3, &error_abort);
    list = boot_list();
    // br2 went from 1 to 3, so br1 with 2 now leads. An entry left behind at 1 would show the path
    // of br2 twice.
    exit_unless(list == pa + "\n" + pb, 6, list);
    // An option ROM without a device is its suffix alone.
    add_boot_device_path(0, nullptr, "/rom@genroms/linuxboot.bin");
    list = boot_list();
    exit_unless(list == "/rom@genroms/linuxboot.bin\n" + pa + "\n" + pb, 7, list);
    // -1 removes the entry.
    object_property_set_int(d->a, "bootindex", -1, &error_abort);
    list = boot_list();
    exit_unless(list == "/rom@genroms/linuxboot.bin\n" + pb, 8, list);
    // The argument is a position in the list, not a bootindex: br2 has index 3 but stands at
    // position 1 behind the ROM, and position 2 is past the end.
    exit_unless(get_boot_device(1) == DEVICE(d->b) && !get_boot_device(2), 9);
    _exit(0);
}

void strict_child()
{
    BootDevs *d = boot_devs();
    // The option has two parts: has_strict says that a value was given, strict is that value.
    current_machine->boot_config.has_strict = true;
    current_machine->boot_config.strict = true;
    object_property_set_int(d->a, "bootindex", 0, &error_abort);
    object_property_set_int(d->b, "bootindex", 5, &error_abort);
    size_t size = 0;
    g_autofree char *list = get_boot_devices_list(&size);
    const std::string pa = "/tbridge1", pb = "/tbridge2/disk@0,0";
    std::string want = pa + "\n" + pb + "\nHALT";
    want.push_back('\0');
    // The 7 is two newlines, the four letters of HALT and the final zero byte. Building the string
    // with an explicit size makes that zero byte part of the comparison.
    exit_unless(size == pa.size() + pb.size() + 7 && std::string(list, size) == want, 1,
                std::string(list, size));
    _exit(0);
}

void geometry_child()
{
    BootDevs *d = boot_devs();
    // Starts at 1 to show that the call itself writes 0 when there is no list.
    size_t size = 1;
    g_autofree char *none = get_boot_devices_lchs_list(&size);
    exit_unless(!none && size == 0, 1);
    // The list below has just one line for this device, so a geometry of three zeros must not
    // leave a line of its own.
    add_boot_device_lchs(DEVICE(d->b), "/disk@0,0", 0, 0, 0);
    add_boot_device_lchs(DEVICE(d->b), "/disk@0,0", 1024, 16, 63);
    add_boot_device_lchs(DEVICE(d->a), "/disk@1,0", 2, 4, 8);
    g_autofree char *list = get_boot_devices_lchs_list(&size);
    std::string want = "/tbridge2/disk@0,0 1024 16 63\n/tbridge1/disk@1,0 2 4 8";
    exit_unless(list && size == want.size() + 1 && want == list, 2, list ? list : "");
    del_boot_device_lchs(DEVICE(d->b), "/disk@0,0");
    // g_autofree frees only what the variable holds at the end of the scope, so the first list is
    // freed by hand before the pointer is reused.
    g_free(list);
    list = get_boot_devices_lchs_list(&size);
    exit_unless(list && std::string(list) == "/tbridge1/disk@1,0 2 4 8", 3, list ? list : "");
    _exit(0);
}

// A taken index set through the property comes back as an Error, but here it must end the process
// with status 1. The _exit(0) is reached only if the second entry was accepted, and then the test
// fails.
void same_index_child()
{
    zdev_add_fixture_init();
    add_boot_device_path(4, nullptr, "/one");
    add_boot_device_path(4, nullptr, "/two");
    _exit(0);
}

TEST(BootOrderDeathTest, BootIndexList)
{
    EXPECT_EXIT(bootindex_child(), testing::ExitedWithCode(0), "");
}

TEST(BootOrderDeathTest, StrictModeEndsInHalt)
{
    EXPECT_EXIT(strict_child(), testing::ExitedWithCode(0), "");
}

TEST(BootOrderDeathTest, Geometries)
{
    EXPECT_EXIT(geometry_child(), testing::ExitedWithCode(0), "");
}

TEST(BootOrderDeathTest, TwoEntriesWithOneIndexEndTheProcess)
{
    EXPECT_EXIT(same_index_child(), testing::ExitedWithCode(1),
                "Two devices with same boot index 4");
}

// Filled in the child's copy of the process, so nothing carries over to other tests.
std::vector<std::string> applied_orders;

void record_boot_set(void *, const char *order, Error **)
{
    applied_orders.push_back(order);
}

void once_child()
{
    zdev_add_fixture_init();
    Error *err = nullptr;
    // Has to come before the registration below, as it needs the state without a handler.
    zuvo_boot_set("c", &err);
    exit_unless(
        take_error(err) == "no function defined to set boot device list for this architecture", 1);
    zuvo_register_boot_set(record_boot_set, nullptr);
    err = nullptr;
    zuvo_boot_set("cq", &err);
    // The order is checked as a whole before the handler is called: the valid c in front of q
    // isn't applied either.
    exit_unless(take_error(err) == "Invalid boot device 'q'" && applied_orders.empty(), 2);
    // What machine creation does with "once=d" and the normal order "c".
    zuvo_boot_set("d", &error_abort);
    zuvo_register_reset(restore_boot_order, g_strdup("c"));
    zuvo_devices_reset(RESET_TYPE_COLD); // the reset that starts the machine
    // The first reset must leave "d" in force, or the one-time order would be gone before the
    // guest could boot from it.
    exit_unless(applied_orders == std::vector<std::string>{"d"}, 3);
    zuvo_devices_reset(RESET_TYPE_COLD); // the guest's first reboot
    exit_unless(applied_orders == std::vector<std::string>{"d", "c"}, 4);
    zuvo_devices_reset(RESET_TYPE_COLD);
    zuvo_devices_reset(RESET_TYPE_COLD);
    // Two further resets add no entry, so the normal order is restored once and not at each reset.
    exit_unless(applied_orders == std::vector<std::string>{"d", "c"}, 5);
    _exit(0);
}

TEST(BootOrderDeathTest, OneTimeOrderIsRestoredAtTheSecondReset)
{
    EXPECT_EXIT(once_child(), testing::ExitedWithCode(0), "");
}

} // namespace
