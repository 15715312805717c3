// Sectors of a CUE image: every stored form (2048-byte user data, 2324- and
// 2336-byte Mode 2, raw 2352, CD+G, raw or big-endian audio, WAVE/AIFF PCM)
// becomes the ECMA-130 raw sector, with sync, header, EDC and the P/Q
// parity rebuilt where the file lacks them and checked where it holds them;
// READ CD fields and the Q sub-channel are composed from it.
//
// Deliberate behaviour: a stored raw sector whose EDC or parity is wrong is
// reported, not repaired; a Mode 2 sector whose two submode copies differ,
// a form 2 sector with no EDC (0), and the reserved bytes 2068-2075 of
// Mode 1 are not checked, as drives do not check them either.  Bytes past
// the end of a track file read as zeros.
#include "util/osdep.h"
#include "hw/ide/cdrom-cue-int.h"

#include <immintrin.h>

// These tables are zero until cue_init_ecc_tables has run, so code that reads them must call it
// first.
uint32_t cue_edc_table[256];
uint8_t cue_ecc_f_lut[256];
uint8_t cue_ecc_b_lut[256];
uint16_t cue_subq_crc16_table[256];

namespace
{

// The EDC table extended for eight bytes per step; slice 0 is cue_edc_table.
constexpr int edc_slices = 8;
// Entry [k][i] is the EDC of byte i followed by k zero bytes, which lets eight lookups be XORed
// into one step.
uint32_t edc_slice[edc_slices][256];
// Folding constants of the EDC polynomial for carry-less multiplication:
// reflected x^(d + 32) and x^(d - 32) mod P, shifted left once, for fold
// distances d of 512 and 128 bits.
uint64_t edc_fold4[2], edc_fold1[2];
bool edc_have_clmul;
gsize cue_ecc_tables_initialized;

constexpr uint8_t sync_pattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Bytes 2 and 6 are the two submode copies, landing at raw[18] and raw[22]. Bit 0x20, set in the
// form 2 version, is what cue_validate_raw_data_sector tests.
constexpr uint8_t subheader_form1[8] = {0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00};
constexpr uint8_t subheader_form2[8] = {0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00};

// P parity: 86 columns of 24 bytes; Q parity: 52 diagonals of 43 bytes.
constexpr uint32_t p_major = 86, p_minor = 24, p_mult = 2, p_inc = 86;
// P covers 86 * 24 = 2064 bytes from raw + 12. Q covers 52 * 43 = 2236, which is those 2064 plus
// the 172 bytes of P parity.
constexpr uint32_t q_major = 52, q_minor = 43, q_mult = 86, q_inc = 88;

void build_tables()
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t edc = i;
        for (int k = 0; k < 8; k++) {
            // The polynomial is bit-reflected because the EDC takes the low bit of each byte
            // first.
            edc = (edc >> 1) ^ (edc & 1 ? 0xD8018001u : 0);
        }
        cue_edc_table[i] = edc;
        // Doubling in GF(2^8); the cast drops bit 8, so 0x80 becomes 0x1D.
        uint8_t f = (uint8_t)((i << 1) ^ (i & 0x80 ? 0x11D : 0));
        cue_ecc_f_lut[i] = f;
        // i ^ f is i times 3, so this table divides by 3. Multiplying by 3 is one-to-one, so each
        // of the 256 entries gets filled; for i = 1, f is 2 and entry 3 holds 1.
        cue_ecc_b_lut[i ^ f] = (uint8_t)i;
        uint16_t crc = (uint16_t)(i << 8);
        for (int k = 0; k < 8; k++) {
            crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        cue_subq_crc16_table[i] = crc;
    }
    for (int i = 0; i < 256; i++) {
        edc_slice[0][i] = cue_edc_table[i];
    }
    // Each slice is made from the one before by feeding it one more zero byte, so k must go
    // upwards.
    for (int k = 1; k < edc_slices; k++) {
        for (int i = 0; i < 256; i++) {
            uint32_t v = edc_slice[k - 1][i];
            edc_slice[k][i] = (v >> 8) ^ cue_edc_table[v & 0xFF];
        }
    }
    // Computes x^n mod P by n doublings. 0x18001801B is the same polynomial as 0xD8018001, but
    // unreflected and with its x^32 term; the result is reflected afterwards to match the data.
    auto fold_constant = [](int n) {
        uint64_t r = 1;
        for (int i = 0; i < n; i++) {
            r <<= 1;
            if (r >> 32) {
                r ^= 0x18001801Bull;
            }
        }
        uint64_t reflected = 0;
        for (int i = 0; i < 32; i++) {
            reflected |= ((r >> i) & 1) << (31 - i);
        }
        return reflected << 1;
    };
    edc_fold4[0] = fold_constant(512 + 32);
    edc_fold4[1] = fold_constant(512 - 32);
    edc_fold1[0] = fold_constant(128 + 32);
    edc_fold1[1] = fold_constant(128 - 32);
    edc_have_clmul = __builtin_cpu_supports("pclmul");
}

