// GuestRPC over backdoor command 30 at register level, on a clock the test
// moves: channel and cookie checks, request and reply chunking, the
// guestinfo requests with their caps, and the idle sweep.
#include "backdoor-fixture.h"

#include "util/host-facts.h"

#include <set>
#include <thread>
#include <string>

namespace
{

constexpr uint32_t M = VMPORT_MAGIC;
constexpr uint32_t kOpen = 0x49435052;
constexpr uint32_t kCookie = 0x80000000;

int64_t fake_now;
int64_t fake_clock()
{
    return fake_now;
}

struct Channel {
    uint32_t id = 0;
    uint32_t esi = 0, edi = 0;
};

class GuestRpcTest : public BackdoorTest
{
  protected:
    void SetUp() override
    {
        BackdoorTest::SetUp();
        fake_now = 1000000000;
        vmport_set_clock(fake_clock);
        vmport_guestinfo_free(port);
    }
    void TearDown() override
    {
        vmport_set_clock(nullptr);
        BackdoorTest::TearDown();
    }

    // One command-30 call with subcommand SUB on channel CH.
    Regs call(uint32_t sub, const Channel &ch, uint32_t ebx = 0, uint32_t edx_low = 0)
    {
        return in({M, ebx, (sub << 16) | 30, (ch.id << 16) | edx_low, ch.esi, ch.edi});
    }
    static uint32_t status(const Regs &r) { return r.ecx >> 16; }

    Channel open(bool cookie = false)
    {
        Regs r = in({M, kOpen | (cookie ? kCookie : 0), 30, 0, 0, 0});
        EXPECT_EQ(status(r), 1u);
        return {r.edx >> 16, r.esi, r.edi};
    }
    // Sends TEXT and returns the reply text.
    std::string rpc(const Channel &ch, const std::string &text)
    {
        EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDSIZE, ch, (uint32_t)text.size())), 1u);
        for (size_t i = 0; i < text.size(); i += 4) {
            uint32_t v = 0;
            for (size_t j = 0; j < 4 && i + j < text.size(); j++) {
                v |= (uint32_t)(uint8_t)text[i + j] << (8 * j);
            }
            EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDPAYLOAD, ch, v)), 1u);
        }
        Regs r = call(VMPORT_GUESTRPC_RECVSIZE, ch);
        if (status(r) != 3) {
            return "<no reply>";
        }
        EXPECT_EQ(r.edx >> 16, 1u);
        std::string reply;
        for (uint32_t n = r.ebx; reply.size() < n;) {
            Regs p = call(VMPORT_GUESTRPC_RECVPAYLOAD, ch);
            EXPECT_EQ(status(p), 1u);
            EXPECT_EQ(p.edx >> 16, 2u);
            for (int j = 0; j < 4 && reply.size() < n; j++) {
                reply.push_back((char)(p.ebx >> (8 * j)));
            }
        }
        return reply;
    }
};

TEST_F(GuestRpcTest, OpenWithAndWithoutCookie)
{
    Regs r = in({M, kOpen, 30, 0x1234, 7, 9});
    EXPECT_EQ(r, (Regs{M, kOpen, 0x1001e, 0x11234, 0, 0}));
    r = in({M, kOpen | kCookie, 30, 0, 0, 0});
    EXPECT_EQ(r.ecx, 0x1001eu);
    EXPECT_EQ(r.edx, 0x20000u);
    uint32_t cookie = r.esi << 16 | r.edi;
    EXPECT_NE(cookie, 0u);
    EXPECT_LE(r.esi, 0xffffu);
    EXPECT_LE(r.edi, 0xffffu);
    EXPECT_EQ(port->guestrpc[1].state.cookie, cookie);
    // Wrong magic.
    r = in({M, 0x49435053, 30, 0x55, 1, 2});
    EXPECT_EQ(r, (Regs{M, 0x49435053, 30, 0x55, 1, 2}));
}

TEST_F(GuestRpcTest, CookiesAreRandomAndUnique)
{
    std::vector<uint32_t> cookies;
    for (int i = 0; i < VMPORT_GUESTRPC_MAX_CHANNELS; i++) {
        Channel ch = open(true);
        EXPECT_EQ(ch.id, (uint32_t)i + 1);
        cookies.push_back(ch.esi << 16 | ch.edi);
    }
    std::set<uint32_t> unique(cookies.begin(), cookies.end());
    EXPECT_EQ(unique.size(), cookies.size());
    EXPECT_EQ(unique.count(0), 0u);
    // Not a counter: sequential cookies would be guessable.
    EXPECT_FALSE(cookies[1] == cookies[0] + 1 && cookies[2] == cookies[1] + 1);
    // All 128 open: the next OPEN fails.
    EXPECT_EQ(in({M, kOpen, 30, 0, 0, 0}).ecx, 30u);
    // Closing one frees its slot for the next OPEN.
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_CLOSE, {5, cookies[4] >> 16, cookies[4] & 0xffff})), 5u);
    EXPECT_EQ(open().id, 5u);
}

