// WAVE and AIFF/AIFC headers of CUE audio track files: where the PCM samples
// begin, how many bytes they hold, and whether they are big-endian.  Only CD
// audio is taken (44100 Hz, 16-bit, stereo, uncompressed); the chunk walk is
// bounded and every size is clipped to the file, since the file is as
// untrusted as the sheet that names it.
#include "util/osdep.h"
#include "util/error.h"
#include "hw/ide/cdrom-cue-int.h"

namespace
{

// Caps the header reads of one walk. The smallest step is 10 bytes (a size of 1, padded), so a
// large file could otherwise cost millions of reads. Reaching the cap looks to the caller like the
// end of the file.
constexpr int max_chunks = 1024;

uint16_t le16(const uint8_t *b)
{
    return (uint16_t)(b[0] | b[1] << 8);
}

uint32_t le32(const uint8_t *b)
{
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

uint16_t be16(const uint8_t *b)
{
    return (uint16_t)(b[0] << 8 | b[1]);
}

uint32_t be32(const uint8_t *b)
{
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
}

// The GUID of PCM as a WAVE_FORMAT_EXTENSIBLE header stores it.
constexpr uint8_t pcm_subformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The chunk walk both formats share: chunk headers from byte 12 while
// they lie inside the file, odd sizes padded, a zero-size chunk ending it.
// ON_CHUNK (id, size, body) returns 1 to go on, 0 when the header is
// complete, -1 on a failure it has reported.
template <typename Fn> int walk_chunks(CdromCueFile *file, bool big_endian, Fn on_chunk)
{
    // The container's own size field at bytes 4-7 is not consulted; file_size alone bounds the
    // walk.
    int64_t pos = 12;
    for (int n = 0; n < max_chunks && pos + 8 <= file->file_size; n++) {
        uint8_t hdr[8];
        // -2 is kept apart from the callback's -1 because nothing has been reported yet: the
        // caller must set the error itself.
        if (cue_file_pread(file, hdr, sizeof(hdr), pos) < 0) {
            return -2;
        }
        uint32_t size = big_endian ? be32(hdr + 4) : le32(hdr + 4);
        int64_t body = pos + 8;
        int r = on_chunk(hdr, size, body);
        if (r <= 0) {
            return r;
        }
        // The sum is done in 64 bits, so a size near 4 GiB cannot wrap. A body at 20 with size 5
        // puts the next header at 26.
        int64_t next = body + size + (size & 1);
        if (next <= body || next >= file->file_size) {
            break;
        }
        pos = next;
    }
    // The walk ran out before the callback was satisfied; the caller's have_ flags tell whether
    // enough was found.
    return 1;
}

} // namespace

// Describes the samples in FILE for later sector reads. data_offset and data_size are written
// during the walk, so after a false return they may hold values from a rejected file.
bool cue_parse_wave(CdromCueFile *file, const char *path, Error **errp)
{
    uint8_t head[12];
    // 44 bytes is the smallest layout: 12 for the RIFF head, 8 + 16 for fmt and 8 for the data
    // chunk's header.
    if (file->file_size < 44 || cue_file_pread(file, head, sizeof(head), 0) < 0) {
        error_setg(errp, "cdrom-cue: '%s' is too small to be a valid WAVE file", path);
        return false;
    }
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
        error_setg(errp, "cdrom-cue: '%s' does not have a RIFF/WAVE header", path);
        return false;
    }
    bool have_fmt = false, have_data = false;
    int r = walk_chunks(file, false, [&](const uint8_t *hdr, uint32_t size, int64_t body) {
        if (memcmp(hdr, "fmt ", 4) == 0) {
            if (size < 16 || body + 16 > file->file_size) {
                error_setg(errp, "cdrom-cue: truncated WAVE fmt chunk in '%s'", path);
                return -1;
            }
            // Zeroed because a plain 16-byte fmt chunk fills just the start; the read is capped at
            // the 40 bytes the extensible form needs.
            uint8_t fmt[40] = {};
            uint32_t len = MIN(size, (uint32_t)sizeof(fmt));
            if (cue_file_pread(file, fmt, len, body) < 0) {
                error_setg(errp, "cdrom-cue: I/O error reading WAVE fmt in '%s'", path);
                return -1;
            }
            unsigned tag = le16(fmt), channels = le16(fmt + 2), bits = le16(fmt + 14);
            uint32_t rate = le32(fmt + 4);
            unsigned format = tag;
            // The GUID lies at bytes 24-39, hence len >= 40. tag keeps its value so that the error
            // below shows what the file holds.
            if (tag == 0xFFFE && len >= 40 && memcmp(fmt + 24, pcm_subformat, 16) == 0) {
                format = 1;
            }
            if (format != 1 || channels != 2 || rate != 44100 || bits != 16) {
                error_setg(errp,
                           "cdrom-cue: WAVE '%s' must be 44100 Hz 16-bit stereo PCM (got "
                           "fmt=%u ch=%u rate=%u bits=%u)",
                           path, tag, channels, rate, bits);
                return -1;
            }
            have_fmt = true;
        } else if (memcmp(hdr, "data", 4) == 0) {
            file->data_offset = body;
            // A declared size of 0xFFFFFFFF in a 1000044-byte file with the body at 44 gives a
            // data_size of 1000000.
            file->data_size = MIN((int64_t)size, MAX(file->file_size - body, (int64_t)0));
            have_data = true;
            // Stops once fmt has been accepted too. If data comes first the walk goes on to look
            // for fmt, and a later data chunk would replace this one.
            if (have_fmt) {
                return 0;
            }
        }
        return 1;
    });
    if (r == -2) {
        error_setg(errp, "cdrom-cue: I/O error reading WAVE '%s'", path);
        return false;
    }
    // The callback has already set errp, and error_setg must not be given an error that is already
    // set.
    if (r < 0) {
        return false;
    }
    if (!have_fmt || !have_data) {
        error_setg(errp, "cdrom-cue: WAVE '%s' missing fmt or data chunk", path);
        return false;
    }
    // WAVE samples are little-endian, the order in which cue_load_raw_sector hands out audio.
    file->swap_audio_bytes = false;
    return true;
}

