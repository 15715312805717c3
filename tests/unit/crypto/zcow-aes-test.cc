// The legacy AES method of zcow images against OpenSSL's AES-128-CBC: the
// key from the password, the sector number as the IV, and the open and
// create that need (or, without I/O, do not need) a key secret.
#include "util/osdep.h"

#include "crypto/blockpriv.h"
#include "crypto/hash.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

#include "tests/unit/crypto/crypto-test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

class ZcowAes : public testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        module_call_init(MODULE_INIT_ZOM);
        char tmpl[] = "/tmp/zuvo-zcow-aes-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        for (const std::string &id : ids) {
            Object *obj = object_resolve_path_component(object_get_objects_root(), id.c_str());
            if (obj) {
                object_unparent(obj);
            }
        }
        run("rm -rf " + dir);
    }
    std::vector<std::string> ids;
    void add_secret(const std::string &id, const std::string &data)
    {
        std::string opts = "secret,id=" + id + ",data=" + data;
        ASSERT_TRUE(user_creatable_add_from_str(opts.c_str(), &error_abort));
        ids.push_back(id);
    }
    static ZCryptoBlock *open(const char *secret, const char *prefix, unsigned flags, Error **errp)
    {
        ZCryptoBlockOpenOptions o = {};
        o.format = ZCRYPTO_BLOCK_FORMAT_ZCOW;
        o.u.zcow.key_secret = const_cast<char *>(secret);
        return zcrypto_block_open(&o, prefix, nullptr, nullptr, flags, errp);
    }
    // OpenSSL's AES-128-CBC of DATA without padding under KEY and IV.
    std::string openssl(const char *op, const std::string &key, const std::string &iv,
                        const std::vector<uint8_t> &data)
    {
        std::string in = dir + "/in";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        return run("openssl enc " + std::string(op) + " -aes-128-cbc -nopad -K " + key + " -iv " +
                   iv + " -in " + in + " | od -An -v -tx1 | tr -d ' \\n'");
    }
};

std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = uint8_t((i * 167 + seed * 29 + (i >> 9)) & 0xff);
    }
    return v;
}

// The IV of SECTOR: its number in 8 little-endian bytes, then zeroes.
std::string plain64_iv(uint64_t sector)
{
    uint8_t iv[16] = {};
    for (int i = 0; i < 8; i++) {
        iv[i] = uint8_t(sector >> (8 * i));
    }
    return hex(iv, sizeof(iv));
}

} // namespace

TEST_F(ZcowAes, KeyIsThePasswordsFirstSixteenBytesZeroPadded)
{
    struct Row {
        const char *password;
        const char *key;
    } rows[] = {
        {"abcdefghijklmnopqrst", "6162636465666768696a6b6c6d6e6f70"},
        {"abcdefghijklmnop", "6162636465666768696a6b6c6d6e6f70"},
        {"abc", "61626300000000000000000000000000"},
        {"abcdefghijklmno", "6162636465666768696a6b6c6d6e6f00"},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.password);
        std::string id = "pw" + std::to_string(n++);
        add_secret(id, r.password);
        ZCryptoBlock *b = open(id.c_str(), nullptr, 0, &error_abort);
        ASSERT_TRUE(b);
        EXPECT_EQ(hex(b->key, b->nkey), r.key);
        EXPECT_EQ(b->alg, ZCRYPTO_CIPHER_ALGO_AES_128);
        EXPECT_EQ(b->mode, ZCRYPTO_CIPHER_MODE_CBC);
        EXPECT_EQ(b->niv, 16u);
        EXPECT_EQ(zcrypto_ivgen_get_algorithm(zcrypto_block_get_ivgen(b)),
                  ZCRYPTO_IV_GEN_ALGO_PLAIN64);
        EXPECT_EQ(zcrypto_block_get_sector_size(b), 512u);
        EXPECT_EQ(zcrypto_block_get_payload_offset(b), 0u);
        zcrypto_block_free(b);
    }
}

