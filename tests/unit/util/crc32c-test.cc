// CRC-32C against published check values, and the I/O-vector form.
#include "util/osdep.h"
#include "util/crc32c.h"
#include "util/iov.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs crc32c over flat buffers and iov_crc32c over a split one, comparing each with a fixed
// checksum. The calls for whole messages start from 0xFFFFFFFF, and the result comes back already
// complemented: with no data the start value turns into 0, as the empty row expects.
TEST(Crc32c, KnownVectors)
{
    const struct {
        std::vector<uint8_t> data;
        uint32_t crc;
    } rows[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283u},
        {{}, 0x00000000u},
        {std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
        {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
        {[] {
             std::vector<uint8_t> v(32);
             for (int i = 0; i < 32; i++) {
                 v[i] = (uint8_t)i;
             }
             return v;
         }(),
         0x46DD794Eu},
        {[] {
             std::vector<uint8_t> v(32);
             for (int i = 0; i < 32; i++) {
                 v[i] = (uint8_t)(31 - i);
             }
             return v;
         }(),
         0x113FDB5Cu},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(crc32c(0xFFFFFFFFu, r.data.data(), (unsigned)r.data.size()), r.crc)
            << r.data.size();
    }
}

TEST(Crc32c, IovMatchesFlat)
{
    std::string text = "The quick brown fox jumps over the lazy dog";
    uint32_t flat = crc32c(0xFFFFFFFFu, (const uint8_t *)text.data(), (unsigned)text.size());
    EXPECT_EQ(flat, 0x22620404u);
    // The 43 bytes are split into 10, 0 and 33. The empty element in the middle must leave the
    // running value unchanged, and the third starts at the same address as the second, so no byte
    // is skipped or counted twice.
    struct iovec iov[3] = {
        {(void *)text.data(), 10},
        {(void *)(text.data() + 10), 0},
        {(void *)(text.data() + 10), text.size() - 10},
    };
    EXPECT_EQ(iov_crc32c(0xFFFFFFFFu, iov, 3), flat);
    // Chained: complementing the result resumes the running value.
    uint32_t first = crc32c(0xFFFFFFFFu, (const uint8_t *)text.data(), 10);
    EXPECT_EQ(crc32c(~first, (const uint8_t *)text.data() + 10, (unsigned)text.size() - 10),
              flat);
}

}  // namespace
