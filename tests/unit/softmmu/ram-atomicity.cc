// Guest RAM accesses of one page: the atomicity each MemOp needs at each
// address, loads and stores of every size at every offset and atomicity
// against a byte model (with and without the host's atomic 16-byte vector
// accesses), merges that keep bytes other threads write, the parts of
// page-crossing accesses, and the device pieces with the BZL rule.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "accel/tcg/ldst-atomicity.h"
#include "system/memory-fixture.h"
#include "system/bzl.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "util/cpuinfo.h"
#include "util/perf-stat.h"

namespace
{

typedef unsigned __int128 u128;

// p is the address and want the log2 of the unit that must be atomic, with 0 for no demand beyond
// bytes. A negative value means the access is split into halves of that size, of which only the
// one not crossing a 16-byte boundary must be atomic.
struct AtomCase {
    MemOp mop;
    unsigned p;
    int want;
};

} // namespace

TEST(SoftmmuRamAtomicity, RequiredAtomicityByField)
{
    // Four bytes at 0x100c end exactly at the 16-byte boundary (12 + 4 = 16) and need 2; at 0x100d
    // they cross it and need 0. For the pair form, eight bytes at 0x100c split into halves on
    // either side of the boundary, both whole, giving 2. At 0x100a the second half covers 14 to 17
    // and crosses, giving -2. MO_ATOM_SUBALIGN follows the address's lowest set bit, so 0x1006
    // gives 1, capped at the access size.
    const AtomCase cases[] = {
        {MO_32 | MO_ATOM_IFALIGN, 0x1004, 2},        {MO_32 | MO_ATOM_IFALIGN, 0x1002, 0},
        {MO_64 | MO_ATOM_IFALIGN_PAIR, 0x1004, 2},   {MO_64 | MO_ATOM_IFALIGN_PAIR, 0x1002, 0},
        {MO_8 | MO_ATOM_IFALIGN_PAIR, 0x1003, 0},    {MO_32 | MO_ATOM_WITHIN16, 0x100c, 2},
        {MO_32 | MO_ATOM_WITHIN16, 0x100d, 0},       {MO_128 | MO_ATOM_WITHIN16_PAIR, 0x1000, 4},
        {MO_128 | MO_ATOM_WITHIN16_PAIR, 0x1008, 3}, {MO_128 | MO_ATOM_WITHIN16_PAIR, 0x1004, -3},
        {MO_64 | MO_ATOM_WITHIN16_PAIR, 0x100a, -2}, {MO_64 | MO_ATOM_WITHIN16_PAIR, 0x100c, 2},
        {MO_64 | MO_ATOM_WITHIN16_PAIR, 0x100d, -2}, {MO_64 | MO_ATOM_SUBALIGN, 0x1006, 1},
        {MO_64 | MO_ATOM_SUBALIGN, 0x1010, 3},       {MO_16 | MO_ATOM_SUBALIGN, 0x1003, 0},
        {MO_64 | MO_ATOM_NONE, 0x1000, 0},
    };
    for (const AtomCase &c : cases) {
        EXPECT_EQ(memop_required_atomicity(c.p, c.mop, true), c.want)
            << "mop " << std::hex << c.mop << " p " << c.p;
        EXPECT_EQ(memop_required_atomicity(c.p, c.mop, false), 0) << "serial contexts need none";
    }
}

TEST(SoftmmuRamAtomicityDeathTest, InvalidAtomicityFieldsStop)
{
    // The cast builds a MemOp whose atomicity bits match none of the named fields. It must stop
    // the program rather than fall back to some default.
    EXPECT_DEATH(memop_required_atomicity(0, (MemOp)(MO_32 | 0xc00), true), "required_atomicity");
}

namespace
{

const MemOp atom_fields[] = {MO_ATOM_IFALIGN,       MO_ATOM_IFALIGN_PAIR, MO_ATOM_WITHIN16,
                             MO_ATOM_WITHIN16_PAIR, MO_ATOM_SUBALIGN,     MO_ATOM_NONE};

// Widens each size's result to 128 bits so that one comparison serves them all. Any n other than
// 2, 4 or 8 is taken as 16, so single bytes must not be passed.
u128 load_n(const void *p, int n, int atom)
{
    switch (n) {
    case 2:
        return load_atom_2(p, atom);
    case 4:
        return load_atom_4(p, atom);
    case 8:
        return load_atom_8(p, atom);
    default:
        return (u128)load_atom_16(p, atom);
    }
}

// The 16-byte store alone can report that it did not write; the smaller ones return nothing, so
// they count as done. The value is truncated to its low n bytes.
bool store_n(void *p, int n, u128 v, int atom)
{
    switch (n) {
    case 2:
        store_atom_2(p, (uint16_t)v, atom);
        return true;
    case 4:
        store_atom_4(p, (uint32_t)v, atom);
        return true;
    case 8:
        store_atom_8(p, (uint64_t)v, atom);
        return true;
    default:
        return store_atom_16(p, (Int128)v, atom);
    }
}

} // namespace

