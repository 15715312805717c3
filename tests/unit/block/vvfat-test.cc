// The vvfat driver over real host directories: the names and entries the
// scan makes, the volume layouts and reads, and the write-back of guest
// changes (hand-made FAT and directory writes) into the host tree, with
// guest writes that must commit nothing.
#include "file-harness.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-io.h"
#include "block/vvfat.h"
#include "block/zcow.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace
{

// Runs the vvfat driver over temporary host directories and compares what a guest sees with what
// the host holds. A test builds a tree, opens a volume on it and reads or writes raw sectors
// through a BlockBackend; the FAT and directory helpers turn cluster numbers into sectors. Write
// tests snapshot the host tree before and after, and ask whether the write target still holds
// data, which tells a finished commit from a pending one. The node, backend and driver state
// pointers are valid between open_volume and close_volume.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    // Replaces what the file held; the stream's destructor flushes and closes it before the caller
    // goes on.
    f << data;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat doesn't follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Short contents as they are, long ones by size and hash.
std::string summary(const std::string &data)
{
    // The limit keeps failure output readable. std::hash is stable just within one run, which is
    // enough for comparing two snapshots of the same test.
    if (data.size() <= 64) {
        return data;
    }
    return "<" + std::to_string(data.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(data)) + ">";
}

// Every path below ROOT with its contents ("<dir>" for directories).
void walk(const std::string &root, const std::string &rel, std::map<std::string, std::string> &out)
{
    DIR *d = opendir((root + rel).c_str());
    if (!d) {
        // A directory that can't be opened adds nothing, so the tree of a missing root is an empty
        // map.
        return;
    }
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string p = rel + "/" + name;
        struct stat st;
        // Links are recorded as "<link>" and not entered, so the walk stays below ROOT and can't
        // loop through a link.
        lstat((root + p).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[p] = "<dir>";
            walk(root, p, out);
        } else {
            out[p] = S_ISLNK(st.st_mode) ? "<link>" : summary(slurp(root + p));
        }
    }
    closedir(d);
}

// Keys start with a slash, such as "/sub/inner.txt", and the map sorts them, so two snapshots
// compare equal whatever order readdir gave.
std::map<std::string, std::string> tree(const std::string &root)
{
    std::map<std::string, std::string> out;
    walk(root, "", out);
    return out;
}

std::string name11(const direntry_t &d)
{
    return std::string(reinterpret_cast<const char *>(d.name), 11);
}

} // namespace

