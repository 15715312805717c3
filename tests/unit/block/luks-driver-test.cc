// The "luks" format over host files: volumes created here read back and
// pass cryptsetup's checks, requests of several 1 MiB steps land at their
// own sectors (checked by decrypting the file with OpenSSL), the size and
// truncate rules, measuring, detached headers, and key slots changed here
// and by cryptsetup.
#include "zcow2-file-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/crypto.h"
#include "block/debug-drivers.h"
#include "block/zcow2.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/json-parser.h"
#include "zapi/zapi-visit-block-core.h"
#include "zom/object_interfaces.h"

#include <fstream>

namespace
{

// OpenSSL (python3-cryptography) decryption of aes-xts-plain64 sectors of
// a file: COUNT bytes at FILE_OFFSET, tweaks from SECTOR on.
const char decrypt_script[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
path, key, off, count, sector = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
data = open(path, "rb").read()[off:off + count]
out = b"".join(Cipher(algorithms.AES(key), modes.XTS((sector + i).to_bytes(16, "little"))).decryptor().update(data[i * 512:(i + 1) * 512]) for i in range(len(data) // 512))
sys.stdout.write(out.hex())
)";

// Makes a repeatable pattern. The last term adds 7 per 512-byte sector, so sectors fewer than 256
// apart differ and a mixed-up sector is noticed. With seed 1, byte 0 is 17 and byte 512 is 24.
std::vector<uint8_t> bytes_of(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = uint8_t((i * 131 + seed * 17 + (i >> 9) * 7) & 0xff);
    }
    return v;
}

// Gives two lower-case digits per byte, as Python's hex() does, so the result compares directly
// with the script's output: the byte 10 becomes "0a".
std::string hexof(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Keeps two passphrases, each both as a secret object for the driver and as a key file for
// cryptsetup, so that either side can check what the other wrote. Images live in files and are
// closed before an outside tool changes them.
class LuksDriver : public Zcow2FileTest
{
  protected:
    // keys is only a prefix: the key files are this path followed by sec0, sec1 or new.
    std::string img, keys;
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        // Added to the base drivers; blkdebug serves the test that makes one write fail.
        bdrv_register(&bdrv_crypto_luks);
        bdrv_register(&bdrv_blkdebug);
    }
    void SetUp() override
    {
        Zcow2FileTest::SetUp();
        // Registers the object types, which must be known before a secret can be created by its
        // type name.
        module_call_init(MODULE_INIT_ZOM);
        img = tmp("luks.img");
        keys = tmp("k");
        for (auto [id, pw] : {std::pair{"sec0", "first words"}, {"sec1", "second words"}}) {
            // The passphrase becomes part of a comma-separated option string, so it must not
            // contain a comma.
            std::string o = std::string("secret,id=") + id + ",data=" + pw;
            ASSERT_TRUE(user_creatable_add_from_str(o.c_str(), &error_abort));
            // No newline is written: cryptsetup takes the whole key file as the passphrase, so a
            // newline would make it differ from the secret.
            std::ofstream(keys + id, std::ios::binary) << pw;
        }
    }
    void TearDown() override
    {
        for (const char *id : {"sec0", "sec1"}) {
            // Looked up first, since SetUp may have stopped before both secrets existed. Removing
            // them frees the ids for the next test.
            if (Object *o = object_resolve_path_component(object_get_objects_root(), id)) {
                object_unparent(o);
            }
        }
        // Names files that only some tests create; -f keeps the missing ones from being an error.
        sh("rm -f " + img + " " + img + ".hdr " + keys + "sec0 " + keys + "sec1 " + keys + "new");
        Zcow2FileTest::TearDown();
    }
    // Returns the error text, empty on success. The 10 ms iteration time keeps key derivation
    // short, so that many slots can be made and tried quickly. Extra options follow the defaults.
    std::string create_luks(const std::string &path, uint64_t size, Options extra = {})
    {
        Options o = {{"key-secret", "sec0"}, {"size", std::to_string(size)}, {"iter-time", "10"}};
        o.insert(o.end(), extra.begin(), extra.end());
        return create_with("luks", bdrv_crypto_luks.bdrv_co_create, path, o);
    }
    // Returns null on failure, with the reason in WHY if given. On success the caller owns the
    // backend and releases it with blk_unref, which also closes the image.
    BlockBackend *open_luks(const char *secret, std::string *why = nullptr, Options extra = {})
    {
        Options o = {{"driver", "luks"},
                     {"key-secret", secret},
                     {"file.driver", "file"},
                     {"file.filename", img}};
        o.insert(o.end(), extra.begin(), extra.end());
        BlockDriverState *bs = open_options(o, BDRV_OPEN_READ_WRITE, why);
        if (!bs) {
            return nullptr;
        }
        BlockBackend *blk = blk_new_with_bs(
            bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL,
            &error_abort);
        // The backend holds its own reference, so the one from opening is dropped here; otherwise
        // the image would stay open after blk_unref.
        bdrv_unref(bs);
        return blk;
    }
    // Asks cryptsetup to try the passphrase without mapping a device. Its exit status becomes the
    // word "yes", so any failure, including a missing file, counts as a wrong passphrase.
    bool passphrase_ok(const std::string &keyfile, const std::string &header = "")
    {
        std::string hdr = header.empty() ? "" : " --header " + header;
        return sh("cryptsetup open --test-passphrase" + hdr + " --key-file " + keyfile + " " +
                  img + " >/dev/null 2>&1 && echo yes") == "yes";
    }
    // Cuts the key out of cryptsetup's dump: sed keeps the text from the label on, then drops the
    // label, and tr joins the spaced lines into one run of hex digits. It unlocks with sec0, so
    // that passphrase must still have a slot.
    std::string volume_key(const std::string &path)
    {
        return sh("cryptsetup luksDump -q --dump-volume-key --key-file " + keys + "sec0 " + path +
                  " | sed -n '/MK dump:/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'");
    }
    // Runs an amendment in the driver's three stages and returns the driver's result. The text of
    // a failure goes to ERROR, which ends up empty on success.
    int amend(BlockBackend *blk, const std::string &json, bool force, std::string *error)
    {
        ZObject *obj = zobject_from_json(json.c_str(), &error_abort);
        Visitor *v = zobject_input_visitor_new(obj);
        BlockdevAmendOptions *opts = nullptr;
        EXPECT_TRUE(visit_type_BlockdevAmendOptions(v, nullptr, &opts, &error_abort));
        visit_free(v);
        // The options built by the visitor stand alone, so the JSON object can go before they are
        // used.
        zobject_unref(obj);
        BlockDriverState *bs = blk_bs(blk);
        Error *err = nullptr;
        int ret = bs->drv->bdrv_amend_pre_run(bs, &err);
        // If preparation fails, both the amendment and the cleanup are skipped; once it has
        // succeeded, the cleanup runs whether or not the amendment worked.
        if (ret == 0) {
            // The amend callback is a coroutine function and cannot be called directly from the
            // test.
            ret = zcow2_run_in_coroutine(
                [&] { return bs->drv->bdrv_co_amend(bs, opts, force, &err); });
            bs->drv->bdrv_amend_clean(bs);
        }
        *error = take_error(err);
        zapi_free_BlockdevAmendOptions(opts);
        return ret;
    }
};

} // namespace

// Three MiB in one request: each 1 MiB step must be encrypted at its own
// guest sectors, which OpenSSL checks on the file with the volume key
// cryptsetup dumps; the data reads back through a fresh open.
TEST_F(LuksDriver, MultiStepRequestsUseTheirOwnSectors)
{
    const uint64_t size = 4 << 20;
    ASSERT_EQ(create_luks(img, size), "");
    EXPECT_TRUE(passphrase_ok(keys + "sec0"));
    EXPECT_FALSE(passphrase_ok(keys + "sec1"));
    std::string key = volume_key(img);
    ASSERT_EQ(key.size(), 128u); // aes-256-xts by default
    // The header takes 8 sectors and eight key slots of 504 sectors each: 8 + 8 * 504 = 4040
    // sectors, or 2068480 bytes, before the first guest byte.
    const uint64_t payload = 4040 * 512;
    EXPECT_EQ(file_length(img), off_t(payload + size));

    BlockBackend *blk = open_luks("sec0");
    ASSERT_TRUE(blk);
    EXPECT_EQ(blk_getlength(blk), int64_t(size));
    std::vector<uint8_t> data = bytes_of(3 << 20, 1);
    // Starts at guest sector 3, so the 1 MiB steps of the request do not fall on MiB borders of
    // the disk. A tweak counted from the wrong place would then show.
    const int64_t at = 512 * 3;
    ASSERT_EQ(blk_pwrite(blk, at, data.size(), data.data(), BdrvRequestFlags(0)), 0);
    // Closed before Python reads the file from outside.
    blk_unref(blk);

    for (uint64_t step : {0u, 1u, 2u}) {
        SCOPED_TRACE(step);
        // For step 0 this is 1536 + 1048576 - 1024 = 1049088, guest sector 2049. The last sectors
        // are taken because an error in counting within a step has added up by then.
        uint64_t guest = at + step * (1 << 20) + (1 << 20) - 1024; // the step's last sectors
        // The file offset includes the payload offset but the tweak does not: sectors are numbered
        // from the start of the guest disk.
        std::string got = sh("python3 -c '" + std::string(decrypt_script) + "' " + img + " " + key +
                             " " + std::to_string(payload + guest) + " 1024 " +
                             std::to_string(guest / 512));
        EXPECT_EQ(got, hexof(data.data() + (guest - at), 1024));
    }

    blk = open_luks("sec0");
    ASSERT_TRUE(blk);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(blk_pread(blk, at, back.size(), back.data(), BdrvRequestFlags(0)), 0);
    EXPECT_TRUE(back == data);
    blk_unref(blk);

    std::string why;
    EXPECT_EQ(open_luks("sec1", &why), nullptr);
    EXPECT_NE(why.find("Invalid password, cannot unlock any keyslot"), std::string::npos) << why;
    // The message may say that unlocking failed but must not contain the passphrase itself.
    EXPECT_EQ(why.find("second words"), std::string::npos);
}

// Reads decrypt in the caller's buffer: sectors split over the elements of
// a scattered buffer (and over a 1 MiB step's end) read back as written.
TEST_F(LuksDriver, ScatteredReadsDecryptSplitSectors)
{
    ASSERT_EQ(create_luks(img, 4 << 20), "");
    BlockBackend *blk = open_luks("sec0");
    ASSERT_TRUE(blk);
    std::vector<uint8_t> data = bytes_of(3 << 20, 5);
    ASSERT_EQ(blk_pwrite(blk, 0, data.size(), data.data(), BdrvRequestFlags(0)), 0);
    const size_t mib = 1 << 20;
    struct Case {
        int64_t at;
        std::vector<size_t> elems;
    };
    // Each list adds up to whole sectors inside the 3 MiB written. In the second, 100 + 412 bytes
    // make up one sector; the fourth has an empty element. The last two are 1 MiB + 1024 bytes
    // long, so they go past one step; in {mib - 100, 1124} the step's last sector has 412 bytes in
    // one element and 100 in the next.
    const Case cases[] = {
        {1024, {4096}},
        {1024, {100, 412, 512, 3072}},
        {512, {1, 1023, 7, 3065}},
        {0, {0, 2048, 511, 1, 1536}},
        {4096, {3000, 1096}},
        {0, {mib - 100, 1124}},
        {512, {300, mib - 300, 200, 7, 817}},
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        SCOPED_TRACE(c);
        size_t total = 0;
        for (size_t n : cases[c].elems) {
            total += n;
        }
        // Prefilled so that bytes the read does not reach stand out from the expected data.
        std::vector<uint8_t> back(total, 0xee);
        ZUVOIOVector qiov;
        zuvo_iovec_init(&qiov, int(cases[c].elems.size()));
        size_t at = 0;
        for (size_t n : cases[c].elems) {
            // The elements are neighbouring slices of one buffer, so the result can be compared in
            // one piece however it was split.
            zuvo_iovec_add(&qiov, back.data() + at, n);
            at += n;
        }
        ASSERT_EQ(blk_preadv(blk, cases[c].at, int64_t(total), &qiov, BdrvRequestFlags(0)), 0);
        zuvo_iovec_destroy(&qiov);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + cases[c].at));
    }
    blk_unref(blk);
}

