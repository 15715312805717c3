// XBZRLE encoders and the decoder. The decoder reads stream input: every
// length is checked against both buffers before a byte is copied.
#include "util/osdep.h"
#include "migration/xbzrle.h"
#include "util/cpuinfo.h"
#include "util/cutils.h"

#include <immintrin.h>

#include <memory>
#include <new>
#include <vector>

namespace
{

using EncodeFn = int (*)(uint8_t *, uint8_t *, int, uint8_t *, int);
EncodeFn encode_fn = xbzrle_encode_buffer_avx2;

struct ChunkEnds;
int flatten_ends(const ChunkEnds &c, uint64_t blocks, uint16_t *pos);
int flatten_ends_vbmi2(const ChunkEnds &c, uint64_t blocks, uint16_t *pos);
// How the AVX-512BW encoder lists run ends: by compress where the host has
// AVX512-VBMI2.
int (*flatten_avx512)(const ChunkEnds &, uint64_t, uint16_t *) = flatten_ends;

__attribute__((constructor)) void init_accel()
{
    unsigned info = cpuinfo_init();
    encode_fn = (info & CPUINFO_AVX512BW) ? xbzrle_encode_buffer_avx512 : xbzrle_encode_buffer_avx2;
    if ((info & CPUINFO_AVX512BW) && (info & CPUINFO_AVX512VBMI2)) {
        flatten_avx512 = flatten_ends_vbmi2;
    }
}

// A run of the delta: length ULEB128-encoded, checked only by the callers.
int put_run_length(uint8_t *dst, uint32_t n)
{
    return uleb128_encode_small(dst, n);
}

// Copies N bytes, N > 0, without a call for the short runs a delta mostly
// holds: overlapping fixed-size moves cover exactly [0, N).
inline void copy_run(uint8_t *dst, const uint8_t *src, uint32_t n)
{
    if (n >= 16) {
        memcpy(dst, src, n);
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + n - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + n - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + n - 4, &b, 4);
    } else {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

} // namespace

bool xbzrle_uses_avx512(void)
{
    return encode_fn == xbzrle_encode_buffer_avx512;
}

int xbzrle_encode_buffer(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    return encode_fn(old_buf, new_buf, slen, dst, dlen);
}

int xbzrle_encode_buffer_int(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    // Words are 32 bits, as the format's reference machine had them.
    using word = uint32_t;
    constexpr int kWord = int(sizeof(word));
    constexpr word kOnes = 0x01010101u;
    constexpr word kHighs = 0x80808080u;
    assert(!(((uintptr_t)old_buf | (uintptr_t)new_buf | uintptr_t(slen)) % kWord) &&
           "!(((uintptr_t)old_buf | (uintptr_t)new_buf | slen) % sizeof(long))");
    if (slen <= 0) {
        return 0;
    }
    auto load = [](const uint8_t *p) {
        word w;
        memcpy(&w, p, sizeof(w));
        return w;
    };
    uint32_t zrun_len = 0;
    uint32_t nzrun_len = 0;
    int d = 0;
    int i = 0;
    while (i < slen) {
        if (d + 2 > dlen) {
            return -1;
        }
        int res = (slen - i) % kWord;
        while (res && old_buf[i] == new_buf[i]) {
            zrun_len++;
            i++;
            res--;
        }
        if (!res) {
            // 32 bytes a compare first (the host has AVX2), then words and
            // bytes up to the first difference: the run is the same.
            while (i + 32 <= slen) {
                __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(old_buf + i));
                __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(new_buf + i));
                uint32_t differ = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
                if (differ) {
                    int k = __builtin_ctz(differ) & ~(kWord - 1);
                    i += k;
                    zrun_len += uint32_t(k);
                    break;
                }
                i += 32;
                zrun_len += 32;
            }
            while (i < slen && load(old_buf + i) == load(new_buf + i)) {
                i += kWord;
                zrun_len += kWord;
            }
            while (i < slen && old_buf[i] == new_buf[i]) {
                zrun_len++;
                i++;
            }
        }
        if (zrun_len == uint32_t(slen)) {
            return 0;
        }
        // A trailing unchanged part is not encoded.
        if (i == slen) {
            return d;
        }
        d += put_run_length(dst + d, zrun_len);
        zrun_len = 0;
        const uint8_t *nzrun_start = new_buf + i;