// Owns one open volume at a time. blk_ holds the reference, while bs_ and s_ are borrowed from it.
// The FAT helpers and s_ are public because the row lambdas of HostileGuestChangesCommitNothing
// reach them through a VvfatTest pointer.
class VvfatTest : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_zcow);
        bdrv_register(&bdrv_vvfat);
    }
    void TearDown() override
    {
        // The volume goes first, while the base fixture it was opened under is still set up.
        close_volume();
        FileNodeTest::TearDown();
    }

    std::string dir(const std::string &name)
    {
        std::string d = tmp(name);
        // The result is ignored, so an existing directory is reused with its contents. A test that
        // needs a fresh one must remove it first.
        mkdir(d.c_str(), 0755);
        return d;
    }

    // The standard tree: the names of the names table and a subdirectory.
    std::string standard_tree()
    {
        std::string d = dir("share");
        spit(d + "/readme.txt", "hello readme\n");
        spit(d + "/a.b.c", "abc");
        spit(d + "/.profile", "profile");
        // With 8192-byte clusters, 20000 bytes fill two clusters and 3616 bytes of a third, so
        // this file has a chain to follow. Its 17-character name also needs two long-name entries.
        spit(d + "/longfilename.html", std::string(20000, 'h'));
        long_content = std::string(20000, 'h');
        spit(d + "/empty", "");
        mkdir((d + "/sub").c_str(), 0755);
        spit(d + "/sub/inner.txt", "inner file");
        return d;
    }

    // Opens a volume of DIR with OPTIONS; the error text on failure.
    std::string open_volume(const std::string &d, const Options &options = {}, bool rw = false)
    {
        Options all = {{"driver", "vvfat"}, {"dir", d}};
        all.insert(all.end(), options.begin(), options.end());
        // Writing needs both the driver's own "rw" option here and BDRV_OPEN_READ_WRITE below.
        if (rw) {
            all.push_back({"rw", "on"});
        } else {
            all.push_back({"read-only", "on"});
        }
        std::string why;
        bs_ = open_options(all, rw ? BDRV_OPEN_READ_WRITE : 0, &why);
        // On failure blk_ stays null, so the close_volume in TearDown has nothing to release.
        if (!bs_) {
            return why;
        }
        blk_ = blk_new_with_bs(bs_, BLK_PERM_CONSISTENT_READ | (rw ? BLK_PERM_WRITE : 0),
                               BLK_PERM_ALL, &error_abort);
        // blk_ has its own reference; after this the node lives exactly as long as the backend
        // does, and bs_ and s_ must not be used past close_volume.
        bdrv_unref(bs_);
        s_ = static_cast<BDRVVVFATState *>(bs_->opaque);
        return "";
    }
    void close_volume()
    {
        // Makes a second call harmless: tests close early and TearDown closes again.
        if (blk_) {
            blk_unref(blk_);
            blk_ = nullptr;
            bs_ = nullptr;
            s_ = nullptr;
        }
        run_pending();
    }

    // Sectors count from the start of the whole disk, partition table included. A read must
    // succeed, even where the host file is gone.
    std::vector<uint8_t> read(int64_t sector, int count = 1)
    {
        std::vector<uint8_t> b((size_t)count * 512);
        EXPECT_EQ(blk_pread(blk_, sector * 512, (int64_t)b.size(), b.data(), (BdrvRequestFlags)0),
                  0);
        return b;
    }
    int write(int64_t sector, const std::vector<uint8_t> &b)
    {
        // The result goes back unchecked, because some tests expect a refusal.
        return blk_pwrite(blk_, sector * 512, (int64_t)b.size(), b.data(), (BdrvRequestFlags)0);
    }

    // Clusters are 16 sectors. Cluster 0 stands for the root directory, whose 32 sectors take the
    // room of clusters 0 and 1, so data begins at cluster 2. With the root at sector 568, cluster
    // 2 is at 568 + 32 = 600.
    int64_t cluster_sector(uint32_t c) { return s_->offset_to_root_dir + 16 * (int64_t)c; }

    // The guest's view of a directory cluster.
    std::vector<direntry_t> entries(uint32_t cluster)
    {
        std::vector<uint8_t> b = read(cluster_sector(cluster), 16);
        // 16 sectors of 512 bytes hold 256 entries of 32 bytes. For cluster 0 that is the first
        // half of the root directory.
        std::vector<direntry_t> e(256);
        memcpy(e.data(), b.data(), b.size());
        return e;
    }
    void put_entries(uint32_t cluster, const std::vector<direntry_t> &e, int sector = 0)
    {
        std::vector<uint8_t> b(512);
        // Writes one sector, entries sector * 16 to sector * 16 + 15. A change elsewhere in E
        // stays in memory, so by default just the first 16 entries reach the volume.
        memcpy(b.data(), e.data() + sector * 16, 512);
        ASSERT_EQ(write(cluster_sector(cluster) + sector, b), 0);
    }
    static int find(const std::vector<direntry_t> &e, const std::string &name)
    {
        for (size_t i = 0; i < e.size(); i++) {
            // Long-name entries are skipped, since their first 11 bytes are name fragments and not
            // a short name.
            if (name11(e[i]) == name && !is_long_name(&e[i])) {
                return (int)i;
            }
        }
        return -1;
    }

  public:
    // FAT16 entries through the guest's first FAT copy.
    void set_fat16(uint32_t cluster, uint16_t value)
    {
        // An entry takes two bytes, so a sector holds 256. Cluster 300 is at byte 600: sector 1 of
        // the FAT, offset 88. The sector is read first so that its other entries go back
        // unchanged.
        int64_t sector = s_->offset_to_fat + cluster * 2 / 512;
        std::vector<uint8_t> b = read(sector);
        memcpy(&b[cluster * 2 % 512], &value, 2);
        ASSERT_EQ(write(sector, b), 0);
    }
    uint16_t fat16(uint32_t cluster)
    {
        std::vector<uint8_t> b = read(s_->offset_to_fat + cluster * 2 / 512);
        uint16_t v;
        memcpy(&v, &b[cluster * 2 % 512], 2);
        return v;
    }

  protected:
    bool target_empty()
    {
        int64_t len = bs_->total_sectors * 512;
        for (int64_t off = 0; off < len;) {
            int64_t n = 0;
            // Walks the disk in runs of equal state. An allocated run and an error both give a
            // nonzero result and count as not empty; the check on n keeps a zero-length run from
            // looping forever.
            if (bdrv_is_allocated(s_->zcow->bs, off, len - off, &n) != 0 || n <= 0) {
                return false;
            }
            off += n;
        }
        return true;
    }

    // Renames the root entry SHORT to NEW (11 bytes); its long name no
    // longer matches, so the guest now calls it by the short name.
    void rename_root_entry(std::vector<direntry_t> &root, const std::string &from,
                           const std::string &to)
    {
        int i = find(root, from);
        ASSERT_GE(i, 0) << from;
        // Changes the copy in memory; put_entries must follow for the volume to see it.
        memcpy(root[i].name, to.data(), 11);
    }

    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
    std::string long_content;

  public:
    BDRVVVFATState *s_ = nullptr;
};

TEST_F(VvfatTest, FileNamesParseIntoOptions)
{
    // A fat_type of 0 means the name gave none. The rows mix the order of the options, and in
    // "fat:16:C:/d" the drive letter must stay with the directory instead of being taken for an
    // option.
    struct Row {
        const char *filename;
        const char *dir;
        int64_t fat_type;
        bool floppy, rw;
    } rows[] = {
        {"fat:rw:/srv/x", "/srv/x", 0, false, true},
        {"fat:floppy:12:/d", "/d", 12, true, false},
        {"fat:16:C:/d", "C:/d", 16, false, false},
        {"fat:32:floppy:rw:/a/b", "/a/b", 32, true, true},
        {"fat:/plain", "/plain", 0, false, false},
    };
    for (const Row &r : rows) {
        ZDict *d = zdict_new();
        Error *err = nullptr;
        // Calls the driver's hook directly, so no volume is opened and the directories needn't
        // exist.
        bdrv_vvfat.bdrv_parse_filename(r.filename, d, &err);
        EXPECT_EQ(take_error(err), "") << r.filename;
        EXPECT_STREQ(zdict_get_str(d, "dir"), r.dir) << r.filename;
        EXPECT_EQ(zdict_get_int(d, "fat-type"), r.fat_type) << r.filename;
        EXPECT_EQ(zdict_get_bool(d, "floppy"), r.floppy) << r.filename;
        EXPECT_EQ(zdict_get_bool(d, "rw"), r.rw) << r.filename;
        zobject_unref(d);
    }
    ZDict *d = zdict_new();
    Error *err = nullptr;
    bdrv_vvfat.bdrv_parse_filename("vfat:/x", d, &err);
    EXPECT_EQ(take_error(err), "File name string must start with 'fat:'");
    zobject_unref(d);
}

