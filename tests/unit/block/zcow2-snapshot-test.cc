// zcow2 internal snapshots over real host files, checked by the independent
// image reader: the table's edge entries, ids and names, sharing under a
// seeded sequence of writes, creates, gotos and deletes, crash points of
// the table rewrite, the VM-state area and the image information.
#include "zcow2-file-test.h"

#include "block/snapshot.h"
#include "util/cutils.h"

#include <map>
#include <random>

namespace
{

// Runs snapshot operations through a block backend on an image in a host file, then compares what
// the open node reports with what the external reader prints for that same file. The static
// helpers split along this line: some act on a BlockBackend, the others take a path and run the
// reader as a shell command. The reader sees only the file, so metadata still cached in the node
// may reach it only after a flush or a close. Some tests also edit the in-memory table through
// state(), or write raw table bytes while the image is closed, to get entries that a plain create
// does not produce.
class Zcow2Snapshot : public Zcow2FileTest
{
  protected:
    static BDRVZcow2State *state(BlockBackend *blk)
    {
        return static_cast<BDRVZcow2State *>(blk_bs(blk)->opaque);
    }
    // Returns the id that the create call stored in sn, or an empty string on failure, with the
    // negative errno in *ret if the caller asks for it. The times and the icount are fixed so that
    // a test can compare the listed values exactly.
    static std::string create_snapshot(BlockBackend *blk, const std::string &name,
                                       uint64_t vm_state_size = 0, int *ret = nullptr)
    {
        ZUVOSnapshotInfo sn;
        pstrcpy(sn.name, sizeof(sn.name), name.c_str());
        sn.vm_state_size = vm_state_size;
        sn.date_sec = 1700000000;
        sn.date_nsec = 5;
        sn.vm_clock_nsec = 123456789;
        sn.icount = 42;
        int r = bdrv_snapshot_create(blk_bs(blk), &sn);
        if (ret) {
            *ret = r;
        }
        return r < 0 ? "" : sn.id_str;
    }
    static int delete_snapshot(BlockBackend *blk, const char *id, const char *name,
                               std::string *why = nullptr)
    {
        Error *err = nullptr;
        // The node is drained around the delete, so no guest request is in flight while the
        // snapshot's clusters are released. The error text is taken whether or not the caller
        // wants it in why.
        bdrv_drained_begin(blk_bs(blk));
        int r = bdrv_snapshot_delete(blk_bs(blk), id, name, &err);
        bdrv_drained_end(blk_bs(blk));
        std::string text = take_error(err);
        if (why) {
            *why = text;
        }
        return r;
    }
    static int goto_snapshot(BlockBackend *blk, const char *id)
    {
        Error *err = nullptr;
        int r = bdrv_snapshot_goto(blk_bs(blk), id, &err);
        take_error(err);
        return r;
    }
    static std::vector<ZUVOSnapshotInfo> list(BlockBackend *blk)
    {
        ZUVOSnapshotInfo *tab = nullptr;
        int n = bdrv_snapshot_list(blk_bs(blk), &tab);
        // A negative result becomes an empty list instead of a bad range. The entries are copied
        // by value, names and ids included, so the array can be freed straight after.
        std::vector<ZUVOSnapshotInfo> out(tab, tab + std::max(n, 0));
        g_free(tab);
        return out;
    }
    // EXPR over the reader's snapshot list s.
    static std::string snapshots(const std::string &path, std::string expr)
    {
        // The Python program sits inside single quotes on the shell command line, so expr must not
        // bring any of its own. Callers write s[0]['id'] and Python receives s[0]["id"].
        std::replace(expr.begin(), expr.end(), '\'', '"');
        return sh(zcow2img + "snapshots " + path +
                  " | python3 -c 'import json,sys; s=json.load(sys.stdin); print(" + expr + ")'");
    }
    // Lets the reader write the whole guest disk to a raw file and loads that file. An empty id
    // selects the active image. Each call reuses the same output name, so the contents are
    // returned in memory. If the output cannot be opened the result is empty and compares unequal
    // to any real disk.
    static std::vector<uint8_t> flatten(const std::string &img, const std::string &id = "")
    {
        std::string out = tmp("flat.raw");
        sh(zcow2img + "flatten " + img + " " + out + (id.empty() ? "" : " --snapshot " + id));
        FILE *f = fopen(out.c_str(), "rb");
        std::vector<uint8_t> data;
        if (f) {
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
                data.insert(data.end(), buf, buf + n);
            }
            fclose(f);
        }
        return data;
    }
    // Counts and COPIED flags against the tables.
    static std::string recount(const std::string &img)
    {
        return sh(zcow2img + "recount --copied " + img);
    }
};

