// The NBD server over a socket pair: the option haggling table, the
// transmission table (sparse reads, REQ_ONE, a dirty bitmap's extents,
// extended headers), the export registry's rules and the drain that
// interrupts a reader part-way through a request header.
#include "block/debug-drivers-test.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "backends/iothread.h"
#include "block/dirty-bitmap.h"
#include "block/export.h"
#include "block/nbd.h"
#include "crypto/tlscredsanon.h"
#include "crypto/tlssession-driver.h"
#include "nbd/plain-tls.h"
#include "io/channel-socket.h"
#include "zapi/zapi-commands-block-export.h"
#include "zapi/zapi-types-block-export.h"
#include "zom/object.h"

namespace
{

// Big-endian, as the protocol is: 0x1234 becomes the bytes 0x12 0x34. The braces build a string of
// two characters; parentheses would pick the count-and-fill constructor.
std::string be16(uint16_t v)
{
    return std::string{char(v >> 8), char(v)};
}
std::string be32(uint32_t v)
{
    return be16(uint16_t(v >> 16)) + be16(uint16_t(v));
}
std::string be64(uint64_t v)
{
    return be32(uint32_t(v >> 32)) + be32(uint32_t(v));
}
// Reads four bytes from offset AT without a bounds check, so callers check the length of S first.
uint32_t get32(const std::string &s, size_t at)
{
    return nbd_get32(reinterpret_cast<const uint8_t *>(s.data() + at));
}
uint64_t get64(const std::string &s, size_t at)
{
    return nbd_get64(reinterpret_cast<const uint8_t *>(s.data() + at));
}

// The length field is taken from DATA, so a wrong length has to be spelled out by hand. option(99)
// is 16 bytes: the magic, 99 and a zero length.
std::string option(uint32_t opt, const std::string &data = "")
{
    return "IHAVEOPT" + be32(opt) + be32(uint32_t(data.size())) + data;
}

std::string name_data(const std::string &name)
{
    return be32(uint32_t(name.size())) + name;
}

// A compact header is 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes and its length is cut to 32 bits; an
// extended one has another magic and a 64-bit length, 32 bytes in all. Payload is not included:
// callers append it.
std::string request(uint16_t type, uint64_t from, uint64_t len, uint16_t flags = 0,
                    uint64_t cookie = 1, bool extended = false)
{
    std::string r = be32(extended ? NBD_EXTENDED_REQUEST_MAGIC : NBD_REQUEST_MAGIC) + be16(flags) +
                    be16(type) + be64(cookie) + be64(from);
    return r + (extended ? be64(len) : be32(uint32_t(len)));
}

struct OptReply {
    uint32_t option;
    uint32_t type;
    std::string data;
};

class NBDServerTest : public DebugDriverTest
{
  protected:
    // The call sets the connection limit the exports see, here 0; TearDown puts -1 back so that
    // the setting does not leak into other tests.
    void SetUp() override
    {
        DebugDriverTest::SetUp();
        nbd_server_is_zuvo_nbd(0);
    }
    // The order matters: the socket and the exports go first, pending work then runs to let
    // clients finish, and after that the bitmaps are released while their nodes still exist. The
    // nodes' references are dropped last.
    void TearDown() override
    {
        if (peer_ >= 0) {
            close(peer_);
        }
        blk_exp_close_all();
        run_pending();
        for (BdrvDirtyBitmap *bm : bitmaps_) {
            bdrv_release_dirty_bitmap(bm);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        nbd_server_is_zuvo_nbd(-1);
        DebugDriverTest::TearDown();
    }

    // A 1 MiB null node NAME reading zeroes, aligned to ALIGN.
    BlockDriverState *node(const char *name, int align = 1)
    {
        Options o = {
            {"node-name", name}, {"driver", "null-co"}, {"size", "1048576"}, {"read-zeroes", "on"}};
        // The whole option set is replaced, not extended: the null driver moves below blkdebug,
        // which imposes the alignment, and its options gain the "image." prefix.
        if (align > 1) {
            o = {{"node-name", name},
                 {"driver", "blkdebug"},
                 {"align", std::to_string(align)},
                 {"image.driver", "null-co"},
                 {"image.size", "1048576"},
                 {"image.read-zeroes", "on"}};
        }
        BlockDriverState *bs = open_options(o, BDRV_OPEN_READ_WRITE);
        nodes_.push_back(bs);
        return bs;
    }

    // ID doubles as the export's name on the wire. Without WHY the call must raise no error; with
    // WHY the error text is handed back for the caller to compare, and the export is null on
    // failure.
    BlockExport *add_export(const char *id, const char *node_name, bool writable = true,
                            std::vector<const char *> bitmaps = {}, bool depth = false,
                            std::string *why = nullptr)
    {
        BlockExportOptions opts = {};
        opts.type = BLOCK_EXPORT_TYPE_NBD;
        opts.id = const_cast<char *>(id);
        opts.node_name = const_cast<char *>(node_name);
        opts.has_writable = true;
        opts.writable = writable;
        opts.u.nbd.name = const_cast<char *>(id);
        opts.u.nbd.has_allocation_depth = depth;
        opts.u.nbd.allocation_depth = depth;
        // Both vectors get their final size up front because the list links point into them;
        // growing them later would leave those pointers dangling. They need to live until
        // blk_exp_add() returns.
        std::vector<BlockDirtyBitmapOrStr> items(bitmaps.size());
        std::vector<BlockDirtyBitmapOrStrList> list(bitmaps.size());
        for (size_t i = 0; i < bitmaps.size(); i++) {
            items[i].type = ZTYPE_ZSTRING;
            items[i].u.local = const_cast<char *>(bitmaps[i]);
            list[i].value = &items[i];
            list[i].next = i + 1 < bitmaps.size() ? &list[i + 1] : nullptr;
        }
        opts.u.nbd.bitmaps = bitmaps.empty() ? nullptr : list.data();
        Error *err = nullptr;
        BlockExport *exp = blk_exp_add(&opts, &err);
        std::string msg = take_error(err);
        if (why) {
            *why = msg;
        } else {
            EXPECT_EQ(msg, "");
        }
        return exp;
    }

    // A client connection: the server end goes to a new NBD client.
    void connect(uint32_t flags = NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES,
                 ZCryptoTLSCreds *tlscreds = nullptr)
    {
        // fds[0] becomes the server's channel and fds[1] stays with the test. A test that connects
        // more than once closes peer_ first, as the old descriptor is overwritten here.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_ = fds[1];
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[0], &error_abort);
        closed_ = false;
        nbd_client_new(sioc, 0, tlscreds, nullptr, client_closed, this);
        object_unref(OBJECT(sioc));
        // The greeting is 8 + 8 + 2 = 18 bytes. The flags 3 are fixed newstyle (1) plus no zeroes
        // (2), and the server waits for the client's own 32-bit flags after them.
        std::string greeting = recv(18);
        ASSERT_EQ(greeting.substr(0, 16), "NBDMAGICIHAVEOPT");
        ASSERT_EQ(greeting.substr(16), be16(3));
        send(be32(flags));
    }
    // The owner is the fixture pointer given to nbd_client_new(). Dropping the reference here is
    // what ends the client's life, so closed_ is set beforehand.
    static void client_closed(NBDClient *client, bool)
    {
        auto *t = static_cast<NBDServerTest *>(nbd_client_owner(client));
        t->closed_ = true;
        nbd_client_put(client);
    }