// The cookies OPEN hands out on a fresh thread seeded with SEED.
static std::vector<uint32_t> seeded_cookies(VMPortState *port, X86CPU *cpu, const char *seed)
{
    std::vector<uint32_t> cookies;
    std::thread t([&] {
        Error *err = nullptr;
        EXPECT_EQ(zuvo_guest_random_seed_main(seed, &err), 0);
        current_cpu = &cpu->parent_obj;
        vmport_guestrpc_reset_runtime(port);
        for (int i = 0; i < 16; i++) {
            CPUX86State *env = &cpu->env;
            env->regs[R_EAX] = M;
            env->regs[R_EBX] = kOpen | kCookie;
            env->regs[R_ECX] = 30;
            port->func[VMPORT_CMD_MESSAGE](port, 0);
            cookies.push_back((uint32_t)(env->regs[R_ESI] << 16 | env->regs[R_EDI]));
        }
        current_cpu = nullptr;
    });
    t.join();
    return cookies;
}

using GuestRpcDeathTest = GuestRpcTest;

// "-seed" makes the cookies repeatable; the seeded generator is for the
// thread that was seeded, so each run has a thread of its own (in a child
// process, as seeding is once per process for the main thread).
TEST_F(GuestRpcDeathTest, CookiesFollowTheSeed)
{
    EXPECT_EXIT(
        {
            std::vector<uint32_t> a = seeded_cookies(port, cpu, "42");
            std::vector<uint32_t> b = seeded_cookies(port, cpu, "42");
            std::vector<uint32_t> c = seeded_cookies(port, cpu, "43");
            // _exit: the seeded generators of the finished threads are never freed.
            _exit(a == b && a != c ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(GuestRpcTest, ChannelChecks)
{
    Channel plain = open();
    Channel cookie = open(true);
    const uint32_t subs[] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char *what;
        Channel ch;
    };
    const Case cases[] = {
        {"id 0", {0, 0, 0}},
        {"id 129", {129, 0, 0}},
        {"closed channel", {3, 0, 0}},
        {"wrong cookie", {cookie.id, cookie.esi, cookie.edi ^ 1}},
        {"cookie in the wrong halves", {cookie.id, cookie.edi, cookie.esi}},
    };
    for (const Case &c : cases) {
        for (uint32_t sub : subs) {
            SCOPED_TRACE(std::string(c.what) + " subcommand " + std::to_string(sub));
            Regs before = {M, 4, (sub << 16) | 30, (c.ch.id << 16) | 0x77, c.ch.esi, c.ch.edi};
            Regs after = in(before);
            before.ecx = 30;
            EXPECT_EQ(after, before);
        }
    }
    // The cookie channel still works with its own cookie; the plain channel
    // ignores ESI/EDI.
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, cookie)), 1u);
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, {plain.id, 0x1234, 0x5678})), 1u);
    // Subcommand 7 and above fail.
    EXPECT_EQ(status(call(7, plain)), 0u);
    EXPECT_EQ(status(call(0xffff, plain)), 0u);
}

TEST_F(GuestRpcTest, RequestSizesAndChunks)
{
    Channel ch = open();
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDSIZE, ch, 0x10001)), 0u);
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDSIZE, ch, 0x10000)), 1u);
    EXPECT_EQ(port->guestrpc[0].state.request_size, 0x10000u);

    // Size 0 runs the empty request at once.
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDSIZE, ch, 0)), 1u);
    Regs r = call(VMPORT_GUESTRPC_RECVSIZE, ch, 0, 0x4242);
    EXPECT_EQ(r, (Regs{M, 17, 0x3001e, 0x14242, 0, 0}));

    // A 5-byte request: the second chunk stores one byte and runs it.
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDSIZE, ch, 5)), 1u);
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDPAYLOAD, ch, 0x20676f6c)), 1u); // "log "
    EXPECT_EQ(port->guestrpc[0].reply, nullptr);
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDPAYLOAD, ch, 0xffffff78)), 1u); // "x"
    EXPECT_STREQ(port->guestrpc[0].reply, "1 ");
    // Complete: further payload fails until the next SENDSIZE.
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDPAYLOAD, ch, 0)), 0u);

    // Reply chunks: "0 Unknown command" is 17 bytes, the last chunk has one.
    EXPECT_EQ(rpc(ch, "nonsense"), "0 Unknown command");
    call(VMPORT_GUESTRPC_RECVSIZE, ch);
    uint32_t last = 0;
    for (int i = 0; i < 5; i++) {
        last = call(VMPORT_GUESTRPC_RECVPAYLOAD, ch).ebx;
    }
    EXPECT_EQ(last, (uint32_t)'d');
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVPAYLOAD, ch)), 0u);

    // CLOSE answers 5 and the channel is gone.
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_CLOSE, ch)), 5u);
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, ch)), 0u);
}

