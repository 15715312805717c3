// The NBD client's handshake and reply headers against a scripted server on
// a socket pair: the mode ladder cell by cell, the export checks by GO, LIST
// and EXPORT_NAME, block sizes, metadata contexts, the export listing and
// its bounds, and the reply-header limits.
#include "util/osdep.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "block/nbd.h"
#include "nbd/nbd-peer.h"
#include "nbd/plain-tls.h"
#include "crypto/tlscredsanon.h"
#include "io/channel-tls.h"
#include "io/channel-socket.h"
#include "main-loop-util.h"
#include "util/error.h"
#include "zom/object.h"

namespace
{

using namespace nbd_test;

// Three of the test groups below are plain aliases of this fixture, and the TLS fixture derives
// from it, so a change to the set-up here reaches every test of the file.
class NBDClientTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
    }
};
using NBDClientHandshake = NBDClientTest;
using NBDClientList = NBDClientTest;
using NBDClientReply = NBDClientTest;

// The flags the scripted exports announce. They travel as 32 bits in the old-style greeting but as
// 16 bits in the answer to EXPORT_NAME, so a value used in both places has to fit in 16 bits.
constexpr uint16_t EXPORT_FLAGS = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH;

// What one handshake left behind. The name and bitmap pointers inside info are cleared before it
// is returned, because the strings they pointed to live only as long as negotiate() runs.
struct Outcome {
    int ret = 0;
    std::string error;
    NBDExportInfo info;
};

// Runs the handshake for export NAME against SCRIPT.
Outcome negotiate(const std::function<void(Peer &)> &script, const char *name = "",
                  NBDMode max_mode = NBD_MODE_EXTENDED, bool base_allocation = true,
                  const char *x_dirty_bitmap = nullptr, ZCryptoTLSCreds *tlscreds = nullptr,
                  ZIOChannel **tls_out = nullptr)
{
    // The client uses sv[0] on the calling thread while the script drives sv[1] on a second one,
    // since each side has to wait for the other's messages in turn.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread server([&] {
        // When the script returns, the shutdown after it ends the stream. A client that still
        // expects an answer then reads end-of-file and fails with an error instead of hanging the
        // test.
        Peer peer(sv[1]);
        script(peer);
        ::shutdown(sv[1], SHUT_RDWR);
    });
    // From here on sv[0] belongs to the channel, which is why only sv[1] is closed by hand at the
    // end.
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[0], &error_abort);
    Outcome out;
    // The info record takes writable strings, so the literals are copied. Both copies are freed on
    // leaving this function, after the pointers to them have been cleared.
    g_autofree char *name_copy = g_strdup(name);
    g_autofree char *bitmap_copy = g_strdup(x_dirty_bitmap);
    out.info.name = name_copy;
    out.info.x_dirty_bitmap = bitmap_copy;
    out.info.request_sizes = true;
    // The mode is both input and output: it goes in as the highest mode the client may ask for and
    // comes back as the one agreed. The field base_allocation works the same way, as a wish first
    // and a result afterwards.
    out.info.mode = max_mode;
    out.info.base_allocation = base_allocation;
    Error *err = nullptr;
    ZIOChannel *tioc = nullptr;
    // A place for the TLS channel is passed only together with credentials, so in a plain
    // handshake tioc stays null and there is nothing to release.
    out.ret = nbd_receive_negotiate(ZIO_CHANNEL(sioc), tlscreds, nullptr,
                                    tlscreds ? &tioc : nullptr, &out.info, &err);
    // A caller that passes tls_out takes over the reference to the TLS channel and must drop it.
    // Otherwise it is dropped here, so that tests which look only at the error do not leak it.
    if (tls_out) {
        *tls_out = tioc;
    } else if (tioc) {
        object_unref(OBJECT(tioc));
    }
    if (err) {
        // The text is copied before the error is freed, so the outcome owns its own string.
        out.error = error_get_pretty(err);
        error_free(err);
    }
    // This must come before the join. A script may still be waiting for another option after the
    // client has given up, and only the end of the stream wakes it.
    zio_channel_shutdown(ZIO_CHANNEL(sioc), ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    // The thread uses sv[1] and whatever the script captured by reference, so it has to finish
    // before the descriptor is closed and before a test reads those captured variables.
    server.join();
    object_unref(OBJECT(sioc));
    ::close(sv[1]);
    out.info.name = nullptr;
    out.info.x_dirty_bitmap = nullptr;
    return out;
}