// A step goes out in pieces: a failed write of a later piece fails the
// request, and writes elsewhere still pass.
TEST_F(LuksDriver, FailedPieceFailsTheWrite)
{
    ASSERT_EQ(create_luks(img, 4 << 20), "");
    const int64_t bad_guest_sector = 1200; // in the third quarter of the first MiB
    std::string why;
    // The fault layer sits between luks and the file, so it sees encrypted writes at file
    // positions. The guest sector is therefore moved by the header: 4040 + 1200 = 5240.
    BlockDriverState *bs = open_options(
        {{"driver", "luks"},
         {"key-secret", "sec0"},
         {"file.driver", "blkdebug"},
         {"file.image.driver", "file"},
         {"file.image.filename", img},
         {"file.inject-error.0.event", "none"},
         {"file.inject-error.0.iotype", "write"},
         {"file.inject-error.0.sector", std::to_string(4040 + bad_guest_sector)}},
        BDRV_OPEN_READ_WRITE, &why);
    ASSERT_TRUE(bs) << why;
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                        BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    std::vector<uint8_t> data = bytes_of(1 << 20, 3);
    EXPECT_EQ(blk_pwrite(blk, 0, data.size(), data.data(), BdrvRequestFlags(0)), -EIO);
    // Guest sectors 4096 to 6143 do not touch the bad one, so this also shows that the earlier
    // failure does not stick to the open image.
    EXPECT_EQ(blk_pwrite(blk, 2 << 20, data.size(), data.data(), BdrvRequestFlags(0)), 0);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(blk_pread(blk, 2 << 20, back.size(), back.data(), BdrvRequestFlags(0)), 0);
    EXPECT_TRUE(back == data);
    blk_unref(blk);
}

