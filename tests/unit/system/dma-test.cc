// DMA helpers: scatter-gather lists, synchronous copies with their
// residual, and scatter-gather block requests over RAM and over MMIO,
// where the bounce buffer limits each transfer and alignment trims it.
#include "access-fixture.h"
#include "counted-owner.h"
#include "system/dma.h"
#include "accel/tcg/icount.h"
#include "block/block.h"
#include "block/block-backend.h"
#include "block/block-drivers.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "system/bzl.h"
#include "util/rcu.h"
#include "zobject/zdict.h"

#include <unistd.h>

#include <map>
#include <string>

namespace {

// A block "disk" of bytes that completes each request in a bottom half.
struct FakeDisk {
    // fake_io does no bounds check, so offset plus length of each request has to stay within these
    // 64 KiB.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);
    struct Request {
        int64_t offset;
        size_t size;
        int niov;
    };
    // Filled in submission order, so an entry's index is also the number that fail_at refers to.
    std::vector<Request> requests;
    bool to_device = true;  // the request writes the disk (guest memory is read)
    // Zero-based index of the request that completes with -EIO. The default of -1 matches no
    // index, so every request succeeds.
    int fail_at = -1;
};

// The common part has to stay first: zuvo_aio_get hands back one block that is used both as this
// struct and, through &acb->common, as the plain BlockAIOCB.
struct FakeAIOCB {
    BlockAIOCB common;
    int ret;
};

// The size covers the whole FakeAIOCB, so the block from zuvo_aio_get has room for ret behind the
// common part.
const AIOCBInfo fake_aiocb_info = { .aiocb_size = sizeof(FakeAIOCB) };

// Runs as the bottom half that fake_io scheduled. The callback comes first because it needs acb's
// opaque and ret, and the unref that follows gives up the reference obtained from zuvo_aio_get.
void fake_complete(void *opaque)
{
    FakeAIOCB *acb = static_cast<FakeAIOCB *>(opaque);
    acb->common.cb(acb->common.opaque, acb->ret);
    zuvo_aio_unref(acb);
}

// The data moves at submission and just the completion is deferred. A caller can therefore look at
// the recorded request, and at what is still mapped for it, before it next polls the context.
BlockAIOCB *fake_io(int64_t offset, ZUVOIOVector *iov, BlockCompletionFunc *cb,
                    void *cb_opaque, void *opaque)
{
    FakeDisk *disk = static_cast<FakeDisk *>(opaque);
    if (disk->to_device) {
        zuvo_iovec_to_buf(iov, 0, disk->bytes.data() + offset, iov->size);
    } else {
        zuvo_iovec_from_buf(iov, 0, disk->bytes.data() + offset, iov->size);
    }
    FakeAIOCB *acb = static_cast<FakeAIOCB *>(zuvo_aio_get(&fake_aiocb_info, nullptr, cb,
                                                           cb_opaque));
    // The comparison comes before the push_back, so size() is still this request's own index: with
    // fail_at 0 the very first request fails. A failing request has still copied its data and is
    // recorded like the others.
    acb->ret = (int)disk->requests.size() == disk->fail_at ? -EIO : 0;
    disk->requests.push_back({ offset, iov->size, iov->niov });
    aio_bh_schedule_oneshot(zuvo_get_current_aio_context(), fake_complete, acb);
    return &acb->common;
}

// Counting the calls, rather than keeping a flag, lets a test notice a completion that is
// delivered twice.
struct Completion {
    int calls = 0;
    // Starts at a value that is neither success nor a negative errno, so a check of ret fails if
    // the callback never ran.
    int ret = 1;
};

void dma_done(void *opaque, int ret)
{
    Completion *c = static_cast<Completion *>(opaque);
    c->calls++;
    c->ret = ret;
}

// A device region whose every byte remembers how often it was written.
struct ByteDevice {
    // Keyed by offset within the region, not by guest address. A byte that was never written has
    // no entry, so size() is the number of distinct bytes written.
    std::map<hwaddr, int> writes;
    MemoryRegionOps ops = {};
    ByteDevice()
    {
        // Byte n of the region reads as the low eight bits of n * 7, whatever the access size. A
        // two-byte read at 2 combines 14 and 21 into 0x150e, which lies in memory as 0x0e, 0x15
        // because the region is little-endian.
        ops.read = [](void *, hwaddr addr, unsigned size) -> uint64_t {
            uint64_t v = 0;
            for (unsigned i = 0; i < size; ++i) {
                v |= (uint64_t)((addr + i) * 7 & 0xff) << (8 * i);
            }
            return v;
        };
        // The value is dropped and each covered byte is counted, so one four-byte write and four
        // one-byte writes leave the same map.
        ops.write = [](void *opaque, hwaddr addr, uint64_t, unsigned size) {
            auto *d = static_cast<ByteDevice *>(opaque);
            for (unsigned i = 0; i < size; ++i) {
                d->writes[addr + i]++;
            }
        };
        ops.endianness = DEVICE_LITTLE_ENDIAN;
        // Both settings are needed for odd addresses to arrive here unchanged: valid lets the
        // access through, and impl lets the callbacks take it as it is.
        ops.valid.unaligned = true;
        ops.impl.unaligned = true;
    }
};

class DmaTest : public MemoryAccessTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the address space is laid over the system memory that
        // the tests then fill with add_ram and add_io. Each test gets its own address space, so a
        // lowered bounce limit does not reach the next test.
        MemoryAccessTest::SetUp();
        as = g_new0(AddressSpace, 1);
        address_space_init(as, get_system_memory(), "dma-test");
    }
    // Polls until the callback has run, for at most 1000 rounds. Giving up is silent, so the
    // caller has to check calls or ret afterwards.
    void wait_for(const Completion &c)
    {
        for (int i = 0; i < 1000 && !c.calls; ++i) {
            aio_poll(ctx, true);
        }
    }
    AddressSpace *as = nullptr;
};

