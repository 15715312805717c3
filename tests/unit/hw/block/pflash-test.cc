// The CFI flash through guest-physical accesses, on a recording in-memory
// backend: the command sequences of the Intel/Sharp command set in bank
// widths 1, 2 and 4 with and without a device width, the answers to
// status, identifier and query reads, programs, erases and buffered writes
// and their write-back, a failing backend, the realize checks and the
// state stream.
#include "util/osdep.h"
#include "hw/block/flash.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-backend.h"
#include "block/block-drivers.h"
#include "block/block.h"
#include "util/host-utils.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "stream-util.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"
#include "system/runstate.h"
#include "test-io-driver.h"
#include "test-util.h"
#include "zobject/zdict.h"

#include <deque>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t kSector = 0x1000;
constexpr uint32_t kBlocks = 16;
constexpr uint64_t kSize = kSector * kBlocks;

struct Geometry {
    uint8_t bank, device; // "width", "device-width"
};
const Geometry geometries[] = {{1, 0}, {1, 1}, {2, 0}, {2, 2}, {2, 1}, {4, 0}, {4, 4}, {4, 2}, {4, 1}};

std::string describe(const Geometry &g)
{
    return "width " + std::to_string(g.bank) + " device-width " + std::to_string(g.device);
}

class PflashTest : public MemoryAccessTest
{
  protected:
    static inline std::deque<TestIo> &ios = *new std::deque<TestIo>;
    static inline hwaddr next_base = 0x40000000;
    static inline int serial = 0;
    PFlashCFI01 *fl = nullptr;
    TestIo *io = nullptr;
    hwaddr base = 0;

    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        static bool drivers = (bdrv_init(), true);
        (void)drivers;
    }

    // A backend of SIZE bytes filled by position.
    BlockBackend *medium(uint64_t size, bool writable = true)
    {
        TestIo &t = ios.emplace_back();
        t.name = "pflash-io-" + std::to_string(serial++);
        t.data.resize(size);
        for (uint64_t i = 0; i < size; i++) {
            t.data[i] = uint8_t(i * 7 + i / 251);
        }
        BlockDriverState *bs = test_io_node_new(&t, writable ? BDRV_OPEN_READ_WRITE : 0);
        BlockBackend *blk = blk_new_with_bs(bs, 0, BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        io = &t;
        return blk;
    }

    // A realized flash of kSize bytes mapped at a base of its own, or null
    // with the realize message in *MSG.
    PFlashCFI01 *make(const Geometry &g, BlockBackend *blk, std::string *msg = nullptr,
                      uint64_t sector = kSector, uint32_t blocks = kBlocks,
                      const char *name = "flash", bool secure = false)
    {
        DeviceState *dev = zdev_new(TYPE_PFLASH_CFI01);
        if (blk) {
            zdev_prop_set_drive(dev, "drive", blk);
        }
        zdev_prop_set_uint32(dev, "num-blocks", blocks);
        zdev_prop_set_uint64(dev, "sector-length", sector);
        zdev_prop_set_uint8(dev, "width", g.bank);
        zdev_prop_set_uint8(dev, "device-width", g.device);
        zdev_prop_set_uint16(dev, "id0", 0x89);
        zdev_prop_set_uint16(dev, "id1", 0x18);
        zdev_prop_set_uint16(dev, "id2", 0x12);
        zdev_prop_set_uint16(dev, "id3", 0x34);
        zdev_prop_set_bit(dev, "secure", secure);
        if (name) {
            // Region names are RAM block names: one per flash.
            std::string unique = std::string(name) + "-" + std::to_string(serial++);
            zdev_prop_set_string(dev, "name", unique.c_str());
        }
        Error *err = nullptr;
        if (!sysbus_realize(SYS_BUS_DEVICE(dev), &err)) {
            if (msg) {
                *msg = error_get_pretty(err);
            } else {
                ADD_FAILURE() << error_get_pretty(err);
            }
            error_free(err);
            object_unparent(OBJECT(dev));
            object_unref(OBJECT(dev));
            return nullptr;
        }
        object_unref(OBJECT(dev));
        base = next_base;
        next_base += 0x01000000;
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
        fl = PFLASH_CFI01(dev);
        if (io) {
            io->calls.clear();
        }
        return fl;
    }

    uint32_t rd(hwaddr off, unsigned len, MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED)
    {
        uint8_t b[4] = {};
        EXPECT_EQ(address_space_read(&address_space_memory, base + off, attrs, b, len), MEMTX_OK);
        uint32_t v = 0;
        for (unsigned i = 0; i < len; i++) {
            v |= uint32_t(b[i]) << (8 * i);
        }
        return v;
    }
    MemTxResult wr(hwaddr off, uint32_t v, unsigned len, MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED)
    {
        uint8_t b[4];
        for (unsigned i = 0; i < len; i++) {
            b[i] = uint8_t(v >> (8 * i));
        }
        return address_space_write(&address_space_memory, base + off, attrs, b, len);
    }
    // A command byte as the bank takes it: on every chip's lanes.
    void cmd(hwaddr off, uint8_t c) { wr(off, c * lanes(), fl->bank_width); }
    uint32_t lanes() const
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < fl->bank_width; i++) {
            v |= 1u << (8 * i);
        }
        return v;
    }
    uint32_t array(hwaddr off, unsigned len)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < len; i++) {
            v |= uint32_t(fl->storage[off + i]) << (8 * i);
        }
        return v;
    }
    // BYTE in every chip's low byte lane of a bank-wide read.
    uint32_t per_chip(const Geometry &g, uint32_t byte)
    {
        if (!g.device) {
            return byte;
        }
        uint32_t v = 0;
        for (unsigned c = 0; c < g.bank / g.device; c++) {
            v |= byte << (8 * g.device * c);
        }
        return v;
    }
    // The status as a bank-wide read returns it.
    uint32_t status_word(const Geometry &g, uint32_t st)
    {
        return g.device ? per_chip(g, st) : (g.bank == 4 ? st | st << 16 : st);
    }
    std::vector<TestIoCall> writes() const { return io->only({"write"}); }
};