// Every size at every offset of a 16-byte block and at the page's end,
// with every atomicity field's demand there, on both host feature sets.
TEST(SoftmmuRamAtomicity, LoadsAndStoresOfEverySizeOffsetAndAtomicity)
{
    unsigned saved = cpuinfo;
    // Page alignment makes an offset's low bits equal the address's low bits, so the offsets
    // chosen below fix the alignment that the access routines see.
    alignas(4096) static uint8_t page[4096];
    for (unsigned feat :
         {0u, CPUINFO_ATOMIC_VMOVDQA, CPUINFO_ATOMIC_VMOVDQA | CPUINFO_ATOMIC_VMOVDQU}) {
        // Both flags are cleared before feat is added, so the host's own features do not leak into
        // the round that is meant to have none.
        cpuinfo = (saved & ~(CPUINFO_ATOMIC_VMOVDQA | CPUINFO_ATOMIC_VMOVDQU)) | feat;
        for (int lg = 1; lg <= 4; lg++) {
            int n = 1 << lg;
            std::vector<unsigned> offsets;
            for (unsigned o = 0; o < 32; o++) {
                offsets.push_back(0x100 + o);
            }
            // Nine start offsets, the last of which ends on the page's final byte: for n = 8 they
            // run from 4080 to 4088.
            for (unsigned o = 4096 - n - 8; o <= 4096u - n; o++) {
                offsets.push_back(o);
            }
            for (unsigned off : offsets) {
                for (MemOp field : atom_fields) {
                    void *p = page + off;
                    // The size field of a MemOp is the log2 of the byte count, so lg can be used
                    // as the MemOp directly.
                    int atom = memop_required_atomicity((uintptr_t)p, (MemOp)lg | field, true);
                    for (unsigned i = 0; i < sizeof(page); i++) {
                        // Seven is odd, so 256 consecutive bytes all differ and a load from a
                        // wrong offset shows. Refilling the page also removes the previous round's
                        // store.
                        page[i] = (uint8_t)(i * 7 + off);
                    }
                    u128 want = 0;
                    for (int i = n - 1; i >= 0; i--) {
                        // Built from the highest address down, which leaves page[off] as the least
                        // significant byte, as in a little-endian load.
                        want = (want << 8) | page[off + i];
                    }
                    EXPECT_TRUE(load_n(p, n, atom) == want)
                        << "load " << n << " at " << off << " atom " << atom << " feat " << feat;

                    u128 v = ((u128)0x0123456789abcdefull << 64) | 0xfedcba9876543210ull;
                    uint8_t before[4096];
                    // The whole page is kept, not just the target, so that a store which disturbs
                    // bytes outside its range is caught.
                    memcpy(before, page, sizeof(page));
                    bool done = store_n(p, n, v, atom);
                    if (n == 16 && atom == 4 && (off & 15)) {
                        EXPECT_FALSE(done);
                        EXPECT_EQ(memcmp(before, page, sizeof(page)), 0) << "nothing written";
                        continue;
                    }
                    ASSERT_TRUE(done) << n << " at " << off;
                    for (unsigned i = 0; i < sizeof(page); i++) {
                        uint8_t w =
                            i >= off && i < off + n ? (uint8_t)(v >> (8 * (i - off))) : before[i];
                        ASSERT_EQ(page[i], w)
                            << "store " << n << " at " << off << " atom " << atom << " byte " << i;
                    }
                }
            }
        }
    }
    cpuinfo = saved;
}