// The list starts without storage and grows when it is full: 0 becomes 2*0+1 = 1, then 2*1+1 = 3,
// the third entry still fits, and the fourth makes it 2*3+1 = 7. No memory is accessed, so the
// null address space does no harm.
TEST(DmaSglistTest, CapacityGrowsAsTwiceplusOne)
{
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 0, nullptr);
    const int expected[] = { 1, 3, 3, 7 };
    for (int cap : expected) {
        zuvo_sglist_add(&sg, 0x1000, 0x10);
        EXPECT_EQ(sg.nalloc, cap);
    }
    // Four entries of 0x10 bytes each; size is the sum of the lengths, not the number of entries.
    EXPECT_EQ(sg.size, 0x40u);
    zuvo_sglist_destroy(&sg);
    EXPECT_EQ(sg.sg, nullptr);
    EXPECT_EQ(sg.nsg, 0);
}

// The mask is the size minus one of the largest power-of-two block that starts at start, is
// aligned to its own size and ends no later than the inclusive end. From 0x1000 the alignment is
// the limit, giving 0xfff although 0x5000 bytes are available. From 0 to 0x4fff the length is the
// limit, giving 0x3fff. The bit count caps the result, and the full 64-bit range, whose length
// does not fit in 64 bits, has to work too.
TEST(DmaMaskTest, AlignedPowerOfTwoMask)
{
    struct Case {
        uint64_t start, end;
        int bits;
        uint64_t mask;
    };
    const Case cases[] = {
        { 0x1000, 0x5fff, 64, 0xfff },
        { 0, 0x3fff, 64, 0x3fff },
        { 0, UINT64_MAX, 64, UINT64_MAX },
        { 0, 0x4fff, 64, 0x3fff },
        { 0, UINT64_MAX, 32, 0xffffffff },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dma_aligned_pow2_mask(c.start, c.end, c.bits), c.mask)
            << std::hex << c.start << "-" << c.end;
    }
}