TEST_F(LuksDriver, SizeRules)
{
    ASSERT_EQ(create_luks(img, 1 << 20), "");
    BlockBackend *blk = open_luks("sec0");
    ASSERT_TRUE(blk);
    // The block layer bounds sizes below where the payload offset could
    // overflow, so the driver's own check is called directly.
    Error *err = nullptr;
    // Adding the payload offset of 2068480 bytes to INT64_MAX - 4096 would exceed 64 bits, so the
    // driver has to compare before it adds.
    int ret = zcow2_run_in_coroutine([&] {
        return bdrv_crypto_luks.bdrv_co_truncate(blk_bs(blk), INT64_MAX - 4096, false,
                                                 PREALLOC_MODE_OFF, BdrvRequestFlags(0), &err);
    });
    EXPECT_EQ(take_error(err), "The requested file size is too large");
    EXPECT_EQ(ret, -EFBIG);
    EXPECT_EQ(truncate(blk, 2 << 20, PREALLOC_MODE_OFF), "");
    EXPECT_EQ(blk_getlength(blk), 2 << 20);
    // The file grows with the guest size while the header keeps its place: 2068480 + 2097152 =
    // 4165632 bytes.
    EXPECT_EQ(file_length(img), off_t(4040 * 512 + (2 << 20)));
    blk_unref(blk);

    // A file cut inside the payload area has no length (-EIO), which the
    // open's size refresh reports.
    ASSERT_EQ(::truncate(img.c_str(), 1 << 20), 0);
    std::string why;
    EXPECT_EQ(open_luks("sec0", &why), nullptr);
    EXPECT_EQ(why, "Could not refresh total sector count: Input/output error");
}

