// Guest memory access: splitting into the sizes a region takes, RAM and I/O
// pieces of one buffer, the RAM-only attribute, ROM loading, the bounce
// buffer with its map clients, caches and typed accesses.
#include "access-fixture.h"
#include "system/ram_addr.h"
#include "system/ramblock.h"
#include "util/log.h"
#include "util/perf-stat.h"
#include "util/thread-pool.h"
#include "util/thread.h"
#include "system/bzl.h"
#include "main-loop-util.h"

#include <string>
#include <thread>

namespace {

// Records that a completion callback has run; the test passes its address as the callback's opaque
// pointer, so it has to outlive the request.
struct Job {
    bool completed = false;
};

// Ignores the result code, since the tests ask only whether the completion ran and not how it
// ended.
void job_cb(void *opaque, int)
{
    static_cast<Job *>(opaque)->completed = true;
}

using Access = RecordingDevice::Access;

// Each row reads four bytes from a device with its own limits and compares the whole log, so the
// number of pieces, their order and their offsets all count.
TEST_F(MemoryAccessTest, ReadsAreSplitIntoAccessesTheRegionTakes)
{
    struct Case {
        unsigned valid_max;
        bool unaligned;
        hwaddr offset;
        // An entry holds offset, size, value and whether it was a write. The device answers with
        // its own byte offsets, lowest byte first: two bytes at offset 2 give 0x0302.
        std::vector<Access> expected;
    };
    const Case cases[] = {
        // Valid maximum 2: a 4-byte read is two 2-byte dispatches.
        { 2, true, 0, { { 0, 2, 0x0100, false }, { 2, 2, 0x0302, false } } },
        // Aligned pieces only: 1, 2 and 1 bytes at offsets 1, 2 and 4.
        { 4, false, 1,
          { { 1, 1, 0x01, false }, { 2, 2, 0x0302, false }, { 4, 1, 0x04, false } } },
    };
    hwaddr base = 0x10000000;
    for (const Case &c : cases) {
        RecordingDevice dev(c.valid_max, c.unaligned);
        add_io(get_system_memory(), base, &dev.ops, &dev, "dev", 0x100);
        uint32_t value = 0;
        EXPECT_EQ(address_space_read(&address_space_memory, base + c.offset,
                                     MEMTXATTRS_UNSPECIFIED, &value, 4),
                  MEMTX_OK);
        EXPECT_EQ(dev.log, c.expected);
        // The next device goes 0x1000 higher, so its read cannot land in the region of the row
        // before.
        base += 0x1000;
    }
}

// The write starts two bytes before the end of the RAM: buf[0] and buf[1] go to host offsets 0xffe
// and 0xfff, and buf[2] to buf[5] reach the device as one little-endian value, 0x05040302.
TEST_F(MemoryAccessTest, OneBufferSpansRamAndIoAndOrsTheResults)
{
    MemoryRegion *ram = add_ram(0x20000000, 0x1000, "span-ram");
    RecordingDevice dev(0, false);
    add_io(get_system_memory(), 0x20001000, &dev.ops, &dev, "span-dev", 0x1000);
    uint8_t buf[0x1000 + 4 + 2];
    for (size_t i = 0; i < sizeof(buf); ++i) {
        buf[i] = (uint8_t)i;
    }
    MemTxResult r = address_space_write(&address_space_memory, 0x20000ffe,
                                        MEMTXATTRS_UNSPECIFIED, buf, 6);
    EXPECT_EQ(r, MEMTX_OK);
    uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram));
    EXPECT_EQ(host[0xffe], 0);
    EXPECT_EQ(host[0xfff], 1);
    ASSERT_EQ(dev.log.size(), 1u);
    EXPECT_EQ(dev.log[0], (Access{ 0, 4, 0x05040302, true }));

    // A piece that falls into unassigned space adds the decode error.
    r = address_space_write(&address_space_memory, 0x20001ffc, MEMTXATTRS_UNSPECIFIED, buf,
                            8);
    // The device ends at 0x20001fff, so of the eight bytes from 0x20001ffc the first four reach it
    // at offset 0xffc and the last four hit nothing. One bad piece makes the whole result an
    // error, but the good piece is still delivered, as the log shows.
    EXPECT_EQ(r, MEMTX_DECODE_ERROR);
    ASSERT_EQ(dev.log.size(), 2u);
    EXPECT_EQ(dev.log[1], (Access{ 0xffc, 4, 0x03020100, true }));
}

