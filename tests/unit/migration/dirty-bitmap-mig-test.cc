// Block dirty bitmaps in the migration stream: the alias mapping's rules
// through migrate-set-parameters, the section's bytes as the source writes
// them, their round trip into fresh bitmaps, and crafted records that must
// fail the load or cancel the incoming bitmaps, never reach an assertion
// of the bitmap layer.
#include "util/osdep.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/debug-drivers.h"
#include "block/dirty-bitmap.h"
#include "hw/core/zdev.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/stream-mutate.h"
#include "migration/stream-util.h"
#include "system/bzl.h"
#include "util/error.h"
#include "zobject/zdict.h"
#include "main-loop-util.h"
#include "zmp-command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

std::string run_command(const std::string &request)
{
    return zuvo_test_zmp_command(request);
}

// The command runs only once the machine is ready, as after start-up.
void machine_ready()
{
    for (int p = PHASE_MACHINE_CREATED; p <= PHASE_MACHINE_READY; p++) {
        if (!phase_check(MachineInitPhase(p))) {
            phase_advance(MachineInitPhase(p));
        }
    }
}

std::string set_mapping(const std::string &mapping)
{
    machine_ready();
    return run_command(R"({"execute": "migrate-set-parameters", "arguments": )"
                       R"({"block-bitmap-mapping": )" +
                       mapping + "}}");
}

std::string refusal(const std::string &why)
{
    return R"({"error": {"class": "GenericError", "desc": "Invalid mapping given for )"
           R"(block-bitmap-mapping: )" +
           why + R"("}})";
}

// ---- The alias mapping ----

TEST(DirtyBitmapAliasMap, EveryRuleInBothDirections)
{
    zuvo_test_stream_types();
    const std::string a256(256, 'a');
    const std::string a255(255, 'a');
    const std::string n32(32, 'n');
    const std::string n31(31, 'n');
    const std::string b1024(1024, 'b');
    const std::string b1023(1023, 'b');
    auto node = [](const std::string &name, const std::string &alias,
                   const std::string &bitmaps = "") {
        return R"({"node-name": ")" + name + R"(", "alias": ")" + alias + R"(", "bitmaps": [)" +
               bitmaps + "]}";
    };
    auto bitmap = [](const std::string &name, const std::string &alias) {
        return R"({"name": ")" + name + R"(", "alias": ")" + alias + R"("})";
    };
    struct Case {
        std::string mapping;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {"[" + node("n", "1x") + "]", "The node alias '1x' is not well-formed"},
        {"[" + node("n", "a b") + "]", "The node alias 'a b' is not well-formed"},
        {"[" + node("n", "") + "]", "The node alias '' is not well-formed"},
        {"[" + node("n", a256) + "]", "The node alias '" + a256 + "' is longer than 255 bytes"},
        {"[" + node("n", a255) + "]", ""},
        {"[" + node(n32, "a") + "]", "The node name '" + n32 + "' is longer than 31 bytes"},
        {"[" + node(n31, "a") + "]", ""},
        // The source's map is keyed by node name, the destination's by alias.
        {"[" + node("n", "a") + ", " + node("n", "b") + "]", "The node name 'n' is mapped twice"},
        {"[" + node("n", "a") + ", " + node("m", "a") + "]", "The node alias 'a' is used twice"},
        {"[" + node("n", "a", bitmap("b", a256)) + "]",
         "The bitmap alias '" + a256 + "' is longer than 255 bytes"},
        {"[" + node("n", "a", bitmap("b", a255)) + "]", ""},
        {"[" + node("n", "a", bitmap(b1024, "x")) + "]",
         "The bitmap name '" + b1024 + "' is longer than 1023 bytes"},
        {"[" + node("n", "a", bitmap(b1023, "x")) + "]", ""},
        {"[" + node("n", "a", bitmap("b", "x") + ", " + bitmap("b", "y")) + "]",
         "The bitmap 'n'/'b' is mapped twice"},
        {"[" + node("n", "a", bitmap("b", "x") + ", " + bitmap("c", "x")) + "]",
         "The bitmap alias 'a'/'x' is used twice"},
        // Bitmap keys are per node: the same names on two nodes are fine.
        {"[" + node("n", "a", bitmap("b", "x")) + ", " + node("m", "c", bitmap("b", "x")) + "]",
         ""},
        {"[]", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(set_mapping(c.mapping),
                  c.error.empty() ? std::string(R"({"return": {}})") : refusal(c.error))
            << c.mapping.substr(0, 200);
    }
    // A refused mapping leaves the accepted one in force.
    ASSERT_EQ(set_mapping("[" + node("n", "a", bitmap("b", "x")) + "]"), R"({"return": {}})");
    ASSERT_NE(set_mapping("[" + node("n", "1x") + "]"), R"({"return": {}})");
    const BitmapMigrationNodeAliasList *m = migrate_block_bitmap_mapping();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->value->alias, "a");
    EXPECT_EQ(set_mapping("[]"), R"({"return": {}})");
    migrate_get_current()->has_block_bitmap_mapping = false;
}

