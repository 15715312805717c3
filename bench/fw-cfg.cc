// fw_cfg bulk transfer against a plain guest-memory write of the same bytes:
// the firmware's DMA read of a 16 MiB item (how a direct kernel boot loads
// its kernel and initrd) should reach most of address_space_write's
// throughput, and a full ACPI table build as the PC makes it.
#include "util/osdep.h"
#include "device-setup.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/aml-build.h"
#include "../tests/unit/hw/acpi/pc-table-set.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "system/ioport.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

namespace
{

// Times a bulk copy into guest RAM done in two ways, and separately the building of ACPI tables.
// Both copies call setup, which makes the machine, the fw_cfg device and the 16 MiB item once, so
// either can run alone. They move the same bytes to the same guest address: one through a
// descriptor in guest memory and two port writes, the other by a direct call. The ACPI benchmark
// uses none of that state.
constexpr size_t kItem = 16 << 20;
// The item covers 16 MiB to 32 MiB, inside the 64 MiB of RAM and clear of the descriptor at kDesc,
// so the copy cannot overwrite its own request.
constexpr hwaddr kDest = 0x1000000;
constexpr hwaddr kDesc = 0x1000;

FWCfgState *fw_cfg;
uint16_t item_key;
uint8_t *item;

void setup()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    bench_machine_memory_init();
    bench_add_ram(0, 64 << 20);
    fw_cfg = fw_cfg_init_io_dma(0x510, &address_space_memory);
    item = static_cast<uint8_t *>(g_malloc(kItem));
    for (size_t i = 0; i < kItem; i++) {
        // The product is cut to a byte: i = 9 gives 279, stored as 23.
        item[i] = i * 31;
    }
    fw_cfg_add_file(fw_cfg, "opt/bench", item, kItem);
    const FWCfgFiles *dir = fw_cfg->files;
    // The item's key is found by name in the device's directory, whose count and keys are
    // big-endian.
    for (uint32_t i = 0; i < GUINT32_FROM_BE(dir->count); i++) {
        if (!strcmp(dir->f[i].name, "opt/bench")) {
            item_key = GUINT16_FROM_BE(dir->f[i].select);
        }
    }
}

void BM_FwCfgDmaRead16MiB(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        // The key goes in the upper 16 bits and the command flags in the lower. The descriptor is
        // written anew for each transfer because the device reports completion in its control
        // word.
        FWCfgDmaAccess d = {
            GUINT32_TO_BE(item_key << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_READ),
            GUINT32_TO_BE((uint32_t)kItem), GUINT64_TO_BE(kDest)};
        address_space_write(&address_space_memory, kDesc, MEMTXATTRS_UNSPECIFIED, &d, sizeof(d));
        // The address register takes its high half first; writing the low half starts the
        // transfer.
        cpu_outl(0x514, 0);
        cpu_outl(0x518, GUINT32_TO_BE((uint32_t)kDesc));
    }
    state.SetBytesProcessed(state.iterations() * kItem);
}
BENCHMARK(BM_FwCfgDmaRead16MiB)->Unit(benchmark::kMillisecond);

void BM_AddressSpaceWrite16MiB(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        address_space_write(&address_space_memory, kDest, MEMTXATTRS_UNSPECIFIED, item, kItem);
    }
    state.SetBytesProcessed(state.iterations() * kItem);
}
BENCHMARK(BM_AddressSpaceWrite16MiB)->Unit(benchmark::kMillisecond);

// A PC's tables: FACS, a DSDT with devices and methods, FADT, RSDT, RSDP.
void BM_AcpiBuild(benchmark::State &state)
{
    AcpiFadtData f = {};
    f.rev = 3;
    for (auto _ : state) {
        AcpiBuildTables t = {};
        build_pc_table_set(
            &t,
            [](Aml *sb) {
                for (int i = 0; i < 32; i++) {
                    // Names step by eight, S00, S08 up to SF8, so the 32 devices stay distinct.
                    Aml *dev = aml_device("S%.02X", i << 3);
                    aml_append(dev, aml_name_decl("_ADR", aml_int(i << 16)));
                    Aml *m = aml_method("_STA", 0, AML_NOTSERIALIZED);
                    Aml *cond = aml_if(aml_equal(aml_local(0), aml_int(i)));
                    aml_append(cond, aml_return(aml_int(0xF)));
                    aml_append(m, cond);
                    // Appended after the condition, this is the result when Local0 differs from i.
                    aml_append(m, aml_return(aml_int(0)));
                    aml_append(dev, m);
                    Aml *crs = aml_resource_template();
                    aml_append(crs, aml_io(AML_DECODE16, 0x1000 + i * 16, 0x1000 + i * 16, 1, 16));
                    aml_append(crs, aml_irq_no_flags(i % 16));
                    aml_append(dev, aml_name_decl("_CRS", crs));
                    aml_append(sb, dev);
                }
            },
            f);
        benchmark::DoNotOptimize(t.table_data->data);
        // Freeing the tables is part of the measured time.
        acpi_build_tables_cleanup(&t, true);
    }
}
BENCHMARK(BM_AcpiBuild)->Unit(benchmark::kMicrosecond);

} // namespace