// The same attributes are used on a device and on RAM, so the difference in result comes from the
// kind of region alone.
TEST_F(MemoryAccessTest, RamOnlyAttributeRefusesDevices)
{
    RecordingDevice dev;
    add_io(get_system_memory(), 0x21000000, &dev.ops, &dev, "ram-only-dev", 0x100);
    MemTxAttrs attrs = {};
    attrs.memory = 1;
    uint32_t value = 0xdeadbeef;
    EXPECT_EQ(address_space_read(&address_space_memory, 0x21000000, attrs, &value, 4),
              MEMTX_ACCESS_ERROR);
    // The refusal has to come before the device callback: a read can have side effects in a
    // device, so an error returned afterwards would be too late.
    EXPECT_TRUE(dev.log.empty());

    add_ram(0x21001000, 0x1000, "ram-only-ram");
    EXPECT_EQ(address_space_read(&address_space_memory, 0x21001000, attrs, &value, 4),
              MEMTX_OK);
}

TEST_F(MemoryAccessTest, RomIsLoadedOnlyThroughWriteRom)
{
    MemoryRegion *rom = g_new0(MemoryRegion, 1);
    ASSERT_TRUE(memory_region_init_rom(rom, nullptr, "test-rom", 0x1000, &error_abort));
    memory_region_add_subregion(get_system_memory(), 0x22000000, rom);
    const uint8_t image[4] = { 0xea, 0x5b, 0xe0, 0x00 };
    // Differs from the image in every byte, so even a partly successful ordinary write would show
    // in the read-back.
    const uint8_t other[4] = { 1, 2, 3, 4 };

    EXPECT_EQ(address_space_write_rom(&address_space_memory, 0x22000000,
                                      MEMTXATTRS_UNSPECIFIED, image, 4),
              MEMTX_OK);
    // An ordinary write reaches the ROM's I/O handling, which refuses it.
    EXPECT_NE(address_space_write(&address_space_memory, 0x22000000, MEMTXATTRS_UNSPECIFIED,
                                  other, 4),
              MEMTX_OK);
    uint8_t back[4] = {};
    EXPECT_EQ(address_space_read(&address_space_memory, 0x22000000, MEMTXATTRS_UNSPECIFIED,
                                 back, 4),
              MEMTX_OK);
    // Proves two things at once: the ROM write stored its bytes, and the refused write left them
    // alone.
    EXPECT_EQ(memcmp(back, image, 4), 0);
}

// Counts how often the bottom half ran. The same bottom half is registered twice in the test and
// deleted only at its end.
struct MapClient {
    int runs = 0;
    ZUVOBH *bh = nullptr;
};

void map_client_cb(void *opaque)
{
    static_cast<MapClient *>(opaque)->runs++;
}

