// The input-barrier client against a scripted server on the loopback: the
// replies byte for byte, the keys, buttons and pointer moves that reach a
// test keyboard and pointer, what stops listening, messages split across
// reads, the properties, and the key tables checked against xkb-data.
#include <gtest/gtest.h>

#include "main-loop-util.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "system/system.h"
#include "test-util.h"
#include "ui/input-barrier.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-zom.h"
#include "zapi/zapi-init-commands.h"
#include "zom/object_interfaces.h"
#include "../zapi/zapi-test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Both handlers write to this one log, so keys, buttons, moves and syncs keep their order relative
// to each other.
std::vector<std::string> events;

// Turns an event into short text such as "key 30 down", "btn 0 up" or "abs x=0". Other kinds of
// event leave no trace in the log.
void record_event(DeviceState *, ZuvoConsole *, ZuvoInputEvent *evt)
{
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY:
        events.push_back("key " + std::to_string(evt->key.key) + (evt->key.down ? " down" : " up"));
        break;
    case INPUT_EVENT_KIND_BTN:
        events.push_back("btn " + std::to_string(evt->btn.button) +
                         (evt->btn.down ? " down" : " up"));
        break;
    // Relative and absolute moves carry their data in the same member, so only the prefix differs.
    case INPUT_EVENT_KIND_REL:
    case INPUT_EVENT_KIND_ABS:
        events.push_back(std::string(evt->type == INPUT_EVENT_KIND_REL ? "rel " : "abs ") +
                         (evt->move.axis == INPUT_AXIS_X ? "x=" : "y=") +
                         std::to_string(evt->move.value));
        break;
    default:
        break;
    }
}

// Only the pointer handler has this hook; that is why the expected key strings contain no "sync".
void record_sync(DeviceState *)
{
    events.push_back("sync");
}

const ZuvoInputHandler keyboard = {"barrier-test-kbd", INPUT_EVENT_MASK_KEY, record_event, nullptr};
const ZuvoInputHandler pointer = {
    "barrier-test-ptr", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS,
    record_event, record_sync};

// Joins the log with "; " and empties it, so each call returns just what happened since the one
// before, or an empty string if nothing did.
std::string take_events()
{
    std::string s;
    for (const std::string &e : events) {
        s += s.empty() ? e : "; " + e;
    }
    events.clear();
    return s;
}

typedef std::vector<uint8_t> Bytes;

// High byte first. The cast to uint16_t makes negative values two's complement: -5 goes out as ff
// fb.
void put16(Bytes &b, int v)
{
    b.push_back(uint8_t(uint16_t(v) >> 8));
    b.push_back(uint8_t(v));
}

// High byte first as well: 19 becomes 00 00 00 13.
void put32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(uint8_t(v >> s));
    }
}

// A framed message: CODE then 16-bit fields, then raw EXTRA bytes.
Bytes msg(const std::string &code, std::vector<int> fields = {}, Bytes extra = {})
{
    Bytes body(code.begin(), code.end());
    for (int f : fields) {
        put16(body, f);
    }
    body.insert(body.end(), extra.begin(), extra.end());
    Bytes out;
    // The length covers the code, fields and extra bytes but not its own four bytes: "DKDN" with
    // one field 0x61 has length 6 and takes 10 bytes on the wire.
    put32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Joins several messages so that they can go out in a single write.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Replies are compared as hex text, so a mismatch prints readable bytes.
std::string hex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (uint8_t c : b) {
        snprintf(buf, sizeof(buf), "%02x", c);
        s += buf;
    }
    return s;
}