    void send(const std::string &data)
    {
        // Server and test share this thread, so a blocking send on a full socket buffer would
        // never return. When nothing can be written, spin() lets the server drain the socket and
        // the send is tried again.
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(peer_, data.data() + off, data.size() - off, MSG_DONTWAIT);
            if (n > 0) {
                off += size_t(n);
            } else {
                spin();
            }
        }
        // Gives the server a first chance to act on the data, even if the test reads nothing
        // afterwards.
        spin();
    }
    // Runs the main loop once without waiting.
    static void spin()
    {
        // Polls the AIO context until it makes no more progress, then gives the GLib main context
        // one turn without blocking.
        while (aio_poll(zuvo_get_aio_context(), false)) {
        }
        g_main_context_iteration(nullptr, false);
    }
    // N bytes from the server; fewer when it closed the connection.
    std::string recv(size_t n, int seconds = 10)
    {
        std::string out;
        // The deadline is in microseconds of monotonic time: 10 seconds are 10000000. A server
        // that never answers thus gives a short string and a failed check instead of a hang.
        int64_t deadline = g_get_monotonic_time() + int64_t(seconds) * 1000000;
        while (out.size() < n && g_get_monotonic_time() < deadline) {
            char buf[65536];
            // Asks for no more than is still missing, so bytes of the next reply stay in the
            // socket for the next call.
            ssize_t got = ::recv(peer_, buf, std::min(sizeof(buf), n - out.size()), MSG_DONTWAIT);
            if (got > 0) {
                out.append(buf, size_t(got));
                continue;
            }
            // Zero means end of stream and ends the wait early. A negative result usually means
            // nothing has arrived yet, so the server gets a turn before the next try.
            if (got == 0) {
                break;
            }
            spin();
            g_usleep(200);
        }
        return out;
    }
    // One unread byte makes this false, so a test has to consume every expected reply before it
    // asks.
    bool peer_closed() { return recv(1, 5).empty(); }
    // The header is 20 bytes: magic at 0, option at 8, type at 12 and data length at 16. A short
    // header yields type 0, which replies_until_ack() takes as the end.
    OptReply reply()
    {
        std::string h = recv(20);
        EXPECT_EQ(h.size(), 20u);
        if (h.size() < 20) {
            return {0, 0, ""};
        }
        EXPECT_EQ(get64(h, 0), NBD_REP_MAGIC);
        return {get32(h, 8), get32(h, 12), recv(get32(h, 16))};
    }
    // Stops at an ACK, at an error (top bit set) or at a broken reply, and keeps that last one in
    // the result. Two contexts and their ACK therefore count as three.
    std::vector<OptReply> replies_until_ack()
    {
        std::vector<OptReply> out;
        for (;;) {
            out.push_back(reply());
            if (out.back().type == NBD_REP_ACK || (out.back().type & 0x80000000) ||
                out.back().type == 0) {
                return out;
            }
        }
    }
    // The trailing zero is the number of information requests. Once the ACK is in, the connection
    // is in the transmission phase and options are no longer understood.
    void go(const std::string &name)
    {
        send(option(NBD_OPT_GO, name_data(name) + be16(0)));
        ASSERT_EQ(replies_until_ack().back().type, NBD_REP_ACK);
    }
    struct Chunk {
        uint16_t flags, type;
        uint64_t cookie;
        std::string payload;
    };
    // The compact header has 20 bytes with a 32-bit length at 16. The extended one has 32: an
    // offset sits at 16 and a 64-bit length at 24. Flags and type share the word at 4, so
    // 0x00010002 splits into flags 1 and type 2.
    Chunk chunk(bool extended = false)
    {
        std::string h = recv(extended ? 32 : 20);
        if (h.size() < (extended ? 32u : 20u)) {
            ADD_FAILURE() << "short chunk header";
            return {};
        }
        EXPECT_EQ(get32(h, 0), extended ? NBD_EXTENDED_REPLY_MAGIC : NBD_STRUCTURED_REPLY_MAGIC);
        uint64_t len = extended ? get64(h, 24) : get32(h, 16);
        return {uint16_t(get32(h, 4) >> 16), uint16_t(get32(h, 4)), get64(h, 8), recv(size_t(len))};
    }

