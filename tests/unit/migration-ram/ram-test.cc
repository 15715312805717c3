// Guest RAM in the stream: the records the "ram" section writes for blocks
// of known content, the loader's checks record by record, dirty tracking
// while a save runs (memory API and DMA writes, writes after a chunk was
// sent, free page hints), the rate periods, and mutated streams that must
// load or fail cleanly.
#include "util/osdep.h"
#include "exec/memattrs.h"
#include "migration/migration-stats.h"
#include "migration/migration.h"
#include "migration/unbacked-pages.h"
#include "compat/win32/memory-pages.h"
#include "migration/ram.h"
#include "migration/postcopy-ram.h"
#include "migration/options.h"
#include "migration/cpu-throttle.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/vmstate-ram.h"
#include "migration/zuvo-file.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "system/address-spaces.h"
#include "system/dma.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "system/ram-discard.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "util/coroutine.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/main-loop.h"
#include "util/aio.h"
#include "util/buffer.h"
#include "util/host-facts.h"
#include "util/rcu_queue.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-migration.h"

#include "migration/stream-util.h"
#include "migration/recording-channel.h"
#include "system/memory-fixture.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
constexpr size_t P = TARGET_PAGE_SIZE;
constexpr uint64_t kPageMaskTest = ~uint64_t(P - 1);

void put64(Bytes &b, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        b.push_back(uint8_t(v >> (8 * i)));
    }
}

void put_name(Bytes &b, const char *name)
{
    b.push_back(uint8_t(strlen(name)));
    b.insert(b.end(), name, name + strlen(name));
}

// The records of a saved part as (page, flag, payload), for blocks whose
// records all continue or name their block; the walk stops at EOS.
struct SentRecord {
    std::string block;
    uint64_t page;
    uint64_t type;
    Bytes payload;
};

std::vector<SentRecord> sent_records(const Bytes &out)
{
    std::vector<SentRecord> recs;
    std::string block;
    size_t at = 0;
    while (at + 8 <= out.size()) {
        uint64_t w = 0;
        for (int i = 0; i < 8; i++) {
            w = w << 8 | out[at + i];
        }
        at += 8;
        if (w & RAM_SAVE_FLAG_EOS) {
            break;
        }
        if (!(w & RAM_SAVE_FLAG_CONTINUE)) {
            block.assign(reinterpret_cast<const char *>(&out[at + 1]), out[at]);
            at += 1 + out[at];
        }
        uint64_t type = w & (RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_XBZRLE);
        size_t len = type == RAM_SAVE_FLAG_ZERO   ? 1
                     : type == RAM_SAVE_FLAG_PAGE ? P
                                                  : 3 + (size_t(out[at + 1]) << 8 | out[at + 2]);
        recs.push_back({block, (w & ~uint64_t(P - 1)) / P, type,
                        Bytes(out.begin() + long(at), out.begin() + long(at + len))});
        at += len;
    }
    return recs;
}

// The page records of a saved part, as (block, page) in stream order, and
// whether each is a ZERO record; the walk stops at EOS.
std::vector<std::pair<std::string, uint64_t>> sent_pages(const Bytes &out,
                                                         std::vector<bool> *zero = nullptr)
{
    std::vector<std::pair<std::string, uint64_t>> pages;
    for (const SentRecord &r : sent_records(out)) {
        pages.emplace_back(r.block, r.page);
        if (zero) {
            zero->push_back(r.type == RAM_SAVE_FLAG_ZERO);
        }
    }
    return pages;
}

// Two migratable blocks mapped into system memory: "blk-a" of 8 pages at
// 0x100000 and "blk-b" of 4 pages at 0x200000, and their section handlers.
struct Fixture {
    MemoryRegion *a = nullptr, *b = nullptr;
    const SaveVMHandlers *ops = nullptr;
    void *opaque = nullptr;
};

Fixture &fx()
{
    static Fixture f = [] {
        Fixture n;
        if (!zuvo_get_aio_context()) {
            zuvo_init_main_loop(&error_abort);
        }
        machine_memory_init();
        zuvo_test_migration_object();
        n.a = g_new0(MemoryRegion, 1);
        n.b = g_new0(MemoryRegion, 1);
        memory_region_init_ram(n.a, nullptr, "blk-a", 8 * P, &error_abort);
        memory_region_init_ram(n.b, nullptr, "blk-b", 4 * P, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0x100000, n.a);
        memory_region_add_subregion(get_system_memory(), 0x200000, n.b);
        SaveStateEntry *se = zuvo_savevm_find_section("ram", 0);
        if (!se) {
            abort();
        }
        n.ops = zuvo_savevm_entry_ops(se);
        n.opaque = zuvo_savevm_entry_opaque(se);
        return n;
    }();
    return f;
}

RAMBlock *blk(MemoryRegion *mr)
{
    return mr->ram_block;
}

// The block of a region of PAGES pages named NAME, made once per program
// (RAM cannot be added while a migration runs: the state is reset first).
RAMBlock *extra_block(MigrationState *s, MemoryRegion *mr, const char *name, uint64_t pages)
{
    s->state = MIGRATION_STATUS_NONE;
    if (!mr->ram_block) {
        memory_region_init_ram(mr, nullptr, name, pages * P, &error_abort);
    }
    return blk(mr);
}

void clear_all_dirty_bitmaps()
{
    RCU_READ_LOCK_GUARD();
    RAMBlock *b;
    RAMBLOCK_FOREACH(b)
    {
        if (b->bmap) {
            bitmap_zero(b->bmap, int64_t(b->max_length / P));
        }
    }
}

Bytes be64_bytes(uint64_t v)
{
    Bytes b;
    for (int i = 7; i >= 0; i--) {
        b.push_back(uint8_t(v >> (8 * i)));
    }
    return b;
}

// blk-a: pages 1, 2 and 5 carry patterns, the rest are zero; blk-b:
// page 3 only.
void fill_known()
{
    memset(blk(fx().a)->host, 0, 8 * P);
    memset(blk(fx().b)->host, 0, 4 * P);
    for (int pg : {1, 2, 5}) {
        memset(blk(fx().a)->host + pg * P, 0x10 + pg, P);
    }
    memset(blk(fx().b)->host + 3 * P, 0x33, P);
}

class RamTest : public MemoryTest
{
  protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        fx();
        s = migrate_get_current();
        ASSERT_EQ(migrate_init(s, &error_abort), 0);
    }
    void TearDown() override
    {
        fx().ops->save_cleanup(fx().opaque);
        close_output();
        s->state = MIGRATION_STATUS_NONE;
        s->clear_bitmap_shift = 18;
        s->capabilities[MIGRATION_CAPABILITY_XBZRLE] = false;
        s->parameters.xbzrle_cache_size = 64 << 20;
        s->capabilities[MIGRATION_CAPABILITY_AUTO_CONVERGE] = false;
        if (cpu_throttle_active()) {
            cpu_throttle_stop();
        }
        ram_host_page_rate_limit = migration_rate_limit;
        // A page request that a test queued and nothing consumed leaves the
        // migration thread's wake-up posted, and the next migration of the
        // process would see it as its own.
        while (zuvo_sem_timedwait(&s->rate_limit_sem, 0) == 0) {
        }
        migrate_error_free(s);
        MemoryTest::TearDown();
    }

    // The bytes of one save phase, all phases on one stream as a migration
    // writes them.
    Bytes phase(const std::function<int(ZUVOFile *)> &fn, int *ret = nullptr)
    {
        if (!out_file) {
            out_buf = zuvo_test_buffer_channel(0);
            out_file = zuvo_file_new_output(ZIO_CHANNEL(out_buf));
        }
        int r = fn(out_file);
        zuvo_fflush(out_file);
        if (ret) {
            *ret = r;
        }
        Bytes out(out_buf->data + mark, out_buf->data + out_buf->usage);
        mark = out_buf->usage;
        return out;
    }
    Bytes setup(int *ret = nullptr)
    {
        return phase(
            [&](ZUVOFile *f) { return fx().ops->save_setup(f, fx().opaque, &error_abort); }, ret);
    }
    Bytes iterate(int *ret = nullptr)
    {
        return phase([&](ZUVOFile *f) { return fx().ops->save_live_iterate(f, fx().opaque); },
                     ret);
    }
    Bytes complete(int *ret = nullptr)
    {
        return phase([&](ZUVOFile *f) { return fx().ops->save_complete(f, fx().opaque); }, ret);
    }
    void close_output()
    {
        if (out_file) {
            zuvo_fclose(out_file);
            object_unref(OBJECT(out_buf));
            out_file = nullptr;
            out_buf = nullptr;
            mark = 0;
        }
    }
    ZIOChannelBuffer *out_buf = nullptr;
    ZUVOFile *out_file = nullptr;
    size_t mark = 0;
    void exact_sync()
    {
        MigPendingData pending;
        fx().ops->save_query_pending(fx().opaque, &pending, true, true);
    }
    // Loads one section part; the result and what was printed.
    int load(const Bytes &bytes, std::string *printed = nullptr, int version = 4)
    {
        ZUVOFile *f = zuvo_test_input(bytes);
        fx().ops->load_setup(f, fx().opaque, &error_abort);
        testing::internal::CaptureStderr();
        int ret = fx().ops->load_state(f, fx().opaque, version);
        std::string err = testing::internal::GetCapturedStderr();
        if (printed) {
            *printed = err;
        }
        fx().ops->load_cleanup(fx().opaque);
        zuvo_fclose(f);
        return ret;
    }
    MigrationState *s = nullptr;
};

Bytes block_list(uint64_t total)
{
    Bytes b;
    put64(b, total | RAM_SAVE_FLAG_MEM_SIZE);
    put_name(b, "blk-a");
    put64(b, 8 * P);
    put_name(b, "blk-b");
    put64(b, 4 * P);
    return b;
}

// The records of a first pass over both blocks as they now read, then
// EOS: zero pages as ZERO with their 0x00 byte, the name only on a block's
// first record.
Bytes first_pass()
{
    Bytes want;
    auto page = [&](const char *name, int pg, const uint8_t *host) {
        bool zero = buffer_is_zero_ool(host + pg * P, P);
        uint64_t w = uint64_t(pg) * P | (zero ? RAM_SAVE_FLAG_ZERO : RAM_SAVE_FLAG_PAGE);
        put64(want, name ? w : (w | RAM_SAVE_FLAG_CONTINUE));
        if (name) {
            put_name(want, name);
        }
        if (zero) {
            want.push_back(0);
        } else {
            want.insert(want.end(), host + pg * P, host + (pg + 1) * P);
        }
    };
    for (int pg = 0; pg < 8; pg++) {
        page(pg ? nullptr : "blk-a", pg, blk(fx().a)->host);
    }
    for (int pg = 0; pg < 4; pg++) {
        page(pg ? nullptr : "blk-b", pg, blk(fx().b)->host);
    }
    put64(want, RAM_SAVE_FLAG_EOS);
    return want;
}

// Hands a block's pages back to the host (decommitted and committed
// again): they read as zero, unbacked.
void discard(MemoryRegion *mr, size_t pages)
{
    ASSERT_TRUE(VirtualFree(blk(mr)->host, pages * P, MEM_DECOMMIT));
    ASSERT_EQ(VirtualAlloc(blk(mr)->host, pages * P, MEM_COMMIT, PAGE_READWRITE), blk(mr)->host);
}

// Whether the host still has page PG of MR unbacked (never read since it
// was discarded); false where the host cannot tell.
bool unbacked(MemoryRegion *mr, int pg)
{
    UnbackedPages w;
    w.open();
    const uint8_t *host = blk(mr)->host + pg * P;
    return w.unbacked(host, P, host + P);
}

