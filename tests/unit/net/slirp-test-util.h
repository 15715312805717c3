// Peers for the user-mode network tests: back ends made from "-netdev"
// texts, the scapy frame helper, Python and socat programs on host sockets,
// a scripted guest TCP endpoint over a test NIC, and a main-loop pump.
#pragma once

#include "net-test-util.h"
#include "test-util.h"
#include "util/error.h"
#include "zobject/zdict.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr const char *GUEST_IP = "10.0.2.15";

// A running helper program with its standard input and output as pipes.
class PipeChild
{
  public:
    // ARGV[0] is a path; CWD the child's directory (null: ours).
    explicit PipeChild(const std::vector<std::string> &argv);
    ~PipeChild();
    bool started() const { return child_.pid() > 0; }
    void write(const std::string &text);
    void close_input();
    // One line without its newline; "" when the child ended first or
    // nothing came within SECONDS.
    std::string read_line(int seconds = 20);
    // Everything read so far plus what comes within SECONDS.
    std::string read_available(int seconds);
    bool reap(int seconds, int *status) { return child_.reap(seconds, status); }

  private:
    ZuvoTestChild child_;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// The scapy helper (slirp-frames.py) kept running for a test.
class Scapy
{
  public:
    Scapy();
    Bytes build(const std::string &command);
    // The helper's JSON reading of FRAME.
    ZDict *decode(const Bytes &frame);

  private:
    PipeChild child_;
};

// A Python program on host sockets: SOURCE gets the words of ARGS in
// sys.argv and prints its first line (a port, usually) when it is ready.
std::unique_ptr<PipeChild> start_python(const std::string &source,
                                        const std::vector<std::string> &args = {});

// The guest end of one TCP connection, driven from the frames the NIC
// receives: handshake, in-order data both ways within the peer's window,
// acknowledgements, a go-back retransmission when nothing moves.
struct GuestTcp {
    uint32_t dst_ip = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t iss = 1000, snd_una = 0, snd_nxt = 0, rcv_nxt = 0;
    uint32_t peer_win = 0;
    bool established = false, fin_rcvd = false, rst = false, need_ack = false;
    Bytes tx; // everything to send
    Bytes rx; // everything received in order
    int64_t last_progress_ms = 0;
    size_t sent() const { return snd_nxt - iss - 1; }
    size_t acked() const { return snd_una - iss - 1; }
};

Bytes tcp_frame(uint32_t src_ip, uint32_t dst_ip, uint16_t sport, uint16_t dport, uint32_t seq,
                uint32_t ack, uint8_t flags, const uint8_t *payload = nullptr, size_t len = 0);
uint32_t ip_of(const char *dotted);
// N bytes of (i * MUL + i / DIV) & 255, the host programs' test data.
Bytes pattern(size_t n, int mul, int div);

enum : uint8_t { TCP_FIN = 1, TCP_SYN = 2, TCP_RST = 4, TCP_PSH = 8, TCP_ACK = 16 };

class SlirpTest : public NetTest
{
  public:
    void SetUp() override;
    void TearDown() override;
    // A back end from a "-netdev" text; null with ERR set on failure.
    NetClientState *user(const char *text, Error **err);
    NetClientState *user(const char *text) { return user(text, &error_abort); }
    // The back end NAME (made by user()) with a test NIC as its peer.
    TestNic *attach_nic(NetClientState *backend);
    void send(TestNic *n, const Bytes &frame);
    // Runs the main loop until DONE or SECONDS passed; DONE's last value.
    bool pump(const std::function<bool()> &done, int seconds = 20);
    // Starts a guest connection from SPORT to DST:DPORT.
    GuestTcp *connect(TestNic *n, const char *dst, uint16_t dport, uint16_t sport);
    // Feeds the NIC's frames to the guest connections and sends what they
    // have to send.
    void step_tcp(TestNic *n);
    // Only feeds the NIC's frames to the guest connections.
    void take_tcp(TestNic *n);
    std::vector<std::unique_ptr<GuestTcp>> conns;
};

// The host port of the first host forwarding rule in the back end's
// connection table (its rules listen on port 0), or -1.
int hostfwd_port(NetClientState *backend);