// Each test owns a listening socket, a keyboard and a pointer handler, and at most one current
// client with its accepted connection. The usual order is connect(), send(), then replies() and
// take_events(). Tests that need a new client per row call TearDown() and SetUp() themselves and
// must reset ib and peer in between.
class InputBarrierTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        // The lock is taken here and held through the whole test body; TearDown() releases it
        // last.
        bzl_lock();
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        kbd = zuvo_input_handler_register(nullptr, &keyboard);
        ptr = zuvo_input_handler_register(nullptr, &pointer);
        zuvo_input_handler_activate(kbd);
        zuvo_input_handler_activate(ptr);
        // SetUp() also runs in the middle of tests, so events left from an earlier client are
        // dropped.
        events.clear();

        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        // The zeroed address has port 0, which lets the kernel pick a free one; getsockname()
        // below reads it back, and the client is told that number.
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Does not reset ib or peer. A caller that goes on has to set them to null and -1, or the next
    // run would unparent the same object and close the same descriptor number again.
    void TearDown() override
    {
        // Null when the test never made a client here, or deleted it by other means.
        if (ib) {
            object_unparent(OBJECT(ib));
        }
        if (peer >= 0) {
            close(peer);
        }
        close(listener);
        zuvo_input_handler_unregister(kbd);
        zuvo_input_handler_unregister(ptr);
        bzl_unlock();
    }

    // Creates the client ("b") with extra properties and accepts it.
    void connect(const std::string &props = "")
    {
        // The extra properties are pasted straight on, so they have to start with a comma.
        std::string opts =
            "input-barrier,id=b,name=zuvo,server=127.0.0.1,port=" + std::to_string(port) + props;
        ASSERT_TRUE(user_creatable_add_from_str(opts.c_str(), &error_abort));
        ib = INPUT_BARRIER(object_resolve_path_component(object_get_objects_root(), "b"));
        // The kernel completes the connection through the listen backlog, so one thread can create
        // the client first and accept afterwards.
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        accepted();
    }

    // The server side sends each piece at once (no Nagle), so that a
    // split message reaches the client split.
    void accepted()
    {
        ASSERT_GE(peer, 0);
        // Non-blocking, so that replies() can read until nothing is queued instead of hanging.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }

    // Runs the main loop until it has nothing left to do.
    static void pump()
    {
        // A fixed number of non-blocking passes: a client that has gone quiet cannot hang the
        // test.
        for (int i = 0; i < 50; i++) {
            main_loop_wait(true);
        }
    }

    void send(const Bytes &b)
    {
        // The global function has to be named with "::", since this method hides it. The message
        // must be taken whole, then the loop runs so that its effects are visible on return.
        ASSERT_EQ(::send(peer, b.data(), b.size(), 0), ssize_t(b.size()));
        pump();
    }

    // What the client sent since the last call.
    Bytes replies()
    {
        Bytes out;
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            // Both "nothing queued" (-1) and "end of stream" (0) end the collection, so the result
            // may be empty.
            if (n <= 0) {
                return out;
            }
            out.insert(out.end(), buf, buf + n);
        }
    }

    // The tag is the id of the main-loop source that watches the connection; it is 0 once the
    // client has stopped.
    bool listening() const { return ib->ioc_tag != 0; }

    ZuvoInputHandlerState *kbd = nullptr;
    ZuvoInputHandlerState *ptr = nullptr;
    int listener = -1;
    int peer = -1;
    int port = 0;
    InputBarrier *ib = nullptr;
};

TEST_F(InputBarrierTest, HelloNeedsVersion16)
{
    // The body is 7 bytes of greeting, 4 of version, 4 of name length and 4 of name, 19 in all.
    // The version offered back is 1.6 whatever the server announced.
    const Bytes back = cat({{0, 0, 0, 19},
                            {'B', 'a', 'r', 'r', 'i', 'e', 'r'},
                            {0, 1, 0, 6},
                            {0, 0, 0, 4},
                            {'z', 'u', 'v', 'o'}});
    // Major and minor are compared as a pair: 2.0 passes though its minor is lower, 0.9 fails
    // though its minor is higher. The major -1 travels as ffff and is refused, so it is not taken
    // for 65535.
    struct Row {
        int major, minor;
        bool answered;
    } rows[] = {{1, 5, false}, {0, 9, false}, {-1, 7, false},
                {1, 6, true},  {2, 0, true},  {1, 8, true}};
    for (const Row &r : rows) {
        connect();
        send(msg("Barrier", {r.major, r.minor}));
        EXPECT_EQ(hex(replies()), r.answered ? hex(back) : "") << r.major << "." << r.minor;
        EXPECT_EQ(listening(), r.answered) << r.major << "." << r.minor;
        // The next row reuses the id "b", so the old client has to be gone first.
        TearDown();
        ib = nullptr;
        peer = -1;
        SetUp();
    }
}

TEST_F(InputBarrierTest, RepliesAndCommandsWithoutAction)
{
    connect();
    send(msg("QINF"));
    // The answer holds the x and y origin, the width and height, then three zeros; here these are
    // the defaults.
    EXPECT_EQ(hex(replies()), hex(msg("DINF", {0, 0, 1920, 1080, 0, 0, 0})));
    send(msg("CALV"));
    EXPECT_EQ(hex(replies()), hex(msg("CALV")));
    // These codes are recognised but have no meaning coming from a server: each is answered with
    // "EUNK" and the connection goes on. The "EICV" has both of its fields, because a short one
    // would stop the client.
    for (const Bytes &m :
         {msg("CNOP"), msg("EBSY"), msg("EUNK"), msg("EBAD"), msg("DINF"), msg("EICV", {1, 2})}) {
        send(m);
        EXPECT_EQ(hex(replies()), hex(msg("EUNK"))) << hex(m);
    }
    // These are accepted without a word; the empty reply is what sets them apart from the group
    // above.
    for (const Bytes &m :
         {msg("CINN", {1, 2, 3}), msg("COUT"), msg("CROP"), msg("CIAK"), msg("DCLP", {9})}) {
        send(m);
        EXPECT_EQ(hex(replies()), "") << hex(m);
    }
    EXPECT_TRUE(listening());
    EXPECT_EQ(take_events(), "");

    // The configured geometry is what the server is told.
    TearDown();
    ib = nullptr;
    peer = -1;
    SetUp();
    // The hexadecimal 0x20 comes back as 32 in the reply.
    connect(",x-origin=10,y-origin=0x20,width=800,height=600");
    send(msg("QINF"));
    EXPECT_EQ(hex(replies()), hex(msg("DINF", {10, 32, 800, 600, 0, 0, 0})));
}