// The names take the device's side: dma_buf_read fills guest memory from the buffer, and
// dma_buf_write fills the buffer from guest memory. The list covers 0x30 bytes in two places.
TEST_F(DmaTest, BufferCopiesReportTheResidual)
{
    MemoryRegion *ram = add_ram(0x30000000, 0x2000, "dma-buf-ram");
    uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram));
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 2, as);
    zuvo_sglist_add(&sg, 0x30000100, 0x10);
    zuvo_sglist_add(&sg, 0x30001000, 0x20);

    uint8_t src[0x40];
    for (int i = 0; i < 0x40; ++i) {
        src[i] = (uint8_t)(i + 1);
    }
    // Starts at a wrong value so that the zero expected below must have been stored by the call.
    dma_addr_t residual = 99;
    EXPECT_EQ(dma_buf_read(src, sizeof(src), &residual, &sg, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    // The buffer has 0x40 bytes but the list ends after 0x30. The residual counts list bytes left
    // over, not buffer bytes, so it is 0 here.
    EXPECT_EQ(residual, 0u);
    EXPECT_EQ(host[0x100], 1);
    EXPECT_EQ(host[0x10f], 0x10);
    // The first entry used up src[0] to src[0xf], so the second one begins with src[0x10], which
    // is 0x11, and ends with src[0x2f], which is 0x30.
    EXPECT_EQ(host[0x1000], 0x11);
    EXPECT_EQ(host[0x101f], 0x30);
    // One byte past the second entry; a copy that ran on for the length of the buffer would have
    // put 0x31 here.
    EXPECT_EQ(host[0x1020], 0);

    uint8_t dst[0x40] = {};
    // Now the buffer is the shorter side: 0x10 bytes come from the first entry and 8 from the
    // second, which leaves 0x18 of the list's 0x30.
    EXPECT_EQ(dma_buf_write(dst, 0x18, &residual, &sg, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(residual, 0x30u - 0x18u);
    EXPECT_EQ(memcmp(dst, src, 0x18), 0);
    EXPECT_EQ(dst[0x18], 0);
    zuvo_sglist_destroy(&sg);
}

// RAM is mapped directly and takes nothing from the bounce budget, so all 0x3000 bytes fit into
// one request with one vector element per list entry.
TEST_F(DmaTest, RamListTransfersInOneRequest)
{
    MemoryRegion *ram = add_ram(0x31000000, 0x10000, "dma-ram");
    uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram));
    for (int i = 0; i < 0x10000; ++i) {
        host[i] = (uint8_t)(i * 13);
    }
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 3, as);
    zuvo_sglist_add(&sg, 0x31008000, 0x1000);
    zuvo_sglist_add(&sg, 0x31000000, 0x1000);
    zuvo_sglist_add(&sg, 0x31004000, 0x1000);

    FakeDisk disk;
    Completion done;
    dma_blk_io(&sg, 0x200, 512, fake_io, &disk, dma_done, &done, DMA_DIRECTION_TO_DEVICE);
    wait_for(done);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, 0);
    ASSERT_EQ(disk.requests.size(), 1u);
    EXPECT_EQ(disk.requests[0].offset, 0x200);
    EXPECT_EQ(disk.requests[0].size, 0x3000u);
    EXPECT_EQ(disk.requests[0].niov, 3);
    // The request starts at disk offset 0x200, so the second entry's data begins at 0x200 + 0x1000
    // = 0x1200.
    EXPECT_EQ(memcmp(disk.bytes.data() + 0x200, host + 0x8000, 0x1000), 0);
    EXPECT_EQ(memcmp(disk.bytes.data() + 0x1200, host, 0x1000), 0);
    zuvo_sglist_destroy(&sg);
}

// A device region has no host memory to map, so its bytes pass through bounce buffers. Each
// request has to give its space back before the next entry can be mapped.
TEST_F(DmaTest, MmioListBouncesPieceByPieceAndRetries)
{
    ByteDevice dev;
    add_io(get_system_memory(), 0x32000000, &dev.ops, &dev, "dma-mmio", 0x10000);
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 3, as);
    for (int i = 0; i < 3; ++i) {
        zuvo_sglist_add(&sg, 0x32000000 + i * 0x1000, 0x1000);
    }
    FakeDisk disk;
    Completion done;
    dma_blk_io(&sg, 0, 512, fake_io, &disk, dma_done, &done, DMA_DIRECTION_TO_DEVICE);
    wait_for(done);
    EXPECT_EQ(done.ret, 0);
    // The 4 KiB budget holds one entry at a time.
    ASSERT_EQ(disk.requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(disk.requests[i].offset, (int64_t)(i * 0x1000));
        EXPECT_EQ(disk.requests[i].size, 0x1000u);
    }
    for (int i = 0; i < 0x3000; ++i) {
        // The region offset and the disk offset are both i here, so the expected byte is the
        // device's own read pattern. The assertion stops at the first mismatch instead of
        // reporting up to 12288 of them.
        ASSERT_EQ(disk.bytes[i], (uint8_t)(i * 7)) << i;
    }
    zuvo_sglist_destroy(&sg);
}

