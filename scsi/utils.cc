// SCSI command and sense utilities.  Sense data comes in two formats (fixed,
// 18 bytes, and descriptor, 8 bytes); buffers from a device are parsed
// leniently: one too short to hold a sense code reads as IO ERROR, which is
// what the guest would see from a broken target.
#include "scsi/utils.h"

#include <array>
#include <utility>

// ---- Sense constants -------------------------------------------------------------

const SCSISense sense_code_NO_SENSE = {0x00, 0x00, 0x00};
const SCSISense sense_code_LUN_NOT_READY = {0x02, 0x04, 0x03};
const SCSISense sense_code_NO_MEDIUM = {0x02, 0x3a, 0x00};
const SCSISense sense_code_NOT_READY_REMOVAL_PREVENTED = {0x02, 0x53, 0x02};
const SCSISense sense_code_NOT_READY = {0x02, 0x04, 0x00};
const SCSISense sense_code_READ_ERROR = {0x03, 0x11, 0x00};
const SCSISense sense_code_TARGET_FAILURE = {0x04, 0x44, 0x00};
const SCSISense sense_code_INVALID_OPCODE = {0x05, 0x20, 0x00};
const SCSISense sense_code_LBA_OUT_OF_RANGE = {0x05, 0x21, 0x00};
const SCSISense sense_code_INVALID_FIELD = {0x05, 0x24, 0x00};
const SCSISense sense_code_INVALID_PARAM = {0x05, 0x26, 0x00};
const SCSISense sense_code_INVALID_PARAM_VALUE = {0x05, 0x26, 0x01};
const SCSISense sense_code_INVALID_PARAM_LEN = {0x05, 0x1a, 0x00};
const SCSISense sense_code_LUN_NOT_SUPPORTED = {0x05, 0x25, 0x00};
const SCSISense sense_code_SAVING_PARAMS_NOT_SUPPORTED = {0x05, 0x39, 0x00};
const SCSISense sense_code_INCOMPATIBLE_FORMAT = {0x05, 0x30, 0x00};
const SCSISense sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED = {0x05, 0x53, 0x02};
const SCSISense sense_code_INVALID_TAG = {0x05, 0x4b, 0x01};
const SCSISense sense_code_CAPACITY_CHANGED = {0x06, 0x2a, 0x09};
const SCSISense sense_code_RESET = {0x06, 0x29, 0x00};
const SCSISense sense_code_SCSI_BUS_RESET = {0x06, 0x29, 0x02};
const SCSISense sense_code_DEVICE_INTERNAL_RESET = {0x06, 0x29, 0x04};
const SCSISense sense_code_UNIT_ATTENTION_NO_MEDIUM = {0x06, 0x3a, 0x00};
const SCSISense sense_code_MEDIUM_CHANGED = {0x06, 0x28, 0x00};
const SCSISense sense_code_REPORTED_LUNS_CHANGED = {0x06, 0x3f, 0x0e};
const SCSISense sense_code_WRITE_PROTECTED = {0x07, 0x27, 0x00};
const SCSISense sense_code_SPACE_ALLOC_FAILED = {0x07, 0x27, 0x07};
const SCSISense sense_code_IO_ERROR = {0x0b, 0x00, 0x06};
const SCSISense sense_code_I_T_NEXUS_LOSS = {0x0b, 0x29, 0x07};
const SCSISense sense_code_LUN_FAILURE = {0x0b, 0x3e, 0x01};
const SCSISense sense_code_OVERLAPPED_COMMANDS = {0x0b, 0x4e, 0x00};
const SCSISense sense_code_LUN_COMM_FAILURE = {0x0b, 0x08, 0x00};
const SCSISense sense_code_LUN_NOT_RESPONDING = {0x0b, 0x05, 0x00};
const SCSISense sense_code_COMMAND_TIMEOUT = {0x0b, 0x2e, 0x02};
const SCSISense sense_code_COMMAND_ABORTED = {0x0b, 0x2f, 0x02};