TEST_F(PflashTest, QueryAndIdentifierInEveryGeometry)
{
    for (const Geometry &g : geometries) {
        SCOPED_TRACE(describe(g));
        ASSERT_NE(make(g, medium(kSize)), nullptr);
        const unsigned w = g.bank;
        uint32_t before = rd(0x10 * w, w);
        EXPECT_EQ(before, array(0x10 * w, w)) << "read-array reads the contents";
        cmd(0x55 * w, 0x98);
        EXPECT_EQ(rd(0x10 * w, w), per_chip(g, 'Q'));
        EXPECT_EQ(rd(0x11 * w, w), per_chip(g, 'R'));
        EXPECT_EQ(rd(0x12 * w, w), per_chip(g, 'Y'));
        EXPECT_EQ(rd(0x13 * w, w), per_chip(g, 0x01)) << "primary command set";
        EXPECT_EQ(rd(0x2C * w, w), per_chip(g, 0x01)) << "one erase block region";
        EXPECT_EQ(rd(0x2D * w, w), per_chip(g, kBlocks - 1));
        unsigned chips = g.device ? g.bank / g.device : 1;
        EXPECT_EQ(rd(0x27 * w, w), per_chip(g, ctz32(uint32_t(kSize / chips))));
        EXPECT_EQ(rd(0x2A * w, w), per_chip(g, w == 1 ? 8 : 11));
        if (g.device || w < 4) { // without a device width only the low address byte counts
            EXPECT_EQ(rd(0x52 * w, w), 0u) << "past the table";
        }
        cmd(0, 0x55); // any other write keeps query mode
        EXPECT_EQ(rd(0x10 * w, w), per_chip(g, 'Q'));
        cmd(0, 0xFF);
        EXPECT_EQ(rd(0x10 * w, w), before) << "0xFF: array data again";

        cmd(0, 0x90);
        if (g.device) {
            EXPECT_EQ(rd(0, w), per_chip(g, 0x89));
            EXPECT_EQ(rd(w, w), per_chip(g, 0x18));
        } else {
            // One 16-bit answer, cut to the access.
            uint32_t mask = w == 1 ? 0xFF : 0xFFFF;
            EXPECT_EQ(rd(0, w), 0x8918u & mask);
            EXPECT_EQ(rd(w, w), 0x1234u & mask);
            EXPECT_EQ(rd(2 * w, w), 0u);
        }
        cmd(0, 0xFF);
        EXPECT_EQ(fl->writeblock_size, (w == 1 ? 256u : 2048u) * (chips > 1 ? chips : 1));
    }
}

