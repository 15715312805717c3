// fw_cfg bulk transfer against a plain guest-memory write of the same bytes:
// the firmware's DMA read of a 16 MiB item (how a direct kernel boot loads
// its kernel and initrd) should reach most of address_space_write's
// throughput, and a full ACPI table build as the PC makes it.
#include "util/osdep.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/aml-build.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "system/ioport.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

namespace
{

constexpr size_t kItem = 16 << 20;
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
    module_call_init(MODULE_INIT_ZOM);
    Object *machine = object_property_add_new_container(object_get_root(), "machine");
    object_property_add_new_container(machine, "unattached");
    bzl_lock();
    machine_memory_init();
    MemoryRegion *ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram(ram, nullptr, "bench-ram", 64 << 20, &error_abort);
    memory_region_add_subregion(get_system_memory(), 0, ram);
    fw_cfg = fw_cfg_init_io_dma(0x510, &address_space_memory);
    item = static_cast<uint8_t *>(g_malloc(kItem));
    for (size_t i = 0; i < kItem; i++) {
        item[i] = i * 31;
    }
    fw_cfg_add_file(fw_cfg, "opt/bench", item, kItem);
    const FWCfgFiles *dir = fw_cfg->files;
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
        FWCfgDmaAccess d = {
            GUINT32_TO_BE(item_key << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_READ),
            GUINT32_TO_BE((uint32_t)kItem), GUINT64_TO_BE(kDest)};
        address_space_write(&address_space_memory, kDesc, MEMTXATTRS_UNSPECIFIED, &d, sizeof(d));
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
    for (auto _ : state) {
        AcpiBuildTables t = {};
        acpi_build_tables_init(&t);
        GArray *offsets = g_array_new(false, true, sizeof(uint32_t));
        bios_linker_loader_alloc(t.linker, ACPI_BUILD_TABLE_FILE, t.table_data, 64, false);
        unsigned facs = t.table_data->len;
        build_facs(t.table_data);
        unsigned dsdt = t.table_data->len;
        AcpiTable d = {.sig = "DSDT", .rev = 1, .oem_id = "BOCHS ", .oem_table_id = "BXPC    "};
        acpi_table_begin(&d, t.table_data);
        Aml *root = init_aml_allocator();
        Aml *sb = aml_scope("\\_SB");
        for (int i = 0; i < 32; i++) {
            Aml *dev = aml_device("S%.02X", i << 3);
            aml_append(dev, aml_name_decl("_ADR", aml_int(i << 16)));
            Aml *m = aml_method("_STA", 0, AML_NOTSERIALIZED);
            Aml *cond = aml_if(aml_equal(aml_local(0), aml_int(i)));
            aml_append(cond, aml_return(aml_int(0xF)));
            aml_append(m, cond);
            aml_append(m, aml_return(aml_int(0)));
            aml_append(dev, m);
            Aml *crs = aml_resource_template();
            aml_append(crs, aml_io(AML_DECODE16, 0x1000 + i * 16, 0x1000 + i * 16, 1, 16));
            aml_append(crs, aml_irq_no_flags(i % 16));
            aml_append(dev, aml_name_decl("_CRS", crs));
            aml_append(sb, dev);
        }
        aml_append(root, sb);
        g_array_append_vals(t.table_data, root->buf->data, root->buf->len);
        free_aml_allocator();
        acpi_table_end(t.linker, &d);
        acpi_add_table(offsets, t.table_data);
        AcpiFadtData f = {};
        f.rev = 3;
        f.facs_tbl_offset = &facs;
        f.dsdt_tbl_offset = &dsdt;
        f.xdsdt_tbl_offset = &dsdt;
        build_fadt(t.table_data, t.linker, &f, "BOCHS ", "BXPC    ");
        unsigned rsdt = t.table_data->len;
        build_rsdt(t.table_data, t.linker, offsets, "BOCHS ", "BXPC    ");
        AcpiRsdpData r = {
            .oem_id = {'B', 'O', 'C', 'H', 'S', ' '}, .revision = 0, .rsdt_tbl_offset = &rsdt};
        build_rsdp(t.rsdp, t.linker, &r);
        benchmark::DoNotOptimize(t.table_data->data);
        g_array_free(offsets, true);
        acpi_build_tables_cleanup(&t, true);
    }
}
BENCHMARK(BM_AcpiBuild)->Unit(benchmark::kMicrosecond);

} // namespace
