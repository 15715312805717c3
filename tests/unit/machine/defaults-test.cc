// Which default devices survive "-device", "-nodefaults" and the machine
// class.  The flags are process-wide, so each case runs in a child.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "system/system.h"
#include "system/vl-internal.h"
#include "util/module.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

struct Flags {
    int serial, parallel, monitor, floppy, cdrom, vga, net;
};

// Parses ARGS, applies the empty machine's class and exits 0 when the
// default flags equal WANT.
void check_defaults(std::vector<std::string> args, Flags want)
{
    module_call_init(MODULE_INIT_ZOM);
    zuvo_register_option_groups();
    args.insert(args.begin(), "zuvo-system-i386");
    args.push_back("-no-user-config");
    std::vector<char *> argv;
    for (std::string &s : args) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    zuvo_parse_command_line(int(argv.size() - 1), argv.data());
    zuvo_disable_default_devices(MACHINE_CLASS(object_class_by_name(TYPE_NONE_MACHINE)));
    Flags got = {default_serial, default_parallel, default_monitor, default_floppy,
                 default_cdrom,  default_vga,      default_net};
    if (memcmp(&got, &want, sizeof(got)) != 0) {
        fprintf(stderr, "got serial %d parallel %d monitor %d floppy %d cdrom %d vga %d net %d\n",
                got.serial, got.parallel, got.monitor, got.floppy, got.cdrom, got.vga, got.net);
        _exit(1);
    }
    _exit(0);
}

TEST(DefaultDevicesDeathTest, FlagsAfterTheCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        Flags want;
    };
    const Case cases[] = {
        // The empty machine has no serial, parallel, floppy or CD-ROM.
        {{}, {0, 0, 1, 0, 0, 1, 1}},
        {{"-nodefaults"}, {0, 0, 0, 0, 0, 0, 0}},
        // vmvga is not in the list of cards that replace the default one.
        {{"-device", "vmvga"}, {0, 0, 1, 0, 0, 1, 1}},
        {{"-device", "VGA"}, {0, 0, 1, 0, 0, 0, 1}},
        {{"-device", "{\"driver\": \"cirrus-vga\"}"}, {0, 0, 1, 0, 0, 0, 1}},
        {{"-global", "isa-vga.vgamem_mb=8"}, {0, 0, 1, 0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) {
            label += a + " ";
        }
        SCOPED_TRACE(label);
        EXPECT_EXIT(check_defaults(c.args, c.want), testing::ExitedWithCode(0), "");
    }
}

} // namespace