// Takes the whole bounce budget with one mapping, shows that a second mapping fails, and then
// follows a waiting client through the release of the budget.
TEST_F(MemoryAccessTest, BounceBufferIsBoundedAndWakesItsMapClient)
{
    RecordingDevice dev;
    add_io(get_system_memory(), 0x23000000, &dev.ops, &dev, "bounce-dev", 0x10000);

    // In and out value: the request for 0x10000 bytes comes back cut to 4096, so a caller must use
    // the returned length, here also for the unmap.
    hwaddr len = 0x10000;
    void *first = address_space_map(&address_space_memory, 0x23000000, &len, false,
                                    MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(len, 4096u);
    // The read mapping holds the device's bytes.
    EXPECT_EQ(static_cast<uint8_t *>(first)[0x17], 0x17);

    // Far below the limit, yet refused, because the first mapping holds the full 4096 bytes. A
    // failed map returns null and sets the length to 0.
    hwaddr len2 = 0x100;
    EXPECT_EQ(address_space_map(&address_space_memory, 0x23004000, &len2, true,
                                MEMTXATTRS_UNSPECIFIED),
              nullptr);
    EXPECT_EQ(len2, 0u);

    MapClient client;
    client.bh = aio_bh_new(ctx, map_client_cb, &client);
    address_space_register_map_client(&address_space_memory, client.bh);
    // Running the bottom halves here shows that registering alone schedules nothing while the
    // budget is spent; without this step an early wake-up would be counted as the later one.
    run_bottom_halves();
    EXPECT_EQ(client.runs, 0);

    // Returns the 4096 bytes to the budget, which schedules the waiting client. The callback
    // itself runs only when the bottom halves are polled, so the count is read after that.
    address_space_unmap(&address_space_memory, first, len, false, len);
    run_bottom_halves();
    EXPECT_EQ(client.runs, 1);

    // A client registered while the budget is free is woken at once and
    // taken off the list.
    address_space_register_map_client(&address_space_memory, client.bh);
    run_bottom_halves();
    EXPECT_EQ(client.runs, 2);
    zuvo_bh_delete(client.bh);
}

// The last argument of the unmap is the number of bytes really accessed. It decides what is
// written to the device, while the mapped length decides what goes back to the budget.
TEST_F(MemoryAccessTest, WriteBounceBufferWritesBackOnlyTheAccessedBytes)
{
    RecordingDevice dev;
    add_io(get_system_memory(), 0x24000000, &dev.ops, &dev, "wb-dev", 0x1000);

    hwaddr len = 8;
    void *p = address_space_map(&address_space_memory, 0x24000000, &len, true,
                                MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(p, nullptr);
    // Fills the buffer although the unmap reports 0 accessed bytes, so any write-back would appear
    // in the log.
    memset(p, 0xaa, len);
    address_space_unmap(&address_space_memory, p, len, true, 0);
    // An empty log also shows that mapping for writing does not read the device first.
    EXPECT_TRUE(dev.log.empty());

    // The budget came back: the whole limit can be mapped again.
    len = 4096;
    p = address_space_map(&address_space_memory, 0x24000000, &len, true,
                          MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 4096u);
    memset(p, 0x55, 4);
    address_space_unmap(&address_space_memory, p, len, true, 4);
    // The buffer is 4096 bytes long but only 4 were reported as accessed, so exactly one 4-byte
    // write of 0x55 bytes arrives.
    ASSERT_EQ(dev.log.size(), 1u);
    EXPECT_EQ(dev.log[0], (Access{ 0, 4, 0x55555555, true }));
}

// RAM needs no bounce buffer: the pointer is the region's own host memory, and the length of
// 0x4000, above the 4096-byte bounce limit, is not cut.
TEST_F(MemoryAccessTest, RamMappingsAreDirectAndMarkedDirtyOnUnmap)
{
    MemoryRegion *ram = add_ram(0x25000000, 0x4000, "map-ram");
    hwaddr len = 0x4000;
    void *p = address_space_map(&address_space_memory, 0x25000000, &len, true,
                                MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(p, memory_region_get_ram_ptr(ram));
    EXPECT_EQ(len, 0x4000u);
    memory_region_set_log(ram, true, DIRTY_MEMORY_VGA);
    // Clears the display bits after logging is on and before the unmap, so a bit found set below
    // can only come from the unmap.
    memory_region_reset_dirty(ram, 0, 0x4000, DIRTY_MEMORY_VGA);
    address_space_unmap(&address_space_memory, p, len, true, 0x1000);
    // Only the bytes the device accessed became dirty for the display.
    EXPECT_TRUE(memory_region_is_logging(ram, DIRTY_MEMORY_VGA));
    // Dirty bits are looked up by RAM address, not by guest address, so the checks start from the
    // region's place in that space.
    ram_addr_t base = memory_region_get_ram_addr(ram);
    EXPECT_TRUE(physical_memory_get_dirty_flag(base, DIRTY_MEMORY_VGA));
    // With 0x1000 bytes accessed, the first page is dirty and the next one, though mapped too,
    // stays clean.
    EXPECT_FALSE(physical_memory_get_dirty_flag(base + 0x1000, DIRTY_MEMORY_VGA));
}

// A device's write marks its page for exactly the clients that log the
// region: none when nobody logs it, the display for a region-level log,
// migration while global tracking runs over a migratable block.
TEST_F(MemoryAccessTest, WritesMarkPagesForTheLoggingClientsOnly)
{
    constexpr hwaddr kAddr = 0x26000000;
    MemoryRegion *ram = add_ram(kAddr, 0x2000, "dirty-clients-ram");
    // Global tracking marks migration bits only for a migratable block, so the two rows with
    // tracking depend on this call.
    zuvo_ram_set_migratable(ram->ram_block);
    ram_addr_t base = memory_region_get_ram_addr(ram);
    struct Row {
        const char *name;
        bool vga_log;
        unsigned tracking;
        bool vga, migration;
    };
    const Row rows[] = {
        {"nobody logs", false, 0, false, false},
        {"display log", true, 0, true, false},
        {"migration tracking", false, GLOBAL_DIRTY_MIGRATION, false, true},
        {"both", true, GLOBAL_DIRTY_MIGRATION, true, true},
    };
    // The tracking mask is global to the process; it is put back straight after each write so that
    // it covers nothing else.
    const unsigned saved_tracking = global_dirty_tracking;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        memory_region_set_log(ram, row.vga_log, DIRTY_MEMORY_VGA);
        // Both clients' bits are cleared for each row. Otherwise the display bit set by \"display
        // log\" would still be there in \"migration tracking\", which expects none.
        memory_region_reset_dirty(ram, 0, 0x2000, DIRTY_MEMORY_VGA);
        memory_region_reset_dirty(ram, 0, 0x2000, DIRTY_MEMORY_MIGRATION);
        global_dirty_tracking = row.tracking;
        uint32_t v = 0x5a5a5a5a;
        // Offset 0x1004 lies in the second page, so that page's bits are checked against the row
        // and the first page serves as the untouched neighbour.
        address_space_write(&address_space_memory, kAddr + 0x1004, MEMTXATTRS_UNSPECIFIED, &v, 4);
        global_dirty_tracking = saved_tracking;
        EXPECT_EQ(physical_memory_get_dirty_flag(base + 0x1000, DIRTY_MEMORY_VGA), row.vga);
        EXPECT_EQ(physical_memory_get_dirty_flag(base + 0x1000, DIRTY_MEMORY_MIGRATION),
                  row.migration);
        // The page beside it was not written.
        EXPECT_FALSE(physical_memory_get_dirty_flag(base, DIRTY_MEMORY_VGA));
        EXPECT_FALSE(physical_memory_get_dirty_flag(base, DIRTY_MEMORY_MIGRATION));
    }
    memory_region_set_log(ram, false, DIRTY_MEMORY_VGA);
}

// With the code generator on, a write marks nothing and invalidates no
// code when no other client logs the region and no translated code was made
// from the written pages; code on any written page is invalidated, and the
// display and migration clients are marked as they log.  Both the plain
// write path and a writable cache's marking are checked.
TEST_F(MemoryAccessTest, WritesInvalidateCodeOnlyWherePagesHoldCode)
{
    // The region has three pages, so a write at 0x1004 has a neighbour on both sides, and one of 4
    // bytes at 0x1ffe covers 0x1ffe to 0x2001 and thus touches the second and third pages.
    constexpr hwaddr kAddr = 0x26800000;
    MemoryRegion *ram = add_ram(kAddr, 0x3000, "code-clients-ram");
    zuvo_ram_set_migratable(ram->ram_block);
    ram_addr_t base = memory_region_get_ram_addr(ram);
    struct Row {
        const char *name;
        bool tcg;
        // Indexed by page from the start of the region: entry 1 is the page at 0x1000, where every
        // row's write begins.
        bool code_on_page[3];
        bool vga_log;
        unsigned tracking;
        hwaddr offset, len;
        bool invalidates, vga, migration;
    };
    const Row rows[] = {
        {"no accelerator, nobody logs", false, {true, true, true}, false, 0, 0x1004, 4, false, false,
         false},
        {"code client only, no code", true, {false, false, false}, false, 0, 0x1004, 4, false,
         false, false},
        {"code on the written page", true, {false, true, false}, false, 0, 0x1004, 4, true, false,
         false},
        {"code on the page beside it", true, {true, false, true}, false, 0, 0x1004, 4, false, false,
         false},
        {"display log, no code", true, {false, false, false}, true, 0, 0x1004, 4, false, true, false},
        {"display log and code", true, {false, true, false}, true, 0, 0x1004, 4, true, true, false},
        {"migration, no code", true, {false, false, false}, false, GLOBAL_DIRTY_MIGRATION, 0x1004, 4,
         false, false, true},
        {"across two pages, code on the second", true, {false, false, true}, false, 0, 0x1ffe, 4,
         true, false, false},
        {"across two pages, code on the first", true, {false, true, false}, false, 0, 0x1ffe, 4,
         true, false, false},
        {"across two pages, no code", true, {false, false, false}, false, 0, 0x1ffe, 4, false,
         false, false},
    };
    const unsigned saved_tracking = global_dirty_tracking;
    const bool saved_tcg = tcg_allowed;
    const bool saved_perf = perf_stats_enabled;
    // Remembers the current logging state so that memory_region_set_log is called only on a
    // change; each switch on is thus paired with one switch off, if need be after the loops.
    bool vga_log = false;
    for (const Row &row : rows) {
        // Each row runs twice on the same RAM, so everything a pass depends on, the dirty bits and
        // the counter, is set up anew inside this loop.
        for (bool cached : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (cached ? ", cached" : ", plain write"));
            if (row.vga_log != vga_log) {
                memory_region_set_log(ram, row.vga_log, DIRTY_MEMORY_VGA);
                vga_log = row.vga_log;
            }
            memory_region_reset_dirty(ram, 0, 0x3000, DIRTY_MEMORY_VGA);
            memory_region_reset_dirty(ram, 0, 0x3000, DIRTY_MEMORY_MIGRATION);
            for (int page = 0; page < 3; page++) {
                if (row.code_on_page[page]) {
                    // Translated code from a page clears its code bit.
                    memory_region_reset_dirty(ram, page * 0x1000, 0x1000, DIRTY_MEMORY_CODE);
                } else {
                    // The code bit works the other way round from what one may expect: set means
                    // that no translated code comes from the page. This call takes a mask of
                    // clients, hence the shift, while the reset above takes a client number.
                    physical_memory_set_dirty_range(base + page * 0x1000, 0x1000,
                                                    1 << DIRTY_MEMORY_CODE);
                }
            }
            // Starts as an invalid cache so that the destroy below can run in both passes, also
            // when the plain write never set it up.
            MemoryRegionCache cache = MEMORY_REGION_CACHE_INVALID;
            if (cached) {
                ASSERT_EQ(address_space_cache_init(&cache, &address_space_memory, kAddr, 0x3000,
                                                   true),
                          0x3000);
                // A non-null pointer means the cache writes straight to host memory. With a null
                // one the slow path would be taken and the cache's own marking would go untested.
                ASSERT_NE(cache.ptr, nullptr);
            }
            // The code generator's invalidation counts itself while
            // statistics are on.
            perf_stats[ZUVO_PERF_TB_INVALIDATE_RANGE] = {};
            perf_stats_enabled = true;
            // The globals change only after the last ASSERT of the pass, which would leave the
            // function; up to the lines that restore them there are only EXPECTs, so a failure
            // cannot leave them altered. The cache was set up earlier, so its marking has to use
            // the values in force at the time of the call.
            global_dirty_tracking = row.tracking;
            tcg_allowed = row.tcg;
            const uint32_t v = 0x5a5a5a5a;
            if (cached) {
                EXPECT_EQ(address_space_write_cached(&cache, row.offset, &v, row.len), MEMTX_OK);
                // The cached write only stores the bytes. This second call, with the same offset
                // and length, does the dirty marking and the invalidation, so leaving it out would
                // miss translated code on the page.
                address_space_cache_invalidate(&cache, row.offset, row.len);
            } else {
                EXPECT_EQ(address_space_write(&address_space_memory, kAddr + row.offset,
                                              MEMTXATTRS_UNSPECIFIED, &v, row.len),
                          MEMTX_OK);
            }
            tcg_allowed = saved_tcg;
            global_dirty_tracking = saved_tracking;
            perf_stats_enabled = saved_perf;
            address_space_cache_destroy(&cache);
            // Only zero or non-zero matters, so a range handled in one call or page by page passes
            // alike.
            EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TB_INVALIDATE_RANGE) != 0,
                      row.invalidates);
            // Rounds down to the first written page: 0x1004 and 0x1ffe both give 0x1000.
            ram_addr_t page = base + (row.offset & ~(hwaddr)0xfff);
            EXPECT_EQ(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_VGA), row.vga);
            EXPECT_EQ(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_MIGRATION),
                      row.migration);
            // The page before the written ones was not written.
            EXPECT_FALSE(physical_memory_get_dirty_flag(base, DIRTY_MEMORY_VGA));
            EXPECT_FALSE(physical_memory_get_dirty_flag(base, DIRTY_MEMORY_MIGRATION));
        }
    }
    // Needed only when the last row logs the display; a row that does not has already switched the
    // log off.
    if (vga_log) {
        memory_region_set_log(ram, false, DIRTY_MEMORY_VGA);
    }
    // Sets the code bit on all three pages, leaving them marked as holding no translated code.
    physical_memory_set_dirty_range(base, 0x3000, 1 << DIRTY_MEMORY_CODE);
}