    // -1 means no open socket. Tests that close it themselves must set it back, or TearDown closes
    // the same number a second time.
    int peer_ = -1;
    bool closed_ = false;
    // Each entry is a reference that TearDown drops; nodes and bitmaps a test makes by hand go in
    // here too.
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvDirtyBitmap *> bitmaps_;
};

TEST_F(NBDServerTest, ExportFlagsAndRegistryRules)
{
    node("n0");
    std::string why;
    BlockExport *rw = add_export("rw", "n0");
    ASSERT_NE(rw, nullptr);
    // The failed duplicate must leave the first export alone, and passing WHY keeps the expected
    // error from failing the helper.
    EXPECT_EQ(add_export("rw", "n0", true, {}, false, &why), nullptr);
    EXPECT_EQ(why, "Block export id 'rw' is already in use");
    EXPECT_EQ(add_export("1abc", "n0", true, {}, false, &why), nullptr);
    EXPECT_EQ(why, "Invalid block export id");

    // Flags differ by 0x100, the multi-connection bit, between a limit of 0 and 1: 0x050F against
    // 0x040F. Read-only rows carry 0x2, which the writable ones lack.
    struct Row {
        int max_connections;
        bool writable;
        uint16_t flags;
    } rows[] = {{0, false, 0x050F}, {1, false, 0x040F}, {0, true, 0x0D6D}, {1, true, 0x0C6D}};
    for (const Row &r : rows) {
        nbd_server_is_zuvo_nbd(r.max_connections);
        BlockExport *exp = add_export("e", "n0", r.writable);
        ASSERT_NE(exp, nullptr);
        // Client flags 0 leave out "no zeroes", so the reply to EXPORT_NAME keeps its padding: 8
        // bytes of size + 2 of flags + 124 zeroes = 134.
        connect(0);
        send(option(NBD_OPT_EXPORT_NAME, "e"));
        std::string got = recv(134);
        ASSERT_EQ(got.size(), 134u);
        EXPECT_EQ(get64(got, 0), 1048576u);
        // Reading four bytes at 6 takes the last two of the size and the two of flags; the cast
        // keeps the flags.
        EXPECT_EQ(uint16_t(get32(got, 6)), r.flags) << r.max_connections << r.writable;
        EXPECT_EQ(got.substr(10), std::string(124, '\0'));
        close(peer_);
        peer_ = -1;
        Error *err = nullptr;
        // Every row uses the id "e", so the export has to be gone, pending work included, before
        // the next one is added.
        zmp_block_export_del("e", true, BLOCK_EXPORT_REMOVE_MODE_HARD, &err);
        EXPECT_EQ(take_error(err), "");
        run_pending();
    }
    nbd_server_is_zuvo_nbd(0);
}