// An alignment excess is carried over to the next transfer: every guest byte
// is transferred once, in order, and every transfer is a multiple of 512.
TEST_F(DmaTest, AlignmentExcessNeitherSkipsNorDuplicatesBytes)
{
    ByteDevice dev;
    add_io(get_system_memory(), 0x33000000, &dev.ops, &dev, "dma-align", 0x10000);
    // Less than two 512-byte units and not a multiple of one, so a filled budget does not end on a
    // unit boundary. The entry lengths below are no multiples of 512 either; just their sum, 2048,
    // is.
    as->max_bounce_buffer_size = 1000;
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 3, as);
    zuvo_sglist_add(&sg, 0x33000000, 700);
    zuvo_sglist_add(&sg, 0x33002000, 1000);
    zuvo_sglist_add(&sg, 0x33004000, 348);

    // Guest memory to the disk.
    FakeDisk disk;
    Completion done;
    dma_blk_io(&sg, 0, 512, fake_io, &disk, dma_done, &done, DMA_DIRECTION_TO_DEVICE);
    wait_for(done);
    EXPECT_EQ(done.ret, 0);
    // Each request has to start where the sizes before it add up to, so a gap or an overlap on the
    // disk side fails at the request that causes it.
    int64_t next = 0;
    for (const auto &r : disk.requests) {
        EXPECT_EQ(r.offset, next);
        EXPECT_EQ(r.size % 512, 0u);
        next += r.size;
    }
    EXPECT_EQ(next, 2048);
    // The expected image is built from region offsets in list order: 700 bytes from 0, 1000 from
    // 0x2000 and 348 from 0x4000.
    std::vector<uint8_t> expected;
    for (int i = 0; i < 700; ++i) {
        expected.push_back((uint8_t)(i * 7));
    }
    for (int i = 0; i < 1000; ++i) {
        expected.push_back((uint8_t)((0x2000 + i) * 7));
    }
    for (int i = 0; i < 348; ++i) {
        expected.push_back((uint8_t)((0x4000 + i) * 7));
    }
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), disk.bytes.begin()));

    // Disk to guest memory: each guest byte is written exactly once.
    FakeDisk reader;
    // The flag has to agree with the direction given to dma_blk_io, because fake_io cannot see
    // that direction. The same list serves again, as a transfer does not use it up.
    reader.to_device = false;
    Completion done2;
    dma_blk_io(&sg, 0, 512, fake_io, &reader, dma_done, &done2, DMA_DIRECTION_FROM_DEVICE);
    wait_for(done2);
    EXPECT_EQ(done2.ret, 0);
    // 2048 distinct offsets, each counted once, rule out both lost and repeated bytes. A trimmed
    // tail that was written back with one transfer and again with the next would show a count of
    // 2.
    EXPECT_EQ(dev.writes.size(), 2048u);
    for (const auto &[addr, count] : dev.writes) {
        EXPECT_EQ(count, 1) << std::hex << addr;
    }
    // All bounce space has to be returned, including what was mapped and then trimmed off.
    EXPECT_EQ(zatomic_read(&as->bounce_buffer_size), 0u);
    zuvo_sglist_destroy(&sg);
}