        if (d + 2 > dlen) {
            return -1;
        }
        res = (slen - i) % kWord;
        while (res && old_buf[i] != new_buf[i]) {
            i++;
            nzrun_len++;
            res--;
        }
        if (!res) {
            while (i < slen) {
                word x = load(old_buf + i) ^ load(new_buf + i);
                if ((x - kOnes) & ~x & kHighs) {
                    // An equal byte inside this word ends the run.
                    while (old_buf[i] != new_buf[i]) {
                        nzrun_len++;
                        i++;
                    }
                    break;
                }
                i += kWord;
                nzrun_len += kWord;
            }
        }
        d += put_run_length(dst + d, nzrun_len);
        if (d + int(nzrun_len) > dlen) {
            return -1;
        }
        memcpy(dst + d, nzrun_start, nzrun_len);
        d += int(nzrun_len);
        nzrun_len = 0;
    }
    return d;
}

namespace
{

// The mask encoders work a page-sized chunk at a time: the difference
// masks of its 64-byte blocks give the positions where a run ends (a byte
// that differs from the one before it in whether it changed), and those
// positions give the pairs.
constexpr int kChunkBlocks = 64;
constexpr int kChunk = kChunkBlocks * 64;

struct ChunkEnds {
    // Bit J of ENDS[B]: a run ends just before byte 64 * B + J of the chunk.
    // Blocks past a short chunk's end hold 0.
    alignas(32) uint64_t ends[kChunkBlocks];
};

// Block B's changed bytes NE, of which LIVE are inside the buffer; CARRY
// (whether the byte before the block changed) is kept in a local while the
// chunk is compared.
inline void note_block(ChunkEnds &c, uint64_t &carry, int b, uint64_t ne, uint64_t live)
{
    c.ends[b] = (ne ^ ((ne << 1) | carry)) & live;
    carry = ne >> 63;
}

// Bit B: block B of the chunk holds run ends.
inline uint64_t blocks_with_ends(const ChunkEnds &c)
{
    uint64_t blocks = 0;
    for (int b = 0; b < kChunkBlocks; b += 4) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(c.ends + b));
        __m256i zero = _mm256_cmpeq_epi64(v, _mm256_setzero_si256());
        blocks |= uint64_t(~_mm256_movemask_pd(_mm256_castsi256_pd(zero)) & 0xf) << b;
    }
    return blocks;
}

// Two-byte store of a run length below 0x4000; the length of its ULEB128.
inline int put_run_length2(uint8_t *dst, uint32_t n)
{
    uint32_t two = n >= 0x80;
    uint16_t v = uint16_t((n & 0x7f) | (two << 7) | ((n >> 7) << 8));
    memcpy(dst, &v, 2);
    return 1 + int(two);
}

// The state between chunks and the delta written so far.
struct RunState {
    int run_start = 0; // where the current run began
    bool in_nzrun = false;
    int d = 0;
};

// An unchanged run ending at AT, then the checks the word encoder makes
// around it: false when the delta does not fit.
inline bool end_zrun(RunState &r, int at, uint8_t *dst, int dlen)
{
    if (r.d + 2 > dlen) {
        return false;
    }
    r.d += put_run_length(dst + r.d, uint32_t(at - r.run_start));
    r.run_start = at;
    r.in_nzrun = true;
    return r.d + 2 <= dlen;
}

// A changed run ending at AT, with its bytes.
inline bool end_nzrun(RunState &r, int at, const uint8_t *new_buf, uint8_t *dst, int dlen)
{
    uint32_t n = uint32_t(at - r.run_start);
    r.d += put_run_length(dst + r.d, n);
    if (r.d + int(n) > dlen) {
        return false;
    }
    copy_run(dst + r.d, new_buf + r.run_start, n);
    r.d += int(n);
    r.run_start = at;
    r.in_nzrun = false;
    return true;
}

