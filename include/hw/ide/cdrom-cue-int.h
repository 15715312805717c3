// The steps inside the CUE image code that its own files share: the layout
// builder, the audio header readers, and the sector arithmetic (EDC, ECC,
// sync and header, raw-sector checks).
#pragma once

#include "hw/ide/cdrom-cue.h"

// Builds every track's LBA range and the extent list from the parsed
// indices; CUE_PATH names the sheet in messages.
[[nodiscard]] bool cue_build_layout(CdromCueImage *img, const char *cue_path, Error **errp);

// Read the header of an open WAVE or AIFF/AIFC track file and set its
// data_offset, data_size and swap_audio_bytes; false with ERRP set.
[[nodiscard]] bool cue_parse_wave(CdromCueFile *file, const char *path, Error **errp);
[[nodiscard]] bool cue_parse_aiff(CdromCueFile *file, const char *path, Error **errp);
// The integer part of an 80-bit big-endian extended float; 0 for a negative
// value or an exponent outside 0-31.
uint32_t aiff_parse_ext80_u32(const uint8_t *b);

extern uint32_t cue_edc_table[256];
extern uint8_t cue_ecc_f_lut[256];
extern uint8_t cue_ecc_b_lut[256];
extern uint16_t cue_subq_crc16_table[256];

// The ECMA-130 EDC (reflected 0xD8018001, initial 0, no inversion) of LEN bytes.
// Folds with carry-less multiplication where the host has it.
uint32_t cue_edc_compute(const uint8_t *data, size_t len);
// The same by table steps alone (what hosts without it run).
uint32_t cue_edc_compute_table(const uint8_t *data, size_t len);
// Sync pattern and BCD header of LBA with MODE_BYTE in bytes 0-15.
void cue_write_sync_header(uint8_t *buf, uint32_t lba, uint8_t mode_byte);
// One RSPC parity block over DATA (sector byte 12 on), into PARITY
// (2 * MAJOR_COUNT bytes); MASK_HEADER counts DATA's first 4 bytes as zero.
void cue_compute_ecc_block(uint8_t *parity, const uint8_t *data, uint32_t major_count,
                           uint32_t minor_count, uint32_t major_mult, uint32_t minor_inc,
                           bool mask_header);
void cue_generate_mode1_edc_ecc(uint8_t *raw);
void cue_generate_mode2_f1_edc_ecc(uint8_t *raw);
void cue_generate_mode2_f2_edc(uint8_t *raw);
// Checks a stored 2352-byte sector of a track of TRACK_MODE: 0, -1001 or -1002.
[[nodiscard]] int cue_validate_raw_data_sector(const uint8_t *raw, CdromTrackMode track_mode);
// The raw sector of LBA in EXT, stored sectors checked.
[[nodiscard]] int cue_load_raw_sector(CdromCueImage *img, const CdromCueExtent *ext, uint32_t lba,
                                      uint8_t *raw);