TEST_F(InputBarrierTest, KeysThroughTheTables)
{
    connect();
    // The fields are keysym, modifiers and an optional X.org key code; for "DKRP" the third is a
    // repeat count instead. A usable key code wins over the keysym: 98 gives key 103 although the
    // keysym is 0x41. A code of 0, or one past the table, falls back to the keysym. 0xefbe is
    // looked up as 0xffbe, which is F1. A repeat count of 3 gives three release and press pairs, a
    // count of 0 gives none.
    struct Row {
        Bytes m;
        const char *events;
    } rows[] = {
        {msg("DKDN", {0x61, 0}), "key 30 down"},        // keysym "a"
        {msg("DKDN", {0x61, 0x0001}), "key 30 down"},   // modifiers ignored
        {msg("DKUP", {0x61, 0, 38}), "key 30 up"},      // X.org key code of A
        {msg("DKDN", {0x0041, 0, 98}), "key 103 down"}, // button decides: Up
        {msg("DKDN", {0xff52, 0}), "key 103 down"},     // keysym Up
        {msg("DKDN", {0xffe1, 0}), "key 42 down"},      // Shift_L
        {msg("DKDN", {0xefbe, 0}), "key 59 down"},      // 0xE000 range moved: F1
        {msg("DKDN", {0x61, 0, 0}), "key 30 down"},     // button 0: keysym
        {msg("DKDN", {0x61, 0, 134}), "key 30 down"},   // beyond the X.org table
        {msg("DKRP", {0x31, 0, 3}),
         "key 2 up; key 2 down; key 2 up; key 2 down; key 2 up; key 2 down"},
        {msg("DKRP", {0x31, 0, 0}), ""},
        {msg("DKDN", {0x61, 0, 38}, {0xde, 0xad, 0xbe}), "key 30 down"}, // extra bytes ignored
    };
    for (const Row &r : rows) {
        // All rows share one client, so a message that wrongly stopped it would also make the
        // later rows that expect a key fail.
        send(r.m);
        EXPECT_EQ(take_events(), r.events) << hex(r.m);
    }
    EXPECT_TRUE(listening());
}

TEST_F(InputBarrierTest, ButtonsWheelAndPointer)
{
    // Width and height act here as the far coordinates, not as distances from the origin: x from
    // 100 to 1100 is spread over 0 to 32767, and y from 50 to 1050 likewise.
    connect(",x-origin=100,y-origin=50,width=1100,height=1050");
    // Server buttons 1 to 3 become 0 to 2, while input buttons 3 and 4 stand for the wheel, so
    // server button 4 lands on 5. A positive wheel value clicks button 3, zero or a negative one
    // clicks button 4. Press and release are synced separately, but the x and y of one move share
    // a single sync.
    struct Row {
        Bytes m;
        const char *events;
    } rows[] = {
        {msg("DMDN", {}, {1}), "btn 0 down; sync"},
        {msg("DMDN", {}, {2}), "btn 1 down; sync"},
        {msg("DMDN", {}, {3}), "btn 2 down; sync"},
        {msg("DMUP", {}, {3}), "btn 2 up; sync"},
        {msg("DMDN", {}, {4}), "btn 5 down; sync"},
        {msg("DMDN", {}, {6}), "btn 6 down; sync"},
        {msg("DMDN", {}, {200}), ""}, // no such input button: dropped
        {msg("DMWM", {0, 120}), "btn 3 down; sync; btn 3 up; sync"},
        {msg("DMWM", {0, -120}), "btn 4 down; sync; btn 4 up; sync"},
        {msg("DMWM", {0, 0}), "btn 4 down; sync; btn 4 up; sync"},
        {msg("DMWM", {120, 0}), "btn 4 down; sync; btn 4 up; sync"}, // y is the last value
        {msg("DMWM", {5}), "btn 3 down; sync; btn 3 up; sync"},      // y alone
        {msg("DMMV", {100, 50}), "abs x=0; abs y=0; sync"},
        {msg("DMMV", {1100, 1050}), "abs x=32767; abs y=32767; sync"},
        {msg("DMRM", {-5, 7}), "rel x=-5; rel y=7; sync"},
    };
    for (const Row &r : rows) {
        send(r.m);
        EXPECT_EQ(take_events(), r.events) << hex(r.m);
    }
    EXPECT_TRUE(listening());
}