// The answer of a server that takes every mode it is asked for, or refuses
// the ones in REFUSE with REFUSAL.
void modern_server_options(Peer &p, std::vector<uint32_t> refuse,
                           uint32_t refusal = NBD_REP_ERR_UNSUP)
{
    // Options are answered in whatever order the client sends them. The loop ends with the end of
    // the haggling: on 0 or ABORT, or after GO or EXPORT_NAME has been answered.
    for (;;) {
        std::string data;
        uint32_t opt = p.option(&data);
        if (opt == 0 || opt == NBD_OPT_ABORT) {
            return;
        }
        // Refusals are looked up before the switch, so they can cover any option, GO included. The
        // loop then goes on, because a refused client may try something else: with GO refused it
        // comes back with LIST and then EXPORT_NAME.
        if (std::find(refuse.begin(), refuse.end(), opt) != refuse.end()) {
            p.reply(opt, refusal);
            continue;
        }
        switch (opt) {
        case NBD_OPT_EXTENDED_HEADERS:
        case NBD_OPT_STRUCTURED_REPLY:
            p.reply(opt, NBD_REP_ACK);
            break;
        case NBD_OPT_SET_META_CONTEXT:
            // The context id, 5 here, precedes the name, and the ACK closes the answer. Without
            // the ACK the client would go on waiting for further contexts.
            p.reply(opt, NBD_REP_META_CONTEXT, be32(5) + NBD_CONTEXT_BASE_ALLOCATION);
            p.reply(opt, NBD_REP_ACK);
            break;
        case NBD_OPT_LIST:
            // An ACK with no server entries before it is an empty list. In the "no GO" row the
            // client still goes on to EXPORT_NAME after it.
            p.reply(opt, NBD_REP_ACK);
            break;
        case NBD_OPT_GO:
            // The export is 1 << 20 = 1048576 bytes, the size that the ladder test expects in
            // every row, whether it arrives by GO or by EXPORT_NAME.
            p.reply(opt, NBD_REP_INFO, Peer::info_export(1 << 20, EXPORT_FLAGS));
            p.reply(opt, NBD_REP_ACK);
            return;
        case NBD_OPT_EXPORT_NAME:
            // EXPORT_NAME has no reply header and no ACK: the answer is just 8 bytes of size and 2
            // of flags, and the handshake is over.
            p.send(be64(1 << 20) + be16(EXPORT_FLAGS));
            return;
        default:
            p.reply(opt, NBD_REP_ERR_UNSUP);
        }
    }
}

// The greeting is kept apart from the option loop so that the TLS test can send it once, answer
// STARTTLS itself and then enter the loop without greeting again.
void modern_server(Peer &p, std::vector<uint32_t> refuse, uint32_t refusal = NBD_REP_ERR_UNSUP)
{
    p.newstyle();
    modern_server_options(p, std::move(refuse), refusal);
}