TEST_F(RamTest, GoldenStreamOfTwoBlocks)
{
    fill_known();
    Bytes want = block_list(12 * P);
    put64(want, RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(setup(), want);

    want = first_pass();
    int ret = -1;
    EXPECT_EQ(iterate(&ret), want);
    EXPECT_EQ(ret, 1) << "the round ended clean";
    Bytes eos;
    put64(eos, RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(iterate(&ret), eos);
    EXPECT_EQ(ret, 1) << "nothing dirty";
    EXPECT_EQ(complete(&ret), eos);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(mig_stats.zero_pages.load(), 8u);
    EXPECT_EQ(mig_stats.normal_pages.load(), 4u);
}

TEST_F(RamTest, NoRamIteratesDoneAndCompletesWithEosAlone)
{
    zuvo_ram_unset_migratable(blk(fx().a));
    zuvo_ram_unset_migratable(blk(fx().b));
    Bytes want;
    put64(want, 0 | RAM_SAVE_FLAG_MEM_SIZE);
    put64(want, RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(setup(), want);
    Bytes eos;
    put64(eos, RAM_SAVE_FLAG_EOS);
    int ret = -1;
    EXPECT_EQ(iterate(&ret), eos);
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(complete(&ret), eos);
    zuvo_ram_set_migratable(blk(fx().a));
    zuvo_ram_set_migratable(blk(fx().b));
}

TEST_F(RamTest, ClearBitmapShiftIsClamped)
{
    struct Case {
        uint8_t shift;
        const char *message;
        uint8_t used;
    };
    for (const Case &c : {Case{40, "clear_bitmap_shift (40) too big, using max value (31)", 31},
                          Case{3, "clear_bitmap_shift (3) too small, using min value (6)", 6},
                          Case{18, nullptr, 18}}) {
        s->clear_bitmap_shift = c.shift;
        testing::internal::CaptureStderr();
        setup();
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(blk(fx().a)->clear_bmap_shift, c.used);
        fx().ops->save_cleanup(fx().opaque);
        close_output();
        ASSERT_EQ(migrate_init(s, &error_abort), 0);
    }
}

TEST_F(RamTest, XbzrleSendsDeltasAfterTheFirstRoundAndTheLoadRestoresThePages)
{
    s->capabilities[MIGRATION_CAPABILITY_XBZRLE] = true;
    fill_known();
    std::vector<Bytes> parts;
    parts.push_back(setup());
    parts.push_back(iterate());
    for (const SentRecord &r : sent_records(parts.back())) {
        EXPECT_NE(r.type, RAM_SAVE_FLAG_XBZRLE) << "no delta before the first wrap";
    }
    const hwaddr page1 = 0x100000 + P;
    auto xbzrle = [] {
        XBZRLECacheStats st = {};
        xbzrle_stats_fill(&st);
        return st;
    };
    // Sends one round after the writes: its page records.
    auto round = [&] {
        exact_sync();
        parts.push_back(iterate());
        return sent_records(parts.back());
    };
    uint8_t ten[10];
    memset(ten, 0xE1, sizeof(ten));
    address_space_write(&address_space_memory, page1 + 100, MEMTXATTRS_UNSPECIFIED, ten, 10);
    std::vector<SentRecord> recs = round();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_PAGE) << "a miss goes whole";
    EXPECT_EQ(xbzrle().cache_miss, 1);

    memset(ten, 0xE2, sizeof(ten));
    address_space_write(&address_space_memory, page1 + 100, MEMTXATTRS_UNSPECIFIED, ten, 10);
    recs = round();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_XBZRLE);
    Bytes want = {0x01, 0x00, 12, 100, 10};
    want.insert(want.end(), 10, 0xE2);
    EXPECT_EQ(recs[0].payload, want);
    EXPECT_EQ(xbzrle().pages, 1);
    // The record but its offset word (the part ends with EOS).
    EXPECT_EQ(xbzrle().bytes, int64_t(parts.back().size()) - 8 - 8);

    // Dirty, but unchanged: a hit that writes nothing.
    address_space_write(&address_space_memory, page1 + 100, MEMTXATTRS_UNSPECIFIED, ten, 10);
    recs = round();
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(xbzrle().pages, 2);

    // Every second byte changed: the delta does not fit, the page goes whole.
    int64_t bytes_before = xbzrle().bytes;
    Bytes alt(P);
    for (size_t i = 0; i < P; i++) {
        alt[i] = uint8_t(i % 2 ? 0x5C : 0x12 + i);
    }
    address_space_write(&address_space_memory, page1, MEMTXATTRS_UNSPECIFIED, alt.data(), P);
    recs = round();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_PAGE);
    EXPECT_EQ(recs[0].payload, alt);
    EXPECT_EQ(xbzrle().overflow, 1);
    EXPECT_EQ(xbzrle().bytes, bytes_before + int64_t(P));

    // A zero page sent after the first round enters the cache as zeros.
    Bytes zeros(P, 0);
    address_space_write(&address_space_memory, 0x100000 + 3 * P, MEMTXATTRS_UNSPECIFIED,
                        zeros.data(), P);
    recs = round();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_ZERO);
    address_space_write(&address_space_memory, 0x100000 + 3 * P + 7, MEMTXATTRS_UNSPECIFIED, ten,
                        1);
    recs = round();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_XBZRLE);
    EXPECT_EQ(recs[0].payload, (Bytes{0x01, 0x00, 3, 7, 1, 0xE2}));

    // A resize during the migration: the cache starts empty and the
    // migration goes on.
    MigrationParameters p = {};
    p.has_xbzrle_cache_size = true;
    p.xbzrle_cache_size = 8 * P;
    zmp_migrate_set_parameters(&p, &error_abort);
    EXPECT_EQ(migrate_xbzrle_cache_size(), 8 * P);
    address_space_write(&address_space_memory, page1 + 5, MEMTXATTRS_UNSPECIFIED, ten, 3);
    recs = round();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_PAGE) << "a miss in the new cache";
    address_space_write(&address_space_memory, page1 + 9, MEMTXATTRS_UNSPECIFIED, zeros.data(), 2);
    recs = round();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_XBZRLE);
    // A size the cache cannot take is refused; the old cache goes on.
    // (The sanitizers' allocator ends the process on such a request.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    MigrationParameters bad = {};
    bad.has_xbzrle_cache_size = true;
    bad.xbzrle_cache_size = uint64_t(1) << 62;
    Error *err = nullptr;
    zmp_migrate_set_parameters(&bad, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Failed to allocate page cache");
    error_free(err);
    address_space_write(&address_space_memory, page1 + 9, MEMTXATTRS_UNSPECIFIED, ten, 2);
    recs = round();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_XBZRLE) << "the old cache still holds the page";
#endif

    parts.push_back(complete());
    Bytes a(blk(fx().a)->host, blk(fx().a)->host + 8 * P);
    Bytes b(blk(fx().b)->host, blk(fx().b)->host + 4 * P);
    memset(blk(fx().a)->host, 0x77, 8 * P);
    memset(blk(fx().b)->host, 0x77, 4 * P);
    // One part, as the loader sees consecutive parts of one stream.
    Bytes stream;
    for (size_t i = 0; i < parts.size(); i++) {
        stream.insert(stream.end(), parts[i].begin(),
                      parts[i].end() - (i + 1 < parts.size() ? 8 : 0));
    }
    std::string printed;
    ASSERT_EQ(load(stream, &printed), 0) << printed;
    EXPECT_EQ(Bytes(blk(fx().a)->host, blk(fx().a)->host + 8 * P), a);
    EXPECT_EQ(Bytes(blk(fx().b)->host, blk(fx().b)->host + 4 * P), b);
}

TEST_F(RamTest, LargePagesSendTheirDirtyTargetPagesInOrder)
{
    // A block of 64 KiB pages: 16 target pages each.
    s->state = MIGRATION_STATUS_NONE; // RAM cannot be added while a migration runs
    static MemoryRegion mr;
    static bool made = [] {
        memory_region_init_ram(&mr, nullptr, "blk-64k", 64 * P, &error_abort);
        return true;
    }();
    (void)made;
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    RAMBlock *rb = blk(&mr);
    rb->page_size = 64 << 10;
    setup();
    RCU_READ_LOCK_GUARD();
    RAMBlock *b;
    RAMBLOCK_FOREACH(b)
    {
        if (b->bmap) {
            bitmap_zero(b->bmap, int64_t(b->max_length / P));
        }
    }
    for (int pg : {37, 39, 47, 52}) {
        memset(rb->host + pg * P, pg, P);
        set_bit(uint64_t(pg), rb->bmap);
    }
    static std::vector<size_t> waits_at;
    static size_t *written = nullptr;
    size_t bytes_written = 0;
    written = &bytes_written;
    waits_at.clear();
    ram_host_page_rate_limit = [] {
        waits_at.push_back(*written);
        return false;
    };
    Bytes out = iterate();
    // Records: 37 with the name, then 39, 47, 52 with CONTINUE.
    std::vector<uint64_t> offsets;
    for (const auto &[name, pg] : sent_pages(out)) {
        EXPECT_EQ(name, "blk-64k");
        offsets.push_back(pg);
    }
    EXPECT_EQ(offsets, (std::vector<uint64_t>{37, 39, 47, 52}));
    EXPECT_EQ(waits_at.size(), 4u) << "one wait after each page of a large page";
    rb->page_size = zuvo_host_page_size();
}

// ---- Load ----

TEST_F(RamTest, LoadRefusesBadRecords)
{
    struct Case {
        const char *what;
        Bytes stream;
        int version;
        int ret;
        std::vector<std::string> messages;
    };
    auto rec = [](uint64_t word, const char *name, std::initializer_list<uint8_t> payload) {
        Bytes b;
        put64(b, word);
        if (name) {
            put_name(b, name);
        }
        b.insert(b.end(), payload);
        return b;
    };
    Bytes over = block_list(4 * P);
    Bytes resize;
    put64(resize, 13 * P | RAM_SAVE_FLAG_MEM_SIZE);
    put_name(resize, "blk-a");
    put64(resize, 9 * P);
    Bytes unknown_list;
    put64(unknown_list, P | RAM_SAVE_FLAG_MEM_SIZE);
    put_name(unknown_list, "nosuch");
    put64(unknown_list, P);
    std::vector<Case> cases = {
        {"version 3", rec(RAM_SAVE_FLAG_EOS, nullptr, {}), 3, -EINVAL, {}},
        {"version 5", rec(RAM_SAVE_FLAG_EOS, nullptr, {}), 5, -EINVAL, {}},
        {"continue first",
         rec(P | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_CONTINUE, nullptr, {}),
         4,
         -EINVAL,
         {"Ack, bad migration stream!", "Illegal RAM offset 1000"}},
        {"offset at the used length",
         rec(8 * P | RAM_SAVE_FLAG_ZERO, "blk-a", {0}),
         4,
         -EINVAL,
         {"Illegal RAM offset 8000"}},
        {"zero page of value 1",
         rec(P | RAM_SAVE_FLAG_ZERO, "blk-a", {1}),
         4,
         -EINVAL,
         {"Found a zero page with value 1"}},
        {"flag 0x01",
         rec(RAM_SAVE_FLAG_FULL, nullptr, {}),
         4,
         -EINVAL,
         {"Unknown combination of migration flags: 0x1"}},
        {"flag 0x100",
         rec(RAM_SAVE_FLAG_COMPRESS_PAGE, nullptr, {}),
         4,
         -EINVAL,
         {"Unknown combination of migration flags: 0x100"}},
        {"size underflow",
         over,
         4,
         -EFAULT,
         {"parse_ramblocks: RAMBlock 'blk-a' size underflow total RAM size"}},
        {"unknown block in the list",
         unknown_list,
         4,
         -EINVAL,
         {"Unknown ramblock \"nosuch\", cannot accept migration"}},
        {"unknown block in a page record",
         rec(RAM_SAVE_FLAG_ZERO, "nosuch", {0}),
         4,
         -EINVAL,
         {"Can't find block nosuch", "Illegal RAM offset 0"}},
        {"resize of a fixed block", resize, 4, -EINVAL, {"blk-a"}},
        {"XBZRLE of another encoding",
         rec(P | RAM_SAVE_FLAG_XBZRLE, "blk-a", {0x02, 0x00, 0x03, 0x00, 0x01, 0xAA}),
         4,
         -EINVAL,
         {"Failed to load XBZRLE page - wrong compression!",
          "Failed to decompress XBZRLE page at 1000"}},
        {"XBZRLE longer than a page",
         rec(P | RAM_SAVE_FLAG_XBZRLE, "blk-a", {0x01, 0x10, 0x01}),
         4,
         -EINVAL,
         {"Failed to load XBZRLE page - len overflow!",
          "Failed to decompress XBZRLE page at 1000"}},
        {"XBZRLE with a changed run of 0",
         rec(2 * P | RAM_SAVE_FLAG_XBZRLE, "blk-a", {0x01, 0x00, 0x02, 0x00, 0x00}),
         4,
         -EINVAL,
         {"Failed to load XBZRLE page - decode error!",
          "Failed to decompress XBZRLE page at 2000"}},
        {"XBZRLE writing past the page",
         rec(P | RAM_SAVE_FLAG_XBZRLE, "blk-a", {0x01, 0x00, 0x05, 0xFF, 0x1F, 0x02, 0xAA, 0xBB}),
         4,
         -EINVAL,
         {"Failed to load XBZRLE page - decode error!",
          "Failed to decompress XBZRLE page at 1000"}},
        {"XBZRLE at the used length",
         rec(8 * P | RAM_SAVE_FLAG_XBZRLE, "blk-a", {0x01, 0x00, 0x03, 0x00, 0x01, 0xAA}),
         4,
         -EINVAL,
         {"Illegal RAM offset 8000"}},
    };
    RAMBlock *na = nullptr;
    {
        static MemoryRegion nm;
        static bool made = [] {
            memory_region_init_ram_flags_nomigrate(&nm, nullptr, "blk-nomig", P, 0, &error_abort);
            zuvo_ram_set_idstr(nm.ram_block, "blk-nomig", nullptr);
            return true;
        }();
        (void)made;
        na = nm.ram_block;
    }
    ASSERT_FALSE(zuvo_ram_is_migratable(na));
    cases.push_back({"non-migratable block",
                     rec(RAM_SAVE_FLAG_ZERO, "blk-nomig", {0}),
                     4,
                     -EINVAL,
                     {"block blk-nomig should not be migrated !"}});
    for (const Case &c : cases) {
        ZUVOFile *f = zuvo_test_input(c.stream);
        fx().ops->load_setup(f, fx().opaque, &error_abort);
        testing::internal::CaptureStderr();
        int ret = fx().ops->load_state(f, fx().opaque, c.version);
        std::string printed = testing::internal::GetCapturedStderr();
        if (c.version != 4) {
            EXPECT_EQ(zuvo_get_byte(f), c.stream[0]) << c.what << ": refused before reading";
        }
        fx().ops->load_cleanup(fx().opaque);
        zuvo_fclose(f);
        EXPECT_EQ(ret, c.ret) << c.what;
        size_t from = 0;
        for (const std::string &m : c.messages) {
            size_t at = printed.find(m, from);
            EXPECT_NE(at, std::string::npos) << c.what << ": " << m << " in " << printed;
            from = at == std::string::npos ? from : at;
        }
    }
    EXPECT_EQ(blk(fx().a)->used_length, 8 * P) << "a fixed block keeps its size";
}