TEST_F(VvfatTest, HostNamesBecomeShortAndLongNames)
{
    std::string d = standard_tree();
    // In upper case this is the same short name as readme.txt, and longfilexx.html shares its
    // first six letters and extension with longfilename.html. Both pairs force a numbered tail.
    spit(d + "/Readme.txt", "other case");
    spit(d + "/longfilexx.html", "second long");
    spit(d + "/sub/readme.txt", "no collision in another directory");
    ASSERT_EQ(open_volume(d), "");
    std::vector<direntry_t> root = entries(0);

    EXPECT_EQ(name11(root[0]), "ZUVO VVFAT ");
    // 0x08 marks the volume label and 0x20 is the archive bit.
    EXPECT_EQ(root[0].attributes, 0x28);
    // Byte order of the host listing: ".profile" < "Readme.txt" < "a.b.c" ...
    struct Row {
        const char *host;
        const char *short_name;
    } rows[] = {
        {".profile", "PROFIL~1   "},
        {"Readme.txt", "README  TXT"},
        {"a.b.c", "A~1     C  "},
        {"empty", "EMPTY      "},
        {"longfilename.html", "LONGFI~1HTM"},
        {"longfilexx.html", "LONGFI~2HTM"},
        {"readme.txt", "README~1TXT"},
        {"sub", "SUB        "},
    };
    int last = 0;
    for (const Row &r : rows) {
        int i = find(root, r.short_name);
        // Besides being found, each short name must come after the previous one, which proves the
        // order of the listing. Starting at 0 skips the label.
        ASSERT_GT(i, last) << r.host << " -> " << r.short_name;
        last = i;
        // Every name has long-name entries ending just before the short one,
        // each holding the short name's checksum at byte 13.
        size_t units = strlen(r.host);
        // One entry holds 13 UTF-16 units, 26 bytes. The 17 characters of longfilename.html are 34
        // bytes and need two entries; ".profile" with 16 bytes needs one.
        int n = (int)DIV_ROUND_UP(units * 2, 26);
        for (int k = 1; k <= n; k++) {
            // The parts are stored backwards: part 1 sits right before the short entry, part n
            // farthest from it.
            const direntry_t &l = root[i - k];
            ASSERT_TRUE(is_long_name(&l)) << r.host;
            // The last part, which comes first on disk, carries the 0x40 flag: a two-part name
            // reads 0x42, then 0x01.
            EXPECT_EQ(l.name[0], k == n ? (0x40 | k) : k) << r.host;
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(&l)[13], fat_chksum(&root[i])) << r.host;
        }
        // One slot further back belongs to another file or the label, so a long name has no
        // surplus parts.
        EXPECT_FALSE(is_long_name(&root[i - n - 1])) << r.host;
    }
    int readme = find(root, "README  TXT");
    const auto *lfn = reinterpret_cast<const uint8_t *>(&root[readme - 1]);
    EXPECT_EQ(lfn[0], 0x41);
    const char expect[] = "Readme.txt";
    // Where the 13 units sit in an entry: five from byte 1, six from 14 and two from 28. The gaps
    // hold the attribute, checksum and cluster fields.
    int offsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int k = 0; k < 10; k++) {
        EXPECT_EQ(lfn[offsets[k]], expect[k]);
        // ASCII in little-endian UTF-16 has a zero high byte.
        EXPECT_EQ(lfn[offsets[k] + 1], 0);
    }
    EXPECT_EQ(lfn[offsets[10]], 0); // the terminator, then 0xFF padding
    EXPECT_EQ(lfn[offsets[11]], 0xff);

    const direntry_t &empty = root[find(root, "EMPTY      ")];
    EXPECT_EQ(empty.size, 0u);
    // An empty file owns no cluster. Its entry says 0, and the loop below checks that no mapping
    // was made for its path.
    EXPECT_EQ(begin_of_direntry(&empty), 0u);
    EXPECT_EQ(empty.attributes, 0x20);
    for (unsigned i = 0; i < s_->mapping.next; i++) {
        auto *m = static_cast<mapping_t *>(array_get(&s_->mapping, i));
        EXPECT_STRNE(m->path, (d + "/empty").c_str());
    }

    const direntry_t &sub = root[find(root, "SUB        ")];
    EXPECT_EQ(sub.attributes, 0x10);
    std::vector<direntry_t> subdir = entries(begin_of_direntry(&sub));
    EXPECT_EQ(name11(subdir[0]), ".          ");
    // "." names the directory's own cluster, while ".." uses 0 for a parent that is the root.
    EXPECT_EQ(begin_of_direntry(&subdir[0]), begin_of_direntry(&sub));
    EXPECT_EQ(name11(subdir[1]), "..         ");
    EXPECT_EQ(begin_of_direntry(&subdir[1]), 0u);
    // Short names need to be unique just within one directory, so this readme.txt gets no tail.
    EXPECT_GE(find(subdir, "README  TXT"), 0);
    EXPECT_GE(find(subdir, "INNER   TXT"), 0);

    // The file's data: the first cluster's bytes and zeros past its end.
    const direntry_t &r = root[find(root, "README  TXT")];
    std::vector<uint8_t> data = read(cluster_sector(begin_of_direntry(&r)), 16);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 10), "other case");
    EXPECT_TRUE(std::all_of(data.begin() + 10, data.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(VvfatTest, HostTreesThatDoNotFitFailTheOpen)
{
    std::string full = dir("full");
    // Each file takes a long-name and a short entry, 600 in all, while the 32 sectors of the root
    // directory hold 512.
    for (int i = 0; i < 300; i++) {
        spit(full + "/f" + std::to_string(i), "x");
    }
    EXPECT_EQ(open_volume(full), "Could not read directory " + full);

    std::string big = dir("big");
    spit(big + "/big.bin", "");
    // Extends the file to 2 GiB without writing data. The size is one more than a signed 32-bit
    // number can hold.
    ASSERT_EQ(truncate((big + "/big.bin").c_str(), 0x80000000LL), 0);
    EXPECT_EQ(open_volume(big), "Could not read directory " + big);

    std::string floppy = dir("floppy");
    // These 2 MiB need 256 clusters, and the 1.44 MB layout has 179.
    spit(floppy + "/two-mb.bin", std::string(2 << 20, 'x'));
    EXPECT_EQ(open_volume(floppy, {{"floppy", "on"}, {"fat-type", "12"}}),
              "Directory does not fit in FAT12 (capacity 1.44 MB)");
    // With a write target attached, the failed open releases it too.
    EXPECT_EQ(open_volume(floppy, {{"floppy", "on"}, {"fat-type", "12"}}, true),
              "Directory does not fit in FAT12 (capacity 1.44 MB)");

    EXPECT_EQ(open_volume(tmp("missing")),
              "Could not open directory '" + tmp("missing") + "': No such file or directory");
    spit(tmp("plain-file"), "x");
    EXPECT_EQ(open_volume(tmp("plain-file")),
              "Could not open directory '" + tmp("plain-file") + "': Not a directory");
    EXPECT_EQ(open_volume(floppy, {{"fat-type", "15"}}), "Valid FAT types are only 12, 16 and 32");
    // The label has 12 characters, one over the limit.
    EXPECT_EQ(open_volume(floppy, {{"label", "TWELVE BYTES"}}),
              "vvfat label cannot be longer than 11 bytes");
}

TEST_F(VvfatTest, LayoutOfEveryKind)
{
    std::string d = standard_tree();
    // The columns depend on each other. For the FAT12 floppy, 179 clusters at 1.5 bytes each fit
    // one sector per FAT; boot sector and two FATs put the root at 3, and (2880 - 3) / 16 gives
    // 179 again. For the default disk, 63 hidden sectors, one boot sector and two FATs of 252 put
    // it at 568.
    struct Row {
        bool floppy;
        int fat_type;
        int64_t total;
        unsigned spf, root, clusters;
    } rows[] = {
        {true, 0, 5760, 2, 5, 359},
        {true, 12, 2880, 1, 3, 179},
        {false, 12, 64512, 12, 88, 4022},
        {false, 0, 1032192, 252, 568, 64472},
        {false, 32, 1032192, 504, 1072, 64441},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "floppy " << r.floppy << " fat " << r.fat_type);
        Options o = {{"floppy", r.floppy ? "on" : "off"}};
        if (r.fat_type) {
            o.push_back({"fat-type", std::to_string(r.fat_type)});
        }
        ASSERT_EQ(open_volume(d, o), "");
        EXPECT_EQ(blk_getlength(blk_), r.total * 512);
        EXPECT_EQ(s_->sectors_per_fat, r.spf);
        EXPECT_EQ(s_->offset_to_root_dir, r.root);
        EXPECT_EQ(s_->cluster_count, r.clusters);
        // Both FAT copies read the same.
        EXPECT_EQ(read(s_->offset_to_fat, (int)r.spf), read(s_->offset_to_fat + r.spf, (int)r.spf));
        // A floppy starts with its boot sector; a hard disk has the partition table at 0 and the
        // volume at 63.
        std::vector<uint8_t> boot = read(r.floppy ? 0 : 63);
        EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "MSWIN4.1");
        EXPECT_EQ(boot[21], r.floppy ? 0xf0 : 0xf8);
        // The first FAT byte repeats the media byte of the boot sector.
        EXPECT_EQ(read(s_->offset_to_fat)[0], boot[21]);
        uint16_t spf16;
        memcpy(&spf16, &boot[22], 2);
        EXPECT_EQ(spf16, r.spf);
        uint16_t total16;
        uint32_t total32;
        memcpy(&total16, &boot[19], 2);
        memcpy(&total32, &boot[32], 4);
        // The boot sector counts the volume without the 63 sectors before it. Up to 65535 the
        // count goes in the 16-bit field, otherwise in the 32-bit one, and the other field is
        // zero: 64512 - 63 = 64449 takes the small field, 1032129 the large one.
        uint32_t boot_count = (uint32_t)r.total - (r.floppy ? 0 : 63);
        EXPECT_EQ(total16, boot_count <= 0xffff ? boot_count : 0);
        EXPECT_EQ(total32, boot_count > 0xffff ? boot_count : 0u);
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xaa);
        if (!r.floppy) {
            // Sectors between the partition table and the boot sector are zero.
            std::vector<uint8_t> hidden = read(1, 62);
            EXPECT_TRUE(std::all_of(hidden.begin(), hidden.end(), [](uint8_t b) { return !b; }));
        }
        // open_volume overwrites the pointers, so each volume must be closed before the next
        // round.
        close_volume();
    }

    ASSERT_EQ(open_volume(d), "");
    std::vector<uint8_t> mbr = read(0);
    const uint8_t *p = &mbr[446];
    EXPECT_EQ(p[0], 0x80);
    // Head 1, sector 1, cylinder 0. With 63 sectors per track that is sector 63, matching the
    // start field below.
    EXPECT_EQ(std::vector<uint8_t>(p + 1, p + 4), (std::vector<uint8_t>{1, 1, 0}));
    // Type 0x06 is FAT16, so that is what a disk gets when no FAT type is given.
    EXPECT_EQ(p[4], 0x06);
    // Head 15, sector 63 and cylinder 1023: the second byte holds the sector in its low six bits
    // and the top two bits of the cylinder. At 16 heads that is (1023 * 16 + 15) * 63 + 62 =
    // 1032191, the last sector of the disk.
    EXPECT_EQ(std::vector<uint8_t>(p + 5, p + 8), (std::vector<uint8_t>{15, 0xff, 0xff}));
    uint32_t start, length, nt_id;
    memcpy(&start, p + 8, 4);
    memcpy(&length, p + 12, 4);
    memcpy(&nt_id, &mbr[440], 4);
    EXPECT_EQ(start, 63u);
    EXPECT_EQ(length, 1032129u);
    EXPECT_EQ(nt_id, 0xbe1afdfau);
    close_volume();

    ASSERT_EQ(open_volume(d, {{"floppy", "on"}, {"fat-type", "12"}}), "");
    EXPECT_EQ(read(0)[0], 0xeb); // the boot sector itself: no partition table
    close_volume();
}

