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

#include <array>
#include <atomic>
#include <thread>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{

// The opaque state behind the file callbacks. init_file fills in reserved, which a test later
// compares with the payload offset.
struct FileIo {
    std::string path;
    size_t reserved = 0; // the header length create asked for
    unsigned reads = 0;
};

// Read callback for the block layer: 0 on success, -1 with an error set. The file is opened anew
// on each call, so changes cryptsetup made in between are seen. Fewer than len bytes counts as a
// failure, never as a partial result.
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

// The mode r+b keeps the bytes around the written range, where wb would empty the file. It doesn't
// create a file either, so the image must exist beforehand.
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

// Called with the header length during creation. Extends the file to the header plus 1 MiB of
// payload, which reads as zeros; with a header of 4040 sectors that is 2068480 + 1048576 = 3117056
// bytes. truncate fails if the file doesn't exist.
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

// Prints the volume key through cryptsetup and strips it to bare hex: sed keeps the text from "MK
// dump:" to the end and removes the label, tr joins the wrapped lines. If the passphrase is
// refused there is no such label and the result is empty.
std::string dumped_key(const std::string &img, const std::string &keyfile)
{
    std::string out = sh("cryptsetup luksDump -q --dump-volume-key --key-file " + keyfile + " " +
                         img + " | sed -n '/MK dump:/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'");
    return out;
}