// The cache's host pointer tells the cases apart: null for ROM opened for writing and for a
// device, set for RAM. Setting up succeeds with the full length in each case, so success alone
// does not mean direct access.
TEST_F(MemoryAccessTest, CacheOverRomForWritingTakesTheSlowPath)
{
    MemoryRegion *rom = g_new0(MemoryRegion, 1);
    ASSERT_TRUE(memory_region_init_rom(rom, nullptr, "cache-rom", 0x1000, &error_abort));
    memory_region_add_subregion(get_system_memory(), 0x26000000, rom);
    MemoryRegion *ram = add_ram(0x26001000, 0x1000, "cache-ram");

    MemoryRegionCache cache = MEMORY_REGION_CACHE_INVALID;
    EXPECT_EQ(address_space_cache_init(&cache, &address_space_memory, 0x26000000, 0x100, true),
              0x100);
    EXPECT_EQ(cache.ptr, nullptr);
    const uint32_t v = 0x12345678;
    // The slow path sends the write through the normal dispatch, so ROM refuses it here just as it
    // refuses an uncached write.
    EXPECT_NE(address_space_write_cached(&cache, 0x10, &v, 4), MEMTX_OK);
    address_space_cache_destroy(&cache);

    EXPECT_EQ(address_space_cache_init(&cache, &address_space_memory, 0x26001000, 0x100, true),
              0x100);
    ASSERT_NE(cache.ptr, nullptr);
    EXPECT_EQ(address_space_write_cached(&cache, 0x10, &v, 4), MEMTX_OK);
    address_space_cache_invalidate(&cache, 0x10, 4);
    uint32_t back = 0;
    // Reads through the region's host pointer and not through the cache, to show that the bytes
    // landed in the RAM itself at cache offset 0x10.
    memcpy(&back, static_cast<uint8_t *>(memory_region_get_ram_ptr(ram)) + 0x10, 4);
    EXPECT_EQ(back, v);
    address_space_cache_destroy(&cache);
    // Destroying twice, or a cache never set up, is harmless.
    address_space_cache_destroy(&cache);

    // A device region is read through the slow path, typed or as a buffer.
    RecordingDevice dev;
    add_io(get_system_memory(), 0x26002000, &dev.ops, &dev, "cache-dev", 0x100);
    // The cache starts 0x10 into the device, and cached offsets count from there: offset 4 is
    // device offset 0x14, so the load gives 0x17161514, and offset 8 gives the bytes 0x18 and
    // 0x19.
    EXPECT_EQ(address_space_cache_init(&cache, &address_space_memory, 0x26002010, 0x20, false),
              0x20);
    EXPECT_EQ(cache.ptr, nullptr);
    // Starts as an error so that the OK below must have been stored by the call.
    MemTxResult r = MEMTX_DECODE_ERROR;
    EXPECT_EQ(address_space_ldl_le_cached_slow(&cache, 4, &r), 0x17161514u);
    EXPECT_EQ(r, MEMTX_OK);
    uint8_t bytes[2] = {};
    EXPECT_EQ(address_space_read_cached(&cache, 8, bytes, 2), MEMTX_OK);
    EXPECT_EQ(bytes[1], 0x19);
    address_space_cache_destroy(&cache);
}

