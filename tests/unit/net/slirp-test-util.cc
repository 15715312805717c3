#include "slirp-test-util.h"
#include "chardev/char.h"
#include "net/checksum.h"
#include "util/config-file.h"
#include "util/module.h"
#include "net/net-config.h"
#include "net/slirp.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/timer.h"
#include "zobject/json-parser.h"
#include "zapi/zapi-commands-net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// ---- child programs ----

PipeChild::PipeChild(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    GPid pid = 0;
    GError *err = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, &in_, &out_, nullptr, &err)) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << err->message;
        g_error_free(err);
        return;
    }
    child_ = ZuvoTestChild(pid);
    signal(SIGPIPE, SIG_IGN);
}

PipeChild::~PipeChild()
{
    close_input();
    if (out_ >= 0) {
        close(out_);
    }
}

void PipeChild::write(const std::string &text)
{
    size_t off = 0;
    while (in_ >= 0 && off < text.size()) {
        ssize_t n = ::write(in_, text.data() + off, text.size() - off);
        if (n <= 0) {
            ADD_FAILURE() << "helper input closed";
            return;
        }
        off += (size_t)n;
    }
}

void PipeChild::close_input()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// Reads what OUT_ has within MS milliseconds; false at its end.
static bool read_some(int fd, std::string &into, int ms)
{
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, ms) <= 0) {
        return true;
    }
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
        return false;
    }
    into.append(buf, (size_t)n);
    return true;
}

std::string PipeChild::read_line(int seconds)
{
    int64_t deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (out_ >= 0) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        int64_t left = deadline - g_get_monotonic_time();
        if (left <= 0 || !read_some(out_, buffered_, (int)(left / 1000) + 1)) {
            break;
        }
    }
    return "";
}

std::string PipeChild::read_available(int seconds)
{
    int64_t deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (out_ >= 0 && g_get_monotonic_time() < deadline) {
        if (!read_some(out_, buffered_, 20)) {
            break;
        }
    }
    return std::exchange(buffered_, "");
}

Scapy::Scapy()
    : child_({"/usr/bin/python3", zuvo_test_source_path("tests/unit/net/slirp-frames.py")})
{
}

static Bytes from_hex(const std::string &hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return b;
}

static std::string to_hex(const Bytes &b)
{
    std::string s;
    char buf[3];
    for (uint8_t v : b) {
        snprintf(buf, sizeof(buf), "%02x", v);
        s += buf;
    }
    return s;
}

Bytes Scapy::build(const std::string &command)
{
    child_.write(command + "\n");
    std::string line = child_.read_line();
    EXPECT_FALSE(line.empty()) << "the frame helper needs python3-scapy (" << command << ")";
    return from_hex(line);
}

ZDict *Scapy::decode(const Bytes &frame)
{
    child_.write("decode " + to_hex(frame) + "\n");
    std::string line = child_.read_line();
    ZDict *d = zobject_to(ZDict, zobject_from_json(line.c_str(), nullptr));
    EXPECT_NE(d, nullptr) << "undecodable helper answer: " << line;
    return d;
}

std::unique_ptr<PipeChild> start_python(const std::string &source,
                                        const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", source};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<PipeChild>(argv);
}

// ---- frames ----

static void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void put32(uint8_t *p, uint32_t v)
{
    put16(p, (uint16_t)(v >> 16));
    put16(p + 2, (uint16_t)v);
}

static uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)get16(p) << 16 | get16(p + 2);
}

static const uint8_t GUEST_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
static const uint8_t GATEWAY_MAC[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};

uint32_t ip_of(const char *dotted)
{
    struct in_addr a;
    EXPECT_EQ(inet_aton(dotted, &a), 1) << dotted;
    return a.s_addr;
}

Bytes tcp_frame(uint32_t src_ip, uint32_t dst_ip, uint16_t sport, uint16_t dport, uint32_t seq,
                uint32_t ack, uint8_t flags, const uint8_t *payload, size_t len)
{
    // A SYN carries an MSS option of 1460.
    size_t tcp_hdr = (flags & TCP_SYN) ? 24 : 20;
    size_t ip_len = 20 + tcp_hdr + len;
    Bytes f(14 + ip_len, 0);
    memcpy(&f[0], GATEWAY_MAC, 6);
    memcpy(&f[6], GUEST_MAC, 6);
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, (uint16_t)ip_len);
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, &src_ip, 4);
    memcpy(ip + 16, &dst_ip, 4);
    uint8_t *tcp = ip + 20;
    put16(tcp, sport);
    put16(tcp + 2, dport);
    put32(tcp + 4, seq);
    put32(tcp + 8, ack);
    tcp[12] = (uint8_t)((tcp_hdr / 4) << 4);
    tcp[13] = flags;
    put16(tcp + 14, 65535);
    if (flags & TCP_SYN) {
        tcp[20] = 2;
        tcp[21] = 4;
        put16(tcp + 22, 1460);
    }
    if (len) {
        memcpy(tcp + tcp_hdr, payload, len);
    }
    net_checksum_calculate(f.data(), (int)f.size(), CSUM_IP | CSUM_TCP);
    return f;
}