TEST_F(GuestRpcTest, Requests)
{
    Channel ch = open(true);
    struct Case {
        const char *request;
        const char *reply;
    };
    const Case cases[] = {
        {"info-get guestinfo.never", "0 No value found"},
        {"info-set guestinfo.k value with  blanks ", "1 "},
        {"info-get guestinfo.k", "1 value with  blanks "},
        {"info-set guestinfo.k second", "1 "},
        {"info-get guestinfo.k", "1 second"},
        {"info-get other.key", "0 Unknown command"},
        {"info-get guestinfo.", "0 No value found"},
        {"info-get guestinfo", "0 Unknown command"},
        {"info-set guestinfo.svga.wddm.buildType debug", "1 "},
        {"info-get guestinfo.svga.wddm.buildType", "1 release"},
        {"info-set guestinfo.nokey", "0 Unknown command"},
        {"info-set  guestinfo.k v", "0 Unknown command"},
        {"info-set other.key v", "0 Unknown command"},
        {"info-get guestinfo.K", "0 No value found"},
        {"log hello", "1 "},
        {"log", "0 Unknown command"},
        {"tools.capability.statechange", "0 Unknown command"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(rpc(ch, c.request), c.reply);
    }
}

TEST_F(GuestRpcTest, GuestinfoIsCapped)
{
    Channel ch = open();
    for (int i = 0; i < VMPORT_GUESTINFO_MAX_KEYS; i++) {
        ASSERT_EQ(rpc(ch, "info-set guestinfo.k" + std::to_string(i) + " v"), "1 ") << i;
    }
    EXPECT_EQ(rpc(ch, "info-set guestinfo.one.more v"), "0 Too many guestinfo keys");
    EXPECT_EQ(rpc(ch, "info-get guestinfo.one.more"), "0 No value found");
    // Replacing a key at the cap is still allowed.
    EXPECT_EQ(rpc(ch, "info-set guestinfo.k7 new"), "1 ");
    EXPECT_EQ(rpc(ch, "info-get guestinfo.k7"), "1 new");

    vmport_guestinfo_free(port);
    std::string big(60000, 'x');
    int stored = 0;
    std::string reply;
    for (; stored < 40; stored++) {
        reply = rpc(ch, "info-set guestinfo.b" + std::to_string(stored) + " " + big);
        if (reply != "1 ") {
            break;
        }
    }
    EXPECT_EQ(reply, "0 guestinfo table full");
    EXPECT_EQ(stored, 17); // 17 x 60013 bytes fit in 1 MiB, 18 do not
    EXPECT_LE(port->guestinfo_bytes, (size_t)VMPORT_GUESTINFO_MAX_BYTES);
    // Shrinking an entry makes room again.
    EXPECT_EQ(rpc(ch, "info-set guestinfo.b0 small"), "1 ");
    EXPECT_EQ(rpc(ch, "info-set guestinfo.b17 " + big), "1 ");
}

TEST_F(GuestRpcTest, IdleChannelsAreSwept)
{
    Channel a = open(true);
    Channel b = open();
    // A rejected call (wrong cookie) does not count as activity.
    fake_now += 79000000;
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, {a.id, a.esi, a.edi ^ 1})), 0u);
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, b)), 1u);
    fake_now += 999999; // a: 79,999,999 us idle, kept
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, b)), 1u);
    EXPECT_TRUE(port->guestrpc[a.id - 1].state.open);
    fake_now += 1; // 80 s: the next call of any channel closes it
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, b)), 1u);
    EXPECT_FALSE(port->guestrpc[a.id - 1].state.open);
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, a)), 0u);
    // A failed subcommand after a passed check still refreshes the time.
    fake_now += 79999999;
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_SENDPAYLOAD, b)), 0u);
    fake_now += 79999999;
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, b)), 1u);
    // Reset closes everything.
    device_cold_reset(DEVICE(port));
    EXPECT_EQ(status(call(VMPORT_GUESTRPC_RECVSTATUS, b)), 0u);
}

TEST(GuestRpcFormat, DebugLinesEscapeControlBytes)
{
    struct Case {
        std::string msg;
        const char *line;
    };
    const Case cases[] = {
        {"plain text", "p: plain text"},
        {"a\nb\rc\td", "p: a\\nb\\rc\\td"},
        {std::string("\x01\x1f\x7f", 3), "p: \\x01\\x1f\\x7f"},
        {std::string("nul\0x", 5), "p: nul\\x00x"},
        {"\xc3\xa9\x80\xff", "p: \xc3\xa9\x80\xff"},
    };
    for (const Case &c : cases) {
        GString *s = g_string_new(nullptr);
        vmport_guestrpc_format_line(s, "p: ", reinterpret_cast<const uint8_t *>(c.msg.data()),
                                    c.msg.size());
        EXPECT_STREQ(s->str, c.line);
        g_string_free(s, true);
    }
}

} // namespace
