// The "acpi-erst" PCI device: a persistent store of error records for the
// guest, reached through the ACPI Error Record Serialization Table.
#pragma once

#include "util/osdep.h"

#include <glib.h>

typedef struct BIOSLinker BIOSLinker;
typedef struct Object Object;

#define TYPE_ACPI_ERST "acpi-erst"

// Register offsets in BAR 0.
#define ERST_REG_ACTION 0x00
#define ERST_REG_VALUE 0x08

// Actions written to the action register.
enum {
    ERST_ACTION_BEGIN_WRITE = 0,
    ERST_ACTION_BEGIN_READ = 1,
    ERST_ACTION_BEGIN_CLEAR = 2,
    ERST_ACTION_END = 3,
    ERST_ACTION_SET_RECORD_OFFSET = 4,
    ERST_ACTION_EXECUTE = 5,
    ERST_ACTION_CHECK_BUSY = 6,
    ERST_ACTION_GET_COMMAND_STATUS = 7,
    ERST_ACTION_GET_RECORD_IDENTIFIER = 8,
    ERST_ACTION_SET_RECORD_IDENTIFIER = 9,
    ERST_ACTION_GET_RECORD_COUNT = 10,
    ERST_ACTION_BEGIN_DUMMY_WRITE = 11,
    ERST_ACTION_RESERVED = 12,
    ERST_ACTION_GET_ERROR_LOG_RANGE = 13,
    ERST_ACTION_GET_ERROR_LOG_LENGTH = 14,
    ERST_ACTION_GET_ERROR_LOG_ATTRIBUTES = 15,
    ERST_ACTION_GET_EXECUTE_TIMINGS = 16,
};

// Command status values.
enum {
    ERST_STATUS_SUCCESS = 0,
    ERST_STATUS_NOT_ENOUGH_SPACE = 1,
    ERST_STATUS_FAILED = 3,
    ERST_STATUS_STORE_EMPTY = 4,
    ERST_STATUS_NOT_FOUND = 5,
};

#define ERST_EXECUTE_MAGIC 0x9C
#define ERST_UNSPECIFIED_ID 0ull
#define ERST_EMPTY_ID UINT64_MAX
#define ERST_STORE_MAGIC 0x524F545354535245ull // "ERSTSTOR"

// The ERST table for ERST_DEV's registers at its current BAR 0 address.
void build_erst(GArray *table_data, BIOSLinker *linker, Object *erst_dev, const char *oem_id,
                const char *oem_table_id);