// ---- the fixture ----

static ZUVOTimer *pump_tick;

void SlirpTest::SetUp()
{
    NetTest::SetUp();
    static bool opts_ready = [] {
        module_call_init(MODULE_INIT_ZOM);
        zuvo_add_opts(&zuvo_chardev_opts);
        return true;
    }();
    (void)opts_ready;
    // The main loop gives the lock up while it waits.
    bzl_lock();
    cpu_enable_ticks();
    // Bounds each wait, so that a pump re-checks its condition (which may
    // wait on a child's pipe the loop does not watch).
    pump_tick = timer_new_ms(
        ZUVO_CLOCK_REALTIME, [](void *) {}, nullptr);
}

void SlirpTest::TearDown()
{
    conns.clear();
    timer_free(pump_tick);
    pump_tick = nullptr;
    cpu_disable_ticks();
    NetTest::TearDown();
    bzl_unlock();
}

NetClientState *SlirpTest::user(const char *text, Error **err)
{
    // The "-netdev" group as start-up registers it: any option, checked
    // by the back end's schema.
    static ZuvoOptsList netdev_opts = {
        .name = "netdev",
        .implied_opt_name = "type",
        .head = ZTAILQ_HEAD_INITIALIZER(netdev_opts.head),
        .desc = {{}},
    };
    ZuvoOpts *opts = zuvo_opts_parse(&netdev_opts, text, true, err);
    if (!opts) {
        return nullptr;
    }
    const char *id = zuvo_opts_id(opts);
    std::string name = id ? id : "";
    int ret = netdev_add(opts, err);
    zuvo_opts_del(opts);
    return ret < 0 ? nullptr : zuvo_find_netdev(name.c_str());
}

TestNic *SlirpTest::attach_nic(NetClientState *backend)
{
    TestNic *n = nic("nic0", backend);
    // An ARP request from the guest teaches the stack the guest's MAC
    // address, so that its first frames to the guest are not ARP requests.
    Bytes arp(42, 0);
    memset(&arp[0], 0xff, 6);
    memcpy(&arp[6], GUEST_MAC, 6);
    const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    memcpy(&arp[12], head, sizeof(head));
    memcpy(&arp[22], GUEST_MAC, 6);
    uint32_t guest = ip_of(GUEST_IP), gateway = ip_of("10.0.2.2");
    memcpy(&arp[28], &guest, 4);
    memcpy(&arp[38], &gateway, 4);
    send(n, arp);
    EXPECT_EQ(n->rec.frames.size(), 1u) << "the gateway did not answer ARP";
    n->rec.frames.clear();
    return n;
}

void SlirpTest::send(TestNic *n, const Bytes &frame)
{
    zuvo_send_packet(n->nc(), frame.data(), (int)frame.size());
    // The stack's answer, when it has one at once, is at the NIC on return.
    NetClientState *peer = n->nc()->peer;
    if (peer && peer->info->type == NET_CLIENT_DRIVER_USER && peer->info != &test_backend_info) {
        net_slirp_quiesce(peer);
    }
}

bool SlirpTest::pump(const std::function<bool()> &done, int seconds)
{
    int64_t deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) {
            return done();
        }
        // The stack's thread hands frames to the NIC without waking the loop.
        timer_mod(pump_tick, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + 2);
        main_loop_wait(false);
    }
    return true;
}

GuestTcp *SlirpTest::connect(TestNic *n, const char *dst, uint16_t dport, uint16_t sport)
{
    auto c = std::make_unique<GuestTcp>();
    c->dst_ip = ip_of(dst);
    c->dport = dport;
    c->sport = sport;
    c->snd_una = c->iss;
    c->snd_nxt = c->iss + 1;
    c->last_progress_ms = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    send(n, tcp_frame(ip_of(GUEST_IP), c->dst_ip, sport, dport, c->iss, 0, TCP_SYN));
    conns.push_back(std::move(c));
    return conns.back().get();
}

// The connection a frame from the network belongs to, with the TCP
// header and payload located; null for other frames.
static GuestTcp *frame_conn(std::vector<std::unique_ptr<GuestTcp>> &conns, const Bytes &f,
                            const uint8_t **tcp, size_t *payload_off, size_t *payload_len)
{
    if (f.size() < 14 + 20 + 20 || get16(&f[12]) != 0x0800 || f[14 + 9] != 6) {
        return nullptr;
    }
    const uint8_t *ip = &f[14];
    size_t ihl = (ip[0] & 15) * 4u;
    size_t ip_len = get16(ip + 2);
    const uint8_t *t = ip + ihl;
    size_t doff = (t[12] >> 4) * 4u;
    if (ip_len > f.size() - 14 || ihl + doff > ip_len) {
        return nullptr;
    }
    uint32_t src;
    memcpy(&src, ip + 12, 4);
    for (auto &c : conns) {
        if (c->dst_ip == src && get16(t) == c->dport && get16(t + 2) == c->sport) {
            *tcp = t;
            *payload_off = (size_t)(t - f.data()) + doff;
            *payload_len = ip_len - ihl - doff;
            return c.get();
        }
    }
    return nullptr;
}