TEST_F(NBDServerTest, SafeDeletionRefusesWhileAClientIsAttached)
{
    node("n0");
    ASSERT_NE(add_export("e", "n0"), nullptr);
    connect();
    // An open socket is not enough for this test: GO is what attaches the client to the export.
    go("e");
    Error *err = nullptr;
    zmp_block_export_del("e", false, BLOCK_EXPORT_REMOVE_MODE_SAFE, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "export 'e' still in use");
    error_free(err);
    // The pointer must be null again before it is passed on, since an Error ** has to point to an
    // empty slot.
    err = nullptr;
    zmp_block_export_del("e", true, BLOCK_EXPORT_REMOVE_MODE_HARD, &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_TRUE(peer_closed());
    // The hard removal cuts the client off, but the export disappears only after the last deferred
    // work has run, so the lookup waits for it.
    run_pending();
    EXPECT_EQ(blk_exp_find("e"), nullptr);
}

TEST_F(NBDServerTest, OptionHagglingTable)
{
    // The 512-byte alignment is what makes the export insist on NBD_INFO_BLOCK_SIZE in the rows
    // below. The bitmaps must exist before the export, which finds them by name.
    BlockDriverState *bs = node("n0", 512);
    bitmaps_.push_back(bdrv_create_dirty_bitmap(bs, 4096, "b0", &error_abort));
    bitmaps_.push_back(bdrv_create_dirty_bitmap(bs, 4096, "b1", &error_abort));
    ASSERT_NE(add_export("e", "n0", true, {"b0", "b1"}, true), nullptr);
    connect();

    // The rows share one connection and build on each other: "structured reply" has to precede the
    // contexts, and "extended headers" changes what a later row gets. The checks after the loop
    // index rows 1, 5, 8 and 11 by position, so an inserted row shifts them.
    struct Row {
        std::string what;
        std::string send;
        std::vector<uint32_t> types; // replies up to the last one
        std::string last_data;       // data of the last reply
    } rows[] = {
        {"unknown option", option(99), {NBD_REP_ERR_UNSUP}, "Unsupported option 99 (<unknown>)"},
        {"list", option(NBD_OPT_LIST), {NBD_REP_SERVER, NBD_REP_ACK}, ""},
        {"list with data",
         option(NBD_OPT_LIST, "x"),
         {NBD_REP_ERR_INVALID},
         "option 'list' has unexpected length"},
        {"starttls without credentials",
         option(NBD_OPT_STARTTLS),
         {NBD_REP_ERR_POLICY},
         "TLS not configured"},
        {"info without block size",
         option(NBD_OPT_INFO, name_data("e") + be16(0)),
         {NBD_REP_INFO, NBD_REP_INFO, NBD_REP_ERR_BLOCK_SIZE_REQD},
         "request NBD_INFO_BLOCK_SIZE to use this export"},
        {"info with block size",
         option(NBD_OPT_INFO, name_data("e") + be16(1) + be16(NBD_INFO_BLOCK_SIZE)),
         {NBD_REP_INFO, NBD_REP_INFO, NBD_REP_ACK},
         ""},
        {"info of a missing export",
         option(NBD_OPT_INFO, name_data("nope") + be16(0)),
         {NBD_REP_ERR_UNKNOWN},
         "export 'nope' not present"},
        {"set meta context in simple mode",
         option(NBD_OPT_SET_META_CONTEXT, name_data("e") + be32(0)),
         {NBD_REP_ERR_INVALID},
         "request option 'set meta context' when structured reply is not negotiated"},
        {"list all contexts",
         option(NBD_OPT_LIST_META_CONTEXT, name_data("e") + be32(0)),
         {NBD_REP_META_CONTEXT, NBD_REP_META_CONTEXT, NBD_REP_META_CONTEXT, NBD_REP_META_CONTEXT,
          NBD_REP_ACK},
         ""},
        {"structured reply", option(NBD_OPT_STRUCTURED_REPLY), {NBD_REP_ACK}, ""},
        {"structured reply twice",
         option(NBD_OPT_STRUCTURED_REPLY),
         {NBD_REP_ERR_INVALID},
         "structured reply already negotiated"},
        {"set two contexts",
         option(NBD_OPT_SET_META_CONTEXT, name_data("e") + be32(2) + name_data("base:allocation") +
                                              name_data("zuvo:dirty-bitmap:b1")),
         {NBD_REP_META_CONTEXT, NBD_REP_META_CONTEXT, NBD_REP_ACK},
         ""},
        {"extended headers", option(NBD_OPT_EXTENDED_HEADERS), {NBD_REP_ACK}, ""},
        {"structured after extended",
         option(NBD_OPT_STRUCTURED_REPLY),
         {NBD_REP_ERR_EXT_HEADER_REQD},
         "extended headers already negotiated"},
    };
    std::vector<std::vector<OptReply>> got;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        send(r.send);
        std::vector<OptReply> reps;
        // Reads exactly as many replies as the row lists. A surplus one would be taken for the
        // next row's first reply and fail there.
        for (size_t i = 0; i < r.types.size(); i++) {
            reps.push_back(reply());
            EXPECT_EQ(reps.back().type, r.types[i]) << i;
        }
        EXPECT_EQ(reps.back().data, r.last_data);
        got.push_back(reps);
    }
    // The list names the export; info reports the block sizes.
    EXPECT_EQ(got[1][0].data, name_data("e"));
    // An information reply of 2 bytes of type and three 32-bit sizes, 14 in all: minimum 512 from
    // the node's alignment, preferred 4096 and maximum 32 MiB.
    const std::string &sizes = got[5][0].data;
    ASSERT_EQ(sizes.size(), 14u);
    EXPECT_EQ(get32(sizes, 2), 512u);
    EXPECT_EQ(get32(sizes, 6), 4096u);
    EXPECT_EQ(get32(sizes, 10), 33554432u);
    // Listing: four contexts, id 0 each; setting: ids 0 and 3.
    std::vector<std::string> listed;
    // A context reply is a 4-byte id followed by the bare name, without a length.
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(get32(got[8][i].data, 0), 0u);
        listed.push_back(got[8][i].data.substr(4));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"base:allocation", "zuvo:allocation-depth",
                                                "zuvo:dirty-bitmap:b0", "zuvo:dirty-bitmap:b1"}));
    EXPECT_EQ(got[11][0].data, be32(0) + "base:allocation");
    // Ids follow the fixed order of the contexts, not the order of the request: base:allocation 0,
    // allocation depth 1, b0 2, b1 3. Leaving out b0 does not renumber b1.
    EXPECT_EQ(got[11][1].data, be32(3) + "zuvo:dirty-bitmap:b1");

    send(option(NBD_OPT_ABORT));
    EXPECT_EQ(reply().type, NBD_REP_ACK);
    EXPECT_TRUE(peer_closed());
    EXPECT_TRUE(closed_);
}