TEST_F(PflashTest, StatusIsReplicatedPerChip)
{
    // Without a device width a 32-bit status read has the byte twice.
    ASSERT_NE(make({4, 0}, medium(kSize)), nullptr);
    cmd(0, 0x70);
    EXPECT_EQ(rd(0, 4), 0x00800080u);
    EXPECT_EQ(rd(0, 2), 0x80u);
    cmd(0, 0xFF);
    ASSERT_NE(make({4, 1}, medium(kSize)), nullptr);
    cmd(0, 0x70);
    EXPECT_EQ(rd(0, 4), 0x80808080u);
    ASSERT_NE(make({4, 2}, medium(kSize)), nullptr);
    cmd(0, 0x70);
    EXPECT_EQ(rd(0, 4), 0x00800080u);
    EXPECT_EQ(rd(0, 2), 0x80u);
}

TEST_F(PflashTest, EraseAndProgramWriteBack)
{
    for (const Geometry &g : geometries) {
        SCOPED_TRACE(describe(g));
        ASSERT_NE(make(g, medium(kSize)), nullptr);
        const unsigned w = g.bank;
        // Block erase of block 2, confirmed at the same block.
        hwaddr blk2 = 2 * kSector + 0x40;
        cmd(blk2, 0x20);
        cmd(blk2, 0xD0);
        EXPECT_EQ(rd(blk2, w), status_word(g, 0x80)) << "status: ready";
        for (uint64_t i = 0; i < kSector; i++) {
            ASSERT_EQ(fl->storage[2 * kSector + i], 0xFF) << i;
            ASSERT_EQ(io->data[2 * kSector + i], 0xFF) << "written back " << i;
        }
        EXPECT_EQ(writes(), (std::vector<TestIoCall>{{"write", 2 * kSector, int64_t(kSector)}}));
        EXPECT_EQ(fl->storage[kSector - 1], io->data[kSector - 1]) << "block 1 untouched";
        cmd(0, 0xFF);

        // A word program, in the bank's width, written back in 512 bytes.
        io->calls.clear();
        hwaddr at = 5 * kSector + 0x204;
        uint32_t v = 0x12345678u & (w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1);
        cmd(at, 0x40);
        wr(at, v, w);
        EXPECT_EQ((rd(at, w) & 0xFF), 0x80u) << "status after the program";
        cmd(0, 0xFF);
        EXPECT_EQ(rd(at, w), v);
        EXPECT_EQ(writes(), (std::vector<TestIoCall>{{"write", 5 * kSector + 0x200, 512}}));
        EXPECT_EQ(io->data[at], uint8_t(v));
    }
}

