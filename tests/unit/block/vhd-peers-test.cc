// Images this driver makes, read by programs that read VHD and VHDX on
// their own: libvhdi's vhdiinfo (type and media size) and vhdimount (the
// disk's content, over FUSE), and 7-Zip's extraction. A peer that is not
// installed, or FUSE that cannot be used, skips its part.
#include "vhdx-test.h"

#include <sys/wait.h>

namespace
{

class VhdPeers : public VhdxTest
{
  protected:
    static bool have(const char *prog)
    {
        return system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
    }
    // The disk content as 7-Zip extracts it from IMG, or empty.
    static std::vector<uint8_t> seven_zip(const std::string &img)
    {
        std::string dir = tmp("7z-out");
        sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && 7zz x -y -o'" + dir + "' '" + img +
           "' >/dev/null 2>&1");
        std::string file = sh("ls '" + dir + "' | head -1");
        std::vector<uint8_t> out =
            file.empty() ? std::vector<uint8_t>() : read_bytes(dir + "/" + file);
        sh("rm -rf '" + dir + "'");
        return out;
    }
    // The disk content as vhdimount exposes it, or empty when FUSE is not
    // usable here.
    static std::vector<uint8_t> vhdi_mount(const std::string &img)
    {
        std::string dir = tmp("vhdi-mnt");
        sh("mkdir -p '" + dir + "'");
        std::string r = sh("vhdimount '" + img + "' '" + dir + "' >/dev/null 2>&1 && echo ok");
        std::vector<uint8_t> out;
        if (r == "ok") {
            out = read_bytes(dir + "/vhdi1");
            sh("fusermount -u '" + dir + "' 2>/dev/null || umount '" + dir + "'");
        }
        sh("rmdir '" + dir + "'");
        return out;
    }
    void check(const std::string &img, const std::vector<uint8_t> &raw, const char *type,
               const char *format)
    {
        if (have("vhdiinfo")) {
            std::string info = sh("vhdiinfo '" + img + "'");
            EXPECT_NE(info.find(format), std::string::npos) << img << "\n" << info;
            EXPECT_NE(info.find(type), std::string::npos) << img << "\n" << info;
            EXPECT_NE(info.find("(" + std::to_string(raw.size()) + " bytes)"), std::string::npos)
                << img << "\n"
                << info;
        }
        if (have("vhdimount")) {
            std::vector<uint8_t> m = vhdi_mount(img);
            if (!m.empty()) {
                EXPECT_TRUE(m == raw) << img << " through vhdimount";
            }
        }
        if (have("7zz")) {
            std::vector<uint8_t> z = seven_zip(img);
            EXPECT_TRUE(z == raw) << img << " through 7zz (" << z.size() << " bytes)";
        }
    }
    // Creates IMG with DRIVER's option string, fills the whole disk with
    // random data through the driver, and returns the data.
    std::vector<uint8_t> make(const std::string &img, const char *driver, const std::string &opts,
                              unsigned seed)
    {
        std::string err =
            !strcmp(driver, "vpc") ? create_vpc_flat(img, opts) : create_vhdx_flat(img, opts);
        EXPECT_EQ(err, "") << opts;
        BlockBackend *blk = open_blk(on_file(img, driver));
        if (!blk) {
            return {};
        }
        std::vector<uint8_t> raw = random_bytes((size_t)blk_getlength(blk), seed);
        // A hole of zeros in the middle stays unallocated in dynamic images.
        if (raw.size() > (2 << 20)) {
            std::fill(raw.begin() + (1 << 20), raw.begin() + (2 << 20), 0);
            EXPECT_EQ(blk_pwrite(blk, 0, 1 << 20, raw.data(), 0), 0);
            EXPECT_EQ(blk_pwrite(blk, 2 << 20, (int64_t)raw.size() - (2 << 20),
                                 raw.data() + (2 << 20), 0),
                      0);
        } else {
            EXPECT_EQ(blk_pwrite(blk, 0, (int64_t)raw.size(), raw.data(), 0), 0);
        }
        blk_unref(blk);
        return raw;
    }
};

} // namespace