TEST_F(NBDServerTest, HandshakeFailuresCloseTheConnection)
{
    node("n0");
    ASSERT_NE(add_export("e", "n0"), nullptr);
    // A fresh connection per row: an unknown client flag, a bad option magic, a length one above
    // the limit, an option other than EXPORT_NAME from a client without fixed newstyle, and a
    // missing export. The oversized option sends its header alone, so the length itself is what
    // gets refused.
    struct Row {
        uint32_t flags;
        std::string send;
    } rows[] = {
        {4, ""},
        {3, "BADMAGIC" + be32(1) + be32(0)},
        {3, "IHAVEOPT" + be32(99) + be32(NBD_MAX_BUFFER_SIZE + 1)},
        {0, option(NBD_OPT_LIST)},
        {3, option(NBD_OPT_EXPORT_NAME, "nope")},
    };
    for (const Row &r : rows) {
        connect(r.flags);
        if (!r.send.empty()) {
            send(r.send);
        }
        // Also shows that no error reply was sent, as its first byte would make peer_closed()
        // false.
        EXPECT_TRUE(peer_closed()) << r.flags << " " << r.send.size();
        close(peer_);
        peer_ = -1;
    }
}

TEST_F(NBDServerTest, TransmissionTable)
{
    BlockDriverState *bs = node("n0");
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 4096, "b0", &error_abort);
    bitmaps_.push_back(bm);
    // One dirty granule, bytes 4096 to 8191, so that a status over 16384 bytes splits into clean,
    // dirty and clean.
    bdrv_set_dirty_bitmap(bm, 4096, 4096);
    ASSERT_NE(add_export("e", "n0", true, {"b0"}), nullptr);
    connect();
    // Contexts can only be set once structured replies are on, so this order is required.
    send(option(NBD_OPT_STRUCTURED_REPLY));
    reply();
    send(option(NBD_OPT_SET_META_CONTEXT, name_data("e") + be32(2) + name_data("base:allocation") +
                                              name_data("zuvo:dirty-bitmap:b0")));
    ASSERT_EQ(replies_until_ack().size(), 3u);
    go("e");

    // Zeroes read as one hole chunk; with DF as one data chunk.
    send(request(NBD_CMD_READ, 0, 65536, 0, 7));
    Chunk c = chunk();
    EXPECT_EQ(c.type, NBD_REPLY_TYPE_OFFSET_HOLE);
    EXPECT_EQ(c.flags, NBD_REPLY_FLAG_DONE);
    EXPECT_EQ(c.cookie, 7u);
    // A hole carries its offset and a 32-bit length, but no data: 12 bytes stand for 65536.
    EXPECT_EQ(c.payload, be64(0) + be32(65536));
    send(request(NBD_CMD_READ, 0, 65536, NBD_CMD_FLAG_DF, 8));
    c = chunk();
    EXPECT_EQ(c.type, NBD_REPLY_TYPE_OFFSET_DATA);
    EXPECT_EQ(c.payload, be64(0) + std::string(65536, '\0'));

    // Block status: base:allocation then the bitmap, the last one done.
    send(request(NBD_CMD_BLOCK_STATUS, 0, 16384, 0, 9));
    // One chunk per context, read in the order sent. The bitmap has id 2 although allocation depth
    // is not exported, because id 1 stays reserved for it. Its extents add up to the request: 4096
    // + 4096 + 8192 = 16384.
    Chunk base = chunk(), dirty = chunk();
    EXPECT_EQ(base.type, NBD_REPLY_TYPE_BLOCK_STATUS);
    EXPECT_EQ(base.flags, 0);
    EXPECT_EQ(base.payload, be32(0) + be32(16384) + be32(NBD_STATE_HOLE | NBD_STATE_ZERO));
    EXPECT_EQ(dirty.flags, NBD_REPLY_FLAG_DONE);
    EXPECT_EQ(dirty.payload, be32(2) + be32(4096) + be32(0) + be32(4096) + be32(NBD_STATE_DIRTY) +
                                 be32(8192) + be32(0));
    // REQ_ONE ends each context's list after its first extent, here the clean 4096 bytes. The
    // base:allocation chunk is read and dropped to get to the bitmap's.
    send(request(NBD_CMD_BLOCK_STATUS, 0, 16384, NBD_CMD_FLAG_REQ_ONE, 10));
    chunk();
    EXPECT_EQ(chunk().payload, be32(2) + be32(4096) + be32(0));

    // Refusals keep the connection; a write past the end consumes its data.
    struct Row {
        // The write starts at 1048064, and 1024 more bytes end 512 past the export. If its payload
        // were left in the stream, the next row's header would be read out of the 'w' bytes.
        std::string send;
        std::string message;
    } rows[] = {
        {request(NBD_CMD_READ, 0, NBD_MAX_BUFFER_SIZE + 1ULL),
         "len (33554433) is larger than max len (33554432)"},
        {request(NBD_CMD_WRITE, 1048576 - 512, 1024) + std::string(1024, 'w'),
         "operation past EOF; From: 1048064, Len: 1024, Size: 1048576"},
        {request(NBD_CMD_WRITE_ZEROES, 0, 512, NBD_CMD_FLAG_DF),
         "unsupported flags for command write zeroes (got 0x4)"},
        {request(42, 0, 0), "invalid request type (42) received"},
    };
    for (const Row &r : rows) {
        send(r.send);
        c = chunk();
        EXPECT_EQ(c.type, NBD_REPLY_TYPE_ERROR);
        // An error chunk is a 4-byte error, a 2-byte message length and the message, hence the
        // text from 6 on.
        ASSERT_GE(c.payload.size(), 6u);
        EXPECT_EQ(get32(c.payload, 0), NBD_EINVAL);
        EXPECT_EQ(c.payload.substr(6), r.message);
    }
    // The connection still works after four refusals. A flush has no data to return, so it gets
    // the 16-byte simple reply even with structured replies on.
    send(request(NBD_CMD_FLUSH, 0, 0, 0, 11));
    std::string simple = recv(16);
    EXPECT_EQ(simple, be32(NBD_SIMPLE_REPLY_MAGIC) + be32(0) + be64(11));
}