// The positions of the run ends in BLOCKS of C, relative to the chunk, into
// POS (room for a chunk's and 64 more): how many. Only the blocks holding
// run ends are visited; four ends of each are stored unconditionally, as
// most hold fewer, so that a sparse page takes no branch here.
int flatten_ends(const ChunkEnds &c, uint64_t blocks, uint16_t *pos)
{
    int np = 0;
    for (; blocks; blocks = _blsr_u64(blocks)) {
        int b = int(_tzcnt_u64(blocks));
        uint64_t ends = c.ends[b];
        int at = 64 * b;
        int cnt = __builtin_popcountll(ends);
        uint16_t *out = pos + np;
        out[0] = uint16_t(at + int(_tzcnt_u64(ends)));
        ends = _blsr_u64(ends);
        out[1] = uint16_t(at + int(_tzcnt_u64(ends)));
        ends = _blsr_u64(ends);
        out[2] = uint16_t(at + int(_tzcnt_u64(ends)));
        ends = _blsr_u64(ends);
        out[3] = uint16_t(at + int(_tzcnt_u64(ends)));
        ends = _blsr_u64(ends);
        for (int k = 4; k < cnt; k++) {
            out[k] = uint16_t(at + int(_tzcnt_u64(ends)));
            ends = _blsr_u64(ends);
        }
        np += cnt;
    }
    return np;
}

// The same, each block's positions packed as bytes by one compress, then
// widened.
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) int
flatten_ends_vbmi2(const ChunkEnds &c, uint64_t blocks, uint16_t *pos)
{
    const __m512i lanes = _mm512_set_epi8(
        63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
        40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
        17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    int np = 0;
    for (; blocks; blocks = _blsr_u64(blocks)) {
        int b = int(_tzcnt_u64(blocks));
        uint64_t ends = c.ends[b];
        int cnt = int(_mm_popcnt_u64(ends));
        __m512i at = _mm512_maskz_compress_epi8(__mmask64(ends), lanes);
        __m512i block = _mm512_set1_epi16(int16_t(64 * b));
        // The halves taken with a zeroing mask of all four words (the
        // plain forms leave the compiler unsure the result is set).
        __m256i lo = _mm512_maskz_extracti64x4_epi64(0xf, at, 0);
        _mm512_storeu_si512(pos + np, _mm512_add_epi16(_mm512_cvtepu8_epi16(lo), block));
        if (cnt > 32) {
            __m256i hi = _mm512_maskz_extracti64x4_epi64(0xf, at, 1);
            _mm512_storeu_si512(pos + np + 32, _mm512_add_epi16(_mm512_cvtepu8_epi16(hi), block));
        }
        np += cnt;
    }
    return np;
}

using FlattenEnds = int (*)(const ChunkEnds &c, uint64_t blocks, uint16_t *pos);

// How many pairs have their heads made at once.
constexpr int kHeadBatch = 32;

// The heads of N pairs (N up to kHeadBatch) whose run ends are at POS,
// the run before them ending at POS[-1]: in HEAD[P] the pair's two run
// lengths as the delta holds them (four bytes stored, the bytes past the
// lengths to be overwritten by the changed bytes); in META[P] the bytes the
// pair takes in the delta (bits 0-7), the lengths' bytes (bits 8-15), and
// bit 16 set when the pair cannot go the fast way (a changed run over 32
// bytes, an unchanged one needing more than two bytes, or changed bytes
// whose 32-byte move would pass FAST_AT). Reads up to 16 entries past the
// pairs.
inline void make_pair_heads(const uint16_t *pos, int n, int fast_at, uint32_t *head, uint32_t *meta)
{
    const __m256i low16 = _mm256_set1_epi32(0xffff);
    for (int p = 0; p < n; p += 8) {
        __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pos + 2 * p));
        __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pos + 2 * p - 1));
        // Lane P: the unchanged run's length in the low half, the changed
        // run's in the high half.
        __m256i lens = _mm256_sub_epi16(ends, before);
        __m256i zlen = _mm256_and_si256(lens, low16);
        __m256i nzlen = _mm256_srli_epi32(lens, 16);
        __m256i z_end = _mm256_and_si256(ends, low16);
        __m256i two = _mm256_cmpgt_epi32(zlen, _mm256_set1_epi32(0x7f));
        __m256i one_byte = _mm256_or_si256(zlen, _mm256_slli_epi32(nzlen, 8));
        __m256i two_bytes = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(zlen, _mm256_set1_epi32(0x7f)),
                            _mm256_set1_epi32(0x80)),
            _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(zlen, 7), 8),
                            _mm256_slli_epi32(nzlen, 16)));
        __m256i lens_bytes = _mm256_sub_epi32(_mm256_set1_epi32(2), two);
        __m256i slow = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(nzlen, _mm256_set1_epi32(32)),
                            _mm256_cmpgt_epi32(zlen, _mm256_set1_epi32(0x3fff))),
            _mm256_cmpgt_epi32(z_end, _mm256_set1_epi32(fast_at)));
        __m256i m = _mm256_or_si256(
            _mm256_or_si256(_mm256_add_epi32(lens_bytes, nzlen), _mm256_slli_epi32(lens_bytes, 8)),
            _mm256_and_si256(slow, _mm256_set1_epi32(0x10000)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(head + p),
                            _mm256_blendv_epi8(one_byte, two_bytes, two));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(meta + p), m);
    }
}