// ---- The section ----

class DirtyBitmapSection : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_stream_types();
        zuvo_test_init_main_loop();
        if (!bzl_locked()) {
            bzl_lock();
            took_bzl = true;
        }
        if (!bdrv_find_format("null-co")) {
            bdrv_register(&bdrv_null_co);
        }
        SaveStateEntry *se = zuvo_savevm_find_section("dirty-bitmap", 0);
        ASSERT_NE(se, nullptr);
        ops = zuvo_savevm_entry_ops(se);
        opaque = zuvo_savevm_entry_opaque(se);
        ms = migrate_get_current();
        ms->capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = true;
        // As every load of a stream begins.
        ASSERT_NE(ops->load_setup, nullptr);
        ASSERT_EQ(ops->load_setup(nullptr, opaque, &error_abort), 0);
    }
    void TearDown() override
    {
        dirty_bitmap_mig_cancel_incoming();
        dirty_bitmap_mig_reset_incoming();
        ms->capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = false;
        for (BlockDriverState *bs : nodes) {
            bdrv_release_named_dirty_bitmaps(bs);
            bdrv_unref(bs);
        }
        EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr);
        if (took_bzl) {
            bzl_unlock();
        }
    }

    // A null-co node of SIZE named NAME (auto-named when empty).
    BlockDriverState *node(const std::string &name, const char *size = "1G")
    {
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "null-co");
        zdict_put_str(d, "size", size);
        if (!name.empty()) {
            zdict_put_str(d, "node-name", name.c_str());
        }
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
        nodes.push_back(bs);
        return bs;
    }
    static BdrvDirtyBitmap *bitmap(BlockDriverState *bs, const char *name,
                                   uint32_t granularity = 64 * KiB)
    {
        return bdrv_create_dirty_bitmap(bs, granularity, name, &error_abort);
    }

    // Save setup's bytes; its error text in *WHY.
    Bytes setup(int *ret = nullptr, std::string *why = nullptr)
    {
        return zuvo_test_save_bytes([&](ZUVOFile *f) {
            Error *err = nullptr;
            int r = ops->save_setup(f, opaque, &err);
            if (ret) {
                *ret = r;
            }
            std::string text = err ? error_get_pretty(err) : "";
            error_free(err);
            if (why) {
                *why = text;
            }
        });
    }
    Bytes complete()
    {
        return zuvo_test_save_bytes([&](ZUVOFile *f) { ops->save_complete(f, opaque); });
    }
    // Loads BYTES as one section part; the result and what the load
    // reported.
    int load(const Bytes &bytes, std::string *report = nullptr, int version = 1)
    {
        ZUVOFile *f = zuvo_test_input(bytes);
        testing::internal::CaptureStderr();
        int ret = ops->load_state(f, opaque, version);
        std::string out = testing::internal::GetCapturedStderr();
        if (report) {
            *report = out;
        }
        zuvo_fclose(f);
        return ret;
    }
    static std::string sha(BdrvDirtyBitmap *bm)
    {
        char *h = bdrv_dirty_bitmap_sha256(bm, &error_abort);
        std::string s = h;
        g_free(h);
        return s;
    }

    const SaveVMHandlers *ops = nullptr;
    void *opaque = nullptr;
    MigrationState *ms = nullptr;
    std::vector<BlockDriverState *> nodes;
    bool took_bzl = false;
};

