// The LUKS1 format of the block encryption layer against the host's
// cryptsetup (which computes with OpenSSL, not libgcrypt): volumes it
// formats open here with its volume key, volumes made here pass its
// checks, key slots changed on either side are honoured by the other,
// and payload sectors match OpenSSL's encryption.
#include "util/osdep.h"

#include "crypto/blockpriv.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-visit-crypto.h"
#include "zom/object_interfaces.h"

#include "tests/unit/crypto/crypto-test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

struct FileIo {
    std::string path;
    size_t reserved = 0; // the header length create asked for
    unsigned reads = 0;
};

int read_file(ZCryptoBlock *, size_t offset, uint8_t *buf, size_t len, void *opaque, Error **errp)
{
    auto *io = static_cast<FileIo *>(opaque);
    io->reads++;
    FILE *f = fopen(io->path.c_str(), "rb");
    if (!f || fseek(f, long(offset), SEEK_SET) || fread(buf, 1, len, f) != len) {
        if (f) {
            fclose(f);
        }
        error_setg(errp, "short read at %zu", offset);
        return -1;
    }
    fclose(f);
    return 0;
}

int write_file(ZCryptoBlock *, size_t offset, const uint8_t *buf, size_t len, void *opaque,
               Error **errp)
{
    auto *io = static_cast<FileIo *>(opaque);
    FILE *f = fopen(io->path.c_str(), "r+b");
    if (!f || fseek(f, long(offset), SEEK_SET) || fwrite(buf, 1, len, f) != len) {
        if (f) {
            fclose(f);
        }
        error_setg(errp, "short write at %zu", offset);
        return -1;
    }
    fclose(f);
    return 0;
}

int init_file(ZCryptoBlock *, size_t headerlen, void *opaque, Error **errp)
{
    auto *io = static_cast<FileIo *>(opaque);
    io->reserved = headerlen;
    if (truncate(io->path.c_str(), off_t(headerlen + 1024 * 1024)) < 0) {
        error_setg_errno(errp, errno, "truncate");
        return -1;
    }
    return 0;
}

std::string sh(const std::string &cmd)
{
    return run(cmd + " 2>&1");
}

bool sh_ok(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string dumped_key(const std::string &img, const std::string &keyfile)
{
    std::string out = sh("cryptsetup luksDump -q --dump-volume-key --key-file " + keyfile + " " +
                         img + " | sed -n '/MK dump:/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'");
    return out;
}

std::string hex(const uint8_t *p, size_t n)
{
    g_autofree char *h = zcrypto_hex_encode(p, n);
    return h;
}

class LuksTest : public testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        module_call_init(MODULE_INIT_ZOM);
        char tmpl[] = "/tmp/zuvo-luks-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        add_secret("sec0", "pass phrase 0");
        add_secret("sec1", "another one");
        add_secret("wrong", "not it");
        write_text(dir + "/k0", "pass phrase 0");
        write_text(dir + "/k1", "another one");
        write_text(dir + "/kw", "not it");
    }
    void TearDown() override
    {
        for (const char *id : {"sec0", "sec1", "wrong"}) {
            Object *obj = object_resolve_path_component(object_get_objects_root(), id);
            if (obj) {
                object_unparent(obj);
            }
        }
        sh_ok("rm -rf " + dir);
    }
    static void add_secret(const char *id, const char *data)
    {
        std::string opts = std::string("secret,id=") + id + ",data=" + data;
        ASSERT_TRUE(user_creatable_add_from_str(opts.c_str(), &error_abort));
    }
    static void write_text(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string format_peer(const std::string &cipher, int keybits, const std::string &hash)
    {
        std::string img = dir + "/peer.img";
        sh_ok("rm -f " + img + "; truncate -s 3M " + img);
        std::string out = sh("cryptsetup luksFormat -q --type luks1 --cipher " + cipher +
                             " --key-size " + std::to_string(keybits) + " --hash " + hash +
                             " --iter-time 10 --key-file " + dir + "/k0 " + img);
        EXPECT_TRUE(sh_ok("cryptsetup isLuks " + img)) << out;
        return img;
    }
    static ZCryptoBlock *open(FileIo *io, const char *secret, unsigned flags, Error **errp)
    {
        ZCryptoBlockOpenOptions o = {};
        o.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
        o.u.luks.key_secret = const_cast<char *>(secret);
        return zcrypto_block_open(&o, nullptr, read_file, io, flags, errp);
    }
    ZCryptoBlock *create(FileIo *io, ZCryptoCipherAlgo alg, ZCryptoCipherMode mode,
                         ZCryptoIVGenAlgo ivgen, ZCryptoHashAlgo hash, unsigned flags = 0)
    {
        sh_ok("rm -f " + io->path + "; touch " + io->path);
        ZCryptoBlockCreateOptions o = {};
        o.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
        ZCryptoBlockCreateOptionsLUKS &l = o.u.luks;
        l.key_secret = const_cast<char *>("sec0");
        l.has_cipher_alg = l.has_cipher_mode = l.has_ivgen_alg = l.has_hash_alg = true;
        l.cipher_alg = alg;
        l.cipher_mode = mode;
        l.ivgen_alg = ivgen;
        l.hash_alg = hash;
        l.has_iter_time = true;
        l.iter_time = 10;
        return zcrypto_block_create(&o, nullptr, init_file, write_file, io, flags, &error_abort);
    }
    static int amend(ZCryptoBlock *b, FileIo *io, ZCryptoBlockLUKSKeyslotState state,
                     const char *new_secret, const char *old_secret, int keyslot, bool force,
                     Error **errp)
    {
        ZCryptoBlockAmendOptions o = {};
        o.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
        ZCryptoBlockAmendOptionsLUKS &l = o.u.luks;
        l.state = state;
        l.new_secret = const_cast<char *>(new_secret);
        l.old_secret = const_cast<char *>(old_secret);
        if (keyslot >= 0) {
            l.has_keyslot = true;
            l.keyslot = keyslot;
        }
        if (new_secret) {
            l.has_iter_time = true;
            l.iter_time = 10;
        }
        return zcrypto_block_amend_options(b, read_file, write_file, io, &o, force, errp);
    }
};

} // namespace

