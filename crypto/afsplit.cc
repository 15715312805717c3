// The anti-forensic splitter.
#include "util/osdep.h"

#include "crypto/afsplit.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "util/error.h"

namespace
{

// Spreads a secret over many stripes and gathers it again. Both directions run the same chain: a
// zeroed block takes in a stripe by XOR and is then hashed in place, for every stripe but the
// last. Encoding fills those stripes with random bytes and stores the chain's end XORed with the
// secret as the last one; decoding rebuilds the chain and XORs the last stripe out.
void xor_into(const uint8_t *in, uint8_t *inout, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        inout[i] ^= in[i];
    }
}

// Each digest-sized chunk of BLOCK becomes the hash of its big-endian
// index followed by the chunk.
int diffuse(ZCryptoHashAlgo hash, uint8_t *block, size_t len, Error **errp)
{
    size_t digestlen = zcrypto_hash_digest_len(hash);
    // With a 20-byte digest, a 64-byte block makes 4 chunks, the last of 4 bytes.
    size_t chunks = DIV_ROUND_UP(len, digestlen);
    for (size_t i = 0; i < chunks; i++) {
        uint8_t index[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        size_t off = i * digestlen;
        size_t n = MIN(digestlen, len - off);
        struct iovec in[2] = {{index, sizeof(index)}, {block + off, n}};
        uint8_t *out = nullptr;
        size_t outlen = 0;
        if (zcrypto_hash_bytesv(hash, in, 2, &out, &outlen, errp) < 0) {
            return -1;
        }
        assert(outlen == digestlen);
        // A short last chunk keeps the first N bytes of its digest.
        memcpy(block + off, out, n);
        memset(out, 0, outlen);
        g_free(out);
    }
    return 0;
}

} // namespace

int zcrypto_afsplit_encode(ZCryptoHashAlgo hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp)
{
    assert(stripes >= 1);
    uint8_t *d = static_cast<uint8_t *>(g_malloc0(blocklen));
    int ret = -1;
    // With a single stripe the loop is skipped, and the output equals the input.
    for (uint32_t i = 0; i + 1 < stripes; i++) {
        uint8_t *stripe = out + size_t(i) * blocklen;
        if (zcrypto_random_bytes(stripe, blocklen, errp) < 0) {
            goto out;
        }
        xor_into(stripe, d, blocklen);
        if (diffuse(hash, d, blocklen, errp) < 0) {
            goto out;
        }
    }
    xor_into(in, d, blocklen);
    memcpy(out + size_t(stripes - 1) * blocklen, d, blocklen);
    ret = 0;
out:
    memset(d, 0, blocklen);
    g_free(d);
    return ret;
}

int zcrypto_afsplit_decode(ZCryptoHashAlgo hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp)
{
    assert(stripes >= 1);
    uint8_t *d = static_cast<uint8_t *>(g_malloc0(blocklen));
    int ret = -1;
    for (uint32_t i = 0; i + 1 < stripes; i++) {
        xor_into(in + size_t(i) * blocklen, d, blocklen);
        if (diffuse(hash, d, blocklen, errp) < 0) {
            goto out;
        }
    }
    // D now equals the encoder's value before its final XOR, so this leaves the secret.
    xor_into(in + size_t(stripes - 1) * blocklen, d, blocklen);
    memcpy(out, d, blocklen);
    ret = 0;
out:
    memset(d, 0, blocklen);
    g_free(d);
    return ret;
}
