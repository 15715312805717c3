// The block encryption layer: open, create and amend through the format's
// driver, the cipher pool, and the per-sector encryption loop.
#include "util/osdep.h"

#include "crypto/blockpriv.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-visit-crypto.h"

namespace
{

const ZCryptoBlockTestCipher *test_cipher;

// Indexed by ZCryptoBlockFormat, so the order must follow the enum. Users check the range before
// they index.
const ZCryptoBlockDriver *const drivers[ZCRYPTO_BLOCK_FORMAT__MAX] = {
    &zcrypto_block_driver_zcow,
    &zcrypto_block_driver_luks,
};

// Hands the caller a cipher of its own until pool_give. An empty pool isn't waited for: a further
// cipher is made from the stored key, so the pool grows to the largest number of requests that ran
// at once.
ZCryptoCipher *pool_take(ZCryptoBlock *block, Error **errp)
{
    zuvo_mutex_lock(&block->mutex);
    if (block->n_free_ciphers > 0) {
        ZCryptoCipher *c = block->free_ciphers[--block->n_free_ciphers];
        zuvo_mutex_unlock(&block->mutex);
        return c;
    }
    // Unlocked before the key setup, which touches just the block's fixed algorithm, mode and key,
    // so other requests aren't held up by it.
    zuvo_mutex_unlock(&block->mutex);
    return zcrypto_cipher_new(block->alg, block->mode, block->key, block->nkey, errp);
}

void pool_give(ZCryptoBlock *block, ZCryptoCipher *cipher)
{
    zuvo_mutex_lock(&block->mutex);
    // Capacity grows on return, not on creation. With capacity 1 and two ciphers out, the first
    // one back fills the slot and the second raises the capacity to 2.
    if (block->n_free_ciphers == block->max_free_ciphers) {
        block->max_free_ciphers++;
        block->free_ciphers =
            g_renew(ZCryptoCipher *, block->free_ciphers, block->max_free_ciphers);
    }
    block->free_ciphers[block->n_free_ciphers++] = cipher;
    zuvo_mutex_unlock(&block->mutex);
}

using CryptFunc = int (*)(ZCryptoCipher *, const void *, void *, size_t, Error **);

// Transforms buf in place, giving each sector the IV of its own number. A failure part way returns
// -1 with the earlier sectors already transformed, so the caller can't use the buffer as it
// stands. A null mutex means that the caller has the generator to itself.
int sector_loop(CryptFunc fn, ZCryptoCipher *cipher, size_t niv, ZCryptoIVGen *ivgen,
                ZuvoMutex *mutex, size_t sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                Error **errp)
{
    // Key material may end in a part sector (24-byte keys over 4000
    // stripes); the data path checks whole sectors itself.
    assert(offset % sectorsize == 0);
    // Sectors count from the start of the offset's own range: offset 1536 with 512-byte sectors
    // starts at sector 3.
    uint64_t sector = offset / sectorsize;
    uint8_t iv[32];
    assert(niv <= sizeof(iv));
    // Without IVs every block stands alone: the whole run in one call.
    if (!niv) {
        // Returns before the IV generator is looked at, so it plays no part in a mode without IVs.
        return fn(cipher, buf, buf, len, errp);
    }
    // plain and plain64 are the sector number's low 4 or 8 bytes, little
    // endian, zero after: only those bytes change from sector to sector.
    // Only essiv's generator holds a cipher that the pool's users share.
    ZCryptoIVGenAlgo ivalg = zcrypto_ivgen_get_algorithm(ivgen);
    // Zero stands for a generator that must be asked for each sector. For sector 3, plain64 gives
    // the bytes 03 00 00 00 00 00 00 00 and then zeros; plain drops the high half, so its IVs
    // repeat after 2^32 sectors.
    size_t nplain = ivalg == ZCRYPTO_IV_GEN_ALGO_PLAIN     ? 4
                    : ivalg == ZCRYPTO_IV_GEN_ALGO_PLAIN64 ? 8
                                                           : 0;
    // The tail past nplain is cleared once here and stays zero, as the loop rewrites the first
    // nplain bytes alone.
    memset(iv, 0, niv);
    // Keeps the copy inside an IV shorter than the number.
    nplain = MIN(nplain, niv);
    while (len > 0) {
        if (nplain) {
            uint64_t le = GUINT64_TO_LE(sector);
            memcpy(iv, &le, nplain);
        } else {
            // Held for the calculation alone, so that requests on other ciphers can encrypt
            // meanwhile.
            if (mutex) {
                zuvo_mutex_lock(mutex);
            }
            int r = zcrypto_ivgen_calculate(ivgen, sector, iv, niv, errp);
            if (mutex) {
                zuvo_mutex_unlock(mutex);
            }
            if (r < 0) {
                return -1;
            }
        }
        // Needed before each sector: it also replaces the chaining state that the last sector, or
        // the cipher's last borrower, left behind.
        if (zcrypto_cipher_setiv(cipher, iv, niv, errp) < 0) {
            return -1;
        }
        // The last piece may be short: 24 * 4000 = 96000 bytes are 187 sectors of 512 and a rest
        // of 256.
        size_t n = MIN(len, sectorsize);
        if (fn(cipher, buf, buf, n, errp) < 0) {
            return -1;
        }
        sector++;
        buf += n;
        len -= n;
    }
    return 0;
}

// The path for image data, where a part sector is a caller's mistake and stops at the assertion.
int pooled_loop(CryptFunc fn, ZCryptoBlock *block, size_t sectorsize, uint64_t offset,
                uint8_t *buf, size_t len, Error **errp)
{
    assert(offset % sectorsize == 0 && len % sectorsize == 0);
    ZCryptoCipher *cipher = pool_take(block, errp);
    if (!cipher) {
        return -1;
    }
    int ret = sector_loop(fn, cipher, block->niv, block->ivgen, &block->mutex, sectorsize, offset,
                          buf, len, errp);
    // Given back on failure too; zcrypto_block_free_cipher asserts that no cipher is still out.
    pool_give(block, cipher);
    return ret;
}

// The zeroed record means an empty pool and no key, which zcrypto_block_init_cipher asserts. The
// format must be in range already.
ZCryptoBlock *block_new(ZCryptoBlockFormat format)
{
    auto *block = g_new0(ZCryptoBlock, 1);
    block->format = format;
    block->driver = drivers[format];
    zuvo_mutex_init(&block->mutex);
    return block;
}

// Also ends a block whose open or create failed, so it has to cope with a pool that was never
// filled or that the driver has freed already.
void block_release(ZCryptoBlock *block)
{
    zcrypto_block_free_cipher(block);
    zcrypto_ivgen_free(block->ivgen);
    zuvo_mutex_destroy(&block->mutex);
    g_free(block);
}

// An open stand-in of a test, tagged so that the calls below know it.
struct TestBlock {
    // Must stay the first member: callers hold a pointer to it, which stand_in_of casts back to
    // the whole TestBlock.
    ZCryptoBlock base;
    ZCryptoBlock *stand_in;
};

bool is_test_block(ZCryptoBlock *block)
{
    return test_cipher && block && !block->driver;
}

ZCryptoBlock *stand_in_of(ZCryptoBlock *block)
{
    return reinterpret_cast<TestBlock *>(block)->stand_in;
}

} // namespace