TEST_F(RamTest, RoundTripLoadsTheSameBytes)
{
    fill_known();
    Bytes stream = setup();
    stream.resize(stream.size() - 8); // one part: the list, then the pages
    Bytes pages = iterate();
    stream.insert(stream.end(), pages.begin(), pages.end());
    Bytes a(blk(fx().a)->host, blk(fx().a)->host + 8 * P);
    Bytes b(blk(fx().b)->host, blk(fx().b)->host + 4 * P);
    memset(blk(fx().a)->host, 0x77, 8 * P);
    memset(blk(fx().b)->host, 0x77, 4 * P);
    ASSERT_EQ(load(stream), 0);
    EXPECT_EQ(Bytes(blk(fx().a)->host, blk(fx().a)->host + 8 * P), a);
    EXPECT_EQ(Bytes(blk(fx().b)->host, blk(fx().b)->host + 4 * P), b);
}

TEST_F(RamTest, DiscardedPagesAreNotSentAndAreDropped)
{
    fill_known();
    // blk-a populated but for page 2 (a pattern) and page 6 (zero); blk-b
    // has no discard manager.
    RamBlockAttributes *attr = ram_block_attributes_create(blk(fx().a));
    ASSERT_NE(attr, nullptr);
    ASSERT_EQ(ram_block_attributes_state_change(attr, 0, 8 * P, false), 0);
    ASSERT_EQ(ram_block_attributes_state_change(attr, 2 * P, P, true), 0);
    ASSERT_EQ(ram_block_attributes_state_change(attr, 6 * P, P, true), 0);
    EXPECT_TRUE(ramblock_page_is_discarded(blk(fx().a), 2 * P));
    EXPECT_FALSE(ramblock_page_is_discarded(blk(fx().a), 1 * P));
    EXPECT_FALSE(ramblock_page_is_discarded(blk(fx().b), 2 * P));

    Bytes stream = setup();
    EXPECT_EQ(ram_bytes_remaining(), ram_bytes_total() - 2 * P) << "two pages off the bitmap";
    EXPECT_FALSE(test_bit(2, blk(fx().a)->bmap));
    EXPECT_FALSE(test_bit(6, blk(fx().a)->bmap));
    stream.resize(stream.size() - 8);
    Bytes pages = iterate();
    using Sent = std::vector<std::pair<std::string, uint64_t>>;
    Sent sent;
    for (const auto &p : sent_pages(pages)) {
        if (p.first == "blk-a" || p.first == "blk-b") {
            sent.push_back(p);
        }
    }
    EXPECT_EQ(sent, (Sent{{"blk-a", 0}, {"blk-a", 1}, {"blk-a", 3}, {"blk-a", 4},
                                      {"blk-a", 5}, {"blk-a", 7}, {"blk-b", 0}, {"blk-b", 1},
                                      {"blk-b", 2}, {"blk-b", 3}}));
    stream.insert(stream.end(), pages.begin(), pages.end());

    // The destination keeps what its discarded pages hold.
    Bytes a(blk(fx().a)->host, blk(fx().a)->host + 8 * P);
    memset(blk(fx().a)->host, 0x77, 8 * P);
    ASSERT_EQ(load(stream), 0);
    for (int pg = 0; pg < 8; pg++) {
        const uint8_t *got = blk(fx().a)->host + pg * P;
        if (pg == 2 || pg == 6) {
            EXPECT_EQ(got[0], 0x77) << pg;
        } else {
            EXPECT_EQ(Bytes(got, got + P), Bytes(a.begin() + pg * P, a.begin() + (pg + 1) * P))
                << pg;
        }
    }
    ram_block_attributes_destroy(attr);
}

TEST_F(RamTest, LoadInACoroutineLetsTheMainLoopRunEvery32768Records)
{
    // 100000 ZERO records over blk-a, 9 bytes each after the first.
    constexpr size_t kRecords = 100000;
    Bytes stream;
    put64(stream, RAM_SAVE_FLAG_ZERO);
    put_name(stream, "blk-a");
    stream.push_back(0);
    const size_t first = stream.size();
    for (size_t i = 1; i < kRecords; i++) {
        put64(stream, (i % 8) * P | RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE);
        stream.push_back(0);
    }
    put64(stream, RAM_SAVE_FLAG_EOS);

    // The channel hands the stream over 32 KiB a read, so that where it
    // has been read to tells how far the loader got to within that much.
    TestRecordingChannel *chan = recording_channel_new(false);
    for (size_t at = 0; at < stream.size(); at += 32 << 10) {
        size_t n = std::min(size_t(32) << 10, stream.size() - at);
        chan->input->push_back(
            {Bytes(stream.begin() + long(at), stream.begin() + long(at + n)), {}});
    }
    auto read_so_far = [&] {
        size_t left = 0;
        for (const RecordingInput &in : *chan->input) {
            left += in.bytes.size();
        }
        return stream.size() - left;
    };
    struct Load {
        ZUVOFile *f;
        const SaveVMHandlers *ops;
        void *opaque;
        int ret = 1;
    } job{zuvo_file_new_input(ZIO_CHANNEL(chan)), fx().ops, fx().opaque};
    job.ops->load_setup(job.f, job.opaque, &error_abort);
    Coroutine *co = zuvo_coroutine_create(
        [](void *opaque) {
            auto *j = static_cast<Load *>(opaque);
            j->ret = j->ops->load_state(j->f, j->opaque, 4);
        },
        &job);
    // Where the channel had been read to at each return to the main loop.
    std::vector<size_t> read_to;
    zuvo_coroutine_enter(co);
    while (job.ret == 1) {
        read_to.push_back(read_so_far());
        ASSERT_LT(read_to.size(), 10u);
        aio_poll(zuvo_get_aio_context(), true);
    }
    EXPECT_EQ(job.ret, 0);
    job.ops->load_cleanup(job.opaque);
    zuvo_fclose(job.f);
    object_unref(OBJECT(chan));
    ASSERT_EQ(read_to.size(), 3u) << "before records 32768, 65536 and 98304";
    for (size_t k = 0; k < read_to.size(); k++) {
        // Records read so far, give or take one 32 KiB channel read.
        size_t parsed = first + ((k + 1) * 32768 - 1) * 9;
        EXPECT_GE(read_to[k], parsed) << k;
        EXPECT_LE(read_to[k], parsed + (32 << 10)) << k;
    }
}

// ---- Dirty tracking ----

TEST_F(RamTest, WritesDuringTheSaveArriveAfterTheFinalSync)
{
    fill_known();
    Bytes stream = setup();
    stream.resize(stream.size() - 8);
    Bytes first = iterate();
    stream.insert(stream.end(), first.begin(), first.end() - 8);

    // After their pages were sent: a memory API write, a DMA write, and a
    // write into a page that was zero.
    uint8_t buf[100];
    memset(buf, 0xab, sizeof(buf));
    address_space_write(&address_space_memory, 0x100000 + 2 * P + 10, MEMTXATTRS_UNSPECIFIED, buf,
                        sizeof(buf));
    dma_memory_set(&address_space_memory, 0x200000 + P, 0xcd, 300, MEMTXATTRS_UNSPECIFIED);
    address_space_write(&address_space_memory, 0x100000 + 7 * P, MEMTXATTRS_UNSPECIFIED, buf, 1);

    uint64_t before = ram_bytes_remaining();
    exact_sync();
    EXPECT_EQ(ram_bytes_remaining() - before, 3 * P) << "three pages dirty again";
    Bytes rest = complete();
    stream.insert(stream.end(), rest.begin(), rest.end());

    Bytes a(blk(fx().a)->host, blk(fx().a)->host + 8 * P);
    Bytes b(blk(fx().b)->host, blk(fx().b)->host + 4 * P);
    memset(blk(fx().a)->host, 0, 8 * P);
    memset(blk(fx().b)->host, 0, 4 * P);
    ASSERT_EQ(load(stream), 0);
    EXPECT_EQ(Bytes(blk(fx().a)->host, blk(fx().a)->host + 8 * P), a);
    EXPECT_EQ(Bytes(blk(fx().b)->host, blk(fx().b)->host + 4 * P), b);
}

// The migration thread sends guest RAM while the main loop pauses and
// resumes the VM: each page's bytes count as sent while the VM ran or not
// by a run state read under the big lock that guards it (a build with the
// thread sanitizer sees any other read race the changes), and the
// migration still completes.
class RamThreadTest : public RamTest
{
  protected:
    // A migration into a file of pages of data (no zero ones: each costs
    // its full size on the link) over a slow link (8 pages a second), so
    // that the thread goes on iterating for a while; EACH_TURN runs on the
    // main loop, with the big lock, between its turns until the migration
    // has ended, which must be a completion.  The VM runs at the start.
    void migrate_slowly(const char *name, const std::function<void(MigrationStatus)> &each_turn,
                        int turn_ms)
    {
        static bool runstates = [] {
            runstate_init();
            return true;
        }();
        (void)runstates;
        if (!runstate_is_running()) {
            vm_start();
        }
        s->state = MIGRATION_STATUS_NONE;
        memset(blk(fx().a)->host, 0x5a, 8 * P);
        memset(blk(fx().b)->host, 0xa5, 4 * P);
        uint64_t bandwidth = s->parameters.max_bandwidth;
        s->parameters.max_bandwidth = 8 * P;
        std::string uri = "file:" + zuvo_test_tmpdir() + "/" + name;
        Error *err = nullptr;
        zmp_migrate(uri.c_str(), false, nullptr, false, false, &err);
        ASSERT_EQ(err, nullptr) << error_get_pretty(err);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            MigrationStatus st = state();
            if ((st == MIGRATION_STATUS_COMPLETED || st == MIGRATION_STATUS_FAILED) &&
                !s->migration_thread_running && !s->to_dst_file) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "state " << st;
            each_turn(st);
            main_loop_wait(true);
            bzl_unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(turn_ms));
            bzl_lock();
        }
        s->parameters.max_bandwidth = bandwidth;
        EXPECT_EQ(state(), MIGRATION_STATUS_COMPLETED) << error_get_pretty(migrate_get_error(s));
    }
    MigrationStatus state() { return std::atomic_ref<MigrationStatus>(s->state).load(); }
};

TEST_F(RamThreadTest, SendsWhileTheRunStateChanges)
{
    int changes = 0;
    migrate_slowly(
        "stream",
        [&](MigrationStatus st) {
            // Only while the thread iterates: its completion stops the VM
            // itself, and nothing may start it again behind it.  The last
            // change leaves the VM running.
            if (st == MIGRATION_STATUS_ACTIVE && (changes < 40 || !runstate_is_running())) {
                if (runstate_is_running()) {
                    vm_stop(RUN_STATE_PAUSED);
                    changes++;
                } else if (runstate_check(RUN_STATE_PAUSED)) {
                    vm_start();
                    changes++;
                }
            }
        },
        5);
    EXPECT_GE(changes, 10) << "the run state changed while the thread iterated";
    EXPECT_EQ(runstate_get(), RUN_STATE_POSTMIGRATE);
    EXPECT_GT(mig_stats.precopy_bytes.load(), 0u) << "pages sent while the VM ran";
    EXPECT_GT(mig_stats.downtime_bytes.load(), 0u) << "pages sent while it was stopped";
    vm_start();
}

// query-migrate on the main loop while the migration thread sends: the
// remaining bytes it reads are the thread's count of dirty pages (a build
// with the thread sanitizer sees a plain read race the thread's writes),
// whole pages, never more than the RAM, falling as the pages go.
TEST_F(RamThreadTest, QueriedWhileThePagesGo)
{
    std::vector<uint64_t> remaining;
    migrate_slowly(
        "queried",
        [&](MigrationStatus) {
            // The count first, as the query reads it, before the query's
            // other counters (whose atomic loads would order the thread's
            // earlier writes before it and hide the race from the
            // sanitizer).
            uint64_t direct = ram_bytes_remaining();
            EXPECT_EQ(direct % P, 0u);
            EXPECT_LE(direct, ram_bytes_total());
            MigrationInfo *info = zmp_query_migrate(&error_abort);
            if (info->has_status && info->status == MIGRATION_STATUS_ACTIVE && info->ram) {
                auto left = uint64_t(info->ram->remaining);
                EXPECT_EQ(left % P, 0u);
                EXPECT_LE(left, ram_bytes_total());
                if (remaining.empty() || remaining.back() != left) {
                    remaining.push_back(left);
                }
            }
            zapi_free_MigrationInfo(info);
        },
        2);
    ASSERT_GE(remaining.size(), 3u) << "the count fell while the queries ran";
    EXPECT_TRUE(std::is_sorted(remaining.rbegin(), remaining.rend()));
    vm_start();
}

