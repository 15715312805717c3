// The packet layer of the IDE CD-ROM: completions, sense data, the reply and
// read engines, and the disc descriptions shared with the SCSI CD-ROM.
#pragma once

#include "hw/ide/ide-internal.h"

#include <array>

// Sense keys.
#define SENSE_NONE 0
#define SENSE_NOT_READY 2
#define SENSE_MEDIUM_ERROR 3
#define SENSE_ILLEGAL_REQUEST 5
#define SENSE_UNIT_ATTENTION 6

// Additional sense codes.
#define ASC_READ_ERROR 0x11
#define ASC_ILLEGAL_OPCODE 0x20
#define ASC_LOGICAL_BLOCK_OOR 0x21
#define ASC_INV_FIELD_IN_CMD_PACKET 0x24
#define ASC_MEDIUM_MAY_HAVE_CHANGED 0x28
#define ASC_INCOMPATIBLE_FORMAT 0x30
#define ASC_SAVING_PARAMETERS_NOT_SUPPORTED 0x39
#define ASC_MEDIUM_NOT_PRESENT 0x3a
#define ASC_DATA_PHASE_ERROR 0x4b
#define ASC_MEDIA_REMOVAL_PREVENTED 0x53
#define ASC_ILLEGAL_MODE_FOR_THIS_TRACK 0x64

// Largest sector a transfer carries (READ CD with C2 and sub-channel).
#define ATAPI_MAX_SECTOR_SIZE 2744
// Largest LBA + 150 whose minute fits a byte.
#define CD_MSF_MAX_FRAMES 1151999

typedef void AtapiHandler(IDEState *s, uint8_t *buf);
typedef struct AtapiCmd {
    AtapiHandler *handler = nullptr;
    uint8_t flags = 0;
} AtapiCmd;

#define ALLOW_UA 0x01
#define CHECK_READY 0x02
#define NONDATA 0x04
#define CONDDATA 0x08

extern const std::array<AtapiCmd, 256> atapi_cmd_table;

void ide_atapi_cmd_ok(IDEState *s);
void ide_atapi_cmd_error_ext(IDEState *s, int sense_key, int asc, int ascq, bool info_valid,
                             uint32_t info);
void ide_atapi_cmd_error(IDEState *s, int sense_key, int asc);
// ILLEGAL REQUEST, INVALID FIELD IN CDB.
void ide_atapi_invalid_field(IDEState *s);

// The medium's size in 2048-byte sectors.
static inline int cd_capacity(const IDEState *s)
{
    int64_t n = s->nb_sectors >> 2;
    return n > INT32_MAX ? INT32_MAX : (int)n;
}
void ide_atapi_cmd_reply(IDEState *s, int size, int max_size);
void ide_atapi_cmd_read(IDEState *s, int lba, int nb_sectors, int sector_size);
void ide_atapi_cmd_read_dma_cb(void *opaque, int ret);
// The 2048 data bytes of sector LBA at BUF + 16 become a raw 2352-byte
// sector: sync, binary MSF header, mode 1, no EDC/ECC.
void cd_data_to_raw(uint8_t *buf, int lba);

// Binary MSF of LBA + 150 at BUF (3 bytes).  CLAMP: a minute above 255
// reads 0xFF, else the low 8 bits are stored.
void cd_lba_to_msf(uint8_t *buf, int64_t lba, bool clamp);

// Disc descriptions: lengths, or -1 when the request cannot be answered.
int cdrom_read_toc(int nb_sectors, uint8_t *buf, int msf, int start_track);
int cdrom_read_toc_raw(int nb_sectors, uint8_t *buf, int msf);
int cdrom_cue_read_toc(const CdromCueImage *img, uint8_t *buf, int msf, int start_track);
int cdrom_cue_read_toc_session(const CdromCueImage *img, uint8_t *buf, int msf);
int cdrom_cue_read_toc_raw(const CdromCueImage *img, uint8_t *buf, int msf, int session_num);
int cdrom_cue_read_track_info(const CdromCueImage *img, uint8_t addr_type, uint32_t addr,
                              uint8_t *buf);
int cdrom_cue_read_subchannel(const CdromCueImage *img, uint8_t *buf, int msf, int subq,
                              int format, uint8_t track_num, uint32_t cur_lba);

// Packet handlers.
void cmd_read_toc_pma_atip(IDEState *s, uint8_t *buf);
void cmd_read_subchannel(IDEState *s, uint8_t *buf);
void cmd_read_track_information(IDEState *s, uint8_t *buf);
void cmd_read_disc_information(IDEState *s, uint8_t *buf);
void cmd_read_header(IDEState *s, uint8_t *buf);

extern const VMStateDescription vmstate_ide_atapi_transfer_state;

static inline void cd_stw_be(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void cd_stl_be(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline uint16_t cd_lduw_be(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}
static inline uint32_t cd_ldl_be(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
