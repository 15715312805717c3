// The device access short paths against the general ones.  A region's
// callback is called directly when the access is of a size the region takes
// and implements, aligned, with no validity hook and no trace point on; a
// port access that one region takes whole skips the byte buffer of the split
// path.  Any trace point switches the first off and a byte-swapped port
// access takes the split path, so each table runs both ways and every
// callback call, value and result must agree.
#include "access-fixture.h"
#include "system/ioport.h"
#include "trace-capture.h"
#include "trace/control.h"
#include "hw/core/zdev.h"
#include "util/rcu.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{

struct Call {
    int device;
    hwaddr addr;
    unsigned size;
    uint64_t data;
    bool is_write;
    bool operator==(const Call &) const = default;
};

std::vector<Call> calls;

// Reads answer a whole 64-bit pattern whatever the size, so that any bytes
// beyond the access that are not masked off show.
uint64_t pattern(int device, hwaddr addr, unsigned size)
{
    return 0xa7a6a5a4a3a2a1a0ULL ^ (addr * 0x0101010101010101ULL) ^ ((uint64_t)size << 56) ^
           (uint64_t)device << 8;
}

// The device with attributes refuses every access at an address that is 5
// modulo 8, with an error the caller must see.
MemTxResult attrs_result(hwaddr addr)
{
    return (addr & 7) == 5 ? MEMTX_ERROR : MEMTX_OK;
}

struct Device {
    int id = 0;
    MemoryRegionOps ops = {};
};

uint64_t plain_read(void *opaque, hwaddr addr, unsigned size)
{
    int id = static_cast<Device *>(opaque)->id;
    uint64_t v = pattern(id, addr, size);
    calls.push_back({id, addr, size, v, false});
    return v;
}

void plain_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    calls.push_back({static_cast<Device *>(opaque)->id, addr, size, data, true});
}

MemTxResult attrs_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size, MemTxAttrs)
{
    int id = static_cast<Device *>(opaque)->id;
    *data = pattern(id, addr, size);
    calls.push_back({id, addr, size, *data, false});
    return attrs_result(addr);
}

MemTxResult attrs_write(void *opaque, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs)
{
    calls.push_back({static_cast<Device *>(opaque)->id, addr, size, data, true});
    return attrs_result(addr);
}

bool refuse_high(void *, hwaddr addr, unsigned, bool, MemTxAttrs)
{
    return addr < 6;
}

// What one access did: the callbacks it reached, its value and its result.
struct Outcome {
    std::vector<Call> calls;
    uint64_t value;
    MemTxResult result;
    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    os << "value 0x" << std::hex << o.value << " result " << o.result << " calls";
    for (const Call &c : o.calls) {
        os << " {" << c.device << (c.is_write ? " w " : " r ") << c.addr << " " << c.size << " "
           << c.data << "}";
    }
    return os;
}

// While it lives, the memory core's own trace points are on, so every access
// takes the general path; their lines go to a file, one per callback call.
class GeneralPath
{
  public:
    GeneralPath() : capture_("memory_region_ops_*", kFile) {}
    ~GeneralPath() { remove(kFile); }
    size_t lines()
    {
        std::string text = capture_.text();
        return (size_t)std::count(text.begin(), text.end(), '\n');
    }

  private:
    static constexpr const char *kFile = "short-path-general.log";
    TraceCapture capture_;
};

const TypeInfo short_path_device_info = {
    .name = "short-path-device",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(DeviceState),
};

} // namespace

class ShortPathTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        module_call_init(MODULE_INIT_TRACE);
        calls.clear();
    }
};

