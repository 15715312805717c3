// SMBIOS structure table and entry points, built from defaults, "-smbios"
// fields and raw structure files, for the firmware to place in memory.
#pragma once

#include "util/osdep.h"
#include "util/option.h"
#include "zapi/zapi-types-machine.h"

#define SMBIOS_MAX_TYPE 127

// The machine facts the table describes.  The board fills this from its
// machine state ("-smp" topology, RAM size, memory-device size).
struct SmbiosMachine {
    unsigned sockets = 1;
    unsigned cores_per_socket = 1;
    unsigned threads_per_socket = 1;
    uint64_t ram_size = 0;
    uint64_t memory_device_size = 2 * TiB;
};
typedef struct SmbiosMachine SmbiosMachine;

struct smbios_phys_mem_area {
    uint64_t address = 0;
    uint64_t length = 0;
};

struct [[gnu::packed]] smbios_21_entry_point {
    uint8_t anchor_string[4];
    uint8_t checksum;
    uint8_t length;
    uint8_t smbios_major_version;
    uint8_t smbios_minor_version;
    uint16_t max_structure_size;
    uint8_t entry_point_revision;
    uint8_t formatted_area[5];
    uint8_t intermediate_anchor_string[5];
    uint8_t intermediate_checksum;
    uint16_t structure_table_length;
    uint32_t structure_table_address;
    uint16_t number_of_structures;
    uint8_t smbios_bcd_revision;
};
static_assert(sizeof(smbios_21_entry_point) == 31);

struct [[gnu::packed]] smbios_30_entry_point {
    uint8_t anchor_string[5];
    uint8_t checksum;
    uint8_t length;
    uint8_t smbios_major_version;
    uint8_t smbios_minor_version;
    uint8_t smbios_doc_rev;
    uint8_t entry_point_revision;
    uint8_t reserved;
    uint32_t structure_table_max_size;
    uint64_t structure_table_address;
};
static_assert(sizeof(smbios_30_entry_point) == 24);

union SmbiosEntryPoint {
    struct smbios_21_entry_point ep21;
    struct smbios_30_entry_point ep30;
};

void smbios_entry_add(ZuvoOpts *opts, Error **errp);
void smbios_set_defaults(const char *manufacturer, const char *product, const char *version);
void smbios_set_cpuid(uint32_t version, uint32_t features);
void smbios_set_default_processor_family(uint16_t processor_family);
bool smbios_skip_table(uint8_t type, bool required_table);
bool smbios_validate_table(SmbiosEntryPointType ep_type, Error **errp);
[[nodiscard]] bool smbios_get_tables(const SmbiosMachine *ms, SmbiosEntryPointType ep_type,
                                     const struct smbios_phys_mem_area *mem_array,
                                     const unsigned int mem_array_size, uint8_t **tables,
                                     size_t *tables_len, uint8_t **anchor, size_t *anchor_len,
                                     Error **errp);
uint8_t *smbios_get_table_legacy(size_t *length, Error **errp);
void smbios_register_config(void);

// Drops every option, file and built table (for tests that build several
// configurations in one process).
void smbios_reset_for_test(void);