// A merge writes only its bytes, however busy the neighbours are.
TEST(SoftmmuRamAtomicity, MergesKeepBytesOtherThreadsWrite)
{
    // The count must be even: each xor then cancels out, and a single toggle lost to a stale
    // write-back would leave 0x5a behind.
    const int rounds = 100000;
    alignas(16) static uint8_t block[16];
    memset(block, 0, sizeof(block));
    std::thread other([&] {
        for (int i = 0; i < rounds; i++) {
            // Bytes 0, 3..7 and 9..15 toggle under locked host instructions.
            asm volatile("lock xorb $0x5a, %0" : "+m"(block[0]) : : "memory", "cc");
            asm volatile("lock xorl $0x5a5a5a5a, %0"
                         : "+m"(*(uint32_t *)(block + 4))
                         :
                         : "memory", "cc");
            // The constant's low byte is zero, so byte 8 keeps its value although the locked
            // instruction covers it; that byte's value is set by the other loop alone.
            asm volatile("lock xorq %1, %0"
                         : "+m"(*(uint64_t *)(block + 8))
                         : "r"(0x5a5a5a5a5a5a5a00ull)
                         : "memory", "cc");
            asm volatile("lock xorb $0x5a, %0" : "+m"(block[3]) : : "memory", "cc");
        }
    });
    for (int i = 0; i < rounds; i++) {
        // Bytes 1 and 2 straddle a 2-byte boundary, so no plain aligned 2-byte store can write
        // them together. The merge has to cover bytes 0 and 3 as well without undoing the other
        // thread's changes to them.
        store_atom_2(block + 1, (uint16_t)i, 1);            // merged into the 4-byte word
        store_whole_le16(block + 8, 1, (Int128)(i & 0xff)); // byte 8, merged into the block
    }
    other.join();
    // An even number of toggles leaves the neighbours as they were.
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[3], 0);
    for (int i = 4; i < 8; i++) {
        EXPECT_EQ(block[i], 0) << i;
    }
    for (int i = 9; i < 16; i++) {
        EXPECT_EQ(block[i], 0) << i;
    }
    // The last round stores 99999, or 0x1869f, whose low 16 bits are 0x869f: byte 1 is 0x9f and
    // byte 2 is 0x86.
    EXPECT_EQ(block[1] | block[2] << 8, (rounds - 1) & 0xffff);
    EXPECT_EQ(block[8], (rounds - 1) & 0xff);
}

TEST(SoftmmuRamAtomicity, PartsOfPageCrossingAccesses)
{
    alignas(16) uint8_t b[32];
    for (int i = 0; i < 32; i++) {
        b[i] = 0x40 + i;
    }
    for (int off = 0; off < 8; off++) {
        // The size limit keeps each part inside one aligned 8-byte word, which the whole-word
        // variants require.
        for (int size = 1; size <= 8 - off; size++) {
            // 0xaa stands for bytes already gathered from an earlier part; new bytes are shifted
            // in below it. Offset 2 with size 3 gives 0xaa424344, and at size 8 the old byte is
            // shifted out entirely.
            uint64_t want = 0xaa;
            for (int i = 0; i < size; i++) {
                want = (want << 8) | b[off + i];
            }
            EXPECT_EQ(do_ld_bytes_beN(b + off, 0xaa, size), want) << off << "/" << size;
            EXPECT_EQ(do_ld_parts_beN(b + off, 0xaa, size), want) << off << "/" << size;
            EXPECT_EQ(do_ld_whole_be8(b + off, 0xaa, size), want) << off << "/" << size;
        }
    }
    // Twelve bytes from offset 3 end at 14, still inside one aligned 16-byte block, and are more
    // than the 8-byte variant can take.
    u128 w16 = (u128)do_ld_whole_be16(b + 3, 0x77, 12);
    u128 want16 = 0x77;
    for (int i = 0; i < 12; i++) {
        want16 = (want16 << 8) | b[3 + i];
    }
    EXPECT_TRUE(w16 == want16);

    typedef uint64_t (*StoreFn)(void *, int, uint64_t);
    for (StoreFn fn : {store_bytes_leN, store_parts_leN, store_whole_le8}) {
        for (int off = 0; off < 8; off++) {
            for (int size = 1; size <= 8 - off; size++) {
                memset(b, 0xee, sizeof(b));
                // The store writes the value's low bytes and returns what is left for the next
                // part. With size 3 it writes 88 77 66 and returns 0x1122334455.
                uint64_t rest = fn(b + off, size, 0x1122334455667788ull);
                for (int i = 0; i < 16; i++) {
                    uint8_t want = i >= off && i < off + size
                                       ? (uint8_t)(0x1122334455667788ull >> (8 * (i - off)))
                                       : 0xee;
                    ASSERT_EQ(b[i], want) << off << "/" << size << " byte " << i;
                }
                // Size 8 is handled apart because shifting a 64-bit value by 64 is undefined in
                // C++.
                EXPECT_EQ(rest, size == 8 ? 0 : 0x1122334455667788ull >> (8 * size));
            }
        }
    }
}

