// The guest atomic helpers' host side: every member of the list against a
// byte-level reference model, the edge cases of the helpers' contract, and
// members racing the host's own locked instructions on the same bytes from
// several threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accel/tcg/atomic-core.h"
#include "exec/atomic-helpers.h"

namespace
{

typedef unsigned __int128 u128;

// One row of the member table. SIZE is in bytes, BE is the guest byte order, and CX marks the
// compare-exchanges, whose B is the new value; the other rows ignore B.
struct Member {
    std::string name;
    unsigned size;
    bool be;
    bool cx;
    // Runs the member on P; the result zero-extended, the old value in OLD.
    u128 (*run)(void *p, u128 a, u128 b, u128 *old);
};

// The stringized name and suffix give the spelling that reference() takes apart again. The result
// passes through T's unsigned type before widening, so a negative 32-bit value such as 0xffffff80
// stays that in the u128 instead of filling the upper bits with ones.
#define ROW_CX(NAME, SUF, SIZE, BSW, T)                                                            \
    {#NAME #SUF, 1u << SIZE, BSW, true, [](void *p, u128 a, u128 b, u128 *old) -> u128 {           \
         atomic_core::HostType<1u << SIZE>::U o;                                                   \
         T r = atomic_core::member_cmpxchg<1u << SIZE, BSW, T>(p, (T)a, (T)b, &o);                 \
         *old = o;                                                                                 \
         return (u128)(std::make_unsigned_t<T>)r;                                                  \
     }},
#define ROW_OP(NAME, SUF, SIZE, BSW, T)                                                            \
    {#NAME #SUF, 1u << SIZE, BSW, false, [](void *p, u128 a, u128, u128 *old) -> u128 {            \
         atomic_core::HostType<1u << SIZE>::U o;                                                   \
         T r = atomic_core::member<ATOMIC_CORE_OP_##NAME, 1u << SIZE, BSW, T>(p, (T)a, &o);        \
         *old = o;                                                                                 \
         return (u128)(std::make_unsigned_t<T>)r;                                                  \
     }},
const Member members[] = {ATOMIC_HELPER_LIST(ROW_CX, ROW_OP)};
#undef ROW_CX
#undef ROW_OP

// Looks a member up by its full name. An unknown name records a non-fatal failure and yields the
// first row, so the caller still gets a valid reference and the test runs on.
const Member &member(const std::string &name)
{
    for (const Member &m : members) {
        if (m.name == name) {
            return m;
        }
    }
    ADD_FAILURE() << "no member " << name;
    return members[0];
}

u128 mask_of(unsigned n)
{
    // Sixteen bytes need their own case because shifting a 128-bit value by 128 is undefined.
    return n == 16 ? ~(u128)0 : (((u128)1 << (8 * n)) - 1);
}

// Assembles the guest value one byte at a time, independent of host byte order: {0x12, 0x34} reads
// as 0x1234 big-endian and 0x3412 little-endian.
u128 read_guest(const uint8_t *p, unsigned n, bool be)
{
    u128 v = 0;
    for (unsigned i = 0; i < n; i++) {
        v |= (u128)p[be ? n - 1 - i : i] << (8 * i);
    }
    return v;
}

void write_guest(uint8_t *p, u128 v, unsigned n, bool be)
{
    for (unsigned i = 0; i < n; i++) {
        p[be ? n - 1 - i : i] = (uint8_t)(v >> (8 * i));
    }
}

// Moves the value's sign bit up to bit 127, then shifts back arithmetically. For one byte the
// shift is 120, so 0x80 becomes -128; for 16 bytes it is 0.
__int128 sext(u128 v, unsigned n)
{
    unsigned sh = 128 - 8 * n;
    return (__int128)(v << sh) >> sh;
}