// Each piece of a request holds its RAM's owner from its mapping to the
// request's end, however the pieces' regions follow each other (two owned
// RAM regions in and out of turn, RAM without an owner, MMIO through the
// bounce buffer), in both directions; and RAM taken out of the map and let
// go by its other holders while a request is in flight (a hot-unplug) keeps
// its owner until the request ends, which finalizes it once.
TEST_F(DmaTest, PiecesHoldTheirRegionsOwnerTillTheRequestEnds)
{
    constexpr hwaddr kA = 0x37000000, kB = 0x37100000, kPlain = 0x37200000, kIo = 0x37300000;
    ByteDevice dev;
    add_io(get_system_memory(), kIo, &dev.ops, &dev, "dma-owned-io", 0x10000);
    add_ram(kPlain, 0x4000, "dma-unowned");
    for (DMADirection dir : {DMA_DIRECTION_TO_DEVICE, DMA_DIRECTION_FROM_DEVICE}) {
        for (bool unplug : {false, true}) {
            SCOPED_TRACE(std::string(dir == DMA_DIRECTION_TO_DEVICE ? "to device" : "from device") +
                         (unplug ? ", unplugged in flight" : ""));
            int fin_a = 0, fin_b = 0;
            Object *oa = zuvo_test_counted_owner_new(&fin_a),
                   *ob = zuvo_test_counted_owner_new(&fin_b);
            // Allocated apart from their owners, so the test can free the memory itself after the
            // owners are finalized.
            auto *a = g_new0(MemoryRegion, 1), *b = g_new0(MemoryRegion, 1);
            memory_region_init_ram(a, oa, "dma-owned-a", 0x8000, &error_abort);
            memory_region_init_ram(b, ob, "dma-owned-b", 0x8000, &error_abort);
            memory_region_add_subregion(get_system_memory(), kA, a);
            memory_region_add_subregion(get_system_memory(), kB, b);
            // Taken after the regions are mapped, so references that the memory map holds are part
            // of the baseline and the differences below count the request's pieces alone.
            uint32_t base_a = oa->ref, base_b = ob->ref;
            ZUVOSGList sg;
            zuvo_sglist_init(&sg, nullptr, 9, as);
            // Nine pieces: four in region a, three in region b, one in unowned RAM and one in
            // MMIO. The order has neighbours from the same region, switches between owners, and
            // returns to an owner after pieces without one. The single 4 KiB MMIO piece fits the
            // bounce budget, so nothing splits the request.
            for (hwaddr pa : {kA, kA + 0x1000, kB, kA + 0x3000, kPlain, kIo, kB + 0x1000,
                              kB + 0x2000, kA + 0x2000}) {
                zuvo_sglist_add(&sg, pa, 0x1000);
            }
            FakeDisk disk;
            disk.to_device = dir == DMA_DIRECTION_TO_DEVICE;
            Completion done;
            dma_blk_io(&sg, 0, 512, fake_io, &disk, dma_done, &done, dir);
            // Checked before any polling: the request was submitted inside dma_blk_io, and its
            // completion is still a pending bottom half, so every piece is mapped.
            ASSERT_EQ(disk.requests.size(), 1u);
            EXPECT_EQ(disk.requests[0].niov, 9);
            // One reference for each piece, not one for each region or for each run of
            // neighbouring pieces.
            EXPECT_EQ(oa->ref, base_a + 4);
            EXPECT_EQ(ob->ref, base_b + 3);
            if (unplug) {
                memory_region_del_subregion(get_system_memory(), a);
                memory_region_del_subregion(get_system_memory(), b);
                // The map lets go of removed regions through RCU callbacks, so the counts below
                // are meaningful once those have run.
                drain_call_rcu();
                drain_call_rcu();
                // This drops the test's own reference. Just the pieces keep the owners now, which
                // is why the counts can be compared with 4 and 3 instead of a baseline.
                object_unref(oa);
                object_unref(ob);
                EXPECT_EQ(fin_a + fin_b, 0);
                EXPECT_EQ(oa->ref, 4u);
                EXPECT_EQ(ob->ref, 3u);
            }
            wait_for(done);
            EXPECT_EQ(done.ret, 0);
            // After an unplug the owners are gone by now, so this branch may look at the counters
            // but no longer at oa or ob.
            if (unplug) {
                EXPECT_EQ(fin_a, 1);
                EXPECT_EQ(fin_b, 1);
            } else {
                EXPECT_EQ(oa->ref, base_a);
                EXPECT_EQ(ob->ref, base_b);
                memory_region_del_subregion(get_system_memory(), a);
                memory_region_del_subregion(get_system_memory(), b);
                drain_call_rcu();
                drain_call_rcu();
                // The map has let go and the request is over, yet the test's own references still
                // keep both owners; the two unrefs below are the last.
                EXPECT_EQ(fin_a + fin_b, 0);
                object_unref(oa);
                object_unref(ob);
            }
            // Exactly one finalization in either case; a reference dropped once too often could
            // show up as a second one.
            EXPECT_EQ(fin_a, 1);
            EXPECT_EQ(fin_b, 1);
            EXPECT_EQ(zatomic_read(&as->bounce_buffer_size), 0u);
            zuvo_sglist_destroy(&sg);
            // The regions went with their owners; their memory is the test's.
            drain_call_rcu();
            drain_call_rcu();
            g_free(a);
            g_free(b);
        }
    }
}