static void tcp_input(GuestTcp *c, const Bytes &f, const uint8_t *t, size_t off, size_t len,
                      int64_t now)
{
    uint8_t flags = t[13];
    uint32_t seq = get32(t + 4);
    uint32_t ack = get32(t + 8);
    if (flags & TCP_RST) {
        c->rst = true;
        return;
    }
    if ((flags & TCP_SYN) && (flags & TCP_ACK) && !c->established) {
        c->established = true;
        c->rcv_nxt = seq + 1;
        c->need_ack = true;
    }
    if ((flags & TCP_ACK) && (int32_t)(ack - c->snd_una) > 0 && (int32_t)(ack - c->snd_nxt) <= 0) {
        c->snd_una = ack;
        c->last_progress_ms = now;
    }
    if (flags & TCP_ACK) {
        c->peer_win = get16(t + 14);
    }
    if (!c->established || (flags & TCP_SYN)) {
        return;
    }
    if (len || (flags & TCP_FIN)) {
        c->need_ack = true;
    }
    if (seq != c->rcv_nxt) {
        return;
    }
    c->rx.insert(c->rx.end(), f.begin() + (ptrdiff_t)off, f.begin() + (ptrdiff_t)(off + len));
    c->rcv_nxt += (uint32_t)len;
    if (len) {
        c->last_progress_ms = now;
    }
    if ((flags & TCP_FIN) && !c->fin_rcvd) {
        c->fin_rcvd = true;
        c->rcv_nxt++;
    }
}

static void tcp_output(SlirpTest *t, TestNic *n, GuestTcp *c, int64_t now)
{
    uint32_t src = ip_of(GUEST_IP);
    if (!c->established || c->rst) {
        return;
    }
    // Nothing acknowledged for a while: send again from the first byte
    // not acknowledged.
    if (c->snd_nxt != c->snd_una && now - c->last_progress_ms > 300) {
        c->snd_nxt = c->snd_una;
        c->last_progress_ms = now;
    }
    bool sent = false;
    while (c->sent() < c->tx.size()) {
        uint32_t inflight = c->snd_nxt - c->snd_una;
        uint32_t win = MIN(c->peer_win, 65535u);
        if (inflight >= win) {
            break;
        }
        size_t n_bytes = MIN(MIN((size_t)1460, c->tx.size() - c->sent()), (size_t)(win - inflight));
        t->send(n, tcp_frame(src, c->dst_ip, c->sport, c->dport, c->snd_nxt, c->rcv_nxt,
                             TCP_ACK | TCP_PSH, &c->tx[c->sent()], n_bytes));
        c->snd_nxt += (uint32_t)n_bytes;
        sent = true;
    }
    if (c->need_ack && !sent) {
        t->send(n, tcp_frame(src, c->dst_ip, c->sport, c->dport, c->snd_nxt, c->rcv_nxt, TCP_ACK));
    }
    c->need_ack = false;
}

void SlirpTest::take_tcp(TestNic *n)
{
    std::vector<Bytes> frames = std::move(n->rec.frames);
    n->rec.frames.clear();
    int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    for (const Bytes &f : frames) {
        const uint8_t *t;
        size_t off, len;
        if (GuestTcp *c = frame_conn(conns, f, &t, &off, &len)) {
            tcp_input(c, f, t, off, len, now);
        }
    }
}

void SlirpTest::step_tcp(TestNic *n)
{
    take_tcp(n);
    int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    for (auto &c : conns) {
        tcp_output(this, n, c.get(), now);
    }
}

Bytes pattern(size_t n, int mul, int div)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (uint8_t)((i * mul + i / div) & 255);
    }
    return b;
}

int hostfwd_port(NetClientState *backend)
{
    UsernetInfoList *list = zmp_x_query_usernet(&error_abort);
    int port = -1;
    for (UsernetInfoList *l = list; l; l = l->next) {
        if (strcmp(l->value->hub_name, backend->name) != 0) {
            continue;
        }
        const char *p = strstr(l->value->info, "HOST_FORWARD]");
        int fd;
        char src[64];
        if (p && sscanf(p, "HOST_FORWARD] %d %63s %d", &fd, src, &port) != 3) {
            port = -1;
        }
    }
    zapi_free_UsernetInfoList(list);
    return port;
}