TEST_F(RamTest, UnbackedPagesGoAsZeroUnreadAndAWriteAfterTheirEntriesWereReadGoesAgain)
{
    fill_known();
    discard(fx().a, 8);
    discard(fx().b, 4);
    if (!unbacked(fx().b, 1)) {
        GTEST_SKIP() << "the host shows no page tables";
    }
    setup();
    Bytes sent = iterate();
    EXPECT_TRUE(unbacked(fx().a, 5) && unbacked(fx().b, 3)) << "known zero without a read";
    std::vector<bool> zero;
    auto pages = sent_pages(sent, &zero);
    size_t ours = 0;
    for (size_t i = 0; i < pages.size(); i++) {
        if (pages[i].first == "blk-a" || pages[i].first == "blk-b") {
            EXPECT_TRUE(zero[i]) << pages[i].first << " " << pages[i].second;
            ours++;
        }
    }
    EXPECT_EQ(ours, 12u);

    // After the pass read blk-b's entries: a write into one of its pages,
    // then the sync that takes the write's dirty bit.
    uint8_t buf[100];
    memset(buf, 0xab, sizeof(buf));
    address_space_write(&address_space_memory, 0x200000 + P + 10, MEMTXATTRS_UNSPECIFIED, buf,
                        sizeof(buf));
    exact_sync();
    Bytes want;
    put64(want, P | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_CONTINUE);
    want.insert(want.end(), blk(fx().b)->host + P, blk(fx().b)->host + 2 * P);
    put64(want, RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(iterate(), want) << "the page as written, not as its old entry says";
}

TEST_F(RamTest, LoadLeavesUnbackedPagesUnreadAndZeroesAPageItWroteInThePart)
{
    discard(fx().a, 8);
    if (!unbacked(fx().a, 0)) {
        GTEST_SKIP() << "the host shows no page tables";
    }
    // ZERO 0 (its entry and those after it are read), PAGE 1, ZERO 1,
    // ZERO 3.
    Bytes stream;
    put64(stream, RAM_SAVE_FLAG_ZERO);
    put_name(stream, "blk-a");
    stream.push_back(0);
    put64(stream, P | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_CONTINUE);
    stream.insert(stream.end(), P, 0x44);
    put64(stream, P | RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE);
    stream.push_back(0);
    put64(stream, 3 * P | RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE);
    stream.push_back(0);
    put64(stream, RAM_SAVE_FLAG_EOS);
    ASSERT_EQ(load(stream), 0);
    EXPECT_TRUE(unbacked(fx().a, 0) && unbacked(fx().a, 3)) << "zero without a read";
    const uint8_t *one = blk(fx().a)->host + P;
    EXPECT_TRUE(buffer_is_zero_ool(one, P)) << "the later ZERO record wins";
}

TEST_F(RamTest, OnlyBlocksOfTheLayersOwnAnonymousMemoryCountAsPrivate)
{
    EXPECT_TRUE(zuvo_ram_is_private_anon(blk(fx().a)));
    // Memory handed in by its owner may be a file's: a page of it the host
    // never backed need not read as zero.
    // (Left in place, as the other tests' blocks are; it is not migratable.)
    static uint8_t *mem = static_cast<uint8_t *>(zuvo_memalign(64 << 10, P));
    auto *mr = g_new0(MemoryRegion, 1);
    memory_region_init_ram_ptr(mr, nullptr, "blk-ptr", P, mem);
    EXPECT_FALSE(zuvo_ram_is_private_anon(mr->ram_block));
}

TEST_F(RamTest, TwoSyncsWithinOneSecondChangeCountsNotRates)
{
    setup();
    iterate();
    mig_stats.dirty_pages_rate.store(12345);
    address_space_write(&address_space_memory, 0x100000, MEMTXATTRS_UNSPECIFIED, "x", 1);
    exact_sync();
    EXPECT_EQ(ram_bytes_remaining(), P);
    address_space_write(&address_space_memory, 0x100000 + P, MEMTXATTRS_UNSPECIFIED, "x", 1);
    exact_sync();
    EXPECT_EQ(ram_bytes_remaining(), 2 * P);
    EXPECT_EQ(mig_stats.dirty_pages_rate.load(), 12345u) << "no rate within a second";
    EXPECT_EQ(ram_dirty_rate_high_count(), 0);
}

TEST(CpuThrottleTest, PercentagesAreClampedAndSleepsFollowThem)
{
    // The throttle's timer needs the main loop's clocks, whichever test ran
    // before this one.
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    cpu_throttle_init();
    struct Case {
        int set, got;
    };
    for (Case c :
         {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{50, 50}, Case{99, 99}, Case{150, 99}}) {
        cpu_throttle_set(c.set);
        EXPECT_EQ(cpu_throttle_get_percentage(), c.got) << c.set;
        EXPECT_TRUE(cpu_throttle_active());
    }
    cpu_throttle_stop();
    EXPECT_FALSE(cpu_throttle_active());
    EXPECT_EQ(cpu_throttle_get_percentage(), 0);
    // A vCPU at p percent runs 10 ms and sleeps p / (1 - p) x 10 ms.
    struct Slice {
        int pct;
        int64_t sleep_ns, period_ns;
    };
    for (Slice c : {Slice{20, 2500001, 12500000}, Slice{50, 10000001, 20000000},
                    Slice{1, 101011, 10101010}, Slice{99, 990000000, 999999999} /* in doubles */}) {
        EXPECT_EQ(cpu_throttle_sleep_ns(c.pct), c.sleep_ns) << c.pct;
        EXPECT_EQ(cpu_throttle_period_ns(c.pct), c.period_ns) << c.pct;
    }
}

// Periods of more than a second, each dirtying a page or not, with
// nothing sent in between: a dirty period is above any threshold.
TEST_F(RamTest, EverySecondPeriodAboveTheThresholdStepsTheThrottle)
{
    s->capabilities[MIGRATION_CAPABILITY_AUTO_CONVERGE] = true;
    s->parameters.cpu_throttle_initial = 20;
    s->parameters.cpu_throttle_increment = 10;
    s->parameters.max_cpu_throttle = 99;
    setup();
    iterate();
    auto period = [&](bool dirty) {
        g_usleep(1050 * 1000);
        if (dirty) {
            address_space_write(&address_space_memory, 0x100000, MEMTXATTRS_UNSPECIFIED, "x", 1);
        }
        exact_sync();
        iterate();
    };
    period(false); // the first pass's bytes
    period(true);
    EXPECT_FALSE(cpu_throttle_active()) << "one period above";
    period(false);
    EXPECT_EQ(ram_dirty_rate_high_count(), 1) << "a period below leaves the count";
    period(true);
    EXPECT_EQ(cpu_throttle_get_percentage(), 20) << "the second period above starts it";
    // From 95, an increment of 10 stops at the maximum.
    cpu_throttle_set(95);
    period(true);
    EXPECT_EQ(cpu_throttle_get_percentage(), 95);
    period(true);
    EXPECT_EQ(cpu_throttle_get_percentage(), 99);
    cpu_throttle_stop();
    s->capabilities[MIGRATION_CAPABILITY_AUTO_CONVERGE] = false;
}

TEST_F(RamTest, FreePageHintsClearBitsInBothBlocks)
{
    // Two blocks over one host buffer, so that a host range straddles them.
    s->state = MIGRATION_STATUS_NONE;
    static uint8_t *backing = static_cast<uint8_t *>(zuvo_memalign(64 << 10, 8 * P));
    static MemoryRegion c, d;
    static bool made = [] {
        memory_region_init_ram_ptr(&c, nullptr, "blk-c", 4 * P, backing);
        memory_region_init_ram_ptr(&d, nullptr, "blk-d", 4 * P, backing + 4 * P);
        vmstate_register_ram_global(&c);
        vmstate_register_ram_global(&d);
        return true;
    }();
    (void)made;
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    setup();
    s->state = MIGRATION_STATUS_ACTIVE;
    uint64_t before = ram_bytes_remaining();
    zuvo_guest_free_page_hint(backing + 3 * P, 2 * P);
    EXPECT_EQ(before - ram_bytes_remaining(), 2 * P);
    EXPECT_FALSE(test_bit(3, c.ram_block->bmap));
    EXPECT_FALSE(test_bit(0, d.ram_block->bmap));
    EXPECT_TRUE(test_bit(2, c.ram_block->bmap));
    EXPECT_TRUE(test_bit(1, d.ram_block->bmap));

    uint8_t outside[2 * P];
    testing::internal::CaptureStderr();
    zuvo_guest_free_page_hint(outside, sizeof(outside));
    zuvo_guest_free_page_hint(outside, sizeof(outside));
    std::string err = testing::internal::GetCapturedStderr();
    size_t first = err.find("zuvo_guest_free_page_hint unexpected error");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("unexpected error", first + 30), std::string::npos) << "once";
    EXPECT_EQ(before - ram_bytes_remaining(), 2 * P);
}

TEST_F(RamTest, ResizeDuringAMigrationCancelsIt)
{
    s->state = MIGRATION_STATUS_NONE;
    static MemoryRegion r;
    static bool made = [] {
        memory_region_init_resizeable_ram(&r, nullptr, "blk-r", P, 4 * P, nullptr, &error_abort);
        vmstate_register_ram_global(&r);
        return true;
    }();
    (void)made;
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    setup();
    s->state = MIGRATION_STATUS_ACTIVE;
    zuvo_ram_resize(r.ram_block, 2 * P, &error_abort);
    Error *err = migrate_get_error(s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)), "RAM block 'blk-r' resized during precopy.");
    error_free(err);
    EXPECT_EQ(s->state, MIGRATION_STATUS_CANCELLING);
    zuvo_ram_resize(r.ram_block, P, &error_abort);

    // A non-volatile block is written back at the end of a load, over its
    // used length only (the memory layer refuses more).
    memory_region_set_nonvolatile(&r, true);
    Bytes eos;
    put64(eos, RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(load(eos), 0);
    memory_region_set_nonvolatile(&r, false);
}

// ---- Mutation ----

TEST_F(RamTest, MutatedStreamsLoadOrFailCleanly)
{
    fill_known();
    Bytes good = setup();
    good.resize(good.size() - 8);
    Bytes pages = iterate();
    good.insert(good.end(), pages.begin(), pages.end());
    ASSERT_EQ(load(good), 0);

    std::vector<Bytes> cases;
    for (size_t cut = 0; cut < good.size(); cut += (cut < 200 ? 1 : 509)) {
        cases.emplace_back(good.begin(), good.begin() + ssize_t(cut));
    }
    // Every flag bit of every record word, and offsets at and beyond the
    // used length.
    std::vector<size_t> words;
    for (size_t at = 0; at + 8 <= good.size();) {
        words.push_back(at);
        uint64_t w = 0;
        for (int i = 0; i < 8; i++) {
            w = w << 8 | good[at + i];
        }
        size_t next = at + 8;
        if (w & RAM_SAVE_FLAG_MEM_SIZE) {
            for (int k = 0; k < 2; k++) {
                next += 1 + good[next] + 8;
            }
        } else if (w & (RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE)) {
            if (!(w & RAM_SAVE_FLAG_CONTINUE)) {
                next += 1 + good[next];
            }
            next += (w & RAM_SAVE_FLAG_ZERO) ? 1 : P;
        }
        at = next;
        if (w & RAM_SAVE_FLAG_EOS) {
            break;
        }
    }
    for (size_t at : words) {
        for (int bit = 0; bit < 12; bit++) {
            Bytes m = good;
            m[at + 7 - bit / 8] ^= uint8_t(1u << (bit % 8));
            cases.push_back(m);
        }
        for (uint64_t off : {8 * P, 9 * P, uint64_t(1) << 40}) {
            Bytes m = good;
            for (int i = 0; i < 6; i++) {
                m[at + i] = uint8_t(off >> (8 * (7 - i)));
            }
            m[at + 6] = uint8_t((off >> 8) & 0xf0) | (m[at + 6] & 0x0f);
            cases.push_back(m);
        }
    }
    // Block-list lengths a page off, and renamed blocks.
    for (size_t len_at : {size_t(8 + 6), size_t(8 + 6 + 8 + 6)}) {
        for (int delta : {-1, 1}) {
            Bytes m = good;
            m[len_at + 6] = uint8_t(m[len_at + 6] + delta * 0x10);
            cases.push_back(m);
        }
    }
    for (size_t at = 0; at + 5 < good.size(); at++) {
        if (!memcmp(&good[at], "blk-", 4)) {
            Bytes m = good;
            m[at + 4] = 'z';
            cases.push_back(m);
        }
    }
    size_t loaded = 0;
    for (const Bytes &m : cases) {
        int r = load(m);
        EXPECT_LE(r, 0);
        loaded += r == 0;
    }
    EXPECT_LT(loaded, cases.size()) << "some mutations must be refused";
    fprintf(stderr, "%zu mutated streams, %zu loaded\n", cases.size(), loaded);
}

