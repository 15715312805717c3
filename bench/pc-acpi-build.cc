// The PC's ACPI table build as the firmware's first read after a reset runs
// it, on the default board built in this process: the whole set (FACS, the
// DSDT with its PCI and CPU hot-plug parts, FADT, MADT, HPET, WAET, RSDT,
// RSDP and the loader commands).  The build lies on the boot path: goal
// under 1 ms for the DSDT, which the whole set's time bounds.
#include "util/osdep.h"
#include "hw/i386/acpi-build.h"
#include "migration/board-build.h"

#include <benchmark/benchmark.h>

namespace
{

MachineState *board()
{
    static bool built;
    if (!built) {
        // Machine creation ends with the reset that gives the root bus its
        // hot-plug selector, so that the DSDT has its slots.
        build_board();
        built = true;
    }
    return current_machine;
}

void BM_PcAcpiBuild(benchmark::State &state)
{
    MachineState *machine = board();
    uint32_t dsdt_len = 0;
    for (auto _ : state) {
        AcpiBuildTables t;
        acpi_build_tables_init(&t);
        acpi_build(&t, machine);
        // The DSDT follows the 64-byte FACS.
        memcpy(&dsdt_len, t.table_data->data + 64 + 4, 4);
        benchmark::DoNotOptimize(t.table_data->data);
        acpi_build_tables_cleanup(&t, true);
    }
    state.counters["dsdt_bytes"] = dsdt_len;
}
BENCHMARK(BM_PcAcpiBuild)->Unit(benchmark::kMicrosecond);

} // namespace
