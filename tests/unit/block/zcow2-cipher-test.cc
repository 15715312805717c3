// Encrypted zcow2 images with a test cipher standing in for the missing
// encryption layer (zcow2-xor-cipher.h).  Requests of more than one
// encrypted piece, with unaligned ends, must read back what was written,
// and the file must hold each sector under the right IV.
#include "zcow2-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "util/coroutine.h"
#include "zcow2-xor-cipher.h"

#include <random>

namespace
{

using zcow2_test::xor_cipher;
using zcow2_test::xor_key_of;

class Zcow2Cipher : public Zcow2Test
{
  protected:
    void SetUp() override
    {
        Zcow2Test::SetUp();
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
    for (uint32_t method : {ZCOW_CRYPT_AES, ZCOW_CRYPT_LUKS}) {
        SCOPED_TRACE(method == ZCOW_CRYPT_AES ? "aes" : "luks");
        Zcow2ImageSpec spec;
        spec.size = 8 << 20;
        spec.crypt_method = method;
        if (method == ZCOW_CRYPT_LUKS) {
            // The header area the encryption layer would keep; the
            // stand-in never reads it.
            std::vector<uint8_t> ext(16);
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
        bdrv_unref(o.bs);

        // More than 32 clusters at once, starting and ending inside sectors.
        std::vector<uint8_t> data((3 << 20) + 1000);
        std::mt19937 rng(method);
        for (auto &b : data) {
            b = (uint8_t)rng();
        }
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
        for (int64_t g = at / 512 * 512; g < at + (int64_t)data.size() && bad < 5; g += 512) {
            uint64_t host = 0;
            unsigned int bytes = 512;
            ZCow2SubclusterType type;
            run_co([&] {
                zuvo_co_mutex_lock(&s->lock);
                zcow2_get_host_offset(bs, (uint64_t)g, &bytes, &host, &type);
                zuvo_co_mutex_unlock(&s->lock);
            });
            ASSERT_EQ(type, ZCOW2_SUBCLUSTER_NORMAL);
            uint64_t iv = method == ZCOW_CRYPT_AES ? (uint64_t)g : host;
            const std::vector<uint8_t> &f = file("img");
            for (int i = 0; i < 512; i++) {
                int64_t pos = g + i;
                if (pos < at || pos >= at + (int64_t)data.size()) {
                    continue;
                }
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
        blk_unref(blk);
    }
}

} // namespace