TEST_F(InputBarrierTest, OptionsAreReadAndIgnored)
{
    // Builds an option message whose announced count NB need not agree with the PAIRS really
    // written. A pair is a four-byte name and a 32-bit value, and both count towards NB, so 4
    // announces two pairs. TAIL adds loose bytes to make a pair that is cut short.
    auto dsop = [](int32_t nb, int pairs, Bytes tail) {
        Bytes extra;
        put32(extra, uint32_t(nb));
        for (int i = 0; i < pairs; i++) {
            extra.insert(extra.end(), {'H', 'D', 'C', 'L'});
            put32(extra, uint32_t(i));
        }
        extra.insert(extra.end(), tail.begin(), tail.end());
        return msg("DSOP", {}, extra);
    };
    // Ending exactly between pairs is accepted even when more were announced, but ending inside a
    // pair is not: five loose bytes hold a name and one byte of its value. 70 announces 35 pairs,
    // of which 32 are read, so loose bytes after the 32nd do no harm. A negative count reads no
    // pairs.
    struct Row {
        Bytes m;
        bool keeps;
    } rows[] = {
        {dsop(4, 2, {}), true},
        {dsop(70, 32, {1, 2, 3}), true},  // 32 pairs at most; the rest is not read
        {dsop(70, 31, {1, 2, 3}), false}, // a 32nd pair is started but short
        {dsop(4, 1, {}), true},           // fewer pairs than announced
        {dsop(-6, 0, {1}), true},
        {dsop(2, 0, {1, 2, 3, 4, 5}), false},
    };
    for (const Row &r : rows) {
        connect();
        send(r.m);
        // The keep-alive is a probe: only a client that is still reading answers it.
        send(msg("CALV"));
        EXPECT_EQ(listening(), r.keeps) << hex(r.m);
        EXPECT_EQ(hex(replies()), r.keeps ? hex(msg("CALV")) : "") << hex(r.m);
        TearDown();
        ib = nullptr;
        peer = -1;
        SetUp();
    }
}

// Each of these stops listening: a later keep-alive is neither read nor
// answered, and nothing reaches the input core.
TEST_F(InputBarrierTest, MalformedMessagesStopListening)
{
    // The rows cover missing fields, fields cut in half, unknown or too short codes, commands that
    // end the session and lengths out of range. An optional field may be absent, but one byte of
    // it is an error. The length 0x80000010 would pass for 16 if its top bit were dropped.
    const Bytes rows[] = {
        msg("DKDN", {0x61}),
        msg("DKDN", {0x61, 0}, {0}), // optional button started, short
        msg("DKRP", {0x61, 0}),
        msg("DMDN"),
        msg("DMMV", {1}),
        msg("DMRM", {1}, {2}),
        msg("DMWM"),
        msg("DMWM", {1}, {2}),
        msg("DSOP", {}, {0, 0}),
        msg("EICV", {1}),
        msg("Barrier", {1}),
        msg("XXXX"),
        msg("AB"),
        msg(""),
        msg("CBYE"),
        msg("CCLP"),
        msg("CSEC"),
        msg("DFTR"),
        msg("DDRG"),
        {0, 0, 4, 1},             // 1025
        {0x80, 0, 0, 0x10},       // top bit set
        {0xff, 0xff, 0xff, 0xff}, // -1
    };
    for (const Bytes &m : rows) {
        connect();
        // One write puts the key press and the keep-alive right behind the bad message, so they
        // may already be in the client's hands when it stops; neither may be acted on.
        send(cat({m, msg("DKDN", {0x61, 0}), msg("CALV")}));
        EXPECT_FALSE(listening()) << hex(m);
        EXPECT_EQ(take_events(), "") << hex(m);
        EXPECT_EQ(hex(replies()), "") << hex(m);
        // Sending still succeeds, because the client has dropped its watch but not closed the
        // socket.
        send(msg("CALV"));
        EXPECT_EQ(hex(replies()), "") << hex(m);
        TearDown();
        ib = nullptr;
        peer = -1;
        SetUp();
    }
}