// The byte builder of crafted records.
struct Rec {
    Bytes b;
    Rec &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Rec &be32(uint32_t v)
    {
        for (int i = 3; i >= 0; i--) {
            b.push_back((uint8_t)(v >> (8 * i)));
        }
        return *this;
    }
    Rec &be64(uint64_t v)
    {
        for (int i = 7; i >= 0; i--) {
            b.push_back((uint8_t)(v >> (8 * i)));
        }
        return *this;
    }
    Rec &str(const std::string &s)
    {
        b.push_back((uint8_t)s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Rec &data(size_t n, uint8_t fill)
    {
        b.insert(b.end(), n, fill);
        return *this;
    }
    Rec &append(const Bytes &more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
};

constexpr uint64_t kChunkSectors = 1048576; // 8192 bits of 64 KiB

TEST_F(DirtyBitmapSection, TwoBitmapsOnOneNodeInTwoChunksEach)
{
    BlockDriverState *bs = node("disk0");
    // A node lists its newest bitmap first.
    BdrvDirtyBitmap *b1 = bitmap(bs, "b1");
    BdrvDirtyBitmap *b0 = bitmap(bs, "b0");
    bdrv_disable_dirty_bitmap(b1);
    // b0 dirty in both halves of the node; b1 clean.
    bdrv_set_dirty_bitmap(b0, 0, 64 * KiB);
    bdrv_set_dirty_bitmap(b0, 512 * MiB + 128 * KiB, 64 * KiB);
    bdrv_set_dirty_bitmap(b0, 1 * GiB - 64 * KiB, 64 * KiB);
    const std::string want_sha = sha(b0);

    int ret = -1;
    const Bytes start = setup(&ret);
    Bytes got = start;
    ASSERT_EQ(ret, 0);
    EXPECT_TRUE(bdrv_dirty_bitmap_busy(b0));
    EXPECT_TRUE(ops->is_active(opaque));
    // The first header names node and bitmap, the second only its bitmap;
    // b0 records writes, b1 does not.
    Bytes want = Rec()
                     .u8(0x1c)
                     .str("disk0")
                     .str("b0")
                     .be32(64 * KiB)
                     .u8(0x01)
                     .u8(0x14)
                     .str("b1")
                     .be32(64 * KiB)
                     .u8(0x00)
                     .u8(0x01)
                     .b;
    EXPECT_EQ(got, want);

    // The pending share: every bit still to send, in postcopy's share.
    MigPendingData pending;
    ops->save_query_pending(opaque, &pending, false, false);
    EXPECT_EQ(pending.postcopy_bytes, 2u * 16384u);
    EXPECT_EQ(pending.precopy_bytes, 0u);

    Bytes chunk0(1024, 0), chunk1(1024, 0);
    bdrv_dirty_bitmap_serialize_part(b0, chunk0.data(), 0, 512 * MiB);
    bdrv_dirty_bitmap_serialize_part(b0, chunk1.data(), 512 * MiB, 512 * MiB);
    got = complete();
    want = Rec()
               .u8(0x44)
               .str("b0")
               .be64(0)
               .be32(kChunkSectors)
               .be64(1024)
               .append(chunk0)
               .u8(0x40)
               .be64(kChunkSectors)
               .be32(kChunkSectors)
               .be64(1024)
               .append(chunk1)
               .u8(0x46)
               .str("b1")
               .be64(0)
               .be32(kChunkSectors)
               .u8(0x42)
               .be64(kChunkSectors)
               .be32(kChunkSectors)
               .u8(0x24)
               .str("b0")
               .u8(0x24)
               .str("b1")
               .u8(0x01)
               .b;
    EXPECT_EQ(got, want);
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(b0)) << "completion empties the queue";

    // Into fresh bitmaps: b0's contents and enabled state arrive, b1 stays
    // disabled.
    bdrv_release_named_dirty_bitmaps(bs);
    std::string report;
    ASSERT_EQ(load(start, &report), 0) << report;
    BdrvDirtyBitmap *n0 = bdrv_find_dirty_bitmap(bs, "b0");
    ASSERT_NE(n0, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(n0)) << "disabled until the machine runs";
    ASSERT_EQ(load(want, &report), 0) << report;
    EXPECT_EQ(sha(n0), want_sha);
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(n0));
    BdrvDirtyBitmap *n1 = bdrv_find_dirty_bitmap(bs, "b1");
    ASSERT_NE(n1, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(n1));
    dirty_bitmap_mig_before_vm_start();
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(n0));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(n1));
    EXPECT_EQ(report, "");
}

