// SCSI command and sense utilities: CDB lengths, transfer lengths and LBAs
// by opcode group, sense data in fixed and descriptor format, the mappings
// between sense, host adapter status and host error numbers, command names
// for diagnostics and the Block Limits VPD page body.  Stateless; shared by
// the SCSI bus and the device models.
#pragma once

#include "util/osdep.h"
#include "scsi/constants.h"

#define SCSI_CMD_BUF_SIZE 16
#define SCSI_SENSE_LEN 18
#define SCSI_SENSE_LEN_SCANNER 32
#define SCSI_INQUIRY_LEN 36

enum SCSIXferMode {
    SCSI_XFER_NONE = 0,     // TEST_UNIT_READY, ...
    SCSI_XFER_FROM_DEV = 1, // READ, INQUIRY, MODE_SENSE, ...
    SCSI_XFER_TO_DEV = 2,   // WRITE, MODE_SELECT, ...
};

typedef struct SCSICommand {
    uint8_t buf[SCSI_CMD_BUF_SIZE] = {};
    int len = 0;
    size_t xfer = 0;
    uint64_t lba = 0;
    enum SCSIXferMode mode = SCSI_XFER_NONE;
} SCSICommand;

typedef struct SCSISense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
} SCSISense;

// The adapter-level status of a request that failed at host level.
typedef enum SCSIHostStatus {
    SCSI_HOST_OK = 0,
    SCSI_HOST_NO_LUN = 1,
    SCSI_HOST_BUSY = 2,
    SCSI_HOST_TIME_OUT = 3,
    SCSI_HOST_BAD_RESPONSE = 4,
    SCSI_HOST_ABORTED = 5,
    SCSI_HOST_ERROR = 7,
    SCSI_HOST_RESET = 8,
    SCSI_HOST_TRANSPORT_DISRUPTED = 14,
    SCSI_HOST_TARGET_FAILURE = 16,
    SCSI_HOST_RESERVATION_ERROR = 17,
    SCSI_HOST_ALLOCATION_FAILURE = 18,
    SCSI_HOST_MEDIUM_ERROR = 19,
    SCSI_HOST__MAX = 20,
} SCSIHostStatus;

// ---- Sense constants -------------------------------------------------------------

#define SENSE_CODE(x) sense_code_##x

extern const SCSISense sense_code_NO_SENSE;
extern const SCSISense sense_code_LUN_NOT_READY;
extern const SCSISense sense_code_NO_MEDIUM;
extern const SCSISense sense_code_NOT_READY_REMOVAL_PREVENTED;
extern const SCSISense sense_code_NOT_READY;
extern const SCSISense sense_code_READ_ERROR;
extern const SCSISense sense_code_TARGET_FAILURE;
extern const SCSISense sense_code_INVALID_OPCODE;
extern const SCSISense sense_code_LBA_OUT_OF_RANGE;
extern const SCSISense sense_code_INVALID_FIELD;
extern const SCSISense sense_code_INVALID_PARAM;
extern const SCSISense sense_code_INVALID_PARAM_VALUE;
extern const SCSISense sense_code_INVALID_PARAM_LEN;
extern const SCSISense sense_code_LUN_NOT_SUPPORTED;
extern const SCSISense sense_code_SAVING_PARAMS_NOT_SUPPORTED;
extern const SCSISense sense_code_INCOMPATIBLE_FORMAT;
extern const SCSISense sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED;
extern const SCSISense sense_code_INVALID_TAG;
extern const SCSISense sense_code_CAPACITY_CHANGED;
extern const SCSISense sense_code_RESET;
extern const SCSISense sense_code_SCSI_BUS_RESET;
extern const SCSISense sense_code_DEVICE_INTERNAL_RESET;
extern const SCSISense sense_code_UNIT_ATTENTION_NO_MEDIUM;
extern const SCSISense sense_code_MEDIUM_CHANGED;
extern const SCSISense sense_code_REPORTED_LUNS_CHANGED;
extern const SCSISense sense_code_WRITE_PROTECTED;
extern const SCSISense sense_code_SPACE_ALLOC_FAILED;
extern const SCSISense sense_code_IO_ERROR;
extern const SCSISense sense_code_I_T_NEXUS_LOSS;
extern const SCSISense sense_code_LUN_FAILURE;
extern const SCSISense sense_code_OVERLAPPED_COMMANDS;
extern const SCSISense sense_code_LUN_COMM_FAILURE;
extern const SCSISense sense_code_LUN_NOT_RESPONDING;
extern const SCSISense sense_code_COMMAND_TIMEOUT;
extern const SCSISense sense_code_COMMAND_ABORTED;