#define SENSE_NAME(x) {#x, &sense_code_##x}
const SCSISenseName scsi_sense_names[] = {
    SENSE_NAME(NO_SENSE),
    SENSE_NAME(LUN_NOT_READY),
    SENSE_NAME(NO_MEDIUM),
    SENSE_NAME(NOT_READY_REMOVAL_PREVENTED),
    SENSE_NAME(NOT_READY),
    SENSE_NAME(READ_ERROR),
    SENSE_NAME(TARGET_FAILURE),
    SENSE_NAME(INVALID_OPCODE),
    SENSE_NAME(LBA_OUT_OF_RANGE),
    SENSE_NAME(INVALID_FIELD),
    SENSE_NAME(INVALID_PARAM),
    SENSE_NAME(INVALID_PARAM_VALUE),
    SENSE_NAME(INVALID_PARAM_LEN),
    SENSE_NAME(LUN_NOT_SUPPORTED),
    SENSE_NAME(SAVING_PARAMS_NOT_SUPPORTED),
    SENSE_NAME(INCOMPATIBLE_FORMAT),
    SENSE_NAME(ILLEGAL_REQ_REMOVAL_PREVENTED),
    SENSE_NAME(INVALID_TAG),
    SENSE_NAME(CAPACITY_CHANGED),
    SENSE_NAME(RESET),
    SENSE_NAME(SCSI_BUS_RESET),
    SENSE_NAME(DEVICE_INTERNAL_RESET),
    SENSE_NAME(UNIT_ATTENTION_NO_MEDIUM),
    SENSE_NAME(MEDIUM_CHANGED),
    SENSE_NAME(REPORTED_LUNS_CHANGED),
    SENSE_NAME(WRITE_PROTECTED),
    SENSE_NAME(SPACE_ALLOC_FAILED),
    SENSE_NAME(IO_ERROR),
    SENSE_NAME(I_T_NEXUS_LOSS),
    SENSE_NAME(LUN_FAILURE),
    SENSE_NAME(OVERLAPPED_COMMANDS),
    SENSE_NAME(LUN_COMM_FAILURE),
    SENSE_NAME(LUN_NOT_RESPONDING),
    SENSE_NAME(COMMAND_TIMEOUT),
    SENSE_NAME(COMMAND_ABORTED),
};
#undef SENSE_NAME
const size_t scsi_sense_names_count = ARRAY_SIZE(scsi_sense_names);

const SCSIHostStatusRow scsi_host_status_table[] = {
    {SCSI_HOST_NO_LUN, CHECK_CONDITION, &sense_code_LUN_NOT_RESPONDING},
    {SCSI_HOST_BUSY, BUSY, nullptr},
    {SCSI_HOST_TIME_OUT, CHECK_CONDITION, &sense_code_COMMAND_TIMEOUT},
    {SCSI_HOST_BAD_RESPONSE, CHECK_CONDITION, &sense_code_LUN_COMM_FAILURE},
    {SCSI_HOST_ABORTED, CHECK_CONDITION, &sense_code_COMMAND_ABORTED},
    {SCSI_HOST_RESET, CHECK_CONDITION, &sense_code_RESET},
    {SCSI_HOST_TRANSPORT_DISRUPTED, CHECK_CONDITION, &sense_code_I_T_NEXUS_LOSS},
    {SCSI_HOST_TARGET_FAILURE, CHECK_CONDITION, &sense_code_TARGET_FAILURE},
    {SCSI_HOST_RESERVATION_ERROR, RESERVATION_CONFLICT, nullptr},
    {SCSI_HOST_ALLOCATION_FAILURE, CHECK_CONDITION, &sense_code_SPACE_ALLOC_FAILED},
    {SCSI_HOST_MEDIUM_ERROR, CHECK_CONDITION, &sense_code_READ_ERROR},
};
const size_t scsi_host_status_table_count = ARRAY_SIZE(scsi_host_status_table);

// ---- CDB fields ------------------------------------------------------------------

int scsi_cdb_length(const uint8_t *buf)
{
    if (buf[0] > 0xbf) {
        return -1;
    }
    switch (buf[0] >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return -1;
    }
}

uint32_t scsi_cdb_xfer(const uint8_t *buf)
{
    if (buf[0] == 0xff) {
        return 0;
    }
    if (buf[0] > 0xbf) {
        return 0xffffffffu;
    }
    switch (buf[0] >> 5) {
    case 0:
        return buf[4];
    case 1:
    case 2:
        return scsi_be16(&buf[7]);
    case 4:
        return scsi_be32(&buf[10]);
    case 5:
        return scsi_be32(&buf[6]);
    default:
        return 0xffffffffu;
    }
}

uint32_t scsi_data_cdb_xfer(const uint8_t *buf)
{
    if ((buf[0] >> 5) == 0 && buf[4] == 0) {
        return 256;
    }
    return scsi_cdb_xfer(buf);
}

uint64_t scsi_cmd_lba(const SCSICommand *cmd)
{
    const uint8_t *buf = cmd->buf;
    if (buf[0] > 0xbf) {
        return UINT64_MAX;
    }
    switch (buf[0] >> 5) {
    case 0:
        return scsi_be32(&buf[0]) & 0x1fffff;
    case 1:
    case 2:
    case 5:
        return scsi_be32(&buf[2]);
    case 4:
        return scsi_be64(&buf[2]);
    default:
        return UINT64_MAX;
    }
}