TEST_F(PflashTest, ReadOnlyAndFailingBackends)
{
    // Read-only: the contents stay, the error bits say so.
    ASSERT_NE(make({1, 0}, medium(kSize, false)), nullptr);
    EXPECT_TRUE(fl->ro);
    uint8_t old = fl->storage[0x100];
    cmd(0x100, 0x40);
    wr(0x100, 0x00, 1);
    EXPECT_EQ(rd(0x100, 1), 0x90u);
    cmd(0, 0x50); // clear status
    cmd(0x100, 0x20);
    cmd(0x100, 0xD0);
    EXPECT_EQ(rd(0x100, 1), 0xA0u);
    cmd(0, 0xFF);
    EXPECT_EQ(rd(0x100, 1), old);
    EXPECT_TRUE(writes().empty());

    // A write-back that fails sets the operation's error bit.
    ASSERT_NE(make({1, 0}, medium(kSize)), nullptr);
    io->faults.push_back({"write", -1, -EIO, -1});
    cmd(0x100, 0x40);
    wr(0x100, 0x00, 1);
    EXPECT_EQ(rd(0x100, 1), 0x90u) << "failed program";
    cmd(0, 0x50);
    cmd(0x1000, 0x20);
    cmd(0x1000, 0xD0);
    EXPECT_EQ(rd(0x1000, 1), 0xA0u) << "failed erase";
    cmd(0, 0x50);
    cmd(0x2000, 0xE8);
    wr(0x2000, 1, 1);
    wr(0x2000, 0x11, 1);
    wr(0x2001, 0x22, 1);
    cmd(0x2000, 0xD0);
    EXPECT_EQ(rd(0x2000, 1), 0x90u) << "failed buffered write";
    io->faults.clear();
    cmd(0, 0xFF);
}

TEST_F(PflashTest, BufferedWrites)
{
    for (const Geometry &g : geometries) {
        SCOPED_TRACE(describe(g));
        ASSERT_NE(make(g, medium(kSize)), nullptr);
        const unsigned w = g.bank;
        hwaddr at = 3 * kSector + 8 * w;
        std::vector<uint8_t> before(fl->storage, fl->storage + kSize);
        // 0xE8, count 3 (four units), four data writes, confirm.
        cmd(at, 0xE8);
        EXPECT_EQ(rd(at, w), status_word(g, 0x80));
        wr(at, per_chip(g, 3), w);
        for (unsigned i = 0; i < 4; i++) {
            wr(at + i * w, 0xA0A0A0A0u + i, w);
        }
        EXPECT_TRUE(std::equal(before.begin(), before.end(), fl->storage))
            << "nothing lands before the confirm";
        EXPECT_TRUE(writes().empty());
        cmd(at, 0xD0);
        EXPECT_EQ(rd(at, w) & 0xFF, 0x80u);
        cmd(0, 0xFF);
        for (unsigned i = 0; i < 4; i++) {
            uint32_t want = (0xA0A0A0A0u + i) & (w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1);
            EXPECT_EQ(rd(at + i * w, w), want) << i;
        }
        hwaddr block = at & ~hwaddr(fl->writeblock_size - 1);
        // Written back in 512-byte units around the block.
        int64_t back = ROUND_DOWN_ANY(int64_t(block), 512);
        int64_t back_end = ROUND_UP_ANY(int64_t(block + fl->writeblock_size), 512);
        EXPECT_EQ(writes(), (std::vector<TestIoCall>{{"write", back, back_end - back}}));
        EXPECT_EQ(io->data[at + w], uint8_t(0xA1));

        // An abort: anything but the confirm leaves the flash unchanged.
        std::vector<uint8_t> now(fl->storage, fl->storage + kSize);
        io->calls.clear();
        cmd(at, 0xE8);
        wr(at, per_chip(g, 1), w);
        wr(at, 0x55, w);
        wr(at + w, 0x66, w);
        cmd(at, 0xFF);
        EXPECT_TRUE(std::equal(now.begin(), now.end(), fl->storage));
        EXPECT_EQ(fl->blk_offset, PFLASH_NO_WRITE_BLOCK);
        EXPECT_EQ(rd(at, w), array(at, w)) << "back in read-array mode";

        // Data outside the staged block: 0x10, and the confirm discards.
        cmd(at, 0xE8);
        wr(at, per_chip(g, 1), w);
        wr(block, 0x77, w);
        wr(block + fl->writeblock_size, 0x88, w);
        EXPECT_EQ(rd(at, w), status_word(g, 0x90));
        cmd(at, 0xD0);
        EXPECT_TRUE(std::equal(now.begin(), now.end(), fl->storage));
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(rd(at, w), array(at, w)) << "the discarding confirm returns to read array";
        cmd(0, 0x50);

        // A count field of 0 stages no block: its one data write stores
        // nothing and sets 0x10, and the confirm discards.
        cmd(at, 0xE8);
        wr(at, 0, w);
        wr(at, 0x5A, w);
        EXPECT_EQ(rd(at, w), status_word(g, 0x90));
        cmd(at, 0xD0);
        cmd(0, 0x50);
        cmd(0, 0xFF);
        EXPECT_TRUE(std::equal(now.begin(), now.end(), fl->storage));
    }
}