TEST_F(NBDClientHandshake, TheModeLadderCellByCell)
{
    // Each row pairs what the server refuses and what the client may ask for with the mode that
    // has to result. The last field is whether the base:allocation context was really obtained;
    // every row asks for it through the default argument of negotiate().
    struct Row {
        const char *what;
        std::vector<uint32_t> refuse;
        uint32_t refusal;
        NBDMode max_mode;
        NBDMode mode;
        bool base_allocation;
    };
    // Contexts need at least structured replies. So the rows ending in simple mode expect
    // base_allocation to be false although the server would have granted it, while "no context"
    // loses it by refusal and still keeps extended mode.
    const Row rows[] = {
        {"everything", {}, NBD_REP_ERR_UNSUP, NBD_MODE_EXTENDED, NBD_MODE_EXTENDED, true},
        {"no extended headers",
         {NBD_OPT_EXTENDED_HEADERS},
         NBD_REP_ERR_UNSUP,
         NBD_MODE_EXTENDED,
         NBD_MODE_STRUCTURED,
         true},
        // Not strict: a policy refusal of either reply option is a fallback.
        {"extended refused by policy",
         {NBD_OPT_EXTENDED_HEADERS},
         NBD_REP_ERR_POLICY,
         NBD_MODE_EXTENDED,
         NBD_MODE_STRUCTURED,
         true},
        {"neither reply option",
         {NBD_OPT_EXTENDED_HEADERS, NBD_OPT_STRUCTURED_REPLY},
         NBD_REP_ERR_UNSUP,
         NBD_MODE_EXTENDED,
         NBD_MODE_SIMPLE,
         false},
        {"simple asked for", {}, NBD_REP_ERR_UNSUP, NBD_MODE_SIMPLE, NBD_MODE_SIMPLE, false},
        {"structured asked for",
         {},
         NBD_REP_ERR_UNSUP,
         NBD_MODE_STRUCTURED,
         NBD_MODE_STRUCTURED,
         true},
        // GO unknown: LIST (empty), then EXPORT_NAME, in the mode agreed.
        {"no GO",
         {NBD_OPT_EXTENDED_HEADERS, NBD_OPT_GO},
         NBD_REP_ERR_UNSUP,
         NBD_MODE_EXTENDED,
         NBD_MODE_STRUCTURED,
         true},
        {"no context",
         {NBD_OPT_SET_META_CONTEXT},
         NBD_REP_ERR_UNSUP,
         NBD_MODE_EXTENDED,
         NBD_MODE_EXTENDED,
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Outcome out = negotiate([&](Peer &p) { modern_server(p, row.refuse, row.refusal); }, "",
                                row.max_mode);
        // A failed handshake leaves nothing worth comparing, so the row stops here and prints the
        // client's error.
        ASSERT_EQ(out.ret, 0) << out.error;
        EXPECT_EQ(out.info.mode, row.mode);
        EXPECT_EQ(out.info.base_allocation, row.base_allocation);
        EXPECT_EQ(out.info.size, 1u << 20);
        EXPECT_EQ(out.info.flags, EXPORT_FLAGS);
    }
}

TEST_F(NBDClientHandshake, OldStyleAndNonFixedNewStyle)
{
    auto oldstyle = [](Peer &p) {
        // The whole old-style greeting is 8 + 8 + 8 + 4 + 124 = 152 bytes: two magics, size, flags
        // and a reserved block. The server speaks first and there is no option phase at all.
        p.send("NBDMAGIC" + be64(NBD_CLIENT_MAGIC) + be64(4096) + be32(EXPORT_FLAGS) +
               std::string(124, '\0'));
    };
    Outcome out = negotiate(oldstyle);
    ASSERT_EQ(out.ret, 0) << out.error;
    EXPECT_EQ(out.info.mode, NBD_MODE_OLDSTYLE);
    EXPECT_EQ(out.info.size, 4096u);
    EXPECT_EQ(out.info.flags, EXPORT_FLAGS);

    // The same greeting fails once a name is asked for, because an old-style server has no option
    // through which the client could name an export.
    out = negotiate(oldstyle, "disk");
    EXPECT_EQ(out.ret, -EINVAL);
    EXPECT_EQ(out.error, "Server does not support non-empty export names");

    out = negotiate([](Peer &p) {
        // 0x10000 is the lowest flag beyond the 16 bits an export can have. The reserved block is
        // left out on purpose: the flags are judged before it is read, or the error would be about
        // a short read.
        p.send("NBDMAGIC" + be64(NBD_CLIENT_MAGIC) + be64(4096) + be32(0x10000));
    });
    EXPECT_EQ(out.ret, -EINVAL);
    EXPECT_EQ(out.error, "Unexpected export flags 10000x");

    // Without the fixed flag the name goes straight out with EXPORT_NAME;
    // the reserved block follows unless no-zeroes was agreed.
    for (bool zeroes : {true, false}) {
        SCOPED_TRACE(zeroes);
        std::string asked;
        // The script fills in the name asked for on the server thread; reading it below is sound
        // because negotiate() joins that thread before it returns.
        out = negotiate(
            [&](Peer &p) {
                p.newstyle(zeroes ? 0 : NBD_FLAG_NO_ZEROES);
                EXPECT_EQ(p.option(&asked), NBD_OPT_EXPORT_NAME);
                // The answer is 10 bytes, or 134 with the reserved block. The client has to work
                // out which from the agreed flags, since nothing in the answer tells it.
                p.send(be64(8192) + be16(EXPORT_FLAGS) + (zeroes ? std::string(124, '\0') : ""));
            },
            "named");
        ASSERT_EQ(out.ret, 0) << out.error;
        EXPECT_EQ(asked, "named");
        EXPECT_EQ(out.info.mode, NBD_MODE_EXPORT_NAME);
        EXPECT_EQ(out.info.size, 8192u);
    }
}

TEST_F(NBDClientHandshake, Refusals)
{
    // Every row must end in -EINVAL with exactly this message. The full text is compared because
    // the return code alone would not show which check had fired.
    struct Row {
        const char *what;
        std::function<void(Peer &)> script;
        const char *name;
        std::string error;
    };
    // The first row changes only the last letter of the magic, so the message shows the eight
    // bytes as one big-endian number ending in 58, the code of 'X'.
    const Row rows[] = {
        {"initial magic", [](Peer &p) { p.send("NBDMAGIX" + be64(NBD_OPTS_MAGIC)); }, "",
         "Bad initial magic received: 0x4e42444d41474958"},
        {"server magic", [](Peer &p) { p.send("NBDMAGIC" + be64(0x1234)); }, "",
         "Bad server magic received: 0x1234"},
        {"wrong option in reply",
         [](Peer &p) {
             p.newstyle();
             // The client's first option is the one for extended headers, 11. It is read and
             // answered with a reply that names GO, 7, so the mismatch is noticed in the reply
             // header.
             p.option();
             p.reply(NBD_OPT_GO, NBD_REP_ACK);
         },
         "", "Unexpected option type 7 (go), expected 11 (extended headers)"},
        {"GO refused by policy",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             p.reply(NBD_OPT_GO, NBD_REP_ERR_POLICY);
         },
         "", "Denied by server for option 7 (go)"},
        {"GO of an unknown export",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             p.reply(NBD_OPT_GO, NBD_REP_ERR_UNKNOWN, "no such thing");
         },
         "", "Requested export not available"},
        {"a list without the name",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             // GO must be refused as unsupported for the client to fall back to LIST. The row
             // above, where the export is unknown, ends the handshake at once instead.
             p.reply(NBD_OPT_GO, NBD_REP_ERR_UNSUP);
             p.until(NBD_OPT_LIST);
             // An entry is a 4-byte name length and then the name. The only entry is "other", so
             // the ACK ends a list in which "mine" was never seen.
             p.reply(NBD_OPT_LIST, NBD_REP_SERVER, be32(5) + "other");
             p.reply(NBD_OPT_LIST, NBD_REP_ACK);
         },
         "mine", "No export with name 'mine' available"},
        {"info too short",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             // An information reply opens with a 16-bit type, so a single byte cannot even say
             // what kind it is.
             p.reply(NBD_OPT_GO, NBD_REP_INFO, "\x01");
         },
         "", "NBD_REP_INFO length 1 is too short"},
        {"export info of the wrong size",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             // After the 2-byte type, export information is 8 bytes of size and 2 of flags. The
             // extra "x" makes the remainder 11 instead of 10.
             p.reply(NBD_OPT_GO, NBD_REP_INFO, Peer::info_export(1, 1) + "x");
         },
         "", "remaining export info len 11 is unexpected size"},
        {"size after a minimum it is no multiple of",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             // The order matters: with the minimum of 512 already known, the size in the next
             // reply is checked against it. 1000 = 512 + 488, so it is refused.
             p.reply(NBD_OPT_GO, NBD_REP_INFO, Peer::info_block_size(512, 4096, 65536));
             p.reply(NBD_OPT_GO, NBD_REP_INFO, Peer::info_export(1000, EXPORT_FLAGS));
         },
         "", "export size 1000 is not multiple of minimum block size 512"},
        {"minimum not a power of two",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             // 768 = 512 + 256 has two bits set. The preferred and maximum sizes are valid, so
             // that only the minimum can cause the error.
             p.reply(NBD_OPT_GO, NBD_REP_INFO, Peer::info_block_size(768, 4096, 65536));
         },
         "", "server minimum block size 768 is not a power of two"},
        {"preferred below the minimum",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             p.reply(NBD_OPT_GO, NBD_REP_INFO, Peer::info_block_size(4096, 512, 65536));
         },
         "", "server preferred block size 512 is not valid"},
        {"maximum below the minimum",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             // Minimum and preferred size agree here, which lets the check reach the maximum: 512
             // is less than the minimum of 4096.
             p.reply(NBD_OPT_GO, NBD_REP_INFO, Peer::info_block_size(4096, 4096, 512));
         },
         "", "server maximum block size 512 is not valid"},
        {"ACK without export info",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             // An ACK ends the answer to GO, and by then the export's size and flags must have
             // arrived, as the client has no other source for them.
             p.reply(NBD_OPT_GO, NBD_REP_ACK);
         },
         "", "broken server omitted NBD_INFO_EXPORT"},
        {"another context",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_SET_META_CONTEXT);
             // The client asked for one context by its exact name, so a different name is an error
             // and not just an unanswered wish.
             p.reply(NBD_OPT_SET_META_CONTEXT, NBD_REP_META_CONTEXT, be32(1) + "base:other");
         },
         "",
         "Failed to negotiate meta context 'base:allocation', server answered with different "
         "context 'base:other'"},
        {"two contexts",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_SET_META_CONTEXT);
             p.reply(NBD_OPT_SET_META_CONTEXT, NBD_REP_META_CONTEXT,
                     be32(1) + NBD_CONTEXT_BASE_ALLOCATION);
             // Both replies carry the right name and differ only in the id, so it is the count
             // that is refused and not the name.
             p.reply(NBD_OPT_SET_META_CONTEXT, NBD_REP_META_CONTEXT,
                     be32(2) + NBD_CONTEXT_BASE_ALLOCATION);
         },
         "", "Server answered with more than one context"},
        {"context reply of four bytes",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_SET_META_CONTEXT);
             // Four bytes hold the id and leave no room for a name.
             p.reply(NBD_OPT_SET_META_CONTEXT, NBD_REP_META_CONTEXT, be32(1));
         },
         "",
         "Failed to negotiate meta context, server answered with unexpected length 4"},
        {"error message too long",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_GO);
             // The header is built by hand because it announces more data than is sent: 20 bytes
             // of header and nothing after them. The client must refuse the length before reading
             // the message, otherwise it would report a failed read. 2147483650 in the expected
             // text is 0x80000002, the policy refusal.
             p.send(be64(NBD_REP_MAGIC) + be32(NBD_OPT_GO) + be32(NBD_REP_ERR_POLICY) +
                    be32(NBD_MAX_BUFFER_SIZE + 1));
         },
         "", "server error 2147483650 (denied by policy) message is too long"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Outcome out = negotiate(row.script, row.name);
        EXPECT_EQ(out.ret, -EINVAL);
        EXPECT_EQ(out.error, row.error);
    }
}

