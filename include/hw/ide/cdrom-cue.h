// CD images described by CUE sheets: the parsed disc (files, tracks,
// indices and the extents that map every disc sector to a file position or
// a generated gap), its lookups, and the sector readers that turn any
// stored form into the ECMA-130 sector a drive delivers.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "compat/win32/file.h"

typedef struct Error Error;

// Results of the sector readers besides -EIO (-5) and -EINVAL (-22).
enum {
    CDROM_CUE_EIO = -5,
    CDROM_CUE_EINVAL = -22,
    CDROM_CUE_ERR_EDC_ECC = -1001,      // stored raw sector fails its EDC or ECC
    CDROM_CUE_ERR_SYNC = -1002,         // bad sync pattern or mode byte
    CDROM_CUE_ERR_MIXED_LENGTH = -1003, // READ CD over sectors of different lengths
};

#define CDROM_CUE_MAX_FILES 128
#define CDROM_CUE_MAX_TRACKS 99
#define CDROM_CUE_MAX_INDICES 100
#define CDROM_CUE_MAX_SHEET_SIZE 0x1000000
#define CDROM_CUE_RAW_SECTOR_SIZE 2352
// Room READ CD composition needs: a raw sector, C2 bits with the block
// error byte, and a raw sub-channel.
#define CDROM_CUE_READ_CD_MAX (2352 + 296 + 96)

typedef enum CdromTrackMode : uint32_t {
    CDROM_TRACK_AUDIO = 0,
    CDROM_TRACK_CDG = 1,
    CDROM_TRACK_MODE1_2048 = 2,
    CDROM_TRACK_MODE1_2352 = 3,
    CDROM_TRACK_MODE2_2048 = 4,
    CDROM_TRACK_MODE2_2324 = 5,
    CDROM_TRACK_MODE2_2336 = 6,
    CDROM_TRACK_MODE2_2352 = 7,
    CDROM_TRACK_CDI_2336 = 8,
    CDROM_TRACK_CDI_2352 = 9,
} CdromTrackMode;
static_assert(sizeof(CdromTrackMode) == 4);

typedef enum CdromCueFileType : uint32_t {
    CDROM_CUE_FILE_BINARY = 0,
    CDROM_CUE_FILE_MOTOROLA = 1,
    CDROM_CUE_FILE_WAVE = 2,
    CDROM_CUE_FILE_AIFF = 3,
} CdromCueFileType;
static_assert(sizeof(CdromCueFileType) == 4);

typedef struct CdromCueFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    int64_t file_size = 0;
    int64_t data_offset = 0; // first sector byte (first PCM byte of WAVE/AIFF)
    int64_t data_size = 0;   // sector bytes from data_offset on
    CdromCueFileType type = CDROM_CUE_FILE_BINARY;
    bool swap_audio_bytes = false; // big-endian samples
    char *path = nullptr;          // resolved host path, owned
} CdromCueFile;

typedef struct CdromCueIndex {
    uint8_t number = 0;
    int file_idx = 0;
    uint32_t file_frame = 0;      // MSF position in the file, in sectors
    int64_t file_byte_offset = 0; // in the file's sector data
    uint32_t disc_lba = 0;
} CdromCueIndex;

typedef struct CdromCueTrack {
    uint8_t number = 0;
    uint8_t control = 0; // ADR 1 high nibble, control bits low
    uint8_t flags = 0;   // bit 0 PRE, 1 DCP, 2 4CH, 3 SCMS
    CdromTrackMode mode = CDROM_TRACK_AUDIO;
    uint16_t sector_size = 0;
    uint16_t data_offset = 0;
    uint32_t pregap_sectors = 0;
    uint32_t postgap_sectors = 0;
    uint32_t start_lba = 0; // pregap included
    uint32_t index1_lba = 0;
    uint32_t end_lba = 0; // one past the last sector, postgap included
    CdromCueIndex *indices = nullptr;
    int nb_indices = 0;
    bool has_flags = false;
    bool has_pregap = false;
    bool has_postgap = false;
    bool has_index1 = false;
    bool has_isrc = false;
    char isrc[13] = {};
    char *title = nullptr;
    char *performer = nullptr;
    char *songwriter = nullptr;
} CdromCueTrack;

