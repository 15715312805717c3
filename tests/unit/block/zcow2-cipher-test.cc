// Encrypted zcow2 images with a test cipher standing in for the missing
// encryption layer (zcow2-xor-cipher.h).  Requests of more than one
// encrypted piece, with unaligned ends, must read back what was written,
// and the file must hold each sector under the right IV.
#include "zcow2-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "zcow2-xor-cipher.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace
{

using zcow2_test::xor_cipher;
using zcow2_test::xor_key_of;
using zcow2_test::xor_sectors;

// Fixture that runs an image through the plain XOR cipher. The cipher hook takes no image
// argument, so it is shared by every image opened while it is set.
class Zcow2Cipher : public Zcow2Test
{
  protected:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        // Set before any test body opens an image, so the open and all later I/O go through the
        // test cipher.
        zcrypto_block_set_test_cipher(&xor_cipher);
    }
    void TearDown() override
    {
        zcrypto_block_set_test_cipher(nullptr);
        Zcow2Test::TearDown();
    }
};

TEST_F(Zcow2Cipher, PiecesReadBackAndUseTheirIvOffsets)
{
    // The two methods differ in where the IV comes from, so each gets a fresh image and the same
    // checks.
    for (uint32_t method : {ZCOW_CRYPT_AES, ZCOW_CRYPT_LUKS}) {
        SCOPED_TRACE(method == ZCOW_CRYPT_AES ? "aes" : "luks");
        Zcow2ImageSpec spec;
        spec.size = 8 << 20;
        spec.crypt_method = method;
        if (method == ZCOW_CRYPT_LUKS) {
            // The header area the encryption layer would keep; the
            // stand-in never reads it.
            std::vector<uint8_t> ext(16);
            // Two big-endian 64-bit fields: byte 5 holds 0x10 << 16 = 1 MiB, byte 14 holds 0x10 <<
            // 8 = 4096.
            ext[5] = 0x10; // offset 1 MiB
            ext[14] = 0x10; // length 4096
            spec.extensions.push_back({ZCOW2_EXT_MAGIC_CRYPTO_HEADER, ext});
        }
        file("img") = zcow2_build_image(spec);
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        EXPECT_TRUE(o.bs->encrypted);
        BlockBackend *blk = blk_new_with_bs(o.bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                            BLK_PERM_ALL, &error_abort);
        // The backend holds its own reference, so the one from opening can go; bs then lives until
        // blk_unref().
        bdrv_unref(o.bs);

        // More than 32 clusters at once, starting and ending inside sectors.
        std::vector<uint8_t> data((3 << 20) + 1000);
        std::mt19937 rng(method);
        for (auto &b : data) {
            b = (uint8_t)rng();
        }
        // 197308 is 188 bytes into its sector, and the end, 3344036, is 164 bytes into its own.
        // The range touches clusters 3 to 51, 49 in all, so it cannot fit in one piece of 32.
        const int64_t at = 65536 * 3 + 700;
        ASSERT_EQ(blk_pwrite(blk, at, (int64_t)data.size(), data.data(), 0), 0);
        std::vector<uint8_t> got(data.size());
        ASSERT_EQ(blk_pread(blk, at, (int64_t)got.size(), got.data(), 0), 0);
        EXPECT_TRUE(got == data);
        ASSERT_EQ(blk_flush(blk), 0);

        // Every written sector is in the file under its IV.
        BlockDriverState *bs = blk_bs(blk);
        BDRVZcow2State *s = state(bs);
        int bad = 0;
        // Start at the sector that holds the first byte, 197120. The limit on bad stops after five
        // bad sectors, so one wrong IV rule does not flood the output.
        for (int64_t g = at / 512 * 512; g < at + (int64_t)data.size() && bad < 5; g += 512) {
            uint64_t host = 0;
            // Passed by pointer to the lookup, so it is set afresh for each sector.
            unsigned int bytes = 512;
            ZCow2SubclusterType type;
            run_co([&] {
                // A coroutine mutex can only be taken in coroutine context, hence run_co(); it is
                // held across the mapping lookup.
                zuvo_co_mutex_lock(&s->lock);
                zcow2_get_host_offset(bs, (uint64_t)g, &bytes, &host, &type);
                zuvo_co_mutex_unlock(&s->lock);
            });
            // Only a normal subcluster has data at host; for any other type the bytes compared
            // below would mean nothing.
            ASSERT_EQ(type, ZCOW2_SUBCLUSTER_NORMAL);
            // AES images derive the IV from the guest offset, LUKS images from the offset in the
            // file. Reading back through the driver would not notice a wrong choice made alike on
            // both paths, so the raw file is checked.
            uint64_t iv = method == ZCOW_CRYPT_AES ? (uint64_t)g : host;
            const std::vector<uint8_t> &f = file("img");
            for (int i = 0; i < 512; i++) {
                int64_t pos = g + i;
                // Skip the parts of the end sectors that the test did not write: the first 188
                // bytes of the first sector, and everything from byte 164 on in the last.
                if (pos < at || pos >= at + (int64_t)data.size()) {
                    continue;
                }
                // One key byte covers the whole sector, and XOR with it a second time gives back
                // the plaintext.
                uint8_t plain = f[host + i] ^ xor_key_of(iv / 512);
                if (plain != data[pos - at]) {
                    ADD_FAILURE() << "guest " << pos << " host " << host + i;
                    bad++;
                    break;
                }
            }
        }

        ImageInfoSpecific *info = bdrv_get_specific_info(bs, &error_abort);
        ASSERT_NE(info->u.zcow2.data->encrypt, nullptr);
        EXPECT_EQ(info->u.zcow2.data->encrypt->format,
                  method == ZCOW_CRYPT_AES ? BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_AES
                                           : BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_LUKS);
        zapi_free_ImageInfoSpecific(info);
        // Drops the last reference and closes the image before the next pass replaces the file.
        blk_unref(blk);
    }
}