// Truncates an 80-bit extended float to an integer. 44100 is stored with exponent 0x400E (16383 +
// 15) and a mantissa of 0xAC44 followed by zeros; shifting right by 63 - 15 = 48 leaves 0xAC44.
uint32_t aiff_parse_ext80_u32(const uint8_t *b)
{
    uint16_t se = be16(b);
    if (se & 0x8000) {
        return 0;
    }
    int exponent = (int)(se & 0x7FFF) - 16383;
    // Below 0 the value is less than 1, above 31 it does not fit 32 bits. The 0 returned then
    // fails the caller's rate test.
    if (exponent < 0 || exponent > 31) {
        return 0;
    }
    uint64_t mantissa = (uint64_t)be32(b + 2) << 32 | be32(b + 6);
    return (uint32_t)(mantissa >> (63 - exponent));
}

bool cue_parse_aiff(CdromCueFile *file, const char *path, Error **errp)
{
    uint8_t head[12];
    // 46 bytes is 12 for the FORM head, 8 + 18 for COMM and 8 for the SSND chunk header.
    if (file->file_size < 46 || cue_file_pread(file, head, sizeof(head), 0) < 0) {
        error_setg(errp, "cdrom-cue: '%s' is too small to be a valid AIFF file", path);
        return false;
    }
    bool aifc = memcmp(head + 8, "AIFC", 4) == 0;
    if (memcmp(head, "FORM", 4) != 0 || (!aifc && memcmp(head + 8, "AIFF", 4) != 0)) {
        error_setg(errp, "cdrom-cue: '%s' does not have a FORM/AIFF header", path);
        return false;
    }
    // Plain AIFF holds big-endian samples, so swap starts true; an AIFC compression type may clear
    // it.
    bool have_comm = false, have_ssnd = false, swap = true;
    int r = walk_chunks(file, true, [&](const uint8_t *hdr, uint32_t size, int64_t body) {
        if (memcmp(hdr, "COMM", 4) == 0) {
            // AIFC adds a 4-byte compression type at offset 18. For plain AIFF those bytes of comm
            // stay uninitialised, so they are read under aifc alone.
            uint32_t need = aifc ? 22 : 18;
            if (size < need || body + need > file->file_size) {
                error_setg(errp, "cdrom-cue: truncated AIFF COMM chunk in '%s'", path);
                return -1;
            }
            uint8_t comm[22];
            if (cue_file_pread(file, comm, need, body) < 0) {
                error_setg(errp, "cdrom-cue: I/O error reading AIFF COMM in '%s'", path);
                return -1;
            }
            unsigned channels = be16(comm), bits = be16(comm + 6);
            uint32_t rate = aiff_parse_ext80_u32(comm + 8);
            if (aifc) {
                if (memcmp(comm + 18, "NONE", 4) == 0) {
                    swap = true;
                } else if (memcmp(comm + 18, "sowt", 4) == 0) {
                    swap = false;
                } else {
                    error_setg(errp, "cdrom-cue: unsupported compressed AIFC in '%s'", path);
                    return -1;
                }
            }
            if (channels != 2 || bits != 16 || rate != 44100) {
                error_setg(errp,
                           "cdrom-cue: AIFF '%s' must be 44100 Hz 16-bit stereo PCM (got ch=%u "
                           "rate=%u bits=%u)",
                           path, channels, rate, bits);
                return -1;
            }
            have_comm = true;
        } else if (memcmp(hdr, "SSND", 4) == 0) {
            if (size < 8 || body + 8 > file->file_size) {
                error_setg(errp, "cdrom-cue: truncated AIFF SSND chunk in '%s'", path);
                return -1;
            }
            uint8_t ssnd[8];
            if (cue_file_pread(file, ssnd, sizeof(ssnd), body) < 0) {
                error_setg(errp, "cdrom-cue: I/O error reading AIFF SSND in '%s'", path);
                return -1;
            }
            uint32_t offset = be32(ssnd);
            // size is at least 8 here, so the subtraction cannot wrap.
            if (offset > size - 8) {
                error_setg(errp, "cdrom-cue: invalid AIFF SSND offset in '%s'", path);
                return -1;
            }
            int64_t start = body + 8 + offset;
            if (start > file->file_size) {
                error_setg(errp, "cdrom-cue: AIFF SSND offset past EOF in '%s'", path);
                return -1;
            }
            file->data_offset = start;
            // With the body at 54, size 1008 and offset 16, the samples start at 78 and 984 bytes
            // remain, or fewer if the file ends sooner.
            file->data_size = MIN(file->file_size - start, (int64_t)size - 8 - offset);
            have_ssnd = true;
            if (have_comm) {
                return 0;
            }
        }
        return 1;
    });
    if (r == -2) {
        error_setg(errp, "cdrom-cue: I/O error reading AIFF '%s'", path);
        return false;
    }
    if (r < 0) {
        return false;
    }
    if (!have_comm || !have_ssnd) {
        error_setg(errp, "cdrom-cue: AIFF '%s' missing COMM or SSND chunk", path);
        return false;
    }
    file->swap_audio_bytes = swap;
    return true;
}
