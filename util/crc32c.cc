// CRC-32C (Castagnoli) by table, byte at a time.
#include "util/osdep.h"
#include "util/crc32c.h"
#include "util/iov.h"

#include <array>

// The reflected table of polynomial 0x82F63B78, built at compile time.
static constexpr std::array<uint32_t, 256> make_crc32c_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        t[i] = c;
    }
    return t;
}

static constexpr std::array<uint32_t, 256> crc32c_table = make_crc32c_table();
static_assert(crc32c_table[1] == 0xF26B8303u && crc32c_table[255] == 0xAD7D5351u);

static uint32_t crc32c_update(uint32_t crc, const uint8_t *data, size_t length)
{
    while (length--) {
        crc = crc32c_table[(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

uint32_t crc32c(uint32_t crc, const uint8_t *data, unsigned int length)
{
    return ~crc32c_update(crc, data, length);
}

uint32_t iov_crc32c(uint32_t crc, const struct iovec *iov, size_t iov_cnt)
{
    for (size_t i = 0; i < iov_cnt; i++) {
        crc = crc32c_update(crc, static_cast<const uint8_t *>(iov[i].iov_base), iov[i].iov_len);
    }
    return ~crc;
}