TEST_F(NBDClientHandshake, BlockSizesBeforeOrAfterTheSize)
{
    // The same size is accepted when it comes before the block sizes.
    Outcome out = negotiate([](Peer &p) {
        p.newstyle();
        p.until(NBD_OPT_GO);
        // The minimum block size is not known yet when this size arrives, so there is nothing to
        // check it against, and 1000 bytes stay valid even after 512 is announced.
        p.reply(NBD_OPT_GO, NBD_REP_INFO, Peer::info_export(1000, EXPORT_FLAGS));
        p.reply(NBD_OPT_GO, NBD_REP_INFO, Peer::info_block_size(512, 65536, 1 << 26));
        // An unknown information type is skipped.
        p.reply(NBD_OPT_GO, NBD_REP_INFO, be16(77) + "ignored");
        p.reply(NBD_OPT_GO, NBD_REP_ACK);
    });
    ASSERT_EQ(out.ret, 0) << out.error;
    EXPECT_EQ(out.info.size, 1000u);
    EXPECT_EQ(out.info.min_block, 512u);
    EXPECT_EQ(out.info.opt_block, 65536u);
    EXPECT_EQ(out.info.max_block, 1u << 26);
}

// ---- Export listing ----

struct ListOutcome {
    int count = 0;
    std::string error;
    NBDExportInfo *info = nullptr;
};