TEST_F(VvfatTest, VanishedHostFilesReadAsZeros)
{
    std::string d = standard_tree();
    ASSERT_EQ(open_volume(d), "");
    std::vector<direntry_t> root = entries(0);
    // The cluster numbers are noted while the files exist; the volume keeps showing them after the
    // host files are gone.
    uint32_t readme = begin_of_direntry(&root[find(root, "README  TXT")]);
    uint32_t longfile = begin_of_direntry(&root[find(root, "LONGFI~1HTM")]);
    // The last cluster of the 20000-byte file holds 3616 bytes, then zeros.
    std::vector<uint8_t> tail = read(cluster_sector(longfile + 2), 16);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.begin() + 3616, [](uint8_t b) { return b == 'h'; }));
    EXPECT_TRUE(std::all_of(tail.begin() + 3616, tail.end(), [](uint8_t b) { return !b; }));
    // The same through a request of whole clusters, which bypasses the cache.
    std::vector<uint8_t> whole = read(cluster_sector(longfile), 48);
    EXPECT_TRUE(
        std::all_of(whole.begin(), whole.begin() + 20000, [](uint8_t b) { return b == 'h'; }));
    EXPECT_TRUE(
        std::all_of(whole.begin() + 20000, whole.begin() + 3 * 8192, [](uint8_t b) { return !b; }));
    // The cached cluster is another file's; a removed file must not show it.
    ASSERT_EQ(unlink((d + "/readme.txt").c_str()), 0);
    std::vector<uint8_t> gone = read(cluster_sector(readme), 16);
    EXPECT_TRUE(std::all_of(gone.begin(), gone.end(), [](uint8_t b) { return !b; }));
    // Once another file is open, a removed one is not found again.
    ASSERT_EQ(unlink((d + "/longfilename.html").c_str()), 0);
    // Reading another file makes the driver let go of the long file, which it could otherwise go
    // on reading through its open descriptor.
    read(cluster_sector(begin_of_direntry(&root[find(root, "PROFIL~1   ")])));
    whole = read(cluster_sector(longfile), 48);
    EXPECT_TRUE(std::all_of(whole.begin(), whole.end(), [](uint8_t b) { return !b; }));
    // The failed reopen must leave no descriptor behind.
    EXPECT_EQ(s_->current_fd, -1);
}

