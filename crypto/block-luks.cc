// The LUKS1 encryption format: the big-endian header with the cipher
// description, the master-key digest and eight key slots, each holding the
// master key encrypted under a password-derived key and spread over 4000
// stripes by the anti-forensic splitter.
#include "util/osdep.h"

#include "crypto/afsplit.h"
#include "crypto/blockpriv.h"
#include "crypto/hash.h"
#include "crypto/pbkdf.h"
#include "crypto/random.h"
#include "crypto/secret_common.h"
#include "util/error.h"
#include "util/uuid.h"
#include "zapi/util.h"
#include "zapi/zapi-visit-crypto.h"

namespace
{

// Opens, creates and changes LUKS1 volumes through caller-supplied read and write functions. A
// password goes through PBKDF2 to a slot key, which decrypts the slot's stripes; merging them
// gives a candidate master key that is checked against the header's digest. Open uses the first
// match to key the block's cipher and IV generator, and amend uses it to fill another slot or to
// pick slots to erase. The state behind block->opaque holds the header in host byte order and must
// exist before amend, info or cleanup run. Header changes are made there first and then written
// out whole.
constexpr uint8_t luks_magic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
constexpr uint16_t LUKS_VERSION = 1;
constexpr unsigned LUKS_SECTOR = 512;
// Also the unit that splitkey_sectors rounds a slot's area up to, so slots laid out by luks_create
// start on 4096-byte boundaries.
constexpr unsigned LUKS_HEADER_SECTORS = 8; // 4096 bytes
constexpr unsigned LUKS_NUM_SLOTS = 8;
// Fixed for every slot, free ones included: check_header refuses a header with another count.
constexpr unsigned LUKS_STRIPES = 4000;
constexpr unsigned LUKS_DIGEST_LEN = 20;
constexpr unsigned LUKS_SALT_LEN = 32;
// The floor applied by scaled_iterations, so an iteration time of 0 still gives 1000 rounds.
constexpr uint32_t LUKS_MIN_ITERS = 1000;
constexpr uint32_t LUKS_SLOT_ACTIVE = 0x00AC71F3;
// A slot state other than this or LUKS_SLOT_ACTIVE makes check_header reject the header.
constexpr uint32_t LUKS_SLOT_FREE = 0x0000DEAD;
constexpr unsigned LUKS_ERASE_PASSES = 40;
constexpr uint32_t LUKS_MAX_ITERS = UINT32_MAX;
// Iterations a header may ask for at open: about half a minute of one
// core at today's speeds, so a hostile header cannot hold an open for
// hours; creation never writes more.
constexpr uint32_t LUKS_OPEN_ITERS_CAP = 1u << 26;

// Matches the on-disk slot byte for byte, 4 + 4 + 32 + 4 + 4 = 48, so it can be read and written
// as raw memory. Reordering or resizing a field changes the format.
struct LUKSKeySlot {
    uint32_t active;
    uint32_t iterations;
    uint8_t salt[LUKS_SALT_LEN];
    uint32_t key_offset_sector;
    uint32_t stripes;
};
static_assert(sizeof(LUKSKeySlot) == 48);

// The on-disk header, big-endian on disk and host order in LUKSState. The fields need no padding:
// 208 bytes up to and including the uuid, then 8 slots of 48 bytes, make 592.
struct LUKSHeader {
    uint8_t magic[6];
    uint16_t version;
    char cipher_name[32];
    char cipher_mode[32];
    char hash_spec[32];
    uint32_t payload_offset_sector;
    uint32_t master_key_len;
    uint8_t master_key_digest[LUKS_DIGEST_LEN];
    uint8_t master_key_salt[LUKS_SALT_LEN];
    uint32_t master_key_iterations;
    uint8_t uuid[40];
    LUKSKeySlot key_slots[LUKS_NUM_SLOTS];
};
static_assert(sizeof(LUKSHeader) == 592);

// Per-volume state, allocated zeroed by open or create, owned through block->opaque, and freed by
// release_state on failure or luks_cleanup later.
struct LUKSState {
    LUKSHeader header; // host byte order
    ZCryptoCipherAlgo cipher_alg;
    ZCryptoCipherMode cipher_mode;
    ZCryptoIVGenAlgo ivgen_alg;
    ZCryptoHashAlgo ivgen_hash_alg;
    // Equal to cipher_alg except with ESSIV, where its key length has to match the digest of
    // ivgen_hash_alg.
    ZCryptoCipherAlgo ivgen_cipher_alg;
    ZCryptoHashAlgo hash_alg;
    // The identifier under which the password is looked up, not the password itself. It is an
    // owned copy, which amend_add falls back on when no secret is given, and may be null.
    char *secret;
};

LUKSState *state_of(ZCryptoBlock *block)
{
    return static_cast<LUKSState *>(block->opaque);
}

// Ties a header cipher name and a key length in bytes to one algorithm. The header stores just the
// family name, so the length is needed to tell the variants apart.
struct NameMap {
    const char *name;
    size_t keylen;
    ZCryptoCipherAlgo alg;
};

constexpr NameMap cipher_names[] = {
    {"aes", 16, ZCRYPTO_CIPHER_ALGO_AES_128},
    {"aes", 24, ZCRYPTO_CIPHER_ALGO_AES_192},
    {"aes", 32, ZCRYPTO_CIPHER_ALGO_AES_256},
    {"cast5", 16, ZCRYPTO_CIPHER_ALGO_CAST5_128},
    {"serpent", 16, ZCRYPTO_CIPHER_ALGO_SERPENT_128},
    {"serpent", 24, ZCRYPTO_CIPHER_ALGO_SERPENT_192},
    {"serpent", 32, ZCRYPTO_CIPHER_ALGO_SERPENT_256},
    {"twofish", 16, ZCRYPTO_CIPHER_ALGO_TWOFISH_128},
    {"twofish", 24, ZCRYPTO_CIPHER_ALGO_TWOFISH_192},
    {"twofish", 32, ZCRYPTO_CIPHER_ALGO_TWOFISH_256},
};

// Gives the name to store in the header, or null for an algorithm the table does not list, which
// luks_create turns into an error.
const char *cipher_family(ZCryptoCipherAlgo alg)
{
    for (const NameMap &m : cipher_names) {
        if (m.alg == alg) {
            return m.name;
        }
    }
    return nullptr;
}

// Needs both name and length to match: "aes" with 32 finds AES-256, while "aes" with 20 finds
// nothing. The caller halves the length first for XTS.
bool cipher_by_name(const char *name, size_t keylen, ZCryptoCipherAlgo *alg)
{
    for (const NameMap &m : cipher_names) {
        if (!strcmp(m.name, name) && m.keylen == keylen) {
            *alg = m.alg;
            return true;
        }
    }
    return false;
}

// Looks NAME up in LOOKUP; the error names WHAT.
int parse_enum(const ZEnumLookup *lookup, const char *what, const char *name, Error **errp)
{
    // The index in the lookup table is the enum value, so callers cast the result straight to the
    // enum type. The match is exact, including case.
    for (int i = 0; i < lookup->size; i++) {
        if (!strcmp(lookup->array[i], name)) {
            return i;
        }
    }
    error_setg(errp, "%s '%s' not supported", what, name);
    return -1;
}

// Picks the cipher that ESSIV uses to encrypt sector numbers. Its key is a digest of the volume
// key, so the key length must equal the digest length: AES-128 with SHA-256 (32 bytes) selects
// AES-256, and SHA-1 (20 bytes) fits no AES variant and fails.
bool essiv_cipher(ZCryptoCipherAlgo cipher, ZCryptoHashAlgo hash, ZCryptoCipherAlgo *out,
                  Error **errp)
{
    size_t digestlen = zcrypto_hash_digest_len(hash);
    // The data cipher itself fits when the lengths agree. This is also the one way through for
    // cast5, which has no entry in the families below.
    if (digestlen == zcrypto_cipher_get_key_len(cipher)) {
        *out = cipher;
        return true;
    }
    static const struct {
        const char *family, *label;
        ZCryptoCipherAlgo members[3];
    } families[] = {
        {"aes", "AES",
         {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_ALGO_AES_192, ZCRYPTO_CIPHER_ALGO_AES_256}},
        {"serpent", "Serpent",
         {ZCRYPTO_CIPHER_ALGO_SERPENT_128, ZCRYPTO_CIPHER_ALGO_SERPENT_192,
          ZCRYPTO_CIPHER_ALGO_SERPENT_256}},
        {"twofish", "Twofish",
         {ZCRYPTO_CIPHER_ALGO_TWOFISH_128, ZCRYPTO_CIPHER_ALGO_TWOFISH_192,
          ZCRYPTO_CIPHER_ALGO_TWOFISH_256}},
    };
    // Null for a cipher missing from the name table; the loop then matches nothing and the final
    // error is given.
    const char *family = cipher_family(cipher);
    for (const auto &f : families) {
        if (family && !strcmp(family, f.family)) {
            for (ZCryptoCipherAlgo m : f.members) {
                if (zcrypto_cipher_get_key_len(m) == digestlen) {
                    *out = m;
                    return true;
                }
            }
            error_setg(errp, "No %s cipher with key size %zu available", f.label, digestlen);
            return false;
        }
    }
    error_setg(errp, "Cipher %s not supported with essiv",
               zapi_enum_lookup(&ZCryptoCipherAlgo_lookup, cipher));
    return false;
}

// The sectors one slot's stripes take on disk, rounded up to 8. A 64-byte master key gives 64 *
// 4000 = 256000 bytes, 500 sectors, rounded to 504; a 32-byte key gives 250, rounded to 256.
size_t splitkey_sectors(const LUKSHeader &h, uint32_t stripes)
{
    // Widened before multiplying, because both factors can come from an unchecked header and their
    // product can exceed 32 bits.
    uint64_t bytes = uint64_t(h.master_key_len) * stripes;
    return ROUND_UP(DIV_ROUND_UP(bytes, LUKS_SECTOR), LUKS_HEADER_SECTORS);
}

// Copies everything first and then swaps the integers, so byte arrays and strings pass through
// unchanged. A new integer field needs its own swap here, which then serves both directions.
void header_to_disk(const LUKSHeader &in, LUKSHeader *out)
{
    *out = in;
    out->version = GUINT16_TO_BE(in.version);
    out->payload_offset_sector = GUINT32_TO_BE(in.payload_offset_sector);
    out->master_key_len = GUINT32_TO_BE(in.master_key_len);
    out->master_key_iterations = GUINT32_TO_BE(in.master_key_iterations);
    for (unsigned i = 0; i < LUKS_NUM_SLOTS; i++) {
        LUKSKeySlot &s = out->key_slots[i];
        s.active = GUINT32_TO_BE(in.key_slots[i].active);
        s.iterations = GUINT32_TO_BE(in.key_slots[i].iterations);
        s.key_offset_sector = GUINT32_TO_BE(in.key_slots[i].key_offset_sector);
        s.stripes = GUINT32_TO_BE(in.key_slots[i].stripes);
    }
}

// The same swaps undo themselves.
void header_from_disk(const LUKSHeader &in, LUKSHeader *out)
{
    header_to_disk(in, out);
}

// Tells whether a fixed-size header string ends inside its field, without reading beyond it.
bool has_nul(const char *field, size_t len)
{
    return memchr(field, 0, len) != nullptr;
}

// Checks the header's structure before its values are used: identity, terminated strings, and a
// slot layout in which nothing overlaps. It expects host byte order. Cipher names and the key
// length are left to parse_header, and the upper iteration limits to the code that is about to run
// PBKDF2.
int check_header(const LUKSHeader &h, unsigned int flags, Error **errp)
{
    bool detached = flags & ZCRYPTO_BLOCK_OPEN_DETACHED;
    if (memcmp(h.magic, luks_magic, sizeof(luks_magic))) {
        error_setg(errp, "Volume is not in LUKS format");
        return -1;
    }
    if (h.version != LUKS_VERSION) {
        error_setg(errp, "LUKS version %u is not supported", h.version);
        return -1;
    }
    if (!has_nul(h.cipher_name, sizeof(h.cipher_name))) {
        error_setg(errp, "LUKS header cipher name is not NUL terminated");
        return -1;
    }
    if (!has_nul(h.cipher_mode, sizeof(h.cipher_mode))) {
        error_setg(errp, "LUKS header cipher mode is not NUL terminated");
        return -1;
    }
    if (!has_nul(h.hash_spec, sizeof(h.hash_spec))) {
        error_setg(errp, "LUKS header hash spec is not NUL terminated");
        return -1;
    }
    // A detached header has no payload behind it, so its offset may be 0, the value luks_create
    // writes in that case.
    if (!detached && h.payload_offset_sector < LUKS_HEADER_SECTORS) {
        error_setg(errp, "LUKS payload is overlapping with the header");
        return -1;
    }
    if (h.master_key_iterations == 0) {
        error_setg(errp, "LUKS key iteration count is zero");
        return -1;
    }
    for (size_t i = 0; i < LUKS_NUM_SLOTS; i++) {
        const LUKSKeySlot &s = h.key_slots[i];
        // Held in 64 bits so that an offset near the 32-bit maximum plus the slot's size does not
        // wrap and slip past the comparisons below.
        uint64_t start = s.key_offset_sector;
        uint64_t end = start + splitkey_sectors(h, s.stripes);
        if (s.stripes != LUKS_STRIPES) {
            error_setg(errp, "Keyslot %zu is corrupted (stripes %d != %d)", i, int(s.stripes),
                       int(LUKS_STRIPES));
            return -1;
        }
        if (s.active != LUKS_SLOT_FREE && s.active != LUKS_SLOT_ACTIVE) {
            error_setg(errp, "Keyslot %zu state (active/disable) is corrupted", i);
            return -1;
        }
        // A free slot may have 0 iterations, which is what erase_key leaves behind.
        if (s.active == LUKS_SLOT_ACTIVE && s.iterations == 0) {
            error_setg(errp, "Keyslot %zu iteration count is zero", i);
            return -1;
        }
        if (start < LUKS_HEADER_SECTORS) {
            error_setg(errp, "Keyslot %zu is overlapping with the LUKS header", i);
            return -1;
        }
        // END is exclusive, so a slot may finish exactly where the payload starts. With 504
        // sectors per slot, slot 7 covers 3536 to 4039 and the payload may begin at 4040.
        if (!detached && end > h.payload_offset_sector) {
            error_setg(errp, "Keyslot %zu is overlapping with the encrypted payload", i);
            return -1;
        }
        // Starting at I + 1 compares each pair once. Free slots count too, since a later store_key
        // writes into their areas.
        for (size_t j = i + 1; j < LUKS_NUM_SLOTS; j++) {
            const LUKSKeySlot &o = h.key_slots[j];
            uint64_t ostart = o.key_offset_sector;
            uint64_t oend = ostart + splitkey_sectors(h, o.stripes);
            // Half-open ranges overlap when each starts before the other ends. Slots at [8, 512)
            // and [512, 1016) merely touch: 8 < 1016 holds but 512 < 512 does not.
            if (start < oend && ostart < end) {
                error_setg(errp, "Keyslots %zu and %zu are overlapping in the header", i, j);
                return -1;
            }
        }
    }
    return 0;
}

// The cipher description of the header into the state.
int parse_header(LUKSState *luks, Error **errp)
{
    // Needs check_header to have passed, since the strings are read here up to their NUL. The
    // results go into LUKSState field by field, so after a failure the state is partly filled and
    // has to be discarded.
    LUKSHeader &h = luks->header;
    // A private copy, because the splitting below writes NULs into it while the header must keep
    // the full string for error messages and later header writes.
    g_autofree char *mode = g_strdup(h.cipher_mode);
    char *ivgen = strchr(mode, '-');
    if (!ivgen) {
        error_setg(errp, "Unexpected cipher mode string format '%s'", h.cipher_mode);
        return -1;
    }
    *ivgen++ = '\0';
    // The hash part is optional. "cbc-essiv:sha256" splits into "cbc", "essiv" and "sha256";
    // "xts-plain64" has no colon and leaves ivhash null.
    char *ivhash = strchr(ivgen, ':');
    if (ivhash) {
        *ivhash++ = '\0';
        int v = parse_enum(&ZCryptoHashAlgo_lookup, "Hash algorithm", ivhash, errp);
        if (v < 0) {
            return -1;
        }
        luks->ivgen_hash_alg = ZCryptoHashAlgo(v);
    }
    int v = parse_enum(&ZCryptoCipherMode_lookup, "Cipher mode", mode, errp);
    if (v < 0) {
        return -1;
    }
    luks->cipher_mode = ZCryptoCipherMode(v);
    size_t keylen = h.master_key_len;
    // XTS uses two keys of equal size, so the stored length is twice the cipher's own: 64 bytes
    // means AES-256, not a 64-byte AES key.
    if (luks->cipher_mode == ZCRYPTO_CIPHER_MODE_XTS) {
        keylen /= 2;
    }
    // The parity test catches what the halving hides: 65 / 2 is 32 and would otherwise pass as
    // AES-256.
    if (!cipher_by_name(h.cipher_name, keylen, &luks->cipher_alg) ||
        (luks->cipher_mode == ZCRYPTO_CIPHER_MODE_XTS && h.master_key_len % 2)) {
        error_setg(errp, "Algorithm '%s' with key size %d bytes not supported", h.cipher_name,
                   int(h.master_key_len));
        return -1;
    }
    v = parse_enum(&ZCryptoHashAlgo_lookup, "Hash algorithm", h.hash_spec, errp);
    if (v < 0) {
        return -1;
    }
    luks->hash_alg = ZCryptoHashAlgo(v);
    v = parse_enum(&ZCryptoIVGenAlgo_lookup, "IV generator", ivgen, errp);
    if (v < 0) {
        return -1;
    }
    luks->ivgen_alg = ZCryptoIVGenAlgo(v);
    if (luks->ivgen_alg == ZCRYPTO_IV_GEN_ALGO_ESSIV) {
        // ESSIV cannot do without a hash. For other generators a missing one is accepted, and
        // ivgen_hash_alg stays at its zeroed value.
        if (!ivhash) {
            error_setg(errp, "Missing IV generator hash specification");
            return -1;
        }
        if (!essiv_cipher(luks->cipher_alg, luks->ivgen_hash_alg, &luks->ivgen_cipher_alg,
                          errp)) {
            return -1;
        }
    } else {
        luks->ivgen_cipher_alg = luks->cipher_alg;
    }
    return 0;
}

// A cipher and IV generator keyed with KEY for slot material.
struct SlotCipher {
    // Both pointers start null and are released by the destructor, so a failed init needs no
    // cleanup by the caller.
    ZCryptoCipher *cipher = nullptr;
    ZCryptoIVGen *ivgen = nullptr;
    ~SlotCipher()
    {
        zcrypto_cipher_free(cipher);
        zcrypto_ivgen_free(ivgen);
    }
    // Call it once per object: it overwrites the pointers without freeing earlier ones. KEY is the
    // password-derived slot key, used with the same algorithms and length as the master key.
    bool init(LUKSState *luks, const uint8_t *key, size_t nkey, Error **errp)
    {
        cipher = zcrypto_cipher_new(luks->cipher_alg, luks->cipher_mode, key, nkey, errp);
        if (!cipher) {
            return false;
        }
        ivgen = zcrypto_ivgen_new(luks->ivgen_alg, luks->ivgen_cipher_alg, luks->ivgen_hash_alg,
                                  key, nkey, errp);
        return ivgen != nullptr;
    }
};

// A buffer that is wiped before it is freed.
struct SecretBuf {
    // Starts zeroed and wipes itself on scope exit, which covers the many early returns in
    // functions that hold keys.
    uint8_t *p;
    size_t n;
    explicit SecretBuf(size_t len) : p(static_cast<uint8_t *>(g_malloc0(len))), n(len) {}
    ~SecretBuf()
    {
        memset(p, 0, n);
        g_free(p);
    }
    // A copy would share the pointer, and the second destructor would then write to and free
    // memory already released.
    SecretBuf(const SecretBuf &) = delete;
    SecretBuf &operator=(const SecretBuf &) = delete;
};

// 1 unlocked (MASTERKEY filled), 0 not this slot, -1 error.
int unlock_slot(ZCryptoBlock *block, LUKSState *luks, size_t slot_idx, const char *password,
                uint8_t *masterkey, ZCryptoBlockReadFunc *readfunc, void *opaque, Error **errp)
{
    // Runs store_key's steps backwards and then proves the result with the digest. A wrong
    // password is no error: it produces a wrong candidate and returns 0, leaving ERRP and
    // MASTERKEY untouched. MASTERKEY must have room for master_key_len bytes.
    const LUKSHeader &h = luks->header;
    const LUKSKeySlot &slot = h.key_slots[slot_idx];
    if (slot.active != LUKS_SLOT_ACTIVE) {
        return 0;
    }
    // Tested before any key derivation, so the cost is never paid. As this returns -1 and not 0,
    // it also ends a search by find_key instead of moving on to the next slot.
    if (slot.iterations > LUKS_OPEN_ITERS_CAP) {
        error_setg(errp, "Keyslot %zu iteration count %u is above the limit %u", slot_idx,
                   slot.iterations, LUKS_OPEN_ITERS_CAP);
        return -1;
    }
    // check_header has fixed the stripe count at 4000, so a 64-byte key needs a SPLIT buffer of
    // 256000 bytes.
    size_t mkl = h.master_key_len;
    SecretBuf slotkey(mkl);
    SecretBuf split(mkl * slot.stripes);
    SecretBuf candidate(mkl);
    uint8_t digest[LUKS_DIGEST_LEN];

    if (zcrypto_pbkdf2(luks->hash_alg, reinterpret_cast<const uint8_t *>(password),
                       strlen(password), slot.salt, LUKS_SALT_LEN, slot.iterations, slotkey.p, mkl,
                       errp) < 0) {
        return -1;
    }
    // Reads the exact stripe length, not the area rounded up by splitkey_sectors.
    if (readfunc(block, size_t(slot.key_offset_sector) * LUKS_SECTOR, split.p, split.n, opaque,
                 errp) < 0) {
        return -1;
    }
    SlotCipher sc;
    if (!sc.init(luks, slotkey.p, mkl, errp)) {
        return -1;
    }
    // The sector size and the 0 after it must match the encrypt call in store_key. The numbering
    // belongs to the slot's own data, not to its place on disk, so both sides generate the same
    // IVs.
    if (zcrypto_block_cipher_decrypt_helper(
            sc.cipher, zcrypto_cipher_get_iv_len(luks->cipher_alg, luks->cipher_mode), sc.ivgen,
            LUKS_SECTOR, 0, split.p, split.n, errp) < 0) {
        return -1;
    }
    if (zcrypto_afsplit_decode(luks->hash_alg, mkl, slot.stripes, split.p, candidate.p, errp) <
        0) {
        return -1;
    }
    // The digest is a second PBKDF2 run, over the candidate key with the header's own salt and
    // iteration count. Trying a slot therefore costs both derivations, even with a wrong password.
    if (zcrypto_pbkdf2(luks->hash_alg, candidate.p, mkl, h.master_key_salt, LUKS_SALT_LEN,
                       h.master_key_iterations, digest, sizeof(digest), errp) < 0) {
        return -1;
    }
    // The decryption and merge above give bytes for a wrong password too; this comparison is what
    // tells them from the real master key.
    if (memcmp(digest, h.master_key_digest, LUKS_DIGEST_LEN)) {
        return 0;
    }
    // Copied out after the match, so the caller's buffer does not receive a wrong candidate.
    memcpy(masterkey, candidate.p, mkl);
    return 1;
}

// The master key from the first slot PASSWORD unlocks.
int find_key(ZCryptoBlock *block, LUKSState *luks, const char *password, uint8_t *masterkey,
             ZCryptoBlockReadFunc *readfunc, void *opaque, Error **errp)
{
    // Slots are tried in index order. A read or crypto failure in one slot stops the search, while
    // a mismatch or a free slot passes on to the next; the password error is set once no slot has
    // matched.
    for (size_t i = 0; i < LUKS_NUM_SLOTS; i++) {
        int r = unlock_slot(block, luks, i, password, masterkey, readfunc, opaque, errp);
        if (r < 0) {
            return -1;
        }
        if (r > 0) {
            return 0;
        }
    }
    error_setg(errp, "Invalid password, cannot unlock any keyslot");
    return -1;
}

int write_header(ZCryptoBlock *block, LUKSState *luks, ZCryptoBlockWriteFunc *writefunc,
                 void *opaque, Error **errp)
{
    // Swaps into a temporary, so the header in the state stays in host order. The write covers the
    // 592 bytes of the struct at offset 0, not the full 4096-byte header area.
    LUKSHeader disk;
    header_to_disk(luks->header, &disk);
    return writefunc(block, 0, reinterpret_cast<const uint8_t *>(&disk), sizeof(disk), opaque,
                     errp) < 0
               ? -1
               : 0;
}

// Iterations for ITER_TIME milliseconds of PBKDF2 at the measured rate,
// divided by DIVISOR, at least LUKS_MIN_ITERS.
bool scaled_iterations(ZCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                       size_t nout, uint64_t iter_time, uint64_t divisor, uint32_t *out,
                       Error **errp)
{
    // The rate is taken as iterations per second. At 1000000 with an iter_time of 2000, a divisor
    // of 1000 gives 2000000 iterations for a slot, and 8000 gives 250000 for the master-key
    // digest, an eighth of the time.
    uint64_t rate = zcrypto_pbkdf2_count_iters(hash, key, nkey, salt, LUKS_SALT_LEN, nout, errp);
    // UINT64_MAX is the failure value of the measurement, which has then set ERRP.
    if (rate == UINT64_MAX) {
        return false;
    }
    // Guards the multiplication below against wrapping. The test of iter_time comes first because
    // 0 is allowed and would divide by zero.
    if (iter_time && rate > UINT64_MAX / iter_time) {
        error_setg_errno(errp, ERANGE, "PBKDF iterations %llu too large to scale",
                         (unsigned long long)rate);
        return false;
    }
    // Multiplied before dividing to keep precision: 1500 * 500 / 1000 is 750, while dividing first
    // would give 500. Such a small result is then raised to LUKS_MIN_ITERS.
    uint64_t iters = rate * iter_time / divisor;
    if (iters > LUKS_MAX_ITERS) {
        error_setg_errno(errp, ERANGE, "PBKDF iterations %llu larger than %u",
                         (unsigned long long)iters, LUKS_MAX_ITERS);
        return false;
    }
    // Never more than an open accepts.
    if (iters > LUKS_OPEN_ITERS_CAP) {
        error_setg_errno(errp, ERANGE, "PBKDF iterations %llu larger than %u",
                         (unsigned long long)iters, LUKS_OPEN_ITERS_CAP);
        return false;
    }
    *out = uint32_t(MAX(iters, uint64_t(LUKS_MIN_ITERS)));
    return true;
}

int store_key(ZCryptoBlock *block, LUKSState *luks, unsigned slot_idx, const char *password,
              const uint8_t *masterkey, uint64_t iter_time, ZCryptoBlockWriteFunc *writefunc,
              void *opaque, Error **errp)
{
    // Encrypts the master key under PASSWORD into one slot. The slot's stripes and
    // key_offset_sector must already be set, as they give the size and place of the write. Salt,
    // iterations and state are updated in the in-memory header and reach the disk with
    // write_header at the end.
    LUKSHeader &h = luks->header;
    LUKSKeySlot &slot = h.key_slots[slot_idx];
    size_t mkl = h.master_key_len;
    const auto *pw = reinterpret_cast<const uint8_t *>(password);
    size_t npw = strlen(password);

    // A fresh salt for each use of a slot, so the same password gives a different slot key. It
    // comes first because both the timing run and the derivation below take it.
    if (zcrypto_random_bytes(slot.salt, LUKS_SALT_LEN, errp) < 0) {
        return -1;
    }
    uint32_t iters;
    // The divisor of 1000 turns milliseconds into seconds, so opening this slot takes about
    // iter_time on a machine of the same speed.
    if (!scaled_iterations(luks->hash_alg, pw, npw, slot.salt, mkl, iter_time, 1000, &iters,
                           errp)) {
        return -1;
    }
    slot.iterations = iters;
    SecretBuf slotkey(mkl);
    SecretBuf split(mkl * slot.stripes);
    if (zcrypto_pbkdf2(luks->hash_alg, pw, npw, slot.salt, LUKS_SALT_LEN, slot.iterations,
                       slotkey.p, mkl, errp) < 0) {
        return -1;
    }
    SlotCipher sc;
    if (!sc.init(luks, slotkey.p, mkl, errp)) {
        return -1;
    }
    // Split first and encrypt after, the reverse of unlock_slot. The random stripes come from the
    // encoder, so storing the same key twice gives different data.
    if (zcrypto_afsplit_encode(luks->hash_alg, mkl, slot.stripes, masterkey, split.p, errp) < 0) {
        return -1;
    }
    if (zcrypto_block_cipher_encrypt_helper(
            sc.cipher, zcrypto_cipher_get_iv_len(luks->cipher_alg, luks->cipher_mode), sc.ivgen,
            LUKS_SECTOR, 0, split.p, split.n, errp) < 0) {
        return -1;
    }
    if (writefunc(block, size_t(slot.key_offset_sector) * LUKS_SECTOR, split.p, split.n, opaque,
                  errp) < 0) {
        return -1;
    }
    // Set after the key material has been written, so a slot that was free is not announced as
    // active on disk while its stripes are missing. This final header write also carries the new
    // salt and iterations, without which the stripes could not be decrypted.
    slot.active = LUKS_SLOT_ACTIVE;
    return write_header(block, luks, writefunc, opaque, errp);
}

// Takes over ERR: it is either handed to FIRST or freed, and the caller must not use it
// afterwards. This leaves the earliest error as the one reported.
void keep_first(Error **first, Error *err)
{
    if (!*first) {
        *first = err;
    } else {
        error_free(err);
    }
}

int erase_key(ZCryptoBlock *block, LUKSState *luks, unsigned slot_idx,
              ZCryptoBlockWriteFunc *writefunc, void *opaque, Error **errp)
{
    // Frees the slot in the header and then overwrites its stripes. The stripe count and offset
    // stay, because the wipe needs them, check_header demands them even of free slots, and a later
    // store_key reuses them.
    LUKSHeader &h = luks->header;
    LUKSKeySlot &slot = h.key_slots[slot_idx];
    size_t splitlen = size_t(h.master_key_len) * slot.stripes;
    assert(splitlen > 0);

    slot.active = LUKS_SLOT_FREE;
    slot.iterations = 0;
    memset(slot.salt, 0, sizeof(slot.salt));
    // Every failure is reported (the first one); the wipe goes on after a
    // header-write failure.
    Error *first = nullptr;
    // Written before the wipe, so that once it succeeds the disk no longer lists the slot as
    // active, even if the passes below are cut short.
    int ret = write_header(block, luks, writefunc, opaque, &first);

    SecretBuf garbage(splitlen);
    // Each pass draws new random bytes and rewrites the whole stripe area. A write failure ends
    // the loop, whereas a failure of the random source in the first pass still lets that pass
    // write and the next one try again.
    for (unsigned pass = 0; pass < LUKS_ERASE_PASSES; pass++) {
        Error *err = nullptr;
        bool random_failed = zcrypto_random_bytes(garbage.p, splitlen, &err) < 0;
        if (random_failed) {
            keep_first(&first, err);
            ret = -1;
            // The first pass still overwrites, with the zeroed buffer.
            if (pass > 0) {
                break;
            }
        }
        // The earlier error, if there was one, now belongs to FIRST or has been freed, so the
        // pointer must be cleared before it is passed on again.
        err = nullptr;
        if (writefunc(block, size_t(slot.key_offset_sector) * LUKS_SECTOR, garbage.p, splitlen,
                      opaque, &err) < 0) {
            keep_first(&first, err);
            ret = -1;
            break;
        }
    }
    if (first) {
        error_propagate(errp, first);
        return -1;
    }
    return ret;
}

// What a failed open or create made.
void release_state(ZCryptoBlock *block)
{
    // Requires block->opaque to be set, so it may run only after the state has been attached. The
    // header is wiped along with the rest, and clearing ivgen and opaque keeps later code from
    // using freed memory; luks_cleanup, for one, skips a null state.
    LUKSState *luks = state_of(block);
    zcrypto_block_free_cipher(block);
    zcrypto_ivgen_free(block->ivgen);
    block->ivgen = nullptr;
    g_free(luks->secret);
    memset(luks, 0, sizeof(*luks));
    g_free(luks);
    block->opaque = nullptr;
}

int luks_open(ZCryptoBlock *block, ZCryptoBlockOpenOptions *options, const char *optprefix,
              ZCryptoBlockReadFunc *readfunc, void *opaque, unsigned int flags, Error **errp)
{
    // Attached to the block at once, so each failure from here on can go through the fail label.
    // With the NO_IO flag the header is still read, checked and parsed, but no password is looked
    // up and no cipher is set up.
    auto *luks = g_new0(LUKSState, 1);
    block->opaque = luks;
    char *password = nullptr;
    SecretBuf *masterkey = nullptr;
    int ret = -1;

    if (!(flags & ZCRYPTO_BLOCK_OPEN_NO_IO)) {
        if (!options->u.luks.key_secret) {
            error_setg(errp, "Parameter '%skey-secret' is required for cipher", optprefix);
            goto fail;
        }
        password = zcrypto_secret_lookup_as_utf8(options->u.luks.key_secret, errp);
        if (!password) {
            goto fail;
        }
    }
    // Kept for a later amend, which can then unlock the volume without being given the secret
    // again. With NO_IO it can be null, and g_strdup passes null through.
    luks->secret = g_strdup(options->u.luks.key_secret);
    {
        LUKSHeader disk;
        if (readfunc(block, 0, reinterpret_cast<uint8_t *>(&disk), sizeof(disk), opaque, errp) <
            0) {
            goto fail;
        }
        header_from_disk(disk, &luks->header);
    }
    // The order matters: parse_header searches and prints the header strings, which is valid once
    // check_header has found their NULs.
    if (check_header(luks->header, flags, errp) < 0 || parse_header(luks, errp) < 0) {
        goto fail;
    }
    if (!(flags & ZCRYPTO_BLOCK_OPEN_NO_IO)) {
        // The digest derivation uses this count for each slot tried, so it is bounded before
        // find_key starts. The slots' own counts are tested in unlock_slot.
        if (luks->header.master_key_iterations > LUKS_OPEN_ITERS_CAP) {
            error_setg(errp, "LUKS key iteration count %u is above the limit %u",
                       luks->header.master_key_iterations, LUKS_OPEN_ITERS_CAP);
            goto fail;
        }
        // On the heap because the size comes from the header and because the gotos above could not
        // jump past the initialisation of a local SecretBuf. Deleting it at the end also wipes the
        // key.
        masterkey = new SecretBuf(luks->header.master_key_len);
        if (find_key(block, luks, password, masterkey->p, readfunc, opaque, errp) < 0) {
            goto fail;
        }
        block->kdfhash = luks->hash_alg;
        block->niv = zcrypto_cipher_get_iv_len(luks->cipher_alg, luks->cipher_mode);
        block->ivgen = zcrypto_ivgen_new(luks->ivgen_alg, luks->ivgen_cipher_alg,
                                         luks->ivgen_hash_alg, masterkey->p, masterkey->n, errp);
        if (!block->ivgen) {
            goto fail;
        }
        if (zcrypto_block_init_cipher(block, luks->cipher_alg, luks->cipher_mode, masterkey->p,
                                      masterkey->n, errp) < 0) {
            goto fail;
        }
    }
    // These fields come from the header alone, so they are filled with NO_IO as well. A payload at
    // sector 4040 gives a byte offset of 4040 * 512 = 2068480.
    block->sector_size = LUKS_SECTOR;
    block->payload_offset = uint64_t(luks->header.payload_offset_sector) * LUKS_SECTOR;
    // An offset of 0 reaches this point only when the caller passed the detached flag, as
    // check_header rejects it otherwise.
    block->detached_header = luks->header.payload_offset_sector == 0;
    ret = 0;
    goto out;

fail:
    release_state(block);
out:
    // Reached on success too. The cipher and IV generator have been set up from the key by now, so
    // the plain copy and the password can go.
    delete masterkey;
    zcrypto_secret_free_str(password);
    return ret;
}

int luks_create(ZCryptoBlock *block, ZCryptoBlockCreateOptions *options, const char *optprefix,
                ZCryptoBlockInitFunc *initfunc, ZCryptoBlockWriteFunc *writefunc, void *opaque,
                Error **errp)
{
    // A copy of the options, so that filling in defaults does not alter the caller's structure.
    // Its pointers, such as key_secret, still refer to the caller's data.
    ZCryptoBlockCreateOptionsLUKS o = options->u.luks;
    if (!o.has_cipher_alg) {
        o.cipher_alg = ZCRYPTO_CIPHER_ALGO_AES_256;
    }
    if (!o.has_cipher_mode) {
        o.cipher_mode = ZCRYPTO_CIPHER_MODE_XTS;
    }
    if (!o.has_ivgen_alg) {
        o.ivgen_alg = ZCRYPTO_IV_GEN_ALGO_PLAIN64;
    }
    // Marked as present so that the mode string below includes the hash, giving "cbc-essiv:sha256"
    // and not "cbc-essiv", which parse_header would refuse.
    if (!o.has_ivgen_hash_alg && o.ivgen_alg == ZCRYPTO_IV_GEN_ALGO_ESSIV) {
        o.has_ivgen_hash_alg = true;
        o.ivgen_hash_alg = ZCRYPTO_HASH_ALGO_SHA256;
    }
    if (!o.has_hash_alg) {
        o.hash_alg = ZCRYPTO_HASH_ALGO_SHA256;
    }
    if (!o.has_iter_time) {
        o.iter_time = 2000;
    }
    if (!o.key_secret) {
        error_setg(errp, "Parameter '%skey-secret' is required for cipher", optprefix);
        return -1;
    }
    // Refused here because the value is later cast to uint64_t, where -1 would become a huge time.
    if (o.iter_time < 0) {
        error_setg(errp, "Parameter '%siter-time' must not be negative", optprefix);
        return -1;
    }

    // The option checks above can return directly as nothing has been allocated yet. From here on,
    // failures must go through release_state.
    auto *luks = g_new0(LUKSState, 1);
    block->opaque = luks;
    LUKSHeader &h = luks->header;
    SecretBuf *masterkey = nullptr;
    int ret = -1;
    char *password = zcrypto_secret_lookup_as_utf8(o.key_secret, errp);
    if (!password) {
        goto fail;
    }
    luks->secret = g_strdup(o.key_secret);

    memcpy(h.magic, luks_magic, sizeof(luks_magic));
    h.version = LUKS_VERSION;
    {
        ZuvoUUID uuid;
        zuvo_uuid_generate(&uuid);
        zuvo_uuid_unparse(&uuid, reinterpret_cast<char *>(h.uuid));
    }
    {
        const char *family = cipher_family(o.cipher_alg);
        if (!family) {
            error_setg(errp, "Algorithm '%s' not supported",
                       zapi_enum_lookup(&ZCryptoCipherAlgo_lookup, o.cipher_alg));
            goto fail;
        }
        const char *modename = zapi_enum_lookup(&ZCryptoCipherMode_lookup, o.cipher_mode);
        const char *ivname = zapi_enum_lookup(&ZCryptoIVGenAlgo_lookup, o.ivgen_alg);
        // The form parse_header splits again, such as "xts-plain64". A hash supplied with a
        // generator other than ESSIV is written as well.
        g_autofree char *mode =
            o.has_ivgen_hash_alg
                ? g_strdup_printf("%s-%s:%s", modename, ivname,
                                  zapi_enum_lookup(&ZCryptoHashAlgo_lookup, o.ivgen_hash_alg))
                : g_strdup_printf("%s-%s", modename, ivname);
        const char *hashname = zapi_enum_lookup(&ZCryptoHashAlgo_lookup, o.hash_alg);
        // The header fields hold 32 bytes including the NUL. The lengths are tested first because
        // g_strlcpy would cut a longer name without an error, leaving a header that names another
        // algorithm or none.
        if (strlen(family) > 31) {
            error_setg(errp, "Cipher name '%s' is too long for LUKS header", family);
            goto fail;
        }
        if (strlen(mode) > 31) {
            error_setg(errp, "Cipher mode '%s' is too long for LUKS header", mode);
            goto fail;
        }
        if (strlen(hashname) > 31) {
            error_setg(errp, "Hash name '%s' is too long for LUKS header", hashname);
            goto fail;
        }
        luks->cipher_alg = o.cipher_alg;
        luks->cipher_mode = o.cipher_mode;
        luks->ivgen_alg = o.ivgen_alg;
        // Without a hash the field still needs some value, as it is passed on to the IV generator.
        // luks_get_info reports the hash for ESSIV alone, so this one is not shown.
        luks->ivgen_hash_alg = o.has_ivgen_hash_alg ? o.ivgen_hash_alg : ZCRYPTO_HASH_ALGO_MD5;
        luks->hash_alg = o.hash_alg;
        if (o.ivgen_alg == ZCRYPTO_IV_GEN_ALGO_ESSIV) {
            if (!essiv_cipher(o.cipher_alg, o.ivgen_hash_alg, &luks->ivgen_cipher_alg, errp)) {
                goto fail;
            }
        } else {
            luks->ivgen_cipher_alg = o.cipher_alg;
        }
        g_strlcpy(h.cipher_name, family, sizeof(h.cipher_name));
        g_strlcpy(h.cipher_mode, mode, sizeof(h.cipher_mode));
        g_strlcpy(h.hash_spec, hashname, sizeof(h.hash_spec));
    }
    if (!zcrypto_pbkdf2_supports(luks->hash_alg)) {
        error_setg(errp, "Hash algorithm '%s' not supported",
                   zapi_enum_lookup(&ZCryptoHashAlgo_lookup, luks->hash_alg));
        goto fail;
    }
    h.master_key_len = zcrypto_cipher_get_key_len(o.cipher_alg);
    // XTS takes two keys, so AES-256 needs 64 bytes of master key. parse_header undoes the
    // doubling.
    if (o.cipher_mode == ZCRYPTO_CIPHER_MODE_XTS) {
        h.master_key_len *= 2;
    }
    masterkey = new SecretBuf(h.master_key_len);
    // The master key is random and unrelated to the password, which is why passwords can be added
    // or removed later without re-encrypting the payload.
    if (zcrypto_random_bytes(h.master_key_salt, LUKS_SALT_LEN, errp) < 0 ||
        zcrypto_random_bytes(masterkey->p, masterkey->n, errp) < 0) {
        goto fail;
    }
    if (zcrypto_block_init_cipher(block, luks->cipher_alg, luks->cipher_mode, masterkey->p,
                                  masterkey->n, errp) < 0) {
        goto fail;
    }
    block->kdfhash = luks->hash_alg;
    block->niv = zcrypto_cipher_get_iv_len(luks->cipher_alg, luks->cipher_mode);
    block->ivgen = zcrypto_ivgen_new(luks->ivgen_alg, luks->ivgen_cipher_alg, luks->ivgen_hash_alg,
                                     masterkey->p, masterkey->n, errp);
    if (!block->ivgen) {
        goto fail;
    }
    // Divided by 8000 and not 1000, so the digest gets an eighth of the slot's time. An open pays
    // for it once per slot tried, on top of the slot's own derivation.
    if (!scaled_iterations(luks->hash_alg, masterkey->p, masterkey->n, h.master_key_salt,
                           LUKS_DIGEST_LEN, uint64_t(o.iter_time), 8000,
                           &h.master_key_iterations, errp)) {
        goto fail;
    }
    if (zcrypto_pbkdf2(luks->hash_alg, masterkey->p, masterkey->n, h.master_key_salt,
                       LUKS_SALT_LEN, h.master_key_iterations, h.master_key_digest,
                       LUKS_DIGEST_LEN, errp) < 0) {
        goto fail;
    }
    {
        // Needs master_key_len to be set. With a 64-byte key, slots lie 504 sectors apart at 8,
        // 512, 1016 and so on, and the payload follows at 8 + 8 * 504 = 4040.
        size_t sectors = splitkey_sectors(h, LUKS_STRIPES);
        for (unsigned i = 0; i < LUKS_NUM_SLOTS; i++) {
            // Free slots get their stripe count and offset now as well, since store_key relies on
            // them later and check_header tests them on open.
            h.key_slots[i].active = LUKS_SLOT_FREE;
            h.key_slots[i].stripes = LUKS_STRIPES;
            h.key_slots[i].key_offset_sector = uint32_t(LUKS_HEADER_SECTORS + i * sectors);
        }
        size_t header_sectors = LUKS_HEADER_SECTORS + LUKS_NUM_SLOTS * sectors;
        // Here detached_header is an input that must be set on the block before the call, whereas
        // luks_open derives it from the header.
        h.payload_offset_sector = block->detached_header ? 0 : uint32_t(header_sectors);
        block->sector_size = LUKS_SECTOR;
        block->payload_offset = uint64_t(h.payload_offset_sector) * LUKS_SECTOR;
        // Told the full header size, also for a detached one, before the first write takes place.
        if (initfunc(block, header_sectors * LUKS_SECTOR, opaque, errp) < 0) {
            goto fail;
        }
    }
    // Puts the first password into slot 0. This is also the call that writes the header, so
    // everything else in it has to be final by now.
    if (store_key(block, luks, 0, password, masterkey->p, uint64_t(o.iter_time), writefunc,
                  opaque, errp) < 0) {
        goto fail;
    }
    ret = 0;
    goto out;

fail:
    release_state(block);
out:
    delete masterkey;
    zcrypto_secret_free_str(password);
    return ret;
}

unsigned active_slots(const LUKSHeader &h)
{
    unsigned n = 0;
    for (const LUKSKeySlot &s : h.key_slots) {
        n += s.active == LUKS_SLOT_ACTIVE;
    }
    return n;
}

int amend_add(ZCryptoBlock *block, LUKSState *luks, ZCryptoBlockReadFunc *readfunc,
              ZCryptoBlockWriteFunc *writefunc, void *opaque,
              const ZCryptoBlockAmendOptionsLUKS &o, bool force, Error **errp)
{
    // A negative time is treated as 0 here, not refused as in luks_create, and so gives the
    // minimum iteration count.
    uint64_t iter_time = o.has_iter_time ? uint64_t(MAX(o.iter_time, int64_t(0))) : 2000;
    // The secret that opens an existing slot: the one given, or else the one named when the volume
    // was opened or created.
    const char *unlock = o.secret ? o.secret : luks->secret;
    if (!o.new_secret) {
        error_setg(errp, "'new-secret' is required to activate a keyslot");
        return -1;
    }
    if (o.old_secret) {
        error_setg(errp, "'old-secret' must not be given when activating keyslots");
        return -1;
    }
    int slot;
    if (o.has_keyslot) {
        // Compared as 64-bit values before the cast to int, so a large number cannot be narrowed
        // into the valid range.
        if (o.keyslot < 0 || o.keyslot >= int64_t(LUKS_NUM_SLOTS)) {
            error_setg(errp, "Invalid keyslot %u specified, must be between 0 and %u",
                       unsigned(o.keyslot), LUKS_NUM_SLOTS - 1);
            return -1;
        }
        slot = int(o.keyslot);
    } else {
        slot = -1;
        // Without an explicit index, the lowest inactive slot is taken. FORCE does not help when
        // all eight are in use; an index is then needed to replace one.
        for (unsigned i = 0; i < LUKS_NUM_SLOTS; i++) {
            if (luks->header.key_slots[i].active != LUKS_SLOT_ACTIVE) {
                slot = int(i);
                break;
            }
        }
        if (slot < 0) {
            error_setg(errp, "Can't add a keyslot - all keyslots are in use");
            return -1;
        }
    }
    if (!force && luks->header.key_slots[slot].active == LUKS_SLOT_ACTIVE) {
        error_setg(errp, "Refusing to overwrite active keyslot %i - please erase it first", slot);
        return -1;
    }
    if (!unlock) {
        error_setg(errp, "Parameter 'secret' is required to unlock the keyslots");
        return -1;
    }
    char *password = zcrypto_secret_lookup_as_utf8(unlock, errp);
    if (!password) {
        return -1;
    }
    SecretBuf masterkey(luks->header.master_key_len);
    // The master key is not kept after open, so it is recovered from a slot again. This also
    // proves that the caller knows a working password before a new one is added.
    int ret = find_key(block, luks, password, masterkey.p, readfunc, opaque, errp);
    zcrypto_secret_free_str(password);
    if (ret < 0) {
        error_prepend(errp, "Failed to retrieve the master key: ");
        return -1;
    }
    char *newpw = zcrypto_secret_lookup_as_utf8(o.new_secret, errp);
    if (!newpw) {
        return -1;
    }
    ret = store_key(block, luks, unsigned(slot), newpw, masterkey.p, iter_time, writefunc, opaque,
                    errp);
    zcrypto_secret_free_str(newpw);
    if (ret < 0) {
        error_prepend(errp, "Failed to write to keyslot %i: ", slot);
        return -1;
    }
    return 0;
}

int amend_erase(ZCryptoBlock *block, LUKSState *luks, ZCryptoBlockReadFunc *readfunc,
                ZCryptoBlockWriteFunc *writefunc, void *opaque,
                const ZCryptoBlockAmendOptionsLUKS &o, bool force, Error **errp)
{
    // Erases either one slot given by index or all slots that a password opens. Without FORCE it
    // refuses to remove the last way into the volume. Options that make sense only for adding a
    // key are rejected first, so a mixed-up request changes nothing.
    const LUKSHeader &h = luks->header;
    if (o.new_secret) {
        error_setg(errp, "'new-secret' must not be given when erasing keyslots");
        return -1;
    }
    if (o.has_iter_time) {
        error_setg(errp, "'iter-time' must not be given when erasing keyslots");
        return -1;
    }
    if (o.secret) {
        error_setg(errp, "'secret' must not be given when erasing keyslots");
        return -1;
    }
    char *oldpw = nullptr;
    if (o.old_secret) {
        oldpw = zcrypto_secret_lookup_as_utf8(o.old_secret, errp);
        if (!oldpw) {
            return -1;
        }
    }
    // unlock_slot hands out the master key on a match. Only the match matters here, and the buffer
    // is wiped on return.
    SecretBuf scratch(h.master_key_len);
    int ret = -1;
    if (o.has_keyslot) {
        if (o.keyslot < 0 || o.keyslot >= int64_t(LUKS_NUM_SLOTS)) {
            error_setg(errp, "Invalid keyslot %i specified, must be between 0 and %i",
                       int(o.keyslot), int(LUKS_NUM_SLOTS - 1));
            goto out;
        }
        int slot = int(o.keyslot);
        // With both an index and a password, the password must open that very slot. FORCE does not
        // lift this test, and an inactive slot fails it because unlock_slot returns 0.
        if (oldpw) {
            int r = unlock_slot(block, luks, size_t(slot), oldpw, scratch.p, readfunc, opaque,
                                errp);
            if (r < 0) {
                goto out;
            }
            if (r == 0) {
                error_setg(errp,
                           "Given keyslot %i doesn't contain the given old password for erase "
                           "operation",
                           slot);
                goto out;
            }
        }
        // With FORCE and no password, a slot that is already free is wiped once more.
        if (!force && h.key_slots[slot].active != LUKS_SLOT_ACTIVE) {
            error_setg(errp, "Given keyslot %i is already erased (inactive) ", slot);
            goto out;
        }
        if (!force && h.key_slots[slot].active == LUKS_SLOT_ACTIVE && active_slots(h) == 1) {
            error_setg(errp,
                       "Attempt to erase the only active keyslot %i which will erase all the "
                       "data in the image irreversibly - refusing operation",
                       slot);
            goto out;
        }
        if (erase_key(block, luks, unsigned(slot), writefunc, opaque, errp) < 0) {
            error_prepend(errp, "Failed to erase keyslot %i: ", slot);
            goto out;
        }
        ret = 0;
    } else if (oldpw) {
        // Matches are collected over all slots before the first erase, so an error while trying a
        // slot, or the refusal below, leaves the volume unchanged.
        bool match[LUKS_NUM_SLOTS] = {};
        unsigned nmatch = 0;
        for (size_t i = 0; i < LUKS_NUM_SLOTS; i++) {
            int r = unlock_slot(block, luks, i, oldpw, scratch.p, readfunc, opaque, errp);
            if (r < 0) {
                goto out;
            }
            match[i] = r > 0;
            nmatch += r > 0;
        }
        if (nmatch == 0) {
            error_setg(errp, "No keyslots match given (old) password for erase operation");
            goto out;
        }
        // If three slots are active and two match, 2 differs from 3 and one slot survives, so the
        // erase goes ahead. If all three match, FORCE is required.
        if (!force && nmatch == active_slots(h)) {
            error_setg(errp, "All the active keyslots match the (old) password that was given "
                             "and erasing them will erase all the data in the image "
                             "irreversibly - refusing operation");
            goto out;
        }
        for (size_t i = 0; i < LUKS_NUM_SLOTS; i++) {
            // The first failure ends the loop: slots already erased stay erased, and later matches
            // stay active.
            if (match[i] && erase_key(block, luks, unsigned(i), writefunc, opaque, errp) < 0) {
                error_prepend(errp, "Failed to erase keyslot %zu: ", i);
                goto out;
            }
        }
        ret = 0;
    } else {
        error_setg(errp, "To erase keyslot(s), either explicit keyslot index or the password "
                         "currently contained in them must be given");
    }
out:
    zcrypto_secret_free_str(oldpw);
    return ret;
}

int luks_amend(ZCryptoBlock *block, ZCryptoBlockReadFunc *readfunc,
               ZCryptoBlockWriteFunc *writefunc, void *opaque, ZCryptoBlockAmendOptions *options,
               bool force, Error **errp)
{
    LUKSState *luks = state_of(block);
    const ZCryptoBlockAmendOptionsLUKS &o = options->u.luks;
    // Any state other than active is handled as an erase request.
    if (o.state == ZCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE) {
        return amend_add(block, luks, readfunc, writefunc, opaque, o, force, errp);
    }
    return amend_erase(block, luks, readfunc, writefunc, opaque, o, force, errp);
}

int luks_get_info(ZCryptoBlock *block, ZCryptoBlockInfo *info, Error **)
{
    // Reads the stored state without I/O and without keys, so it also works on a volume opened
    // with NO_IO. The string and the list allocated here pass to INFO's owner.
    LUKSState *luks = state_of(block);
    const LUKSHeader &h = luks->header;
    ZCryptoBlockInfoLUKS &i = info->u.luks;
    i.cipher_alg = luks->cipher_alg;
    i.cipher_mode = luks->cipher_mode;
    i.ivgen_alg = luks->ivgen_alg;
    if (luks->ivgen_alg == ZCRYPTO_IV_GEN_ALGO_ESSIV) {
        i.has_ivgen_hash_alg = true;
        i.ivgen_hash_alg = luks->ivgen_hash_alg;
    }
    i.hash_alg = luks->hash_alg;
    i.detached_header = block->detached_header;
    i.payload_offset = int64_t(block->payload_offset);
    i.master_key_iters = h.master_key_iterations;
    // The uuid is not tested for a NUL when the header is read, so the copy is limited to the
    // 40-byte field; g_strndup adds a terminator.
    i.uuid = g_strndup(reinterpret_cast<const char *>(h.uuid), sizeof(h.uuid));
    // Points at the link to fill next, so nodes are appended in slot order, and the zeroed next
    // field of the last node ends the list.
    ZCryptoBlockInfoLUKSSlotList **tail = &i.slots;
    for (const LUKSKeySlot &s : h.key_slots) {
        auto *slot = g_new0(ZCryptoBlockInfoLUKSSlot, 1);
        slot->active = s.active == LUKS_SLOT_ACTIVE;
        // Iterations and stripes are reported for active slots alone; the offset below is given
        // for free ones too.
        if (slot->active) {
            slot->has_iters = slot->has_stripes = true;
            slot->iters = s.iterations;
            slot->stripes = s.stripes;
        }
        slot->key_offset = int64_t(s.key_offset_sector) * LUKS_SECTOR;
        auto *node = g_new0(ZCryptoBlockInfoLUKSSlotList, 1);
        node->value = slot;
        *tail = node;
        tail = &node->next;
    }
    return 0;
}

void luks_cleanup(ZCryptoBlock *block)
{
    // Frees the state and leaves block->opaque as it is. A null state, as left by a failed open or
    // create, is skipped.
    LUKSState *luks = state_of(block);
    if (luks) {
        g_free(luks->secret);
        memset(luks, 0, sizeof(*luks));
        g_free(luks);
    }
}

int luks_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    // Works in place on whole 512-byte sectors: offset 1024 with length 512 passes, while offset
    // 100 stops the program. The block must have been keyed, which an open with NO_IO does not do.
    assert(offset % LUKS_SECTOR == 0 && len % LUKS_SECTOR == 0);
    return zcrypto_block_encrypt_helper(block, LUKS_SECTOR, offset, buf, len, errp);
}

int luks_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    // The same alignment rule and sector size as in luks_encrypt, so both number the sectors
    // alike.
    assert(offset % LUKS_SECTOR == 0 && len % LUKS_SECTOR == 0);
    return zcrypto_block_decrypt_helper(block, LUKS_SECTOR, offset, buf, len, errp);
}

bool luks_has_format(const uint8_t *buf, size_t len)
{
    // The length test comes first, so the eight bytes read here are there. The version is built
    // from two big-endian bytes, 0 and 1 giving 1, and needs neither alignment nor the full
    // header.
    return len >= 8 && !memcmp(buf, luks_magic, sizeof(luks_magic)) &&
           ((buf[6] << 8) | buf[7]) == LUKS_VERSION;
}

} // namespace

// Filled by position, so the order of the functions must follow the member order of
// ZCryptoBlockDriver.
const ZCryptoBlockDriver zcrypto_block_driver_luks = {
    luks_open,    luks_create,  luks_amend,   luks_get_info,
    luks_cleanup, luks_encrypt, luks_decrypt, luks_has_format,
};
