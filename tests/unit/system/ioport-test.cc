// Port I/O: unclaimed ports, port lists split into runs, 16-bit accesses
// over byte entries, and moving a list.
#include "access-fixture.h"
#include "system/ioport.h"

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

} // namespace
