// A test cipher standing in for the missing encryption layer: each 512-byte
// sector is XORed with a byte made from its IV sector number, which is the
// guest offset for the legacy method and the host offset for LUKS.
#pragma once

#include "crypto/block.h"
#include "util/error.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct ZCryptoBlock {
    int opened;
};

namespace zcow2_test
{

// A byte that differs between nearby sectors in no regular way, so that
// a wrong IV offset cannot come out right by a whole number of clusters.
inline uint8_t xor_key_of(uint64_t sector)
{
    return (uint8_t)(((sector + 1) * UINT64_C(0x9E3779B97F4A7C15)) >> 56);
}

inline int xor_sectors(ZCryptoBlock *, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    if (offset % 512 || len % 512) {
        error_setg(errp, "unaligned cipher request");
        return -EINVAL;
    }
    for (size_t i = 0; i < len; i++) {
        buf[i] ^= xor_key_of(offset / 512 + i / 512);
    }
    return 0;
}

inline const ZCryptoBlockTestCipher xor_cipher = {
    .open = [](ZCryptoBlockOpenOptions *, Error **) { return new ZCryptoBlock{1}; },
    .free = [](ZCryptoBlock *b) { delete b; },
    .sector_size = [](ZCryptoBlock *) -> uint64_t { return 512; },
    .encrypt = xor_sectors,
    .decrypt = xor_sectors,
};

// The cipher stands in for the lifetime of one object.
struct XorCipherScope {
    XorCipherScope() { zcrypto_block_set_test_cipher(&xor_cipher); }
    ~XorCipherScope() { zcrypto_block_set_test_cipher(nullptr); }
    XorCipherScope(const XorCipherScope &) = delete;
    XorCipherScope &operator=(const XorCipherScope &) = delete;
};

} // namespace zcow2_test