// The pointer is kept, not the table's contents, so the table must outlive its use. Null turns the
// hooks off for later opens.
void zcrypto_block_set_test_cipher(const ZCryptoBlockTestCipher *cipher)
{
    test_cipher = cipher;
}

bool zcrypto_block_has_format(ZCryptoBlockFormat format, const uint8_t *buf, size_t len)
{
    // The unsigned cast makes a negative format fail the range test as well.
    return unsigned(format) < ZCRYPTO_BLOCK_FORMAT__MAX && drivers[format]->has_format(buf, len);
}

ZCryptoBlock *zcrypto_block_open(ZCryptoBlockOpenOptions *options, const char *optprefix,
                                 ZCryptoBlockReadFunc *readfunc, void *opaque, unsigned int flags,
                                 Error **errp)
{
    if (test_cipher) {
        ZCryptoBlock *stand_in = test_cipher->open(options, errp);
        if (!stand_in) {
            return nullptr;
        }
        // Zeroed and without a mutex or pool, so zcrypto_block_free must not pass it to
        // block_release.
        auto *t = g_new0(TestBlock, 1);
        t->base.format = options->format;
        t->stand_in = stand_in;
        return &t->base;
    }
    assert(unsigned(options->format) < ZCRYPTO_BLOCK_FORMAT__MAX);
    ZCryptoBlock *block = block_new(options->format);
    // Drivers print the prefix in messages, so null becomes empty: the text then names
    // 'key-secret', and with the prefix "encrypt." it names 'encrypt.key-secret'.
    if (block->driver->open(block, options, optprefix ? optprefix : "", readfunc, opaque, flags,
                            errp) < 0) {
        // The driver's cleanup isn't run here, so a driver that fails must first release whatever
        // it keeps in opaque.
        block_release(block);
        return nullptr;
    }
    return block;
}