// Each sector is chained on its own from its own IV: a cipher that ran
// CBC across sectors, truncated the sector number or used a byte order
// other than little endian differs from OpenSSL at one of these.
TEST_F(ZcowAes, SectorsMatchOpenssl)
{
    add_secret("k", "a twenty char pass!!");
    const std::string key = "61207477656e74792063686172207061"; // "a twenty char pa"
    ZCryptoBlock *b = open("k", "encrypt.", 0, &error_abort);
    ASSERT_TRUE(b);
    ASSERT_EQ(hex(b->key, b->nkey), key);

    // Sector 5 by hand: the IV is 05 then fifteen zero bytes.
    ASSERT_EQ(plain64_iv(5), "05000000000000000000000000000000");
    for (uint64_t first : {uint64_t(0), uint64_t(5), uint64_t(0x1234), (uint64_t(1) << 32) + 3}) {
        SCOPED_TRACE(first);
        std::vector<uint8_t> plain = pattern(3 * 512, unsigned(first)), buf = plain;
        ASSERT_EQ(zcrypto_block_encrypt(b, first * 512, buf.data(), buf.size(), &error_abort), 0);
        EXPECT_NE(buf, plain);
        for (uint64_t i = 0; i < 3; i++) {
            std::vector<uint8_t> in(plain.begin() + long(i * 512),
                                    plain.begin() + long((i + 1) * 512));
            std::vector<uint8_t> out(buf.begin() + long(i * 512),
                                     buf.begin() + long((i + 1) * 512));
            EXPECT_EQ(openssl("-e", key, plain64_iv(first + i), in), hex(out.data(), out.size()))
                << "sector " << first + i;
        }
        ASSERT_EQ(zcrypto_block_decrypt(b, first * 512, buf.data(), buf.size(), &error_abort), 0);
        EXPECT_EQ(buf, plain);
    }

    // And what OpenSSL encrypts at sector 5 decrypts here.
    std::vector<uint8_t> plain = pattern(512, 9);
    std::string theirs = openssl("-e", key, "05000000000000000000000000000000", plain);
    std::vector<uint8_t> buf = unhex(theirs);
    ASSERT_EQ(buf.size(), 512u);
    ASSERT_EQ(zcrypto_block_decrypt(b, 5 * 512, buf.data(), buf.size(), &error_abort), 0);
    EXPECT_EQ(buf, plain);
    zcrypto_block_free(b);
}

TEST_F(ZcowAes, OpenAndCreateNeedAKeySecret)
{
    Error *err = nullptr;
    EXPECT_EQ(open(nullptr, "encrypt.", 0, &err), nullptr);
    EXPECT_EQ(take(err), "Parameter 'encrypt.key-secret' is required for cipher");
    EXPECT_EQ(open(nullptr, nullptr, 0, &err), nullptr);
    EXPECT_EQ(take(err), "Parameter 'key-secret' is required for cipher");
    EXPECT_EQ(open("nosuch", nullptr, 0, &err), nullptr);
    EXPECT_NE(take(err), "");

    // Without I/O no key is needed, and none is set up.
    ZCryptoBlock *b = open(nullptr, "encrypt.", ZCRYPTO_BLOCK_OPEN_NO_IO, &error_abort);
    ASSERT_TRUE(b);
    EXPECT_EQ(zcrypto_block_get_sector_size(b), 512u);
    EXPECT_EQ(zcrypto_block_get_payload_offset(b), 0u);
    EXPECT_EQ(b->key, nullptr);
    EXPECT_EQ(zcrypto_block_get_cipher(b), nullptr);
    ZCryptoBlockInfo *info = zcrypto_block_get_info(b, &error_abort);
    EXPECT_EQ(info->format, ZCRYPTO_BLOCK_FORMAT_ZCOW);
    zapi_free_ZCryptoBlockInfo(info);
    ZCryptoBlockAmendOptions amend = {};
    amend.format = ZCRYPTO_BLOCK_FORMAT_ZCOW;
    EXPECT_LT(zcrypto_block_amend_options(b, nullptr, nullptr, nullptr, &amend, false, &err), 0);
    EXPECT_EQ(take(err), "Crypto format zcow doesn't support format options amendment");
    zcrypto_block_free(b);

    // Create writes nothing: the callbacks would fail it.
    auto init = [](ZCryptoBlock *, size_t, void *, Error **e) {
        error_setg(e, "init called");
        return -1;
    };
    auto write = [](ZCryptoBlock *, size_t, const uint8_t *, size_t, void *, Error **e) {
        error_setg(e, "write called");
        return -1;
    };
    ZCryptoBlockCreateOptions c = {};
    c.format = ZCRYPTO_BLOCK_FORMAT_ZCOW;
    EXPECT_EQ(zcrypto_block_create(&c, "encrypt.", init, write, nullptr, 0, &err), nullptr);
    EXPECT_EQ(take(err), "Parameter 'encrypt.key-secret' is required for cipher");
    add_secret("c", "abc");
    c.u.zcow.key_secret = const_cast<char *>("c");
    b = zcrypto_block_create(&c, "encrypt.", init, write, nullptr, 0, &error_abort);
    ASSERT_TRUE(b);
    EXPECT_EQ(hex(b->key, b->nkey), "61626300000000000000000000000000");
    EXPECT_EQ(zcrypto_block_get_sector_size(b), 512u);
    zcrypto_block_free(b);
    size_t len = 99;
    EXPECT_TRUE(zcrypto_block_calculate_payload_offset(&c, "encrypt.", &len, &error_abort));
    EXPECT_EQ(len, 0u);

    uint8_t buf[64];
    memset(buf, 0, sizeof(buf));
    EXPECT_FALSE(zcrypto_block_has_format(ZCRYPTO_BLOCK_FORMAT_ZCOW, buf, sizeof(buf)));
    memcpy(buf, "QFI\xfb", 4);
    EXPECT_FALSE(zcrypto_block_has_format(ZCRYPTO_BLOCK_FORMAT_ZCOW, buf, sizeof(buf)));
}