typedef struct CdromCueExtent {
    uint8_t track_num = 0;
    uint8_t index_num = 0;
    uint32_t disc_lba = 0;
    uint32_t length = 0;
    int file_idx = -1;       // -1: generated (PREGAP, POSTGAP)
    int64_t file_offset = 0; // of the first stored sector, the file's data_offset included
    uint16_t sector_size = 0;
    uint16_t data_offset = 0;
    CdromTrackMode mode = CDROM_TRACK_AUDIO;
    bool is_pregap = false;
    bool is_postgap = false;
} CdromCueExtent;

typedef struct CdromCueImage {
    CdromCueFile files[CDROM_CUE_MAX_FILES] = {};
    int nb_files = 0;
    CdromCueTrack tracks[CDROM_CUE_MAX_TRACKS] = {};
    int nb_tracks = 0;
    CdromCueExtent *extents = nullptr; // sorted by disc_lba, contiguous from 0
    int nb_extents = 0;
    uint32_t total_sectors = 0; // the lead-out begins here
    bool has_catalog = false;
    char catalog[14] = {};
    char *cdtextfile = nullptr; // stored, never opened
    char *title = nullptr;
    char *performer = nullptr;
    char *songwriter = nullptr;
} CdromCueImage;

// True when FILENAME ends in ".cue" in any letter case.
bool cdrom_cue_filename_is_cue(const char *filename);

// Parses the sheet at CUE_PATH (UTF-8), opens its track files and builds the
// layout.  Null with ERRP set, and nothing left open, on failure.
[[nodiscard]] CdromCueImage *cdrom_cue_open(const char *cue_path, Error **errp);
void cdrom_cue_close(CdromCueImage *img);

// The positioned read every access to a track file goes through: 0, -EINVAL
// for a negative offset, -EIO for a failed host read.  Bytes past the end of
// the file read as zeros.
[[nodiscard]] int cue_file_pread(CdromCueFile *file, void *buf, size_t count, int64_t offset);

const CdromCueExtent *cdrom_cue_find_extent(const CdromCueImage *img, uint32_t lba);
const CdromCueTrack *cdrom_cue_find_track(const CdromCueImage *img, uint32_t lba);
const CdromCueTrack *cdrom_cue_find_track_by_number(const CdromCueImage *img, uint8_t number);
bool cdrom_cue_track_is_audio(CdromTrackMode mode);
// The data mode READ HEADER and READ TRACK INFORMATION report: 0, 1 or 2.
uint8_t cdrom_cue_track_data_mode(CdromTrackMode mode);
bool cdrom_cue_lba_is_audio(const CdromCueImage *img, uint32_t lba);
bool cdrom_cue_range_has_audio(const CdromCueImage *img, uint32_t lba, uint32_t count);
bool cdrom_cue_range_has_data(const CdromCueImage *img, uint32_t lba, uint32_t count);
// READ CD's expected sector type: 0 any, 1 CD-DA, 2 Mode 1, 3-5 Mode 2.
bool cdrom_cue_range_matches_expected(const CdromCueImage *img, uint32_t lba, uint32_t count,
                                      uint8_t expected_type);

// Sector readers; 0 or one of the negative results above.
[[nodiscard]] int cdrom_cue_read_data_sector(CdromCueImage *img, uint32_t lba, uint8_t *buf);
[[nodiscard]] int cdrom_cue_read_raw_sector(CdromCueImage *img, uint32_t lba, uint8_t *buf);
// Bytes per sector READ CD returns for FLAGS (command byte 9) and SUBCH
// (byte 10 bits 2-0) over the range; 0 for no image or COUNT 0.
[[nodiscard]] int cdrom_cue_calc_read_cd_len(const CdromCueImage *img, uint32_t lba, uint32_t count,
                                             uint8_t flags, uint8_t subch);
// BUF holds CDROM_CUE_READ_CD_MAX bytes.
[[nodiscard]] int cdrom_cue_read_cd_sector(CdromCueImage *img, uint32_t lba, uint8_t flags,
                                           uint8_t subch, uint8_t *buf, int *out_len);

void cue_init_ecc_tables(void);
// The 12 Q sub-channel bytes of LBA in extent EXT; *P_BIT_OUT the P flag.
void cue_build_q_subchannel(const CdromCueImage *img, const CdromCueExtent *ext, uint32_t lba,
                            uint8_t *q, bool *p_bit_out);