// Makes ONLY the one migratable block; the blocks it made unmigratable.
std::vector<RAMBlock *> migrate_only(RAMBlock *only)
{
    struct Walk {
        RAMBlock *only;
        std::vector<RAMBlock *> others;
    } walk{only, {}};
    zuvo_ram_foreach_block(
        [](RAMBlock *rb, void *opaque) {
            auto *w = static_cast<Walk *>(opaque);
            if (rb != w->only && zuvo_ram_is_migratable(rb)) {
                w->others.push_back(rb);
                zuvo_ram_unset_migratable(rb);
            }
            return 0;
        },
        &walk);
    return walk.others;
}

// Runs of never-backed pages, between backed ones and across clear
// chunks, go as the page-by-page zero records, unread, and leave nothing
// dirty behind.
TEST_F(RamTest, UnbackedRunsGoAsZeroRecordsPageByPageWouldWrite)
{
    constexpr int kRunPages = 200;
    s->state = MIGRATION_STATUS_NONE;
    static MemoryRegion r;
    static bool made = [] {
        memory_region_init_ram(&r, nullptr, "blk-run", kRunPages * P, &error_abort);
        return true;
    }();
    (void)made;
    discard(&r, kRunPages);
    if (!unbacked(&r, kRunPages - 1)) {
        zuvo_ram_unset_migratable(r.ram_block);
        GTEST_SKIP() << "the host shows no page tables";
    }
    // Data at a chunk's first page, across a chunk boundary and on the
    // run's last page; a page the host backs that holds zeros.
    const std::vector<int> data = {0, 3, 63, 64, 65, 130, kRunPages - 1};
    for (int pg : data) {
        memset(r.ram_block->host + pg * P, 0x50 + pg % 64, P);
    }
    memset(r.ram_block->host + 100 * P, 0, P);
    std::vector<RAMBlock *> others = migrate_only(r.ram_block);
    // Chunks of 64 pages.
    s->clear_bitmap_shift = 6;
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    setup();
    uint64_t zeros_before = mig_stats.zero_pages.load();
    Bytes want;
    for (int pg = 0; pg < kRunPages; pg++) {
        bool is_data = std::find(data.begin(), data.end(), pg) != data.end();
        uint64_t w = uint64_t(pg) * P | (is_data ? RAM_SAVE_FLAG_PAGE : RAM_SAVE_FLAG_ZERO);
        put64(want, pg ? (w | RAM_SAVE_FLAG_CONTINUE) : w);
        if (!pg) {
            put_name(want, "blk-run");
        }
        if (is_data) {
            want.insert(want.end(), P, uint8_t(0x50 + pg % 64));
        } else {
            want.push_back(0);
        }
    }
    put64(want, RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(iterate(), want);
    EXPECT_EQ(mig_stats.zero_pages.load() - zeros_before, uint64_t(kRunPages) - data.size());
    EXPECT_EQ(ram_bytes_remaining(), 0u) << "every page sent is off the dirty count";
    for (int pg : {1, 66, 129, 131, kRunPages - 2}) {
        EXPECT_TRUE(unbacked(&r, pg)) << "page " << pg << " was read";
    }
    Bytes eos;
    put64(eos, RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(iterate(), eos) << "nothing is left dirty";
    fx().ops->save_cleanup(fx().opaque);
    zuvo_ram_unset_migratable(r.ram_block);
    for (RAMBlock *rb : others) {
        zuvo_ram_set_migratable(rb);
    }
}

// Last: it leaves a block of its own behind.
TEST_F(RamTest, ARateLimitStopsTheIterationAtThePageThatWentOverIt)
{
    // 64 pages of data, the largest block, so sent first; the bytes still
    // waiting in the stream count against the limit.
    s->state = MIGRATION_STATUS_NONE;
    static MemoryRegion r;
    static bool made = [] {
        memory_region_init_ram(&r, nullptr, "blk-rate", 64 * P, &error_abort);
        return true;
    }();
    (void)made;
    for (int pg = 0; pg < 64; pg++) {
        memset(r.ram_block->host + pg * P, 0x40 + pg, P);
    }
    // Only this block migrates here.
    std::vector<RAMBlock *> others = migrate_only(r.ram_block);
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    setup();
    // A window of five and a half page records: the sixth goes over it.
    migration_rate_set(uint64_t(10 * 5.5 * (P + 8)));
    migration_rate_reset();
    Bytes sent = iterate();
    migration_rate_set(0);
    std::vector<std::pair<std::string, uint64_t>> want;
    for (uint64_t pg = 0; pg < 6; pg++) {
        want.emplace_back("blk-rate", pg);
    }
    EXPECT_EQ(sent_pages(sent), want) << "checked before each page, as one search a page is";
    Bytes rest = iterate();
    auto more = sent_pages(rest);
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.front().second, 6u) << "goes on there (the same block: no name)";
    for (RAMBlock *rb : others) {
        zuvo_ram_set_migratable(rb);
    }
}

// ---- Mapped-ram files ----

// A file written and read through the file channel, as the file: transport
// does: the block list with each block's header, the bitmaps and the page
// areas at their offsets.
class MappedRamTest : public RamTest
{
  protected:
    void SetUp() override
    {
        RamTest::SetUp();
        path = zuvo_test_tmpdir() + "/mapped.ram";
        s->capabilities[MIGRATION_CAPABILITY_MAPPED_RAM] = true;
        runstate_init();
        saved_state = runstate_get();
        if (saved_state != RUN_STATE_PRELAUNCH && saved_state != RUN_STATE_RUNNING &&
            saved_state != RUN_STATE_RESTORE_VM) {
            GTEST_SKIP() << "run state " << saved_state;
        }
        // A fresh process's load unless a test says otherwise.
        runstate_set(RUN_STATE_RUNNING);
    }
    void TearDown() override
    {
        // Running and restore-vm lead back to either start.
        if (runstate_check(RUN_STATE_RUNNING) && saved_state != RUN_STATE_RUNNING) {
            runstate_set(RUN_STATE_RESTORE_VM);
        }
        runstate_set(saved_state);
        fx().ops->save_cleanup(fx().opaque);
        s->capabilities[MIGRATION_CAPABILITY_MAPPED_RAM] = false;
        unlink(path.c_str());
        RamTest::TearDown();
    }
    ZUVOFile *open_file(bool write)
    {
        int flags = write ? O_CREAT | O_RDWR | O_TRUNC : O_RDONLY;
        ZIOChannelFile *c = zio_channel_file_new_path(path.c_str(), flags, 0600, &error_abort);
        ZUVOFile *f = write ? zuvo_file_new_output(ZIO_CHANNEL(c))
                            : zuvo_file_new_input(ZIO_CHANNEL(c));
        object_unref(OBJECT(c));
        return f;
    }
    // Setup, iterations until clean, BETWEEN (after the first iteration),
    // then completion; the number of section parts written.
    int save(const std::function<void()> &between = {})
    {
        ZUVOFile *f = open_file(true);
        EXPECT_EQ(fx().ops->save_setup(f, fx().opaque, &error_abort), 0);
        int parts = 1;
        for (int ret = 0; ret != 1; parts++) {
            ret = fx().ops->save_live_iterate(f, fx().opaque);
            if (ret < 0) {
                ADD_FAILURE() << "iteration " << parts << ": " << ret;
                break;
            }
            if (parts == 1 && between) {
                between();
                ret = 0;
            }
        }
        EXPECT_EQ(fx().ops->save_complete(f, fx().opaque), 0);
        parts++;
        EXPECT_EQ(zuvo_fclose(f), 0);
        fx().ops->save_cleanup(fx().opaque);
        return parts;
    }
    // Loads PARTS section parts from the file; the first failing result (or
    // 0) and what was printed.
    int load_file(int parts, std::string *printed = nullptr)
    {
        ZUVOFile *f = open_file(false);
        fx().ops->load_setup(f, fx().opaque, &error_abort);
        testing::internal::CaptureStderr();
        int ret = 0;
        for (int i = 0; i < parts && !ret; i++) {
            ret = fx().ops->load_state(f, fx().opaque, 4);
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (printed) {
            *printed = err;
        }
        fx().ops->load_cleanup(fx().opaque);
        zuvo_fclose(f);
        return ret;
    }
    Bytes file_bytes()
    {
        Bytes b;
        FILE *fp = fopen(path.c_str(), "rb");
        EXPECT_NE(fp, nullptr);
        for (int c; fp && (c = fgetc(fp)) != EOF;) {
            b.push_back(uint8_t(c));
        }
        if (fp) {
            fclose(fp);
        }
        return b;
    }
    void write_file(const Bytes &b)
    {
        FILE *fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), fp), b.size());
        fclose(fp);
    }
    std::string path;
    RunState saved_state = RUN_STATE_PRELAUNCH;
};

uint64_t get_be(const Bytes &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        v = v << 8 | b.at(at + size_t(i));
    }
    return v;
}

// One block of a mapped-ram file as its header gives it.
struct FileBlock {
    size_t header_at;
    uint64_t length;
    uint32_t version;
    uint64_t page_size, bitmap_offset, pages_offset;
};

// The block list at the file's start; the position after the last block's
// page area in *END.
std::map<std::string, FileBlock> file_blocks(const Bytes &b, size_t *end)
{
    std::map<std::string, FileBlock> blocks;
    uint64_t w = get_be(b, 0, 8);
    EXPECT_EQ(w & ~kPageMaskTest, RAM_SAVE_FLAG_MEM_SIZE);
    uint64_t total = w & kPageMaskTest;
    size_t at = 8;
    while (total) {
        std::string name(reinterpret_cast<const char *>(&b.at(at + 1)), b.at(at));
        at += 1 + b.at(at);
        FileBlock fb;
        fb.length = get_be(b, at, 8);
        at += 8;
        fb.header_at = at;
        fb.version = uint32_t(get_be(b, at, 4));
        fb.page_size = get_be(b, at + 4, 8);
        fb.bitmap_offset = get_be(b, at + 12, 8);
        fb.pages_offset = get_be(b, at + 20, 8);
        at = size_t(fb.pages_offset + fb.length);
        total -= fb.length;
        blocks[name] = fb;
    }
    *end = at;
    return blocks;
}

// The pages BLOCK's bitmap in the file marks present (little-endian words).
std::vector<uint64_t> file_present(const Bytes &b, const FileBlock &fb)
{
    std::vector<uint64_t> present;
    for (uint64_t pg = 0; pg < fb.length / P; pg++) {
        uint8_t byte = b.at(size_t(fb.bitmap_offset + pg / 8));
        if (byte >> (pg % 8) & 1) {
            present.push_back(pg);
        }
    }
    return present;
}

TEST_F(MappedRamTest, PagesSitAtTheirOffsetsAndTheBitmapNamesThem)
{
    fill_known();
    // Page 6 of blk-a is written after the first pass, page 1 is cleared:
    // the written page joins the bitmap, the cleared one leaves it.
    save([&] {
        memset(blk(fx().a)->host + 6 * P, 0x66, P);
        memset(blk(fx().a)->host + 1 * P, 0, P);
        clear_all_dirty_bitmaps();
        set_bit(6, blk(fx().a)->bmap);
        set_bit(1, blk(fx().a)->bmap);
    });
    Bytes b = file_bytes();
    size_t end = 0;
    auto blocks = file_blocks(b, &end);
    ASSERT_TRUE(blocks.count("blk-a") && blocks.count("blk-b"));
    // Setup's EOS right after the last page area; then a part's EOS each.
    EXPECT_EQ(get_be(b, end, 8), RAM_SAVE_FLAG_EOS);
    struct Want {
        const char *name;
        MemoryRegion *mr;
        std::vector<uint64_t> present;
    };
    for (const Want &w : {Want{"blk-a", fx().a, {2, 5, 6}}, Want{"blk-b", fx().b, {3}}}) {
        const FileBlock &fb = blocks[w.name];
        EXPECT_EQ(fb.version, 1u) << w.name;
        EXPECT_EQ(fb.page_size, P) << w.name;
        EXPECT_EQ(fb.bitmap_offset, fb.header_at + 28) << w.name;
        EXPECT_EQ(fb.pages_offset % 0x100000, 0u) << w.name;
        uint64_t bitmap_end = fb.bitmap_offset + DIV_ROUND_UP(fb.length / P, 32) * 4;
        EXPECT_GE(fb.pages_offset, bitmap_end) << w.name;
        EXPECT_LT(fb.pages_offset, bitmap_end + 0x100000) << w.name << ": rounded up, once";
        EXPECT_EQ(file_present(b, fb), w.present) << w.name;
        for (uint64_t pg : w.present) {
            const uint8_t *host = blk(w.mr)->host + pg * P;
            ASSERT_LE(fb.pages_offset + (pg + 1) * P, b.size());
            EXPECT_EQ(Bytes(b.begin() + long(fb.pages_offset + pg * P),
                            b.begin() + long(fb.pages_offset + (pg + 1) * P)),
                      Bytes(host, host + P))
                << w.name << " page " << pg;
        }
    }
    // No page record anywhere in the main stream: what follows the setup
    // part is EOS words until the file's end (page areas aside).
    EXPECT_EQ(b.size() % 8, end % 8);
    for (size_t at = end; at + 8 <= b.size(); at += 8) {
        EXPECT_EQ(get_be(b, at, 8), RAM_SAVE_FLAG_EOS) << "at " << at;
    }
}