// Stores in one byte order and loads in the other, so a swap that is missing or done twice changes
// the value. The result pointer may be null when the caller does not want the outcome.
TEST_F(MemoryAccessTest, TypedAccessesKeepTheirByteOrder)
{
    MemoryRegion *ram = add_ram(0x27000000, 0x1000, "typed-ram");
    uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram));
    MemTxResult r = MEMTX_DECODE_ERROR;

    address_space_stl_le(&address_space_memory, 0x27000000, 0x11223344,
                         MEMTXATTRS_UNSPECIFIED, &r);
    EXPECT_EQ(r, MEMTX_OK);
    // The little-endian store puts 44 33 22 11 in memory; read back big-endian, the same bytes
    // give 0x44332211.
    EXPECT_EQ(host[0], 0x44);
    EXPECT_EQ(address_space_ldl_be(&address_space_memory, 0x27000000, MEMTXATTRS_UNSPECIFIED,
                                   nullptr),
              0x44332211u);
    address_space_stq_be(&address_space_memory, 0x27000008, 0x0102030405060708ULL,
                         MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(host[8], 0x01);
    EXPECT_EQ(ldq_le_phys(&address_space_memory, 0x27000008), 0x0807060504030201ULL);

    RecordingDevice dev;
    add_io(get_system_memory(), 0x27001000, &dev.ops, &dev, "typed-dev", 0x100);
    // The bytes at device offsets 4 and 5 are 0x04 and 0x05, so the little-endian load gives
    // 0x0504 and the big-endian one 0x0405: the order is applied to device results as well as to
    // RAM.
    EXPECT_EQ(address_space_lduw_le(&address_space_memory, 0x27001004, MEMTXATTRS_UNSPECIFIED,
                                    &r),
              0x0504);
    EXPECT_EQ(address_space_lduw_be(&address_space_memory, 0x27001004, MEMTXATTRS_UNSPECIFIED,
                                    &r),
              0x0405);
    // Unassigned space: the decode error comes back through the result pointer.
    (void)address_space_ldub(&address_space_memory, 0x7f000000, MEMTXATTRS_UNSPECIFIED, &r);
    EXPECT_EQ(r, MEMTX_DECODE_ERROR);
}

