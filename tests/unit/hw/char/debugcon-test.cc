// The debug console: bytes written to its port reach the character device
// unchanged (all 256 values, into a real file), reads give the readback
// value, only byte accesses count, and a port without a device is refused.
#include "hw/char/debugcon.h"
#include "hw/char/isa-fixture.h"
#include "hw/char/rec-chardev.h"
#include "hw/core/zdev-properties-system.h"
#include "test-util.h"
#include "util/config-file.h"

#include <fstream>
#include <sstream>

namespace
{
ISADevice *make_debugcon(const char *chardev, uint32_t iobase, int64_t readback = -1)
{
    ISADevice *dev = isa_new(TYPE_ISA_DEBUGCON_DEVICE);
    zdev_prop_set_string(DEVICE(dev), "chardev", chardev);
    zdev_prop_set_uint32(DEVICE(dev), "iobase", iobase);
    if (readback >= 0) {
        zdev_prop_set_uint32(DEVICE(dev), "readback", (uint32_t)readback);
    }
    EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
    return dev;
}
} // namespace

class DebugconTest : public IsaDeviceTest
{
  protected:
    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        static bool made;
        if (!made) {
            zuvo_add_opts(&zuvo_chardev_opts);
            rec_chardev_new("dbg-rec", &rec);
            make_debugcon("dbg-rec", 0xe9);
            made = true;
        }
        rec = RecState{};
    }
    static inline RecState rec;
};

TEST_F(DebugconTest, BytesReachTheDeviceAndReadsGiveTheReadback)
{
    cpu_outb(0xe9, 'H');
    cpu_outb(0xe9, 'i');
    EXPECT_EQ(rec.written, "Hi");
    EXPECT_EQ(cpu_inb(0xe9), 0xe9);
    EXPECT_EQ(rec.written, "Hi") << "a read sends nothing";
}

TEST_F(DebugconTest, WideAccessesReachItAsTheirFirstByte)
{
    // The port takes bytes only: a wider access is split into byte
    // accesses, each given to the port it names, so only the low byte is the
    // console's and the others fall on unassigned ports.
    cpu_outw(0xe9, 0x4241);
    cpu_outl(0xe9, 0x44434241);
    EXPECT_EQ(rec.written, "AA");
}

TEST_F(DebugconTest, BusyDeviceStallsTheWriteUntilTheByteIsTaken)
{
    rec.busy_writes = 3;
    cpu_outb(0xe9, 'x');
    EXPECT_EQ(rec.written, "x");
    EXPECT_EQ(rec.writes, 4);
}

TEST_F(DebugconTest, EveryByteValueReachesAFileUnchanged)
{
    std::string path = zuvo_test_tmpdir() + "/debugcon.log";
    ZuvoOpts *opts = zuvo_opts_parse(&zuvo_chardev_opts, ("file,id=dbgfile,path=" + path).c_str(),
                                     true, &error_abort);
    zuvo_chr_new_from_opts(opts, nullptr, &error_abort);
    zuvo_opts_del(opts);
    make_debugcon("dbgfile", 0x402, 0x55);
    std::string sent;
    for (int round = 0; round < 2; round++) {
        for (int v = 0; v < 256; v++) {
            cpu_outb(0x402, v);
            sent += (char)v;
        }
    }
    EXPECT_EQ(cpu_inb(0x402), 0x55);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_TRUE(ss.str() == sent) << "file holds " << ss.str().size() << " bytes";
}

TEST_F(DebugconTest, RealizeErrors)
{
    ISADevice *dev = isa_new(TYPE_ISA_DEBUGCON_DEVICE);
    zdev_prop_set_uint32(DEVICE(dev), "iobase", 0x403);
    expect_realize_error(dev, "Can't create debugcon device, empty char device");

    static bool made;
    if (!made) {
        zuvo_chr_new("dbg-spare", "null", nullptr);
        made = true;
    }
    dev = isa_new(TYPE_ISA_DEBUGCON_DEVICE);
    zdev_prop_set_string(DEVICE(dev), "chardev", "dbg-spare");
    zdev_prop_set_uint32(DEVICE(dev), "iobase", 0x10000);
    expect_realize_error(dev, "iobase 0x10000 is outside the port space");
}