TEST_F(LuksDriver, MeasureTakesTheInputLength)
{
    make_file(tmp("in.raw"), 3 << 20);
    // The input has 3 MiB while the options say 1 MiB, so the result shows which of the two is
    // used.
    BlockDriverState *in = open_options({{"driver", "file"}, {"filename", tmp("in.raw")}}, 0);
    ASSERT_TRUE(in);
    ZuvoOpts *opts = zuvo_opts_create(bdrv_crypto_luks.create_opts, nullptr, false, &error_abort);
    ASSERT_TRUE(zuvo_opts_do_parse(opts, "size=1M,key-secret=sec0,iter-time=10,cipher-alg=aes-128",
                                   nullptr, &error_abort));
    BlockMeasureInfo *m = bdrv_crypto_luks.bdrv_measure(opts, in, &error_abort);
    ASSERT_TRUE(m);
    // aes-128-xts: 32-byte keys, 256-sector slots, the payload at 2056.
    EXPECT_EQ(m->required, (3 << 20) + 2056 * 512);
    // The payload has one fixed place for each guest sector, so a full image needs no more than an
    // empty one.
    EXPECT_EQ(m->fully_allocated, m->required);
    zapi_free_BlockMeasureInfo(m);
    zuvo_opts_del(opts);
    bdrv_unref(in);
    sh("rm -f " + tmp("in.raw"));
}