// What the member named NAME leaves in memory and returns, from first
// principles; OLD is the guest value before, A and B the operand(s).
u128 reference(const std::string &name, unsigned n, u128 old, u128 a, u128 b, u128 *mem)
{
    u128 m = mask_of(n);
    a &= m;
    b &= m;
    // The name without the byte order and the size letter.
    std::string op = name;
    // "fetch_addw_be" loses "_be" here and "w" below, leaving "fetch_add". One-byte names such as
    // "fetch_sminb" carry no order suffix and lose only the letter.
    if (op.size() > 3 && op[op.size() - 3] == '_') {
        op.resize(op.size() - 3);
    }
    op.pop_back();
    // A trailing "_fetch" means the new value is returned, a leading "fetch_" the old one; both
    // come off, so "add_fetch" and "fetch_add" share the base "add".
    bool fetch_new = op.size() > 6 && op.compare(op.size() - 6, 6, "_fetch") == 0;
    std::string base = fetch_new ? op.substr(0, op.size() - 6) : op;
    if (base.rfind("fetch_", 0) == 0) {
        base = base.substr(6);
    }
    u128 nv;
    if (base == "cmpxchg") {
        nv = old == a ? b : old;
    } else if (base == "xchg") {
        nv = a;
    } else if (base == "add") {
        nv = (old + a) & m;
    } else if (base == "rsub") {
        nv = (a - old) & m;
    } else if (base == "and") {
        nv = old & a;
    } else if (base == "or") {
        nv = old | a;
    } else if (base == "xor") {
        nv = old ^ a;
    } else if (base == "smin") {
        nv = sext(old, n) < sext(a, n) ? old : a;
    } else if (base == "umin") {
        nv = old < a ? old : a;
    } else if (base == "smax") {
        nv = sext(old, n) > sext(a, n) ? old : a;
    } else {
        // Every base not matched above is modelled as umax, so a new operation in the list needs
        // its own branch before this one.
        nv = old > a ? old : a;
    }
    *mem = nv;
    u128 r = fetch_new ? nv : old;
    // Results narrower than four bytes are returned in 32 bits. Signed min and max sign-extend to
    // that width, so an old byte of 0x80 comes back as 0xffffff80; the other operations
    // zero-extend and give 0x80.
    unsigned width = n <= 4 ? 4 : n;
    if (base == "smin" || base == "smax") {
        r = (u128)sext(r, n) & mask_of(width);
    }
    return r;
}

// Scales a loop count by the environment variable, if set: a base of 20000 with "5" gives 100000
// rounds.
unsigned stress_rounds(unsigned base)
{
    const char *s = getenv("ZUVO_SOFTMMU_STRESS");
    return s ? base * (unsigned)atoi(s) : base;
}

} // namespace

TEST(SoftmmuAtomicHelpers, EveryMemberAgreesWithTheReferenceModel)
{
    // Pins the length of the helper list, so adding or removing a member must be matched here.
    ASSERT_EQ(ARRAY_SIZE(members), 141u);
    // The fixed seed makes each run use the same data, so a reported round can be reproduced.
    std::mt19937_64 rng(27);
    const uint64_t edges[] = {0,          1,          0x7f,       0x80,
                              0xff,       0x7fff,     0x8000,     0xffff,
                              0x7fffffff, 0x80000000, 0xffffffff, 0x8000000000000000ull,
                              ~0ull};
    for (const Member &mb : members) {
        for (int round = 0; round < 40; round++) {
            alignas(16) uint8_t buf[16];
            u128 a = ((u128)rng() << 64) | rng(), b = ((u128)rng() << 64) | rng();
            for (uint8_t &x : buf) {
                x = (uint8_t)rng();
            }
            // The first 13 rounds use edge values. Odd rounds repeat the edge in the upper half of
            // A, and the step of 5 pairs it with another edge in memory: round 1 has 1 as operand
            // and 0x7fff in the low bytes. As 5 and 13 share no factor, each edge also appears
            // once in memory.
            if (round < (int)ARRAY_SIZE(edges)) {
                a = edges[round] | (round & 1 ? (u128)edges[round] << 64 : 0);
                memcpy(buf, &edges[(round * 5) % ARRAY_SIZE(edges)], 8);
            }
            // This must follow the edge setup, which rewrites both A and the buffer. Without it a
            // wide compare would almost never match and the store would go untested.
            if (mb.cx && round % 2 == 0) {
                a = read_guest(buf, mb.size, mb.be); // a compare that matches
            }
            u128 old = read_guest(buf, mb.size, mb.be), want_mem;
            u128 want = reference(mb.name, mb.size, old, a, b, &want_mem);
            // The expectation covers all 16 bytes, so a member that writes beyond its own size
            // fails the comparison as well.
            uint8_t expect_buf[16];
            memcpy(expect_buf, buf, 16);
            write_guest(expect_buf, want_mem, mb.size, mb.be);

            u128 got_old;
            u128 got = mb.run(buf, a, b, &got_old);
            EXPECT_TRUE(got == want) << mb.name << " round " << round;
            EXPECT_TRUE(got_old == old) << mb.name << " round " << round;
            EXPECT_EQ(memcmp(buf, expect_buf, 16), 0) << mb.name << " round " << round;
        }
    }
}