// ---- Device pieces -------------------------------------------------------------------

namespace
{

// A small device memory that records each access it receives, so that tests can check how an
// access was cut up as well as its data.
struct Dev {
    uint8_t bytes[64];
    std::vector<std::pair<unsigned, unsigned>> log; // (offset, size)
    bool fail = false;
};

MemTxResult dev_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size, MemTxAttrs)
{
    Dev *d = static_cast<Dev *>(opaque);
    // Logged before the failure check, so a refused read still appears in the log.
    d->log.push_back({(unsigned)addr, size});
    if (d->fail) {
        // Returns without touching *data, so the zero that a failed load yields has to come from
        // the caller.
        return MEMTX_DECODE_ERROR;
    }
    // Cleared first because memcpy fills just the low size bytes, and the rest must read as zero.
    uint64_t v = 0;
    memcpy(&v, d->bytes + addr, size);
    *data = v;
    return MEMTX_OK;
}

MemTxResult dev_write(void *opaque, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs)
{
    Dev *d = static_cast<Dev *>(opaque);
    d->log.push_back({(unsigned)addr, size});
    memcpy(d->bytes + addr, &data, size);
    return d->fail ? MEMTX_ERROR : MEMTX_OK;
}

// Both the valid and the implemented ranges admit 1 to 8 bytes at any alignment, so the memory
// core has no cause to reject or split an access, and the log shows the soft MMU's own pieces.
const MemoryRegionOps dev_ops = [] {
    MemoryRegionOps o;
    o.read_with_attrs = dev_read;
    o.write_with_attrs = dev_write;
    o.endianness = DEVICE_LITTLE_ENDIAN;
    o.valid.min_access_size = 1;
    o.valid.max_access_size = 8;
    o.valid.unaligned = true;
    o.impl.min_access_size = 1;
    o.impl.max_access_size = 8;
    o.impl.unaligned = true;
    return o;
}();

struct Failure {
    uint64_t addr;
    unsigned size;
    MemTxResult r;
};

void record_failure(void *opaque, uint64_t addr, unsigned size, MemTxResult r)
{
    static_cast<std::vector<Failure> *>(opaque)->push_back({addr, size, r});
}

// The memory tests' set-up without the BZL: these tests choose who holds it.
class SoftmmuDevicePieces : public MemoryTest
{
  protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        // The base set-up leaves the lock held. If this thread kept it while waiting in join, the
        // thread in the lock test could never take it.
        bzl_unlock();
    }
    void TearDown() override
    {
        // The base tear-down expects the lock as its set-up left it, so it is taken back first.
        bzl_lock();
        MemoryTest::TearDown();
    }
};

void init_region(MemoryRegion *mr, Dev *dev, const char *name)
{
    memory_region_init_io(mr, nullptr, &dev_ops, dev, name, sizeof(dev->bytes));
}

struct PieceCase {
    uint64_t addr; // the guest address; the region offset is its low 6 bits
    int size;
    std::vector<std::pair<unsigned, unsigned>> pieces;
};

} // namespace