// A node whose last chunk holds one word: the chunk's data is that word and
// 12 bytes of zero padding, and the loader drops the padding; a short
// padded record inside the node writes only its own words.
TEST_F(DirtyBitmapSection, APaddedLastChunkTravelsWordForWord)
{
    BlockDriverState *bs = node("odd", "1075838976"); // 1 GiB and 32 granules
    BdrvDirtyBitmap *b = bitmap(bs, "b");
    bdrv_set_dirty_bitmap(b, 64 * KiB, 64 * KiB);
    bdrv_set_dirty_bitmap(b, 1 * GiB + 31 * 64 * KiB, 64 * KiB);
    const std::string want_sha = sha(b);
    int ret = -1;
    const Bytes start = setup(&ret);
    ASSERT_EQ(ret, 0);
    Bytes chunk0(1024, 0), last(4, 0);
    bdrv_dirty_bitmap_serialize_part(b, chunk0.data(), 0, 512 * MiB);
    bdrv_dirty_bitmap_serialize_part(b, last.data(), 1 * GiB, 2 * MiB);
    ASSERT_EQ(last, (Bytes{0, 0, 0, 0x80}));
    // Setup's start record named node and bitmap already.
    const Bytes want = Rec()
                           .u8(0x40)
                           .be64(0)
                           .be32(kChunkSectors)
                           .be64(1024)
                           .append(chunk0)
                           .u8(0x42)
                           .be64(kChunkSectors)
                           .be32(kChunkSectors)
                           .u8(0x40)
                           .be64(2 * kChunkSectors)
                           .be32(4096)
                           .be64(16)
                           .append(last)
                           .data(12, 0)
                           .u8(0x20)
                           .u8(0x01)
                           .b;
    EXPECT_EQ(complete(), want);

    bdrv_release_named_dirty_bitmaps(bs);
    std::string report;
    ASSERT_EQ(load(start, &report), 0) << report;
    ASSERT_EQ(load(want, &report), 0) << report;
    BdrvDirtyBitmap *n = bdrv_find_dirty_bitmap(bs, "b");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(sha(n), want_sha);
    EXPECT_EQ(bdrv_get_dirty_count(n), 2 * 64 * KiB);
    dirty_bitmap_mig_before_vm_start();
    bdrv_release_named_dirty_bitmaps(bs);
    dirty_bitmap_mig_reset_incoming();

    // Two words of 64 granules sent with 8 bytes of padding (all ones): the
    // words that follow them stay clear.
    ASSERT_EQ(load(start, &report), 0) << report;
    const Bytes part =
        Rec().u8(0x40).be64(0).be32(8192).be64(16).data(8, 0xff).data(8, 0xff).u8(0x20).u8(0x01).b;
    ASSERT_EQ(load(part, &report), 0) << report;
    EXPECT_EQ(report, "");
    n = bdrv_find_dirty_bitmap(bs, "b");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(n), 64 * 64 * KiB);
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(n, 4 * MiB, 1 * GiB), -1);
}