// TCP keeps no message boundaries: whichever way the stream is cut, the
// same events and replies come out.
TEST_F(InputBarrierTest, MessagesSplitAcrossReads)
{
    // Mixes messages that produce events with ones that produce replies, and fixed lengths with a
    // variable one, so that cuts fall in many kinds of places.
    const Bytes stream =
        cat({msg("Barrier", {1, 6}), msg("QINF"), msg("DKDN", {0x61, 0, 38}),
             msg("DMMV", {960, 540}), msg("DKUP", {0x61, 0, 38}), msg("DMWM", {0, 120}),
             msg("DSOP", {}, {0, 0, 0, 2, 'H', 'D', 'C', 'L', 0, 0, 0, 1}), msg("CALV"),
             msg("DMDN", {}, {1})});
    connect();
    // The uncut run supplies the reference that the others are compared with.
    send(stream);
    const std::string whole_events = take_events();
    const std::string whole_replies = hex(replies());
    // Without this, a client that did nothing at all would match itself in every comparison below.
    ASSERT_NE(whole_events, "");
    // Both pieces are non-empty for every cut, which reaches inside length prefixes, codes and
    // fields. The same client handles all rounds, so a byte left over from one round would spoil
    // the next.
    for (size_t cut = 1; cut < stream.size(); cut++) {
        // send() runs the main loop, so the client has read the first piece before the second is
        // written.
        send(Bytes(stream.begin(), stream.begin() + cut));
        send(Bytes(stream.begin() + cut, stream.end()));
        EXPECT_EQ(take_events(), whole_events) << "cut at " << cut;
        EXPECT_EQ(hex(replies()), whole_replies) << "cut at " << cut;
    }
    // The extreme case: even the four-byte length arrives in four reads.
    for (uint8_t byte : stream) {
        send({byte});
    }
    EXPECT_EQ(take_events(), whole_events);
    EXPECT_EQ(hex(replies()), whole_replies);
    EXPECT_TRUE(listening());
}

// A server that asks and never reads the answers fills the socket: the
// client stops listening instead of waiting on it with the main loop held.
TEST_F(InputBarrierTest, ServerNotReadingRepliesStopsListening)
{
    connect();
    // Small buffers at both ends fill up after few replies.
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    zio_channel_socket_set_send_buffer(ib->sioc, 4096, &error_abort);
    Bytes many;
    // Each request takes 8 bytes and each reply 22, so 4096 requests ask for 90112 bytes of
    // answers that nobody reads.
    for (int i = 0; i < 4096; i++) {
        Bytes q = msg("QINF");
        many.insert(many.end(), q.begin(), q.end());
    }
    size_t off = 0;
    // The round limit makes a client that never stops fail the check below instead of looping for
    // ever.
    for (int round = 0; round < 1000 && listening(); round++) {
        if (off < many.size()) {
            // The socket does not block, so a write may be taken in part or refused; the offset
            // moves on only by what was accepted, which keeps the requests whole across rounds.
            ssize_t n = ::send(peer, many.data() + off, many.size() - off, 0);
            off += n > 0 ? size_t(n) : 0;
        }
        main_loop_wait(true);
    }
    EXPECT_FALSE(listening());
}

TEST_F(InputBarrierTest, ServerClosingStopsListening)
{
    connect();
    send(msg("DKDN", {0x61, 0}));
    // Closes only the sending direction: the client sees the end of the stream while this socket
    // stays open.
    shutdown(peer, SHUT_WR);
    pump();
    EXPECT_FALSE(listening());
    // The key that came before the end of the stream is still delivered.
    EXPECT_EQ(take_events(), "key 30 down");
}

TEST_F(InputBarrierTest, Properties)
{
    // The object is created but never completed, so properties can be set and read without a
    // connection.
    Object *obj = object_new(TYPE_INPUT_BARRIER);
    // A property that was never set may read as null, which is turned into visible text rather
    // than passed to std::string.
    auto get = [&](const char *p) {
        g_autofree char *v = object_property_get_str(obj, p, &error_abort);
        return std::string(v ? v : "(null)");
    };
    // Returns the error text, which is empty when the value was accepted.
    auto set = [&](const char *p, const char *v) {
        Error *err = nullptr;
        object_property_set_str(obj, p, v, &err);
        return take_error(err);
    };
    EXPECT_EQ(get("server"), "localhost");
    EXPECT_EQ(get("port"), "24800");
    EXPECT_EQ(get("x-origin"), "0");
    EXPECT_EQ(get("y-origin"), "0");
    EXPECT_EQ(get("width"), "1920");
    EXPECT_EQ(get("height"), "1080");
    // The rows build on each other: a refused value must leave the one from an earlier row, so
    // x-origin still reads 8 after 32768 is turned down. Numbers follow C notation, with 010 read
    // as octal 8 and 0x400 as 1024, and the whole string has to be a number, so "12abc" fails. The
    // name can be set only once.
    struct Row {
        const char *prop, *value, *error, *readback;
    } rows[] = {
        {"width", "40000", "width property must be in the range [0..32767]", "1920"},
        {"width", "0x400", "", "1024"},
        {"height", "-1", "height property must be in the range [0..32767]", "1080"},
        {"height", "32767", "", "32767"},
        {"x-origin", "010", "", "8"},
        {"x-origin", "32768", "x-origin property must be in the range [0..32767]", "8"},
        {"y-origin", "12abc", "y-origin property must be in the range [0..32767]", "0"},
        {"y-origin", "", "y-origin property must be in the range [0..32767]", "0"},
        {"server", "192.0.2.1", "", "192.0.2.1"},
        {"port", "24801", "", "24801"},
        {"name", "zuvo", "", "zuvo"},
        {"name", "other", "name property already set", "zuvo"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(set(r.prop, r.value), r.error) << r.prop << "=" << r.value;
        EXPECT_EQ(get(r.prop), r.readback) << r.prop << "=" << r.value;
    }
    object_unref(obj);

    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_add_from_str("input-barrier,id=n", &err));
    EXPECT_EQ(take_error(err), "Parameter 'name' is missing");
    // A failed creation must not leave a half-made object under its id.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "n"), nullptr);
}