// ---- Cipher jobs ----

// What the recording cipher saw: each decryption's length and thread, the
// most jobs at once, and a failure to give.
struct CipherLog {
    // Guards the two vectors, which worker threads append to. The counters are atomic instead;
    // delay_ms and fail are plain, so a test sets them before it starts a request.
    std::mutex lock;
    std::vector<size_t> decrypt_lens;
    std::vector<std::thread::id> threads;
    std::atomic<int> active{0}, most{0};
    std::atomic<int> encrypts{0};
    int delay_ms = 0;
    bool fail = false;
} cipher_log;

// Logs the call, then decrypts as the XOR cipher does. With fail set it returns -EIO and leaves
// buf as it was.
int recording_decrypt(ZCryptoBlock *b, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    int now = ++cipher_log.active;
    int most = cipher_log.most.load();
    // Raise the maximum without a lock. A failed exchange reloads most: with now = 3, a rival's 2
    // leads to another try, while a rival's 4 ends the loop.
    while (now > most && !cipher_log.most.compare_exchange_weak(most, now)) {
    }
    {
        std::lock_guard<std::mutex> g(cipher_log.lock);
        cipher_log.decrypt_lens.push_back(len);
        cipher_log.threads.push_back(std::this_thread::get_id());
    }
    if (cipher_log.delay_ms) {
        // Sleeps while still counted as active and after the log lock is released, so that jobs
        // overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(cipher_log.delay_ms));
    }
    int ret = cipher_log.fail ? -EIO : xor_sectors(b, offset, buf, len, errp);
    cipher_log.active--;
    return ret;
}

int recording_encrypt(ZCryptoBlock *b, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    cipher_log.encrypts++;
    return xor_sectors(b, offset, buf, len, errp);
}

// The XOR cipher with its calls recorded.
const ZCryptoBlockTestCipher recording_cipher = [] {
    ZCryptoBlockTestCipher c = xor_cipher;
    c.encrypt = recording_encrypt;
    c.decrypt = recording_decrypt;
    return c;
}();

// Fixture with an open AES image whose first 4 MiB hold known random data, and a log emptied of
// the calls that setup made.
class Zcow2CipherJobs : public Zcow2Test
{
  protected:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        zcrypto_block_set_test_cipher(&recording_cipher);
        Zcow2ImageSpec spec;
        spec.size = 8 << 20;
        spec.crypt_method = ZCOW_CRYPT_AES;
        file("img") = zcow2_build_image(spec);
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        blk = blk_new_with_bs(o.bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                              &error_abort);
        bdrv_unref(o.bs);
        data.resize(4 << 20);
        std::mt19937 rng(3);
        for (auto &b : data) {
            b = (uint8_t)rng();
        }
        // One write: the clusters lie in order in the file.
        ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data(), (BdrvRequestFlags)0), 0);
        // Forget the setup write, so that encrypts counts only what the test itself causes.
        reset_log();
    }
    void TearDown() override
    {
        // Still null if an assertion ended SetUp() early.
        if (blk) {
            blk_unref(blk);
        }
        zcrypto_block_set_test_cipher(nullptr);
        reset_log();
        Zcow2Test::TearDown();
    }
    // Call only while no job runs, since delay_ms and fail are read without the lock. active is
    // left alone: it returns to zero as jobs end.
    static void reset_log()
    {
        std::lock_guard<std::mutex> g(cipher_log.lock);
        cipher_log.decrypt_lens.clear();
        cipher_log.threads.clear();
        cipher_log.most = 0;
        cipher_log.encrypts = 0;
        cipher_log.delay_ms = 0;
        cipher_log.fail = false;
    }

    BlockBackend *blk = nullptr;
    std::vector<uint8_t> data;
};

