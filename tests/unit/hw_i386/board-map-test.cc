// The whole board built in this process, as start-up builds it (without an
// accelerator, so no vCPU runs), and its memory map read back through the
// memory API's tree dump.  Each case builds in a child of its own, since a
// board can be built once per process.
#include "util/osdep.h"
#include "hw/i386/pc.h"
#include "hw/core/boards.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "system/bzl.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "util/host-facts.h"
#include "util/main-loop.h"
#include "zobject/json-parser.h"
#include "zobject/zobject.h"

#include "board-fixture.h"

#include <gtest/gtest.h>
#include <string>

void mtree_info(bool flatview, bool dispatch_tree, bool owner, bool disabled);

namespace
{

// Builds the default board with OPTIONS (property, value) and returns the
// text of the memory tree.
std::string
build_board_and_dump(std::initializer_list<std::pair<const char *, const char *>> options)
{
    board_test_init_types();
    zuvo_init_main_loop(&error_abort);
    // Where Debian's package puts the firmware.
    zuvo_add_data_dir(g_strdup("/usr/share/seabios"));
    bzl_lock();
    Object *machine = object_new(TYPE_PC_I440FX_11_2_MACHINE);
    object_property_add_child(object_get_root(), "machine", machine);
    for (const char *c : {"unattached", "peripheral", "peripheral-anon"}) {
        object_property_add_new_container(machine, c);
    }
    object_property_add_child(object_resolve_path_component(machine, "unattached"), "sysbus",
                              OBJECT(sysbus_get_default()));
    current_machine = MACHINE(machine);
    machine_memory_init();
    object_property_parse(machine, "firmware", "bios-256k.bin", &error_abort);
    for (const auto &[prop, value] : options) {
        object_property_parse(machine, prop, value, &error_abort);
    }
    current_machine->cpu_type = MACHINE_GET_CLASS(machine)->default_cpu_type;
    for (MachineInitPhase p :
         {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED}) {
        phase_advance(p);
    }
    machine_run_board_init(current_machine, nullptr, &error_abort);
    testing::internal::CaptureStdout();
    mtree_info(false, false, false, false);
    return testing::internal::GetCapturedStdout();
}

// Exits 0 when every line of WANT is in the dump, else prints the dump.
void expect_lines(const std::string &dump, std::initializer_list<const char *> want)
{
    for (const char *line : want) {
        if (dump.find(line) == std::string::npos) {
            fprintf(stderr, "missing %s in\n%s", line, dump.c_str());
            exit(2);
        }
    }
    exit(0);
}

} // namespace

TEST(BoardMapDeathTest, DefaultMap)
{
    EXPECT_EXIT(
        expect_lines(build_board_and_dump({}),
                     {"0000000000000000-000000007fffffff (prio 0, ram): alias ram-below-4g @pc.ram "
                      "0000000000000000-000000007fffffff",
                      "00000000000c0000-00000000000dffff (prio 1, rom): pc.rom",
                      "00000000000e0000-00000000000fffff (prio 1, rom): alias isa-bios @pc.bios "
                      "0000000000020000-000000000003ffff",
                      "00000000fffc0000-00000000ffffffff (prio 0, rom): pc.bios",
                      "00000000fec00000-00000000fec00fff (prio 0, i/o): ioapic",
                      "00000000fed00000-00000000fed003ff (prio 0, i/o): hpet",
                      "0000000000000080-0000000000000080 (prio 0, i/o): ioport80",
                      "00000000000000f0-00000000000000f0 (prio 0, i/o): ioportF0",
                      "0000000000000092-0000000000000092 (prio 0, i/o): port92"}),
        testing::ExitedWithCode(0), "");
}

TEST(BoardMapDeathTest, WithoutHpetOrKeyboardController)
{
    EXPECT_EXIT(
        {
            std::string dump = build_board_and_dump({{"hpet", "off"}, {"i8042", "off"}});
            if (dump.find("): hpet") != std::string::npos ||
                dump.find("): port92") != std::string::npos) {
                fprintf(stderr, "HPET or port 92 still mapped:\n%s", dump.c_str());
                exit(2);
            }
            expect_lines(dump, {"0000000000000080-0000000000000080 (prio 0, i/o): ioport80"});
        },
        testing::ExitedWithCode(0), "");
}