class LuksTest : public testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        // The object types have to be registered before add_secret can create objects of them by
        // name.
        module_call_init(MODULE_INIT_ZOM);
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zuvo-luks-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        add_secret("sec0", "pass phrase 0");
        add_secret("sec1", "another one");
        add_secret("wrong", "not it");
        // The key files hold the same passphrases as the secrets, without a final newline.
        // cryptsetup takes the whole key file as the passphrase, so a newline would make it a
        // different one.
        write_text(dir + "/k0", "pass phrase 0");
        write_text(dir + "/k1", "another one");
        write_text(dir + "/kw", "not it");
    }
    void TearDown() override
    {
        // The secrets hang off a root shared by the whole process, so they would outlive the test
        // and clash with the same ids in the next SetUp. The null check covers a SetUp that
        // stopped early.
        for (const char *id : {"sec0", "sec1", "wrong"}) {
            Object *obj = object_resolve_path_component(object_get_objects_root(), id);
            if (obj) {
                object_unparent(obj);
            }
        }
        sh_ok("rm -rf " + dir);
    }
    // The data is pasted into a comma-separated option string, so the passphrases here contain no
    // commas.
    static void add_secret(const char *id, const char *data)
    {
        std::string opts = std::string("secret,id=") + id + ",data=" + data;
        ASSERT_TRUE(user_creatable_add_from_str(opts.c_str(), &error_abort));
    }
    static void write_text(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Formats a new 3 MB image with cryptsetup, using k0 as passphrase, and returns its path. The
    // old image is removed first, so nothing of an earlier cipher remains. The iteration time of
    // 10 ms keeps key derivation short. A value is returned, so the check has to be an EXPECT; the
    // tool's output is shown if it fails.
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
    // The secret is the id of a secret object, not the passphrase itself. It may be null when the
    // flags ask for the header alone.
    static ZCryptoBlock *open(FileIo *io, const char *secret, unsigned flags, Error **errp)
    {
        ZCryptoBlockOpenOptions o = {};
        o.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
        o.u.luks.key_secret = const_cast<char *>(secret);
        return zcrypto_block_open(&o, nullptr, read_file, io, flags, errp);
    }
    // Makes a volume that sec0 unlocks. The file is created empty first, because both init_file
    // and write_file need it to exist.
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
    // Wraps the amend call. A negative keyslot means that no slot is named, so the choice is left
    // to the block layer or to old_secret. The iteration time is set just when a new secret is to
    // be stored.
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

// Runs the script above with the spec, key, first sector and data as its four arguments and
// returns the plaintext in hex. The script stands in single quotes for the shell, so it must not
// contain any itself. Data should be a multiple of 512 bytes, as a remainder is dropped. Error
// output is discarded: a Python failure yields an empty string, which then fails the caller's
// comparison.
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
        // 512 * 131 is a multiple of 256, so without the i >> 9 term all sectors would hold the
        // same bytes and a mix-up between them could go unnoticed. With seed 9, byte 0 is 153 and
        // byte 512 is 154.
        v[i] = uint8_t((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    }
    return v;
}

// One format described twice: the first three members as cryptsetup spells them, the rest as enum
// values here. An edit to one half needs the same edit in the other.
struct PeerSpec {
    const char *cipher;
    int keybits;
    const char *hash;
    ZCryptoCipherAlgo alg;
    ZCryptoCipherMode mode;
    ZCryptoIVGenAlgo ivgen;
    ZCryptoHashAlgo zhash;
};

// XTS splits its key in two, so 512 bits go with AES-256 and 256 bits with AES-128, while for CBC
// keybits is the AES key size itself. The hash is the one for key derivation; the essiv row has
// sha512 there and sha256 for its IVs.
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
        // A hex digit holds four bits, so 512 key bits must give 128 digits. An empty dump stops
        // the test here.
        ASSERT_EQ(key.size(), size_t(p.keybits / 4));
        FileIo io{img};
        Error *err = nullptr;
        // The wrong passphrase must be reported as such, which also shows that the header itself
        // was accepted.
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
            // 2048 bytes are four sectors, so the IV has to advance within one call. Sector 2^32 +
            // 3 lies far beyond the 3 MB image, which is fine as only the buffer is transformed.
            // There aes-cbc-plain must wrap to sector number 3, while plain64 keeps all the bits.
            std::vector<uint8_t> plain = pattern(2048, unsigned(sector)), buf = plain;
            ASSERT_EQ(zcrypto_block_encrypt(b, sector * 512, buf.data(), buf.size(), &error_abort),
                      0);
            // Without this, an encryption that did nothing would still pass the round trip below.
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
        // Splits at the first dash, since luksDump prints the parts separately:
        // "aes-cbc-essiv:sha256" becomes "aes" and "cbc-essiv:sha256".
        std::string family = cipher.substr(0, cipher.find('-'));
        std::string mode = cipher.substr(cipher.find('-') + 1);
        EXPECT_NE(dump.find("Version:       \t1"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Cipher name:   \t" + family + "\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Cipher mode:   \t" + mode + "\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find(std::string("Hash spec:     \t") + p.hash + "\n"), std::string::npos)
            << dump;
        // luksDump counts the payload offset in 512-byte sectors, the block layer in bytes.
        EXPECT_NE(dump.find("Payload offset:\t" +
                            std::to_string(zcrypto_block_get_payload_offset(b) / 512) + "\n"),
                  std::string::npos)
            << dump;
        EXPECT_NE(dump.find("Key Slot 0: ENABLED"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Key Slot 1: DISABLED"), std::string::npos) << dump;
        // The length asked of init_file must reach exactly to the payload; less would leave key
        // material outside the reserved area.
        EXPECT_EQ(io.reserved, zcrypto_block_get_payload_offset(b));
        // With --test-passphrase cryptsetup checks the key slot but sets up no device mapping.
        EXPECT_TRUE(sh_ok("cryptsetup open --test-passphrase --key-file " + dir + "/k0 " + io.path));
        EXPECT_FALSE(sh_ok("cryptsetup open --test-passphrase --key-file " + dir + "/kw " + io.path));
        std::string key = dumped_key(io.path, dir + "/k0");
        EXPECT_EQ(hex(b->key, b->nkey), key);

        // Two sectors, 9 and 10, encrypted here and decrypted by OpenSSL with the key that
        // cryptsetup dumped, so both the key and the IV numbering must agree.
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

namespace
{

// A header area in memory; reads past its end fail like a short file.
struct MemIo {
    std::vector<uint8_t> data;
};

// Read callback over memory with the same results as read_file. The offset is tested first so that
// size minus offset can't wrap around; comparing len with that difference avoids an overflow in
// offset + len when a header asks for huge values.
int read_mem(ZCryptoBlock *, size_t offset, uint8_t *buf, size_t len, void *opaque, Error **errp)
{
    auto *io = static_cast<MemIo *>(opaque);
    if (offset > io->data.size() || len > io->data.size() - offset) {
        error_setg(errp, "read of %zu at %zu beyond the file", len, offset);
        return -1;
    }
    memcpy(buf, io->data.data() + offset, len);
    return 0;
}

// Returns at most n bytes. A shorter file gives a shorter vector, so n may simply be a generous
// upper bound.
std::vector<uint8_t> file_bytes(const std::string &path, size_t n)
{
    std::vector<uint8_t> v(n);
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_TRUE(f);
    if (f) {
        v.resize(fread(v.data(), 1, n, f));
        fclose(f);
    }
    return v;
}

// LUKS header numbers are big-endian: 4040, or 0xFC8, is stored as 00 00 0F C8. The index is not
// checked, so at + 3 must lie inside the vector.
void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + i] = uint8_t(v >> (24 - 8 * i));
    }
}

uint32_t get_be32(const std::vector<uint8_t> &b, size_t at)
{
    // The casts come before the shifts because a byte would otherwise be promoted to int, and a
    // top byte of 0x80 or more doesn't fit there once shifted by 24.
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

} // namespace

// Headers are untrusted: targeted mutations of every field (and random
// byte flips) over a cryptsetup-made and a self-made header must fail
// with a message or open, never crash, overrun or run for hours. Every
// case is parsed without a key; every tenth also runs the key search.
TEST_F(LuksTest, MutatedHeadersFailCleanly)
{
    std::vector<std::vector<uint8_t>> bases;
    std::string peer = format_peer("aes-xts-plain64", 256, "sha256");
    bases.push_back(file_bytes(peer, 3 << 20));
    {
        FileIo io{dir + "/self.img"};
        ZCryptoBlock *b = create(&io, ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC,
                                 ZCRYPTO_IV_GEN_ALGO_ESSIV, ZCRYPTO_HASH_ALGO_SHA1);
        ASSERT_TRUE(b);
        zcrypto_block_free(b);
        bases.push_back(file_bytes(io.path, 3 << 20));
    }
    const char *names[] = {"aes", "des", "sm4", "twofish", "serpent", "cast5", "", "xts-plain64",
                           "cbc-essiv", "cbc-essiv:md4", "xts-essiv:sha256", "ctr-plain", "ecb-",
                           "gcm-plain64", "sha3", "ripemd160", "-", "cbc-plain:sha1"};
    // Zero, small sizes, values next to real ones such as 4000 and 4001, and the extremes. 1 << 26
    // is 67108864, the iteration limit named in HeaderRules, and the value after it is the first
    // one refused.
    const uint32_t values[] = {0,      1,          4,          7,          8,         1000,
                               4000,   4001,       2056,       4040,       0x00AC71F3, 0x0000DEAD,
                               1u << 26, (1u << 26) + 1, 0x7fffffff, 0xffffffff, 16, 20,
                               24,     32,         64,         200000};
    // The fixed seed makes a failing case number n lead to the same header on the next run. Adding
    // or removing a draw changes all cases after it.
    std::mt19937 rng(20270101);
    unsigned opened = 0, refused = 0, capped = 0;
    for (int n = 0; n < 2000; n++) {
        // Works on a copy, so edits never pile up across cases. The two bases take turns.
        MemIo io{bases[n % bases.size()]};
        std::vector<uint8_t> &h = io.data;
        int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; e++) {
            unsigned kind = rng() % 9;
            uint32_t v = values[rng() % std::size(values)];
            unsigned slot = rng() % 8;
            switch (kind) {
            case 0: // magic and version
                // The mask is between 1 and 255, never 0, so this edit really changes the byte.
                h[rng() % 8] ^= uint8_t(1 + rng() % 255);
                break;
            case 1: { // the three names, sometimes unterminated
                // The name fields are 32 bytes each and start at 8, 40 and 72.
                size_t at = 8 + 32 * (rng() % 3);
                memset(&h[at], 0, 32);
                if (rng() % 4 == 0) {
                    // Fills the field without a terminating zero, so a parser that trusted the
                    // terminator would run on into the next field.
                    memset(&h[at], 'a', 32);
                } else {
                    const char *s = names[rng() % std::size(names)];
                    memcpy(&h[at], s, strlen(s));
                }
                break;
            }
            case 2: // payload offset, key length, digest iterations
                put_be32(h, std::array<size_t, 3>{104, 108, 164}[rng() % 3], v);
                break;
            case 3:
                // Slot entries start at byte 208 and take 48 bytes, so slot 3 begins at 352 and
                // the last one ends at 592, the end of the header.
                put_be32(h, 208 + 48 * slot, v); // active
                break;
            case 4:
                put_be32(h, 208 + 48 * slot + 4, v); // iterations
                break;
            case 5:
                put_be32(h, 208 + 48 * slot + 40, v); // key offset
                break;
            case 6:
                put_be32(h, 208 + 48 * slot + 44, v); // stripes
                break;
            case 7: // overlap a neighbour
                // Copies the next slot's key offset, with slot 7 taking that of slot 0, so two
                // slots claim the same sectors.
                put_be32(h, 208 + 48 * slot + 40, get_be32(h, 208 + 48 * ((slot + 1) % 8) + 40));
                break;
            default: // any byte of the header
                h[rng() % 592] ^= uint8_t(1 + rng() % 255);
                break;
            }
        }
        // Comes after the edits, which index up to byte 591 and need the full header. The new size
        // is below the old one and may even be 0.
        if (rng() % 3 == 0) {
            h.resize(rng() % h.size()); // a short file
        }
        Error *err = nullptr;
        ZCryptoBlockOpenOptions o = {};
        o.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
        // With NO_IO and no secret the header is parsed but no slot is tried, which is quick
        // enough to do for all 2000 cases.
        ZCryptoBlock *b = zcrypto_block_open(&o, nullptr, read_mem, &io, ZCRYPTO_BLOCK_OPEN_NO_IO,
                                             &err);
        if (b) {
            // A header that was accepted must also be describable, whatever values its slots
            // carry.
            ZCryptoBlockInfo *info = zcrypto_block_get_info(b, &error_abort);
            zapi_free_ZCryptoBlockInfo(info);
            zcrypto_block_free(b);
        } else {
            EXPECT_NE(take(err), "");
        }
        // Key derivation is slow, so just 200 cases go on. Multiples of ten are even, so these are
        // based on the cryptsetup image, which sec0 also unlocks.
        if (n % 10) {
            continue;
        }
        // A key opens it only through a matching slot.
        o.u.luks.key_secret = const_cast<char *>("sec0");
        b = zcrypto_block_open(&o, nullptr, read_mem, &io, 0, &err);
        if (b) {
            opened++;
            zcrypto_block_free(b);
        } else {
            std::string msg = take(err);
            EXPECT_NE(msg, "");
            // The passphrase must not show up in an error message.
            EXPECT_EQ(msg.find("pass phrase 0"), std::string::npos);
            refused++;
            // Counts refusals by the iteration limit. Without that limit, a slot asking for
            // 0xffffffff iterations would keep the search busy for a very long time.
            capped += msg.find("above the limit") != std::string::npos;
        }
    }
    // Guards against a test that proves nothing: some of the 200 keyed opens must still succeed,
    // more than half must fail, and the limit must have been met at least once.
    EXPECT_GT(opened, 0u);
    EXPECT_GT(refused, 100u);
    EXPECT_GT(capped, 0u);
}

// cryptsetup's default format is LUKS2: recognised as LUKS, refused.
TEST_F(LuksTest, Luks2IsRefused)
{
    std::string img = dir + "/luks2.img";
    // LUKS2 reserves about 16 MB for its header and key slots by default, so the 3 MB used for
    // LUKS1 would not do.
    sh_ok("truncate -s 20M " + img);
    // sh_ok discards the output, so on failure the command runs a second time through sh to show
    // what it said.
    ASSERT_TRUE(sh_ok("cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --iter-time 10 "
                      "--key-file " + dir + "/k0 " + img))
        << sh("cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --iter-time 10 --key-file " +
              dir + "/k0 " + img);
    std::vector<uint8_t> head = file_bytes(img, 592);
    EXPECT_FALSE(zcrypto_block_has_format(ZCRYPTO_BLOCK_FORMAT_LUKS, head.data(), head.size()));
    FileIo io{img};
    Error *err = nullptr;
    EXPECT_EQ(open(&io, "sec0", 0, &err), nullptr);
    EXPECT_EQ(take(err), "LUKS version 2 is not supported");
    // Refused with no secret as well: the version is checked before any key is needed.
    EXPECT_EQ(open(&io, nullptr, ZCRYPTO_BLOCK_OPEN_NO_IO, &err), nullptr);
    EXPECT_EQ(take(err), "LUKS version 2 is not supported");
    // Seven bytes are no header; the magic with version 1 is.
    head[7] = 1;
    // Six bytes of magic and two of version are the least that can be recognised. The version is
    // big-endian, so changing byte 7 from 2 to 1 was enough.
    EXPECT_FALSE(zcrypto_block_has_format(ZCRYPTO_BLOCK_FORMAT_LUKS, head.data(), 7));
    EXPECT_TRUE(zcrypto_block_has_format(ZCRYPTO_BLOCK_FORMAT_LUKS, head.data(), 8));
}

// The header rules one at a time, on a header made here (aes-256-xts,
// sha256: 504-sector slots, payload at 4040).
TEST_F(LuksTest, HeaderRules)
{
    FileIo made{dir + "/rules.img"};
    ZCryptoBlock *b = create(&made, ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_XTS,
                             ZCRYPTO_IV_GEN_ALGO_PLAIN64, ZCRYPTO_HASH_ALGO_SHA256);
    ASSERT_TRUE(b);
    // A 64-byte key split into 4000 stripes takes 256000 bytes, or 500 sectors, rounded up to 504.
    // Eight slots after the first 8 sectors end at 8 + 8 * 504 = 4040.
    EXPECT_EQ(zcrypto_block_get_payload_offset(b), 4040u * 512);
    zcrypto_block_free(b);
    const std::vector<uint8_t> base = file_bytes(made.path, 4040 * 512);
    // Clears the whole field first; otherwise "xts" written over "xts-plain64" would leave the old
    // name in place.
    auto name = [](std::vector<uint8_t> &h, size_t at, const char *s) {
        memset(&h[at], 0, 32);
        memcpy(&h[at], s, strlen(s));
    };
    // A row makes one edit and names the exact message it must cause. In the overlap row slot 2
    // moves to sector 612, inside slot 1, which starts at 512. In the next one slot 7 starts at
    // 4000 and its 500 sectors run past 4040. Rows with flags 0 go on to the key search, where the
    // iteration limit and the active marks matter.
    struct Row {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> edit;
        unsigned flags;
        const char *msg; // "" opens
    } rows[] = {
        {"payload inside the header", [](auto &h) { put_be32(h, 104, 4); }, ZCRYPTO_BLOCK_OPEN_NO_IO,
         "LUKS payload is overlapping with the header"},
        {"the same, detached", [](auto &h) { put_be32(h, 104, 4); },
         ZCRYPTO_BLOCK_OPEN_NO_IO | ZCRYPTO_BLOCK_OPEN_DETACHED, ""},
        {"essiv without a hash", [&](auto &h) { name(h, 40, "xts-essiv"); },
         ZCRYPTO_BLOCK_OPEN_NO_IO, "Missing IV generator hash specification"},
        {"no mode separator", [&](auto &h) { name(h, 40, "xts"); }, ZCRYPTO_BLOCK_OPEN_NO_IO,
         "Unexpected cipher mode string format 'xts'"},
        {"20-byte aes", [](auto &h) { put_be32(h, 108, 20); }, ZCRYPTO_BLOCK_OPEN_NO_IO,
         "Algorithm 'aes' with key size 20 bytes not supported"},
        {"unknown hash", [&](auto &h) { name(h, 72, "sha3"); }, ZCRYPTO_BLOCK_OPEN_NO_IO,
         "Hash algorithm 'sha3' not supported"},
        {"unknown generator", [&](auto &h) { name(h, 40, "xts-benbi"); }, ZCRYPTO_BLOCK_OPEN_NO_IO,
         "IV generator 'benbi' not supported"},
        {"stripes", [](auto &h) { put_be32(h, 208 + 48 * 3 + 44, 0); }, ZCRYPTO_BLOCK_OPEN_NO_IO,
         "Keyslot 3 is corrupted (stripes 0 != 4000)"},
        {"slots overlap", [](auto &h) { put_be32(h, 208 + 48 * 2 + 40, 8 + 504 + 100); },
         ZCRYPTO_BLOCK_OPEN_NO_IO, "Keyslots 1 and 2 are overlapping in the header"},
        {"slot into the payload", [](auto &h) { put_be32(h, 208 + 48 * 7 + 40, 4000); },
         ZCRYPTO_BLOCK_OPEN_NO_IO, "Keyslot 7 is overlapping with the encrypted payload"},
        {"digest iterations zero", [](auto &h) { put_be32(h, 164, 0); }, ZCRYPTO_BLOCK_OPEN_NO_IO,
         "LUKS key iteration count is zero"},
        {"slot iterations above the cap", [](auto &h) { put_be32(h, 208 + 4, 0xffffffff); }, 0,
         "Keyslot 0 iteration count 4294967295 is above the limit 67108864"},
        {"no active slot", [](auto &h) { put_be32(h, 208, 0x0000DEAD); }, 0,
         "Invalid password, cannot unlock any keyslot"},
        {"intact", [](auto &) {}, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        MemIo io{base};
        r.edit(io.data);
        ZCryptoBlockOpenOptions o = {};
        o.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
        o.u.luks.key_secret = const_cast<char *>("sec0");
        Error *err = nullptr;
        b = zcrypto_block_open(&o, nullptr, read_mem, &io, r.flags, &err);
        // Rows that open leave err null, for which take has to return an empty text.
        EXPECT_EQ(take(err), r.msg);
        // An empty message stands for success, so the result must be non-null exactly when the
        // message is empty.
        EXPECT_EQ(b != nullptr, !*r.msg);
        zcrypto_block_free(b);
    }

    // Creation refuses what a LUKS1 header cannot name.
    ZCryptoBlockCreateOptions o = {};
    o.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
    o.u.luks.key_secret = const_cast<char *>("sec0");
    o.u.luks.has_cipher_alg = true;
    o.u.luks.cipher_alg = ZCRYPTO_CIPHER_ALGO_DES;
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_block_create(&o, nullptr, init_file, write_file, &made, 0, &err), nullptr);
    EXPECT_EQ(take(err), "Algorithm 'des' not supported");
    // The cipher is still DES, so this also shows that the missing secret is reported before the
    // algorithm. The prefix passed as second argument appears in the parameter name.
    o.u.luks.key_secret = nullptr;
    EXPECT_EQ(zcrypto_block_create(&o, "encrypt.", init_file, write_file, &made, 0, &err), nullptr);
    EXPECT_EQ(take(err), "Parameter 'encrypt.key-secret' is required for cipher");
}

// Amendment rules: the last slot is kept unless forced, a full table has
// no room, and wrong old secrets match nothing.
TEST_F(LuksTest, AmendRules)
{
    FileIo io{dir + "/amend.img"};
    ZCryptoBlock *b = create(&io, ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_XTS,
                             ZCRYPTO_IV_GEN_ALGO_PLAIN64, ZCRYPTO_HASH_ALGO_SHA1);
    ASSERT_TRUE(b);
    Error *err = nullptr;
    const auto ACTIVE = ZCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE;
    const auto INACTIVE = ZCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE;
    // Slot 0 is the only one in use after creation. The refusals up to the loop must leave it
    // intact, since the counts further down build on that.
    EXPECT_EQ(amend(b, &io, INACTIVE, nullptr, nullptr, 0, false, &err), -1);
    EXPECT_EQ(take(err), "Attempt to erase the only active keyslot 0 which will erase all the "
                         "data in the image irreversibly - refusing operation");
    EXPECT_EQ(amend(b, &io, INACTIVE, nullptr, "wrong", -1, false, &err), -1);
    EXPECT_EQ(take(err), "No keyslots match given (old) password for erase operation");
    EXPECT_EQ(amend(b, &io, ACTIVE, "sec1", nullptr, 0, false, &err), -1);
    EXPECT_EQ(take(err), "Refusing to overwrite active keyslot 0 - please erase it first");
    EXPECT_EQ(amend(b, &io, ACTIVE, "sec1", nullptr, 9, false, &err), -1);
    EXPECT_EQ(take(err), "Invalid keyslot 9 specified, must be between 0 and 7");
    EXPECT_EQ(amend(b, &io, INACTIVE, nullptr, nullptr, -1, false, &err), -1);
    EXPECT_EQ(take(err), "To erase keyslot(s), either explicit keyslot index or the password "
                         "currently contained in them must be given");
    // Seven additions without a slot number fill slots 1 to 7 with the same passphrase.
    for (int i = 1; i < 8; i++) {
        ASSERT_EQ(amend(b, &io, ACTIVE, "sec1", nullptr, -1, false, &error_abort), 0);
    }
    EXPECT_EQ(amend(b, &io, ACTIVE, "sec1", nullptr, -1, false, &err), -1);
    EXPECT_EQ(take(err), "Can't add a keyslot - all keyslots are in use");
    // Seven slots hold sec1: erasing them by password leaves slot 0.
    EXPECT_EQ(amend(b, &io, INACTIVE, nullptr, "sec1", -1, false, &error_abort), 0);
    // cryptsetup confirms it from the file: the erase by password removed all seven copies of sec1
    // and left slot 0. No force was needed, as one active slot remained.
    EXPECT_TRUE(sh_ok("cryptsetup open --test-passphrase --key-file " + dir + "/k0 " + io.path));
    EXPECT_FALSE(sh_ok("cryptsetup open --test-passphrase --key-file " + dir + "/k1 " + io.path));
    // Forced, the last slot goes: nothing opens the volume any more.
    EXPECT_EQ(amend(b, &io, INACTIVE, nullptr, nullptr, 0, true, &error_abort), 0);
    EXPECT_FALSE(sh_ok("cryptsetup open --test-passphrase --key-file " + dir + "/k0 " + io.path));
    zcrypto_block_free(b);
    // The header is still valid, so opening fails in the key search and not while parsing.
    EXPECT_EQ(open(&io, "sec0", 0, &err), nullptr);
    EXPECT_EQ(take(err), "Invalid password, cannot unlock any keyslot");
}

// Concurrent requests each take their own cipher from the pool: results
// equal a single thread's, the pool grows to at most the number of
// threads and every cipher is back afterwards. ESSIV's shared IV cipher
// is used under the block's lock (run under TSan too).
TEST_F(LuksTest, PoolServesConcurrentRequests)
{
    for (auto ivgen : {ZCRYPTO_IV_GEN_ALGO_PLAIN64, ZCRYPTO_IV_GEN_ALGO_ESSIV}) {
        SCOPED_TRACE(int(ivgen));
        FileIo io{dir + "/pool.img"};
        ZCryptoBlock *b = create(&io, ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_CBC, ivgen,
                                 ZCRYPTO_HASH_ALGO_SHA256);
        ASSERT_TRUE(b);
        const std::vector<uint8_t> plain = pattern(64 * 512, 9);
        std::vector<uint8_t> want = plain;
        // The reference result is computed before any thread starts. The threads then repeat the
        // same 64 sectors at the same offset, so any mix-up of cipher or IV state shows as a
        // difference.
        ASSERT_EQ(zcrypto_block_encrypt(b, 512 * 100, want.data(), want.size(), &error_abort), 0);
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int t = 0; t < 4; t++) {
            // The lambda captures by reference, so b, plain, want and bad must outlive the
            // threads; they are joined before the block is freed.
            threads.emplace_back([&] {
                for (int i = 0; i < 50; i++) {
                    std::vector<uint8_t> buf = plain;
                    // The conditions are evaluated in order: decryption runs only if encryption
                    // succeeded and matched. A mismatch is counted instead of asserted, and the
                    // total is checked once after the join.
                    if (zcrypto_block_encrypt(b, 512 * 100, buf.data(), buf.size(), nullptr) < 0 ||
                        buf != want ||
                        zcrypto_block_decrypt(b, 512 * 100, buf.data(), buf.size(), nullptr) < 0 ||
                        buf != plain) {
                        bad++;
                    }
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(bad.load(), 0);
        // How many ciphers the pool ends up with depends on how far the four threads really
        // overlapped, so just the range from 1 to 4 can be checked.
        EXPECT_GE(b->max_free_ciphers, 1u);
        EXPECT_LE(b->max_free_ciphers, 4u);
        // Equal counts mean that all ciphers handed out came back.
        EXPECT_EQ(b->n_free_ciphers, b->max_free_ciphers);
        zcrypto_block_free(b);
    }
}