TEST_F(VhdPeers, ImagesMadeHereReadOutside)
{
    if (!have("vhdiinfo") && !have("7zz")) {
        GTEST_SKIP() << "neither vhdiinfo nor 7zz is installed";
    }
    struct Row {
        const char *driver;
        const char *opts;
        const char *type;
        const char *format;
    };
    Row rows[] = {
        {"vpc", "size=3M", "Dynamic", "VHD"},
        {"vpc", "size=3M,subformat=fixed", "Fixed", "VHD"},
        {"vhdx", "size=3M,block_size=1M", "Dynamic", "VHDX"},
        {"vhdx", "size=3M,block_size=8M", "Dynamic", "VHDX"},
        {"vhdx", "size=3M,block_size=32M", "Dynamic", "VHDX"},
        {"vhdx", "size=3M,block_size=1M,subformat=fixed", "Fixed", "VHDX"},
        {"vhdx", "size=3M,block_size=8M,subformat=fixed", "Fixed", "VHDX"},
        {"vhdx", "size=3M,block_size=32M,subformat=fixed,block_state_zero=off", "Fixed", "VHDX"},
    };
    std::string img = tmp("peer.img");
    unsigned seed = 1;
    for (const Row &r : rows) {
        std::vector<uint8_t> raw = make(img, r.driver, r.opts, seed++);
        check(img, raw, r.type, r.format);
        if (getenv("VHD_PEERS_KEEP")) {
            sh(std::string("cp '") + img + "' '" + getenv("VHD_PEERS_KEEP") + "/" +
               std::to_string(seed) + ".img'");
        }
    }
    unlink(img.c_str());
}

// Images built on the test side from the formats' published layout, with
// data: the peers accept them and see the model, and so does this driver.
// The VHDX one has a pending log (a table sector in a data descriptor, a
// zero descriptor, an older entry in a second sequence), which a writable
// open replays; the peers then read the replayed model.
TEST_F(VhdPeers, ImagesMadeOutsideReadHere)
{
    if (!have("vhdiinfo")) {
        GTEST_SKIP() << "vhdiinfo is not installed";
    }
    std::string img = tmp("outside.img");
    // VHD: 6 MiB over blocks 0 and 2 (block 1 unallocated).
    {
        VhdDynSpec d;
        d.footer.creator_app = "win ";
        d.footer.current_size = 6 << 20;
        d.bat = {4, 0xFFFFFFFF, 4 + (512 + (2 << 20)) / 512};
        std::vector<uint8_t> b = vhd_dynamic(d);
        std::vector<uint8_t> model(6 << 20);
        std::vector<uint8_t> data = random_bytes(2 << 20, 9);
        for (int blk : {0, 2}) {
            size_t bitmap = (size_t)d.bat[blk] * 512;
            std::fill(b.begin() + bitmap, b.begin() + bitmap + 512, 0xff);
            std::copy(data.begin(), data.end(), b.begin() + bitmap + 512);
            std::copy(data.begin(), data.end(), model.begin() + (size_t)blk * (2 << 20));
        }
        write_bytes(img, b);
        check(img, model, "Dynamic", "VHD");
        BlockBackend *blk = open_blk(on_file(img, "vpc"));
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> back(model.size());
        ASSERT_EQ(blk_pread(blk, 0, (int64_t)back.size(), back.data(), 0), 0);
        EXPECT_TRUE(back == model);
        blk_unref(blk);
    }
    // VHDX with a pending log.
    {
        VhdxSpec s;
        s.size = 3 << 20;
        s.file_size = 7 * vMiB;
        s.bat[0] = (4 * vMiB) | 6;
        s.log_guid = guid("11111111-2222-3333-4444-555555555555");
        std::vector<uint8_t> data = random_bytes(3 << 20, 11);
        // The table sector as the log leaves it: blocks 0 to 2 present.
        std::vector<uint8_t> table(4096);
        for (int i = 0; i < 3; i++) {
            put_le(table, (size_t)i * 8, ((4 + (uint64_t)i) * vMiB) | 6, 8);
        }
        VhdxLogEntry old_entry;
        old_entry.seq = 3;
        old_entry.log_guid = guid("66666666-7777-8888-9999-AAAAAAAAAAAA");
        old_entry.descs = {{true, 4 * vMiB, vMiB, {}}};
        VhdxLogEntry a;
        a.seq = 10;
        a.at = 65536;
        a.log_guid = s.log_guid;
        a.descs = {{false, 2 * vMiB, 0, table}, {true, 4 * vMiB + 8192, 8192, {}}};
        VhdxLogEntry b2;
        b2.seq = 11;
        b2.at = 65536 + 8192;
        b2.log_guid = s.log_guid;
        b2.descs = {{true, 5 * vMiB, 4096, {}}};
        VhdxLogEntry older_seq;
        older_seq.seq = 4;
        older_seq.at = 0;
        older_seq.log_guid = s.log_guid;
        older_seq.descs = {{true, 6 * vMiB, vMiB, {}}};
        old_entry.at = 32768;
        s.log = {old_entry, a, b2, older_seq};
        std::vector<uint8_t> b = vhdx_image(s);
        std::copy(data.begin(), data.end(), b.begin() + 4 * vMiB);
        std::vector<uint8_t> model = data;
        std::fill(model.begin() + 8192, model.begin() + 16384, 0);
        std::fill(model.begin() + vMiB, model.begin() + vMiB + 4096, 0);
        write_bytes(img, b);
        BlockBackend *blk = open_blk(on_file(img, "vhdx"));
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> back(model.size());
        ASSERT_EQ(blk_pread(blk, 0, (int64_t)back.size(), back.data(), 0), 0);
        EXPECT_TRUE(back == model);
        blk_unref(blk);
        check(img, model, "Dynamic", "VHDX");
    }
    unlink(img.c_str());
}