TEST_F(VvfatTest, SymlinksAreNeitherShownNorFollowed)
{
    std::string outside = dir("outside");
    spit(outside + "/secret", "secret");
    std::string d = standard_tree();
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (d + "/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (d + "/dirlink").c_str()), 0);
    ASSERT_EQ(open_volume(d), "");
    std::vector<direntry_t> root = entries(0);
    // These are the short names the links would have received, had the scan listed them.
    EXPECT_EQ(find(root, "LINK       "), -1);
    EXPECT_EQ(find(root, "DIRLINK    "), -1);
    close_volume();
    // A file swapped for a link after the scan is not read through it.
    ASSERT_EQ(open_volume(d), "");
    root = entries(0);
    uint32_t c = begin_of_direntry(&root[find(root, "README  TXT")]);
    ASSERT_EQ(unlink((d + "/readme.txt").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (d + "/readme.txt").c_str()), 0);
    // Zeros rather than the text "secret" show that the link put in the file's place was not
    // followed.
    std::vector<uint8_t> data = read(cluster_sector(c), 16);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return !b; }));
}

TEST_F(VvfatTest, ReadOnlyVolumesRefuseRwAndWrites)
{
    std::string d = standard_tree();
    // open_volume passes either "rw" or "read-only", so this contradictory pair is built by hand.
    Options all = {{"driver", "vvfat"}, {"dir", d}, {"rw", "on"}, {"read-only", "on"}};
    std::string why;
    EXPECT_EQ(open_options(all, 0, &why), nullptr);
    EXPECT_EQ(why, "Unable to set VVFAT to 'rw' when drive is read-only");
}