TEST_F(MappedRamTest, RoundTripAndZeroRunsOnlyForASnapshotLoad)
{
    fill_known();
    int parts = save();
    Bytes a(blk(fx().a)->host, blk(fx().a)->host + 8 * P);
    Bytes b(blk(fx().b)->host, blk(fx().b)->host + 4 * P);
    struct Case {
        RunState state;
        bool gaps_cleared;
    };
    for (const Case &c : {Case{RUN_STATE_RUNNING, false}, Case{RUN_STATE_RESTORE_VM, true}}) {
        runstate_set(c.state);
        memset(blk(fx().a)->host, 0x77, 8 * P);
        memset(blk(fx().b)->host, 0x77, 4 * P);
        std::string printed;
        ASSERT_EQ(load_file(parts, &printed), 0) << printed;
        for (int pg = 0; pg < 8; pg++) {
            const uint8_t *host = blk(fx().a)->host + pg * P;
            bool present = pg == 1 || pg == 2 || pg == 5;
            Bytes want = present || c.gaps_cleared ? Bytes(a.begin() + pg * long(P),
                                                           a.begin() + (pg + 1) * long(P))
                                                   : Bytes(P, 0x77);
            EXPECT_EQ(Bytes(host, host + P), want) << "blk-a page " << pg << " state " << c.state;
        }
        if (c.gaps_cleared) {
            EXPECT_EQ(Bytes(blk(fx().b)->host, blk(fx().b)->host + 4 * P), b);
        }
    }
}

// A crafted one-block file: the list naming blk-a with LENGTH, its header,
// the bitmap at BITMAP_OFFSET and pages at PAGES_OFFSET (PRESENT pages
// filled with their number), then EOS; FILE_SIZE cuts it.
struct Crafted {
    uint64_t length = 8 * P;
    uint32_t version = 1;
    uint64_t page_size = P;
    uint64_t bitmap_offset = 0;
    uint64_t pages_offset = 0x100000;
    uint32_t bitmap = 0x24; // pages 2 and 5
    size_t header_bytes = 28;
    uint64_t after_list = RAM_SAVE_FLAG_EOS;
    size_t file_size = 0; // 0: whole
};

Bytes craft(const Crafted &c)
{
    Bytes b;
    put64(b, c.length | RAM_SAVE_FLAG_MEM_SIZE);
    put_name(b, "blk-a");
    put64(b, c.length);
    size_t header_at = b.size();
    uint64_t bitmap_offset = c.bitmap_offset ? c.bitmap_offset : header_at + 28;
    Bytes h;
    for (int i = 3; i >= 0; i--) {
        h.push_back(uint8_t(c.version >> (8 * i)));
    }
    put64(h, c.page_size);
    put64(h, bitmap_offset);
    put64(h, c.pages_offset);
    b.insert(b.end(), h.begin(), h.begin() + long(c.header_bytes));
    if (c.header_bytes < 28) {
        return b;
    }
    size_t area = size_t(MIN(c.pages_offset, uint64_t(0x200000)));
    b.resize(MAX(b.size(), area + 8 * P), 0);
    if (bitmap_offset + 4 <= b.size()) {
        for (int i = 0; i < 4; i++) {
            b[size_t(bitmap_offset) + size_t(i)] = uint8_t(c.bitmap >> (8 * i));
        }
    }
    for (int pg = 0; pg < 8; pg++) {
        if (c.bitmap >> pg & 1) {
            memset(&b[area + size_t(pg) * P], 0xA0 + pg, P);
        }
    }
    Bytes tail;
    put64(tail, c.after_list);
    b.resize(area + size_t(c.length), 0);
    b.insert(b.end(), tail.begin(), tail.end());
    if (c.file_size) {
        b.resize(c.file_size);
    }
    return b;
}

TEST_F(MappedRamTest, CraftedAndTruncatedFilesFailCleanly)
{
    struct Case {
        const char *what;
        Crafted c;
        int ret;
        std::string message;
    };
    auto with = [](auto fn) {
        Crafted c;
        fn(c);
        return c;
    };
    std::vector<Case> cases = {
        {"version 1", Crafted{}, 0, ""},
        {"version 0", with([](Crafted &c) { c.version = 0; }), 0, ""},
        {"version 2", with([](Crafted &c) { c.version = 2; }), -EINVAL,
         "Migration mapped-ram capability version not supported (expected <= 1, got 2)"},
        {"page size 8192", with([](Crafted &c) { c.page_size = 8192; }), -EINVAL,
         "Migration mapped-ram header has invalid page_size 8192 (expected 4096)"},
        {"misaligned page area", with([](Crafted &c) { c.pages_offset = 0x100800; }), -EINVAL,
         "Error reading ramblock blk-a pages, region has bad alignment"},
        {"longer than the block", with([](Crafted &c) { c.length = 9 * P; }), -EINVAL,
         "mapped-ram header length 36864 exceeds RAMBlock(\"blk-a\") max_length 32768"},
        {"header cut short", with([](Crafted &c) { c.header_bytes = 10; }), -EINVAL,
         "Could not read whole mapped-ram migration header (expected 28, got 10 bytes)"},
        {"bitmap past the file's end", with([](Crafted &c) { c.bitmap_offset = 0x400000; }),
         -EINVAL, "Error reading dirty bitmap"},
        {"bitmap at the largest offset",
         with([](Crafted &c) { c.bitmap_offset = 0xFFFFFFFFFFFFFFF0ull; }), -EINVAL,
         "Error reading dirty bitmap"},
        {"page area cut in page 5", with([](Crafted &c) { c.file_size = 0x100000 + 5 * P + 100; }),
         -EINVAL, "(blk-a) failed to read page 5000from file offset 105000: "},
        {"page area at the largest offset",
         with([](Crafted &c) { c.pages_offset = 0xFFFFFFFFFFFFF000ull; }), -EINVAL,
         "Ramblock blk-a pages lie past the largest file offset"},
        {"a page record", with([](Crafted &c) { c.after_list = P | RAM_SAVE_FLAG_PAGE; }),
         -EINVAL, "Unexpected RAM flags: 8"},
        {"a flush mark", with([](Crafted &c) { c.after_list = RAM_SAVE_FLAG_MULTIFD_FLUSH; }),
         -EINVAL, "Unexpected RAM flags: 512"},
    };
    for (const Case &k : cases) {
        write_file(craft(k.c));
        memset(blk(fx().a)->host, 0x11, 8 * P);
        std::string printed;
        int ret = load_file(1, &printed);
        EXPECT_EQ(ret, k.ret) << k.what << ": " << printed;
        if (!k.message.empty()) {
            EXPECT_NE(printed.find(k.message), std::string::npos) << k.what << ": " << printed;
        } else {
            EXPECT_EQ(printed, "") << k.what;
            for (int pg = 0; pg < 8; pg++) {
                bool present = pg == 2 || pg == 5;
                EXPECT_EQ(blk(fx().a)->host[pg * P + 7], present ? 0xA0 + pg : 0x11)
                    << k.what << " page " << pg;
            }
        }
    }
}

TEST_F(MappedRamTest, AnEmptyBitmapZeroesTheBlockOnlyForASnapshotLoad)
{
    Crafted c;
    c.bitmap = 0;
    write_file(craft(c));
    for (RunState st : {RUN_STATE_RUNNING, RUN_STATE_RESTORE_VM}) {
        runstate_set(st);
        memset(blk(fx().a)->host, 0x11, 8 * P);
        ASSERT_EQ(load_file(1), 0);
        bool zero = buffer_is_zero_ool(blk(fx().a)->host, 8 * P);
        EXPECT_EQ(zero, st == RUN_STATE_RESTORE_VM) << "state " << st;
        if (!zero) {
            EXPECT_EQ(blk(fx().a)->host[3 * P], 0x11) << "nothing written";
        }
    }
}

} // namespace

// The received-page bitmap of postcopy recovery, written by the
// destination's sender and read back by the source's reload: a block of 100
// pages travels in 16 bytes, little-endian, behind its size and before the
// end mark; the source makes dirty exactly the pages that did not arrive.
TEST_F(RamTest, ReceivedBitmapOfOneHundredPagesBothWays)
{
    static MemoryRegion mr;
    RAMBlock *rb = extra_block(s, &mr, "blk-100", 100);
    ASSERT_EQ(rb->used_length, 100 * P);
    bool own_recv = !rb->receivedmap, own_bmap = !rb->bmap;
    if (own_recv) {
        rb->receivedmap = bitmap_new(128);
    }
    if (own_bmap) {
        rb->bmap = bitmap_new(128);
    }
    bitmap_zero(rb->receivedmap, 100);
    for (int pg : {0, 9, 99}) {
        set_bit(uint64_t(pg), rb->receivedmap);
    }
    rb->postcopy_length = 100 * P;

    int64_t sent = 0;
    Bytes msg =
        zuvo_test_save_bytes([&](ZUVOFile *f) { sent = ramblock_recv_bitmap_send(f, "blk-100"); });
    Bytes bits(16, 0);
    bits[0] = 0x01;  // page 0
    bits[1] = 0x02;  // page 9
    bits[12] = 0x08; // page 99
    Bytes want = be64_bytes(16);
    want.insert(want.end(), bits.begin(), bits.end());
    Bytes mark = be64_bytes(0x0123456789ABCDEFull);
    want.insert(want.end(), mark.begin(), mark.end());
    EXPECT_EQ(msg, want);
    EXPECT_EQ(sent, 24);
    EXPECT_EQ(zuvo_test_save_bytes([&](ZUVOFile *f) {
                  EXPECT_EQ(ramblock_recv_bitmap_send(f, "no-such-block"), -1);
              }),
              Bytes{});

    auto reload = [&](const Bytes &in, MigrationStatus st) {
        s->state = st;
        s->rp_state.from_dst_file = zuvo_test_input(in);
        Error *err = nullptr;
        bool ok = ram_dirty_bitmap_reload(s, rb, &err);
        zuvo_fclose(s->rp_state.from_dst_file);
        s->rp_state.from_dst_file = nullptr;
        s->state = MIGRATION_STATUS_NONE;
        std::string text = err ? error_get_pretty(err) : "";
        error_free(err);
        if (ok) {
            zuvo_sem_wait(&s->rp_state.rp_sem); // the waiter's kick
        }
        return ok ? std::string("ok") : text;
    };
    bitmap_zero(rb->bmap, 128);
    EXPECT_EQ(reload(msg, MIGRATION_STATUS_POSTCOPY_RECOVER), "ok");
    for (int pg = 0; pg < 128; pg++) {
        bool want_dirty = pg < 100 && pg != 0 && pg != 9 && pg != 99;
        EXPECT_EQ(test_bit(uint64_t(pg), rb->bmap), want_dirty) << pg;
    }

    Bytes wrong_size = be64_bytes(8);
    wrong_size.insert(wrong_size.end(), 8, 0);
    wrong_size.insert(wrong_size.end(), mark.begin(), mark.end());
    Bytes no_mark = be64_bytes(16);
    no_mark.insert(no_mark.end(), bits.begin(), bits.end());
    Bytes zero_mark = no_mark;
    zero_mark.insert(zero_mark.end(), 8, 0);
    Bytes short_bits = be64_bytes(16);
    short_bits.insert(short_bits.end(), 4, 0xff);
    const struct {
        Bytes in;
        MigrationStatus st;
        std::string error;
    } refusals[] = {
        {msg, MIGRATION_STATUS_POSTCOPY_ACTIVE, "Reload bitmap in incorrect state postcopy-active"},
        {wrong_size, MIGRATION_STATUS_POSTCOPY_RECOVER,
         "ramblock 'blk-100' bitmap size mismatch (0x8 != 0x10)"},
        {be64_bytes(UINT64_MAX), MIGRATION_STATUS_POSTCOPY_RECOVER,
         "ramblock 'blk-100' bitmap size mismatch (0xffffffffffffffff != 0x10)"},
        {zero_mark, MIGRATION_STATUS_POSTCOPY_RECOVER,
         "ramblock 'blk-100' end mark incorrect: 0x0"},
        {no_mark, MIGRATION_STATUS_POSTCOPY_RECOVER,
         "read bitmap failed for ramblock 'blk-100': (size 0x10, got: 0x10)"},
        {short_bits, MIGRATION_STATUS_POSTCOPY_RECOVER,
         "read bitmap failed for ramblock 'blk-100': (size 0x10, got: 0x4)"},
    };
    for (const auto &r : refusals) {
        bitmap_zero(rb->bmap, 128);
        EXPECT_EQ(reload(r.in, r.st), r.error);
        EXPECT_TRUE(bitmap_empty(rb->bmap, 128))
            << r.error << ": a refused message changes nothing";
    }
    rb->postcopy_length = 0;
    if (own_recv) {
        g_free(rb->receivedmap);
        rb->receivedmap = nullptr;
    }
    if (own_bmap) {
        g_free(rb->bmap);
        rb->bmap = nullptr;
    }
}