// The machine may start before the contents come (postcopy): an enabled
// bitmap then records the guest's writes in a successor, merged at its
// complete record; a disabled one records nothing.  In the other order no
// successor is ever made.
TEST_F(DirtyBitmapSection, WritesBeforeTheContentsCountOnlyInEnabledBitmaps)
{
    BlockDriverState *bs = node("disk0");
    BdrvDirtyBitmap *b1 = bitmap(bs, "b1");
    BdrvDirtyBitmap *b0 = bitmap(bs, "b0");
    bdrv_disable_dirty_bitmap(b1);
    bdrv_set_dirty_bitmap(b0, 0, 64 * KiB);
    bdrv_set_dirty_bitmap(b1, 0, 64 * KiB);
    int ret = -1;
    const Bytes start = setup(&ret);
    ASSERT_EQ(ret, 0);
    const Bytes rest = complete();
    bdrv_release_named_dirty_bitmaps(bs);

    for (bool started_first : {true, false}) {
        SCOPED_TRACE(started_first ? "machine first" : "contents first");
        std::string report;
        ASSERT_EQ(load(start, &report), 0) << report;
        BdrvDirtyBitmap *n0 = bdrv_find_dirty_bitmap(bs, "b0");
        BdrvDirtyBitmap *n1 = bdrv_find_dirty_bitmap(bs, "b1");
        ASSERT_NE(n0, nullptr);
        ASSERT_NE(n1, nullptr);
        EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(n0));
        EXPECT_TRUE(bdrv_dirty_bitmap_busy(n0));
        EXPECT_TRUE(bdrv_dirty_bitmap_busy(n1));
        if (started_first) {
            dirty_bitmap_mig_before_vm_start();
            EXPECT_TRUE(bdrv_dirty_bitmap_has_successor(n0));
            EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(n1));
            EXPECT_TRUE(bdrv_dirty_bitmap_busy(n0));
            bdrv_set_dirty(bs, 512 * MiB, 64 * KiB);
        }
        ASSERT_EQ(load(rest, &report), 0) << report;
        EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(n0));
        EXPECT_FALSE(bdrv_dirty_bitmap_busy(n0));
        EXPECT_FALSE(bdrv_dirty_bitmap_busy(n1));
        if (!started_first) {
            EXPECT_FALSE(bdrv_dirty_bitmap_enabled(n0));
            dirty_bitmap_mig_before_vm_start();
        }
        EXPECT_TRUE(bdrv_dirty_bitmap_enabled(n0));
        EXPECT_FALSE(bdrv_dirty_bitmap_enabled(n1));
        EXPECT_EQ(bdrv_get_dirty_count(n0), (started_first ? 2 : 1) * 64 * KiB);
        EXPECT_EQ(bdrv_get_dirty_count(n1), 64 * KiB);
        EXPECT_EQ(report, "");
        bdrv_release_named_dirty_bitmaps(bs);
        dirty_bitmap_mig_reset_incoming();
    }
}

TEST_F(DirtyBitmapSection, SetupRefusalsLeaveNothingBusy)
{
    BlockDriverState *named = node("disk0");
    BdrvDirtyBitmap *ok = bitmap(named, "ok");
    BlockDriverState *anon = node("");
    BdrvDirtyBitmap *on_anon = bitmap(anon, "x");
    int ret = 0;
    std::string why;
    setup(&ret, &why);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(why, std::string("Bitmap 'x' in a node with auto-generated name '") +
                       bdrv_get_node_name(anon) + "' can't be migrated");
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(ok));
    bdrv_release_dirty_bitmap(on_anon);

    // Unnamed bitmaps (a job's) do not count.
    BdrvDirtyBitmap *job = bdrv_create_dirty_bitmap(anon, 64 * KiB, nullptr, &error_abort);
    Bytes b = setup(&ret, &why);
    EXPECT_EQ(ret, 0) << why;
    bdrv_release_dirty_bitmap(job);
    ops->save_cleanup(opaque);
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(ok));

    struct Case {
        void (*spoil)(BdrvDirtyBitmap *);
        const char *error;
    };
    const Case cases[] = {
        {[](BdrvDirtyBitmap *bm) { bdrv_dirty_bitmap_set_busy(bm, true); },
         "Bitmap 'ok' is currently in use by another operation and cannot be used"},
        {[](BdrvDirtyBitmap *bm) { bdrv_dirty_bitmap_set_readonly(bm, true); },
         "Bitmap 'ok' is readonly and cannot be modified"},
        {[](BdrvDirtyBitmap *bm) {
             bdrv_dirty_bitmap_set_persistence(bm, true);
             bdrv_dirty_bitmap_set_inconsistent(bm);
         },
         "Bitmap 'ok' is inconsistent and cannot be used"},
    };
    for (const Case &c : cases) {
        bdrv_release_named_dirty_bitmaps(named);
        ok = bitmap(named, "ok");
        BdrvDirtyBitmap *first = bitmap(named, "a-first");
        c.spoil(ok);
        setup(&ret, &why);
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(why, c.error);
        EXPECT_FALSE(bdrv_dirty_bitmap_busy(first)) << "the queue is emptied on failure";
        bdrv_dirty_bitmap_set_busy(ok, false);
        bdrv_dirty_bitmap_set_readonly(ok, false);
    }
    bdrv_release_named_dirty_bitmaps(named);

    // No bitmap anywhere: the section is inactive.
    b = setup(&ret, &why);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(b, Bytes{0x01});
    EXPECT_FALSE(ops->is_active(opaque));
}