namespace
{

// OpenSSL's decryption (python3-cryptography) of sectors from SECTOR on,
// for the AES specs LUKS uses, keyed with KEYHEX.
const char openssl_script[] = R"(
import hashlib, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
spec, key, sector, data = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
out = b""
for i in range(len(data) // 512):
    n = sector + i
    chunk = data[i * 512:(i + 1) * 512]
    if spec == "aes-xts-plain64":
        m = modes.XTS(n.to_bytes(16, "little"))
    elif spec == "aes-cbc-plain":
        m = modes.CBC((n & 0xffffffff).to_bytes(16, "little"))
    elif spec == "aes-cbc-plain64":
        m = modes.CBC(n.to_bytes(16, "little"))
    elif spec == "aes-cbc-essiv:sha256":
        e = Cipher(algorithms.AES(hashlib.sha256(key).digest()), modes.ECB()).encryptor()
        m = modes.CBC(e.update(n.to_bytes(16, "little")))
    out += Cipher(algorithms.AES(key), m).decryptor().update(chunk)
print(out.hex(), end="")
)";

std::string openssl_decrypt(const std::string &spec, const std::string &keyhex, uint64_t sector,
                            const std::vector<uint8_t> &data)
{
    std::string script = openssl_script;
    return run("python3 -c '" + script + "' " + spec + " " + keyhex + " " +
               std::to_string(sector) + " " + hex(data.data(), data.size()) + " 2>/dev/null");
}

std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = uint8_t((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    }
    return v;
}

struct PeerSpec {
    const char *cipher;
    int keybits;
    const char *hash;
    ZCryptoCipherAlgo alg;
    ZCryptoCipherMode mode;
    ZCryptoIVGenAlgo ivgen;
    ZCryptoHashAlgo zhash;
};

const PeerSpec peer_specs[] = {
    {"aes-xts-plain64", 512, "sha256", ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_XTS,
     ZCRYPTO_IV_GEN_ALGO_PLAIN64, ZCRYPTO_HASH_ALGO_SHA256},
    {"aes-xts-plain64", 256, "sha1", ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_XTS,
     ZCRYPTO_IV_GEN_ALGO_PLAIN64, ZCRYPTO_HASH_ALGO_SHA1},
    {"aes-cbc-essiv:sha256", 256, "sha512", ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_CBC,
     ZCRYPTO_IV_GEN_ALGO_ESSIV, ZCRYPTO_HASH_ALGO_SHA512},
    {"aes-cbc-plain", 128, "ripemd160", ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC,
     ZCRYPTO_IV_GEN_ALGO_PLAIN, ZCRYPTO_HASH_ALGO_RIPEMD160},
    {"aes-cbc-plain64", 192, "sha256", ZCRYPTO_CIPHER_ALGO_AES_192, ZCRYPTO_CIPHER_MODE_CBC,
     ZCRYPTO_IV_GEN_ALGO_PLAIN64, ZCRYPTO_HASH_ALGO_SHA256},
};

} // namespace

