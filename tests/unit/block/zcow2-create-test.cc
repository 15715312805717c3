// zcow2 image creation and resize over real host files, checked by the
// independent image reader (tests/functional/zcow2img.py): the structured
// and flat creation paths with their validation texts, the size
// calculations, preallocation, growing and shrinking, and the backing
// file change.
#include "zcow2-file-test.h"

#include "block/block-drivers.h"
#include "util/module.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

namespace
{

// Adds no members to its base. The separate type gives these tests a suite name of their own,
// since gtest names a TEST_F suite after its fixture class.
class Zcow2Create : public Zcow2FileTest
{
};

// With just a size given, the rest must come out as defaults: version 3, 2^16 = 65536-byte
// clusters and counts of 2^4 = 16 bits. The offsets follow from the cluster size: the refcount
// table at 65536 is cluster 1 and the L1 table at 196608 is cluster 3, which is also the last one
// used. One L1 entry is enough for 1 MiB, because an L2 table of 8192 eight-byte entries maps 512
// MiB.
TEST_F(Zcow2Create, DefaultsAsTheReaderSeesThem)
{
    std::string img = tmp("a.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    EXPECT_EQ(info(img, "d['version'], d['cluster_bits'], d['refcount_order'], d['compression'], "
                        "d['incompatible'], d['compatible'], d['autoclear'], d['size'], "
                        "d['header_length'], d['refcount_table_offset'], d['counts'][:3]"),
              "3 16 4 0 0 0 0 1048576 112 65536 [1, 1, 1]");
    // Header, reftable and the one refblock, then the L1 table of the resize.
    EXPECT_EQ(info(img, "d['l1_offset'], d['l1_size'], d['last_used_cluster']"), "196608 1 3");
    EXPECT_TRUE(recount_clean(img));
}

// The expected columns hold exponents and bit masks, not the option values. Cluster size 4096
// shows as 12 and 2097152 as 21; count widths of 1, 8 and 64 bits show as orders 0, 3 and 6. Zstd
// gives compression 1 and sets incompatible bit 3 (8), extended L2 entries set incompatible bit 4
// (16), and lazy refcounts set compatible bit 0 (1).
TEST_F(Zcow2Create, FeatureBitsAndOptions)
{
    struct Row {
        Options opts;
        std::string expect; // version cluster_bits order compression incompat compat autoclear
    } rows[] = {
        {{{"size", "1048576"}, {"version", "v2"}}, "2 16 4 0 0 0 0"},
        {{{"size", "1048576"}, {"cluster-size", "4096"}, {"refcount-bits", "8"},
          {"compression-type", "zstd"}},
         "3 12 3 1 8 0 0"},
        {{{"size", "1048576"}, {"extended-l2", "on"}, {"cluster-size", "2097152"}},
         "3 21 4 0 16 0 0"},
        {{{"size", "1048576"}, {"lazy-refcounts", "on"}, {"refcount-bits", "64"}},
         "3 16 6 0 0 1 0"},
        {{{"size", "1048576"}, {"refcount-bits", "1"}, {"cluster-size", "512"}},
         "3 9 0 0 0 0 0"},
    };
    for (const Row &r : rows) {
        std::string img = tmp("f.zcow2");
        ASSERT_EQ(create(img, r.opts), "");
        EXPECT_EQ(info(img, "d['version'], d['cluster_bits'], d['refcount_order'], "
                            "d['compression'], d['incompatible'], d['compatible'], d['autoclear']"),
                  r.expect);
        EXPECT_TRUE(recount_clean(img));
        // The driver itself reads it back.
        BlockBackend *blk = open_blk(img);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_getlength(blk), 1048576);
        blk_unref(blk);
    }
}