TEST_F(DirtyBitmapSection, MappingRenamesAndSkips)
{
    BlockDriverState *bs = node("disk0");
    bitmap(bs, "b0");
    bitmap(bs, "unmapped");
    BlockDriverState *other = node("other");
    bitmap(other, "b9");
    ASSERT_EQ(
        set_mapping(R"([{"node-name": "disk0", "alias": "wire0", "bitmaps": )"
                    R"([{"name": "b0", "alias": "w0", "transform": {"persistent": true}}]}])"),
        R"({"return": {}})");
    int ret = -1;
    Bytes got = setup(&ret);
    ASSERT_EQ(ret, 0);
    // Only the mapped bitmap travels, under its aliases, made persistent.
    EXPECT_EQ(got, Rec().u8(0x1c).str("wire0").str("w0").be32(64 * KiB).u8(0x03).u8(0x01).b);
    ops->save_cleanup(opaque);

    // The destination takes the aliases back to names; an alias it does not
    // know cancels the bitmaps and the load goes on.
    bdrv_release_named_dirty_bitmaps(bs);
    std::string report;
    ASSERT_EQ(load(got, &report), 0) << report;
    BdrvDirtyBitmap *n0 = bdrv_find_dirty_bitmap(bs, "b0");
    ASSERT_NE(n0, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(n0));
    Bytes unknown = Rec().u8(0x14).str("w9").be32(64 * KiB).u8(0x01).u8(0x01).b;
    ASSERT_EQ(load(unknown, &report), 0);
    EXPECT_EQ(report, "Error: Unknown bitmap alias 'w9' on node 'disk0' (alias 'wire0')\n");
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b0"), nullptr) << "cancelled bitmaps are deleted";
    EXPECT_EQ(set_mapping("[]"), R"({"return": {}})");
    ms->has_block_bitmap_mapping = false;
}