// In instruction-counting mode a list that writes one page twice goes in
// two steps (the second mapping of the page waits for the next one), and
// the page's owner holds exactly the pieces each step has mapped.
TEST_F(DmaTest, ARepeatedPageInCountingModeHoldsItsOwnerPerStep)
{
    constexpr hwaddr kA = 0x38000000;
    int fin = 0;
    Object *owner = zuvo_test_counted_owner_new(&fin);
    auto *a = g_new0(MemoryRegion, 1);
    memory_region_init_ram(a, owner, "dma-owned-repeat", 0x4000, &error_abort);
    memory_region_add_subregion(get_system_memory(), kA, a);
    uint32_t base = owner->ref;
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 4, as);
    // The first page appears again as the third entry, so the first step ends after two entries
    // and the second step takes the remaining two.
    for (hwaddr pa : {kA, kA + 0x1000, kA, kA + 0x2000}) {
        zuvo_sglist_add(&sg, pa, 0x1000);
    }
    FakeDisk disk;
    // Disk to guest memory, because the split concerns a page that is written twice.
    disk.to_device = false;
    std::vector<uint32_t> held;
    // The counting mode is a process-wide setting. It is restored before the first ASSERT below,
    // since a failing ASSERT leaves the function at once and would carry the mode into later
    // tests.
    int saved = use_icount;
    use_icount = 1;
    Completion done;
    dma_blk_io(&sg, 0, 512, fake_io, &disk, dma_done, &done, DMA_DIRECTION_FROM_DEVICE);
    // The first step is already mapped and submitted when dma_blk_io returns, so its sample is
    // taken before any poll.
    held.push_back(owner->ref - base);
    while (!done.calls) {
        size_t steps = disk.requests.size();
        aio_poll(ctx, true);
        // A grown request list means that this poll ended one step and submitted the next, so the
        // new step's pieces are mapped now. Once the transfer is done they have been released and
        // there is nothing to sample.
        if (disk.requests.size() != steps && !done.calls) {
            held.push_back(owner->ref - base);
        }
    }
    use_icount = saved;
    EXPECT_EQ(done.ret, 0);
    ASSERT_EQ(disk.requests.size(), 2u);
    EXPECT_EQ(disk.requests[0].niov, 2);
    EXPECT_EQ(disk.requests[1].niov, 2);
    // The second sample is 2 and not 4: the first step's references were dropped before the second
    // step's were taken.
    EXPECT_EQ(held, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(owner->ref, base);
    zuvo_sglist_destroy(&sg);
    memory_region_del_subregion(get_system_memory(), a);
    drain_call_rcu();
    drain_call_rcu();
    object_unref(owner);
    EXPECT_EQ(fin, 1);
    drain_call_rcu();
    drain_call_rcu();
    g_free(a);
}

// With 256 bytes of bounce space a 512-byte unit can never be mapped whole, however long the
// request waits. It has to fail without reaching the disk and return any space it took while
// trying.
TEST_F(DmaTest, UnitLargerThanTheBounceLimitFailsInsteadOfWaiting)
{
    ByteDevice dev;
    add_io(get_system_memory(), 0x36000000, &dev.ops, &dev, "dma-tiny", 0x10000);
    as->max_bounce_buffer_size = 256;
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 1, as);
    zuvo_sglist_add(&sg, 0x36000000, 1024);
    FakeDisk disk;
    Completion done;
    dma_blk_io(&sg, 0, 512, fake_io, &disk, dma_done, &done, DMA_DIRECTION_TO_DEVICE);
    wait_for(done);
    EXPECT_EQ(done.ret, -EINVAL);
    EXPECT_TRUE(disk.requests.empty());
    EXPECT_EQ(zatomic_read(&as->bounce_buffer_size), 0u);
    zuvo_sglist_destroy(&sg);
}