TEST_F(NBDServerTest, ABlockStatusPayloadWithoutContextsIsRefused)
{
    node("n0");
    ASSERT_NE(add_export("e", "n0"), nullptr);
    connect();
    send(option(NBD_OPT_EXTENDED_HEADERS));
    reply();
    go("e");
    // The payload length is 12: an 8-byte effect length and one 4-byte context id. No contexts
    // were set, so the request is refused, but its payload still has to be consumed.
    send(request(NBD_CMD_BLOCK_STATUS, 0, 12, NBD_CMD_FLAG_PAYLOAD_LEN, 4, true) + be64(4096) +
         be32(0));
    Chunk c = chunk(true);
    EXPECT_EQ(c.type, NBD_REPLY_TYPE_ERROR);
    EXPECT_EQ(c.payload.substr(6), "CMD_BLOCK_STATUS not negotiated");
    // An answer to this flush shows that the stream is still at a header. With extended headers
    // even a flush is answered by a chunk, of type NONE.
    send(request(NBD_CMD_FLUSH, 0, 0, 0, 5, true));
    EXPECT_EQ(chunk(true).type, NBD_REPLY_TYPE_NONE);
}

TEST_F(NBDServerTest, ACacheRequestLongerThanAReadIsCarriedOut)
{
    // node() makes 1 MiB nodes; this one must exceed 32 MiB so that the request fails on its
    // length limit and not on the end of the export.
    nodes_.push_back(open_options({{"node-name", "big"}, {"driver", "null-co"}, {"size", "64M"}},
                                  BDRV_OPEN_READ_WRITE));
    ASSERT_NE(add_export("e", "big"), nullptr);
    connect();
    go("e");
    // One byte over the read limit, 33554433. A cache request sends no data back, so the limit
    // does not apply to it, while the read of the same length below gets EINVAL and no data.
    send(request(NBD_CMD_CACHE, 0, NBD_MAX_BUFFER_SIZE + 1ULL, 0, 3));
    EXPECT_EQ(recv(16), be32(NBD_SIMPLE_REPLY_MAGIC) + be32(0) + be64(3));
    send(request(NBD_CMD_READ, 0, NBD_MAX_BUFFER_SIZE + 1ULL, 0, 4));
    EXPECT_EQ(recv(16), be32(NBD_SIMPLE_REPLY_MAGIC) + be32(NBD_EINVAL) + be64(4));
}

TEST_F(NBDServerTest, ExtendedHeaders)
{
    node("n0");
    ASSERT_NE(add_export("e", "n0", true, {}, true), nullptr);
    connect();
    send(option(NBD_OPT_EXTENDED_HEADERS));
    reply();
    send(option(NBD_OPT_SET_META_CONTEXT, name_data("e") + be32(2) + name_data("base:allocation") +
                                              name_data("zuvo:allocation-depth")));
    ASSERT_EQ(replies_until_ack().size(), 3u);
    // Sent by hand instead of through go(), because the information replies before the ACK are
    // needed.
    send(option(NBD_OPT_GO, name_data("e") + be16(0)));
    std::vector<OptReply> reps = replies_until_ack();
    // The export info carries the payload flag once contexts are set.
    uint16_t flags = 0;
    for (const OptReply &r : reps) {
        // The export information is 2 + 8 + 2 = 12 bytes, which tells it from the 14 of the block
        // sizes. The flags are the low half of the word at 8.
        if (r.type == NBD_REP_INFO && r.data.size() == 12) {
            flags = uint16_t(get32(r.data, 8));
        }
    }
    EXPECT_TRUE(flags & NBD_FLAG_BLOCK_STAT_PAYLOAD);
    // The offset of 512 has no meaning for a flush and must not get it refused.
    send(request(NBD_CMD_FLUSH, 512, 0, 0, 3, true));
    Chunk c = chunk(true);
    EXPECT_EQ(c.type, NBD_REPLY_TYPE_NONE);
    EXPECT_EQ(c.flags, NBD_REPLY_FLAG_DONE);
    // A payload naming one context twice, or more contexts than were
    // negotiated, is unusable.
    for (const std::string &ids :
         {be32(0) + be32(0), be32(1) + be32(1), be32(0) + be32(1) + be32(0)}) {
        // The length covers the 8-byte effect length and 4 bytes per id: 16 for two ids, 20 for
        // three. Each payload must be read whole, or the next pass would start inside it.
        send(request(NBD_CMD_BLOCK_STATUS, 0, 8 + ids.size(), NBD_CMD_FLAG_PAYLOAD_LEN, 4, true) +
             be64(4096) + ids);
        c = chunk(true);
        EXPECT_EQ(c.type, NBD_REPLY_TYPE_ERROR);
        EXPECT_EQ(c.payload.substr(6), "CMD_BLOCK_STATUS payload not valid");
    }
    // Both contexts, in the fixed order whatever the payload's order.
    send(request(NBD_CMD_BLOCK_STATUS, 0, 16, NBD_CMD_FLAG_PAYLOAD_LEN, 6, true) + be64(4096) +
         be32(1) + be32(0));
    Chunk first = chunk(true), second = chunk(true);
    EXPECT_EQ(first.flags, 0);
    EXPECT_EQ(first.payload.substr(0, 4), be32(0));
    // Only the last chunk of a reply is marked done, so the two flags together prove where the
    // reply ends.
    EXPECT_EQ(second.flags, NBD_REPLY_FLAG_DONE);
    // The null node answers for its whole range itself: depth 1.
    EXPECT_EQ(second.payload, be32(1) + be32(1) + be64(4096) + be64(1));
    send(request(NBD_CMD_BLOCK_STATUS, 0, 12, NBD_CMD_FLAG_PAYLOAD_LEN, 5, true) + be64(4096) +
         be32(0));
    c = chunk(true);
    EXPECT_EQ(c.type, NBD_REPLY_TYPE_BLOCK_STATUS_EXT);
    // An extended status is the context id, the number of extents, then a 64-bit length and 64-bit
    // flags for each. Naming one context gives one chunk, and the effect length of 4096 sets the
    // range, not the header's length of 12.
    EXPECT_EQ(c.payload, be32(0) + be32(1) + be64(4096) + be64(NBD_STATE_HOLE | NBD_STATE_ZERO));
}