// Doesn't consult the test hooks: a created block is a real one even while they are set.
ZCryptoBlock *zcrypto_block_create(ZCryptoBlockCreateOptions *options, const char *optprefix,
                                   ZCryptoBlockInitFunc *initfunc,
                                   ZCryptoBlockWriteFunc *writefunc, void *opaque,
                                   unsigned int flags, Error **errp)
{
    assert(unsigned(options->format) < ZCRYPTO_BLOCK_FORMAT__MAX);
    ZCryptoBlock *block = block_new(options->format);
    // Set before the driver runs, so that its create can read it.
    block->detached_header = flags & ZCRYPTO_BLOCK_CREATE_DETACHED;
    if (block->driver->create(block, options, optprefix ? optprefix : "", initfunc, writefunc,
                              opaque, errp) < 0) {
        block_release(block);
        return nullptr;
    }
    return block;
}

namespace
{

// Keeps the header length that a driver asks room for; opaque is the caller's len.
int measure_init(ZCryptoBlock *, size_t headerlen, void *opaque, Error **)
{
    *static_cast<size_t *>(opaque) = headerlen;
    return 0;
}

// Drops the header bytes and reports success, so the create runs to its end without an image.
int measure_write(ZCryptoBlock *, size_t, const uint8_t *, size_t, void *, Error **)
{
    return 0;
}

} // namespace

// Finds the length by a full create with the measuring callbacks, so the options must be good
// enough for a real one, secret included. A format that never calls initfunc, such as zcow, leaves
// the length at 0.
bool zcrypto_block_calculate_payload_offset(ZCryptoBlockCreateOptions *options,
                                            const char *optprefix, size_t *len, Error **errp)
{
    *len = 0;
    ZCryptoBlock *block =
        zcrypto_block_create(options, optprefix, measure_init, measure_write, len, 0, errp);
    if (!block) {
        return false;
    }
    zcrypto_block_free(block);
    return true;
}

int zcrypto_block_amend_options(ZCryptoBlock *block, ZCryptoBlockReadFunc *readfunc,
                                ZCryptoBlockWriteFunc *writefunc, void *opaque,
                                ZCryptoBlockAmendOptions *options, bool force, Error **errp)
{
    if (options->format != block->format) {
        error_setg(errp, "Cannot amend encryption format");
        return -1;
    }
    if (is_test_block(block)) {
        error_setg(errp, "A test cipher has no key slots to amend");
        return -1;
    }
    if (!block->driver->amend) {
        error_setg(errp, "Crypto format %s doesn't support format options amendment",
                   zapi_enum_lookup(&ZCryptoBlockFormat_lookup, block->format));
        return -1;
    }
    return block->driver->amend(block, readfunc, writefunc, opaque, options, force, errp);
}

ZCryptoBlockInfo *zcrypto_block_get_info(ZCryptoBlock *block, Error **errp)
{
    auto *info = g_new0(ZCryptoBlockInfo, 1);
    if (is_test_block(block)) {
        // A stand-in has no header: the record without details.
        info->format = ZCRYPTO_BLOCK_FORMAT_ZCOW;
        return info;
    }
    info->format = block->format;
    // A driver without get_info, such as zcow's, yields a record with just the format.
    if (block->driver->get_info && block->driver->get_info(block, info, errp) < 0) {
        zapi_free_ZCryptoBlockInfo(info);
        return nullptr;
    }
    return info;
}

int zcrypto_block_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    if (is_test_block(block)) {
        return test_cipher->decrypt(stand_in_of(block), offset, buf, len, errp);
    }
    return block->driver->decrypt(block, offset, buf, len, errp);
}

int zcrypto_block_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    if (is_test_block(block)) {
        return test_cipher->encrypt(stand_in_of(block), offset, buf, len, errp);
    }
    return block->driver->encrypt(block, offset, buf, len, errp);
}

// The cipher stays the block's property and must not be freed by the caller. Null comes back when
// the pool is empty, as after a zcow open with ZCRYPTO_BLOCK_OPEN_NO_IO. Meant for a block without
// parallel requests, hence the assertion.
ZCryptoCipher *zcrypto_block_get_cipher(ZCryptoBlock *block)
{
    assert(block->n_free_ciphers <= 1);
    return block->n_free_ciphers ? block->free_ciphers[0] : nullptr;
}