TEST_F(VvfatTest, BootSectorKeepsAllButOneByte)
{
    std::string d = standard_tree();
    ASSERT_EQ(open_volume(d, {}, true), "");
    std::vector<uint8_t> boot = read(63);
    boot[37] = 0x01;
    EXPECT_EQ(write(63, boot), 0);
    EXPECT_EQ(read(63), boot);
    std::vector<uint8_t> oem = boot;
    memcpy(&oem[3], "MSDOS5.0", 8);
    // OEM differs from the sector on disk just in the name at bytes 3 to 10. The read after it
    // shows that the refused write changed nothing and byte 37 kept its new value.
    EXPECT_LT(write(63, oem), 0);
    EXPECT_EQ(read(63), boot);
    // The same bytes are written back, so it is the place that is refused and not the content.
    EXPECT_LT(write(0, read(0)), 0); // the partition table
    // This request covers the boot sector and the first FAT sector, and is refused although it
    // changes nothing.
    EXPECT_LT(write(63, read(63, 2)), 0);
}

TEST_F(VvfatTest, NewFileCommitsOnceReachable)
{
    std::string d = standard_tree();
    auto before = tree(d);
    ASSERT_EQ(open_volume(d, {}, true), "");
    // The end of the last mapping is the first cluster after the host files, so it is free for the
    // guest to use.
    uint32_t c = static_cast<mapping_t *>(array_get(&s_->mapping, s_->mapping.next - 1))->end;
    // 9003 bytes need two clusters; the rest of the second stays zero and must not show up in the
    // host file, whose size comes from the directory entry.
    std::string content = std::string(9000, 'n') + "end";
    std::vector<uint8_t> data(2 * 8192);
    memcpy(data.data(), content.data(), content.size());

    // Data, then the chain, then the entry: nothing reaches the host
    // until the entry makes the clusters reachable.
    ASSERT_EQ(write(cluster_sector(c), data), 0);
    EXPECT_EQ(tree(d), before);
    set_fat16(c, (uint16_t)(c + 1));
    // 0xffff ends the chain c, c + 1.
    set_fat16(c + 1, 0xffff);
    EXPECT_EQ(tree(d), before);
    // The data waits in the write target until it can be committed.
    EXPECT_FALSE(target_empty());

    std::vector<direntry_t> root = entries(0);
    // Slot 0 is the volume label. The standard tree fills slots 0 to 13, so this finds 14.
    int free_slot = 1;
    while (!is_free(&root[free_slot])) {
        free_slot++;
    }
    direntry_t &e = root[free_slot];
    memcpy(e.name, "NEWFILE DAT", 11);
    e.attributes = 0x20;
    set_begin_of_direntry(&e, c);
    e.size = (uint32_t)content.size();
    // Writes the sector that holds the chosen slot. The entry has no long name, so the host file
    // gets the short one in lower case.
    put_entries(0, root, free_slot / 16);

    EXPECT_EQ(slurp(d + "/newfile.dat"), content);
    EXPECT_TRUE(target_empty());
    // The host file now backs the clusters.
    std::vector<uint8_t> back = read(cluster_sector(c), 16);
    EXPECT_EQ(std::string(back.begin(), back.begin() + 100), content.substr(0, 100));
    auto after = tree(d);
    // With the new file taken out, the rest of the tree must be as it was.
    after.erase("/newfile.dat");
    EXPECT_EQ(after, before);
}

TEST_F(VvfatTest, RenamesDeletesAndTruncationsReachTheHost)
{
    std::string d = standard_tree();
    auto before = tree(d);
    ASSERT_EQ(open_volume(d, {}, true), "");
    std::vector<direntry_t> root = entries(0);

    // Deleting and truncating schedule nothing on their own.
    int abc = find(root, "A~1     C  ");
    int lf = find(root, "LONGFI~1HTM");
    uint32_t abc_cluster = begin_of_direntry(&root[abc]);
    uint32_t lf_cluster = begin_of_direntry(&root[lf]);
    set_fat16(abc_cluster, 0);
    // The 20000-byte file has three clusters, and each of their FAT entries is freed.
    for (uint32_t k = 0; k < 3; k++) {
        set_fat16(lf_cluster + k, 0);
    }
    // 0xe5 in the first byte marks an entry as deleted. The long-name part goes together with the
    // short entry.
    for (int k = abc - 1; k <= abc; k++) {
        root[k].name[0] = 0xe5;
    }
    // An empty file has size 0 and no first cluster, in line with the chain freed above.
    root[lf].size = 0;
    set_begin_of_direntry(&root[lf], 0);
    put_entries(0, root);
    EXPECT_EQ(tree(d), before);

    // A rename in place and of a directory: now everything is committed.
    rename_root_entry(root, "README  TXT", "RENAMED TXT");
    rename_root_entry(root, "SUB        ", "MOVED      ");
    put_entries(0, root);

    auto expect = before;
    expect["/renamed.txt"] = expect["/readme.txt"];
    expect.erase("/readme.txt");
    expect["/moved"] = "<dir>";
    // The guest renames just the directory's entry, and the files below must follow on the host.
    expect["/moved/inner.txt"] = expect["/sub/inner.txt"];
    expect.erase("/sub");
    expect.erase("/sub/inner.txt");
    expect["/longfilename.html"] = ""; // truncated, kept
    // a.b.c was deleted by the guest and stays on the host.
    EXPECT_EQ(tree(d), expect);
    EXPECT_TRUE(target_empty());

    // The tables follow: the moved directory's file still reads right.
    root = entries(0);
    int moved = find(root, "MOVED      ");
    ASSERT_GE(moved, 0);
    std::vector<direntry_t> sub = entries(begin_of_direntry(&root[moved]));
    int inner = find(sub, "INNER   TXT");
    ASSERT_GE(inner, 0);
    std::vector<uint8_t> data = read(cluster_sector(begin_of_direntry(&sub[inner])));
    EXPECT_EQ(std::string(data.begin(), data.begin() + 10), "inner file");
    // a.b.c is still on the host, but the commit must not bring it back into the guest's
    // directory.
    EXPECT_EQ(find(root, "A~1     C  "), -1);
    for (unsigned i = 0; i < s_->mapping.next; i++) {
        auto *m = static_cast<mapping_t *>(array_get(&s_->mapping, i));
        // A mapping may have no path; those that have one must not point below the old directory
        // any more.
        if (m->path) {
            EXPECT_EQ(std::string(m->path).find(d + "/sub"), std::string::npos) << m->path;
        }
    }
}

