// CFI parallel flash: "cfi.pflash01", a bank of Intel/Sharp command-set
// chips mapped as a ROM device (direct reads in read-array mode, a command
// state machine otherwise), written back to an optional block backend.
#pragma once

#include "util/osdep.h"
#include "exec/hwaddr.h"
#include "hw/core/sysbus.h"
#include "system/memory.h"

typedef struct BlockBackend BlockBackend;
typedef struct DriveInfo DriveInfo;
typedef struct VMChangeStateEntry VMChangeStateEntry;

#define TYPE_PFLASH_CFI01 "cfi.pflash01"

// Bits of "features".
enum {
    PFLASH_BE = 0,
    PFLASH_SECURE = 1,
};

// Status register bits the model sets.
enum {
    PFLASH_STATUS_READY = 0x80,
    PFLASH_STATUS_ERASE_ERROR = 0x20,
    PFLASH_STATUS_PROGRAM_ERROR = 0x10,
};

#define PFLASH_CFI_TABLE_SIZE 0x52
#define PFLASH_NO_WRITE_BLOCK 0xFFFFFFFFu

struct PFlashCFI01 {
    SysBusDevice parent_obj;
    BlockBackend *blk;
    uint32_t nb_blocs;
    uint64_t sector_len;
    uint8_t bank_width;
    uint8_t device_width;     // 0: not given
    uint8_t max_device_width; // 0: device_width
    uint32_t features;
    uint8_t wcycle;
    bool ro;
    uint8_t cmd;
    uint8_t status;
    uint16_t ident0, ident1, ident2, ident3;
    uint8_t cfi_table[PFLASH_CFI_TABLE_SIZE];
    uint64_t counter;
    uint32_t writeblock_size;
    MemoryRegion mem;
    char *name;
    uint8_t *storage;
    VMChangeStateEntry *vmstate;
    uint8_t *blk_bytes;
    uint32_t blk_offset; // PFLASH_NO_WRITE_BLOCK: none staged
};
typedef struct PFlashCFI01 PFlashCFI01;
DECLARE_INSTANCE_CHECKER(PFlashCFI01, PFLASH_CFI01, TYPE_PFLASH_CFI01)

// Creates, realizes (fatal on failure) and maps a flash of SIZE bytes at
// BASE; SIZE must be a multiple of SECTOR_LEN.
PFlashCFI01 *pflash_cfi01_register(hwaddr base, const char *name, hwaddr size, BlockBackend *blk,
                                   uint32_t sector_len, int bank_width, uint16_t id0,
                                   uint16_t id1, uint16_t id2, uint16_t id3, int be);
BlockBackend *pflash_cfi01_get_blk(PFlashCFI01 *fl);
MemoryRegion *pflash_cfi01_get_memory(PFlashCFI01 *fl);
// Binds the legacy drive DINFO (null: nothing) to FL; a flash that has a
// backend already ends the program ("clashes with -machine").
void pflash_cfi01_legacy_drive(PFlashCFI01 *fl, DriveInfo *dinfo);