TEST_F(PflashTest, UnknownSequencesAndSecureAccesses)
{
    ASSERT_NE(make({1, 0}, medium(kSize), nullptr, kSector, kBlocks, "flash", true), nullptr);
    MemTxAttrs secure = MEMTXATTRS_UNSPECIFIED;
    secure.secure = 1;
    secure.unspecified = false;
    // Non-secure: array data whatever the state; writes are refused.
    wr(0x55, 0x98, 1, secure);
    EXPECT_EQ(rd(0x10, 1, secure), uint32_t('Q'));
    EXPECT_EQ(rd(0x10, 1), array(0x10, 1));
    EXPECT_NE(wr(0x10, 0xFF, 1), MEMTX_OK);
    EXPECT_EQ(rd(0x10, 1, secure), uint32_t('Q')) << "the refused write changed nothing";
    wr(0, 0xFF, 1, secure);

    // Unimplemented sequences return to read array.
    ASSERT_NE(make({1, 0}, medium(kSize)), nullptr);
    for (uint8_t bad : {0x33, 0xC0}) {
        cmd(0x10, bad);
        EXPECT_EQ(fl->wcycle, 0);
        EXPECT_EQ(fl->cmd, 0);
        EXPECT_EQ(rd(0x10, 1), array(0x10, 1)) << int(bad);
    }
    cmd(0x10, 0x20);
    cmd(0x10, 0x42); // neither confirm nor read array
    EXPECT_EQ(fl->cmd, 0);
    EXPECT_EQ(rd(0x10, 1), array(0x10, 1));
    EXPECT_EQ(fl->storage[0x10], 0xFF) << "the erase itself is done at its first cycle";
}

TEST_F(PflashTest, RealizeChecks)
{
    std::string msg;
    const struct {
        uint64_t sector;
        uint32_t blocks;
        const char *name;
        const char *want;
    } rows[] = {
        {0, kBlocks, "f", "attribute \"sector-length\" not specified or zero."},
        {kSector, 0, "f", "attribute \"num-blocks\" not specified or zero."},
        {kSector, kBlocks, nullptr, "attribute \"name\" not specified."},
    };
    for (const auto &r : rows) {
        msg.clear();
        EXPECT_EQ(make({1, 0}, nullptr, &msg, r.sector, r.blocks, r.name), nullptr);
        EXPECT_EQ(msg, r.want);
    }
    // The image must be exactly the flash's size: raw files one sector
    // short and one byte long (the block layer counts whole sectors, so a
    // file one byte short reads as the full size, its tail as zeros).
    for (uint64_t bytes : {kSize - 512, kSize + 1}) {
        std::string path = zuvo_test_tmpdir() + "/image-" + std::to_string(bytes);
        std::vector<uint8_t> data(bytes, 0x5A);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
        ZDict *opts = zdict_new();
        zdict_put_str(opts, "driver", "raw");
        BlockBackend *wrong = blk_new_open(path.c_str(), nullptr, opts, 0, &error_abort);
        msg.clear();
        EXPECT_EQ(make({1, 0}, wrong, &msg), nullptr) << bytes;
        EXPECT_NE(msg.find("requires 65536 bytes"), std::string::npos) << msg;
    }
    // Without a backend the contents start zeroed and writable.
    ASSERT_NE(make({1, 0}, nullptr), nullptr);
    EXPECT_FALSE(fl->ro);
    EXPECT_EQ(rd(0x123, 1), 0u);
    // The whole image is read in.
    ASSERT_NE(make({2, 0}, medium(kSize)), nullptr);
    EXPECT_TRUE(std::equal(io->data.begin(), io->data.end(), fl->storage));
}

// ---- State ----

