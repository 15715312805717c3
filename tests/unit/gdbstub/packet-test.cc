// The packet layer: checksums and acknowledgements, escapes, run-length
// counts, the body limit, retransmission and bytes that arrive while the
// guest runs.
#include "gdb-fixture.h"

TEST_F(GdbTest, GoodChecksumIsAcknowledgedAndAnswered)
{
    std::string got = exchange("g");
    ASSERT_EQ(frame("g"), "$g#67");
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(0, 2), "+$");
    // 50 registers: 25 of 4 bytes, 8 of 10, 8 of 4, 8 of 16 and one of 4.
    EXPECT_EQ(reply("g").size(), 2u * 344);
}

TEST_F(GdbTest, BadChecksumIsRefusedWithOneNack)
{
    out.clear();
    feed("$m0,4#fa");
    EXPECT_EQ(out, "-");
    // Checksum digits may be upper case.
    out.clear();
    feed("$m0,4#FD");
    EXPECT_EQ(out.substr(0, 2), "+$");
}

TEST_F(GdbTest, RunLengthAndEscapes)
{
    struct {
        std::string wire; // between "$" and "#"
        std::string body; // what the dispatcher gets
    } cases[] = {
        {std::string("xy*") + char(0x22), "xyyyyyy"},
        {"xy* ", "xyyyy"},
        {std::string("}") + char(0x5d) + "z", std::string(1, char(0x7d)) + "z"},
        {std::string("}") + char(0x03), std::string(1, char(0x23))},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.body);
        out.clear();
        feed(frame(c.wire));
        EXPECT_EQ(std::string(gdbserver_state.line_buf), c.body);
        EXPECT_EQ(out, "+$#00"); // unknown commands: the empty reply
        feed("+");
    }
    // A run-length marker first is dropped with its count.
    feed(frame("*!X"));
    EXPECT_EQ(std::string(gdbserver_state.line_buf), "X");
    feed("+");
}

TEST_F(GdbTest, BodyLimitIs131103Bytes)
{
    std::string fits(131103, 'X');
    out.clear();
    feed(frame(fits));
    EXPECT_EQ(out, "+$#00");
    feed("+");

    out.clear();
    feed(frame(fits + "X"));
    // Dropped without a reply; the stub is back between packets.
    EXPECT_EQ(out, "");
    EXPECT_EQ(gdbserver_state.state, RS_IDLE);
    EXPECT_EQ(reply("qAttached"), "1");

    // A run-length count that would pass the limit drops the packet too.
    out.clear();
    feed(frame(std::string(131100, 'X') + "*" + char(0x7e)));
    EXPECT_EQ(out, "");
}

TEST_F(GdbTest, NackRetransmitsOncePerMinus)
{
    out.clear();
    feed(frame("qAttached"));
    std::string first = out.substr(1);
    EXPECT_EQ(first, frame("1"));
    out.clear();
    feed("-");
    EXPECT_EQ(out, first);
    feed("-");
    EXPECT_EQ(out, first + first);
    feed("+");
    out.clear();
    // Acknowledged: a "-" is now garbage between packets.
    feed("-");
    EXPECT_EQ(out, "");
}

TEST_F(GdbTest, InterruptWhileRunningStopsWithAReply)
{
    gdb_vm_start();
    ASSERT_TRUE(gdb_machine_running());
    out.clear();
    feed("\x03");
    EXPECT_FALSE(gdb_machine_running());
    EXPECT_EQ(out, frame("T02thread:01;"));
    feed("+");

    // Any other byte also stops the guest, without a reply.
    gdb_vm_start();
    out.clear();
    feed("x");
    EXPECT_FALSE(gdb_machine_running());
    EXPECT_EQ(out, "");
}

TEST_F(GdbTest, EncodingsRoundTrip)
{
    g_autoptr(GString) s = g_string_new(nullptr);
    const uint8_t bytes[] = {0x00, 0x7f, 0xff, 0x23};
    gdb_memtohex(s, bytes, 4);
    EXPECT_STREQ(s->str, "007fff23");
    g_autoptr(GByteArray) back = g_byte_array_new();
    gdb_hextomem(back, "007fFF2z", 4);
    ASSERT_EQ(back->len, 4u);
    EXPECT_EQ(back->data[2], 0xff);
    EXPECT_EQ(back->data[3], 0x20); // a non-digit counts as 0
    g_string_truncate(s, 0);
    gdb_memtox(s, "a#b$c}d*", 8);
    EXPECT_STREQ(s->str, "a}\x03"
                         "b}\x04"
                         "c}]d}\x0a");
}