// Crafted records after a good start record of bitmap "b" (64 KiB, enabled)
// on the 1 GiB node "disk0".
TEST_F(DirtyBitmapSection, CraftedRecordsFailOrCancel)
{
    BlockDriverState *bs = node("disk0");
    const Bytes start = Rec().u8(0x1c).str("disk0").str("b").be32(64 * KiB).u8(0x01).u8(0x01).b;
    enum Outcome { kFails, kCancels };
    struct Case {
        const char *what;
        Bytes tail;
        int ret;
        Outcome outcome;
        std::string report;
    };
    const std::string mismatch =
        "Migrated bitmap granularity doesn't match the destination bitmap 'b' granularity\n";
    const Case cases[] = {
        {"reserved start flags", Rec().u8(0x1c).str("disk0").str("c").be32(64 * KiB).u8(0x08).b,
         -EINVAL, kFails, "Unknown flags in migrated dirty bitmap header: 8\n"},
        {"same name again", Rec().u8(0x10).be32(64 * KiB).u8(0x01).b, -EINVAL, kFails,
         "Bitmap with the same name ('b') already exists on destination\n"},
        {"granularity not a power of two", Rec().u8(0x14).str("c").be32(65535).u8(0x01).b, -EINVAL,
         kFails, "Invalid granularity 65535 in migrated dirty bitmap header\n"},
        {"granularity below a sector", Rec().u8(0x14).str("c").be32(256).u8(0x01).b, -EINVAL,
         kFails, "Invalid granularity 256 in migrated dirty bitmap header\n"},
        {"granularity zero", Rec().u8(0x14).str("c").be32(0).u8(0x01).b, -EINVAL, kFails,
         "Invalid granularity 0 in migrated dirty bitmap header\n"},
        {"10241 data bytes",
         Rec().u8(0x40).be64(0).be32(kChunkSectors).be64(10241).data(10241, 0xff).b, -EIO, kFails,
         "Bitmap migration stream buffer allocation request is too large\n"},
        {"short data", Rec().u8(0x40).be64(0).be32(kChunkSectors).be64(1024).data(100, 0xff).b,
         -EIO, kFails, "Failed to read bitmap bits\n"},
        {"data of another granularity",
         Rec().u8(0x40).be64(0).be32(kChunkSectors).be64(16).data(16, 0xff).u8(0x01).b, 0, kCancels,
         mismatch},
        {"range past the end",
         Rec()
             .u8(0x40)
             .be64(2 * kChunkSectors)
             .be32(kChunkSectors)
             .be64(1024)
             .data(1024, 0xff)
             .u8(0x01)
             .b,
         0, kCancels, mismatch},
        {"zeroes past the end", Rec().u8(0x42).be64(2 * kChunkSectors - 8).be32(1024).u8(0x01).b, 0,
         kCancels, mismatch},
        {"misaligned first sector",
         Rec().u8(0x40).be64(1).be32(kChunkSectors).be64(1024).data(1024, 0xff).u8(0x01).b, 0,
         kCancels, mismatch},
        {"misaligned count inside the node",
         Rec().u8(0x42).be64(0).be32(kChunkSectors - 1).u8(0x01).b, 0, kCancels, mismatch},
        {"no sectors", Rec().u8(0x42).be64(0).be32(0).u8(0x01).b, 0, kCancels, mismatch},
        {"first sector overflows 64 bits",
         Rec().u8(0x42).be64(UINT64_C(1) << 60).be32(kChunkSectors).u8(0x01).b, 0, kCancels,
         mismatch},
        {"range wraps", Rec().u8(0x42).be64((UINT64_MAX >> 9) - 1).be32(kChunkSectors).u8(0x01).b,
         0, kCancels, mismatch},
        {"unknown bitmap", Rec().u8(0x24).str("zz").u8(0x01).b, 0, kCancels,
         "Error: unknown dirty bitmap 'zz' for block device 'disk0'\n"},
        {"unknown node", Rec().u8(0x2c).str("nowhere").str("b").u8(0x01).b, 0, kCancels,
         "no migrated bitmaps on node alias 'nowhere'\n"},
    };
    for (const Case &c : cases) {
        std::string report;
        ASSERT_EQ(load(start, &report), 0) << c.what << ": " << report;
        ASSERT_NE(bdrv_find_dirty_bitmap(bs, "b"), nullptr);
        EXPECT_EQ(load(c.tail, &report), c.ret) << c.what;
        EXPECT_EQ(report, c.report) << c.what;
        // Either way the incoming bitmaps are gone and nothing is busy.
        EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b"), nullptr) << c.what;
        EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "c"), nullptr) << c.what;
        // After a cancel, later records are read and dropped up to the end.
        if (c.outcome == kCancels) {
            Bytes later = Rec().u8(0x20).u8(0x40).be64(0).be32(8).be64(16).data(16, 1).u8(0x01).b;
            EXPECT_EQ(load(later, &report), 0) << c.what;
            EXPECT_EQ(report, "") << c.what;
        }
        dirty_bitmap_mig_reset_incoming();
    }
    std::string report;
    EXPECT_EQ(load(start, &report, 2), -EINVAL);

    // The end of a last chunk may sit anywhere in the node's last granule.
    dirty_bitmap_mig_reset_incoming();
    BlockDriverState *odd = node("odd", "1000448"); // 15 granules and 17 sectors
    (void)odd;
    Bytes s2 = Rec().u8(0x1c).str("odd").str("b").be32(64 * KiB).u8(0x00).u8(0x01).b;
    ASSERT_EQ(load(s2, &report), 0) << report;
    Bytes last = Rec().u8(0x40).be64(0).be32(1954).be64(16).data(16, 0xff).u8(0x20).u8(0x01).b;
    EXPECT_EQ(load(last, &report), 0);
    EXPECT_EQ(report, "");
    BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(odd, "b");
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bdrv_dirty_bitmap_next_zero(bm, 0, 1000448), -1);
}