// 74 becomes 0x74. Values from 100 up have no two-digit form: 100 gives 0xA0.
uint8_t bcd(uint32_t v)
{
    return (uint8_t)((v / 10) << 4 | v % 10);
}

void put_le32(uint8_t *b, uint32_t v)
{
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

uint32_t get_le32(const uint8_t *b)
{
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

typedef uint8_t v32u __attribute__((vector_size(32)));
// The signed view exists for mul_alpha, where a lane below zero is one with its top bit set.
typedef int8_t v32s __attribute__((vector_size(32)));
// Three 32-byte vectors, enough for the 86 columns of P; the 52 diagonals of Q take two.
constexpr uint32_t max_lanes = 96;
constexpr uint32_t max_block = 2240; // the Q block: 2064 bytes and the P parity
constexpr uint32_t max_minor = 48;

// memcpy allows any alignment, which matters because rows may be read straight out of a sector.
v32u load32(const uint8_t *p)
{
    v32u v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Multiplication by alpha in GF(2^8) mod 0x11D, in every lane.
v32u mul_alpha(v32u x)
{
    // The comparison yields 0xFF in lanes whose top bit is about to be shifted out and 0
    // elsewhere. This matches cue_ecc_f_lut without a lookup per byte.
    v32u carry = (v32u)((v32s)x < 0);
    return (x + x) ^ (carry & (uint8_t)0x1D);
}

} // namespace

void cue_init_ecc_tables(void)
{
    // The first caller builds the tables while concurrent callers wait, so each entry point can
    // call this freely. The value left must be nonzero, as 0 means not yet initialised.
    if (g_once_init_enter(&cue_ecc_tables_initialized)) {
        build_tables();
        g_once_init_leave(&cue_ecc_tables_initialized, 1);
    }
}

namespace
{

uint32_t edc_table_update(uint32_t crc, const uint8_t *data, size_t len)
{
    while (len >= 8) {
        // The running EDC mixes into the first four bytes. Byte 0 has seven more bytes after it in
        // the step, hence slice 7; byte 7 has none, hence slice 0.
        uint32_t lo = crc ^ get_le32(data);
        uint32_t hi = get_le32(data + 4);
        crc = edc_slice[7][lo & 0xFF] ^ edc_slice[6][(lo >> 8) & 0xFF] ^
              edc_slice[5][(lo >> 16) & 0xFF] ^ edc_slice[4][lo >> 24] ^ edc_slice[3][hi & 0xFF] ^
              edc_slice[2][(hi >> 8) & 0xFF] ^ edc_slice[1][(hi >> 16) & 0xFF] ^
              edc_slice[0][hi >> 24];
        data += 8;
        len -= 8;
    }
    // Takes the last 0 to 7 bytes, with the same result as if the whole input had come this way.
    while (len--) {
        crc = (crc >> 8) ^ cue_edc_table[(crc ^ *data++) & 0xFF];
    }
    return crc;
}

// One fold: the 128 bits of X moved past the next block by multiplying
// each half by its constant.
__attribute__((target("pclmul"))) __m128i edc_fold(__m128i x, __m128i k)
{
    // 0x00 multiplies the two low halves and 0x11 the two high ones. In reflected order the low
    // half holds the earlier bits, so it needs the larger power, constant 0.
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Four lanes of 16 bytes folded side by side, then into one, then the rest
// of the blocks; the last 16 bytes and the tail go through the table.  The
// EDC starts at 0, so nothing is mixed into the first block.
__attribute__((target("pclmul"))) uint32_t edc_clmul(const uint8_t *data, size_t len)
{
    // _mm_set_epi64x takes the high half first, which is why constant 1 comes before constant 0.
    const __m128i k4 = _mm_set_epi64x((long long)edc_fold4[1], (long long)edc_fold4[0]);
    const __m128i k1 = _mm_set_epi64x((long long)edc_fold1[1], (long long)edc_fold1[0]);
    auto load = [](const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); };
    // Needs len >= 64: these loads would read past a shorter input, and len -= 64 would wrap.
    __m128i x[4] = {load(data), load(data + 16), load(data + 32), load(data + 48)};
    data += 64;
    len -= 64;
    // For the 2332 bytes of a form 2 sector, 36 blocks of 64 are taken here and above, one of 16
    // below, and 12 bytes are left for the table.
    while (len >= 64) {
        for (int i = 0; i < 4; i++) {
            x[i] = _mm_xor_si128(edc_fold(x[i], k4), load(data + 16 * i));
        }
        data += 64;
        len -= 64;
    }
    // x[0] holds the earliest data, so the lanes must be joined in this order, each fold moving
    // the sum 16 bytes on.
    __m128i acc = x[0];
    for (int i = 1; i < 4; i++) {
        acc = _mm_xor_si128(edc_fold(acc, k1), x[i]);
    }
    while (len >= 16) {
        acc = _mm_xor_si128(edc_fold(acc, k1), load(data));
        data += 16;
        len -= 16;
    }
    // These 16 bytes have the same remainder as all the data folded into them, so their table EDC
    // is the running value from which the tail continues.
    uint8_t last[16];
    _mm_storeu_si128((__m128i *)last, acc);
    return edc_table_update(edc_table_update(0, last, sizeof(last)), data, len);
}

} // namespace

// Gives the same value as cue_edc_compute, but without carry-less multiplication whatever the CPU
// offers.
uint32_t cue_edc_compute_table(const uint8_t *data, size_t len)
{
    cue_init_ecc_tables();
    return edc_table_update(0, data, len);
}

uint32_t cue_edc_compute(const uint8_t *data, size_t len)
{
    cue_init_ecc_tables();
    if (edc_have_clmul && len >= 64) {
        return edc_clmul(data, len);
    }
    return edc_table_update(0, data, len);
}

void cue_write_sync_header(uint8_t *buf, uint32_t lba, uint8_t mode_byte)
{
    // Widened before the addition so that an lba near the 32-bit limit does not wrap. LBA 0
    // becomes 150 frames, or 00:02:00; LBA 16 becomes 00:02:16.
    uint64_t a = (uint64_t)lba + 150;
    memcpy(buf, sync_pattern, sizeof(sync_pattern));
    buf[12] = bcd((uint32_t)(a / 4500));
    buf[13] = bcd((uint32_t)(a / 75 % 60));
    buf[14] = bcd((uint32_t)(a % 75));
    buf[15] = mode_byte;
}

// The majors are independent, so they run side by side in vector lanes:
// the block is first gathered into rows (row j = step j of every major),
// then each row updates all majors at once.
void cue_compute_ecc_block(uint8_t *parity, const uint8_t *data, uint32_t major_count,
                           uint32_t minor_count, uint32_t major_mult, uint32_t minor_inc,
                           bool mask_header)
{
    cue_init_ecc_tables();
    const uint32_t size = major_count * minor_count, pairs = major_count / 2;
    assert(major_count > 0 && major_count <= max_lanes && minor_count <= max_minor &&
           size <= max_block);
    // Every parameter set of the format is even, so majors 2n and 2n + 1
    // always read one pair of neighbouring bytes.
    assert(major_count % 2 == 0 && major_mult % 2 == 0 && minor_inc % 2 == 0 &&
           (pairs - 1) * major_mult < size);
    alignas(32) uint8_t src[max_block];
    // The first four bytes of the block are the sector header, which Mode 2 parity counts as
    // zeros. They are cleared in a copy, leaving the caller's sector unchanged.
    if (mask_header) {
        memcpy(src, data, size);
        memset(src, 0, MIN(4u, size));
        data = src;
    }
    // Rows straight from DATA where they lie contiguous there (P parity:
    // each major starts at its own number and steps by the major count), all
    // but the last, whose vectors would read past the block; the rest are
    // gathered first.
    const bool contiguous = major_mult == 2 && minor_inc == major_count;
    // For P the last row starts at 23 * 86 = 1978, and three vectors would reach 2074, past the
    // 2064-byte block. Row 22 ends at 1988 and can be read in place.
    const uint32_t direct = contiguous ? minor_count - 1 : 0;
    // Lanes past MAJOR_COUNT are never read back: they need no zeroing.
    alignas(32) uint8_t rows[max_minor][max_lanes];
    for (uint32_t j = direct; j < minor_count; j++) {
        // Step j of pair n reads (n * major_mult + j * minor_inc) mod size.
        uint32_t o = j * minor_inc % size;
        for (uint32_t n = 0; n < pairs; n++) {
            memcpy(&rows[j][2 * n], data + o, 2);
            o += major_mult;
            // The step is smaller than the block, so one subtraction replaces a modulo. In row 1
            // of Q, pair 25 comes to 88 + 25 * 86 = 2238 and wraps to 2.
            o = o >= size ? o - size : o;
        }
    }
    const int nvec = (int)((major_count + 31) / 32);
    v32u a[max_lanes / 32] = {}, b[max_lanes / 32] = {};
    for (uint32_t j = 0; j < minor_count; j++) {
        const uint8_t *row = j < direct ? data + j * minor_inc : rows[j];
        for (int v = 0; v < nvec; v++) {
            v32u x = load32(row + 32 * v);
            // a gathers the sum weighted by powers of alpha, b the plain XOR. x must go into a
            // before the multiplication, so that the earliest row ends up with the highest power.
            a[v] = mul_alpha(a[v] ^ x);
            b[v] ^= x;
        }
    }
    alignas(32) uint8_t av[max_lanes], bv[max_lanes];
    memcpy(av, a, sizeof(av));
    memcpy(bv, b, sizeof(bv));
    for (uint32_t m = 0; m < major_count; m++) {
        // Solves for the two parity bytes: the first is (2a ^ b) / 3, and the second is chosen so
        // that both XOR to b. All first bytes are stored before all second bytes.
        uint8_t r = cue_ecc_b_lut[cue_ecc_f_lut[av[m]] ^ bv[m]];
        parity[m] = r;
        parity[m + major_count] = r ^ bv[m];
    }
}

namespace
{

// P must be written first, because the Q block includes the P parity. Both also cover the EDC
// field, so the callers store the EDC before calling this.
void ecc_pq(uint8_t *raw, bool mask_header)
{
    cue_compute_ecc_block(raw + 2076, raw + 12, p_major, p_minor, p_mult, p_inc, mask_header);
    cue_compute_ecc_block(raw + 2248, raw + 12, q_major, q_minor, q_mult, q_inc, mask_header);
}

bool ecc_pq_matches(const uint8_t *raw, bool mask_header)
{
    // Recomputed into local buffers, so the stored sector is not modified. Q is computed over the
    // stored P bytes, which the first comparison has just shown to be right.
    uint8_t p[2 * p_major], q[2 * q_major];
    cue_compute_ecc_block(p, raw + 12, p_major, p_minor, p_mult, p_inc, mask_header);
    if (memcmp(p, raw + 2076, sizeof(p)) != 0) {
        return false;
    }
    cue_compute_ecc_block(q, raw + 12, q_major, q_minor, q_mult, q_inc, mask_header);
    return memcmp(q, raw + 2248, sizeof(q)) == 0;
}

// Relies on the EDC being stored directly after the bytes it covers.
bool edc_matches(const uint8_t *raw, size_t from, size_t to_excl)
{
    return cue_edc_compute(raw + from, to_excl - from) == get_le32(raw + to_excl);
}

} // namespace

void cue_generate_mode1_edc_ecc(uint8_t *raw)
{
    // The Mode 1 EDC runs from byte 0, so the sync and header must already be in place. The eight
    // bytes cleared next lie in the P and Q range and must be set before ecc_pq.
    put_le32(raw + 2064, cue_edc_compute(raw, 2064));
    memset(raw + 2068, 0, 8);
    ecc_pq(raw, false);
}

void cue_generate_mode2_f1_edc_ecc(uint8_t *raw)
{
    // 2056 bytes are the 8-byte subheader and 2048 of user data. The header is left out here and
    // masked in the parity, so neither depends on the sector's address.
    put_le32(raw + 2072, cue_edc_compute(raw + 16, 2056));
    ecc_pq(raw, true);
}

void cue_generate_mode2_f2_edc(uint8_t *raw)
{
    // 2332 bytes are the 8-byte subheader and 2324 of user data; form 2 carries no P or Q parity.
    put_le32(raw + 2348, cue_edc_compute(raw + 16, 2332));
}

int cue_validate_raw_data_sector(const uint8_t *raw, CdromTrackMode track_mode)
{
    if (memcmp(raw, sync_pattern, sizeof(sync_pattern)) != 0) {
        return CDROM_CUE_ERR_SYNC;
    }
    switch (raw[15]) {
    case 1:
        return edc_matches(raw, 0, 2064) && ecc_pq_matches(raw, false) ? 0 : CDROM_CUE_ERR_EDC_ECC;
    case 2:
        // A Mode 2 sector inside a track declared as another type passes on its sync and mode byte
        // alone.
        if (track_mode != CDROM_TRACK_MODE2_2352 && track_mode != CDROM_TRACK_CDI_2352) {
            return 0;
        }
        if (raw[18] != raw[22]) {
            return 0;
        }
        // Submode bit 0x20 marks form 2, whose EDC may be absent and then reads as 0.
        if (raw[18] & 0x20) {
            return get_le32(raw + 2348) == 0 || edc_matches(raw, 16, 2348) ? 0
                                                                           : CDROM_CUE_ERR_EDC_ECC;
        }
        return edc_matches(raw, 16, 2072) && ecc_pq_matches(raw, true) ? 0 : CDROM_CUE_ERR_EDC_ECC;
    default:
        return CDROM_CUE_ERR_SYNC;
    }
}

namespace
{

CdromCueFile *extent_file(CdromCueImage *img, const CdromCueExtent *ext)
{
    // Gap extents have a negative file_idx and must be handled before this is called.
    assert(ext->file_idx >= 0 && ext->file_idx < img->nb_files);
    return &img->files[ext->file_idx];
}

// The byte position of LBA's stored sector; negative for a corrupt extent.
int64_t sector_position(const CdromCueExtent *ext, uint32_t lba)
{
    // lba must not be below disc_lba, as the subtraction is unsigned. An extent at LBA 1000 with
    // 2352-byte sectors has LBA 1010 at 23520 bytes past file_offset.
    return ext->file_offset + (int64_t)(lba - ext->disc_lba) * ext->sector_size;
}

void swap_samples(uint8_t *buf, size_t len)
{
    for (size_t i = 0; i + 1 < len; i += 2) {
        uint8_t t = buf[i];
        buf[i] = buf[i + 1];
        buf[i + 1] = t;
    }
}

// Builds a sector for an extent with no file behind it: silence for audio, otherwise a well-formed
// sector with zeroed user data, form 1 in the Mode 2 case.
void generate_gap_sector(const CdromCueExtent *ext, uint32_t lba, uint8_t *raw)
{
    memset(raw, 0, CDROM_CUE_RAW_SECTOR_SIZE);
    switch (cdrom_cue_track_data_mode(ext->mode)) {
    case 0:
        break;
    case 1:
        cue_write_sync_header(raw, lba, 1);
        cue_generate_mode1_edc_ecc(raw);
        break;
    default:
        cue_write_sync_header(raw, lba, 2);
        memcpy(raw + 16, subheader_form1, 8);
        cue_generate_mode2_f1_edc_ecc(raw);
        break;
    }
}

} // namespace

// Fills RAW with 2352 bytes. On an error RAW may be partly written, and after a failed check it
// holds the whole stored sector.
int cue_load_raw_sector(CdromCueImage *img, const CdromCueExtent *ext, uint32_t lba, uint8_t *raw)
{
    if (ext->mode > CDROM_TRACK_CDI_2352) {
        return CDROM_CUE_EINVAL;
    }
    if (ext->file_idx < 0) {
        generate_gap_sector(ext, lba, raw);
        return 0;
    }
    CdromCueFile *file = extent_file(img, ext);
    int64_t pos = sector_position(ext, lba);
    if (pos < 0) {
        return CDROM_CUE_EINVAL;
    }
    int r;
    switch (ext->mode) {
    case CDROM_TRACK_AUDIO:
    case CDROM_TRACK_CDG:
        // For CD+G this takes the 2352 audio bytes; cdrom_cue_read_cd_sector reads the sub-channel
        // bytes stored after them.
        r = cue_file_pread(file, raw, CDROM_CUE_RAW_SECTOR_SIZE, pos);
        if (r == 0 && file->swap_audio_bytes) {
            swap_samples(raw, CDROM_CUE_RAW_SECTOR_SIZE);
        }
        return r;
    case CDROM_TRACK_MODE1_2048:
        // Sync and header go in before the EDC is generated, since the Mode 1 EDC covers them.
        cue_write_sync_header(raw, lba, 1);
        r = cue_file_pread(file, raw + 16, 2048, pos);
        if (r == 0) {
            cue_generate_mode1_edc_ecc(raw);
        }
        return r;
    case CDROM_TRACK_MODE2_2048:
        cue_write_sync_header(raw, lba, 2);
        memcpy(raw + 16, subheader_form1, 8);
        r = cue_file_pread(file, raw + 24, 2048, pos);
        if (r == 0) {
            cue_generate_mode2_f1_edc_ecc(raw);
        }
        return r;
    case CDROM_TRACK_MODE2_2324:
        cue_write_sync_header(raw, lba, 2);
        memcpy(raw + 16, subheader_form2, 8);
        r = cue_file_pread(file, raw + 24, 2324, pos);
        if (r == 0) {
            cue_generate_mode2_f2_edc(raw);
        }
        return r;
    case CDROM_TRACK_MODE2_2336:
    case CDROM_TRACK_CDI_2336:
        cue_write_sync_header(raw, lba, 2);
        // The 2336 stored bytes run from the subheader to the end of the sector, so any EDC and
        // parity come from the file and are passed on unchecked.
        return cue_file_pread(file, raw + 16, 2336, pos);
    default:
        r = cue_file_pread(file, raw, CDROM_CUE_RAW_SECTOR_SIZE, pos);
        return r < 0 ? r : cue_validate_raw_data_sector(raw, ext->mode);
    }
}

int cdrom_cue_read_raw_sector(CdromCueImage *img, uint32_t lba, uint8_t *buf)
{
    const CdromCueExtent *ext = cdrom_cue_find_extent(img, lba);
    if (!ext) {
        return CDROM_CUE_EINVAL;
    }
    return cue_load_raw_sector(img, ext, lba, buf);
}

int cdrom_cue_read_data_sector(CdromCueImage *img, uint32_t lba, uint8_t *buf)
{
    const CdromCueExtent *ext = cdrom_cue_find_extent(img, lba);
    // Refuses tracks whose sectors have no 2048-byte user data field.
    if (!ext || cdrom_cue_track_is_audio(ext->mode) || ext->mode == CDROM_TRACK_MODE2_2324) {
        return CDROM_CUE_EINVAL;
    }
    if (ext->file_idx < 0) {
        memset(buf, 0, 2048);
        return 0;
    }
    if (ext->sector_size == CDROM_CUE_RAW_SECTOR_SIZE) {
        uint8_t raw[CDROM_CUE_RAW_SECTOR_SIZE];
        int r = cue_load_raw_sector(img, ext, lba, raw);
        if (r < 0) {
            return r;
        }
        // The sector's own mode byte, not the track type, decides where user data starts: 16 in
        // Mode 1, 24 in Mode 2 after the subheader.
        memcpy(buf, raw + (raw[15] == 1 ? 16 : 24), 2048);
        return 0;
    }
    int64_t pos = sector_position(ext, lba);
    if (pos < 0) {
        return CDROM_CUE_EINVAL;
    }
    return cue_file_pread(extent_file(img, ext), buf, 2048, pos + ext->data_offset);
}

namespace
{

// Bytes the C2 and sub-channel fields add, or -22.
int read_cd_extra(uint8_t flags, uint8_t subch)
{
    // Indexed by bits 1-2 of flags; the value 3 is refused.
    static constexpr int c2_len[4] = {0, 294, 296, -1};
    int c2 = c2_len[(flags >> 1) & 3];
    int sub;
    switch (subch) {
    case 0:
        sub = 0;
        break;
    case 1:
    case 4:
        sub = 96;
        break;
    case 2:
        sub = 16;
        break;
    default:
        sub = -1;
    }
    return c2 < 0 || sub < 0 ? CDROM_CUE_EINVAL : c2 + sub;
}

// Must agree byte for byte with what cdrom_cue_read_cd_sector copies, as callers learn the length
// from here. Bits are 0x80 sync, 0x40 subheader, 0x20 header, 0x10 user data and 0x08 EDC and
// parity.
int read_cd_main_len(CdromTrackMode mode, uint8_t flags)
{
    uint8_t main = flags & 0xF8;
    if (!main) {
        return 0;
    }
    if (cdrom_cue_track_is_audio(mode)) {
        return CDROM_CUE_RAW_SECTOR_SIZE;
    }
    if (main == 0x08) {
        return CDROM_CUE_EINVAL;
    }
    int len = (flags & 0x80 ? 12 : 0) + (flags & 0x20 ? 4 : 0);
    if (cdrom_cue_track_data_mode(mode) == 1) {
        // In Mode 1 the subheader bit counts just when user data is not requested. With flags 0xF8
        // the sum is 12 + 4 + 2048 + 288 = 2352.
        len += flags & 0x10 ? 2048 : flags & 0x40 ? 8 : 0;
        return len + (flags & 0x08 ? 288 : 0);
    }
    len += flags & 0x40 ? 8 : 0;
    if (mode == CDROM_TRACK_MODE2_2324) {
        // 2328 is 2324 of user data plus the 4-byte EDC, so bit 0x08 adds nothing here.
        return len + (flags & 0x10 ? 2328 : 0);
    }
    return len + (flags & 0x10 ? 2048 : 0) + (flags & 0x08 ? 280 : 0);
}

} // namespace

int cdrom_cue_calc_read_cd_len(const CdromCueImage *img, uint32_t lba, uint32_t count,
                               uint8_t flags, uint8_t subch)
{
    if (!img || count == 0) {
        return 0;
    }
    int extra = read_cd_extra(flags, subch);
    if (extra < 0) {
        return extra;
    }
    // Negative doubles as "no track seen yet", and is returned if the range touches no track.
    int len = CDROM_CUE_EINVAL;
    uint64_t end = (uint64_t)lba + count;
    for (int i = 0; i < img->nb_tracks; i++) {
        const CdromCueTrack *t = &img->tracks[i];
        if (t->end_lba <= lba) {
            continue;
        }
        // Stopping here relies on the tracks being in ascending order of start_lba.
        if (t->start_lba >= end) {
            break;
        }
        int main = read_cd_main_len(t->mode, flags);
        if (main < 0) {
            return main;
        }
        if (len < 0) {
            len = main + extra;
        } else if (len != main + extra) {
            // With flags 0x10, a range over a Mode 1 track and an audio track needs 2048 and 2352
            // bytes per sector, so no single length fits.
            return CDROM_CUE_ERR_MIXED_LENGTH;
        }
    }
    return len;
}

void cue_build_q_subchannel(const CdromCueImage *img, const CdromCueExtent *ext, uint32_t lba,
                            uint8_t *q, bool *p_bit_out)
{
    cue_init_ecc_tables();
    const CdromCueTrack *t = cdrom_cue_find_track(img, lba);
    // Without a track, the extent supplies the number and the relative time becomes zero.
    uint8_t control = t ? t->control : 0x10;
    uint8_t number = t ? t->number : ext->track_num;
    uint32_t index1 = t ? t->index1_lba : lba;
    // Before index 1 the relative time counts down: with index 1 at LBA 1000, LBA 850 gives 150
    // frames, or 00:02:00.
    uint32_t rel = lba >= index1 ? lba - index1 : index1 - lba;
    uint64_t abs = (uint64_t)lba + 150;
    // Swaps the nibbles of control: 0x14 becomes 0x41.
    q[0] = (uint8_t)((control & 0x0F) << 4 | control >> 4);
    q[1] = bcd(number);
    q[2] = bcd(ext->index_num);
    q[3] = bcd(rel / 4500);
    q[4] = bcd(rel / 75 % 60);
    q[5] = bcd(rel % 75);
    q[6] = 0;
    q[7] = bcd((uint32_t)(abs / 4500));
    q[8] = bcd((uint32_t)(abs / 75 % 60));
    q[9] = bcd((uint32_t)(abs % 75));
    uint16_t crc = 0;
    for (int i = 0; i < 10; i++) {
        crc = (uint16_t)(crc << 8) ^ cue_subq_crc16_table[(crc >> 8) ^ q[i]];
    }
    // The CRC covers the first ten bytes and is stored inverted, high byte first.
    crc = (uint16_t)~crc;
    q[10] = (uint8_t)(crc >> 8);
    q[11] = (uint8_t)crc;
    if (p_bit_out) {
        *p_bit_out = ext->index_num == 0;
    }
}

int cdrom_cue_read_cd_sector(CdromCueImage *img, uint32_t lba, uint8_t flags, uint8_t subch,
                             uint8_t *buf, int *out_len)
{
    const CdromCueExtent *ext = cdrom_cue_find_extent(img, lba);
    if (!ext) {
        return CDROM_CUE_EINVAL;
    }
    bool audio = cdrom_cue_track_is_audio(ext->mode);
    uint8_t raw[CDROM_CUE_RAW_SECTOR_SIZE];
    // Data sectors are loaded even if no main field is wanted, so a bad sync or EDC still fails
    // the read. Audio with no main field skips the load, and raw is then left unread.
    if ((flags & 0xF8) || !audio) {
        int r = cue_load_raw_sector(img, ext, lba, raw);
        if (r < 0) {
            return r;
        }
    }
    int pos = 0;
    // Appends one field of raw to buf. buf has no length check, so it must hold the size
    // cdrom_cue_calc_read_cd_len gives, at most 2352 + 296 + 96 = 2744 bytes.
    auto put = [&](int from, int len) {
        memcpy(buf + pos, raw + from, len);
        pos += len;
    };
    if (audio) {
        if (flags & 0xF8) {
            put(0, CDROM_CUE_RAW_SECTOR_SIZE);
        }
    } else {
        bool mode1 = cdrom_cue_track_data_mode(ext->mode) == 1;
        bool form2 = ext->mode == CDROM_TRACK_MODE2_2324;
        if (flags & 0x80) {
            put(0, 12);
        }
        if (flags & 0x20) {
            put(12, 4);
        }
        if (mode1) {
            if (flags & 0x10) {
                put(16, 2048);
            } else if (flags & 0x40) {
                put(16, 8);
            }
            if (flags & 0x08) {
                put(2064, 288);
            }
        } else {
            if (flags & 0x40) {
                put(16, 8);
            }
            if (flags & 0x10) {
                put(24, form2 ? 2328 : 2048);
            }
            if ((flags & 0x08) && !form2) {
                put(2072, 280);
            }
        }
    }
    switch ((flags >> 1) & 3) {
    case 1:
        // The C2 error bits are given as all clear, since a sector that failed its load has
        // already returned.
        memset(buf + pos, 0, 294);
        pos += 294;
        break;
    case 2:
        memset(buf + pos, 0, 296);
        pos += 296;
        break;
    case 3:
        return CDROM_CUE_EINVAL;
    default:
        break;
    }
    if (subch != 0) {
        if (subch != 1 && subch != 2 && subch != 4) {
            return CDROM_CUE_EINVAL;
        }
        uint8_t q[12];
        bool p_bit;
        cue_build_q_subchannel(img, ext, lba, q, &p_bit);
        if (subch == 2) {
            memcpy(buf + pos, q, 12);
            memset(buf + pos + 12, 0, 3);
            buf[pos + 15] = p_bit ? 0x80 : 0;
            pos += 16;
        } else {
            uint8_t rw[96] = {};
            // CD+G stores 96 sub-channel bytes after the audio of each sector; for other tracks
            // and gaps rw stays zero.
            if (ext->mode == CDROM_TRACK_CDG && ext->file_idx >= 0) {
                int r = cue_file_pread(extent_file(img, ext), rw, sizeof(rw),
                                       sector_position(ext, lba) + CDROM_CUE_RAW_SECTOR_SIZE);
                if (r < 0) {
                    return r;
                }
            }
            if (subch == 4) {
                memcpy(buf + pos, rw, 96);
            } else {
                for (int i = 0; i < 96; i++) {
                    uint8_t qbit = (q[i / 8] >> (7 - i % 8)) & 1;
                    // Each byte carries one bit per channel: P in bit 7, Q in bit 6, R to W below.
                    // The mask drops stored P and Q bits in favour of the computed ones. With q[0]
                    // = 0x41, bytes 1 and 7 get bit 6 set.
                    buf[pos + i] = (uint8_t)((p_bit ? 0x80 : 0) | qbit << 6 | (rw[i] & 0x3F));
                }
            }
            pos += 96;
        }
    }
    if (out_len) {
        *out_len = pos;
    }
    return 0;
}
