// DXBC container checksum and writer (see util/dxbc.h).
#include "util/dxbc.h"

#include <string.h>

#include <string>

namespace zuvo_dxbc
{

namespace
{

uint32_t rotl(uint32_t x, int c)
{
    return (x << c) | (x >> (32 - c));
}

uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

void put(std::vector<uint8_t> *b, uint32_t v)
{
    size_t n = b->size();
    b->resize(n + 4);
    put32(b->data() + n, v);
}

// A signature chunk; names are stored once each.
void signature(std::vector<uint8_t> *b, uint32_t tag, const Signature &sig)
{
    put(b, tag);
    size_t size_at = b->size();
    put(b, 0);
    size_t body = b->size();
    put(b, uint32_t(sig.count));
    put(b, 8);
    std::string names;
    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < sig.count; i++) {
        std::string name = std::string(sig.elements[i].name) + '\0';
        size_t at = std::string::npos;
        // Only whole names: a match must start where a name starts.
        for (size_t s = 0; s < names.size(); s = names.find('\0', s) + 1) {
            if (names.compare(s, name.size(), name) == 0) {
                at = s;
                break;
            }
        }
        if (at == std::string::npos) {
            at = names.size();
            names += name;
        }
        offsets.push_back(uint32_t(8 + 24 * sig.count + at));
    }
    for (size_t i = 0; i < sig.count; i++) {
        const Element &e = sig.elements[i];
        put(b, offsets[i]);
        put(b, e.semantic_index);
        put(b, e.system_value);
        put(b, e.component_type);
        put(b, e.reg);
        put(b, uint32_t(e.mask) | uint32_t(e.rw_mask) << 8);
    }
    b->insert(b->end(), names.begin(), names.end());
    while ((b->size() - body) % 4) {
        b->push_back(0);
    }
    put32(b->data() + size_at, uint32_t(b->size() - body));
}

} // namespace

void md5_transform(uint32_t s[4], const uint8_t block[64])
{
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; i++) {
        m[i] = rd32(block + 4 * i);
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + k[i] + m[g], r[i]);
        a = t;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
}

void checksum(const uint8_t *data, size_t size, uint8_t out[16])
{
    uint32_t s[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const uint8_t *p = data + 20;
    uint32_t len = uint32_t(size - 20);
    uint32_t full = len & ~63u;
    for (uint32_t i = 0; i < full; i += 64) {
        md5_transform(s, p + i);
    }
    uint32_t rest = len - full;
    uint8_t block[64] = {};
    if (rest < 56) {
        put32(block, len * 8);
        memcpy(block + 4, p + full, rest);
        block[4 + rest] = 0x80;
        put32(block + 60, len * 2 + 1);
        md5_transform(s, block);
    } else {
        memcpy(block, p + full, rest);
        block[rest] = 0x80;
        md5_transform(s, block);
        memset(block, 0, sizeof(block));
        put32(block, len * 8);
        put32(block + 60, len * 2 + 1);
        md5_transform(s, block);
    }
    for (int i = 0; i < 4; i++) {
        put32(out + 4 * i, s[i]);
    }
}

bool write_container(const Signature &inputs, const Signature &outputs, const Signature *patch,
                     const uint32_t *program, size_t program_tokens, std::vector<uint8_t> *out)
{
    out->clear();
    // Signatures of at most a few hundred elements; refuse before building
    // anything that could not fit.
    size_t elements = inputs.count + outputs.count + (patch ? patch->count : 0);
    if (elements > 1024 || program_tokens > max_container_size / 4) {
        return false;
    }
    uint32_t chunks = patch ? 4 : 3;
    std::vector<uint8_t> &b = *out;
    put(&b, tag_dxbc);
    for (int i = 0; i < 4; i++) {
        put(&b, 0); // checksum
    }
    put(&b, 1);
    put(&b, 0); // total size
    put(&b, chunks);
    size_t offsets = b.size();
    for (uint32_t i = 0; i < chunks; i++) {
        put(&b, 0);
    }
    const Signature *sigs[3] = {&inputs, &outputs, patch};
    const uint32_t tags[3] = {tag_isgn, tag_osgn, tag_pcsg};
    for (uint32_t i = 0; i < chunks - 1; i++) {
        put32(b.data() + offsets + 4 * i, uint32_t(b.size()));
        signature(&b, tags[i], *sigs[i]);
    }
    put32(b.data() + offsets + 4 * (chunks - 1), uint32_t(b.size()));
    if (b.size() + 8 + program_tokens * 4 > max_container_size) {
        out->clear();
        return false;
    }
    put(&b, tag_shdr);
    put(&b, uint32_t(program_tokens * 4));
    size_t at = b.size();
    b.resize(at + program_tokens * 4);
    if (program_tokens) {
        memcpy(b.data() + at, program, program_tokens * 4);
    }
    put32(b.data() + 24, uint32_t(b.size()));
    checksum(b.data(), b.size(), b.data() + 4);
    return true;
}

} // namespace zuvo_dxbc