// The counterpart of negotiate() for listing: the client takes no export but collects them all. It
// passes no TLS credentials.
ListOutcome list(const std::function<void(Peer &)> &script)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread server([&] {
        Peer peer(sv[1]);
        script(peer);
        ::shutdown(sv[1], SHUT_RDWR);
    });
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[0], &error_abort);
    ListOutcome out;
    Error *err = nullptr;
    out.count = nbd_receive_export_list(ZIO_CHANNEL(sioc), nullptr, nullptr, &out.info, &err);
    if (err) {
        out.error = error_get_pretty(err);
        error_free(err);
    }
    // The thread still writes to and shuts down sv[1], so the join has to come before the close.
    server.join();
    object_unref(OBJECT(sioc));
    ::close(sv[1]);
    return out;
}

TEST_F(NBDClientList, NamesDescriptionsAndContexts)
{
    ListOutcome out = list([](Peer &p) {
        p.newstyle();
        p.until(NBD_OPT_LIST);
        // Whatever follows the name within the entry is the description, so no length is sent for
        // it. The second entry has none and must come back as an empty string, not a null pointer.
        p.reply(NBD_OPT_LIST, NBD_REP_SERVER, be32(3) + "one" + "first disk");
        p.reply(NBD_OPT_LIST, NBD_REP_SERVER, be32(3) + "two");
        p.reply(NBD_OPT_LIST, NBD_REP_ACK);
        // After the list the client asks about each export in the order listed: INFO first, then
        // the contexts. The sizes are 512 << 0 = 512 and 512 << 1 = 1024, so results given to the
        // wrong export would show.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(p.option(), uint32_t(NBD_OPT_INFO));
            p.reply(NBD_OPT_INFO, NBD_REP_INFO, Peer::info_export(512u << i, EXPORT_FLAGS));
            p.reply(NBD_OPT_INFO, NBD_REP_ACK);
            std::string query;
            EXPECT_EQ(p.option(&query), uint32_t(NBD_OPT_LIST_META_CONTEXT));
            // Name length, name, no queries: all contexts.
            EXPECT_EQ(query.substr(7), be32(0));
            p.reply(NBD_OPT_LIST_META_CONTEXT, NBD_REP_META_CONTEXT,
                    be32(1) + NBD_CONTEXT_BASE_ALLOCATION);
            p.reply(NBD_OPT_LIST_META_CONTEXT, NBD_REP_ACK);
            // No "zuvo:" name among them: asked once more for those.
            EXPECT_EQ(p.option(&query), uint32_t(NBD_OPT_LIST_META_CONTEXT));
            // One query, its length 5, then the text.
            EXPECT_EQ(query.substr(7), be32(1) + be32(5) + "zuvo:");
            // Only the first export has a context of this kind, so it ends with two contexts and
            // the second with one. An ACK alone is a valid answer to the query.
            if (i == 0) {
                p.reply(NBD_OPT_LIST_META_CONTEXT, NBD_REP_META_CONTEXT,
                        be32(2) + NBD_CONTEXT_ALLOCATION_DEPTH);
            }
            p.reply(NBD_OPT_LIST_META_CONTEXT, NBD_REP_ACK);
        }
        // The client ends the session itself, since a listing never enters the transmission phase.
        EXPECT_EQ(p.option(), uint32_t(NBD_OPT_ABORT));
    });
    // The count is asserted first, as the lines after it index the array.
    ASSERT_EQ(out.count, 2) << out.error;
    EXPECT_STREQ(out.info[0].name, "one");
    EXPECT_STREQ(out.info[0].description, "first disk");
    EXPECT_STREQ(out.info[1].description, "");
    EXPECT_EQ(out.info[0].size, 512u);
    EXPECT_EQ(out.info[1].size, 1024u);
    ASSERT_EQ(out.info[0].n_contexts, 2);
    EXPECT_STREQ(out.info[0].contexts[1], NBD_CONTEXT_ALLOCATION_DEPTH);
    EXPECT_EQ(out.info[1].n_contexts, 1);
    nbd_free_export_list(out.info, out.count);
}