ZCryptoIVGen *zcrypto_block_get_ivgen(ZCryptoBlock *block)
{
    assert(block->n_free_ciphers <= 1);
    return block->ivgen;
}

ZCryptoHashAlgo zcrypto_block_get_kdf_hash(ZCryptoBlock *block)
{
    return block->kdfhash;
}

uint64_t zcrypto_block_get_payload_offset(ZCryptoBlock *block)
{
    return block->payload_offset;
}

uint64_t zcrypto_block_get_sector_size(ZCryptoBlock *block)
{
    if (is_test_block(block)) {
        return test_cipher->sector_size(stand_in_of(block));
    }
    return block->sector_size;
}

void zcrypto_block_free(ZCryptoBlock *block)
{
    if (!block) {
        return;
    }
    if (is_test_block(block)) {
        test_cipher->free(stand_in_of(block));
        g_free(block);
        return;
    }
    // Runs while the pool and the IV generator still exist, as block_release takes them down next.
    block->driver->cleanup(block);
    block_release(block);
}

// Can succeed once per block until zcrypto_block_free_cipher. The key is copied because pool_take
// makes more ciphers from it later, so the caller may wipe its own.
int zcrypto_block_init_cipher(ZCryptoBlock *block, ZCryptoCipherAlgo alg, ZCryptoCipherMode mode,
                              const uint8_t *key, size_t nkey, Error **errp)
{
    assert(!block->free_ciphers && !block->key);
    block->alg = alg;
    block->mode = mode;
    block->key = static_cast<uint8_t *>(g_memdup2(key, nkey));
    block->nkey = nkey;
    // Made at once, so a bad key length or an unsupported pair shows up at open and not at the
    // first request.
    ZCryptoCipher *cipher = zcrypto_cipher_new(alg, mode, key, nkey, errp);
    if (!cipher) {
        // Leaves the block without a key, so a further call with other parameters passes the
        // assertion above.
        memset(block->key, 0, nkey);
        g_free(block->key);
        block->key = nullptr;
        block->nkey = 0;
        return -1;
    }
    pool_give(block, cipher);
    return 0;
}

// Can be called again without harm, since both pointers are cleared; a failed open does so through
// the driver and then block_release.
void zcrypto_block_free_cipher(ZCryptoBlock *block)
{
    if (block->key) {
        memset(block->key, 0, block->nkey);
        g_free(block->key);
        block->key = nullptr;
        block->nkey = 0;
    }
    if (block->free_ciphers) {
        // Equal once all borrowed ciphers are back. Freeing the pool during a request would strand
        // the cipher in use.
        assert(block->n_free_ciphers == block->max_free_ciphers);
        for (size_t i = 0; i < block->n_free_ciphers; i++) {
            zcrypto_cipher_free(block->free_ciphers[i]);
        }
        g_free(block->free_ciphers);
        block->free_ciphers = nullptr;
        block->n_free_ciphers = block->max_free_ciphers = 0;
    }
}

int zcrypto_block_decrypt_helper(ZCryptoBlock *block, size_t sectorsize, uint64_t offset,
                                 uint8_t *buf, size_t len, Error **errp)
{
    return pooled_loop(zcrypto_cipher_decrypt, block, sectorsize, offset, buf, len, errp);
}

int zcrypto_block_encrypt_helper(ZCryptoBlock *block, size_t sectorsize, uint64_t offset,
                                 uint8_t *buf, size_t len, Error **errp)
{
    return pooled_loop(zcrypto_cipher_encrypt, block, sectorsize, offset, buf, len, errp);
}

// For a caller with its own cipher, such as one that handles key material. Unlike the pooled
// helpers it accepts a length that ends in a part sector; the offset must still be aligned.
int zcrypto_block_cipher_decrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIVGen *ivgen,
                                        size_t sectorsize, uint64_t offset, uint8_t *buf,
                                        size_t len, Error **errp)
{
    return sector_loop(zcrypto_cipher_decrypt, cipher, niv, ivgen, nullptr, sectorsize, offset,
                       buf, len, errp);
}

int zcrypto_block_cipher_encrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIVGen *ivgen,
                                        size_t sectorsize, uint64_t offset, uint8_t *buf,
                                        size_t len, Error **errp)
{
    return sector_loop(zcrypto_cipher_encrypt, cipher, niv, ivgen, nullptr, sectorsize, offset,
                       buf, len, errp);
}