TEST_F(InputBarrierTest, LongNameIsNotSent)
{
    // The longest name that fits: 4 bytes of length prefix, 7 of greeting, 4 of version, 4 of name
    // length and 1005 of name make 1024.
    std::string name(1005, 'n');
    std::string opts =
        "input-barrier,id=b,server=127.0.0.1,port=" + std::to_string(port) + ",name=" + name;
    ASSERT_TRUE(user_creatable_add_from_str(opts.c_str(), &error_abort));
    ib = INPUT_BARRIER(object_resolve_path_component(object_get_objects_root(), "b"));
    peer = accept(listener, nullptr, nullptr);
    accepted();
    send(msg("Barrier", {1, 6}));
    // 1005 + 4 fits the 1009 bytes left; one more does not.
    EXPECT_EQ(replies().size(), 4u + 15 + 1005);
    EXPECT_TRUE(listening());
    // Cleaned up by hand because the second client needs the same id; ib and peer are then
    // reassigned, so TearDown() sees only the second pair.
    object_unparent(OBJECT(ib));
    close(peer);

    // With 1006 bytes the reply would come to 1025. No shortened name and no partial message goes
    // out; the client stops instead.
    name += "n";
    opts = "input-barrier,id=b,server=127.0.0.1,port=" + std::to_string(port) + ",name=" + name;
    ASSERT_TRUE(user_creatable_add_from_str(opts.c_str(), &error_abort));
    ib = INPUT_BARRIER(object_resolve_path_component(object_get_objects_root(), "b"));
    peer = accept(listener, nullptr, nullptr);
    accepted();
    send(msg("Barrier", {1, 6}));
    EXPECT_EQ(hex(replies()), "");
    EXPECT_FALSE(listening());
}

// With "-k", keysyms go through that layout's key numbers (here "a" is
// typed on the key of B, 0x30), while an X.org key code still decides by
// itself.  In a child: the layout stays loaded for the process.
TEST_F(InputBarrierTest, KeysymsThroughTheChosenLayout)
{
    // The layout has to be chosen before connect() creates the client. 0x30 is 48 in decimal, so
    // "a" types key 48; 0xc8 comes out as key 103. The third message carries key code 38 and gives
    // key 30 in spite of the layout. The exit status carries the verdict out of the child, and the
    // events seen go to stderr to explain a failure.
    EXPECT_EXIT(
        {
            FILE *f = fopen("swapped", "w");
            fputs("a 0x30\nUp 0xc8\n", f);
            fclose(f);
            keyboard_layout = "swapped"; // a name, found in the test's directory
            connect();
            send(cat({msg("DKDN", {0x61, 0}), msg("DKDN", {0xff52, 0}), msg("DKDN", {0x61, 0, 38}),
                      msg("DKDN", {0x7a, 0})}));
            std::string seen = take_events();
            fprintf(stderr, "%s\n", seen.c_str());
            // "z" is not in the layout: no key.
            exit(seen == "key 48 down; key 103 down; key 30 down" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Called alone: nothing connects anywhere.
TEST(InputBarrierLoopback, WhichServersAreLocal)
{
    struct Row {
        const char *host;
        bool loopback;
    } rows[] = {{"localhost", true},  {"LocalHost", true},    {"127.0.0.1", true},
                {"127.0.0.5", true},  {"::1", true},          {"::ffff:127.0.0.1", true},
                {"192.0.2.1", false}, {"2001:db8::1", false}, {"example.org", false},
                {"128.0.0.1", false}, {"::", false},          {"", false}};
    for (const Row &r : rows) {
        EXPECT_EQ(input_barrier_server_is_loopback(r.host), r.loopback) << r.host;
    }
}

TEST_F(InputBarrierTest, CreatedAndDeletedOverZmp)
{
    // Kept for the program's life, as the monitor's own list is.
    static ZmpCommandList cmds = [] {
        ZmpCommandList l;
        ZTAILQ_INIT(&l);
        return l;
    }();
    // The list outlives the test, so a repeated run in the same process must not register the
    // commands twice.
    if (ZTAILQ_EMPTY(&cmds)) {
        zmp_init_marshal(&cmds);
    }
    // The port and width are passed as strings, since the object's properties are strings. The id
    // is "z" and ib stays null: the command below deletes this client, not TearDown().
    std::string add = R"({"execute": "object-add", "arguments": {"zom-type": "input-barrier", )"
                      R"("id": "z", "name": "zuvo", "server": "127.0.0.1", "port": ")" +
                      std::to_string(port) + R"(", "width": "800"}})";
    EXPECT_EQ(zmp_test_run(&cmds, add), R"({"return": {}})");
    Object *obj = object_resolve_path_component(object_get_objects_root(), "z");
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(object_get_typename(obj), "input-barrier");
    // Copied now because the object is gone by the time the tag is looked up.
    guint tag = INPUT_BARRIER(obj)->ioc_tag;
    ASSERT_NE(tag, 0u);
    peer = accept(listener, nullptr, nullptr);
    accepted();
    send(msg("QINF"));
    // The width of 800 shows that properties given in the command took effect; the rest are
    // defaults.
    EXPECT_EQ(hex(replies()), hex(msg("DINF", {0, 0, 800, 1080, 0, 0, 0})));

    EXPECT_EQ(zmp_test_run(&cmds, R"({"execute": "object-del", "arguments": {"id": "z"}})"),
              R"({"return": {}})");
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "z"), nullptr);
    // A source left behind would call into a deleted object; null means the default main context.
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, tag), nullptr);
    // The connection is closed: the server reads the end of the stream.
    pollfd p = {peer, POLLIN, 0};
    // The end of the stream may take a moment to arrive and the socket does not block, so wait up
    // to two seconds before reading.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char c;
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);
}