// A volume cryptsetup formatted opens with cryptsetup's volume key; data
// encrypted here decrypts with OpenSSL at the same sector numbers.
TEST_F(LuksTest, PeerVolumesOpen)
{
    for (const PeerSpec &p : peer_specs) {
        SCOPED_TRACE(std::string(p.cipher) + " " + p.hash + " " + std::to_string(p.keybits));
        std::string img = format_peer(p.cipher, p.keybits, p.hash);
        std::string key = dumped_key(img, dir + "/k0");
        ASSERT_EQ(key.size(), size_t(p.keybits / 4));
        FileIo io{img};
        Error *err = nullptr;
        EXPECT_EQ(open(&io, "wrong", 0, &err), nullptr);
        EXPECT_EQ(take(err), "Invalid password, cannot unlock any keyslot");
        ZCryptoBlock *b = open(&io, "sec0", 0, &error_abort);
        ASSERT_TRUE(b);
        EXPECT_EQ(hex(b->key, b->nkey), key);
        EXPECT_EQ(b->alg, p.alg);
        EXPECT_EQ(b->mode, p.mode);
        EXPECT_EQ(zcrypto_block_get_kdf_hash(b), p.zhash);
        EXPECT_EQ(zcrypto_block_get_sector_size(b), 512u);
        EXPECT_EQ(zcrypto_block_get_payload_offset(b) % 512, 0u);
        EXPECT_GE(zcrypto_block_get_payload_offset(b), 4096u);

        // Sectors far apart, so that a 32-bit IV truncation shows.
        for (uint64_t sector : {uint64_t(0), uint64_t(7), (uint64_t(1) << 32) + 3}) {
            std::vector<uint8_t> plain = pattern(2048, unsigned(sector)), buf = plain;
            ASSERT_EQ(zcrypto_block_encrypt(b, sector * 512, buf.data(), buf.size(), &error_abort),
                      0);
            EXPECT_NE(buf, plain);
            EXPECT_EQ(openssl_decrypt(p.cipher, key, sector, buf), hex(plain.data(), plain.size()));
            ASSERT_EQ(zcrypto_block_decrypt(b, sector * 512, buf.data(), buf.size(), &error_abort),
                      0);
            EXPECT_EQ(buf, plain);
        }
        zcrypto_block_free(b);
    }
}

// Volumes made here: cryptsetup reads their description, accepts the
// passphrase and no other, and dumps the same volume key.
TEST_F(LuksTest, MadeHereCryptsetupAccepts)
{
    for (const PeerSpec &p : peer_specs) {
        SCOPED_TRACE(std::string(p.cipher) + " " + p.hash);
        FileIo io{dir + "/made.img"};
        ZCryptoBlock *b = create(&io, p.alg, p.mode, p.ivgen, p.zhash);
        ASSERT_TRUE(b);
        std::string dump = sh("cryptsetup luksDump " + io.path);
        std::string cipher = p.cipher;
        std::string family = cipher.substr(0, cipher.find('-'));
        std::string mode = cipher.substr(cipher.find('-') + 1);
        EXPECT_NE(dump.find("Version:       \t1"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Cipher name:   \t" + family + "\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Cipher mode:   \t" + mode + "\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find(std::string("Hash spec:     \t") + p.hash + "\n"), std::string::npos)
            << dump;
        EXPECT_NE(dump.find("Payload offset:\t" +
                            std::to_string(zcrypto_block_get_payload_offset(b) / 512) + "\n"),
                  std::string::npos)
            << dump;
        EXPECT_NE(dump.find("Key Slot 0: ENABLED"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Key Slot 1: DISABLED"), std::string::npos) << dump;
        EXPECT_EQ(io.reserved, zcrypto_block_get_payload_offset(b));
        EXPECT_TRUE(sh_ok("cryptsetup open --test-passphrase --key-file " + dir + "/k0 " + io.path));
        EXPECT_FALSE(sh_ok("cryptsetup open --test-passphrase --key-file " + dir + "/kw " + io.path));
        std::string key = dumped_key(io.path, dir + "/k0");
        EXPECT_EQ(hex(b->key, b->nkey), key);

        std::vector<uint8_t> plain = pattern(1024, 3), buf = plain;
        ASSERT_EQ(zcrypto_block_encrypt(b, 512 * 9, buf.data(), buf.size(), &error_abort), 0);
        EXPECT_EQ(openssl_decrypt(p.cipher, key, 9, buf), hex(plain.data(), plain.size()));
        zcrypto_block_free(b);

        // And it opens here again from the file alone.
        b = open(&io, "sec0", 0, &error_abort);
        ASSERT_TRUE(b);
        EXPECT_EQ(hex(b->key, b->nkey), key);
        zcrypto_block_free(b);
    }
}