// Every named sense constant with its name, in the order above (for tests
// and diagnostics).
struct SCSISenseName {
    const char *name;
    const SCSISense *sense;
};
extern const SCSISenseName scsi_sense_names[];
extern const size_t scsi_sense_names_count;

// One row per host status: the SCSI status it becomes and the sense it
// sets (null: the sense is left as it was).
struct SCSIHostStatusRow {
    SCSIHostStatus host_status;
    int status;
    const SCSISense *sense;
};
extern const SCSIHostStatusRow scsi_host_status_table[];
extern const size_t scsi_host_status_table_count;

// ---- CDB fields ------------------------------------------------------------------

int scsi_cdb_length(const uint8_t *buf);
uint32_t scsi_cdb_xfer(const uint8_t *buf);
// As scsi_cdb_xfer, except that a 6-byte CDB's 0 means 256.
uint32_t scsi_data_cdb_xfer(const uint8_t *buf);
uint64_t scsi_cmd_lba(const SCSICommand *cmd);

// ---- Sense buffers ---------------------------------------------------------------

// 18 bytes of fixed-format sense into BUF.
int scsi_build_sense(uint8_t *buf, SCSISense sense);
// Fixed (18 bytes) or descriptor (8 bytes) format, at most SIZE bytes.
int scsi_build_sense_buf(uint8_t *buf, size_t size, SCSISense sense, bool fixed);
SCSISense scsi_parse_sense_buf(const uint8_t *in_buf, int in_len);
int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed);
int scsi_sense_to_errno(int key, int asc, int ascq);
int scsi_sense_buf_to_errno(const uint8_t *sense, size_t sense_size);
bool scsi_sense_buf_is_guest_recoverable(const uint8_t *sense, size_t sense_size);
int scsi_sense_from_errno(int errno_value, SCSISense *sense);
int scsi_sense_from_host_status(uint8_t host_status, SCSISense *sense);

const char *scsi_command_name(uint8_t cmd);

// ---- Block Limits ----------------------------------------------------------------

typedef struct SCSIBlockLimits {
    bool wsnz = false;
    uint16_t min_io_size = 0;
    uint32_t max_unmap_descr = 0;
    uint32_t opt_io_size = 0;
    uint32_t max_unmap_sectors = 0;
    uint32_t unmap_sectors = 0;
    uint32_t max_io_sectors = 0;
} SCSIBlockLimits;

#define SCSI_EMULATE_BLOCK_LIMITS_SIZE 0x3c

int scsi_emulate_block_limits(uint8_t *outbuf, const SCSIBlockLimits *bl);

// ---- Big-endian fields of CDBs and answers ---------------------------------------

static inline uint16_t scsi_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}
static inline uint32_t scsi_be24(const uint8_t *p)
{
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}
static inline uint32_t scsi_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline uint64_t scsi_be64(const uint8_t *p)
{
    return ((uint64_t)scsi_be32(p) << 32) | scsi_be32(p + 4);
}
static inline void scsi_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void scsi_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline void scsi_put_be64(uint8_t *p, uint64_t v)
{
    scsi_put_be32(p, (uint32_t)(v >> 32));
    scsi_put_be32(p + 4, (uint32_t)v);
}