// With the 4 KiB budget the first request covers just the first entry. Its error has to reach the
// caller unchanged, and the second entry must not be submitted.
TEST_F(DmaTest, FailedRequestEndsTheTransfer)
{
    ByteDevice dev;
    add_io(get_system_memory(), 0x34000000, &dev.ops, &dev, "dma-fail", 0x10000);
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 2, as);
    zuvo_sglist_add(&sg, 0x34000000, 0x1000);
    zuvo_sglist_add(&sg, 0x34001000, 0x1000);
    FakeDisk disk;
    disk.fail_at = 0;
    Completion done;
    dma_blk_io(&sg, 0, 512, fake_io, &disk, dma_done, &done, DMA_DIRECTION_TO_DEVICE);
    wait_for(done);
    EXPECT_EQ(done.ret, -EIO);
    EXPECT_EQ(disk.requests.size(), 1u);
    EXPECT_EQ(zatomic_read(&as->bounce_buffer_size), 0u);
    zuvo_sglist_destroy(&sg);
}

TEST_F(DmaTest, CancelWhileWaitingForBounceSpace)
{
    ByteDevice dev;
    add_io(get_system_memory(), 0x35000000, &dev.ops, &dev, "dma-cancel", 0x10000);
    // Mapping a full 4 KiB of the same device, outside the range that the request uses, takes up
    // the whole bounce budget.
    hwaddr len = 4096;
    void *held = address_space_map(as, 0x35008000, &len, false, MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(held, nullptr);

    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 1, as);
    zuvo_sglist_add(&sg, 0x35000000, 0x1000);
    FakeDisk disk;
    Completion done;
    BlockAIOCB *acb =
        dma_blk_io(&sg, 0, 512, fake_io, &disk, dma_done, &done, DMA_DIRECTION_TO_DEVICE);
    // Gives the request a chance to run. It must neither complete nor fail, because space may
    // still be released.
    run_bottom_halves();
    EXPECT_EQ(done.calls, 0);

    bdrv_aio_cancel_async(acb);
    // The callback has run by the time the cancel call returns, without any polling.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, -ECANCELED);
    // A cancelled request still has a reference for the caller to drop. In the other tests the
    // transfer ends by itself and no such unref is made.
    zuvo_aio_unref(acb);

    // Releasing the space wakes nobody: the request is gone.
    address_space_unmap(as, held, len, false, len);
    run_bottom_halves();
    EXPECT_TRUE(disk.requests.empty());
    zuvo_sglist_destroy(&sg);
}

// The helpers over a real backend: a raw image file written from a
// scattered guest buffer and read back into another one.
class DmaBackendTest : public DmaTest {
protected:
    void SetUp() override
    {
        DmaTest::SetUp();
        // The base setup may have left the lock held, so it is taken just when it is not.
        if (!bzl_locked()) {
            bzl_lock();
        }
        // Drivers are registered for the whole process, so the lookup keeps a second test in the
        // same process from registering them again.
        if (!bdrv_find_format("file")) {
            bdrv_register(&bdrv_file);
        }
        if (!bdrv_find_format("raw")) {
            bdrv_register(&bdrv_raw);
        }
        char tmpl[] = "/tmp/zuvo-dma-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // mkstemp has replaced the X characters in tmpl, so the path is copied after the call and
        // not before.
        path = tmpl;
        std::vector<uint8_t> init(0x20000);
        for (size_t i = 0; i < init.size(); ++i) {
            init[i] = (uint8_t)(i * 5 + 1);
        }
        ASSERT_EQ(write(fd, init.data(), init.size()), (ssize_t)init.size());
        close(fd);
        // The raw format sits on top of the file driver; options with the "file." prefix go to
        // that lower layer.
        ZDict *opts = zdict_new();
        zdict_put_str(opts, "driver", "raw");
        zdict_put_str(opts, "file.driver", "file");
        zdict_put_str(opts, "file.filename", path.c_str());
        blk = blk_new_open(nullptr, nullptr, opts, BDRV_OPEN_READ_WRITE, &error_abort);
    }
    void TearDown() override
    {
        // The backend goes first, then the context is polled without blocking until nothing is
        // left to do, so that outstanding work ends before the image and the base fixture go away.
        blk_unref(blk);
        while (aio_poll(ctx, false)) {
        }
        unlink(path.c_str());
        DmaTest::TearDown();
    }
    // Reads the image with plain stdio, past the block layer, so the check does not depend on the
    // code under test.
    std::vector<uint8_t> file_bytes()
    {
        std::vector<uint8_t> v(0x20000);
        FILE *f = fopen(path.c_str(), "rb");
        EXPECT_EQ(fread(v.data(), 1, v.size(), f), v.size());
        fclose(f);
        return v;
    }
    std::string path;
    BlockBackend *blk = nullptr;
};