// Every combination of implemented sizes, accepted sizes, alignment rule,
// byte order, callback kind and validity hook, each accessed at every size
// and offset in both byte orders, directly and through an alias.
TEST_F(ShortPathTest, RegionCallbacksSeeTheSameAccessesEitherWay)
{
    static bool registered = false;
    if (!registered) {
        type_register_static(&short_path_device_info);
        registered = true;
    }
    // An owner puts the re-entrancy guard around the callbacks on both paths.
    Object *owner = object_new("short-path-device");
    static Device dev;
    dev.id = 1;
    MemoryRegion *mr = io(&dev.ops, &dev, "short-path", 0x20, owner);
    MemoryRegion *al = alias("short-path-alias", mr, 8, 0x10);

    const unsigned impls[][2] = {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {8, 8}, {1, 8}, {2, 4}};
    const unsigned valids[][2] = {{0, 0}, {1, 4}, {2, 8}, {4, 4}};
    unsigned short_taken = 0;
    for (const auto &impl : impls) {
        for (const auto &valid : valids) {
            for (int variant = 0; variant < 16; variant++) {
                const bool unaligned = variant & 1;
                const bool big_endian = variant & 2;
                const bool with_attrs = variant & 4;
                const bool hook = variant & 8;
                dev.ops = {};
                dev.ops.read = with_attrs ? nullptr : plain_read;
                dev.ops.write = with_attrs ? nullptr : plain_write;
                dev.ops.read_with_attrs = with_attrs ? attrs_read : nullptr;
                dev.ops.write_with_attrs = with_attrs ? attrs_write : nullptr;
                dev.ops.endianness = big_endian ? DEVICE_BIG_ENDIAN : DEVICE_LITTLE_ENDIAN;
                dev.ops.valid.min_access_size = valid[0];
                dev.ops.valid.max_access_size = valid[1];
                dev.ops.valid.unaligned = unaligned;
                dev.ops.valid.accepts = hook ? refuse_high : nullptr;
                dev.ops.impl.min_access_size = impl[0];
                dev.ops.impl.max_access_size = impl[1];
                dev.ops.impl.unaligned = unaligned;
                struct Access {
                    unsigned size;
                    hwaddr addr;
                    int k;
                };
                std::vector<Access> accesses;
                for (unsigned size = 1; size <= 8; size *= 2) {
                    for (hwaddr addr = 0; addr < 8; addr++) {
                        for (int k = 0; k < 8; k++) {
                            accesses.push_back({size, addr, k});
                        }
                    }
                }
                auto run = [&](const Access &a) {
                    const bool is_write = a.k & 1;
                    const MemOp op = size_memop(a.size) | ((a.k & 2) && a.size > 1 ? MO_BE : MO_LE);
                    MemoryRegion *target = (a.k & 4) ? al : mr;
                    const uint64_t data = 0xf1e2d3c4b5a69788ULL >> (8 * a.addr);
                    calls.clear();
                    Outcome o{};
                    if (is_write) {
                        o.result = memory_region_dispatch_write(target, a.addr, data, op,
                                                                MEMTXATTRS_UNSPECIFIED);
                    } else {
                        o.value = 0x5555;
                        o.result = memory_region_dispatch_read(target, a.addr, &o.value, op,
                                                               MEMTXATTRS_UNSPECIFIED);
                    }
                    o.calls = calls;
                    return o;
                };
                std::vector<Outcome> direct, general;
                for (const Access &a : accesses) {
                    direct.push_back(run(a));
                }
                size_t general_calls = 0;
                {
                    GeneralPath on;
                    for (const Access &a : accesses) {
                        general.push_back(run(a));
                        general_calls += general.back().calls.size();
                    }
                    ASSERT_EQ(on.lines(), general_calls) << "a call that missed the general path";
                }
                for (size_t i = 0; i < accesses.size(); i++) {
                    const Access &a = accesses[i];
                    SCOPED_TRACE(testing::Message()
                                 << "impl " << impl[0] << "-" << impl[1] << " valid " << valid[0]
                                 << "-" << valid[1] << " variant " << variant << " size " << a.size
                                 << " addr " << a.addr << " k " << a.k);
                    ASSERT_EQ(direct[i], general[i]);
                    if (general[i].calls.size() == 1 && general[i].calls[0].size == a.size &&
                        !unaligned && !hook) {
                        short_taken++;
                    }
                }
            }
        }
    }
    // The table holds many accesses the short path takes, not only the
    // general path's splits and refusals.
    EXPECT_GT(short_taken, 1000u);
    EXPECT_FALSE(DEVICE(owner)->mem_reentrancy_guard.engaged_in_io);
}

// With a trace point on, the accesses still report as they always have.
TEST_F(ShortPathTest, TracePointsStillReportEachAccess)
{
    static Device dev;
    dev.id = 2;
    dev.ops.read = plain_read;
    dev.ops.write = plain_write;
    dev.ops.endianness = DEVICE_LITTLE_ENDIAN;
    MemoryRegion *mr = io(&dev.ops, &dev, "traced", 0x10);
    memory_region_add_subregion(get_system_memory(), 0x7ff00000, mr);
    uint64_t v;
    TraceCapture capture("memory_region_ops_*", "short-path-trace.log");
    memory_region_dispatch_write(mr, 4, 0x1234, MO_32, MEMTXATTRS_UNSPECIFIED);
    memory_region_dispatch_read(mr, 2, &v, MO_16, MEMTXATTRS_UNSPECIFIED);
    std::string text = capture.text();
    EXPECT_NE(text.find("memory_region_ops_write cpu -1 mr "), std::string::npos) << text;
    EXPECT_NE(text.find("addr 0x7ff00004 value 0x1234 size 4 name 'traced'"), std::string::npos)
        << text;
    EXPECT_NE(text.find("addr 0x7ff00002 value 0x"), std::string::npos) << text;
    memory_region_del_subregion(get_system_memory(), mr);
    remove("short-path-trace.log");
}