TEST_F(LuksDriver, DetachedHeader)
{
    std::string hdr = img + ".hdr";
    make_file(hdr, 0);
    make_file(img, 0);
    // The header is handed to the creation by node name, so its node must be open beforehand. It
    // starts as an empty file and has to be allowed to grow.
    BlockDriverState *h = open_options(
        {{"driver", "file"}, {"filename", hdr}, {"node-name", "hdr"}},
        BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE);
    ASSERT_TRUE(h);
    ASSERT_EQ(create_with("luks", bdrv_crypto_luks.bdrv_co_create, img,
                          {{"key-secret", "sec0"},
                           {"size", "1048576"},
                           {"iter-time", "10"},
                           {"header", "hdr"}}),
              "");
    bdrv_unref(h);
    // The image holds the guest's bytes and no header, so its length is exactly the guest size.
    EXPECT_EQ(file_length(img), 1 << 20);
    EXPECT_NE(sh("cryptsetup luksDump " + hdr).find("Payload offset:\t0"), std::string::npos);
    EXPECT_TRUE(passphrase_ok(keys + "sec0", hdr));

    BlockBackend *blk = open_luks("sec0", nullptr,
                                  {{"header.driver", "file"}, {"header.filename", hdr}});
    ASSERT_TRUE(blk);
    EXPECT_EQ(blk_getlength(blk), 1 << 20);
    std::vector<uint8_t> data = bytes_of(8192, 5), back(8192);
    ASSERT_EQ(blk_pwrite(blk, 0, data.size(), data.data(), BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pread(blk, 0, back.size(), back.data(), BdrvRequestFlags(0)), 0);
    EXPECT_TRUE(back == data);
    blk_unref(blk);
    // The payload starts at the file's first byte.
    std::string key = volume_key(hdr);
    EXPECT_EQ(sh("python3 -c '" + std::string(decrypt_script) + "' " + img + " " + key +
                 " 0 512 0"),
              hexof(data.data(), 512));
}

// Slots added and erased here are honoured by cryptsetup, and the other
// way round; amending takes the file's write permission for itself.
TEST_F(LuksDriver, KeySlotsBothWays)
{
    ASSERT_EQ(create_luks(img, 1 << 20), "");
    BlockBackend *blk = open_luks("sec0");
    ASSERT_TRUE(blk);
    std::string err;
    // No slot is named, so the driver picks a free one. Slot 0 was filled at creation and the new
    // passphrase lands in slot 1, as the refusal further down confirms.
    EXPECT_EQ(amend(blk,
                    R"({"driver": "luks", "state": "active", "new-secret": "sec1",
                        "iter-time": 10})",
                    false, &err),
              0)
        << err;
    EXPECT_TRUE(passphrase_ok(keys + "sec0"));
    EXPECT_TRUE(passphrase_ok(keys + "sec1"));
    // Erases by passphrase: the slot that sec0 opens goes, and the one of sec1 stays.
    EXPECT_EQ(amend(blk, R"({"driver": "luks", "state": "inactive", "old-secret": "sec0"})", false,
                    &err),
              0)
        << err;
    EXPECT_FALSE(passphrase_ok(keys + "sec0"));
    EXPECT_TRUE(passphrase_ok(keys + "sec1"));
    // Slot 1 is now the only way to the volume key. Without force the driver refuses to erase it,
    // since the data could not be decrypted afterwards.
    EXPECT_EQ(amend(blk, R"({"driver": "luks", "state": "inactive", "keyslot": 1})", false, &err),
              -1);
    EXPECT_EQ(err, "Attempt to erase the only active keyslot 1 which will erase all the data in "
                   "the image irreversibly - refusing operation");

    // Another user writing the file: the amendment's exclusive write is
    // refused and nothing changes.
    BlockBackend *other = blk_new_with_bs(blk_bs(blk)->file->bs, BLK_PERM_WRITE, BLK_PERM_ALL,
                                          &error_abort);
    EXPECT_LT(amend(blk,
                    R"({"driver": "luks", "state": "active", "new-secret": "sec0",
                        "iter-time": 10})",
                    false, &err),
              0);
    EXPECT_NE(err, "");
    blk_unref(other);
    // sec0 was erased above, so it would open again only if the refused amendment had written a
    // slot after all.
    EXPECT_FALSE(passphrase_ok(keys + "sec0"));
    // Closed before cryptsetup rewrites the header, so that the next open reads the changed slots
    // from the file.
    blk_unref(blk);

    // cryptsetup adds a passphrase and kills slot 1: this build follows.
    std::ofstream(keys + "new", std::ios::binary) << "first words";
    // The new key file authorises killing slot 1, so adding it must come first. The "&&" chain
    // prints ok only if both commands succeeded.
    ASSERT_EQ(sh("cryptsetup luksAddKey -q --iter-time 10 --key-file " + keys + "sec1 " + img +
                 " " + keys + "new && cryptsetup luksKillSlot -q --key-file " + keys + "new " +
                 img + " 1 && echo ok"),
              "ok");
    blk = open_luks("sec0");
    EXPECT_TRUE(blk);
    blk_unref(blk);
    std::string why;
    EXPECT_EQ(open_luks("sec1", &why), nullptr);
    EXPECT_NE(why.find("Invalid password, cannot unlock any keyslot"), std::string::npos) << why;
}