TEST_F(Zcow2Snapshot, CreateListAndIds)
{
    std::string img = tmp("a.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(list(blk).empty());
    EXPECT_EQ(state(blk)->snapshots_size, 0);

    EXPECT_EQ(create_snapshot(blk, "first"), "1");
    EXPECT_EQ(create_snapshot(blk, "second"), "2");
    // A name longer than the record holds, as another writer may store.
    g_free(state(blk)->snapshots[1].name);
    state(blk)->snapshots[1].name = g_strdup(std::string(300, 'x').c_str());
    std::vector<ZUVOSnapshotInfo> l = list(blk);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_STREQ(l[0].name, "first");
    // The list copies names into a fixed array, so 300 characters come back as 255 plus the
    // terminator. The entry in the table keeps all 300, which the reader confirms after the close.
    EXPECT_EQ(strlen(l[1].name), 255u);
    EXPECT_EQ(l[0].date_sec, 1700000000u);
    EXPECT_EQ(l[0].vm_clock_nsec, 123456789u);
    EXPECT_EQ(l[0].icount, 42u);

    // Ids 1, 7 and "abc": the next is the largest number plus one.
    BDRVZcow2State *s = state(blk);
    g_free(s->snapshots[1].id_str);
    s->snapshots[1].id_str = g_strdup("7");
    // The numeric ids are now 1 and 7, so the new one is 8, not 3 as a count of entries would
    // give.
    EXPECT_EQ(create_snapshot(blk, "third"), "8");
    g_free(s->snapshots[2].id_str);
    s->snapshots[2].id_str = g_strdup("abc");
    // The third entry no longer counts as a number, which leaves 7 as the largest, and 8 is handed
    // out again.
    EXPECT_EQ(create_snapshot(blk, "fourth"), "8");
    // A 32-bit id wraps.
    g_free(s->snapshots[0].id_str);
    s->snapshots[0].id_str = g_strdup("4294967295");
    // 4294967295 is the largest 32-bit value, and adding one gives 0.
    EXPECT_EQ(create_snapshot(blk, "wrapped"), "0");
    blk_unref(blk);

    // As written: the full name, ids in table order, extra data of 24.
    EXPECT_EQ(snapshots(img, "[x['id'] for x in s], len(s[1]['name']), s[0]['extra_data_size'], "
                             "s[0]['disk_size'], s[0]['icount']"),
              "['4294967295', '7', 'abc', '8', '0'] 300 24 1048576 42");
    EXPECT_EQ(recount(img), "");

    blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    // The limit of the table.
    s = state(blk);
    unsigned saved = s->nb_snapshots;
    // Only the counter is raised; the array still holds five entries. The create has to fail on
    // the count before it touches the array, and the real value must be back before the list and
    // the close use it again.
    s->nb_snapshots = 65536;
    int ret = 0;
    create_snapshot(blk, "too many", 0, &ret);
    EXPECT_EQ(ret, -EFBIG);
    s->nb_snapshots = saved;
    EXPECT_EQ(list(blk).size(), 5u);
    blk_unref(blk);
}

TEST_F(Zcow2Snapshot, EdgeEntries)
{
    std::string img = tmp("e.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    // A VM state over 32 bits lives in the extra data only.
    EXPECT_EQ(create_snapshot(blk, "big", UINT64_C(5) << 30), "1");
    blk_unref(blk);
    EXPECT_EQ(snapshots(img, "s[0]['vm_state_size32'], s[0]['vm_state_size']"),
              "0 " + std::to_string(UINT64_C(5) << 30));

    // An old entry without extra data, written over the table in place.
    uint64_t table = std::stoull(snapshots(img, "s[0]['start']"));
    // The L1 offset of the real snapshot is carried over into the handmade entry, so the entry
    // still refers to the clusters whose refcounts the snapshot holds. Another offset would make
    // the recount at the end fail.
    uint64_t l1 = std::stoull(snapshots(img, "s[0]['l1_offset']"));
    // 40 bytes of fixed header, then one byte of id and three of name, with no extra data between
    // them.
    std::vector<uint8_t> entry(40 + 4);
    // Stores v big-endian in width bytes: put(32, 4096, 4) writes 00 00 10 00. Fields that are not
    // set, such as the dates, stay zero.
    auto put = [&](size_t at, uint64_t v, int width) {
        for (int i = 0; i < width; i++) {
            entry[at + i] = (uint8_t)(v >> (8 * (width - 1 - i)));
        }
    };
    put(0, l1, 8);
    put(8, 1, 4);
    put(12, 1, 2);  // id "1"
    put(14, 3, 2);  // name "old"
    put(32, 4096, 4);
    // The extra data size is 0, so the id follows the header directly at byte 40.
    put(36, 0, 4);
    memcpy(&entry[40], "1old", 4);
    // Mode r+b overwrites bytes in place without truncating the file. The backend was closed
    // before this, so no node holds an older copy of the table.
    FILE *f = fopen(img.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseeko(f, (off_t)table, SEEK_SET);
    fwrite(entry.data(), 1, entry.size(), f);
    fclose(f);

    blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    std::vector<ZUVOSnapshotInfo> l = list(blk);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_STREQ(l[0].name, "old");
    EXPECT_EQ(l[0].vm_state_size, 4096u);
    // With no extra data the missing fields get defaults: icount becomes all ones, and the disk
    // size is taken from the image, here 1 MiB.
    EXPECT_EQ(l[0].icount, UINT64_MAX);
    EXPECT_EQ(state(blk)->snapshots[0].disk_size, 1048576u);
    // Any rewrite gives the entry its 24 bytes.
    EXPECT_EQ(create_snapshot(blk, "new"), "2");
    blk_unref(blk);
    EXPECT_EQ(snapshots(img, "s[0]['extra_data_size'], s[0]['vm_state_size'], s[0]['icount'] == "
                             "2**64 - 1"),
              "24 4096 True");
    EXPECT_EQ(recount(img), "");
}

TEST_F(Zcow2Snapshot, TooMuchExtraDataIsRepaired)
{
    std::string img = tmp("x.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    create_snapshot(blk, "s");
    blk_unref(blk);

    // The table rewritten in place as one entry with 1500 bytes of extra
    // data (its cluster holds them).
    int64_t at = std::stoll(snapshots(img, "s[0]['start']"));
    // 1542 is 40 bytes of header, 1500 of extra data, and one byte each for the id and the name.
    std::vector<uint8_t> t(1542);
    uint64_t l1 = std::stoull(snapshots(img, "s[0]['l1_offset']"));
    for (int i = 0; i < 8; i++) {
        t[i] = (uint8_t)(l1 >> (56 - 8 * i));
    }
    t[11] = 1;                 // l1_size
    t[13] = 1;                 // id length
    t[15] = 1;                 // name length
    // The size is big-endian too: 1500 is 5 * 256 + 220, so the two bytes are 5 and 220.
    t[38] = 1500 >> 8;         // extra data size
    t[39] = 1500 & 0xff;
    // Byte 13 of the extra data is the third from the end of the 8-byte field, so 0x10 there is
    // worth 0x10 << 16, or 1048576.
    t[40 + 13] = 0x10;         // disk size 1 MiB (extra bytes 8..15)
    // The first 24 bytes are the known fields. The rest gets a counting pattern that wraps every
    // 256 bytes, so a shifted or damaged copy shows up in the comparison below.
    for (int i = 24; i < 1500; i++) {
        t[40 + i] = (uint8_t)i;
    }
    t[40 + 1500] = '1';
    t[40 + 1501] = 'n';
    FILE *f = fopen(img.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseeko(f, at, SEEK_SET);
    fwrite(t.data(), 1, t.size(), f);
    fclose(f);

    std::string why;
    // A plain open refuses the entry. Only the open with BDRV_OPEN_CHECK further down lets the
    // node exist, so that the repair can be run on it.
    EXPECT_EQ(open_options({{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", img}},
                           0, &why),
              nullptr);
    EXPECT_EQ(why, "Too much extra metadata in snapshot table entry 0");

    BlockDriverState *bs =
        open_options({{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", img}},
                     BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK, &why);
    ASSERT_NE(bs, nullptr) << why;
    BdrvCheckResult result = {};
    testing::internal::CaptureStderr();
    int ret = zcow2_run_in_coroutine([&] {
        BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
        // The check functions run in a coroutine, with the graph read lock taken first and the
        // image's own lock inside it, and both are released in reverse order. The fix runs only if
        // the read succeeded, since it writes back the table that the read loaded.
        bdrv_graph_co_rdlock();
        zuvo_co_mutex_lock(&s->lock);
        int r = zcow2_check_read_snapshot_table(bs, &result, BDRV_FIX_ERRORS);
        if (r == 0) {
            r = zcow2_check_fix_snapshot_table(bs, &result, BDRV_FIX_ERRORS);
        }
        zuvo_co_mutex_unlock(&s->lock);
        bdrv_graph_co_rdunlock();
        return r;
    });
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(printed, "Discarding too much extra metadata in snapshot table entry 0 (1500 > "
                       "1024)\n");
    // The shortened entry counts as fixed and must not also remain as an open corruption.
    EXPECT_EQ(result.corruptions, 0);
    EXPECT_EQ(result.corruptions_fixed, 1);
    // The node is closed before the reader looks at the file and before the image is opened again.
    bdrv_unref(bs);

    std::string want;
    // The repair keeps the first 1024 bytes of extra data. Without the 24 known ones, 1000 unknown
    // bytes remain, which the reader prints as 2000 hex digits.
    for (int i = 24; i < 1024; i++) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", (uint8_t)i);
        want += hex;
    }
    EXPECT_EQ(snapshots(img, "s[0]['extra_data_size'], s[0]['id'], s[0]['name'], "
                             "s[0]['unknown_extra'] == '" + want + "'"),
              "1024 1 n True");
    // The entry is now within the limit, so an ordinary open works again.
    blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(list(blk).size(), 1u);
    blk_unref(blk);
}

TEST_F(Zcow2Snapshot, DeleteByNameAndGotoASmallerDisk)
{
    std::string img = tmp("d.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> a(1 << 20, 0xaa);
    ASSERT_EQ(blk_pwrite(blk, 0, a.size(), a.data(), 0), 0);
    EXPECT_EQ(create_snapshot(blk, "small"), "1");
    EXPECT_EQ(create_snapshot(blk, "same"), "2");
    // The disk grows between the two snapshots named "same", so ids 1 and 2 record 1 MiB and id 3
    // records 2 MiB.
    EXPECT_EQ(truncate(blk, 2 << 20, PREALLOC_MODE_OFF), "");
    std::vector<uint8_t> b(2 << 20, 0xbb);
    ASSERT_EQ(blk_pwrite(blk, 0, b.size(), b.data(), 0), 0);
    EXPECT_EQ(create_snapshot(blk, "same"), "3");

    // The first of two with the name goes.
    EXPECT_EQ(delete_snapshot(blk, nullptr, "same"), 0);
    std::vector<ZUVOSnapshotInfo> l = list(blk);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_STREQ(l[0].id_str, "1");
    EXPECT_STREQ(l[1].id_str, "3");
    std::string why;
    EXPECT_EQ(delete_snapshot(blk, "9", nullptr, &why), -ENOENT);
    EXPECT_EQ(why, "Can't find the snapshot");
    EXPECT_EQ(recount(img), "");

    // Back to the snapshot of the 1 MiB disk: the image shrinks first.
    EXPECT_EQ(goto_snapshot(blk, "small"), 0);
    EXPECT_EQ(blk_getlength(blk), 1 << 20);
    std::vector<uint8_t> got(1 << 20);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    EXPECT_TRUE(got == a);
    // A failed lookup leaves the disk as it is, and the next goto works from there.
    EXPECT_EQ(goto_snapshot(blk, "nosuch"), -ENOENT);
    // And forward again by id.
    EXPECT_EQ(goto_snapshot(blk, "3"), 0);
    EXPECT_EQ(blk_getlength(blk), 2 << 20);
    got.resize(2 << 20);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    EXPECT_TRUE(got == b);
    // The flush puts cached tables into the file before the reader counts them.
    ASSERT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(recount(img), "");
    blk_unref(blk);
    EXPECT_EQ(info(img, "d['size']"), "2097152");
}

// A seeded sequence of guest writes, creates, gotos and deletes: every
// snapshot reads as the disk did when it was taken, the active image as the
// model, and every count and COPIED flag is right after each step.
TEST_F(Zcow2Snapshot, SharingFollowsTheModel)
{
    // The same sequence runs with a large and a small cluster size. The generator is seeded anew
    // inside the loop, so both runs draw the same numbers.
    for (const char *cluster : {"65536", "4096"}) {
        std::string img = tmp("m.zcow2");
        const size_t size = 4 << 20;
        ASSERT_EQ(create(img, {{"size", std::to_string(size)}, {"cluster-size", cluster}}), "");
        BlockBackend *blk = open_blk(img);
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> model(size, 0);
        std::map<std::string, std::vector<uint8_t>> taken;
        std::mt19937 rng(77);
        for (int step = 0; step < 40; step++) {
            int kind = (int)(rng() % 6);
            std::string what;
            if (kind <= 2 || taken.empty()) {
                // Offsets are multiples of 512 up to size - 512. Lengths run from 512 to 153600
                // bytes and are cut at the end of the disk, so many writes cover clusters only in
                // part and force the old contents to be kept around them.
                size_t off = rng() % (size / 512) * 512;
                size_t len = std::min(size - off, (size_t)(512 * (1 + rng() % 300)));
                // The fill byte is 1 to 255 and never 0, so written data always differs from areas
                // that were never written.
                std::vector<uint8_t> data(len, (uint8_t)(1 + rng() % 255));
                ASSERT_EQ(blk_pwrite(blk, (int64_t)off, (int64_t)len, data.data(), 0), 0);
                memcpy(&model[off], data.data(), len);
                what = "write";
            } else if (kind == 3) {
                std::string id = create_snapshot(blk, "s" + std::to_string(step));
                ASSERT_FALSE(id.empty());
                taken[id] = model;
                what = "create " + id;
            } else {
                auto it = taken.begin();
                std::advance(it, rng() % taken.size());
                if (kind == 4) {
                    ASSERT_EQ(goto_snapshot(blk, it->first.c_str()), 0);
                    model = it->second;
                    what = "goto " + it->first;
                } else {
                    ASSERT_EQ(delete_snapshot(blk, it->first.c_str(), nullptr), 0);
                    what = "delete " + it->first;
                    taken.erase(it);
                }
            }
            // The reader works on the file while the image stays open, so the step's changes have
            // to be written out first.
            ASSERT_EQ(blk_flush(blk), 0);
            SCOPED_TRACE(std::string(cluster) + " step " + std::to_string(step) + " " + what);
            ASSERT_EQ(recount(img), "");
            // Flattening reads the whole 4 MiB disk, so it runs only at steps 7, 15, 23, 31 and
            // 39, while the recount runs after every step.
            if (step % 8 == 7) {
                ASSERT_TRUE(flatten(img) == model);
                for (const auto &t : taken) {
                    ASSERT_TRUE(flatten(img, t.first) == t.second) << "snapshot " << t.first;
                }
            }
        }
        std::vector<uint8_t> got(size);
        ASSERT_EQ(blk_pread(blk, 0, (int64_t)size, got.data(), 0), 0);
        EXPECT_TRUE(got == model);
        blk_unref(blk);
        for (const auto &t : taken) {
            EXPECT_TRUE(flatten(img, t.first) == t.second) << "snapshot " << t.first;
        }
    }
}

TEST_F(Zcow2Snapshot, VmStateArea)
{
    // The VM state starts at the first L1 entry past the disk. With 64 KiB clusters an L2 table
    // has 8192 entries and maps 512 MiB, so 1 GiB takes L1 entries 0 and 1 and the index is 2.
    // With 512-byte clusters a table has 64 entries and maps 32 KiB, which gives 32768. A further
    // 512 bytes of disk need one more L1 entry, so index and offset both round up.
    struct Row {
        int64_t size;
        const char *cluster;
        int64_t offset;
        int index;
    } rows[] = {
        {INT64_C(1) << 30, "65536", INT64_C(1) << 30, 2},
        {INT64_C(1) << 30, "512", INT64_C(1) << 30, 32768},
        {(INT64_C(1) << 30) + 512, "512", (INT64_C(1) << 30) + 32768, 32769},
    };
    for (const Row &r : rows) {
        std::string img = tmp("v.zcow2");
        ASSERT_EQ(create(img, {{"size", std::to_string(r.size)}, {"cluster-size", r.cluster}}), "");
        BlockBackend *blk = open_blk(img);
        ASSERT_NE(blk, nullptr);
        BlockDriverInfo bdi;
        ASSERT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
        EXPECT_EQ(bdi.vm_state_offset, r.offset) << r.cluster;
        EXPECT_EQ(state(blk)->l1_vm_state_index, r.index);
        EXPECT_EQ(bdi.cluster_size, atoi(r.cluster));
        EXPECT_FALSE(bdi.is_dirty);
        blk_unref(blk);
    }

    // 100 MiB of state stored past a 1 GiB disk, read back equal.
    std::string img = tmp("vm.zcow2");
    ASSERT_EQ(create(img, {{"size", std::to_string(INT64_C(1) << 30)}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    // The last sector of the disk lies directly below the state area. Reading it back later shows
    // that saving the state did not spill over the boundary.
    std::vector<uint8_t> last(512, 0x5c);
    ASSERT_EQ(blk_pwrite(blk, (INT64_C(1) << 30) - 512, 512, last.data(), 0), 0);
    std::vector<uint8_t> state_data(100 << 20);
    std::mt19937 rng(1);
    for (auto &b : state_data) {
        b = (uint8_t)rng();
    }
    ASSERT_EQ(blk_save_vmstate(blk, state_data.data(), 0, (int)state_data.size()),
              (int)state_data.size());
    // The disk alone needs no L1 entry at the VM state index, so the table must have grown to map
    // the saved state.
    EXPECT_GT(state(blk)->l1_size, state(blk)->l1_vm_state_index);
    std::vector<uint8_t> back(state_data.size());
    ASSERT_EQ(blk_load_vmstate(blk, back.data(), 0, (int)back.size()), (int)back.size());
    EXPECT_TRUE(back == state_data);
    std::vector<uint8_t> got(512);
    ASSERT_EQ(blk_pread(blk, (INT64_C(1) << 30) - 512, 512, got.data(), 0), 0);
    EXPECT_TRUE(got == last);
    // The state is stored beyond the end of the disk and must not change the length the guest
    // sees.
    EXPECT_EQ(blk_getlength(blk), INT64_C(1) << 30);
    // A snapshot keeps the state; the active area is given back.
    EXPECT_EQ(create_snapshot(blk, "with state", state_data.size()), "1");
    ASSERT_EQ(blk_flush(blk), 0);
    blk_unref(blk);
    EXPECT_EQ(recount(img), "");
}

TEST_F(Zcow2Snapshot, Information)
{
    std::string img = tmp("i.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}, {"version", "v2"}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    ImageInfoSpecific *info = bdrv_get_specific_info(blk_bs(blk), &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, IMAGE_INFO_SPECIFIC_KIND_ZCOW2);
    ImageInfoSpecificZCow2 *z = info->u.zcow2.data;
    // Version 2 images report 0.10 and have no feature bits, so the optional fields must be
    // absent, not merely false.
    EXPECT_STREQ(z->compat, "0.10");
    EXPECT_EQ(z->refcount_bits, 16);
    EXPECT_FALSE(z->has_lazy_refcounts || z->has_corrupt || z->has_extended_l2 ||
                 z->has_data_file_raw);
    EXPECT_EQ(z->compression_type, ZCOW2_COMPRESSION_TYPE_ZLIB);
    // The caller owns the returned structure, and z points into it, so z is not used after this.
    zapi_free_ImageInfoSpecific(info);
    blk_unref(blk);

    ASSERT_EQ(create(img, {{"size", "1048576"}, {"lazy-refcounts", "on"}, {"extended-l2", "on"},
                           {"compression-type", "zstd"}, {"refcount-bits", "8"}}),
              "");
    blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    info = bdrv_get_specific_info(blk_bs(blk), &error_abort);
    z = info->u.zcow2.data;
    EXPECT_STREQ(z->compat, "1.1");
    EXPECT_EQ(z->refcount_bits, 8);
    // For these fields both the has_ flag and the value count: corrupt has to be present and
    // false, while the other two are present and true.
    EXPECT_TRUE(z->has_lazy_refcounts && z->lazy_refcounts);
    EXPECT_TRUE(z->has_corrupt && !z->corrupt);
    EXPECT_TRUE(z->has_extended_l2 && z->extended_l2);
    EXPECT_FALSE(z->has_data_file_raw);
    EXPECT_FALSE(z->has_bitmaps);
    EXPECT_EQ(z->compression_type, ZCOW2_COMPRESSION_TYPE_ZSTD);
    zapi_free_ImageInfoSpecific(info);
    // Fresh: zeros.
    EXPECT_EQ(bdrv_has_zero_init(blk_bs(blk)), 1);
    blk_unref(blk);

    // Metadata preallocation: the image file's answer, which the test
    // protocol does not give; encryption: never.
    ASSERT_EQ(create(img, {{"size", "1048576"}, {"preallocation", "metadata"}}, nullptr,
                     "zcow2-host"),
              "");
    blk = open_blk(img, BDRV_OPEN_READ_WRITE, "zcow2-host");
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(bdrv_has_zero_init(blk_bs(blk)), 0);
    blk_unref(blk);
    ASSERT_EQ(create(img, {{"size", "1048576"}, {"preallocation", "metadata"}}), "");
    blk = open_blk(img);
    EXPECT_EQ(bdrv_has_zero_init(blk_bs(blk)), 1);
    // The flag is set directly on the node, only to see the answer change from 1 to 0. It is
    // cleared again before the image is closed.
    blk_bs(blk)->encrypted = true;
    EXPECT_EQ(bdrv_has_zero_init(blk_bs(blk)), 0);
    blk_bs(blk)->encrypted = false;
    blk_unref(blk);
}

} // namespace

namespace
{

// A read-only node reads as a snapshot until it closes; the file keeps
// its active table.
TEST_F(Zcow2Snapshot, TemporaryLoad)
{
    std::string img = tmp("t.zcow2");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    // Both writes cover the same 64 KiB at offset 0, one before and one after the snapshot, so the
    // first byte read tells which table is in use.
    std::vector<uint8_t> a(65536, 0x11), b(65536, 0x22);
    ASSERT_EQ(blk_pwrite(blk, 0, a.size(), a.data(), 0), 0);
    EXPECT_EQ(create_snapshot(blk, "old"), "1");
    ASSERT_EQ(blk_pwrite(blk, 0, b.size(), b.data(), 0), 0);
    blk_unref(blk);

    BlockDriverState *bs =
        open_options({{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", img}}, 0);
    ASSERT_NE(bs, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_load_tmp(bs, nullptr, "nosuch", &err), -ENOENT);
    EXPECT_EQ(take_error(err), "Can't find snapshot");
    EXPECT_EQ(bdrv_snapshot_load_tmp(bs, "1", "old", &err), 0) << take_error(err);
    std::vector<uint8_t> got(65536);
    // The new backend holds its own reference to the node, so the test can drop the one it got
    // from the open. The blk_unref(ro) below then closes the image and ends the temporary load.
    BlockBackend *ro = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    ASSERT_EQ(blk_pread(ro, 0, got.size(), got.data(), 0), 0);
    EXPECT_TRUE(got == a);
    blk_unref(ro);
    // Reopened, the image reads as its active table again.
    blk = open_blk(img);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    EXPECT_TRUE(got == b);
    blk_unref(blk);
    EXPECT_EQ(recount(img), "");
}

} // namespace