// ---- Sense buffers ---------------------------------------------------------------

int scsi_build_sense(uint8_t *buf, SCSISense sense)
{
    memset(buf, 0, SCSI_SENSE_LEN);
    buf[0] = 0x70;
    buf[2] = sense.key;
    buf[7] = 10;
    buf[12] = sense.asc;
    buf[13] = sense.ascq;
    return SCSI_SENSE_LEN;
}

int scsi_build_sense_buf(uint8_t *out_buf, size_t size, SCSISense sense, bool fixed)
{
    uint8_t buf[SCSI_SENSE_LEN] = {};
    int len;
    if (fixed) {
        len = scsi_build_sense(buf, sense);
    } else {
        buf[0] = 0x72;
        buf[1] = sense.key;
        buf[2] = sense.asc;
        buf[3] = sense.ascq;
        len = 8;
    }
    len = (int)MIN((size_t)len, size);
    memcpy(out_buf, buf, (size_t)len);
    return len;
}

SCSISense scsi_parse_sense_buf(const uint8_t *in_buf, int in_len)
{
    assert(in_len > 0);
    SCSISense sense;
    if (in_buf[0] & 2) {
        if (in_len < 4) {
            return sense_code_IO_ERROR;
        }
        sense.key = in_buf[1];
        sense.asc = in_buf[2];
        sense.ascq = in_buf[3];
    } else {
        if (in_len < 14) {
            return sense_code_IO_ERROR;
        }
        sense.key = in_buf[2];
        sense.asc = in_buf[12];
        sense.ascq = in_buf[13];
    }
    return sense;
}

int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed)
{
    if (in_len == 0) {
        return scsi_build_sense_buf(buf, (size_t)len, sense_code_NO_SENSE, fixed);
    }
    bool fixed_in = (in_buf[0] & 2) == 0;
    if (fixed == fixed_in) {
        int n = MIN(len, in_len);
        memcpy(buf, in_buf, (size_t)n);
        return n;
    }
    SCSISense sense = scsi_parse_sense_buf(in_buf, in_len);
    return scsi_build_sense_buf(buf, (size_t)len, sense, fixed);
}

int scsi_sense_to_errno(int key, int asc, int ascq)
{
    switch (key) {
    case NO_SENSE:
    case RECOVERED_ERROR:
    case UNIT_ATTENTION:
        return EAGAIN;
    case ABORTED_COMMAND:
        return ECANCELED;
    case NOT_READY:
    case ILLEGAL_REQUEST:
    case DATA_PROTECT:
        break;
    default:
        return EIO;
    }
    switch ((asc << 8) | ascq) {
    case 0x1a00: // parameter list length error
    case 0x2000: // invalid command operation code
    case 0x2400: // invalid field in CDB
    case 0x2600: // invalid field in parameter list
        return EINVAL;
    case 0x2100: // LBA out of range
    case 0x2707: // space allocation failed
        return ENOSPC;
    case 0x2500: // LUN not supported
        return ENOTSUP;
    case 0x3a00: // medium not present
    case 0x3a01:
    case 0x3a02:
        return ENOMEDIUM;
    case 0x2700: // write protected
        return EACCES;
    case 0x0401: // becoming ready
        return EINPROGRESS;
    case 0x0402: // initializing command required
        return ENOTCONN;
    default:
        return EIO;
    }
}

int scsi_sense_buf_to_errno(const uint8_t *in_buf, size_t in_len)
{
    if (in_len < 1) {
        return EIO;
    }
    SCSISense sense = scsi_parse_sense_buf(in_buf, (int)MIN(in_len, (size_t)INT_MAX));
    return scsi_sense_to_errno(sense.key, sense.asc, sense.ascq);
}