namespace
{

// One hand-computed case: bytes in memory order before and after, operands as guest values, and
// the zero-extended result. For fetch_rsubl_le, memory 5 and operand 2 give 2 - 5 = 0xfffffffd,
// stored as fd ff ff ff, while 5 is returned.
struct EdgeCase {
    const char *member;
    std::vector<uint8_t> mem;
    u128 a, b;
    std::vector<uint8_t> want_mem;
    u128 want;
};

} // namespace

TEST(SoftmmuAtomicHelpers, ContractEdgeCases)
{
    std::vector<uint8_t> rev16(16), seq16(16), op16(16);
    for (int i = 0; i < 16; i++) {
        seq16[i] = 0x10 + i;
        op16[i] = 0xe0 + i;
        rev16[i] = 0xe0 + 15 - i;
    }
    // The operand of xchgo_be as a guest value: its 16 bytes in memory order
    // are op16 reversed... the value whose big-endian image is rev16.
    u128 op_value = read_guest(rev16.data(), 16, true);
    const EdgeCase cases[] = {
        {"fetch_addw_be", {0x12, 0x34}, 1, 0, {0x12, 0x35}, 0x1234},
        {"fetch_sminb", {0x80}, 1, 0, {0x80}, 0xffffff80},
        {"fetch_uminb", {0x80}, 1, 0, {0x01}, 0x80},
        {"fetch_rsubw_be", {0x00, 0x01}, 0, 0, {0xff, 0xff}, 0x0001},
        {"fetch_rsubl_le", {5, 0, 0, 0}, 2, 0, {0xfd, 0xff, 0xff, 0xff}, 5},
        {"cmpxchgw_be", {0x12, 0x34}, 0x1234, 0xabcd, {0xab, 0xcd}, 0x1234},
        {"cmpxchgl_le", {1, 2, 3, 4}, 0x5555, 0x6666, {1, 2, 3, 4}, 0x04030201},
        {"add_fetchl_le", {0xff, 0xff, 0xff, 0x7f}, 2, 0, {1, 0, 0, 0x80}, 0x80000001},
        {"fetch_smaxw_le", {0x00, 0x80}, 5, 0, {5, 0}, 0xffff8000},
        {"umax_fetchq_be", {0, 0, 0, 0, 0, 0, 0, 9}, 7, 0, {0, 0, 0, 0, 0, 0, 0, 9}, 9},
        {"xchgo_be", seq16, op_value, 0, rev16, read_guest(seq16.data(), 16, true)},
    };
    for (const EdgeCase &c : cases) {
        const Member &mb = member(c.member);
        alignas(16) uint8_t buf[16] = {};
        memcpy(buf, c.mem.data(), c.mem.size());
        u128 old;
        u128 got = mb.run(buf, c.a, c.b, &old);
        EXPECT_TRUE(got == c.want) << c.member;
        EXPECT_EQ(memcmp(buf, c.want_mem.data(), c.want_mem.size()), 0) << c.member;
    }
    // xchgo_be returns the 16 old bytes reversed (as a little-endian value).
    alignas(16) uint8_t buf[16];
    memcpy(buf, seq16.data(), 16);
    u128 old;
    u128 got = member("xchgo_be").run(buf, op_value, 0, &old);
    uint8_t got_bytes[16];
    memcpy(got_bytes, &got, 16);
    // The first byte in memory is the most significant of a big-endian value, so it lands last in
    // the little-endian host image: got_bytes[0] is seq16[15], 0x1f.
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(got_bytes[i], seq16[15 - i]) << "byte " << i;
    }
}