// ---- The generated tables against an independent reading of xkb-data ----

std::string fmt(const char *f, const char *s, int i)
{
    char buf[16];
    // The result is cut to the buffer; the key names built here, such as "AE01", need only four
    // characters.
    snprintf(buf, sizeof(buf), f, s, i);
    return buf;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "<NAME> = CODE;" of the text between the first "{" after HEAD and its "};".
std::map<std::string, int> codes_of(const std::string &text, const std::string &head)
{
    // HEAD must occur in TEXT: with no match, the substr() call below throws.
    std::map<std::string, int> out;
    size_t start = text.find(head);
    // The search starts at the heading, so codes from other sections of the same file stay out.
    size_t end = text.find("\n};", start);
    std::string body = text.substr(start, end - start);
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        char name[16];
        int code;
        // Only lines that give both a name and a number count, which skips aliases, comments and
        // includes. "<AC01> = 38;" stores 38 under "AC01", and a repeated name keeps its last
        // code.
        if (sscanf(line.c_str(), " <%15[A-Z0-9a-z_]> = %d ;", name, &code) == 2) {
            out[name] = code;
        }
    }
    return out;
}

TEST(InputBarrierTables, AgreeWithXkbData)
{
    // The test needs xkb-data installed at this path.
    const std::string xkb = "/usr/share/X11/xkb/";
    auto evdev = codes_of(slurp(xkb + "keycodes/evdev"), "default xkb_keycodes \"evdev\"");
    const std::string xf86_text = slurp(xkb + "keycodes/xfree86");
    auto xf86 = codes_of(xf86_text, "xkb_keycodes \"basic\"");
    // The "xfree86" section is laid over "basic", so its codes win where both define a key. The
    // order matters: merged the other way round, the general codes would replace the specific
    // ones.
    for (auto &[k, v] : codes_of(xf86_text, "default xkb_keycodes \"xfree86\"")) {
        xf86[k] = v;
    }
    // Keys named one by one; the loops below add the numbered ones: function keys, digits, the
    // first nine of each letter row and the keypad digits.
    std::vector<std::string> names = {"LFSH", "RTSH", "LCTL", "RCTL", "LALT", "CAPS",
                                      "UP",   "DOWN", "LEFT", "RGHT", "KPEN", "KPDL",
                                      "KPAD", "KPSU", "KPMU", "KPDV", "ESC",  "RTRN",
                                      "SPCE", "TAB",  "BKSP", "BKSL", "LSGT"};
    for (int i = 1; i <= 12; i++) {
        names.push_back(fmt("%s%02d", "FK", i));
    }
    for (int i = 1; i <= 10; i++) {
        names.push_back(fmt("%s%02d", "AE", i));
    }
    for (const char *row : {"AD", "AC", "AB"}) {
        for (int i = 1; i <= 9; i++) {
            names.push_back(fmt("%s%02d", row, i));
        }
    }
    for (const char *kp : {"KP0", "KP1", "KP2", "KP3", "KP4", "KP5", "KP6", "KP7", "KP8", "KP9"}) {
        names.push_back(kp);
    }
    for (const std::string &n : names) {
        // Looking up a missing name with [] would quietly add it with code 0, so both maps are
        // checked first.
        ASSERT_TRUE(xf86.count(n) && evdev.count(n)) << n;
        // Keeps the table read below within bounds.
        ASSERT_LT(xf86[n], ZUVO_INPUT_MAP_XORGKBD_LEN) << n;
        // An evdev key code in xkb is the Linux key number plus 8: AC01, the A key, is 38 there
        // and 30 in Linux.
        EXPECT_EQ(zuvo_input_map_xorgkbd_to_linux[xf86[n]], evdev[n] - 8) << n;
        // With keysym 0, only the key code can lead to the answer.
        EXPECT_EQ(input_barrier_to_linux(0, xf86[n]), unsigned(evdev[n] - 8)) << n;
    }

    // Letters and digits from the US symbols; the rest by their keysyms.
    const std::string us = slurp(xkb + "symbols/us");
    // Stops at the end of the first layout; later ones in the file put other symbols on the same
    // keys.
    std::string basic = us.substr(0, us.find("\n};"));
    std::istringstream lines(basic);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        // key <AC01> {	[	  a,	A 		]	};
        char name[16], sym[32];
        // Takes the key name and the first symbol in the brackets, the one typed without Shift.
        if (sscanf(line.c_str(), " key <%15[A-Z0-9]> { [ %31[^, ]", name, sym) != 2) {
            continue;
        }
        // Names such as "minus" are skipped. A single ASCII letter or digit has its character code
        // as keysym, so it can be passed on directly below.
        if (strlen(sym) != 1 || !g_ascii_isalnum(sym[0])) {
            continue;
        }
        EXPECT_EQ(zuvo_input_x11_to_linux(uint8_t(sym[0])), unsigned(evdev[name] - 8)) << sym;
        checked++;
    }
    // 26 letters and 10 digits. A change in the file's format that made no line match would
    // otherwise pass unnoticed.
    EXPECT_EQ(checked, 36);
    struct Sym {
        uint32_t keysym;
        const char *key;
    } syms[] = {{0xffbe, "FK01"}, {0xffc9, "FK12"}, {0xff51, "LEFT"}, {0xff52, "UP"},
                {0xff53, "RGHT"}, {0xff54, "DOWN"}, {0xff8d, "KPEN"}, {0xffab, "KPAD"},
                {0xff9c, "KP1"},  {0xff9e, "KP0"},  {0xffe1, "LFSH"}, {0xffe2, "RTSH"},
                {0xffe3, "LCTL"}, {0xffe4, "RCTL"}, {0xffe9, "LALT"}, {0xffe5, "CAPS"},
                {0xff0d, "RTRN"}, {0xff1b, "ESC"},  {0x0020, "SPCE"}};
    for (const Sym &s : syms) {
        EXPECT_EQ(zuvo_input_x11_to_linux(s.keysym), unsigned(evdev[s.key] - 8)) << s.key;
    }
}