std::vector<uint8_t> save(PFlashCFI01 *fl)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(DEVICE(fl))->vmsd;
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, vmsd, fl, nullptr, &error_abort), 0);
    });
    bytes.push_back(0); // the section end the loader peeks at
    return bytes;
}

bool load(PFlashCFI01 *fl, const std::vector<uint8_t> &bytes)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(DEVICE(fl))->vmsd;
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    int ret = vmstate_load_state(f, vmsd, fl, 1, &err);
    zuvo_fclose(f);
    error_free(err);
    return ret == 0;
}

TEST_F(PflashTest, StateRoundTripAndWriteBackAfterLoad)
{
    ASSERT_NE(make({2, 0}, medium(kSize)), nullptr);
    PFlashCFI01 *src = fl;
    TestIo *src_io = io;
    cmd(0x3000, 0xE8);
    wr(0x3000, 1, 2);
    wr(0x3002, 0xBEEF, 2);
    ASSERT_NE(src->blk_offset, PFLASH_NO_WRITE_BLOCK);
    std::vector<uint8_t> bytes = save(src);

    ASSERT_NE(make({2, 0}, medium(kSize)), nullptr);
    PFlashCFI01 *dst = fl;
    ASSERT_TRUE(load(dst, bytes));
    EXPECT_EQ(dst->wcycle, src->wcycle);
    EXPECT_EQ(dst->cmd, 0xE8);
    EXPECT_EQ(dst->counter, src->counter);
    EXPECT_EQ(dst->blk_offset, 0x3000u);
    EXPECT_EQ(memcmp(dst->blk_bytes, src->blk_bytes, dst->writeblock_size), 0);
    // The sequence goes on in the new flash: the last unit and the confirm.
    wr(0x3004, 0xCAFE, 2);
    cmd(0x3000, 0xD0);
    cmd(0, 0xFF);
    EXPECT_EQ(rd(0x3002, 2), 0xBEEFu);
    EXPECT_EQ(rd(0x3004, 2), 0xCAFEu);

    // After the load the whole image is written back at the next run.
    io->calls.clear();
    vm_state_notify(true, RUN_STATE_RUNNING);
    EXPECT_EQ(writes(), (std::vector<TestIoCall>{{"write", 0, int64_t(kSize)}}));
    io->calls.clear();
    vm_state_notify(false, RUN_STATE_PAUSED);
    EXPECT_TRUE(writes().empty()) << "once";
    (void)src_io;

    // Without a staged block the subsection is left out and the loaded
    // flash has none.
    cmd(0, 0xFF);
    std::vector<uint8_t> plain = save(src_io ? dst : dst);
    ASSERT_TRUE(load(src, plain));
    EXPECT_EQ(src->blk_offset, PFLASH_NO_WRITE_BLOCK);
    EXPECT_EQ(src->cmd, 0);
}

TEST_F(PflashTest, CraftedWriteBlockOffsetIsRefused)
{
    ASSERT_NE(make({1, 0}, medium(kSize)), nullptr);
    cmd(0x100, 0xE8);
    wr(0x100, 1, 1);
    wr(0x100, 0x42, 1);
    std::vector<uint8_t> good = save(fl);
    // blk_offset is the last four bytes before the section end, big-endian.
    auto with_offset = [&](uint32_t off) {
        std::vector<uint8_t> b = good;
        size_t at = b.size() - 1 - 4;
        for (int i = 0; i < 4; i++) {
            b[at + i] = uint8_t(off >> (24 - 8 * i));
        }
        return b;
    };
    ASSERT_TRUE(load(fl, with_offset(0x100))) << "the saved offset itself loads";
    EXPECT_EQ(fl->blk_offset, 0x100u);
    // Refused, the load leaves the device as it was.
    for (uint32_t bad : {0x180u, uint32_t(kSize), uint32_t(kSize - 0x100 + 0x80), 0xFFFFFF00u}) {
        EXPECT_FALSE(load(fl, with_offset(bad))) << std::hex << bad;
        EXPECT_EQ(fl->blk_offset, 0x100u) << std::hex << bad;
        EXPECT_EQ(save(fl), good) << std::hex << bad;
    }
}

} // namespace