TEST_F(MemoryAccessTest, SetFillsInPiecesAndValidityFollowsTheRegion)
{
    MemoryRegion *ram = add_ram(0x28000000, 0x1000, "set-ram");
    uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram));
    EXPECT_EQ(address_space_set(&address_space_memory, 0x28000010, 0x5a, 1000,
                                MEMTXATTRS_UNSPECIFIED),
              MEMTX_OK);
    // The fill covers 0x10 to 0x3f7. The bytes at 0x0f and 0x3f8 are checked as well, so a fill
    // that starts early or runs over is caught.
    EXPECT_EQ(host[0x0f], 0);
    EXPECT_EQ(host[0x10], 0x5a);
    EXPECT_EQ(host[0x10 + 999], 0x5a);
    EXPECT_EQ(host[0x10 + 1000], 0);

    RecordingDevice narrow(2, false);
    add_io(get_system_memory(), 0x28001000, &narrow.ops, &narrow, "valid-dev", 0x100);
    EXPECT_TRUE(address_space_access_valid(&address_space_memory, 0x28000000, 0x1000, true,
                                           MEMTXATTRS_UNSPECIFIED));
    // Eight bytes are valid although the device takes at most two at a time, because the range is
    // judged in the pieces it would be split into.
    EXPECT_TRUE(address_space_access_valid(&address_space_memory, 0x28001000, 8, false,
                                           MEMTXATTRS_UNSPECIFIED));
    EXPECT_FALSE(address_space_access_valid(&address_space_memory, 0x7f000000, 1, false,
                                            MEMTXATTRS_UNSPECIFIED));
    EXPECT_FALSE(address_space_is_io(&address_space_memory, 0x28000000));
    EXPECT_TRUE(address_space_is_io(&address_space_memory, 0x28001000));
    // Asking about validity or kind must not touch the device, so nothing is logged.
    EXPECT_TRUE(narrow.log.empty());
}