// At the switch to postcopy a block of 2 MiB pages is discarded in whole
// host pages: one dirty target page makes all 512 of its host page dirty,
// and an untouched host page stays clean.
TEST_F(RamTest, PostcopyDiscardIsWholeHostPages)
{
    static MemoryRegion mr;
    RAMBlock *rb = extra_block(s, &mr, "blk-2m", 1536);
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    rb->page_size = 2 << 20;
    setup();
    clear_all_dirty_bitmaps();
    for (int pg : {5, 1030, 1031}) {
        set_bit(uint64_t(pg), rb->bmap);
    }
    uint64_t dirty_before = ram_bytes_remaining();
    Bytes got = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ZUVOFile *saved = s->to_dst_file;
        s->to_dst_file = f;
        ram_postcopy_send_discard_bitmap(s);
        s->to_dst_file = saved;
    });
    for (int pg = 0; pg < 1536; pg++) {
        EXPECT_EQ(test_bit(uint64_t(pg), rb->bmap), pg < 512 || pg >= 1024) << pg;
    }
    EXPECT_EQ(ram_bytes_remaining() - dirty_before, (511u + 510u) * P);
    Bytes payload = {0x00, 6, 'b', 'l', 'k', '-', '2', 'm', 0x00};
    for (uint64_t v : {uint64_t(0), uint64_t(512) * P, uint64_t(1024) * P, uint64_t(512) * P}) {
        Bytes b = be64_bytes(v);
        payload.insert(payload.end(), b.begin(), b.end());
    }
    // Command 6 with its 16-bit length, for this block only.
    Bytes want = {0x08, 0x00, 0x06, 0x00, uint8_t(payload.size())};
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(got, want);
    rb->page_size = P;
}

// The destination's page requests: each refusal with its text (a wrapping
// range among them), and a good one queued and counted; a request without
// a name refers to the block of the last one that had a name.
TEST_F(RamTest, PageRequestsAreCheckedThenQueued)
{
    static MemoryRegion mr;
    extra_block(s, &mr, "blk-req", 64);
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    setup();
    const struct {
        const char *what;
        const char *name;
        uint64_t start, len;
        const char *error;
    } cases[] = {
        {"no block named yet", nullptr, 0, P, "MIG_RP_MSG_REQ_PAGES has no previous block"},
        {"an unknown block", "nope", 0, P, "MIG_RP_MSG_REQ_PAGES has no block 'nope'"},
        {"past the end", "blk-req", 63 * P, 2 * P,
         "MIG_RP_MSG_REQ_PAGES request overrun, start=3f000 len=2000 blocklen=40000"},
        {"a range that wraps", "blk-req", ~uint64_t(0) - P + 1, 2 * P,
         "MIG_RP_MSG_REQ_PAGES request overrun, start=fffffffffffff000 len=2000 "
         "blocklen=40000"},
        {"the last page", "blk-req", 63 * P, P, ""},
        {"the same block again", nullptr, 2 * P, 3 * P, ""},
        {"past the end of the same block", nullptr, 64 * P, P,
         "MIG_RP_MSG_REQ_PAGES request overrun, start=40000 len=1000 blocklen=40000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = mig_stats.postcopy_requests.load();
        Error *err = nullptr;
        int ret = ram_save_queue_pages(c.name, c.start, c.len, &err);
        std::string text = err ? error_get_pretty(err) : "";
        error_free(err);
        EXPECT_EQ(text, c.error);
        EXPECT_EQ(ret, *c.error ? -1 : 0);
        EXPECT_EQ(mig_stats.postcopy_requests.load(), before + 1);
    }
}

namespace
{

// The received-bitmap answer for BLOCK in which every page arrived except
// MISSING.
Bytes recv_bitmap_answer(RAMBlock *block, uint64_t missing)
{
    uint64_t pages = block->used_length / P;
    uint64_t size = ROUND_UP(DIV_ROUND_UP(pages, 8), 8);
    Bytes bits(size, 0);
    for (uint64_t pg = 0; pg < pages; pg++) {
        if (pg != missing) {
            bits[pg / 8] |= uint8_t(1u << (pg % 8));
        }
    }
    Bytes b = be64_bytes(size);
    b.insert(b.end(), bits.begin(), bits.end());
    Bytes mark = be64_bytes(0x0123456789ABCDEFull);
    b.insert(b.end(), mark.begin(), mark.end());
    return b;
}

} // namespace

// The source's side of a postcopy recovery: one RECV_BITMAP command per
// block on the new channel, then a wait until every block's answer has come
// back on the return path; the dirty count is then what the answers left
// dirty (one missing page per block).  A return path that fails ends the
// wait with -1.
TEST_F(RamTest, ResumePrepareAsksForEveryBlockAndWaitsForTheAnswers)
{
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    setup();
    std::vector<RAMBlock *> blocks;
    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *b;
        RAMBLOCK_FOREACH(b)
        {
            if (!migrate_ram_is_ignored(b)) {
                blocks.push_back(b);
            }
        }
    }
    ASSERT_GE(blocks.size(), 2u);
    for (bool rp_fails : {false, true}) {
        SCOPED_TRACE(rp_fails ? "the return path fails" : "every answer comes");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[0], &error_abort);
        s->to_dst_file = zuvo_file_new_output(ZIO_CHANNEL(sioc));
        object_unref(OBJECT(sioc));
        s->state = MIGRATION_STATUS_POSTCOPY_RECOVER;
        int ret = 1;
        std::thread source([&] { ret = ram_resume_prepare(s, nullptr); });
        // Every request, in block order, before any answer.
        for (RAMBlock *b : blocks) {
            size_t n = strlen(b->idstr);
            Bytes want = {0x08, 0x00, 0x0a, 0x00, uint8_t(n + 1), uint8_t(n)};
            want.insert(want.end(), b->idstr, b->idstr + n);
            Bytes got(want.size());
            size_t have = 0;
            while (have < got.size()) {
                ssize_t r = read(fds[1], got.data() + have, got.size() - have);
                ASSERT_GT(r, 0);
                have += size_t(r);
            }
            EXPECT_EQ(got, want) << b->idstr;
        }
        if (rp_fails) {
            Error *err = nullptr;
            error_setg(&err, "return path lost");
            migrate_set_error(s, err);
            error_free(err);
            migration_rp_kick(s);
        } else {
            for (RAMBlock *b : blocks) {
                s->rp_state.from_dst_file = zuvo_test_input(recv_bitmap_answer(b, 1));
                Error *err = nullptr;
                EXPECT_TRUE(ram_dirty_bitmap_reload(s, b, &err)) << b->idstr;
                EXPECT_EQ(err, nullptr);
                error_free(err);
                zuvo_fclose(s->rp_state.from_dst_file);
                s->rp_state.from_dst_file = nullptr;
            }
        }
        source.join();
        EXPECT_EQ(ret, rp_fails ? -1 : 0);
        if (!rp_fails) {
            // The count is recounted from the bitmaps the answers left
            // (another test's block may drop its missing page as discarded).
            uint64_t dirty = 0;
            for (RAMBlock *b : blocks) {
                dirty += bitmap_count_one(b->bmap, int32_t(b->used_length / P));
            }
            EXPECT_EQ(ram_bytes_remaining(), dirty * P);
            for (RAMBlock *b : {blk(fx().a), blk(fx().b)}) {
                EXPECT_EQ(bitmap_count_one(b->bmap, int32_t(b->used_length / P)), 1) << b->idstr;
                EXPECT_TRUE(test_bit(1, b->bmap)) << b->idstr;
            }
        }
        zuvo_fclose(s->to_dst_file);
        s->to_dst_file = nullptr;
        close(fds[1]);
        migrate_error_free(s);
        while (zuvo_sem_timedwait(&s->rp_state.rp_sem, 0) == 0) {
        }
    }
    s->state = MIGRATION_STATUS_NONE;
}

// RAM records loaded while RAM postcopy runs gather in the channel's
// temporary host page (a block of 2 MiB pages here) until the page is
// whole; each malformed record is refused with its text.  Placing a whole
// page needs host page trapping, which this host does not have: reaching
// the placement is an internal error.
TEST_F(RamTest, PostcopyLoadGathersWholeHostPagesAndRefusesBadRecords)
{
    static MemoryRegion mr;
    RAMBlock *rb = extra_block(s, &mr, "blk-pc2m", 1024);
    rb->page_size = 2 << 20;
    rb->postcopy_length = rb->used_length;
    MigrationIncomingState *mis = migration_incoming_get_current();
    auto rec = [](Bytes &b, uint64_t addr, uint64_t flags, const char *name) {
        put64(b, addr | flags | (name ? 0 : uint64_t(RAM_SAVE_FLAG_CONTINUE)));
        if (name) {
            put_name(b, name);
        }
    };
    Bytes pattern(P, 0x5C);
    Bytes gather;
    rec(gather, 0, RAM_SAVE_FLAG_ZERO, "blk-pc2m");
    gather.push_back(0);
    rec(gather, P, RAM_SAVE_FLAG_PAGE, nullptr);
    gather.insert(gather.end(), pattern.begin(), pattern.end());
    rec(gather, 5 * P, RAM_SAVE_FLAG_ZERO, nullptr);
    gather.push_back(0);
    put64(gather, RAM_SAVE_FLAG_EOS);
    Bytes other_page;
    rec(other_page, 0, RAM_SAVE_FLAG_ZERO, "blk-pc2m");
    other_page.push_back(0);
    rec(other_page, 512 * P, RAM_SAVE_FLAG_ZERO, nullptr);
    other_page.push_back(0);
    Bytes zero_of_7;
    rec(zero_of_7, 0, RAM_SAVE_FLAG_ZERO, "blk-pc2m");
    zero_of_7.push_back(7);
    Bytes past_end;
    rec(past_end, 1024 * P, RAM_SAVE_FLAG_ZERO, "blk-pc2m");
    past_end.push_back(0);
    Bytes unknown_flags;
    put64(unknown_flags, RAM_SAVE_FLAG_XBZRLE);
    Bytes no_block_yet;
    rec(no_block_yet, 0, RAM_SAVE_FLAG_ZERO, nullptr);
    no_block_yet.push_back(0);
    const struct {
        const char *what;
        Bytes in;
        int ret;
        std::string printed;
        unsigned target_pages;
    } cases[] = {
        {"three target pages of one host page", gather, 0, "", 3},
        {"a target page of another host page", other_page, -EINVAL,
         "Non-same host page detected on channel 0: Target host page ", 2},
        {"a zero page of 7", zero_of_7, -EINVAL, "Found a zero page with value 7", 1},
        {"an offset past the block", past_end, -EINVAL, "Illegal RAM offset 400000", 0},
        {"XBZRLE", unknown_flags, -EINVAL,
         "Unknown combination of migration flags: 0x40 (postcopy mode)", 0},
        {"CONTINUE before any block", no_block_yet, -EINVAL, "Ack, bad migration stream!", 0},
    };
    for (const auto &c : cases) {
        for (PostcopyTmpPage &t : mis->postcopy_tmp_pages) {
            postcopy_temp_page_reset(&t);
        }
        mis->last_recv_block[0] = mis->last_recv_block[1] = nullptr;
        ZUVOFile *f = zuvo_test_input(c.in);
        testing::internal::CaptureStderr();
        int ret = ram_load_postcopy(f, 0);
        std::string printed = testing::internal::GetCapturedStderr();
        zuvo_fclose(f);
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what << ": " << printed;
        const PostcopyTmpPage &tmp = mis->postcopy_tmp_pages[0];
        EXPECT_EQ(tmp.target_pages, c.target_pages) << c.what;
        EXPECT_EQ(mis->postcopy_tmp_pages[1].target_pages, 0u) << c.what << ": channel 1's own";
        if (c.ret == 0) {
            EXPECT_EQ(tmp.host_addr, rb->host) << c.what;
            EXPECT_FALSE(tmp.all_zero) << c.what;
            EXPECT_TRUE(buffer_is_zero_ool(tmp.tmp_huge_page.data(), P));
            EXPECT_EQ(Bytes(tmp.tmp_huge_page.begin() + P, tmp.tmp_huge_page.begin() + 2 * P),
                      pattern);
            EXPECT_TRUE(buffer_is_zero_ool(tmp.tmp_huge_page.data() + 5 * P, P));
        }
    }
    rb->page_size = P;
    // A whole target-size host page is placed at once.
    Bytes one_page;
    rec(one_page, 0, RAM_SAVE_FLAG_PAGE, "blk-pc2m");
    one_page.insert(one_page.end(), pattern.begin(), pattern.end());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ZUVOFile *f = zuvo_test_input(one_page);
            ram_load_postcopy(f, 1);
        },
        "postcopy_place_page.*code should not be reached");
    rb->postcopy_length = 0;
    for (PostcopyTmpPage &t : mis->postcopy_tmp_pages) {
        postcopy_temp_page_reset(&t);
    }
}