TEST_F(NBDClientList, Bounds)
{
    struct Row {
        const char *what;
        std::function<void(Peer &)> script;
        std::string error;
    };
    const Row rows[] = {
        {"description of 4097 bytes",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_LIST);
             // One byte more than the 4096 that the NBD protocol allows for a string.
             p.reply(NBD_OPT_LIST, NBD_REP_SERVER, be32(1) + "a" + std::string(4097, 'd'));
         },
         "incorrect description length in server's list response"},
        {"name longer than the entry",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_LIST);
             // The entry claims a name of 9 bytes but holds only 3 after the length field. The
             // claim has to be checked against the entry's size before the name is read.
             p.reply(NBD_OPT_LIST, NBD_REP_SERVER, be32(9) + "abc");
         },
         "incorrect name length in server's list response"},
        {"entry shorter than a name length",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_LIST);
             p.reply(NBD_OPT_LIST, NBD_REP_SERVER, "ab");
         },
         "incorrect option length 2"},
        {"ACK with data",
         [](Peer &p) {
             p.newstyle();
             p.until(NBD_OPT_LIST);
             p.reply(NBD_OPT_LIST, NBD_REP_ACK, "x");
         },
         "length too long for option end"},
        {"non-fixed server",
         [](Peer &p) { p.newstyle(0); },
         "Server does not support export lists"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ListOutcome out = list(row.script);
        EXPECT_EQ(out.count, -1);
        EXPECT_EQ(out.error, row.error);
        // A failed listing hands out no array, so there is nothing to free here.
        EXPECT_EQ(out.info, nullptr);
    }
}