// Ports 0x380-0x38f hold one of each kind of port device, with gaps between
// them; every access of every width at every port from 0x37f on, once in
// the guest's byte order (one owner takes it whole: the short path) and once
// byte-swapped (the split path), must reach the same callbacks with the same
// values and give the same value and result.
TEST_F(ShortPathTest, PortAccessesReachTheSameOwnersEitherWay)
{
    struct Layout {
        hwaddr port;
        uint64_t size;
        unsigned impl_min, impl_max;
        unsigned valid_max;
        device_endian endian;
    } layout[] = {
        {0x380, 1, 1, 1, 0, DEVICE_LITTLE_ENDIAN}, // two byte ports side by side
        {0x381, 1, 1, 1, 0, DEVICE_LITTLE_ENDIAN},
        // 0x382-0x383: nobody's
        {0x384, 2, 2, 2, 0, DEVICE_LITTLE_ENDIAN}, // a word register
        {0x386, 1, 4, 4, 0, DEVICE_LITTLE_ENDIAN}, // a byte port taking double words
        // 0x387: nobody's
        {0x388, 4, 1, 4, 0, DEVICE_BIG_ENDIAN},    // a big-endian double word
        {0x38c, 4, 1, 1, 1, DEVICE_LITTLE_ENDIAN}, // refuses anything wider than a byte
    };
    static Device devs[std::size(layout)];
    std::vector<MemoryRegion *> regions;
    for (size_t i = 0; i < std::size(layout); i++) {
        Device &d = devs[i];
        d.id = 10 + (int)i;
        d.ops = {};
        d.ops.read = plain_read;
        d.ops.write = plain_write;
        d.ops.endianness = layout[i].endian;
        d.ops.impl.min_access_size = layout[i].impl_min;
        d.ops.impl.max_access_size = layout[i].impl_max;
        d.ops.valid.max_access_size = layout[i].valid_max;
        d.ops.valid.min_access_size = layout[i].valid_max ? 1 : 0;
        regions.push_back(
            add_io(get_system_io(), layout[i].port, &d.ops, &d, "short-path-port", layout[i].size));
    }
    auto swap = [](uint64_t v, unsigned size) {
        switch (size) {
        case 2:
            return (uint64_t)__builtin_bswap16((uint16_t)v);
        case 4:
            return (uint64_t)__builtin_bswap32((uint32_t)v);
        case 8:
            return __builtin_bswap64(v);
        }
        return v;
    };
    for (hwaddr port = 0x37f; port < 0x390; port++) {
        for (unsigned size = 1; size <= 8; size *= 2) {
            for (bool is_write : {false, true}) {
                const uint64_t data = 0x8877665544332211ULL >> (64 - 8 * size);
                auto run = [&](bool swapped) {
                    calls.clear();
                    Outcome o{};
                    // A byte has no order; its swapped access is the plain one.
                    const MemOp op = size_memop(size) | (swapped && size > 1 ? MO_BE : MO_LE);
                    if (is_write) {
                        address_space_stm_internal(&address_space_io, port,
                                                   swapped ? swap(data, size) : data, op,
                                                   MEMTXATTRS_UNSPECIFIED, &o.result);
                    } else {
                        uint64_t v = address_space_ldm_internal(&address_space_io, port, op,
                                                                MEMTXATTRS_UNSPECIFIED, &o.result);
                        o.value = swapped ? swap(v, size) : v;
                    }
                    o.calls = calls;
                    return o;
                };
                Outcome whole = run(false);
                Outcome split = run(true);
                SCOPED_TRACE(testing::Message() << "port 0x" << std::hex << port << " size " << size
                                                << (is_write ? " write" : " read"));
                ASSERT_EQ(whole, split);
            }
        }
    }
    // A few of the outcomes, spelled out, so that both ways cannot be wrong
    // alike: a word over the two byte ports splits by owner; a byte read of
    // the port that takes double words is widened and cut back; the
    // big-endian register gets its value whole.
    calls.clear();
    cpu_outw(0x380, 0xbeef);
    EXPECT_EQ(calls, (std::vector<Call>{{10, 0, 1, 0xef, true}, {11, 0, 1, 0xbe, true}}));
    calls.clear();
    EXPECT_EQ(cpu_inb(0x386), pattern(13, 0, 4) & 0xff);
    EXPECT_EQ(calls, (std::vector<Call>{{13, 0, 4, pattern(13, 0, 4), false}}));
    calls.clear();
    cpu_outl(0x388, 0x12345678);
    EXPECT_EQ(calls, (std::vector<Call>{{14, 0, 4, 0x78563412, true}}));
    calls.clear();
    EXPECT_EQ(cpu_inw(0x382), 0xffff) << "nobody's ports";
    EXPECT_TRUE(calls.empty());
    for (MemoryRegion *mr : regions) {
        memory_region_del_subregion(get_system_io(), mr);
    }
    drain_call_rcu();
}