TEST_F(MemoryAccessTest, RamMoveCopiesOverlappingRanges)
{
    uint8_t buf[16];
    for (int i = 0; i < 16; ++i) {
        buf[i] = (uint8_t)i;
    }
    // Source and target overlap by seven bytes. A plain ascending byte copy would spread buf[0]
    // over the whole range and leave 0 in buf[8] in place of 7.
    zuvo_ram_move(buf + 1, buf, 8);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[8], 7);
    alignas(8) uint8_t a[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    alignas(8) uint8_t b[8] = {};
    zuvo_ram_move(b, a, 2);
    EXPECT_EQ(b[1], 2);
    // Both buffers are aligned and eight bytes long, but only two bytes were asked for, so the
    // third must stay untouched.
    EXPECT_EQ(b[2], 0);
}

TEST_F(MemoryAccessTest, GuestToHostAddressesOnlyForRamThatCoversTheRange)
{
    MemoryRegion *ram = add_ram(0x7000000, 0x10000, "gpa-ram");
    RecordingDevice dev;
    add_io(get_system_memory(), 0x7100000, &dev.ops, &dev, "gpa-io", 0x1000);

    MemoryRegion *found = nullptr;
    void *p = gpa2hva(&found, 0x7000010, 0x10, &error_abort);
    EXPECT_EQ(found, ram);
    EXPECT_EQ(p, static_cast<uint8_t *>(memory_region_get_ram_ptr(ram)) + 0x10);
    // A successful lookup hands the caller a reference to the region, which has to be dropped once
    // the pointer is no longer used.
    memory_region_unref(found);

    // One row for each reason to refuse. In the last, the RAM ends at 0x7010000, so only 0x100
    // bytes follow 0x700ff00 and a size of 0x200 does not fit.
    const struct {
        hwaddr addr;
        uint64_t size;
        const char *error;
    } refused[] = {
        {0x7200000, 1, "No memory is mapped at address 0x7200000"},
        {0x7100000, 4, "Memory at address 0x7100000 is not RAM"},
        {0x700ff00, 0x200, "Size of memory region at 0x700ff00 exceeded."},
    };
    for (const auto &r : refused) {
        Error *err = nullptr;
        // Cleared in each round because the successful lookup left it pointing at the RAM; a
        // refusal must leave it null, so there is no reference to drop.
        found = nullptr;
        EXPECT_EQ(gpa2hva(&found, r.addr, r.size, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), r.error);
        EXPECT_EQ(found, nullptr);
        error_free(err);
    }
}

// ---- Requests finished inside a device access ----