// Takes the chunk at BASE: false when the delta does not fit.
inline bool encode_chunk(RunState &r, const ChunkEnds &c, FlattenEnds flatten, int base, int slen,
                         const uint8_t *new_buf, uint8_t *dst, int dlen)
{
    uint64_t blocks = blocks_with_ends(c);
    if (!blocks) {
        return true;
    }
    // Positions relative to BASE, with room for the reads past the last
    // one.
    uint16_t pos[kChunk + 64];
    int np = flatten(c, blocks, pos);
    int k = 0;
    if (r.in_nzrun && k < np) {
        if (!end_nzrun(r, base + pos[k++], new_buf, dst, dlen)) {
            return false;
        }
    }
    // Positions relative to BASE (a run may have started before it).
    const uint8_t *src = new_buf + base;
    int run_start = r.run_start - base;
    int d = r.d;
    // Room for the longest pair of the fast kind (two 2-byte lengths and a
    // 32-byte move): every check the word encoder makes passes there.
    const int fast_d = dlen - 36;
    const int fast_at = slen - base - 32;
    // The pair ending at POS[K + 1], the checks made one at a time.
    auto one_pair = [&]() {
        int z_end = pos[k];
        int nz_end = pos[k + 1];
        uint32_t zlen = uint32_t(z_end - run_start);
        uint32_t nzlen = uint32_t(nz_end - z_end);
        run_start = nz_end;
        if (__builtin_expect(d <= fast_d && nzlen <= 32 && z_end <= fast_at, 1)) {
            // The changed bytes go as one 32-byte move; what lies past them
            // is overwritten by the next pair or is past the delta's end.
            uint8_t *out = dst + d;
            int zl = put_run_length2(out, zlen);
            out[zl] = uint8_t(nzlen);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + zl + 1),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + z_end)));
            d += zl + 1 + int(nzlen);
            return true;
        }
        r.d = d;
        r.run_start = base + z_end - int(zlen);
        if (!end_zrun(r, base + z_end, dst, dlen) ||
            !end_nzrun(r, base + nz_end, new_buf, dst, dlen)) {
            return false;
        }
        d = r.d;
        return true;
    };
    // The first pair alone, as its unchanged run may have begun in an
    // earlier chunk; then the others, their heads made a batch at a time
    // so that what is left one pair after the other is a store of the
    // head, a move of the changed bytes and an add.
    if (k + 1 < np) {
        if (!one_pair()) {
            return false;
        }
        k += 2;
    }
    alignas(32) uint32_t head[kHeadBatch];
    alignas(32) uint32_t meta[kHeadBatch];
    while (k + 1 < np) {
        int n = (np - k) / 2 < kHeadBatch ? (np - k) / 2 : kHeadBatch;
        make_pair_heads(pos + k, n, fast_at, head, meta);
        for (int p = 0; p < n; p++, k += 2) {
            uint32_t m = meta[p];
            if (__builtin_expect(!(m >> 16) && d <= fast_d, 1)) {
                uint8_t *out = dst + d;
                memcpy(out, &head[p], 4);
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i *>(out + ((m >> 8) & 0xff)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + pos[k])));
                d += int(m & 0xff);
            } else {
                run_start = pos[k - 1];
                if (!one_pair()) {
                    return false;
                }
            }
        }
        run_start = pos[k - 1];
    }
    run_start += base;
    r.d = d;
    r.run_start = run_start;
    if (k < np) {
        return end_zrun(r, base + pos[k], dst, dlen);
    }
    return true;
}

