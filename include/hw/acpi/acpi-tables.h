// The standard ACPI table header with its checksum, the table-offset
// bookkeeping, the root tables (RSDP, RSDT, XSDT), the FADT and the
// registration of the table blobs as fw_cfg ROM files.
#pragma once

#include "util/osdep.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/bios-linker-loader.h"
#include "hw/nvram/fw_cfg.h"

#define ACPI_BUILD_TABLE_FILE "etc/acpi/tables"
#define ACPI_BUILD_RSDP_FILE "etc/acpi/rsdp"
#define ACPI_BUILD_LOADER_FILE "etc/table-loader"

#define ACPI_BUILD_TABLE_MAX_SIZE 0x200000
#define ACPI_BUILD_LOADER_MAX_SIZE 0x10000
#define ACPI_BUILD_RSDP_MAX_SIZE 4096

#define ACPI_TABLE_HEADER_SIZE 36

struct AcpiTable {
    const char *sig = nullptr;
    uint8_t rev = 0;
    const char *oem_id = nullptr;
    const char *oem_table_id = nullptr;
    GArray *array = nullptr;
    unsigned table_offset = 0;
};
typedef struct AcpiTable AcpiTable;

struct AcpiGenericAddress {
    uint8_t space_id = 0;
    uint8_t bit_width = 0;
    uint8_t bit_offset = 0;
    uint8_t access_width = 0;
    uint64_t address = 0;
};
typedef struct AcpiGenericAddress AcpiGenericAddress;

struct AcpiBuildTables {
    GArray *table_data = nullptr;
    GArray *rsdp = nullptr;
    GArray *tcpalog = nullptr;
    GArray *vmgenid = nullptr;
    GArray *hardware_errors = nullptr;
    BIOSLinker *linker = nullptr;
};
typedef struct AcpiBuildTables AcpiBuildTables;

struct AcpiRsdpData {
    uint8_t oem_id[6] = {};
    uint8_t revision = 0;
    unsigned *rsdt_tbl_offset = nullptr;
    unsigned *xsdt_tbl_offset = nullptr;
};
typedef struct AcpiRsdpData AcpiRsdpData;

struct AcpiFadtData {
    AcpiGenericAddress pm1a_cnt = {};
    AcpiGenericAddress pm1a_evt = {};
    AcpiGenericAddress pm_tmr = {};
    AcpiGenericAddress gpe0_blk = {};
    AcpiGenericAddress reset_reg = {};
    AcpiGenericAddress sleep_ctl = {};
    AcpiGenericAddress sleep_sts = {};
    uint8_t reset_val = 0;
    uint8_t rev = 0;
    uint32_t flags = 0;
    uint32_t smi_cmd = 0;
    uint16_t sci_int = 0;
    uint8_t int_model = 0;
    uint8_t acpi_enable_cmd = 0;
    uint8_t acpi_disable_cmd = 0;
    uint8_t rtc_century = 0;
    uint16_t plvl2_lat = 0;
    uint16_t plvl3_lat = 0;
    uint16_t arm_boot_arch = 0;
    uint16_t iapc_boot_arch = 0;
    uint8_t minor_ver = 0;
    unsigned *facs_tbl_offset = nullptr;
    unsigned *dsdt_tbl_offset = nullptr;
    unsigned *xdsdt_tbl_offset = nullptr;
};
typedef struct AcpiFadtData AcpiFadtData;

void acpi_table_begin(AcpiTable *desc, GArray *array);
void acpi_table_end(BIOSLinker *linker, AcpiTable *table);
uint8_t acpi_checksum(const uint8_t *data, uint32_t len);
void *acpi_data_push(GArray *table_data, unsigned size);
unsigned acpi_data_len(GArray *table);
void acpi_add_table(GArray *table_offsets, GArray *table_data);
void acpi_build_tables_init(AcpiBuildTables *tables);
void acpi_build_tables_cleanup(AcpiBuildTables *tables, bool mfre);

void build_rsdp(GArray *tbl, BIOSLinker *linker, AcpiRsdpData *rsdp_data);
void build_rsdt(GArray *table_data, BIOSLinker *linker, GArray *table_offsets, const char *oem_id,
                const char *oem_table_id);
void build_xsdt(GArray *table_data, BIOSLinker *linker, GArray *table_offsets, const char *oem_id,
                const char *oem_table_id);
// The 64-byte FACS; it has no checksum and is found through the FADT.
void build_facs(GArray *table_data);
void build_fadt(GArray *tbl, BIOSLinker *linker, const AcpiFadtData *f, const char *oem_id,
                const char *oem_table_id);

// Registers BLOB as the read-only fw_cfg file NAME (one of the three table
// files, each with its maximum size); UPDATE runs when the firmware selects it.
MemoryRegion *acpi_add_rom_blob(FWCfgCallback update, void *opaque, GArray *blob, const char *name);