TEST_F(LuksDriver, InformationListsEightSlots)
{
    ASSERT_EQ(create_luks(img, 1 << 20), "");
    BlockBackend *blk = open_luks("sec0");
    ASSERT_TRUE(blk);
    // The caller owns the result; the pointer taken from it below is valid only until it is freed.
    ImageInfoSpecific *spec =
        bdrv_crypto_luks.bdrv_get_specific_info(blk_bs(blk), &error_abort);
    ASSERT_TRUE(spec);
    ASSERT_EQ(spec->type, IMAGE_INFO_SPECIFIC_KIND_LUKS);
    ZCryptoBlockInfoLUKS *i = spec->u.luks.data;
    EXPECT_EQ(i->cipher_alg, ZCRYPTO_CIPHER_ALGO_AES_256);
    EXPECT_EQ(i->cipher_mode, ZCRYPTO_CIPHER_MODE_XTS);
    EXPECT_EQ(i->ivgen_alg, ZCRYPTO_IV_GEN_ALGO_PLAIN64);
    EXPECT_FALSE(i->has_ivgen_hash_alg);
    EXPECT_EQ(i->payload_offset, 4040 * 512);
    EXPECT_EQ(strlen(i->uuid), 36u);
    // Checked first so that a failing command with empty output is reported as such and not only
    // as a mismatch.
    EXPECT_NE(sh("cryptsetup luksUUID " + img), "");
    EXPECT_EQ(sh("cryptsetup luksUUID " + img), i->uuid);
    int n = 0;
    // Creation fills slot 0 only, so an iteration count exists there alone, while each slot has
    // its place in the header. Slot 1 starts at (8 + 504) * 512 = 262144 bytes.
    for (ZCryptoBlockInfoLUKSSlotList *s = i->slots; s; s = s->next, n++) {
        EXPECT_EQ(s->value->active, n == 0);
        EXPECT_EQ(s->value->has_iters, n == 0);
        EXPECT_EQ(s->value->key_offset, (8 + 504 * n) * 512);
    }
    EXPECT_EQ(n, 8);
    zapi_free_ImageInfoSpecific(spec);
    blk_unref(blk);
}