// The delta's length once every chunk was taken, or -1.
inline int encode_finish(RunState &r, int slen, const uint8_t *new_buf, uint8_t *dst, int dlen)
{
    if (r.in_nzrun) {
        return end_nzrun(r, slen, new_buf, dst, dlen) ? r.d : -1;
    }
    if (!r.run_start) {
        return 0;
    }
    // A trailing unchanged run is not encoded, but the word encoder wants
    // room for a pair before it finds that out.
    return r.d + 2 <= dlen ? r.d : -1;
}

// The run ends of the N bytes (up to a chunk) at OLD_BUF and NEW_BUF into C,
// the byte before them having changed when CARRY is 1.
using ChunkCompare = void (*)(const uint8_t *old_buf, const uint8_t *new_buf, int n, uint64_t carry,
                              ChunkEnds &c);

__attribute__((target("avx512f,avx512bw"))) void compare_chunk_avx512(const uint8_t *old_buf,
                                                                      const uint8_t *new_buf, int n,
                                                                      uint64_t carry, ChunkEnds &c)
{
    int b = 0;
    for (; b < n / 64; b++) {
        note_block(c, carry, b,
                   _mm512_cmpneq_epi8_mask(_mm512_loadu_si512(old_buf + 64 * b),
                                           _mm512_loadu_si512(new_buf + 64 * b)),
                   ~uint64_t(0));
    }
    if (n % 64) {
        __mmask64 live = (__mmask64(1) << (n % 64)) - 1;
        __m512i a = _mm512_maskz_loadu_epi8(live, old_buf + 64 * b);
        __m512i x = _mm512_maskz_loadu_epi8(live, new_buf + 64 * b);
        note_block(c, carry, b++, _mm512_mask_cmpneq_epi8_mask(live, a, x), live);
    }
    for (; b < kChunkBlocks; b++) {
        c.ends[b] = 0;
    }
}

void compare_chunk_avx2(const uint8_t *old_buf, const uint8_t *new_buf, int n, uint64_t carry,
                        ChunkEnds &c)
{
    auto equal32 = [&](int at) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(old_buf + at));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(new_buf + at));
        return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b))));
    };
    int b = 0;
    for (; b < n / 64; b++) {
        note_block(c, carry, b, ~(equal32(64 * b) | equal32(64 * b + 32) << 32), ~uint64_t(0));
    }
    if (n % 64) {
        uint64_t ne = 0;
        for (int j = 0; j < n % 64; j++) {
            ne |= uint64_t(old_buf[64 * b + j] != new_buf[64 * b + j]) << j;
        }
        note_block(c, carry, b++, ne, (uint64_t(1) << (n % 64)) - 1);
    }
    for (; b < kChunkBlocks; b++) {
        c.ends[b] = 0;
    }
}