// A drain that interrupts the reader after part of a header leaves the
// stream aligned: the next reader continues the same header.
TEST_F(NBDServerTest, ADrainWithinARequestHeaderKeepsTheStreamAligned)
{
    BlockDriverState *bs = node("n0");
    ASSERT_NE(add_export("e", "n0"), nullptr);
    connect();
    go("e");
    // Tries every split that leaves both parts non-empty, from one byte sent up to one byte
    // missing.
    for (size_t cut = 1; cut < NBD_REQUEST_SIZE; cut++) {
        SCOPED_TRACE(cut);
        // The cookie differs per cut, 105 for a cut of 5, so a late reply to an earlier request
        // cannot pass for this one.
        std::string req = request(NBD_CMD_READ, 4096, 512, 0, 100 + cut);
        send(req.substr(0, cut));
        // The server has to have read the first part before the drain begins; otherwise the drain
        // would find an idle reader and the case would not be tested.
        for (int i = 0; i < 5; i++) {
            spin();
        }
        bdrv_drained_begin(bs);
        bdrv_drained_end(bs);
        send(req.substr(cut));
        // If the partial header were lost or read twice, no valid request would form and this
        // would come back short.
        std::string got = recv(16 + 512);
        ASSERT_EQ(got.size(), 16u + 512u);
        EXPECT_EQ(got.substr(0, 16), be32(NBD_SIMPLE_REPLY_MAGIC) + be32(0) + be64(100 + cut));
    }
}

} // namespace

// An export whose node lives in an I/O thread: request coroutines run
// there while the handshake and the client's lifetime stay in the main loop.
TEST_F(NBDServerTest, AnExportInAnIOThreadServesPipelinedRequests)
{
    // Under the user's objects, where the export looks iothreads up.
    IOThread *io = IOTHREAD(object_new_with_props(TYPE_IOTHREAD, object_get_objects_root(),
                                                  "nbd-io", &error_abort, NULL));
    std::string path = zero_file("io.raw", 1 << 20);
    BlockDriverState *bs = open_options(
        {{"node-name", "f0"}, {"driver", "raw"}, {"file.driver", "file"}, {"file.filename", path}},
        BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    // The option struct only points at this, so it has to outlive the blk_exp_add() call.
    BlockExportIothreads one = {.type = ZTYPE_ZSTRING,
                                .u = {.single = const_cast<char *>("nbd-io")}};
    BlockExportOptions opts = {};
    opts.type = BLOCK_EXPORT_TYPE_NBD;
    opts.id = const_cast<char *>("e");
    opts.node_name = const_cast<char *>("f0");
    opts.has_writable = true;
    opts.writable = true;
    opts.has_fixed_iothread = true;
    opts.fixed_iothread = true;
    opts.iothread = &one;
    opts.u.nbd.name = const_cast<char *>("e");
    ASSERT_NE(blk_exp_add(&opts, &error_abort), nullptr);
    // The node was opened in the main context; adding the export is what moved it to the thread.
    EXPECT_EQ(bdrv_get_aio_context(bs), iothread_get_aio_context(io));

    connect();
    go("e");
    // Every round shifts the pattern by one letter, so data left from the round before is noticed.
    for (int round = 0; round < 4; round++) {
        std::string batch;
        for (uint64_t i = 0; i < MAX_NBD_REQUESTS; i++) {
            // All requests go out before any reply is read. Block 25 of a round 1 would hold 'a',
            // as (25 + 1) % 26 is 0.
            batch += request(NBD_CMD_WRITE, i * 4096, 4096, 0, i) +
                     std::string(4096, char('a' + (i + round) % 26));
        }
        send(batch);
        // Replies may come in any order, so cookies are collected in a set: a full set means every
        // write was answered exactly once.
        std::set<uint64_t> cookies;
        for (int i = 0; i < MAX_NBD_REQUESTS; i++) {
            std::string r = recv(16);
            ASSERT_EQ(r.size(), 16u);
            EXPECT_EQ(get32(r, 4), 0u);
            cookies.insert(get64(r, 8));
        }
        EXPECT_EQ(cookies.size(), size_t(MAX_NBD_REQUESTS));
        batch.clear();
        for (uint64_t i = 0; i < MAX_NBD_REQUESTS; i++) {
            batch += request(NBD_CMD_READ, i * 4096, 4096, 0, 100 + i);
        }
        send(batch);
        for (int i = 0; i < MAX_NBD_REQUESTS; i++) {
            std::string r = recv(16 + 4096);
            ASSERT_EQ(r.size(), 16u + 4096u);
            // The cookie, 100 plus the block number, tells which block's data this reply holds,
            // whatever its place in the sequence.
            uint64_t n = get64(r, 8) - 100;
            EXPECT_EQ(r.substr(16), std::string(4096, char('a' + (n + round) % 26)));
        }
    }
    // The teardown is done here and in this order: the connection and the export let go of the
    // node, the node returns to the main context, and only then may the I/O thread go. The node is
    // not in nodes_, so its reference is dropped by hand.
    close(peer_);
    peer_ = -1;
    blk_exp_close_all();
    run_pending();
    bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &error_abort);
    bdrv_unref(bs);
    object_unparent(OBJECT(io));
}