struct SpotDevice {
    bool finish = false; // the access finishes a request on the spot
    bool completed = false;
    bool completed_with_bzl = false;
    // The thread expected to run the completion. The test stores it just before the access, since
    // the callback compares itself with it.
    ZuvoThread accessor = {};
    bool completed_on_accessor = false;
    MemoryRegionOps ops = {};
    SpotDevice()
    {
        // The callbacks capture nothing, so that they convert to plain function pointers; they
        // find the device through the opaque pointer, which must therefore be the SpotDevice
        // itself.
        ops.read = [](void *opaque, hwaddr, unsigned) -> uint64_t {
            static_cast<SpotDevice *>(opaque)->access();
            return 0;
        };
        ops.write = [](void *opaque, hwaddr, uint64_t, unsigned) {
            static_cast<SpotDevice *>(opaque)->access();
        };
        ops.endianness = DEVICE_LITTLE_ENDIAN;
    }
    void access()
    {
        if (finish) {
            // Cleared before completing, so each arming finishes one request, even if the device
            // is accessed again.
            finish = false;
            thread_pool_complete_aio(0, done, this);
        }
    }
    // Notes the lock state and the thread at the moment the completion runs; after the access has
    // returned, neither could be told any more.
    static void done(void *opaque, int)
    {
        auto *d = static_cast<SpotDevice *>(opaque);
        d->completed = true;
        d->completed_with_bzl = bzl_locked();
        d->completed_on_accessor = zuvo_thread_is_self(&d->accessor);
    }
};

// A device access that takes the BZL (a vCPU's) completes the request it
// finished on the spot before it returns, with the BZL still held and
// without waking the loop, on every path that takes the lock for a device;
// an access made with the BZL held leaves the completion to the loop, and
// so does a request finished after an access.
TEST_F(MemoryAccessTest, DeviceAccessesCompleteWhatTheyFinishedBeforeTheBzlGoes)
{
    // Static because the region keeps a pointer to the device; the static flag below maps it once
    // per process, even when the test is repeated.
    static SpotDevice dev;
    static bool mapped =
        (add_io(get_system_memory(), 0x24000000, &dev.ops, &dev, "spot-dev", 0x100), true);
    (void)mapped;
    struct Path {
        const char *what;
        // A plain function pointer, so the paths capture nothing and name the device's address
        // themselves.
        void (*access)();
    } paths[] = {
        {"buffer write",
         [] {
             uint32_t v = 1;
             address_space_write(&address_space_memory, 0x24000000, MEMTXATTRS_UNSPECIFIED, &v, 4);
         }},
        {"typed store",
         [] {
             address_space_stl_le(&address_space_memory, 0x24000000, 1, MEMTXATTRS_UNSPECIFIED,
                                  nullptr);
         }},
        {"typed load",
         [] {
             (void)address_space_ldl_le(&address_space_memory, 0x24000000, MEMTXATTRS_UNSPECIFIED,
                                        nullptr);
         }},
    };
    for (const Path &p : paths) {
        for (bool vcpu : {true, false}) {
            SCOPED_TRACE(std::string(p.what) + (vcpu ? ", from a vCPU" : ", BZL held"));
            // A new one for each pass, so a wake-up seen in one pass is not counted in the next.
            ZuvoTestLoopAsleep loop(ctx);
            dev.completed = false;
            dev.finish = true;
            bool woken_during = false;
            Job after;
            if (vcpu) {
                // The accessing thread has to take the BZL itself. If this thread kept it while
                // waiting in join, neither could go on.
                bzl_unlock();
                std::thread t([&] {
                    zuvo_thread_get_self(&dev.accessor);
                    p.access();
                    // Read right after the access, because the request completed further down
                    // wakes the loop on purpose.
                    woken_during = loop.woken();
                    EXPECT_FALSE(bzl_locked());
                    // After the access: the bottom half and a wake-up again.
                    bzl_lock();
                    thread_pool_complete_aio(0, job_cb, &after);
                    EXPECT_TRUE(loop.woken()) << "after the access";
                    bzl_unlock();
                });
                t.join();
                // Taken back before the checks and the bottom halves, so both kinds of pass go on
                // with the BZL held.
                bzl_lock();
                EXPECT_TRUE(dev.completed);
                EXPECT_TRUE(dev.completed_with_bzl);
                EXPECT_TRUE(dev.completed_on_accessor);
                EXPECT_FALSE(woken_during);
            } else {
                zuvo_thread_get_self(&dev.accessor);
                p.access();
                // With the lock already held the completion is only queued: the loop has been
                // woken, but the callback waits for the bottom halves below.
                EXPECT_FALSE(dev.completed);
                EXPECT_TRUE(loop.woken());
            }
            run_bottom_halves();
            EXPECT_TRUE(dev.completed);
            // The second request is made only in the vCPU pass, so this expects it done there and
            // untouched in the other.
            EXPECT_EQ(after.completed, vcpu);
        }
    }
}

} // namespace