int encode_by_chunks(ChunkCompare compare, FlattenEnds flatten, const uint8_t *old_buf,
                     const uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    if (slen <= 0) {
        return 0;
    }
    if (dlen < 2) {
        return -1;
    }
    RunState r;
    ChunkEnds c;
    for (int base = 0; base < slen; base += kChunk) {
        compare(old_buf + base, new_buf + base, slen - base < kChunk ? slen - base : kChunk,
                r.in_nzrun, c);
        if (!encode_chunk(r, c, flatten, base, slen, new_buf, dst, dlen)) {
            return -1;
        }
    }
    return encode_finish(r, slen, new_buf, dst, dlen);
}

} // namespace

int xbzrle_encode_buffer_avx512(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst,
                                int dlen)
{
    return encode_by_chunks(compare_chunk_avx512, flatten_avx512, old_buf, new_buf, slen, dst,
                            dlen);
}

int xbzrle_encode_buffer_avx2(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    return encode_by_chunks(compare_chunk_avx2, flatten_ends, old_buf, new_buf, slen, dst, dlen);
}

namespace
{

// A changed run of a checked delta: N bytes from offset I of the delta to
// offset D of the page.
struct DeltaRun {
    uint32_t d, i, n;
};

// Reads two run lengths at once from W (the delta's next four bytes, 0
// past its end): the unchanged run in *ZC, the changed one in *NC; the
// bytes both take, with bit 8 set when either has a second byte with its
// top bit set (more than 14 bits).
inline uint32_t read_run_pair(uint32_t w, uint32_t *zc, uint32_t *nc)
{
    // Without branches: the byte counts follow no pattern.
    uint32_t two0 = (w >> 7) & 1;
    *zc = (w & 0x7f) | ((w >> 1) & 0x3f80 & -two0);
    uint32_t bad = two0 & (w >> 15);
    uint32_t w2 = w >> (8 + 8 * two0);
    uint32_t two1 = (w2 >> 7) & 1;
    *nc = (w2 & 0x7f) | ((w2 >> 1) & 0x3f80 & -two1);
    bad |= two1 & (w2 >> 15);
    return 2 + two0 + two1 + (bad << 8);
}

// For each offset J of a delta, the pair that would start there if it is
// of the common kind: both lengths but perhaps the unchanged run's one
// byte, and every check of one pair passed (an unchanged run of at least 1,
// a changed run of 1 to 0x7F bytes). ZC[J]: its unchanged run, 0 where the
// pair is of another kind; NC[J]: its changed run; NEXT[J]: where the pair
// after it starts. The three rows are equally far apart, so that a walk
// reads them from one base.
struct PairTable {
    uint16_t *zc, *nc, *next;
};

// Sixteen entries of T from J, from the bytes at AT (the delta's bytes from
// J on, at least 18 of them readable).
inline void fill_pair_block(const uint8_t *at, int j, const PairTable &t)
{
    const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    auto bytes = [&](int k) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at + k)));
    };
    __m256i b0 = bytes(0), b1 = bytes(1), b2 = bytes(2);
    __m256i two0 = _mm256_srli_epi16(b0, 7);
    __m256i long_z = _mm256_cmpeq_epi16(two0, _mm256_set1_epi16(1));
    __m256i nc = _mm256_blendv_epi8(b1, b2, long_z);
    __m256i zc = _mm256_blendv_epi8(
        b0,
        _mm256_or_si256(_mm256_and_si256(b0, _mm256_set1_epi16(0x7f)), _mm256_slli_epi16(b1, 7)),
        long_z);
    // Not the common kind: a changed run of 0 or of two bytes, a second
    // unchanged-run byte with its top bit set, an unchanged run of 0.
    __m256i odd = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi16(nc, _mm256_set1_epi16(0x7f)),
                        _mm256_cmpeq_epi16(nc, _mm256_setzero_si256())),
        _mm256_or_si256(_mm256_and_si256(long_z, _mm256_cmpgt_epi16(b1, _mm256_set1_epi16(0x7f))),
                        _mm256_cmpeq_epi16(zc, _mm256_setzero_si256())));
    __m256i next = _mm256_add_epi16(_mm256_add_epi16(_mm256_set1_epi16(int16_t(j + 2)), lanes),
                                    _mm256_add_epi16(two0, nc));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t.zc + j), _mm256_andnot_si256(odd, zc));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t.nc + j), nc);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t.next + j), next);
}