TEST_F(SoftmmuDevicePieces, SplitByTrailingZerosOfSizeAndAddress)
{
    static Dev dev;
    static MemoryRegion mr;
    static bool init;
    // The region is static and initialised once, so a repeated run in the same process does not
    // initialise a live region again.
    if (!init) {
        init_region(&mr, &dev, "softmmu-dev");
        init = true;
    }
    for (int i = 0; i < 64; i++) {
        dev.bytes[i] = 0x80 + i;
    }
    // Each piece is the lowest set bit of the remaining size or'ed with the current address, at
    // most 8, worked out anew after every piece. Size 6 at offset 6 gives 2; then size 4 at offset
    // 8 gives 4. Size 6 at offset 4 gives 2 three times, because the size limits it first and the
    // address next.
    const PieceCase cases[] = {
        {0x7000 + 8, 8, {{8, 8}}},
        {0x7000 + 4, 8, {{4, 4}, {8, 4}}},
        {0x7000 + 2, 8, {{2, 2}, {4, 2}, {6, 2}, {8, 2}}},
        {0x7000 + 1, 4, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {0x7000 + 6, 6, {{6, 2}, {8, 4}}},
        {0x7000 + 3, 3, {{3, 1}, {4, 2}}},
        {0x7000 + 4, 6, {{4, 2}, {6, 2}, {8, 2}}},
    };
    for (const PieceCase &c : cases) {
        unsigned off = c.addr & 63;
        dev.log.clear();
        uint64_t got =
            int_ld_mmio_beN(&mr, off, MEMTXATTRS_UNSPECIFIED, 0, c.addr, c.size, nullptr, nullptr);
        EXPECT_EQ(dev.log, c.pieces) << "load at " << std::hex << c.addr << " size " << c.size;
        uint64_t want = 0;
        for (int i = 0; i < c.size; i++) {
            want = (want << 8) | dev.bytes[off + i]; // the first piece most significant
        }
        EXPECT_EQ(got, want) << std::hex << c.addr;

        dev.log.clear();
        // Byte i of the value is i + 1, so the device bytes show the order directly. A 6-byte
        // store leaves 0x0807 as the rest.
        uint64_t rest = int_st_mmio_leN(&mr, off, MEMTXATTRS_UNSPECIFIED, 0x0807060504030201ull,
                                        c.addr, c.size, nullptr, nullptr);
        EXPECT_EQ(dev.log, c.pieces) << "store at " << std::hex << c.addr;
        for (int i = 0; i < c.size; i++) {
            EXPECT_EQ(dev.bytes[off + i], i + 1) << "lowest byte first";
        }
        EXPECT_EQ(rest, c.size == 8 ? 0 : 0x0807060504030201ull >> (8 * c.size));
        // The store changed the device, so the pattern is restored for the next row's load.
        for (int i = 0; i < 64; i++) {
            dev.bytes[i] = 0x80 + i;
        }
    }

    // A failing piece is reported and the access goes on: the load yields 0.
    dev.fail = true;
    std::vector<Failure> failures;
    uint64_t got =
        int_ld_mmio_beN(&mr, 4, MEMTXATTRS_UNSPECIFIED, 0, 0x7004, 8, record_failure, &failures);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(failures.size(), 2u);
    // Reports carry the guest address of the piece, not the offset in the region: 0x7004, then
    // 0x7008 after a 4-byte piece.
    EXPECT_EQ(failures[0].addr, 0x7004u);
    EXPECT_EQ(failures[1].addr, 0x7008u);
    EXPECT_EQ(failures[1].size, 4u);
    EXPECT_EQ(failures[0].r, (MemTxResult)MEMTX_DECODE_ERROR);
    dev.fail = false;
}

TEST_F(SoftmmuDevicePieces, TheBigLockOnlyWhenNotHeldAndNotLockFree)
{
    static MemoryRegion locked_mr, lockless_mr;
    static Dev dev;
    static bool init;
    if (!init) {
        init_region(&locked_mr, &dev, "softmmu-locked");
        init_region(&lockless_mr, &dev, "softmmu-lockless");
        memory_region_enable_lockless_io(&lockless_mr);
        init = true;
    }
    // Run on a thread of its own, which holds nothing at first.
    std::thread t([] {
        zuvo_perf_stats_start();
        uint64_t before = zuvo_perf_stats_get_count(ZUVO_PERF_TCG_MMIO_BZL_WAIT);
        // The result says whether this call took the lock, and so whether the caller has to
        // release it. A lock-free region answers false with the lock still free.
        EXPECT_FALSE(cputlb_mmio_bzl_lock(&lockless_mr));
        EXPECT_FALSE(bzl_locked());
        ASSERT_TRUE(cputlb_mmio_bzl_lock(&locked_mr));
        EXPECT_TRUE(bzl_locked());
        // Taking the lock is counted even when no other thread holds it, as here.
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_MMIO_BZL_WAIT), before + 1);
        // Held already: not taken again, not counted.
        EXPECT_FALSE(cputlb_mmio_bzl_lock(&locked_mr));
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_MMIO_BZL_WAIT), before + 1);
        // One release is enough, since the second call did not take the lock again.
        finish_mmio_access();
        EXPECT_FALSE(bzl_locked());
    });
    t.join();
}
