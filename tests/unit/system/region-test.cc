// Memory regions: access splitting and byte lanes, validation, the
// re-entrancy guard, ioeventfds, naming and sizes.
#include "memory-fixture.h"
#include "hw/core/zdev.h"
#include "util/event-notifier.h"
#include "util/log.h"

#include <vector>

namespace {

// Calls the dispatch functions on regions directly, with no address space in between, and checks
// both what the caller gets back and what the device callbacks saw. Callbacks append each call to
// a vector, which is compared whole with the expected one, so a missing, extra, reordered or
// wrongly sized call fails. Refused accesses are checked through the result code, the captured log
// text and the untouched vectors. A region reaches its ops table and device through pointers, so
// both must stay alive until the last dispatch.
struct Call {
    hwaddr addr;
    unsigned size;
    uint64_t data;
    bool operator==(const Call &) const = default;
};

// A device whose callbacks record what they get; reads return 0x11 * (k + 1)
// for the k-th call, so that each piece's lane shows.
struct Device {
    std::vector<Call> reads, writes;
    MemoryRegionOps ops = {};
    // The valid sizes stay zero, which sets no limit on what a caller may ask for; a test that
    // wants refusals fills them in afterwards. The impl limits only decide how an accepted access
    // is cut up or widened.
    Device(enum device_endian endian, unsigned impl_min, unsigned impl_max)
    {
        // A lambda without captures converts to the plain function pointer the table needs, so the
        // device can only arrive through opaque. The region must therefore be created with the
        // Device itself as its opaque pointer.
        ops.read = [](void *opaque, hwaddr addr, unsigned size) -> uint64_t {
            auto *d = static_cast<Device *>(opaque);
            // Computed before the push, so the first read returns 0x11 and the fourth 0x44.
            uint64_t v = 0x11 * (d->reads.size() + 1);
            d->reads.push_back({ addr, size, v });
            return v;
        };
        ops.write = [](void *opaque, hwaddr addr, uint64_t data, unsigned size) {
            static_cast<Device *>(opaque)->writes.push_back({ addr, size, data });
        };
        ops.endianness = endian;
        ops.impl.min_access_size = impl_min;
        ops.impl.max_access_size = impl_max;
    }
};

TEST_F(MemoryTest, SplitsReadsIntoImplementedPiecesOnTheRightLanes)
{
    struct Case {
        enum device_endian endian;
        MemOp op;
        uint64_t expect;
    } cases[] = {
        // Little-endian device: first piece at bits 0-15.
        { DEVICE_LITTLE_ENDIAN, MO_LEUQ, 0x0044003300220011ull },
        // Big-endian device: first piece at bits 48-63; the big-endian op
        // asks for no swap.
        { DEVICE_BIG_ENDIAN, MO_BEUQ, 0x0011002200330044ull },
        // Big-endian device read little-endian: the lanes, then a swap.
        { DEVICE_BIG_ENDIAN, MO_LEUQ, __builtin_bswap64(0x0011002200330044ull) },
    };
    for (const Case &c : cases) {
        // A new device for each case restarts the values at 0x11 and empties the record.
        Device dev(c.endian, 0, 2);
        MemoryRegion *mr = io(&dev.ops, &dev, nullptr, 0x100);
        uint64_t value = 0;
        EXPECT_EQ(memory_region_dispatch_read(mr, 0x10, &value, c.op, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
        EXPECT_EQ(value, c.expect) << "endianness " << c.endian;
        std::vector<Call> want = { { 0x10, 2, 0x11 }, { 0x12, 2, 0x22 },
                                   { 0x14, 2, 0x33 }, { 0x16, 2, 0x44 } };
        // The calls are the same in all three cases, in rising address order: endianness changes
        // only where each piece lands in the value.
        EXPECT_EQ(dev.reads, want);
    }
}

TEST_F(MemoryTest, SplitsWritesAndWidensBelowTheImplementedMinimum)
{
    Device le(DEVICE_LITTLE_ENDIAN, 0, 2);
    MemoryRegion *mr = io(&le.ops, &le, nullptr, 0x100);
    EXPECT_EQ(memory_region_dispatch_write(mr, 0, 0x1122334455667788ull, MO_LEUQ,
                                           MEMTXATTRS_UNSPECIFIED),
              MEMTX_OK);
    // The little-endian device gets the low 16 bits, 0x7788, at the lowest address, and each later
    // piece comes from 16 bits higher.
    std::vector<Call> want = { { 0, 2, 0x7788 }, { 2, 2, 0x5566 }, { 4, 2, 0x3344 },
                               { 6, 2, 0x1122 } };
    EXPECT_EQ(le.writes, want);

    Device be(DEVICE_BIG_ENDIAN, 0, 2);
    mr = io(&be.ops, &be, nullptr, 0x100);
    memory_region_dispatch_write(mr, 0, 0x11223344, MO_BEUL, MEMTXATTRS_UNSPECIFIED);
    // Here the lowest address gets the high half, 0x1122, the reverse of the little-endian split
    // above.
    want = { { 0, 2, 0x1122 }, { 2, 2, 0x3344 } };
    EXPECT_EQ(be.writes, want);

    // A 1-byte write to a device that handles 4 bytes at least: one call.
    Device wide(DEVICE_LITTLE_ENDIAN, 4, 4);
    mr = io(&wide.ops, &wide, nullptr, 0x100);
    memory_region_dispatch_write(mr, 8, 0xab, MO_8, MEMTXATTRS_UNSPECIFIED);
    // The callback is told size 4, not 1, and the byte stays in bits 0-7 because address 8 is the
    // lowest lane of a little-endian register.
    want = { { 8, 4, 0xab } };
    EXPECT_EQ(wide.writes, want);
}

class InvalidMemTest : public MemoryTest {
protected:
    // Returns what fn writes to stderr while invalid-access logging is on. The mask goes back to 0
    // afterwards, which the silent read at the end of the test below depends on.
    std::string logged(const std::function<void()> &fn)
    {
        zuvo_set_log(LOG_INVALID_MEM, &error_abort);
        testing::internal::CaptureStderr();
        fn();
        std::string out = testing::internal::GetCapturedStderr();
        zuvo_set_log(0, &error_abort);
        return out;
    }
};

TEST_F(InvalidMemTest, RefusesMisalignedAndWrongSizedAccessesWithDecodeErrors)
{
    Device dev(DEVICE_LITTLE_ENDIAN, 0, 0);
    dev.ops.valid.min_access_size = 2;
    dev.ops.valid.max_access_size = 4;
    MemoryRegion *mr = io(&dev.ops, &dev, "regs", 0x100);
    // A non-zero start value shows that a refused read stores 0 instead of leaving the caller's
    // variable alone.
    uint64_t value = 0x55;

    std::string out = logged([&] {
        // Size 4 lies within the accepted 2 to 4, so only the address can be at fault: 3 is not a
        // multiple of 4.
        EXPECT_EQ(memory_region_dispatch_read(mr, 3, &value, MO_32, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_DECODE_ERROR);
    });
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(out, "Invalid read at addr 0x3, size 4, region 'regs', reason: unaligned\n");

    out = logged([&] {
        // Address 8 is aligned for 8 bytes, which leaves the size as the sole reason for refusal.
        EXPECT_EQ(memory_region_dispatch_write(mr, 8, 1, MO_64, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_DECODE_ERROR);
    });
    EXPECT_EQ(out, "Invalid write at addr 0x8, size 8, region 'regs', reason: invalid size "
                   "(min:2 max:4)\n");
    EXPECT_TRUE(dev.reads.empty());
    EXPECT_TRUE(dev.writes.empty());

    // Without ops the region only reserves space and refuses everything.
    MemoryRegion *hole = io(nullptr, nullptr, "hole", 0x10);
    out = logged([&] {
        EXPECT_EQ(memory_region_dispatch_read(hole, 0, &value, MO_8, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_DECODE_ERROR);
    });
    EXPECT_EQ(out, "Invalid read at addr 0x0, size 1, region 'hole', reason: rejected\n");

    // Nothing is written to the log unless "invalid_mem" is on.
    testing::internal::CaptureStderr();
    memory_region_dispatch_read(hole, 0, &value, MO_8, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A device type whose read callback reads its own register again.
struct ReentrantDevice {
    DeviceState *dev = nullptr;
    MemoryRegion *mr = nullptr;
    // Starts as success, so the test can see the error only if the nested read really returned it.
    MemTxResult inner = MEMTX_OK;
    int calls = 0;
};

static const TypeInfo test_device_info = {
    .name = "test-mem-device",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(DeviceState),
};

TEST_F(MemoryTest, RefusesReentrantDeviceAccessAndWarnsOnce)
{
    type_register_static(&test_device_info);
    ReentrantDevice rd;
    rd.dev = DEVICE(object_new("test-mem-device"));
    MemoryRegionOps ops = {};
    ops.read = [](void *opaque, hwaddr, unsigned) -> uint64_t {
        auto *r = static_cast<ReentrantDevice *>(opaque);
        uint64_t v;
        r->calls++;
        // The guard must refuse this read before it reaches the callback; otherwise the callback
        // would call itself without end.
        r->inner = memory_region_dispatch_read(r->mr, 0, &v, MO_32, MEMTXATTRS_UNSPECIFIED);
        return 7;
    };
    ops.endianness = DEVICE_LITTLE_ENDIAN;
    // The guard belongs to the owning device, so the region needs an owner for the nested access
    // to be caught.
    rd.mr = io(&ops, &rd, "self", 0x10, OBJECT(rd.dev));

    testing::internal::CaptureStderr();
    uint64_t value;
    // The second pass shows that the nested read is still refused after the warning has been
    // given, while the outer read succeeds both times.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(memory_region_dispatch_read(rd.mr, 0, &value, MO_32, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
        EXPECT_EQ(value, 7u);
        EXPECT_EQ(rd.inner, MEMTX_ACCESS_ERROR);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rd.calls, 2);
    const std::string warning = "warning: Blocked re-entrant IO on MemoryRegion: self at addr: 0x0";
    size_t first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
    // The outer access must release the guard when it ends, or later accesses to the device would
    // be refused too.
    EXPECT_FALSE(rd.dev->mem_reentrancy_guard.engaged_in_io);
}

TEST_F(MemoryTest, IoeventfdTakesMatchingWritesInsteadOfTheDevice)
{
    Device dev(DEVICE_LITTLE_ENDIAN, 0, 0);
    MemoryRegion *mr = io(&dev.ops, &dev, nullptr, 0x100);
    EventNotifier exact, any;
    ASSERT_EQ(event_notifier_init(&exact, 0), 0);
    ASSERT_EQ(event_notifier_init(&any, 0), 0);
    // Fires only for a 4-byte write of 0x1234 at 0x10; the 0x9999 write below goes to the device
    // instead.
    memory_region_add_eventfd(mr, 0x10, 4, true, 0x1234, &exact);
    // Size 0 without data matching accepts a write of any width and value at 0x20, as the 1-byte
    // and 8-byte writes below show.
    memory_region_add_eventfd(mr, 0x20, 0, false, 0, &any);

    memory_region_dispatch_write(mr, 0x10, 0x9999, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_FALSE(event_notifier_test_and_clear(&exact));
    EXPECT_EQ(dev.writes.size(), 1u);
    memory_region_dispatch_write(mr, 0x10, 0x1234, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_TRUE(event_notifier_test_and_clear(&exact));
    memory_region_dispatch_write(mr, 0x20, 5, MO_8, MEMTXATTRS_UNSPECIFIED);
    memory_region_dispatch_write(mr, 0x20, 5, MO_64, MEMTXATTRS_UNSPECIFIED);
    // One test-and-clear consumes the signals of both writes; the unchanged write count then
    // proves that neither reached the device.
    EXPECT_TRUE(event_notifier_test_and_clear(&any));
    EXPECT_EQ(dev.writes.size(), 1u);

    // Removal names the same address, size, match flag, data and notifier as the registration. The
    // same 0x1234 write then falls through to the device.
    memory_region_del_eventfd(mr, 0x10, 4, true, 0x1234, &exact);
    memory_region_dispatch_write(mr, 0x10, 0x1234, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_FALSE(event_notifier_test_and_clear(&exact));
    EXPECT_EQ(dev.writes.size(), 2u);
    event_notifier_cleanup(&exact);
    event_notifier_cleanup(&any);
}

TEST_F(MemoryTest, EscapesNamesAndReadsFullSizeAsAllOnes)
{
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *a = io(nullptr, nullptr, "pci/bar[0]", 0x10, owner);
    MemoryRegion *b = io(nullptr, nullptr, "pci/bar[0]", 0x10, owner);
    // The slash and brackets of the name become \x2f, \x5b and \x5d, since they have a meaning in
    // object paths. The plain [0] and [1] at the end are indexes that keep two equal names under
    // one owner apart.
    EXPECT_STREQ(object_get_canonical_path_component(OBJECT(a)), "pci\\x2fbar\\x5b0\\x5d[0]");
    EXPECT_STREQ(object_get_canonical_path_component(OBJECT(b)), "pci\\x2fbar\\x5b0\\x5d[1]");
    EXPECT_STREQ(memory_region_name(a), "pci/bar[0]");
    EXPECT_EQ(memory_region_owner(a), owner);

    // UINT64_MAX stands for the full 2^64 bytes. The region holds that size as a 128-bit number,
    // and the getters report UINT64_MAX again because 2^64 does not fit in 64 bits.
    MemoryRegion *all = container("all", UINT64_MAX);
    EXPECT_EQ(memory_region_size(all), UINT64_MAX);
    EXPECT_TRUE(all->size == int128_2_64());
    EXPECT_EQ(object_property_get_uint(OBJECT(all), "size", &error_abort), UINT64_MAX);
}

// A 1-byte access to a big-endian device that handles 4 bytes at least
// takes the byte lane of the lowest address: the most significant byte.
TEST_F(MemoryTest, ByteAccessToAWideBigEndianDeviceUsesItsTopByte)
{
    Device dev(DEVICE_BIG_ENDIAN, 4, 4);
    // Replaces the counting callback with a fixed value of four different bytes, so the result
    // tells which lane was taken.
    dev.ops.read = [](void *opaque, hwaddr addr, unsigned size) -> uint64_t {
        static_cast<Device *>(opaque)->reads.push_back({ addr, size, 0x11223344 });
        return 0x11223344;
    };
    MemoryRegion *mr = io(&dev.ops, &dev, nullptr, 0x100);
    uint64_t value = 0;
    EXPECT_EQ(memory_region_dispatch_read(mr, 0, &value, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    // 0x11223344 shifted right by 24 bits leaves 0x11; the lowest lane would have given 0x44.
    EXPECT_EQ(value, 0x11u);
    std::vector<Call> want = { { 0, 4, 0x11223344 } };
    EXPECT_EQ(dev.reads, want);

    EXPECT_EQ(memory_region_dispatch_write(mr, 0, 0xab, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    // The write mirrors the read: 0xab moves up 24 bits into the top byte, and the other three
    // lanes are zero.
    want = { { 0, 4, 0xab000000 } };
    EXPECT_EQ(dev.writes, want);
}

} // namespace