// Fills T for every offset of the delta (room for SLEN + 16 entries). The
// last offsets come from a block that ends with the delta; a pair starting
// at either of the last two offsets is too short and has no common entry.
void fill_pair_table(const uint8_t *src, int slen, const PairTable &t)
{
    int j = 0;
    for (; j + 18 <= slen; j += 16) {
        fill_pair_block(src + j, j, t);
    }
    if (j < slen) {
        if (slen >= 18) {
            fill_pair_block(src + slen - 18, slen - 18, t);
        } else {
            alignas(16) uint8_t tail[32] = {};
            memcpy(tail, src, size_t(slen));
            fill_pair_block(tail, 0, t);
        }
    }
    for (int k = slen - 2; k < slen; k++) {
        if (k >= 0) {
            t.zc[k] = 0;
        }
    }
}

// One pair at offset I of the delta, exactly, D bytes into the page: its
// unchanged run in *ZC, its changed run in *NC, where that run's bytes are
// in *K; false for a malformed or oversized pair. Past the end, the bytes
// read as 0: a length they complete still ends past the delta and is
// refused.
inline bool exact_pair(const uint8_t *src, int slen, int dlen, int64_t i, int64_t d, uint32_t *zc,
                       uint32_t *nc, int64_t *k)
{
    uint32_t w = 0;
    if (slen - i >= 4) {
        memcpy(&w, src + i, 4);
    } else {
        for (int b = 0; b < slen - i; b++) {
            w |= uint32_t(src[i + b]) << (8 * b);
        }
    }
    uint32_t took = read_run_pair(w, zc, nc);
    // Only the first pair may start with a change; every changed run holds
    // a byte and lies inside both the delta and the page.
    *k = i + (took & 0xff);
    return !((took >> 8) | (i && !*zc) | !*nc) && d + *zc + *nc <= dlen && *k + *nc <= slen;
}

// Walks the delta, handing TAKE each changed run (its page offset, its
// offset in the delta, its length) once the pair is checked: the offset
// past the last changed byte, or -1 for a malformed or oversized delta. T,
// where its pointers are not null, holds fill_pair_table's entries.
template <class Take>
inline int walk_delta(const uint8_t *src, int slen, int dlen, const PairTable &t, Take take)
{
    const uint16_t *row = t.zc;
    const ptrdiff_t stride = t.nc - t.zc;
    int64_t i = 0;
    int64_t d = 0;
    while (i < slen) {
        // The first pair, and each pair the table has no common entry for.
        uint32_t zc, nc;
        int64_t k;
        if (!exact_pair(src, slen, dlen, i, d, &zc, &nc, &k)) {
            return -1;
        }
        d += zc;
        take(d, k, nc);
        d += nc;
        i = k + nc;
        if (!row) {
            continue;
        }
        while (i < slen) {
            // The common pair, all of whose checks but the two against the
            // buffers' ends were made for every offset at once: the next
            // pair's offset is one load away, and there is no branch on
            // the lengths' sizes (which follow no pattern).
            zc = row[i];
            nc = row[i + stride];
            int64_t ni = row[i + 2 * stride];
            if (__builtin_expect(!(zc && d + zc + nc <= dlen && ni <= slen), 0)) {
                break;
            }
            d += zc;
            take(d, ni - nc, nc);
            d += nc;
            i = ni;
        }
    }
    return int(d);
}

// A changed run written into the page, with what it overwrote: sixteen
// bytes from D where they fit (N is 0), else N bytes kept at AT of a byte
// log.
struct UndoRun {
    uint32_t d, n, at;
    uint8_t saved[16];
};

// The page-sized decoder's scratch: a delta of up to a page into a page.
struct PageScratch {
    static constexpr int kMax = 4096;
    uint16_t table[3][kMax + 16];
    UndoRun undo[kMax / 3 + 1];
    uint8_t log[kMax];
};