TEST(InputBarrierTables, KeysymNames)
{
    EXPECT_STREQ(barrier_keysym_names[0].name, "space");
    EXPECT_EQ(barrier_keysym_names[0].keysym, 0x20);
    EXPECT_EQ(barrier_keysym_names_len, 669u);
    // The length leaves out a closing entry with a null name, so the table can be walked by count
    // or up to that entry.
    EXPECT_EQ(barrier_keysym_names[barrier_keysym_names_len].name, nullptr);
    // An entry whose keysym does not fit in one byte; name and value have to match in the same
    // row.
    bool zcaron = false;
    for (size_t i = 0; i < barrier_keysym_names_len; i++) {
        zcaron |= strcmp(barrier_keysym_names[i].name, "Zcaron") == 0 &&
                  barrier_keysym_names[i].keysym == 0x1ae;
    }
    EXPECT_TRUE(zcaron);
    // The shipped layout loads with these names.
    zuvo_add_data_dir(g_strdup(ZUVO_BUILD_DIR));
    // The name is looked up in the data directories, so the build directory has to be added first.
    kbd_layout_t *k = kbd_layout_new(barrier_keysym_names, "en-us", &error_abort);
    // The mask leaves only the key number, without the flag bits. 0x1e is 30, the same key the
    // tables give for "a".
    EXPECT_EQ(keysym2scancode(k, 0x61, nullptr, true) & SCANCODE_KEYMASK, 0x1e);
    EXPECT_EQ(keysym2scancode(k, 0xff52, nullptr, true) & SCANCODE_KEYMASK, 0xc8);
    kbd_layout_free(k);
}
} // namespace