// ---- Racing the host's locked instructions ----------------------------------------------

namespace
{

void host_lock_add32(uint32_t *p, uint32_t v)
{
    asm volatile("lock addl %1, %0" : "+m"(*p) : "ir"(v) : "memory", "cc");
}
void host_lock_or32(uint32_t *p, uint32_t v)
{
    asm volatile("lock orl %1, %0" : "+m"(*p) : "ir"(v) : "memory", "cc");
}
void host_lock_and32(uint32_t *p, uint32_t v)
{
    asm volatile("lock andl %1, %0" : "+m"(*p) : "ir"(v) : "memory", "cc");
}
// The instruction leaves the value found in memory in AX when the compare fails and AX unchanged
// when it succeeds. Either way the old value is returned, and a result equal to EXPECT means the
// store took place.
uint16_t host_cmpxchg16(uint16_t *p, uint16_t expect, uint16_t desired)
{
    asm volatile("lock cmpxchgw %2, %1" : "+a"(expect), "+m"(*p) : "r"(desired) : "memory", "cc");
    return expect;
}
uint64_t host_xchg64(uint64_t *p, uint64_t v)
{
    // An xchg with a memory operand is locked without a prefix.
    asm volatile("xchgq %0, %1" : "+r"(v), "+m"(*p) : : "memory");
    return v;
}
// RDX:RAX holds the expected value and RCX:RBX the new one. The instruction faults unless P is
// 16-byte aligned, hence the alignas(16) on the shared variables.
u128 host_cmpxchg16b(u128 *p, u128 expect, u128 desired)
{
    uint64_t lo = (uint64_t)expect, hi = (uint64_t)(expect >> 64);
    asm volatile("lock cmpxchg16b %2"
                 : "+a"(lo), "+d"(hi), "+m"(*p)
                 : "b"((uint64_t)desired), "c"((uint64_t)(desired >> 64))
                 : "memory", "cc");
    return ((u128)hi << 64) | lo;
}

// The host's 16-byte read-modify-write: a compare-exchange loop; the old value.
template <typename F> u128 host_update_wide(u128 *p, F next)
{
    // Zero is only a first guess. A failed exchange returns the current 16 bytes atomically, so no
    // separate wide load is needed. NEXT may run several times per update and must depend on its
    // argument alone.
    u128 seen = 0;
    for (;;) {
        u128 got = host_cmpxchg16b(p, seen, next(seen));
        if (got == seen) {
            return seen;
        }
        seen = got;
    }
}

// Runs BODY(0) to BODY(N - 1) on their own threads and joins them all before returning. The
// callers rely on this: their bodies capture locals by reference, and the totals are read
// afterwards without atomics.
template <typename F> void run_threads(int n, F body)
{
    std::vector<std::thread> t;
    for (int i = 0; i < n; i++) {
        t.emplace_back(body, i);
    }
    for (std::thread &x : t) {
        x.join();
    }
}

} // namespace