TEST_F(Zcow2CipherJobs, AReadDecryptsInPiecesOfAtMost32ClustersOnWorkerThreads)
{
    // 48 host-contiguous clusters from a cluster boundary: 32, then 16.
    std::vector<uint8_t> got(3 << 20);
    ASSERT_EQ(blk_pread(blk, 65536, (int64_t)got.size(), got.data(), (BdrvRequestFlags)0), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 65536));
    // The pieces run on worker threads at once: they may finish in either order.
    std::vector<size_t> lens = cipher_log.decrypt_lens;
    std::sort(lens.begin(), lens.end(), std::greater<size_t>());
    EXPECT_EQ(lens, (std::vector<size_t>{32 * 65536, 16 * 65536}));
    // The read has returned, so its jobs are done and the log can be read without the lock.
    for (std::thread::id t : cipher_log.threads) {
        EXPECT_NE(t, std::this_thread::get_id());
    }
    // Unaligned ends: whole sectors are decrypted, the asked bytes copied.
    reset_log();
    got.assign(70000, 0);
    ASSERT_EQ(blk_pread(blk, 1000, (int64_t)got.size(), got.data(), (BdrvRequestFlags)0), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 1000));
    size_t total = 0;
    for (size_t n : cipher_log.decrypt_lens) {
        EXPECT_EQ(n % 512, 0u);
        total += n;
    }
    // Bytes 1000 to 71000 widen to sectors 512 to 71168, so 70656 bytes. Only the sum is checked,
    // not how it is split.
    EXPECT_EQ(total, (size_t)(ROUND_UP(1000 + 70000, 512) - ROUND_DOWN(1000, 512)));
    EXPECT_EQ(cipher_log.encrypts, 0);
}

TEST_F(Zcow2CipherJobs, AFailedDecryptionFailsTheReadWithEio)
{
    cipher_log.fail = true;
    // The fill pattern makes any write to the caller's buffer show.
    std::vector<uint8_t> got(8192, 0xaa);
    EXPECT_EQ(blk_pread(blk, 0, (int64_t)got.size(), got.data(), (BdrvRequestFlags)0), -EIO);
    // Nothing undecrypted reached the caller.
    EXPECT_EQ(got, std::vector<uint8_t>(8192, 0xaa));
}

TEST_F(Zcow2CipherJobs, NoJobForZeroBytesAndAtMostFourAtOnce)
{
    BlockDriverState *bs = blk_bs(blk);
    BDRVZcow2State *s = state(bs);
    uint8_t buf[512] = {};
    int ret = 1;
    // ret starts at 1, so a 0 proves that the call ran and succeeded.
    run_co([&] { ret = zcow2_co_encrypt(bs, 65536, 0, buf, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(cipher_log.encrypts, 0);

    // Eight reads of separate clusters at once: the image lends four slots.
    cipher_log.delay_ms = 30;
    // ret = 1 marks a read as pending, as completion stores 0 or a negative errno. The vector is
    // never resized, so the pointers handed to the requests stay valid.
    struct Read {
        std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
        ZUVOIOVector qiov;
        int ret = 1;
    };
    std::vector<Read> reads(8);
    int most_threads = 0;
    for (int i = 0; i < 8; i++) {
        zuvo_iovec_init_buf(&reads[i].qiov, reads[i].buf.data(), 65536);
        blk_aio_preadv(
            blk, (int64_t)i * 65536, &reads[i].qiov, (BdrvRequestFlags)0,
            [](void *opaque, int r) { static_cast<Read *>(opaque)->ret = r; }, &reads[i]);
    }
    auto pending = [&] {
        return std::any_of(reads.begin(), reads.end(), [](const Read &r) { return r.ret == 1; });
    };
    while (pending()) {
        // Blocks until there is an event and runs the completion callbacks on this thread, so ret
        // needs no locking.
        aio_poll(zuvo_get_aio_context(), true);
        most_threads = std::max(most_threads, s->nb_threads);
    }
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(reads[i].ret, 0) << i;
        EXPECT_TRUE(std::equal(reads[i].buf.begin(), reads[i].buf.end(),
                               data.begin() + i * 65536))
            << i;
    }
    EXPECT_LE(cipher_log.most, 4);
    // How many jobs truly overlap depends on thread scheduling, so only two are demanded here. The
    // slots in use, sampled after each poll, must reach exactly four: eight reads compete for
    // them.
    EXPECT_GE(cipher_log.most, 2);
    EXPECT_EQ(most_threads, 4);
    // Every slot must be given back once the reads are done.
    EXPECT_EQ(s->nb_threads, 0);
}

} // namespace