// A list that never ends is bounded by the connection, not by memory: each
// entry is checked and freed as it comes, and the listing ends with the
// stream.
TEST_F(NBDClientList, AListThatNeverEndsStopsWithTheStream)
{
    ListOutcome out = list([](Peer &p) {
        p.newstyle();
        p.until(NBD_OPT_LIST);
        // Each reply is a 20-byte header plus 5 bytes of data, so 20000 of them make 500000 bytes.
        // No ACK follows, and the shutdown after the script is what ends the listing.
        for (int i = 0; i < 20000; i++) {
            p.reply(NBD_OPT_LIST, NBD_REP_SERVER, be32(1) + "x");
        }
    });
    EXPECT_EQ(out.count, -1);
    EXPECT_NE(out.error.find("Failed to read option reply"), std::string::npos) << out.error;
}

// ---- Reply headers ----

struct ReplyOutcome {
    int ret = 0;
    std::string error;
    NBDReply reply = {};
};

// Feeds raw bytes to the reply parser without a thread. The bytes are written before anyone reads,
// so they must fit in the socket buffer, which a header of at most 32 bytes does.
ReplyOutcome reply_of(const std::string &bytes, NBDMode mode = NBD_MODE_STRUCTURED)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(::write(sv[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::shutdown(sv[1], SHUT_WR);
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[0], &error_abort);
    ReplyOutcome out;
    Error *err = nullptr;
    // The result is 1 for a header, 0 when the stream ends before the first byte, and a negative
    // errno for anything else.
    out.ret = nbd_receive_reply(nullptr, ZIO_CHANNEL(sioc), &out.reply, mode, &err);
    if (err) {
        out.error = error_get_pretty(err);
        error_free(err);
    }
    object_unref(OBJECT(sioc));
    ::close(sv[1]);
    return out;
}

TEST_F(NBDClientReply, HeaderLimits)
{
    // A structured header of 4 + 2 + 2 + 8 + 4 = 20 bytes with cookie 3. No payload follows: the
    // tests look at the announced length only.
    auto chunk = [](uint32_t len) {
        return be32(NBD_STRUCTURED_REPLY_MAGIC) + be16(0) + be16(NBD_REPLY_TYPE_OFFSET_DATA) +
               be64(3) + be32(len);
    };
    // The longest payload allowed is 32 MiB of data plus the 8-byte offset in front of it:
    // 33554432 + 8 = 33554440. One byte more is refused below.
    ReplyOutcome out = reply_of(chunk(33554440));
    EXPECT_EQ(out.ret, 1) << out.error;
    EXPECT_EQ(out.reply.structured.length, 33554440u);
    EXPECT_EQ(out.reply.cookie, 3u);

    out = reply_of(chunk(33554441));
    EXPECT_EQ(out.ret, -EINVAL);
    EXPECT_EQ(out.error, "server chunk 1 (data) payload is too long");

    // An extended header becomes a structured one.
    out = reply_of(be32(NBD_EXTENDED_REPLY_MAGIC) + be16(1) + be16(NBD_REPLY_TYPE_NONE) +
                       be64(16) + be64(0) + be64(0),
                   NBD_MODE_EXTENDED);
    EXPECT_EQ(out.ret, 1) << out.error;
    EXPECT_TRUE(nbd_reply_is_structured(&out.reply));
    EXPECT_EQ(out.reply.cookie, 16u);
    EXPECT_EQ(out.reply.structured.flags, 1u);
    out = reply_of(be32(NBD_EXTENDED_REPLY_MAGIC) + be16(0) + be16(1) + be64(1) + be64(0) +
                   be64(1ULL << 32));
    EXPECT_EQ(out.ret, -EINVAL);

    // A simple header is also accepted in structured mode, the default here. The error field is
    // compared with the NBD value and not with a host errno.
    out = reply_of(be32(NBD_SIMPLE_REPLY_MAGIC) + be32(NBD_ENOSPC) + be64(9));
    EXPECT_EQ(out.ret, 1);
    EXPECT_TRUE(nbd_reply_is_simple(&out.reply));
    EXPECT_EQ(out.reply.simple.error, uint32_t(NBD_ENOSPC));

    // An end of stream between replies is a normal end, with no error set. After two bytes of a
    // magic, as in the next case, it is an error.
    out = reply_of("");
    EXPECT_EQ(out.ret, 0);
    EXPECT_EQ(out.error, "");

    out = reply_of("\x67\x44");
    EXPECT_EQ(out.ret, -EIO);
    EXPECT_EQ(out.error, "Unexpected end-of-file before all bytes were read");

    out = reply_of(be32(0xdeadbeef));
    EXPECT_EQ(out.ret, -EINVAL);
    EXPECT_EQ(out.error, "invalid magic (got 0xdeadbeef)");
}

} // namespace