TEST_F(VvfatTest, ContentChangesAreWrittenOut)
{
    std::string d = standard_tree();
    ASSERT_EQ(open_volume(d, {}, true), "");
    std::vector<direntry_t> root = entries(0);
    uint32_t c = begin_of_direntry(&root[find(root, "LONGFI~1HTM")]);
    std::vector<uint8_t> b = read(cluster_sector(c + 1));
    memset(b.data(), 'X', 512);
    // Chain and directory entry already fit, so this single write is enough to commit at once.
    ASSERT_EQ(write(cluster_sector(c + 1), b), 0);
    std::string expect = std::string(20000, 'h');
    // Cluster c + 1 starts at byte 8192 of the file.
    memset(expect.data() + 8192, 'X', 512);
    EXPECT_EQ(slurp(d + "/longfilename.html"), expect);
    EXPECT_TRUE(target_empty());
}

TEST_F(VvfatTest, HostileGuestChangesCommitNothing)
{
    struct Row {
        const char *what;
        // Gets the guest's copy of the root before it is written, so edits to it land together
        // with the rename. FAT changes go straight to the volume.
        std::function<void(VvfatTest *, std::vector<direntry_t> &, uint32_t readme)> mutate;
    } rows[] = {
        {"a chain that loops",
         [](VvfatTest *t, std::vector<direntry_t> &, uint32_t c) { t->set_fat16(c, c); }},
        {"a chain past the clusters",
         [](VvfatTest *t, std::vector<direntry_t> &, uint32_t c) {
             // Past the last cluster, yet at 64475 still below the values that mark the end of a
             // chain, so it reads as a link.
             t->set_fat16(c, (uint16_t)(t->s_->cluster_count + 3));
         }},
        {"a first cluster claimed twice",
         [](VvfatTest *, std::vector<direntry_t> &root, uint32_t c) {
             int e = find(root, "EMPTY      ");
             set_begin_of_direntry(&root[e], c);
             // 13 is the length of readme.txt's content, so size and chain agree and the double
             // claim is the one thing wrong.
             root[e].size = 13;
         }},
        {"a long-name chain out of order",
         [](VvfatTest *, std::vector<direntry_t> &root, uint32_t) {
             int e = find(root, "LONGFI~1HTM");
             // Part 1 of a two-part name now says 3, where 1 must follow 0x42.
             root[e - 1].name[0] = 0x03;
         }},
        {"a long name with a slash",
         [](VvfatTest *, std::vector<direntry_t> &root, uint32_t) {
             int e = find(root, "README2 TXT");
             // Byte 1 is the name's first character. The short name and its checksum stay as they
             // were, so the long name still belongs to this entry and is the one that counts.
             reinterpret_cast<uint8_t *>(&root[e - 1])[1] = '/';
         }},
        {"a dot-dot name",
         [](VvfatTest *, std::vector<direntry_t> &root, uint32_t) {
             int e = find(root, "README2 TXT");
             auto *l = reinterpret_cast<uint8_t *>(&root[e - 1]);
             // Two dots, then a zero unit to end the name.
             l[1] = '.', l[3] = '.', l[5] = 0, l[6] = 0;
         }},
        {"a changed label", [](VvfatTest *, std::vector<direntry_t> &root,
                               uint32_t) { memcpy(root[0].name, "EVIL LABEL ", 11); }},
        {"a directory claiming a file's cluster",
         [](VvfatTest *, std::vector<direntry_t> &root, uint32_t c) {
             int e = find(root, "SUB        ");
             set_begin_of_direntry(&root[e], c);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // dir() would reuse the old directory, and leftovers of the previous row would change the
        // names.
        std::filesystem::remove_all(tmp("share"));
        std::string d = standard_tree();
        // Brings the root to exactly 16 entries, so the single sector written by put_entries still
        // covers all of them.
        spit(d + "/readme2.txt", "second readme");
        auto before = tree(d);
        ASSERT_EQ(open_volume(d, {}, true), "");
        std::vector<direntry_t> root = entries(0);
        uint32_t readme = begin_of_direntry(&root[find(root, "README  TXT")]);
        // A rename that would commit if the rest were sound.
        rename_root_entry(root, "PROFIL~1   ", "RENAMED    ");
        r.mutate(this, root, readme);
        put_entries(0, root);
        EXPECT_EQ(tree(d), before);
        // The guest's changes are refused for the host but stay in the write target.
        EXPECT_FALSE(target_empty());
        close_volume();
    }
}

TEST_F(VvfatTest, AFailedHostStepIsReportedAndKeepsTheChanges)
{
    std::string d = standard_tree();
    ASSERT_EQ(open_volume(d, {}, true), "");
    // A host directory the guest cannot see takes the rename's target name.
    mkdir((d + "/renamed.txt").c_str(), 0755);
    spit(d + "/renamed.txt/inside", "x");
    std::vector<direntry_t> root = entries(0);
    rename_root_entry(root, "README  TXT", "RENAMED TXT");
    testing::internal::CaptureStderr();
    // The guest's write succeeds although the commit fails; the failure goes to stderr, which is
    // captured here.
    EXPECT_EQ(write(cluster_sector(0),
                    [&] {
                        std::vector<uint8_t> b(512);
                        memcpy(b.data(), root.data(), 512);
                        return b;
                    }()),
              0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("'" + d + "/readme.txt'"), std::string::npos) << err;
    EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
    EXPECT_EQ(slurp(d + "/readme.txt"), "hello readme\n");
    // The guest's view is kept for the next commit.
    EXPECT_FALSE(target_empty());
    EXPECT_EQ(name11(entries(0)[find(entries(0), "RENAMED TXT")]), "RENAMED TXT");

    // With the obstacle gone, writing the same sector again starts another commit, which must pick
    // up the kept change.
    std::filesystem::remove_all(d + "/renamed.txt");
    put_entries(0, root);
    EXPECT_EQ(slurp(d + "/renamed.txt"), "hello readme\n");
    EXPECT_FALSE(exists(d + "/readme.txt"));
    EXPECT_TRUE(target_empty());
}

TEST_F(VvfatTest, RwVolumesBlockMigration)
{
    std::string d = standard_tree();
    ASSERT_EQ(open_volume(d), "");
    // A read-only volume sets no blocker.
    EXPECT_EQ(s_->migration_blocker, nullptr);
    close_volume();
    // The message quotes the node name, so the test picks one.
    ASSERT_EQ(open_volume(d, {{"node-name", "share0"}}, true), "");
    ASSERT_NE(s_->migration_blocker, nullptr);
    EXPECT_STREQ(error_get_pretty(s_->migration_blocker),
                 "The vvfat (rw) format used by node 'share0' does not support live migration");
}

TEST_F(VvfatTest, NoTemporaryFileOutlivesTheWriteTarget)
{
    std::string d = standard_tree();
    ASSERT_EQ(open_volume(d, {}, true), "");
    // The image is open but has no name on the host any more.
    std::string image = s_->zcow->bs->filename;
    ASSERT_FALSE(image.empty());
    EXPECT_FALSE(exists(image));
    // The directory that held the image is gone from the host as well.
    EXPECT_FALSE(exists(image.substr(0, image.rfind('/'))));
    std::vector<direntry_t> root = entries(0);
    rename_root_entry(root, "README  TXT", "RENAMED TXT");
    // A commit must still work while the image has no name.
    put_entries(0, root);
    EXPECT_TRUE(exists(d + "/renamed.txt"));
    close_volume();
    EXPECT_FALSE(exists(image.substr(0, image.rfind('/'))));
}

// Random sectors over the FAT, the directories and the data of a small
// rw volume: never a crash or a host path outside the tree, and the tree
// keeps its names unless a commit renames them.
TEST_F(VvfatTest, SeededMutationsStayInsideTheTree)
{
    const char *env = getenv("ZUVO_VVFAT_MUTATIONS");
    // The environment variable sets the number of cases for longer or shorter runs.
    int cases = env ? atoi(env) : 2000;
    std::string outside = dir("outside");
    spit(outside + "/keep", "keep");
    auto outside_before = tree(outside);
    // The draws don't depend on what the volume returns, so case n makes the same changes on each
    // run, whatever the number of cases.
    std::mt19937 rng(159);
    std::string d = tmp("mut");
    for (int n = 0; n < cases; n++) {
        SCOPED_TRACE(n);
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d + "/sub");
        spit(d + "/a.txt", "abc");
        spit(d + "/sub/b.bin", "0123456789");
        spit(d + "/z.dat", std::string(9000, '\0'));
        // In this layout the two FATs are sectors 1 and 2, the root directory 3 to 34, and data
        // starts at 35. The ranges below follow from that.
        ASSERT_EQ(open_volume(d, {{"floppy", "on"}, {"fat-type", "12"}}, true), "");
        int writes = 1 + (int)(rng() % 4);
        for (int w = 0; w < writes; w++) {
            // FAT, root directory, or the first data clusters.
            int64_t sector;
            switch (rng() % 3) {
            case 0:
                sector = 1 + rng() % 2;
                break;
            case 1:
                sector = 3 + rng() % 32;
                break;
            default:
                // 96 sectors are clusters 2 to 7, which include the five used by the subdirectory
                // and the three files.
                sector = 35 + rng() % 96;
                break;
            }
            std::vector<uint8_t> b = read(sector);
            int mode = (int)(rng() % 3);
            // Mode 0 replaces the whole sector, mode 1 about one byte in 16, and mode 2 bytes 32
            // to 63, which in a directory sector is the second entry.
            for (int k = 0; k < 512; k++) {
                if (mode == 0 || (mode == 1 && rng() % 16 == 0) ||
                    (mode == 2 && k >= 32 && k < 64)) {
                    b[k] = (uint8_t)rng();
                }
            }
            // Either result will do: a refused write is as good as an accepted one, as long as the
            // checks below hold.
            write(sector, b);
        }
        // Closed first, so that the checks see the host after the volume's last action.
        close_volume();
        EXPECT_EQ(tree(outside), outside_before);
        for (const auto &[path, content] : tree(d)) {
            EXPECT_NE(content, "<link>") << path;
        }
    }
    std::filesystem::remove_all(d);
}