// The three entries hold 0x1000 + 0x200 + 0xe00 = 0x2000 bytes, each length a multiple of 512, and
// land in the file at 0x4000, 0x5000 and 0x5200.
TEST_F(DmaBackendTest, ScatterListReachesARawFileAndComesBack)
{
    MemoryRegion *ram = add_ram(0x32000000, 0x10000, "dma-blk-ram");
    uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram));
    for (int i = 0; i < 0x10000; ++i) {
        host[i] = (uint8_t)(i * 11 + 3);
    }
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, 3, as);
    zuvo_sglist_add(&sg, 0x32006000, 0x1000);
    zuvo_sglist_add(&sg, 0x32000000, 0x200);
    zuvo_sglist_add(&sg, 0x32002000, 0xe00);

    Completion done;
    BlockAcctCookie cookie;
    dma_acct_start(blk, &cookie, &sg, BLOCK_ACCT_WRITE);
    dma_blk_write(blk, &sg, 0x4000, 512, dma_done, &done);
    EXPECT_EQ(done.calls, 0) << "the completion comes after the call";
    wait_for(done);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, 0);
    // The cookie took its byte count from the list at dma_acct_start; the statistics are read
    // after this call, which closes the operation.
    block_acct_done(blk_get_stats(blk), &cookie);
    EXPECT_EQ(blk_get_stats(blk)->nr_bytes[BLOCK_ACCT_WRITE], 0x2000u);

    std::vector<uint8_t> f = file_bytes();
    EXPECT_EQ(memcmp(f.data() + 0x4000, host + 0x6000, 0x1000), 0);
    EXPECT_EQ(memcmp(f.data() + 0x5000, host, 0x200), 0);
    EXPECT_EQ(memcmp(f.data() + 0x5200, host + 0x2000, 0xe00), 0);
    // These are the bytes directly before and after the written range 0x4000 to 0x5fff, and they
    // still have the pattern from SetUp.
    EXPECT_EQ(f[0x3fff], (uint8_t)(0x3fff * 5 + 1)) << "nothing before the range changed";
    EXPECT_EQ(f[0x6000], (uint8_t)(0x6000 * 5 + 1)) << "nothing after it either";

    // Read the first 0x1800 bytes of the file into another scattered list.
    memset(host + 0x8000, 0, 0x8000);
    ZUVOSGList rd;
    zuvo_sglist_init(&rd, nullptr, 2, as);
    // The file's first 0x800 bytes go to the higher guest address and the next 0x1000 to the lower
    // one, so the data follows list order and not address order.
    zuvo_sglist_add(&rd, 0x3200c000, 0x800);
    zuvo_sglist_add(&rd, 0x32008000, 0x1000);
    Completion done2;
    dma_blk_read(blk, &rd, 0, 512, dma_done, &done2);
    wait_for(done2);
    ASSERT_EQ(done2.calls, 1);
    EXPECT_EQ(done2.ret, 0);
    EXPECT_EQ(memcmp(host + 0xc000, f.data(), 0x800), 0);
    EXPECT_EQ(memcmp(host + 0x8000, f.data() + 0x800, 0x1000), 0);

    // Beyond the end of the image: the backend's range check fails it.
    ZUVOSGList past;
    zuvo_sglist_init(&past, nullptr, 1, as);
    zuvo_sglist_add(&past, 0x32000000, 0x1000);
    Completion done3;
    // Starts at 0x1f800 and asks for 0x1000 bytes, of which just 0x800 are inside the 0x20000-byte
    // image. The request fails as a whole instead of returning the part that exists.
    dma_blk_read(blk, &past, 0x20000 - 0x800, 512, dma_done, &done3);
    wait_for(done3);
    EXPECT_EQ(done3.ret, -EIO);

    zuvo_sglist_destroy(&sg);
    zuvo_sglist_destroy(&rd);
    zuvo_sglist_destroy(&past);
}

} // namespace