// 4 GiB images made here (VHD dynamic at its CHS size, VHDX dynamic with
// 32 MiB blocks and fixed with 8 MiB blocks), written at a few places:
// vhdiinfo names the size, and vhdimount reads the written pieces and the
// zeros between them.
TEST_F(VhdPeers, LargeImagesMadeHere)
{
    if (!have("vhdiinfo")) {
        GTEST_SKIP() << "vhdiinfo is not installed";
    }
    struct Row {
        const char *driver;
        const char *opts;
        uint64_t size;
    };
    Row rows[] = {
        {"vpc", "size=4G", 8389584ULL * 512},
        {"vhdx", "size=4G,block_size=32M", 4ULL << 30},
        {"vhdx", "size=4G,block_size=8M,subformat=fixed", 4ULL << 30},
    };
    std::string img = tmp("large.img");
    for (const Row &r : rows) {
        std::string err =
            !strcmp(r.driver, "vpc") ? create_vpc_flat(img, r.opts) : create_vhdx_flat(img, r.opts);
        ASSERT_EQ(err, "") << r.opts;
        BlockBackend *blk = open_blk(on_file(img, r.driver));
        ASSERT_NE(blk, nullptr);
        ASSERT_EQ((uint64_t)blk_getlength(blk), r.size) << r.opts;
        std::vector<uint8_t> piece = random_bytes(1 << 20, 17);
        const uint64_t at[] = {0, r.size / 2 + 4096, r.size - (1 << 20)};
        for (uint64_t a : at) {
            ASSERT_EQ(blk_pwrite(blk, (int64_t)a, 1 << 20, piece.data(), 0), 0) << r.opts;
        }
        blk_unref(blk);
        std::string info = sh("vhdiinfo '" + img + "'");
        EXPECT_NE(info.find("(" + std::to_string(r.size) + " bytes)"), std::string::npos)
            << r.opts << "\n"
            << info;
        if (!have("vhdimount") || access("/dev/fuse", W_OK)) {
            continue;
        }
        std::string dir = tmp("vhdi-large");
        sh("mkdir -p '" + dir + "'");
        if (sh("vhdimount '" + img + "' '" + dir + "' >/dev/null 2>&1 && echo ok") != "ok") {
            sh("rmdir '" + dir + "'");
            continue;
        }
        FILE *f = fopen((dir + "/vhdi1").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> back(1 << 20);
        for (uint64_t a : at) {
            ASSERT_EQ(fseeko(f, (off_t)a, SEEK_SET), 0);
            ASSERT_EQ(fread(back.data(), 1, back.size(), f), back.size());
            EXPECT_TRUE(back == piece) << r.opts << " at " << a;
        }
        ASSERT_EQ(fseeko(f, (off_t)(r.size / 4), SEEK_SET), 0);
        ASSERT_EQ(fread(back.data(), 1, back.size(), f), back.size());
        EXPECT_TRUE(back == std::vector<uint8_t>(1 << 20, 0)) << r.opts;
        fclose(f);
        sh("umount '" + dir + "'; rmdir '" + dir + "'");
    }
    unlink(img.c_str());
}