TEST(SoftmmuAtomicHelpers, AddsAgainstLockedHostAddsReachExactTotals)
{
    const unsigned n = stress_rounds(20000);
    alignas(16) uint32_t word = 0;
    alignas(16) uint16_t be_counter = 0;
    // Odd threads use host instructions and even ones the members, on the same bytes. A member
    // whose read and write were not one atomic step would lose additions and leave the totals
    // short.
    run_threads(8, [&](int t) {
        for (unsigned i = 0; i < n; i++) {
            u128 old;
            if (t & 1) {
                host_lock_add32(&word, 3);
                // A big-endian increment by the host's own compare-exchange.
                uint16_t seen = __atomic_load_n(&be_counter, __ATOMIC_RELAXED);
                for (;;) {
                    // Swaps to the guest value, adds one and swaps back; the sum is cut to 16
                    // bits, so 0xffff wraps to 0.
                    uint16_t next = __builtin_bswap16(__builtin_bswap16(seen) + 1);
                    uint16_t got = host_cmpxchg16(&be_counter, seen, next);
                    if (got == seen) {
                        break;
                    }
                    seen = got;
                }
            } else {
                member("fetch_addl_le").run(&word, 3, 0, &old);
                member(t & 2 ? "fetch_addw_be" : "add_fetchw_be").run(&be_counter, 1, 0, &old);
            }
        }
    });
    EXPECT_EQ(word, 8u * 3 * n);
    // The 16-bit counter wraps: with n = 20000 the 160000 increments leave 28928.
    EXPECT_EQ(__builtin_bswap16(be_counter), (uint16_t)(8 * n));
}

TEST(SoftmmuAtomicHelpers, LoopMembersKeepOtherThreadsBits)
{
    const unsigned n = stress_rounds(20000);
    alignas(16) uint32_t word = 0;
    alignas(16) u128 wide = 0;
    run_threads(8, [&](int t) {
        // Each thread owns one bit in each variable, bits 1, 5, ... 29 of the word and 3, 19, ...
        // 115 of the wide value, so a thread only ever changes its own.
        uint32_t bit = 1u << (t * 4 + 1);
        u128 wbit = (u128)1 << (t * 16 + 3);
        for (unsigned i = 0; i < n; i++) {
            u128 old;
            if (t & 1) {
                host_lock_or32(&word, bit);
                host_lock_and32(&word, ~bit);
                // The host's 16-byte or and and, as compare-exchange loops.
                host_update_wide(&wide, [wbit](u128 v) { return v | wbit; });
                host_update_wide(&wide, [wbit](u128 v) { return v & ~wbit; });
            } else {
                // The big-endian members get byte-swapped operands, so they touch the same host
                // bit as the little-endian ones. Thread 0 clears bit 1 by passing 0xfdffffff, the
                // swap of 0xfffffffd.
                member(t & 2 ? "fetch_orl_be" : "or_fetchl_le")
                    .run(&word, t & 2 ? __builtin_bswap32(bit) : bit, 0, &old);
                member(t & 2 ? "fetch_andl_le" : "and_fetchl_be")
                    .run(&word, t & 2 ? ~bit : __builtin_bswap32(~bit), 0, &old);
                member("fetch_oro_le").run(&wide, wbit, 0, &old);
                member("fetch_ando_le").run(&wide, ~wbit, 0, &old);
            }
        }
        // Sets the thread's bit one last time, so the word must end as 0x22222222. wbit is no
        // longer needed and just receives the old value.
        member("fetch_orl_le").run(&word, bit, 0, &wbit);
    });
    uint32_t all = 0;
    for (int t = 0; t < 8; t++) {
        all |= 1u << (t * 4 + 1);
    }
    EXPECT_EQ(word, all);
    EXPECT_TRUE(wide == 0) << "every 16-byte bit cleared again";
}