namespace
{

// Adds a TLS driver and anonymous credentials to the plain fixture. The driver and the handshake
// counter are global, so they are set or reset before each test, and the driver is taken out again
// afterwards.
class NBDClientTLS : public NBDClientTest
{
  protected:
    void SetUp() override
    {
        NBDClientTest::SetUp();
        zcrypto_tls_session_set_driver(&plain_driver);
        plain_handshakes = 0;
        creds_ = ZCRYPTO_TLS_CREDS(object_new(TYPE_ZCRYPTO_TLS_CREDS_ANON));
    }
    void TearDown() override
    {
        // The fixture holds its own reference to the credentials, and tests only lend them to
        // negotiate().
        object_unref(OBJECT(creds_));
        zcrypto_tls_session_set_driver(nullptr);
    }
    ZCryptoTLSCreds *creds_ = nullptr;
};

// STARTTLS first; the rest of the haggling runs inside the session (a
// pass-through one here) and the caller gets the TLS channel.
TEST_F(NBDClientTLS, StartTLSThenTheLadderInsideTheSession)
{
    uint32_t first = 0;
    ZIOChannel *tioc = nullptr;
    Outcome out = negotiate(
        [&](Peer &p) {
            p.newstyle();
            first = p.option();
            p.reply(NBD_OPT_STARTTLS, NBD_REP_ACK);
            // The greeting is not repeated after STARTTLS, so the script goes straight to the
            // options. Refusing extended headers shows that the fallback to structured replies
            // works inside the session too.
            modern_server_options(p, {NBD_OPT_EXTENDED_HEADERS});
        },
        "", NBD_MODE_EXTENDED, true, nullptr, creds_, &tioc);
    ASSERT_EQ(out.ret, 0) << out.error;
    EXPECT_EQ(first, uint32_t(NBD_OPT_STARTTLS));
    EXPECT_EQ(plain_handshakes, 1);
    EXPECT_EQ(out.info.mode, NBD_MODE_STRUCTURED);
    ASSERT_NE(tioc, nullptr);
    // The channel handed back must be the TLS one. A caller that went on with the bare socket
    // channel would bypass the session.
    EXPECT_NE(object_dynamic_cast(OBJECT(tioc), TYPE_ZIO_CHANNEL_TLS), nullptr);
    object_unref(OBJECT(tioc));
}

TEST_F(NBDClientTLS, Refusals)
{
    struct Row {
        const char *what;
        std::function<void(Peer &)> script;
        std::string error;
    };
    // With credentials given, a server that cannot or will not start TLS ends the handshake; the
    // client never goes on in plain text. The last two rows fail on the greeting alone, as neither
    // kind of server can be sent STARTTLS.
    const Row rows[] = {
        {"STARTTLS unknown",
         [](Peer &p) {
             p.newstyle();
             p.option();
             p.reply(NBD_OPT_STARTTLS, NBD_REP_ERR_UNSUP);
         },
         "Server don't support STARTTLS option"},
        {"STARTTLS refused by policy",
         [](Peer &p) {
             p.newstyle();
             p.option();
             p.reply(NBD_OPT_STARTTLS, NBD_REP_ERR_POLICY);
         },
         "Denied by server for option 5 (starttls)"},
        {"non-fixed newstyle", [](Peer &p) { p.newstyle(0); }, "Server does not support STARTTLS"},
        {"old-style",
         [](Peer &p) {
             p.send("NBDMAGIC" + be64(NBD_CLIENT_MAGIC) + be64(4096) + be32(1) +
                    std::string(124, '\0'));
         },
         "Server does not support STARTTLS"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Outcome out = negotiate(row.script, "", NBD_MODE_EXTENDED, true, nullptr, creds_);
        EXPECT_EQ(out.ret, -EINVAL);
        EXPECT_EQ(out.error, row.error);
    }
    // No row gets an ACK for STARTTLS, so the session must never have been started.
    EXPECT_EQ(plain_handshakes, 0);
}

// Without credentials a server that demands TLS says so, with a hint.
TEST_F(NBDClientTLS, AServerRequiringTLS)
{
    // The fixture's credentials are deliberately not passed here, so the client goes on without
    // STARTTLS until GO is refused.
    Outcome out = negotiate([](Peer &p) {
        p.newstyle();
        p.until(NBD_OPT_GO);
        p.reply(NBD_OPT_GO, NBD_REP_ERR_TLS_REQD);
    });
    EXPECT_EQ(out.ret, -EINVAL);
    EXPECT_EQ(out.error, "TLS negotiation required before option 7 (go)");
}

} // namespace