// N bytes of 0xFF then zeros, for N up to 16, from offset 16 - N.
alignas(32) const uint8_t kByteWindow[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// A delta of up to a page into a page in one walk: each run is written as
// soon as its pair is checked, and a delta found bad later is undone.
int decode_page(PageScratch &sc, const uint8_t *src, int slen, uint8_t *dst, int dlen)
{
    PairTable t = {sc.table[0], sc.table[1], sc.table[2]};
    fill_pair_table(src, slen, t);
    // One past the last run written (a pointer, not a count, that the loop
    // keeps in a register).
    UndoRun *undo_end = sc.undo;
    uint32_t logged = 0;
    // The last 16-byte move is stored only once the next run's old bytes
    // were read: a read of bytes that a store just before it partly covers
    // waits for that store, and what it reads is the same either way, as
    // no run changes a byte at or past the start of the next one. Until
    // the first move, the store goes to HELD_SINK.
    alignas(16) uint8_t held_sink[16];
    uint8_t *held_at = held_sink;
    __m128i held = _mm_setzero_si128();
    auto put_held = [&]() {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(held_at), held);
        held_at = held_sink;
    };
    // Inlined, or the held move lives in memory.
    int ret = walk_delta(src, slen, dlen, t, [&](int64_t d, int64_t k, uint32_t n) __attribute__((always_inline)) {
        UndoRun &u = *undo_end++;
        u.d = uint32_t(d);
        if (n <= 16 && d + 16 <= dlen && k + 16 <= slen) {
            // One 16-byte move, the bytes past the run kept as they are.
            __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + d));
            __m128i run = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k));
            __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kByteWindow + 16 - n));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(u.saved), old);
            put_held();
            held = _mm_blendv_epi8(old, run, keep);
            held_at = dst + d;
            u.n = 0;
        } else {
            put_held();
            copy_run(sc.log + logged, dst + d, n);
            u.at = logged;
            logged += n;
            copy_run(dst + d, src + k, n);
            u.n = n;
        }
    });
    put_held();
    if (ret < 0) {
        // Latest first, so that each run puts back what was there before it.
        while (undo_end != sc.undo) {
            const UndoRun &u = *--undo_end;
            if (!u.n) {
                memcpy(dst + u.d, u.saved, 16);
            } else {
                memcpy(dst + u.d, sc.log + u.at, u.n);
            }
        }
    }
    return ret;
}

} // namespace

int xbzrle_decode_buffer(const uint8_t *src, int slen, uint8_t *dst, int dlen)
{
    if (slen <= 0) {
        return 0;
    }
    if (slen <= PageScratch::kMax && dlen <= PageScratch::kMax) {
        // Each decoding thread's own, made on first use (a thread that
        // cannot have it takes the longer way).
        static thread_local std::unique_ptr<PageScratch> scratch;
        if (!scratch) {
            scratch.reset(new (std::nothrow) PageScratch);
        }
        if (scratch) {
            return decode_page(*scratch, src, slen, dst, dlen);
        }
    }
    // Otherwise checked whole first, so that a bad delta changes nothing. The
    // pair table's offsets fit in 16 bits up to 0x8000 bytes; a longer
    // delta is walked without it.
    std::vector<DeltaRun> runs;
    runs.reserve(size_t(slen / 3 + 1));
    std::vector<uint16_t> table;
    PairTable t = {nullptr, nullptr, nullptr};
    if (slen <= 0x8000) {
        size_t n = size_t(slen) + 16;
        table.resize(3 * n);
        t = {table.data(), table.data() + n, table.data() + 2 * n};
        fill_pair_table(src, slen, t);
    }
    int ret = walk_delta(src, slen, dlen, t, [&](int64_t d, int64_t k, uint32_t n) {
        runs.push_back({uint32_t(d), uint32_t(k), n});
    });
    if (ret < 0) {
        return -1;
    }
    for (const DeltaRun &r : runs) {
        copy_run(dst + r.d, src + r.i, r.n);
    }
    return ret;
}