// Exchanges conserve values: every token put in comes out exactly once.
TEST(SoftmmuAtomicHelpers, ExchangesAgainstHostExchangesConserveTokens)
{
    const unsigned n = stress_rounds(10000);
    alignas(16) uint64_t cell = 0;
    alignas(16) u128 wide = 0;
    // Sized before the threads start; each thread then appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<uint64_t>> seen(8);
    std::vector<std::vector<u128>> seen_wide(8);
    run_threads(8, [&](int t) {
        for (unsigned i = 1; i <= n; i++) {
            // Thread number above, round below, starting at 1 so that no token equals the initial
            // 0. The wide token pairs it with its complement, which exposes a 16-byte exchange
            // torn into halves of two different tokens.
            uint64_t token = ((uint64_t)t << 32) | i;
            u128 wtoken = ((u128)token << 64) | ~token;
            u128 old;
            if (t & 1) {
                seen[t].push_back(host_xchg64(&cell, token));
                seen_wide[t].push_back(host_update_wide(&wide, [wtoken](u128) { return wtoken; }));
            } else {
                // The cell holds tokens in host order throughout. The big-endian member therefore
                // gets a swapped operand, and its result is swapped back before it is recorded.
                seen[t].push_back(
                    (uint64_t)member(t & 2 ? "xchgq_le" : "xchgq_be")
                        .run(&cell, t & 2 ? token : __builtin_bswap64(token), 0, &old));
                if (!(t & 2)) {
                    seen[t].back() = __builtin_bswap64(seen[t].back());
                }
                seen_wide[t].push_back(member("xchgo_le").run(&wide, wtoken, 0, &old));
            }
        }
    });
    // The token left in the cell was never handed out, so it joins the collected ones: 8 * n
    // tokens plus the initial 0.
    std::vector<uint64_t> all = {cell};
    std::vector<u128> all_wide = {wide};
    for (int t = 0; t < 8; t++) {
        all.insert(all.end(), seen[t].begin(), seen[t].end());
        all_wide.insert(all_wide.end(), seen_wide[t].begin(), seen_wide[t].end());
    }
    std::sort(all.begin(), all.end());
    std::sort(all_wide.begin(), all_wide.end());
    ASSERT_EQ(all.size(), 8u * n + 1);
    EXPECT_EQ(all[0], 0u) << "the initial value came out";
    EXPECT_TRUE(all_wide[0] == 0);
    // Sorting orders tokens by thread, then round, the order these loops produce. The wide ones
    // sort alike because the token is their upper half.
    size_t k = 1;
    for (int t = 0; t < 8; t++) {
        for (unsigned i = 1; i <= n; i++, k++) {
            uint64_t token = ((uint64_t)t << 32) | i;
            ASSERT_EQ(all[k], token) << "8-byte token lost or duplicated";
            ASSERT_TRUE(all_wide[k] == (((u128)token << 64) | ~token)) << "16-byte token";
        }
    }
}

TEST(SoftmmuAtomicHelpers, CompareExchangeIncrementsAgainstHostCompareExchange)
{
    const unsigned n = stress_rounds(10000);
    alignas(16) uint16_t counter = 0;
    alignas(16) u128 wide = 0;
    run_threads(8, [&](int t) {
        for (unsigned i = 0; i < n; i++) {
            u128 old;
            if (t & 1) {
                uint16_t cur = __atomic_load_n(&counter, __ATOMIC_RELAXED);
                while (host_cmpxchg16(&counter, cur, cur + 1) != cur) {
                    cur = __atomic_load_n(&counter, __ATOMIC_RELAXED);
                }
                host_update_wide(&wide, [](u128 v) { return v + 1; });
            } else {
                u128 cur = 0;
                for (;;) {
                    // The returned old value decides success and otherwise serves as the next
                    // guess. At 0xffff the new value passed is 0x10000, of which the member stores
                    // the low 16 bits, 0.
                    u128 got = member("cmpxchgw_le").run(&counter, cur, cur + 1, &old);
                    if (got == cur) {
                        break;
                    }
                    cur = got;
                }
                // Big-endian 16-byte compare-exchange of a little-endian count.
                u128 w = 0;
                auto rev = [](u128 v) { return atomic_core::swap(v); };
                for (;;) {
                    u128 got = member("cmpxchgo_be").run(&wide, rev(w), rev(w + 1), &old);
                    if (rev(got) == w) {
                        break;
                    }
                    w = rev(got);
                }
            }
        }
    });
    // The 16-bit count wraps, 80000 to 14464 for n = 10000, while the wide one holds the full
    // total.
    EXPECT_EQ(counter, (uint16_t)(8 * n));
    EXPECT_TRUE(wide == 8u * n);
}