// The texts are compared whole, so rewording a message or changing which check fires first breaks
// a row. The numeric rows sit on different sides of a rule: cluster size 3000 is within 512 to
// 2048k but no power of two, count width 3 is no power of two either, and 128 is one but exceeds
// 64.
TEST_F(Zcow2Create, ValidationMessages)
{
    struct Row {
        Options opts;
        std::string error;
    } rows[] = {
        {{{"size", "1000"}}, "Image size must be a multiple of 512 bytes"},
        {{{"size", "1048576"}, {"version", "v2"}, {"extended-l2", "on"}},
         "Extended L2 entries are only supported with compatibility level 1.1 and above (use "
         "version=v3 or greater)"},
        {{{"size", "1048576"}, {"cluster-size", "3000"}},
         "Cluster size must be a power of two between 512 and 2048k"},
        {{{"size", "1048576"}, {"backing-file", "b.img"}, {"preallocation", "metadata"}},
         "Backing file and preallocation can only be used at the same time if extended_l2 is on"},
        {{{"size", "1048576"}, {"backing-fmt", "raw"}},
         "Backing format cannot be used without backing file"},
        {{{"size", "1048576"}, {"version", "v2"}, {"lazy-refcounts", "on"}},
         "Lazy refcounts only supported with compatibility level 1.1 and above (use version=v3 "
         "or greater)"},
        {{{"size", "1048576"}, {"refcount-bits", "0"}},
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {{{"size", "1048576"}, {"refcount-bits", "3"}},
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {{{"size", "1048576"}, {"refcount-bits", "128"}},
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {{{"size", "1048576"}, {"version", "v2"}, {"refcount-bits", "8"}},
         "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
         "version=v3 or greater)"},
        {{{"size", "1048576"}, {"data-file-raw", "on"}}, "data-file-raw requires data-file"},
        {{{"size", "1048576"}, {"data-file-raw", "on"}, {"data-file", "target"},
          {"backing-file", "b.img"}},
         "Backing file and data-file-raw cannot be used at the same time"},
        {{{"size", "1048576"}, {"version", "v2"}, {"data-file", "target"}},
         "External data files are only supported with compatibility level 1.1 and above (use "
         "version=v3 or greater)"},
        {{{"size", "1048576"}, {"version", "v2"}, {"compression-type", "zstd"}},
         "Non-zlib compression type is only supported with compatibility level 1.1 and above "
         "(use version=v3 or greater)"},
        {{{"size", "1048576"}, {"encrypt.format", "luks"}},
         "Parameter 'encrypt.key-secret' is required for cipher"},
        {{{"size", "1048576"}, {"data-file", "nosuchnode"}},
         "Cannot find device='nosuchnode' nor node-name='nosuchnode'"},
    };
    for (const Row &r : rows) {
        // Starts at 0 so that the check for a negative value below also proves that the failing
        // creation stored its error code here, besides giving the right text.
        int ret = 0;
        std::string img = tmp("v.zcow2");
        EXPECT_EQ(create(img, r.opts, &ret), r.error);
        EXPECT_LT(ret, 0);
    }
}

// Here the options come as one string, with names such as compat and cluster_size in place of
// version and cluster-size. compat=0.10 means version 2 and compat=1.1 means version 3. The two
// creation paths also differ in rounding, where 1000 bytes become 2 * 512 = 1024, and in what a
// failure leaves on disk.
TEST_F(Zcow2Create, FlatPath)
{
    std::string img = tmp("flat.zcow2");
    // Rounded up to whole sectors here, refused by the structured path.
    ASSERT_EQ(create_flat(img, "size=1000,compat=0.10"), "");
    EXPECT_EQ(info(img, "d['version'], d['size']"), "2 1024");
    ASSERT_EQ(create_flat(img, "size=1M,compat=1.1,encryption=off,cluster_size=4k"), "");
    EXPECT_EQ(info(img, "d['version'], d['cluster_bits']"), "3 12");

    // A failure deletes the file it created.
    std::string gone = tmp("gone.zcow2");
    EXPECT_EQ(create_flat(gone, "size=1M,cluster_size=3000"),
              "Cluster size must be a power of two between 512 and 2048k");
    // A length of -1 stands for a file that does not exist. The same path serves all three failing
    // calls, so a file left behind by one of them would show up in the check after it.
    EXPECT_EQ(file_length(gone), -1);
    EXPECT_EQ(create_flat(gone, "size=1M,keep_data_file=on"),
              "Must not use 'keep_data_file=on' without 'data_file'");
    EXPECT_EQ(file_length(gone), -1);
    EXPECT_EQ(create_flat(gone, "size=1M,encryption=on"),
              "Parameter 'encrypt.key-secret' is required for cipher");
    EXPECT_EQ(file_length(gone), -1);

    // A structured failure after the header was written keeps the file.
    std::string kept = tmp("kept.zcow2");
    int ret = 0;
    // The 1100-byte backing name passes the option checks and fails only when it is assigned, by
    // which time the image has its header. That is why the file must still be there and readable
    // as version 3, unlike the failures above.
    EXPECT_EQ(create(kept, {{"size", "1048576"}, {"backing-file", std::string(1100, 'b')}}, &ret),
              "Could not assign backing file '" + std::string(1100, 'b') +
                  "' with format '': File name too long");
    EXPECT_EQ(ret, -ENAMETOOLONG);
    EXPECT_GT(file_length(kept), 0);
    EXPECT_EQ(info(kept, "d['version']"), "3");
}

// The legacy AES method: the header says method 1 and the image stays
// consistent; its data is encrypted by guest offset, so the plain bytes
// are nowhere in the file.  A system emulator refuses to open such an
// image, which is where its creation ends there.
TEST_F(Zcow2Create, LegacyAesMethod)
{
    // Registers the object types. This has to come before the next line, which creates an object
    // of type secret by its type name.
    module_call_init(MODULE_INIT_ZOM);
    ASSERT_TRUE(user_creatable_add_from_str("secret,id=aeskey,data=zcow2 aes password", &error_abort));
    // The structured path calls this method "zcow", while the flat path near the end of the test
    // calls it "aes". Both must lead to crypt_method 1 in the header.
    const Options aes = {{"size", "1048576"}, {"encrypt.format", "zcow"},
                         {"encrypt.key-secret", "aeskey"}};
    std::string img = tmp("aes.zcow2");
    ASSERT_EQ(create(img, aes), "");
    EXPECT_EQ(info(img, "d['crypt_method'], d['crypto']"), "1 None");
    EXPECT_TRUE(recount_clean(img));

    std::string why;
    // Opening without the key secret has to fail at open time with a clear text, not later at the
    // first read. The result is expected to be null, so there is no node to release.
    BlockDriverState *bs = open_options(
        {{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", img}},
        BDRV_OPEN_READ_WRITE, &why);
    EXPECT_EQ(bs, nullptr);
    EXPECT_EQ(why, "Parameter 'encrypt.key-secret' is required for cipher");
    BlockBackend *blk = open_backend({{"driver", "zcow2"},
                                      {"file.driver", "file"},
                                      {"file.filename", img},
                                      {"encrypt.key-secret", "aeskey"}},
                                     nullptr, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data(4096, 0);
    memcpy(data.data(), "PLAINTEXT-MARKER-PLAINTEXT-MARKER", 33);
    // The write covers bytes 2560 to 6655, which are guest sectors 5 to 12. Starting away from
    // sector 0 makes a cipher that counts sectors from the start of the request, not from the
    // start of the disk, give different bytes. The marker fills the first 33 bytes and the rest is
    // zeros.
    ASSERT_EQ(blk_pwrite(blk, 5 * 512, (int64_t)data.size(), data.data(), 0), 0);
    blk_unref(blk);
    // The backend is released first so that the data has reached the file. grep -c prints 0 but
    // exits with status 1 when nothing matches, and "|| true" turns that into a success for the
    // shell.
    EXPECT_EQ(sh("grep -c PLAINTEXT-MARKER " + img + " || true"), "0");
    // The clusters hold OpenSSL's AES-128-CBC of each guest sector under
    // the password's first 16 bytes, with the guest sector number as IV.
    {
        std::string plain = tmp("plain.bin"), flat = tmp("flat.bin");
        FILE *f = fopen(plain.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
        // The reader copies the clusters without decrypting them, so flat.bin holds ciphertext at
        // guest offsets while plain.bin holds the plain data from offset 0. Guest sector 6 is
        // therefore sector 6 of one file and sector 1 of the other.
        sh(zcow2img + "flatten " + img + " " + flat);
        const std::string key = "7a636f7732206165732070617373776f"; // "zcow2 aes passwo"
        // These are the first, second and last sectors written. Sectors 6 and 12 hold the same
        // plain zeros, so their ciphertexts can differ only through the IV. The IV is the sector
        // number in little-endian order, padded to 16 bytes: sector 12 gives "0c" and 30 zero
        // digits. The one-digit lookup works for sectors below 16, which all three are.
        for (int sector : {5, 6, 12}) {
            std::string n = std::to_string(sector), skip = std::to_string(sector - 5);
            std::string iv = sector < 16 ? "0" + std::string(1, "0123456789abcdef"[sector]) : "";
            iv += std::string(30, '0');
            std::string theirs = sh("dd if=" + plain + " bs=512 skip=" + skip +
                                    " count=1 status=none | openssl enc -aes-128-cbc -nopad -K " +
                                    key + " -iv " + iv + " | od -An -v -tx1 | tr -d ' \\n'");
            std::string ours = sh("dd if=" + flat + " bs=512 skip=" + n +
                                  " count=1 status=none | od -An -v -tx1 | tr -d ' \\n'");
            // 512 bytes make 1024 hex digits. Without this check two empty outputs, say from
            // failed commands, would compare equal and the test would pass without having compared
            // anything.
            EXPECT_EQ(ours.size(), 1024u);
            EXPECT_EQ(ours, theirs) << "sector " << sector;
        }
    }
    // A fresh open has to derive the same key and IVs again, so reading the data back shows that
    // decryption matches what an earlier open encrypted.
    blk = open_backend({{"driver", "zcow2"},
                        {"file.driver", "file"},
                        {"file.filename", img},
                        {"encrypt.key-secret", "aeskey"}},
                       nullptr, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(blk_pread(blk, 5 * 512, (int64_t)back.size(), back.data(), 0), 0);
    EXPECT_EQ(back, data);
    blk_unref(blk);
    EXPECT_TRUE(recount_clean(img));

    // Without a key secret neither path leaves an image behind.
    std::string none = tmp("nokey.zcow2");
    EXPECT_EQ(create_flat(none, "size=1M,encrypt.format=aes"),
              "Parameter 'encrypt.key-secret' is required for cipher");
    EXPECT_EQ(file_length(none), -1);
    EXPECT_EQ(create_flat(none, "size=1M,encrypt.format=aes,encrypt.key-secret=aeskey"), "");
    EXPECT_EQ(info(none, "d['crypt_method']"), "1");

    // With the system emulator's driver list in force.
    auto refused = [&] {
        // The driver list is emptied and built again under the whitelist. This is process-wide
        // state, but the lambda runs in the child process of the death test, so the drivers of the
        // tests that follow stay as they were.
        ZLIST_INIT(&bdrv_drivers);
        bdrv_init_with_whitelist();
        std::string sys = tmp("sys.zcow2");
        int ret = 0;
        std::string err = create(sys, aes, &ret);
        // The child can report its results to the parent only through stderr and its exit status,
        // so they are joined into one line for the pattern below. It expects the error text, -5
        // (EIO), crypt method 1 and a matching recount: the creation fails at the open, after a
        // consistent image has been written.
        fprintf(stderr, "%s|%d|%s|%s\n", err.c_str(), ret,
                info(sys, "d['crypt_method']").c_str(), recount_clean(sys) ? "clean" : "unclean");
        exit(0);
    };
    EXPECT_EXIT(refused(), testing::ExitedWithCode(0),
                "Use of AES-CBC encrypted zcow2 images is no longer supported in system "
                "emulators\\|-5\\|1\\|clean\n$");
    // The secret hangs off the process-wide object root, not off the fixture. Left there, it would
    // outlive this test and make a second creation under the same id fail.
    object_unparent(object_resolve_path_component(object_get_objects_root(), "aeskey"));
}

// Incompatible bit 2 (4) marks the external data file and autoclear bit 1 (2) marks it as raw. At
// the default 64 KiB clusters, 4 MiB are 64 clusters, hence the 64 allocated L2 entries.
TEST_F(Zcow2Create, ExternalDataFile)
{
    std::string img = tmp("d.zcow2"), data = tmp("d.raw");
    // data_file_raw without preallocation maps every cluster.
    ASSERT_EQ(create_flat(img, "size=4M,data_file=" + data + ",data_file_raw=on"), "");
    EXPECT_EQ(info(img, "d['incompatible'], d['autoclear'], d['data_file'] == '" + data +
                            "', d['l2_entries'] >= 64, d['l2_allocated'] == 64"),
              "4 2 True True True");
    EXPECT_EQ(file_length(data), 4 << 20);

    std::string kept = tmp("k.raw");
    make_file(kept, 4 << 20);
    // The checksum is taken before any creation names this file and compared after each of the
    // three attempts. Both the refused calls and the accepted one must leave the existing contents
    // alone.
    std::string sum = sh("sha256sum " + kept);
    EXPECT_EQ(create_flat(img, "size=4M,data_file=" + kept + ",keep_data_file=on,preallocation=full"),
              "Preallocating more than only metadata would overwrite the external data file's "
              "content and is therefore incompatible with 'keep_data_file=on'");
    // The path held the image created at the top of the test. After the refused call nothing is
    // left there, so a failed creation over an existing image does not bring the old one back.
    EXPECT_EQ(file_length(img), -1);
    EXPECT_EQ(sh("sha256sum " + kept), sum);
    EXPECT_EQ(create_flat(img, "size=4M,data_file=" + kept + ",keep_data_file=on"),
              "'keep_data_file=on' requires 'preallocation=metadata' or 'data_file_raw=on', or "
              "the file contents will not be visible");
    EXPECT_EQ(sh("sha256sum " + kept), sum);
    // data_file_raw=on is what makes keep_data_file acceptable here: it maps all clusters onto the
    // data file, so the kept contents are visible in the guest disk, which the flattened copy then
    // confirms.
    ASSERT_EQ(create_flat(img, "size=4M,data_file=" + kept + ",keep_data_file=on,data_file_raw=on"),
              "");
    EXPECT_EQ(sh("sha256sum " + kept), sum);
    // The raw contents show through the image.
    std::string flat = tmp("d.flat");
    sh(zcow2img + "flatten " + img + " " + flat);
    EXPECT_EQ(sh("sha256sum < " + flat), sh("sha256sum < " + kept));
}

TEST_F(Zcow2Create, Sizes)
{
    // One cluster to count still needs one refcount block and one table cluster, and the block has
    // ample room to count both of them, so the result is two clusters whether the fourth argument
    // is set or not.
    EXPECT_EQ(zcow2_refcount_metadata_size(1, 65536, 4, false, nullptr), 2 * 65536);
    EXPECT_EQ(zcow2_refcount_metadata_size(1, 65536, 4, true, nullptr), 2 * 65536);
    uint64_t blocks = 0;
    // 2^20 clusters of 512 bytes at 1 bit: 4096 entries a block, 64 a
    // table cluster; 257 blocks and 5 table clusters cover themselves.
    EXPECT_EQ(zcow2_refcount_metadata_size(1 << 20, 512, 0, false, &blocks), 262 * 512);
    EXPECT_EQ(blocks, 257u);

    struct Row {
        int64_t size;
        size_t cluster;
        int order;
        bool extl2;
        int64_t expect;
    } rows[] = {
        {INT64_C(1) << 30, 65536, 4, false, (INT64_C(1) << 30) + 393216},
        {INT64_C(1) << 30, 65536, 4, true, (INT64_C(1) << 30) + 524288},
        {1000, 65536, 4, false, 65536 * 6},
    };
    // The overhead is counted in clusters. For 1 GiB there are 16384 data clusters, whose 8-byte
    // entries fill 2 L2 tables; with a header, an L1 table and 2 refcount clusters that is 6 *
    // 65536 = 393216. Extended entries take 16 bytes, so 4 L2 tables and 8 clusters in all. The
    // 1000-byte disk rounds up to 1 data cluster, plus header, L1, L2 and 2 refcount clusters.
    for (const Row &r : rows) {
        EXPECT_EQ(zcow2_calc_prealloc_size(r.size, r.cluster, r.order, r.extl2), r.expect)
            << r.size << " " << r.cluster;
    }

    // Runs the size calculation on an option string, without a source image. On success the caller
    // owns the returned info and must free it with zapi_free_BlockMeasureInfo; on failure the
    // result is null and *why holds the text.
    auto measure = [](const std::string &options, std::string *why) {
        ZuvoOpts *opts = zuvo_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        BlockMeasureInfo *info = zcow2_measure(opts, nullptr, &err);
        zuvo_opts_del(opts);
        *why = take_error(err);
        return info;
    };
    std::string why;
    // With 512-byte clusters an L2 table maps 32 KiB, so 1 TiB would take 2^25 L1 entries, a 256
    // MiB table and far over the 32 MiB limit. With 4 KiB clusters a table maps 2 MiB, and 2^19
    // entries fit in 4 MiB.
    EXPECT_EQ(measure("size=1T,cluster_size=512", &why), nullptr);
    EXPECT_EQ(why, "The image size is too large (try using a larger cluster size)");
    BlockMeasureInfo *mi = measure("size=1T,cluster_size=4k", &why);
    ASSERT_NE(mi, nullptr) << why;
    EXPECT_EQ(mi->fully_allocated, zcow2_calc_prealloc_size(INT64_C(1) << 40, 4096, 4, false));
    // Without preallocation the required size is just the metadata, so the 1 TiB of guest data is
    // subtracted. For the "full" and "falloc" modes below both figures are equal, since the data
    // clusters exist from the start.
    EXPECT_EQ(mi->required, mi->fully_allocated - (INT64_C(1) << 40));
    EXPECT_FALSE(mi->has_bitmaps);
    zapi_free_BlockMeasureInfo(mi);
    EXPECT_EQ(measure("size=1M,compat=0.9", &why), nullptr);
    EXPECT_EQ(why, "Invalid compatibility level: '0.9'");
    EXPECT_EQ(measure("size=1M,compat=0.10,refcount_bits=8", &why), nullptr);
    EXPECT_EQ(why, "Different refcount widths than 16 bits require compatibility level 1.1 or "
                   "above (use compat=1.1 or greater)");

    // A "full" or "falloc" image has the length measurement predicts and is
    // allocated, over the host file driver and the test protocol alike.
    std::string img = tmp("full.zcow2");
    ASSERT_EQ(create_flat(img, "size=64M,preallocation=full"), "");
    // Checks allocated space, not the length, because a sparse file could have the right length
    // with nothing stored. The "metadata" case at the end relies on the same difference: all 1024
    // clusters are mapped, yet less than 4 MiB may be allocated.
    EXPECT_GE(file_allocated(img), 64 << 20);
    EXPECT_TRUE(recount_clean(img));
    for (const auto &[mode, protocol] :
         {std::pair{"full", "zcow2-host"}, std::pair{"falloc", "zcow2-host"},
          std::pair{"full", "file"}, std::pair{"falloc", "file"}}) {
        ASSERT_EQ(create(img, {{"size", "67108864"}, {"preallocation", mode}}, nullptr, protocol),
                  "")
            << mode << " " << protocol;
        mi = measure(std::string("size=64M,preallocation=") + mode, &why);
        ASSERT_NE(mi, nullptr);
        EXPECT_EQ(file_length(img), mi->fully_allocated) << mode;
        EXPECT_EQ(mi->required, mi->fully_allocated);
        EXPECT_GE(file_allocated(img), 64 << 20) << mode;
        zapi_free_BlockMeasureInfo(mi);
        EXPECT_EQ(info(img, "d['l2_allocated']"), "1024");
        EXPECT_TRUE(recount_clean(img));
    }

    // "metadata" maps every cluster but stores no data.
    ASSERT_EQ(create_flat(img, "size=64M,preallocation=metadata"), "");
    EXPECT_LT(file_allocated(img), 4 << 20);
    EXPECT_EQ(info(img, "d['l2_allocated']"), "1024");
    EXPECT_TRUE(recount_clean(img));
}

TEST_F(Zcow2Create, GrowReadsZerosOverTheBacking)
{
    // A backing file with data everywhere.
    std::string base = tmp("base.raw");
    sh("truncate -s 2G " + base);
    std::vector<uint8_t> ones(65536 * 3, 0xee);
    // Mode "r+b" keeps the 2 GiB length set by truncate; "wb" would cut the file to zero. The
    // first block of 0xee runs from 64 KiB before the 1 GiB mark to 128 KiB after it, so there is
    // backing data on both sides of the old image end.
    FILE *f = fopen(base.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (int64_t at : {(INT64_C(1) << 30) - 65536, (INT64_C(3) << 29)}) {
        fseeko(f, at, SEEK_SET);
        fwrite(ones.data(), 1, ones.size(), f);
    }
    fclose(f);

    struct Row {
        int64_t old_size;
        bool zero_write;
    } rows[] = {{INT64_C(1) << 30, true}, {(INT64_C(1) << 30) + 512, true}};
    // Growing exposes backing data that lay past the old end, and the zero-write flag demands that
    // it reads as zeros. The second row ends 512 bytes into a cluster, so that cluster is split:
    // in the 128 KiB read at 1 GiB - 64 KiB, the first 66048 bytes are still 0xee and the rest
    // must be 0.
    for (const Row &r : rows) {
        std::string img = tmp("g.zcow2");
        ASSERT_EQ(create(img, {{"size", std::to_string(r.old_size)}, {"backing-file", base},
                               {"backing-fmt", "raw"}}),
                  "");
        BlockBackend *blk = open_blk(img);
        ASSERT_NE(blk, nullptr);
        int ret = 0;
        EXPECT_EQ(truncate(blk, INT64_C(2) << 30, PREALLOC_MODE_OFF,
                           r.zero_write ? BDRV_REQ_ZERO_WRITE : (BdrvRequestFlags)0, &ret),
                  "");
        EXPECT_EQ(blk_getlength(blk), INT64_C(2) << 30);
        std::vector<uint8_t> got(65536 * 2);
        ASSERT_EQ(blk_pread(blk, (INT64_C(1) << 30) - 65536, got.size(), got.data(), 0), 0);
        for (size_t i = 0; i < got.size(); i++) {
            int64_t at = (INT64_C(1) << 30) - 65536 + (int64_t)i;
            uint8_t want = at < r.old_size || !r.zero_write ? 0xee : 0;
            ASSERT_EQ(got[i], want) << "byte " << at;
        }
        ASSERT_EQ(blk_pread(blk, INT64_C(3) << 29, 4096, got.data(), 0), 0);
        EXPECT_EQ(got[0], r.zero_write ? 0 : 0xee);
        blk_unref(blk);
        EXPECT_EQ(info(img, "d['size']"), std::to_string(INT64_C(2) << 30));
        EXPECT_TRUE(recount_clean(img));
    }
}

TEST_F(Zcow2Create, FullGrowAndShrink)
{
    std::string img = tmp("s.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    // Opened over the test protocol, which is what lets the injected truncate failure below reach
    // this image's file.
    BlockBackend *blk = open_blk(img, BDRV_OPEN_READ_WRITE, "zcow2-host");
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data(65536, 0x42);
    ASSERT_EQ(blk_pwrite(blk, 0, data.size(), data.data(), 0), 0);
    // The reader opens the host file by itself, next to the running driver, so cached metadata has
    // to be flushed before each info or recount call or it would report a stale state.
    ASSERT_EQ(blk_flush(blk), 0);
    int64_t last = std::stoll(info(img, "d['last_used_cluster']"));
    int64_t length = file_length(img);

    // A failing file resize gives the new data clusters back.
    zcow2_mem().failures.push_back({"truncate", img, 1, ENOSPC});
    int ret = 0;
    // The injected failure hits a single truncate, as the same grow succeeds further down. After
    // it the size must still be 1 MiB with just the one written cluster mapped, and the recount
    // must find no leaked clusters.
    EXPECT_EQ(truncate(blk, 2 << 20, PREALLOC_MODE_FULL, (BdrvRequestFlags)0, &ret),
              "Failed to resize underlying file: Injected truncate failure: No space left on "
              "device");
    EXPECT_EQ(ret, -ENOSPC);
    ASSERT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(info(img, "d['size'], d['l2_allocated']"), "1048576 1");
    EXPECT_TRUE(recount_clean(img));

    // Going from 1 MiB to 2 MiB adds 16 clusters of 64 KiB, which are L2 entries 16 to 31. The
    // reader expression masks the flag bits off those entries to get host offsets, then checks
    // that they are consecutive and that the file ends right after the last.
    EXPECT_EQ(truncate(blk, 2 << 20, PREALLOC_MODE_FULL), "");
    ASSERT_EQ(blk_flush(blk), 0);
    // The sixteen new data clusters follow the last used cluster in order.
    // The sixteen new data clusters lie in order after everything else,
    // at the end of the file.
    EXPECT_EQ(info(img, "(lambda h: h == list(range(h[0], h[0] + 16 * 65536, 65536)) and h[0] > " +
                            std::to_string(last * 65536) +
                            " and d['file_length'] == h[-1] + 65536)([e & 0xfffffffffe00 for e, b "
                            "in __import__('zcow2img').Reader('" + img + "').l2(0)[16:32]])"),
              "True");
    EXPECT_GE(file_allocated(img), length + (1 << 20));
    EXPECT_TRUE(recount_clean(img));
    std::vector<uint8_t> got(2 << 20);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i], i < data.size() ? 0x42 : 0) << "byte " << i;
    }

    // Both calls ask for a smaller size and must be refused: the first because it combines
    // shrinking with preallocation, the second because 1000 is not a multiple of 512.
    EXPECT_EQ(truncate(blk, 1 << 20, PREALLOC_MODE_METADATA, (BdrvRequestFlags)0, &ret),
              "Preallocation can't be used for shrinking an image");
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(truncate(blk, 1000, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, &ret),
              "The new size must be a multiple of 512");
    blk_unref(blk);
}

TEST_F(Zcow2Create, ShrinkDropsRefblocksAndTail)
{
    // 512-byte clusters with 16-bit counts: one refblock covers 128 KiB.
    std::string img = tmp("shrink.zcow2");
    ASSERT_EQ(create(img, {{"size", std::to_string(2 << 20)}, {"cluster-size", "512"}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data(2 << 20);
    for (size_t i = 0; i < data.size(); i++) {
        // The cluster number is added in because i alone repeats every 256 bytes, which would make
        // all 512-byte clusters identical. Byte 0 is 0 and byte 512 is 1, so a cluster mapped to
        // its neighbour's place is noticed.
        data[i] = (uint8_t)(i / 512 + i);
    }
    ASSERT_EQ(blk_pwrite(blk, 0, data.size(), data.data(), 0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    // Counts the nonzero refcount table entries, each naming one block. 2 MiB of data at 128 KiB a
    // block needs at least 16 of them, and dropping half the data must bring the number down.
    int blocks_before = std::stoi(info(img, "sum(1 for e in __import__('zcow2img').Reader('" + img +
                                                "').reftable() if e)"));
    EXPECT_EQ(truncate(blk, 1 << 20, PREALLOC_MODE_OFF), "");
    ASSERT_EQ(blk_flush(blk), 0);
    std::vector<uint8_t> got(1 << 20);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    blk_unref(blk);

    // The file must end exactly after its last used cluster, so the shrink has to cut the freed
    // tail off the host file as well as lower the counts.
    EXPECT_EQ(info(img, "d['size'], d['file_length'] == (d['last_used_cluster'] + 1) * 512"),
              "1048576 True");
    int blocks_after = std::stoi(info(img, "sum(1 for e in __import__('zcow2img').Reader('" + img +
                                               "').reftable() if e)"));
    EXPECT_LT(blocks_after, blocks_before);
    // Every entry left names a block that counts something besides itself.
    EXPECT_TRUE(recount_clean(img));
    std::string flat = tmp("shrink.raw"), want = tmp("shrink.want");
    sh(zcow2img + "flatten " + img + " " + flat);
    data.resize(1 << 20);
    zcow2_test_write(want, data);
    EXPECT_EQ(sh("sha256sum < " + flat), sh("sha256sum < " + want));
}

TEST_F(Zcow2Create, BackingNameIsCut)
{
    std::string img = tmp("b.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    std::string name(300, 'n');
    // The block layer refuses a name its node fields cannot hold...
    EXPECT_EQ(bdrv_change_backing_file(bs, name.c_str(), "raw", false), -ENAMETOOLONG);
    // ... the driver itself records what the node holds.
    auto change = [&](const char *file, const char *fmt) {
        return zcow2_run_in_coroutine([&] {
            // The driver function is called here without the block layer around it, so the test
            // itself provides what that layer would: a coroutine to run in and the graph read lock
            // held across the call.
            bdrv_graph_co_rdlock();
            int r = zcow2_co_change_backing_file(bs, file, fmt);
            bdrv_graph_co_rdunlock();
            return r;
        });
    };
    EXPECT_EQ(change(std::string(1024, 'n').c_str(), nullptr), -EINVAL);
    EXPECT_EQ(change(name.c_str(), "raw"), 0);
    EXPECT_EQ(strlen(bs->backing_file), 259u);
    EXPECT_STREQ(bs->backing_format, "raw");
    blk_unref(blk);
    EXPECT_EQ(info(img, "len(d['backing']), d['backing_format']"), "259 raw");
}

} // namespace

namespace
{

// The generic creation entry: a zcow2 image over a raw backing file takes
// the backing file's size, records its name and format, and reads as it.
TEST_F(Zcow2Create, ImageCreationEntryWithABackingFile)
{
    std::string base = tmp("base.raw"), img = tmp("top.zcow2");
    make_file(base, 3 << 20);
    Error *err = nullptr;
    // These options show up below as cluster_bits 14, since 2^14 = 16384, and as incompatible bit
    // 4 (16). The size is passed as UINT64_MAX, meaning not given, so it is taken from the backing
    // file: 3 MiB = 3145728 bytes.
    g_autofree char *options = g_strdup("cluster_size=16384,extended_l2=on");
    testing::internal::CaptureStdout();
    bdrv_img_create(img.c_str(), "zcow2", base.c_str(), "raw", options, UINT64_MAX, 0, true,
                    &err);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(take_error(err), "");
    EXPECT_EQ(info(img, "d['size'], d['backing'] == '" + base + "', d['backing_format'], "
                        "d['cluster_bits'], d['incompatible']"),
              "3145728 True raw 14 16");
    EXPECT_TRUE(recount_clean(img));
    std::string flat = tmp("top.flat");
    sh(zcow2img + "flatten " + img + " " + flat);
    EXPECT_EQ(sh("sha256sum < " + flat), sh("sha256sum < " + base));

    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> got(8192);
    // 16384 * 100 / 3 is 546133 in integer arithmetic, a byte offset that is not on a sector
    // boundary. It lies 5461 bytes into cluster 33, and the 8192 bytes read stay within that
    // cluster. The image has no data of its own, so they must come from the backing file at the
    // same offset.
    ASSERT_EQ(blk_pread(blk, 16384 * 100 / 3, got.size(), got.data(), 0), 0);
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i], pattern(16384 * 100 / 3 + i)) << i;
    }
    blk_unref(blk);
}

} // namespace
