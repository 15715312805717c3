// Port I/O: unclaimed ports, port lists split into runs, 16-bit accesses
// over byte entries, moving a list, and runs of accesses handed to an
// entry's run handler.
#include "access-fixture.h"
#include "system/ioport.h"
#include "util/perf-stat.h"
#include "util/rcu.h"

namespace {

struct PortDevice {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::vector<uint32_t> reads;
};

uint32_t byte_read(void *opaque, uint32_t port)
{
    static_cast<PortDevice *>(opaque)->reads.push_back(port);
    return port & 0xff;
}

void byte_write(void *opaque, uint32_t port, uint32_t data)
{
    static_cast<PortDevice *>(opaque)->writes.push_back({ port, data });
}

uint32_t word_read(void *, uint32_t port)
{
    return 0xbe00 | (port & 0xff);
}

const MemoryRegionPortio two_runs[] = {
    { .offset = 0, .len = 8, .size = 1, .read = byte_read, .write = byte_write },
    { .offset = 0, .len = 1, .size = 2, .read = word_read },
    { .offset = 0x10, .len = 4, .size = 1, .read = byte_read, .write = byte_write },
    PORTIO_END_OF_LIST(),
};

class PortioTest : public MemoryAccessTest {
protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        owner = object_new(TYPE_CONTAINER);
        portio_list_init(&list, owner, two_runs, &dev, "test-ports");
    }
    void TearDown() override
    {
        portio_list_del(&list);
        portio_list_destroy(&list);
        object_unref(owner);
        MemoryAccessTest::TearDown();
    }
    Object *owner = nullptr;
    PortioList list;
    PortDevice dev;
};

TEST_F(MemoryAccessTest, UnclaimedPortsReadAllOnesAndSwallowWrites)
{
    EXPECT_EQ(cpu_inb(0x2f0), 0xff);
    EXPECT_EQ(cpu_inw(0x2f0), 0xffff);
    EXPECT_EQ(cpu_inl(0x2f0), 0xffffffffu);
    cpu_outb(0x2f0, 0x12);
    cpu_outl(0x2f0, 0x12345678);
    EXPECT_EQ(cpu_inb(0x2f0), 0xff);
}

// One-byte port devices that take byte accesses only (as the A20 gate's
// port does): each records what reaches it and reads as its own tag.
struct BytePort {
    uint8_t tag = 0;
    std::vector<std::pair<hwaddr, uint64_t>> writes;
    unsigned reads = 0;
};