// ---- TLS through a pass-through session behind the session interface ----

namespace
{

class NBDServerTLSTest : public NBDServerTest
{
  protected:
    void SetUp() override
    {
        NBDServerTest::SetUp();
        zcrypto_tls_session_set_driver(&nbd_test::plain_driver);
        // The counter outlives a test, so each one starts it from 0.
        nbd_test::plain_handshakes = 0;
        creds_ = ZCRYPTO_TLS_CREDS(object_new(TYPE_ZCRYPTO_TLS_CREDS_ANON));
        node("n0");
        ASSERT_NE(add_export("e", "n0"), nullptr);
    }
    void TearDown() override
    {
        object_unref(OBJECT(creds_));
        zcrypto_tls_session_set_driver(nullptr);
        NBDServerTest::TearDown();
    }
    void connect_tls(uint32_t flags = NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES)
    {
        connect(flags, creds_);
    }
    // connect() without it gives a plain connection; connect_tls() passes it so that the server
    // demands TLS.
    ZCryptoTLSCreds *creds_ = nullptr;
};

TEST_F(NBDServerTLSTest, OptionsBeforeStartTLSAreRefusedThenHagglingContinuesInside)
{
    connect_tls();
    // The refusal is not fatal for LIST: the same connection goes on to STARTTLS. 0x3 in the
    // message is the option's number.
    send(option(NBD_OPT_LIST));
    OptReply r = reply();
    EXPECT_EQ(r.type, NBD_REP_ERR_TLS_REQD);
    EXPECT_EQ(r.data, "Option 0x3 not permitted before TLS");
    send(option(NBD_OPT_STARTTLS));
    EXPECT_EQ(reply().type, NBD_REP_ACK);
    // The pass-through session carries the rest of the haggling.
    send(option(NBD_OPT_STARTTLS));
    r = reply();
    EXPECT_EQ(r.type, NBD_REP_ERR_INVALID);
    EXPECT_EQ(r.data, "TLS already enabled");
    // The second STARTTLS was refused before any new handshake. It was also read through the
    // session, so this count shows the switch took place once.
    EXPECT_EQ(nbd_test::plain_handshakes, 1);
    go("e");
    send(request(NBD_CMD_READ, 0, 512, 0, 5));
    // Only the reply header is checked; the 512 bytes of data stay unread.
    EXPECT_EQ(recv(16), be32(NBD_SIMPLE_REPLY_MAGIC) + be32(0) + be64(5));
}

TEST_F(NBDServerTLSTest, FatalStepsBeforeTLS)
{
    // Each row ends its connection, so each gets a new one. EXPORT_NAME has no error reply in the
    // protocol, which is why its rows expect a bare close.
    struct Row {
        uint32_t flags;
        std::string send;
        uint32_t reply_type; // 0: no reply before the close
    } rows[] = {
        {3, option(NBD_OPT_EXPORT_NAME, "e"), 0},
        {3, option(NBD_OPT_STARTTLS, "x"), NBD_REP_ERR_INVALID},
        {3, option(NBD_OPT_ABORT), NBD_REP_ERR_TLS_REQD},
        {0, option(NBD_OPT_EXPORT_NAME, "e"), 0},
    };
    for (const Row &r : rows) {
        connect_tls(r.flags);
        send(r.send);
        if (r.reply_type) {
            EXPECT_EQ(reply().type, r.reply_type);
        }
        EXPECT_TRUE(peer_closed()) << r.send.size();
        close(peer_);
        peer_ = -1;
    }
    // Checked after all rows: even the malformed STARTTLS must be turned down before a handshake
    // starts.
    EXPECT_EQ(nbd_test::plain_handshakes, 0);
}

} // namespace
