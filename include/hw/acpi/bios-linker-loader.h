// The table linker/loader script: fixed 128-byte commands that tell the
// firmware where to load fw_cfg files, which pointers to patch with load
// addresses and which checksums to compute.
#pragma once

#include "util/osdep.h"

struct BIOSLinker {
    GArray *cmd_blob = nullptr;
    GArray *file_list = nullptr;
};
typedef struct BIOSLinker BIOSLinker;

bool bios_linker_loader_can_write_pointer(void);
BIOSLinker *bios_linker_loader_init(void);
void bios_linker_loader_alloc(BIOSLinker *linker, const char *file_name, GArray *file_blob,
                              uint32_t alloc_align, bool alloc_fseg);
void bios_linker_loader_add_checksum(BIOSLinker *linker, const char *file_name,
                                     unsigned start_offset, unsigned size,
                                     unsigned checksum_offset);
void bios_linker_loader_add_pointer(BIOSLinker *linker, const char *dest_file,
                                    uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                    const char *src_file, uint32_t src_offset);
void bios_linker_loader_write_pointer(BIOSLinker *linker, const char *dest_file,
                                      uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                      const char *src_file, uint32_t src_offset);
void bios_linker_loader_cleanup(BIOSLinker *linker);

// The command record, as the firmware reads it.
enum {
    BIOS_LINKER_LOADER_COMMAND_ALLOCATE = 0x1,
    BIOS_LINKER_LOADER_COMMAND_ADD_POINTER = 0x2,
    BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM = 0x3,
    BIOS_LINKER_LOADER_COMMAND_WRITE_POINTER = 0x4,
};
enum {
    BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH = 0x1,
    BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG = 0x2,
};
#define BIOS_LINKER_LOADER_FILESZ 56

struct [[gnu::packed]] BiosLinkerLoaderEntry {
    uint32_t command = 0;
    union {
        struct [[gnu::packed]] {
            char file[BIOS_LINKER_LOADER_FILESZ];
            uint32_t align;
            uint8_t zone;
        } alloc;
        struct [[gnu::packed]] {
            char dest_file[BIOS_LINKER_LOADER_FILESZ];
            char src_file[BIOS_LINKER_LOADER_FILESZ];
            uint32_t offset;
            uint8_t size;
        } pointer;
        struct [[gnu::packed]] {
            char file[BIOS_LINKER_LOADER_FILESZ];
            uint32_t offset;
            uint32_t start;
            uint32_t length;
        } cksum;
        struct [[gnu::packed]] {
            char dest_file[BIOS_LINKER_LOADER_FILESZ];
            char src_file[BIOS_LINKER_LOADER_FILESZ];
            uint32_t dst_offset;
            uint32_t src_offset;
            uint8_t size;
        } wr_pointer;
        char pad[124];
    };
};
typedef struct BiosLinkerLoaderEntry BiosLinkerLoaderEntry;
static_assert(sizeof(BiosLinkerLoaderEntry) == 128);
static_assert(std::is_standard_layout_v<BiosLinkerLoaderEntry>);