// A load begins from no record: not in the cancel an earlier load ended
// in, nor on the node or bitmap its records named (a record may leave the
// names out).  What the earlier load finished stays; what it left
// unfinished goes.
TEST_F(DirtyBitmapSection, ALoadStartsFromNoRecordOfTheLast)
{
    BlockDriverState *bs = node("disk0");
    const Bytes start = Rec().u8(0x1c).str("disk0").str("b").be32(64 * KiB).u8(0x00).u8(0x01).b;
    const Bytes finish = Rec().u8(0x20).u8(0x01).b;
    std::string report;
    // A load that fails: its bitmap is cancelled.
    ASSERT_EQ(load(start, &report), 0) << report;
    ASSERT_EQ(load(Rec().u8(0x40).be64(0).be32(kChunkSectors).be64(10241).b, &report), -EIO);
    ASSERT_EQ(bdrv_find_dirty_bitmap(bs, "b"), nullptr);
    ASSERT_EQ(ops->load_setup(nullptr, opaque, &error_abort), 0);
    ASSERT_EQ(load(start, &report), 0) << report;
    EXPECT_NE(bdrv_find_dirty_bitmap(bs, "b"), nullptr) << "the next load's bitmap is taken";
    ASSERT_EQ(load(finish, &report), 0) << report;
    EXPECT_EQ(report, "");

    // The next load's first record names no node: it is not the last one's.
    ASSERT_EQ(ops->load_setup(nullptr, opaque, &error_abort), 0);
    EXPECT_EQ(load(Rec().u8(0x14).str("c").be32(64 * KiB).u8(0x00).u8(0x01).b, &report), 0);
    EXPECT_EQ(report, "Error: block device name is not set\n");
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "c"), nullptr);
    EXPECT_NE(bdrv_find_dirty_bitmap(bs, "b"), nullptr) << "the finished bitmap stays";

    // A bitmap left unfinished when the next load begins is deleted.
    ASSERT_EQ(ops->load_setup(nullptr, opaque, &error_abort), 0);
    ASSERT_EQ(
        load(Rec().u8(0x1c).str("disk0").str("d").be32(64 * KiB).u8(0x01).u8(0x01).b, &report), 0)
        << report;
    ASSERT_NE(bdrv_find_dirty_bitmap(bs, "d"), nullptr);
    ASSERT_EQ(ops->load_setup(nullptr, opaque, &error_abort), 0);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "d"), nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(bdrv_find_dirty_bitmap(bs, "b")));
}

// Every mutation of a good section part loads to 0 or an error and leaves
// no bitmap busy; the sanitizer trees run the same table.
TEST_F(DirtyBitmapSection, MutatedStreamsNeverAbort)
{
    BlockDriverState *bs = node("disk0");
    BdrvDirtyBitmap *b0 = bitmap(bs, "b0");
    bdrv_set_dirty_bitmap(b0, 0, 1 * MiB);
    bitmap(bs, "b1", 512);
    int ret = -1;
    Bytes good = setup(&ret);
    ASSERT_EQ(ret, 0);
    Bytes rest = complete();
    good.pop_back(); // one part: the end mark of setup goes
    good.insert(good.end(), rest.begin(), rest.end());
    bdrv_release_named_dirty_bitmaps(bs);

    // The numbers of the first bits record: first sector, count, size.
    size_t bits = 0;
    for (size_t i = 0; i + 1 < good.size(); i++) {
        if (good[i] == 0x44 && good[i + 1] == 2 && good[i + 2] == 'b') {
            bits = i + 4;
            break;
        }
    }
    ASSERT_NE(bits, 0u);
    const std::vector<StreamNumber> numbers = {{10, 4}, {bits, 8}, {bits + 8, 4}, {bits + 12, 8}};
    std::string report;
    ASSERT_EQ(load(good, &report), 0) << report;
    dirty_bitmap_mig_before_vm_start();
    bdrv_release_named_dirty_bitmaps(bs);
    dirty_bitmap_mig_reset_incoming();
    for (const StreamMutation &m : zuvo_test_mutations(good, numbers, 164)) {
        int r = load(m.bytes, &report);
        EXPECT_LE(r, 0) << m.what;
        dirty_bitmap_mig_cancel_incoming();
        EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b0"), nullptr) << m.what;
        bdrv_release_named_dirty_bitmaps(bs);
        dirty_bitmap_mig_reset_incoming();
    }
}

} // namespace