// zcow2 with LUKS encryption: created here, written, read back by a
// fresh open; the independent reader's view of the guest clusters holds
// none of the plaintext, the header passes the checks, and the size
// estimate reserves the LUKS header in whole clusters.
TEST_F(LuksDriver, EncryptedZcow2)
{
    ASSERT_EQ(create_with("zcow2", zcow2_co_create, img,
                          {{"size", "4194304"},
                           {"encrypt.format", "luks"},
                           {"encrypt.key-secret", "sec0"},
                           {"encrypt.iter-time", "10"}}),
              "");
    // The order matters: the secret is the second entry, which a later step replaces by index.
    Options zopts = {{"driver", "zcow2"},
                     {"encrypt.key-secret", "sec0"},
                     {"file.driver", "file"},
                     {"file.filename", img}};
    BlockDriverState *bs = open_options(zopts, BDRV_OPEN_READ_WRITE);
    ASSERT_TRUE(bs);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                        BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    std::vector<uint8_t> data(256 << 10);
    // The text is exactly 16 bytes, so it fills the buffer without gaps or a terminating zero, and
    // any cluster left unencrypted would contain it.
    for (size_t i = 0; i < data.size(); i += 16) {
        memcpy(data.data() + i, "guest-plain-text", 16);
    }
    // Starts one sector into the second 64 KiB cluster and ends one sector into the sixth, so the
    // first and last clusters are written only in part.
    ASSERT_EQ(blk_pwrite(blk, 65536 + 512, data.size(), data.data(), BdrvRequestFlags(0)), 0);
    blk_unref(blk);

    // A fresh open has to recover the volume key from the image's header, so the data cannot come
    // from the state of the first one.
    bs = open_options(zopts, BDRV_OPEN_READ_WRITE);
    ASSERT_TRUE(bs);
    blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(blk_pread(blk, 65536 + 512, back.size(), back.data(), BdrvRequestFlags(0)), 0);
    EXPECT_TRUE(back == data);
    ImageInfoSpecific *spec = bdrv_zcow2.bdrv_get_specific_info(blk_bs(blk), &error_abort);
    ASSERT_TRUE(spec && spec->u.zcow2.data->encrypt);
    EXPECT_EQ(spec->u.zcow2.data->encrypt->format, BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_LUKS);
    EXPECT_EQ(spec->u.zcow2.data->encrypt->u.luks.cipher_alg, ZCRYPTO_CIPHER_ALGO_AES_256);
    zapi_free_ImageInfoSpecific(spec);
    blk_unref(blk);

    std::string flat = tmp("flat.raw");
    // The independent reader copies the guest clusters without decrypting them, so the flat file
    // should hold ciphertext.
    EXPECT_EQ(sh(zcow2img + "flatten " + img + " " + flat + " && echo ok"), "ok");
    // For two files grep prints one "path:count" line each; joined by tr, the expected string says
    // that neither file contains the text.
    EXPECT_EQ(sh("grep -c guest-plain-text " + flat + " " + img + " | tr '\\n' ' '"),
              flat + ":0 " + img + ":0 ");
    EXPECT_TRUE(recount_clean(img));
    EXPECT_EQ(info(img, "d['crypt_method'], d['crypto']['offset'] > 0"), "2 True");
    sh("rm -f " + flat);

    std::string why;
    // Entry 1 is the passphrase secret; the other options stay as they were, so the failure comes
    // from the key alone.
    zopts[1].second = "sec1";
    EXPECT_EQ(open_options(zopts, BDRV_OPEN_READ_WRITE, &why), nullptr);
    EXPECT_NE(why.find("Invalid password, cannot unlock any keyslot"), std::string::npos) << why;

    ZuvoOpts *opts = zuvo_opts_create(bdrv_zcow2.create_opts, nullptr, false, &error_abort);
    ASSERT_TRUE(zuvo_opts_do_parse(
        opts, "size=1M,encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10", nullptr,
        &error_abort));
    // Without an input node, the guest size comes from the size option.
    BlockMeasureInfo *m = bdrv_zcow2.bdrv_measure(opts, nullptr, &error_abort);
    ASSERT_TRUE(m);
    // The 4040-sector header of aes-256-xts rounded up to 64 KiB clusters.
    EXPECT_GE(m->fully_allocated, int64_t(ROUND_UP(4040 * 512, 65536)) + (1 << 20));
    zapi_free_BlockMeasureInfo(m);
    zuvo_opts_del(opts);
}