const MemoryRegionOps byte_port_ops = {
    .read = [](void *opaque, hwaddr, unsigned) -> uint64_t {
        auto *p = static_cast<BytePort *>(opaque);
        p->reads++;
        return p->tag;
    },
    .write =
        [](void *opaque, hwaddr addr, uint64_t data, unsigned) {
            static_cast<BytePort *>(opaque)->writes.push_back({addr, data});
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// A word or double word that starts at a one-byte port spreads over the
// ports it covers: each byte to its own device, the bytes of ports nobody
// claims dropped (and read as all ones), never every byte to the first.
TEST_F(MemoryAccessTest, WideAccessesGiveEachPortItsOwnByte)
{
    // 0x2e0 and 0x2e1 are two devices; 0x2df, 0x2e2 and 0x2e3 are nobody's.
    static BytePort first, second;
    first.tag = 0x11;
    second.tag = 0x22;
    add_io(get_system_io(), 0x2e0, &byte_port_ops, &first, "first-port", 1);
    add_io(get_system_io(), 0x2e1, &byte_port_ops, &second, "second-port", 1);
    using Writes = std::vector<std::pair<hwaddr, uint64_t>>;
    struct Row {
        char width; // 'w' or 'l'
        uint32_t port;
        uint32_t value;
        Writes first, second;
        uint32_t read; // the value read back at the same port and width
    } rows[] = {
        {'w', 0x2e0, 0xa55a, {{0, 0x5a}}, {{0, 0xa5}}, 0x2211},
        {'l', 0x2e0, 0x12345678, {{0, 0x78}}, {{0, 0x56}}, 0xffff2211},
        {'w', 0x2e1, 0xbeef, {}, {{0, 0xef}}, 0xff22},
        {'w', 0x2df, 0x1234, {{0, 0x12}}, {}, 0x11ff},
        {'l', 0x2df, 0xc0ffee42, {{0, 0xee}}, {{0, 0xff}}, 0xff2211ff},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << " at 0x" << std::hex << r.port);
        first.writes.clear();
        second.writes.clear();
        first.reads = second.reads = 0;
        if (r.width == 'w') {
            cpu_outw(r.port, r.value);
        } else {
            cpu_outl(r.port, r.value);
        }
        EXPECT_EQ(first.writes, r.first);
        EXPECT_EQ(second.writes, r.second);
        uint32_t read = r.width == 'w' ? cpu_inw(r.port) : cpu_inl(r.port);
        EXPECT_EQ(read, r.read);
        // One read per byte a device owns.
        EXPECT_EQ(first.reads, r.first.size());
        EXPECT_EQ(second.reads, r.second.size());
    }
    // The other byte order spreads its bytes the same way, by address.
    first.writes.clear();
    second.writes.clear();
    address_space_stw_be(&address_space_io, 0x2e0, 0xa55a, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(first.writes, (Writes{{0, 0xa5}}));
    EXPECT_EQ(second.writes, (Writes{{0, 0x5a}}));
    EXPECT_EQ(address_space_lduw_be(&address_space_io, 0x2e0, MEMTXATTRS_UNSPECIFIED, nullptr),
              0x1122u);
}

// An access within its first region's ports stays whole there, though a
// region of higher priority sits over one of them (as the reset control
// byte sits over the PCI configuration address); that port alone is the
// small region's, and an access that runs past it goes on to the wide one.
TEST_F(MemoryAccessTest, AnAccessWithinItsRegionStaysWholeUnderAnOverlay)
{
    RecordingDevice wide;
    static BytePort overlay;
    overlay.tag = 0x33;
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    memory_region_init_io(mr, nullptr, &wide.ops, &wide, "wide-port", 4);
    memory_region_add_subregion(get_system_io(), 0x2e8, mr);
    MemoryRegion *small = g_new0(MemoryRegion, 1);
    memory_region_init_io(small, nullptr, &byte_port_ops, &overlay, "overlay-port", 1);
    memory_region_add_subregion_overlap(get_system_io(), 0x2e9, small, 1);
    using Access = RecordingDevice::Access;

    cpu_outl(0x2e8, 0x12345678);
    EXPECT_EQ(wide.log, (std::vector<Access>{{0, 4, 0x12345678, true}}));
    EXPECT_TRUE(overlay.writes.empty());
    EXPECT_EQ(cpu_inl(0x2e8), 0x03020100u);

    wide.log.clear();
    cpu_outb(0x2e9, 0xab);
    EXPECT_EQ(overlay.writes, (std::vector<std::pair<hwaddr, uint64_t>>{{0, 0xab}}));
    EXPECT_TRUE(wide.log.empty());

    overlay.writes.clear();
    cpu_outw(0x2e9, 0xcdef);
    EXPECT_EQ(overlay.writes, (std::vector<std::pair<hwaddr, uint64_t>>{{0, 0xef}}));
    EXPECT_EQ(wide.log, (std::vector<Access>{{2, 1, 0xcd, true}}));

    // A one-byte port whose device takes double words (as the hypervisor
    // backdoor's does) gets them whole.
    RecordingDevice backdoor;
    backdoor.ops.impl.min_access_size = backdoor.ops.impl.max_access_size = 4;
    MemoryRegion *one = g_new0(MemoryRegion, 1);
    memory_region_init_io(one, nullptr, &backdoor.ops, &backdoor, "dword-port", 1);
    memory_region_add_subregion(get_system_io(), 0x2f0, one);
    EXPECT_EQ(cpu_inl(0x2f0), 0x03020100u);
    cpu_outl(0x2f0, 0x564d5868);
    EXPECT_EQ(backdoor.log,
              (std::vector<Access>{{0, 4, 0x03020100, false}, {0, 4, 0x564d5868, true}}));
}

// The lookup keeps the section it found last; every change of the map
// must show in the next access, whichever section was kept: the gap
// between devices, a device under a new overlay, or a device since
// removed.  A word over the ports still splits by owner when the first
// port's section is the kept one.
TEST_F(MemoryAccessTest, PortsFollowTheMapWhileTheLookupIsKept)
{
    static BytePort low, high, over;
    low.tag = 0x44;
    high.tag = 0x55;
    over.tag = 0x66;
    using Writes = std::vector<std::pair<hwaddr, uint64_t>>;
    MemoryRegion *io = get_system_io();

    EXPECT_EQ(cpu_inb(0x2a4), 0xff) << "nobody's port, and the kept section is the gap";
    MemoryRegion *lo = add_io(io, 0x2a4, &byte_port_ops, &low, "kept-low", 1);
    EXPECT_EQ(cpu_inb(0x2a4), 0x44);
    EXPECT_EQ(cpu_inw(0x2a4), 0xff44) << "the port after it is still nobody's";

    (void)cpu_inb(0x2a4); // keep the low port's section
    MemoryRegion *hi = add_io(io, 0x2a5, &byte_port_ops, &high, "kept-high", 1);
    EXPECT_EQ(cpu_inw(0x2a4), 0x5544);
    low.writes.clear();
    cpu_outw(0x2a4, 0xbeef);
    EXPECT_EQ(low.writes, (Writes{{0, 0xef}}));
    EXPECT_EQ(high.writes, (Writes{{0, 0xbe}}));

    (void)cpu_inb(0x2a4);
    MemoryRegion *ov = g_new0(MemoryRegion, 1);
    memory_region_init_io(ov, nullptr, &byte_port_ops, &over, "kept-over", 1);
    memory_region_add_subregion_overlap(io, 0x2a4, ov, 1);
    EXPECT_EQ(cpu_inb(0x2a4), 0x66) << "the overlay covers the kept section";
    EXPECT_EQ(cpu_inw(0x2a4), 0x5566);
    memory_region_del_subregion(io, ov);
    EXPECT_EQ(cpu_inb(0x2a4), 0x44) << "the overlay's section is gone";

    (void)cpu_inb(0x2a5);
    memory_region_del_subregion(io, hi);
    EXPECT_EQ(cpu_inb(0x2a5), 0xff) << "a removed device's port is nobody's again";
    high.writes.clear();
    low.writes.clear();
    cpu_outw(0x2a4, 0x1234);
    EXPECT_EQ(low.writes, (Writes{{0, 0x34}}));
    EXPECT_TRUE(high.writes.empty());
    memory_region_del_subregion(io, lo);
    EXPECT_EQ(cpu_inw(0x2a4), 0xffff);
    cpu_outb(0x2a4, 0x99);
    EXPECT_EQ(low.writes, (Writes{{0, 0x34}}));
    drain_call_rcu();
}

TEST_F(PortioTest, TableSplitsIntoOneRegionPerRun)
{
    portio_list_add(&list, get_system_io(), 0x3f0);
    ASSERT_EQ(list.nr, 2u);
    EXPECT_EQ(memory_region_size(list.regions[0]), 8u);
    EXPECT_EQ(list.regions[0]->addr, 0x3f0u);
    EXPECT_EQ(memory_region_size(list.regions[1]), 4u);
    EXPECT_EQ(list.regions[1]->addr, 0x400u);
    // Between the runs nothing is mapped.
    EXPECT_EQ(cpu_inb(0x3f8), 0xff);
    EXPECT_TRUE(dev.reads.empty());
}

TEST_F(PortioTest, WordAccessOverByteEntriesIsLowByteFirst)
{
    portio_list_add(&list, get_system_io(), 0x3f0);
    // Served by the 16-bit entry itself.
    EXPECT_EQ(cpu_inw(0x3f0), 0xbef0);
    // Two byte reads, low byte first.
    EXPECT_EQ(cpu_inw(0x3f2), 0xf3f2);
    EXPECT_EQ(dev.reads, (std::vector<uint32_t>{ 0x3f2, 0x3f3 }));
    // At the last byte of the entry the high byte is all ones.
    dev.reads.clear();
    EXPECT_EQ(cpu_inw(0x3f7), 0xfff7);
    EXPECT_EQ(dev.reads, (std::vector<uint32_t>{ 0x3f7 }));
    // No 4-byte entry and no splitting for 32 bits.
    dev.reads.clear();
    EXPECT_EQ(cpu_inl(0x3f4), 0xffffffffu);
    EXPECT_TRUE(dev.reads.empty());

    cpu_outw(0x3f2, 0xa55a);
    cpu_outw(0x3f7, 0x1234);
    EXPECT_EQ(dev.writes, (std::vector<std::pair<uint32_t, uint32_t>>{
                              { 0x3f2, 0x5a }, { 0x3f3, 0xa5 }, { 0x3f7, 0x34 } }));
}

TEST_F(PortioTest, MovedListPassesTheNewPortNumbers)
{
    portio_list_add(&list, get_system_io(), 0x3f0);
    portio_list_set_address(&list, 0x370);
    EXPECT_EQ(cpu_inb(0x372), 0x72);
    EXPECT_EQ(dev.reads, (std::vector<uint32_t>{ 0x372 }));
    EXPECT_EQ(cpu_inb(0x3f2), 0xff);

    portio_list_set_enabled(&list, false);
    EXPECT_EQ(cpu_inb(0x372), 0xff);
    portio_list_set_enabled(&list, true);
    EXPECT_EQ(cpu_inb(0x381), 0x81);
}

// A 16-bit entry with run handlers that take at most four elements and
// record the port and count of each run.
struct RunDevice {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
};

uint32_t run_read(void *opaque, uint32_t port, uint8_t *buf, uint32_t count, bool *ended)
{
    static_cast<RunDevice *>(opaque)->runs.push_back({ port, count });
    uint32_t n = count < 4 ? count : 4;
    for (uint32_t i = 0; i < n; i++) {
        buf[2 * i] = uint8_t(i);
        buf[2 * i + 1] = 0xbe;
    }
    *ended = n == 4;
    return n;
}

uint32_t run_write(void *opaque, uint32_t port, const uint8_t *, uint32_t count, bool *)
{
    static_cast<RunDevice *>(opaque)->runs.push_back({ port, count });
    return count;
}

void word_write(void *, uint32_t, uint32_t) {}

const MemoryRegionPortio with_runs[] = {
    { .offset = 0, .len = 2, .size = 1, .read = byte_read, .write = byte_write },
    { .offset = 0, .len = 1, .size = 2, .read = word_read, .write = word_write,
      .read_bulk = run_read, .write_bulk = run_write },
    PORTIO_END_OF_LIST(),
};

uint64_t plain_read(void *, hwaddr, unsigned) { return 0; }
const MemoryRegionOps plain_ops = { .read = plain_read };

TEST_F(MemoryAccessTest, RunsGoToTheEntryOfTheirWidthOnly)
{
    RunDevice dev;
    Object *owner = object_new(TYPE_CONTAINER);
    PortioList list;
    portio_list_init(&list, owner, with_runs, &dev, "run-ports");
    portio_list_add(&list, get_system_io(), 0x3f0);
    uint8_t buf[16] = {};
    bool ended = true;
    // The handler's count and end flag come back; the port is absolute.
    EXPECT_EQ(address_space_io_read_bulk(&address_space_io, 0x3f0, 2, buf, 3,
                                         MEMTXATTRS_UNSPECIFIED, &ended), 3u);
    EXPECT_FALSE(ended);
    EXPECT_EQ(buf[4], 2);
    EXPECT_EQ(buf[5], 0xbe);
    EXPECT_EQ(address_space_io_read_bulk(&address_space_io, 0x3f0, 2, buf, 9,
                                         MEMTXATTRS_UNSPECIFIED, &ended), 4u);
    EXPECT_TRUE(ended);
    EXPECT_EQ(address_space_io_write_bulk(&address_space_io, 0x3f0, 2, buf, 5,
                                          MEMTXATTRS_UNSPECIFIED, &ended), 5u);
    EXPECT_EQ(dev.runs, (std::vector<std::pair<uint32_t, uint32_t>>{
                            { 0x3f0, 3 }, { 0x3f0, 9 }, { 0x3f0, 5 } }));
    // No run: a width without a run handler, a word made of byte entries, a
    // count of 0, a port nobody claims, a region that is not a port list.
    MemoryRegion plain;
    memory_region_init_io(&plain, owner, &plain_ops, nullptr, "plain-port", 2);
    memory_region_add_subregion(get_system_io(), 0x3e0, &plain);
    struct {
        uint32_t port;
        unsigned size;
        uint32_t count;
    } refused[] = { { 0x3f0, 1, 4 }, { 0x3f1, 2, 4 }, { 0x3f0, 2, 0 }, { 0x2f0, 2, 4 },
                    { 0x3e0, 2, 4 } };
    for (const auto &r : refused) {
        ended = true;
        EXPECT_EQ(address_space_io_read_bulk(&address_space_io, r.port, r.size, buf, r.count,
                                             MEMTXATTRS_UNSPECIFIED, &ended), 0u) << r.port;
        EXPECT_FALSE(ended);
    }
    // A timing capture counts single accesses: no runs while it is on.
    zuvo_perf_stats_start();
    EXPECT_EQ(address_space_io_read_bulk(&address_space_io, 0x3f0, 2, buf, 3,
                                         MEMTXATTRS_UNSPECIFIED, &ended), 0u);
    zuvo_perf_stats_stop();
    EXPECT_EQ(dev.runs.size(), 3u);
    memory_region_del_subregion(get_system_io(), &plain);
    object_unparent(OBJECT(&plain));
    // The old maps still name the region until their grace period ends.
    drain_call_rcu();
    portio_list_del(&list);
    portio_list_destroy(&list);
    object_unref(owner);
}

} // namespace