bool scsi_sense_buf_is_guest_recoverable(const uint8_t *in_buf, size_t in_len)
{
    if (in_len < 1) {
        return false;
    }
    SCSISense sense = scsi_parse_sense_buf(in_buf, (int)MIN(in_len, (size_t)INT_MAX));
    switch (sense.key) {
    case NO_SENSE:
    case RECOVERED_ERROR:
    case UNIT_ATTENTION:
    case ABORTED_COMMAND:
        return true;
    case NOT_READY:
    case ILLEGAL_REQUEST:
    case DATA_PROTECT:
        switch ((sense.asc << 8) | sense.ascq) {
        case 0x0401:
        case 0x0402:
        case 0x1a00:
        case 0x2000:
        case 0x2104:
        case 0x2105:
        case 0x2106:
        case 0x2400:
        case 0x2600:
        case 0x550e:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

int scsi_sense_from_errno(int errno_value, SCSISense *sense)
{
    switch (errno_value) {
    case 0:
        return GOOD;
    case EDOM:
        return TASK_SET_FULL;
    // The guest sees NO MEDIUM for both: a missing medium and a device
    // that is gone.
    case ENOMEDIUM:
    case ENODEV:
        *sense = sense_code_NO_MEDIUM;
        return CHECK_CONDITION;
    case ENOMEM:
        *sense = sense_code_TARGET_FAILURE;
        return CHECK_CONDITION;
    case EINVAL:
        *sense = sense_code_INVALID_FIELD;
        return CHECK_CONDITION;
    case ENOSPC:
        *sense = sense_code_SPACE_ALLOC_FAILED;
        return CHECK_CONDITION;
    default:
        *sense = sense_code_IO_ERROR;
        return CHECK_CONDITION;
    }
}

int scsi_sense_from_host_status(uint8_t host_status, SCSISense *sense)
{
    for (const SCSIHostStatusRow &row : scsi_host_status_table) {
        if (row.host_status == host_status) {
            if (row.sense) {
                *sense = *row.sense;
            }
            return row.status;
        }
    }
    return GOOD;
}

// ---- Command names ---------------------------------------------------------------

namespace
{
constexpr std::pair<uint8_t, const char *> command_name_list[] = {
    {0x00, "TEST_UNIT_READY"},
    {0x01, "REWIND"},
    {0x03, "REQUEST_SENSE"},
    {0x04, "FORMAT_UNIT"},
    {0x05, "READ_BLOCK_LIMITS"},
    {0x07, "REASSIGN_BLOCKS/INITIALIZE ELEMENT STATUS"},
    {0x08, "READ_6"},
    {0x0a, "WRITE_6"},
    {0x0b, "SET_CAPACITY"},
    {0x0f, "READ_REVERSE"},
    {0x10, "WRITE_FILEMARKS"},
    {0x11, "SPACE"},
    {0x12, "INQUIRY"},
    {0x14, "RECOVER_BUFFERED_DATA"},
    {0x15, "MODE_SELECT"},
    {0x16, "RESERVE"},
    {0x17, "RELEASE"},
    {0x18, "COPY"},
    {0x19, "ERASE"},
    {0x1a, "MODE_SENSE"},
    {0x1b, "START_STOP/LOAD_UNLOAD"},
    {0x1c, "RECEIVE_DIAGNOSTIC"},
    {0x1d, "SEND_DIAGNOSTIC"},
    {0x1e, "ALLOW_MEDIUM_REMOVAL"},
    {0x25, "READ_CAPACITY_10"},
    {0x28, "READ_10"},
    {0x2a, "WRITE_10"},
    {0x2b, "SEEK_10/POSITION_TO_ELEMENT"},
    {0x2e, "WRITE_VERIFY_10"},
    {0x2f, "VERIFY_10"},
    {0x30, "SEARCH_HIGH"},
    {0x31, "SEARCH_EQUAL"},
    {0x32, "SEARCH_LOW"},
    {0x33, "SET_LIMITS"},
    {0x34, "PRE_FETCH/READ_POSITION"},
    {0x35, "SYNCHRONIZE_CACHE"},
    {0x36, "LOCK_UNLOCK_CACHE"},
    {0x37, "READ_DEFECT_DATA/INITIALIZE_ELEMENT_STATUS_WITH_RANGE"},
    {0x38, "MEDIUM_SCAN"},
    {0x39, "COMPARE"},
    {0x3a, "COPY_VERIFY"},
    {0x3b, "WRITE_BUFFER"},
    {0x3c, "READ_BUFFER"},
    {0x3d, "UPDATE_BLOCK"},
    {0x3e, "READ_LONG_10"},
    {0x3f, "WRITE_LONG_10"},
    {0x40, "CHANGE_DEFINITION"},
    {0x41, "WRITE_SAME_10"},
    {0x42, "UNMAP"},
    {0x43, "READ_TOC"},
    {0x44, "REPORT_DENSITY_SUPPORT"},
    {0x46, "GET_CONFIGURATION"},
    {0x48, "SANITIZE"},
    {0x4a, "GET_EVENT_STATUS_NOTIFICATION"},
    {0x4c, "LOG_SELECT"},
    {0x4d, "LOG_SENSE"},
    {0x51, "READ_DISC_INFORMATION"},
    {0x53, "RESERVE_TRACK"},
    {0x55, "MODE_SELECT_10"},
    {0x56, "RESERVE_10"},
    {0x57, "RELEASE_10"},
    {0x5a, "MODE_SENSE_10"},
    {0x5d, "SEND_CUE_SHEET"},
    {0x5e, "PERSISTENT_RESERVE_IN"},
    {0x5f, "PERSISTENT_RESERVE_OUT"},
    {0x80, "WRITE_FILEMARKS_16"},
    {0x82, "ALLOW_OVERWRITE"},
    {0x83, "EXTENDED_COPY"},
    {0x85, "ATA_PASSTHROUGH_16"},
    {0x86, "ACCESS_CONTROL_IN"},
    {0x87, "ACCESS_CONTROL_OUT"},
    {0x88, "READ_16"},
    {0x89, "COMPARE_AND_WRITE"},
    {0x8a, "WRITE_16"},
    {0x8e, "WRITE_VERIFY_16"},
    {0x8f, "VERIFY_16"},
    {0x90, "PRE_FETCH_16"},
    {0x91, "SPACE_16/SYNCHRONIZE_CACHE_16"},
    {0x92, "LOCATE_16"},
    {0x93, "ERASE_16/WRITE_SAME_16"},
    {0x9e, "SERVICE_ACTION_IN_16"},
    {0x9f, "WRITE_LONG_16"},
    {0xa0, "REPORT_LUNS"},
    {0xa1, "BLANK/ATA_PASSTHROUGH_12"},
    {0xa3, "MAINTENANCE_IN"},
    {0xa4, "MAINTENANCE_OUT"},
    {0xa5, "MOVE_MEDIUM"},
    {0xa6, "EXCHANGE MEDIUM"},
    {0xa7, "SET_READ_AHEAD"},
    {0xa8, "READ_12"},
    {0xaa, "WRITE_12"},
    {0xab, "SERVICE_ACTION_IN_12"},
    {0xac, "ERASE_12/GET_PERFORMANCE"},
    {0xad, "READ_DVD_STRUCTURE"},
    {0xae, "WRITE_VERIFY_12"},
    {0xaf, "VERIFY_12"},
    {0xb0, "SEARCH_HIGH_12"},
    {0xb1, "SEARCH_EQUAL_12"},
    {0xb2, "SEARCH_LOW_12"},
    {0xb6, "SEND_VOLUME_TAG/SET_STREAMING"},
    {0xb7, "READ_DEFECT_DATA_12"},
    {0xb8, "READ_ELEMENT_STATUS"},
    {0xbb, "SET_CD_SPEED"},
    {0xbd, "MECHANISM_STATUS"},
    {0xbe, "READ_CD"},
    {0xbf, "SEND_DVD_STRUCTURE"},
};
static_assert(ARRAY_SIZE(command_name_list) == 106);

constexpr std::array<const char *, 0xc0> command_names = [] {
    std::array<const char *, 0xc0> t{};
    for (const auto &[op, name] : command_name_list) {
        t[op] = name;
    }
    return t;
}();
} // namespace

const char *scsi_command_name(uint8_t cmd)
{
    if (cmd >= command_names.size() || !command_names[cmd]) {
        return "*UNKNOWN*";
    }
    return command_names[cmd];
}

// ---- Block Limits ----------------------------------------------------------------

int scsi_emulate_block_limits(uint8_t *outbuf, const SCSIBlockLimits *bl)
{
    memset(outbuf, 0, SCSI_EMULATE_BLOCK_LIMITS_SIZE);
    outbuf[0] = bl->wsnz; // wsnz
    uint32_t min_io_size = bl->min_io_size;
    uint32_t opt_io_size = bl->opt_io_size;
    if (bl->max_io_sectors) {
        // Both optimal values stay within the maximum transfer.
        min_io_size = MIN(min_io_size, bl->max_io_sectors);
        opt_io_size = MIN(opt_io_size, bl->max_io_sectors);
    }
    scsi_put_be16(&outbuf[2], (uint16_t)min_io_size);
    scsi_put_be32(&outbuf[4], bl->max_io_sectors);
    scsi_put_be32(&outbuf[8], opt_io_size);
    scsi_put_be32(&outbuf[16], bl->max_unmap_sectors);
    scsi_put_be32(&outbuf[20], bl->max_unmap_descr);
    scsi_put_be32(&outbuf[24], bl->unmap_sectors);
    scsi_put_be32(&outbuf[36], bl->max_io_sectors);
    return SCSI_EMULATE_BLOCK_LIMITS_SIZE;
}