// Once a postcopy of other state listens, RAM was complete before the
// switch: its completion's end mark loads, a page would land under the
// running guest and is refused.
TEST_F(RamTest, AfterASwitchWithoutPostcopyRamOnlyTheEndMarkLoads)
{
    postcopy_state_set(POSTCOPY_INCOMING_RUNNING);
    Bytes eos;
    put64(eos, RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(load(eos), 0);
    Bytes page;
    put64(page, 2 * P | RAM_SAVE_FLAG_PAGE);
    put_name(page, "blk-a");
    page.insert(page.end(), P, 0x77);
    put64(page, RAM_SAVE_FLAG_EOS);
    memset(blk(fx().a)->host, 0, 8 * P);
    std::string printed;
    EXPECT_EQ(load(page, &printed), -EINVAL);
    EXPECT_NE(printed.find("RAM record 0x2008 after the switch to postcopy without postcopy-ram"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(buffer_is_zero_ool(blk(fx().a)->host, 8 * P)) << "no page written";
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
}

namespace
{

// What the source wrote on the destination's end of a socket pair so far.
Bytes drain(int fd)
{
    Bytes got;
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// Postcopy with preempt as the source sees it: a postcopy channel on one
// end of a socket pair (FDS[1], the destination's end, stays the caller's).
void enter_preempt_postcopy(MigrationState *s, int fds[2])
{
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[0], &error_abort);
    s->postcopy_zuvofile_src = zuvo_file_new_output(ZIO_CHANNEL(sioc));
    object_unref(OBJECT(sioc));
    s->capabilities[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT] = true;
    s->state = MIGRATION_STATUS_POSTCOPY_ACTIVE;
}

} // namespace

// Postcopy with preempt, the source's side: the destination's page
// requests are answered at once on the postcopy channel (not queued), only
// with pages still dirty, the block named once per channel; the background
// search then goes on behind the last urgent page; the channel ends with
// EOS; with release-ram each page's memory goes back to the host once it
// went, and what went is what the page held.
TEST_F(RamTest, PreemptChannelAnswersPageRequestsAtOnce)
{
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    fill_known();
    setup();
    int fds[2];
    ASSERT_NO_FATAL_FAILURE(enter_preempt_postcopy(s, fds));
    RAMBlock *a = blk(fx().a);

    uint64_t dirty = ram_bytes_remaining();
    ASSERT_EQ(ram_save_queue_pages("blk-a", 2 * P, 2 * P, &error_abort), 0);
    Bytes want;
    put64(want, 2 * P | RAM_SAVE_FLAG_PAGE);
    put_name(want, "blk-a");
    want.insert(want.end(), a->host + 2 * P, a->host + 3 * P);
    put64(want, 3 * P | RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE);
    want.push_back(0);
    EXPECT_EQ(drain(fds[1]), want);
    EXPECT_FALSE(test_bit(2, a->bmap));
    EXPECT_FALSE(test_bit(3, a->bmap));
    EXPECT_EQ(dirty - ram_bytes_remaining(), 2 * P);
    // Nothing was queued: the migration thread is not woken for it.
    EXPECT_NE(zuvo_sem_timedwait(&s->rate_limit_sem, 0), 0);

    // A page already sent goes no more; an unnamed request is the same
    // block, and its record continues the channel's block.
    ASSERT_EQ(ram_save_queue_pages(nullptr, 2 * P, P, &error_abort), 0);
    EXPECT_EQ(drain(fds[1]), Bytes{});
    ASSERT_EQ(ram_save_queue_pages(nullptr, 5 * P, P, &error_abort), 0);
    want.clear();
    put64(want, 5 * P | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_CONTINUE);
    want.insert(want.end(), a->host + 5 * P, a->host + 6 * P);
    EXPECT_EQ(drain(fds[1]), want);

    // The main channel's search starts behind the first urgent host page
    // (page 4, after pages 2 and 3), not at the start of the RAM.
    std::vector<std::pair<std::string, uint64_t>> order = sent_pages(iterate());
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), (std::pair<std::string, uint64_t>{"blk-a", 4}));
    EXPECT_EQ(std::count(order.begin(), order.end(), std::pair<std::string, uint64_t>{"blk-a", 5}),
              0);

    // With release-ram each page is handed back to the memory layer right
    // after it went, whole in the stream (this host's memory layer cannot
    // drop pages and says so, once a page); a ZERO record's page too.
    s->capabilities[MIGRATION_CAPABILITY_RELEASE_RAM] = true;
    fill_known();
    set_bit(1, a->bmap);
    set_bit(3, a->bmap);
    Bytes page1(a->host + P, a->host + 2 * P);
    testing::internal::CaptureStderr();
    ASSERT_EQ(ram_save_queue_pages("blk-a", P, P, &error_abort), 0);
    std::string after_page1 = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    ASSERT_EQ(ram_save_queue_pages("blk-a", 3 * P, P, &error_abort), 0);
    std::string after_page3 = testing::internal::GetCapturedStderr();
    std::vector<SentRecord> recs = sent_records([&] {
        Bytes b = drain(fds[1]);
        put64(b, RAM_SAVE_FLAG_EOS);
        return b;
    }());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].page, 1u);
    EXPECT_EQ(recs[0].type, RAM_SAVE_FLAG_PAGE);
    EXPECT_EQ(recs[0].payload, page1);
    EXPECT_EQ(recs[1].type, RAM_SAVE_FLAG_ZERO);
    EXPECT_NE(after_page1.find("blk-a:1000 +1000"), std::string::npos) << after_page1;
    EXPECT_EQ(after_page1.find("blk-a:3000"), std::string::npos) << after_page1;
    EXPECT_NE(after_page3.find("blk-a:3000 +1000"), std::string::npos) << after_page3;
    s->capabilities[MIGRATION_CAPABILITY_RELEASE_RAM] = false;
    // Without it nothing is handed back.
    set_bit(7, a->bmap);
    testing::internal::CaptureStderr();
    ASSERT_EQ(ram_save_queue_pages("blk-a", 7 * P, P, &error_abort), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sent_pages([&] {
                  Bytes b = drain(fds[1]);
                  put64(b, RAM_SAVE_FLAG_EOS);
                  return b;
              }()),
              (std::vector<std::pair<std::string, uint64_t>>{{"", 7}}))
        << "continuing the channel's block";

    postcopy_preempt_shutdown_file(s);
    EXPECT_EQ(drain(fds[1]), be64_bytes(RAM_SAVE_FLAG_EOS));

    s->capabilities[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT] = false;
    s->state = MIGRATION_STATUS_NONE;
    zuvo_fclose(s->postcopy_zuvofile_src);
    s->postcopy_zuvofile_src = nullptr;
    close(fds[1]);
}

// Without preempt a request is queued and wakes the migration thread once;
// serving it takes that wake back, so the rate limiter sleeps again.  A
// waiting request keeps its block's owner alive.
TEST_F(RamTest, AServedRequestNoLongerWakesTheRateLimiter)
{
    static MemoryRegion mr;
    static Object *owner = object_new(TYPE_CONTAINER);
    if (!mr.ram_block) {
        s->state = MIGRATION_STATUS_NONE;
        memory_region_init_ram(&mr, owner, "blk-owned", 4 * P, &error_abort);
    }
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    fill_known();
    memset(blk(&mr)->host, 0x44, 4 * P);
    setup();
    clear_all_dirty_bitmaps();
    set_bit(6, blk(fx().a)->bmap);
    set_bit(1, blk(fx().b)->bmap);
    set_bit(2, blk(&mr)->bmap);
    s->state = MIGRATION_STATUS_POSTCOPY_ACTIVE;
    uint32_t refs = owner->ref;
    ASSERT_EQ(ram_save_queue_pages("blk-b", P, P, &error_abort), 0);
    ASSERT_EQ(ram_save_queue_pages("blk-owned", 2 * P, P, &error_abort), 0);
    EXPECT_EQ(owner->ref, refs + 1);
    std::vector<std::pair<std::string, uint64_t>> order = sent_pages(iterate());
    std::vector<std::pair<std::string, uint64_t>> want = {
        {"blk-b", 1}, {"blk-owned", 2}, {"blk-a", 6}};
    EXPECT_EQ(order, want);
    EXPECT_EQ(owner->ref, refs);
    EXPECT_NE(zuvo_sem_timedwait(&s->rate_limit_sem, 0), 0);
    s->state = MIGRATION_STATUS_NONE;
}

// The section's part just before the switch to postcopy is its end mark;
// the destination's RAM set-up for postcopy is refused on this host.
TEST_F(RamTest, PostcopyPrepareEndsThePartAndIncomingInitIsRefused)
{
    ASSERT_NE(fx().ops->save_postcopy_prepare, nullptr);
    Bytes got = zuvo_test_save_bytes([&](ZUVOFile *f) {
        EXPECT_TRUE(fx().ops->save_postcopy_prepare(f, fx().opaque, &error_abort));
    });
    EXPECT_EQ(got, be64_bytes(RAM_SAVE_FLAG_EOS));
    Error *err = nullptr;
    EXPECT_EQ(ram_postcopy_incoming_init(migration_incoming_get_current(), &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "postcopy_ram_incoming_init: No OS support");
    error_free(err);
}

namespace
{

// The (block, page) of every record of STREAM, a run of parts each ending
// in EOS; a part's first record may continue the block of the part before.
std::vector<std::pair<std::string, uint64_t>> pages_of_parts(const std::vector<Bytes> &parts)
{
    std::vector<std::pair<std::string, uint64_t>> pages;
    std::string block;
    for (const Bytes &part : parts) {
        for (const SentRecord &r : sent_records(part)) {
            if (!r.block.empty()) {
                block = r.block;
            }
            pages.emplace_back(block, r.page);
        }
    }
    return pages;
}

} // namespace

namespace
{
// Run by the migration thread between two target pages of a host page.
std::function<void()> between_target_pages;
} // namespace

// The return path sends the destination's requests for a block of 2 MiB
// host pages on the postcopy channel while the migration thread sends the
// same block on the main one, taking the bitmap only between target pages:
// every target page goes once, and the target pages of one host page all
// go on one channel (the destination can only place whole host pages).
// The first requests come while the migration thread is inside its first
// host page of the block; the later ones at any time.
TEST_F(RamThreadTest, UrgentHostPagesAreNeverSplitAcrossChannels)
{
    static MemoryRegion mr;
    constexpr uint64_t kHostPages = 16, kRatio = (2 << 20) / P;
    RAMBlock *rb = extra_block(s, &mr, "blk-huge", kHostPages * kRatio);
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    rb->page_size = 2 << 20;
    // Data pages: each read and copied, so that the channels take turns.
    memset(rb->host, 0x3c, kHostPages * kRatio * P);
    setup();
    int fds[2];
    ASSERT_NO_FATAL_FAILURE(enter_preempt_postcopy(s, fds));

    Bytes urgent_stream;
    std::thread destination([&] {
        uint8_t buf[65536];
        ssize_t r;
        while ((r = read(fds[1], buf, sizeof(buf))) > 0) {
            urgent_stream.insert(urgent_stream.end(), buf, buf + r);
        }
    });
    auto request_all = [&] {
        for (uint64_t hp = kHostPages; hp-- > 0;) {
            EXPECT_EQ(ram_save_queue_pages("blk-huge", hp * (2 << 20), 2 << 20, &error_abort), 0);
        }
    };
    // Only this block's host pages are larger than a target page.  The
    // return path is one thread: its later requests wait for the first.
    std::atomic<bool> first_done{false};
    between_target_pages = [&] {
        if (!first_done.load()) {
            std::thread(request_all).join();
            first_done = true;
        }
        std::this_thread::yield();
    };
    ram_host_page_rate_limit = [] {
        between_target_pages();
        return false;
    };
    std::thread return_path([&] {
        while (!first_done.load()) {
            std::this_thread::yield();
        }
        // Against the search's order; most pages are gone already.
        request_all();
    });
    std::vector<Bytes> main_parts;
    int done = 0;
    while (!done) {
        main_parts.push_back(iterate(&done));
        ASSERT_GE(done, 0);
    }
    return_path.join();
    postcopy_preempt_shutdown_file(s);
    zuvo_fclose(s->postcopy_zuvofile_src);
    s->postcopy_zuvofile_src = nullptr;
    destination.join();
    close(fds[1]);

    std::map<uint64_t, int> channel_of_host_page, sends;
    for (int channel = 0; channel < 2; channel++) {
        auto pages = channel ? pages_of_parts({urgent_stream}) : pages_of_parts(main_parts);
        for (const auto &[block, page] : pages) {
            if (block != "blk-huge") {
                continue;
            }
            sends[page]++;
            auto [it, fresh] = channel_of_host_page.emplace(page / kRatio, channel);
            EXPECT_EQ(it->second, channel) << "host page " << page / kRatio << " split";
        }
    }
    EXPECT_EQ(sends.size(), kHostPages * kRatio);
    for (const auto &[page, n] : sends) {
        ASSERT_EQ(n, 1) << "page " << page;
    }
    EXPECT_FALSE(urgent_stream.empty());
    s->capabilities[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT] = false;
    s->state = MIGRATION_STATUS_NONE;
    rb->page_size = P;
}
