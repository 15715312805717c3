// The character-device management commands through the dispatcher: their
// error texts, the ring-buffer reads and writes in both formats, listing,
// creating listening sockets, replacing a serial port's socket by a file in
// place, removal of a busy device, and the client hand-over.
#include "socket-test-util.h"

#include "chardev/char-zmp.h"
#include "test-util.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zmp-dispatch.h"
#include "zobject/zdict.h"
#include "zapi/zapi-test.h"

namespace
{

class CharZmpTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        bzl_lock();
        ZTAILQ_INIT(&cmds);
        zmp_init_marshal(&cmds);
        // Machine initialisation never completes here.
        for (const char *name : {"query-chardev-backends", "ringbuf-write", "ringbuf-read",
                                 "chardev-add", "chardev-change", "chardev-remove",
                                 "chardev-send-break", "chardev-window-size-changed"}) {
            ZmpCommand *cmd = zmp_find_command(&cmds, name);
            ASSERT_NE(cmd, nullptr) << name;
            cmd->options |= ZCO_ALLOW_PRECONFIG;
        }
    }
    void TearDown() override
    {
        while (ZmpCommand *cmd = ZTAILQ_FIRST(&cmds)) {
            ZTAILQ_REMOVE(&cmds, cmd, node);
            g_free(cmd);
        }
        zuvo_opts_reset(&zuvo_chardev_opts);
        bzl_unlock();
    }
    std::string run(const std::string &request) { return zmp_test_run(&cmds, request); }
    std::string add(const std::string &id, const std::string &backend)
    {
        return run(R"({"execute": "chardev-add", "arguments": {"id": ")" + id +
                   R"(", "backend": )" + backend + "}}");
    }
    static std::string error(const std::string &desc)
    {
        return R"({"error": {"class": "GenericError", "desc": ")" + desc + R"("}})";
    }

    ZmpCommandList cmds;
};

struct ErrorRow {
    std::string request;
    std::string desc;
};

TEST_F(CharZmpTest, ErrorTable)
{
    ASSERT_EQ(add("r0", R"({"type": "ringbuf", "data": {}})"), R"({"return": {}})");
    ASSERT_EQ(add("n0", R"({"type": "null", "data": {}})"), R"({"return": {}})");
    TestSink sink;
    sink.attach(zuvo_chr_find("n0"));

    const ErrorRow rows[] = {
        {R"({"execute": "chardev-add", "arguments": {"id": "r0", "backend": {"type": "null", "data": {}}}})",
         "Chardev with id 'r0' already exists"},
        {R"({"execute": "chardev-add", "arguments": {"id": "p", "backend": {"type": "pty", "data": {}}}})",
         "Failed to add chardev 'p': 'pty' is not a valid char driver name"},
        {R"({"execute": "chardev-add", "arguments": {"id": "q", "backend": {"type": "ringbuf", "data": {"size": 1000}}}})",
         "Failed to add chardev 'q': size of ringbuf chardev must be power of two"},
        {R"({"execute": "chardev-change", "arguments": {"id": "nope", "backend": {"type": "null", "data": {}}}})",
         "Chardev 'nope' does not exist"},
        {R"({"execute": "chardev-change", "arguments": {"id": "n0", "backend": {"type": "null", "data": {}}}})",
         "Chardev user does not support chardev hotswap"},
        {R"({"execute": "chardev-remove", "arguments": {"id": "nope"}})",
         "Chardev 'nope' not found"},
        {R"({"execute": "chardev-remove", "arguments": {"id": "n0"}})", "Chardev 'n0' is busy"},
        {R"({"execute": "chardev-send-break", "arguments": {"id": "nope"}})",
         "Chardev 'nope' not found"},
        {R"({"execute": "chardev-window-size-changed", "arguments": {"id": "nope", "cols": 1, "rows": 1}})",
         "Chardev 'nope' not found"},
        {R"({"execute": "chardev-window-size-changed", "arguments": {"id": "n0", "cols": 70000, "rows": 1}})",
         "Parameter 'cols' expects uint16_t"},
        {R"({"execute": "ringbuf-write", "arguments": {"device": "nope", "data": "x"}})",
         "Device 'nope' not found"},
        {R"({"execute": "ringbuf-write", "arguments": {"device": "n0", "data": "x"}})",
         "n0 is not a ringbuf device"},
        {R"({"execute": "ringbuf-read", "arguments": {"device": "r0", "size": 0}})",
         "size must be greater than zero"},
        {R"({"execute": "ringbuf-read", "arguments": {"device": "n0", "size": 1}})",
         "n0 is not a ringbuf device"},
        {R"({"execute": "query-chardev", "arguments": {"x": 1}})", "Parameter 'x' is unexpected"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(run(row.request), error(row.desc)) << row.request;
    }
    // None of that touched the existing devices.
    EXPECT_EQ(sink.fe.chr, zuvo_chr_find("n0"));
    EXPECT_EQ(zuvo_chr_find("p"), nullptr);

    EXPECT_EQ(run(R"({"execute": "chardev-send-break", "arguments": {"id": "n0"}})"),
              R"({"return": {}})");
    EXPECT_TRUE(has_event(sink, CHR_EVENT_BREAK));
    zuvo_chr_fe_deinit(&sink.fe, false);
    EXPECT_EQ(run(R"({"execute": "chardev-remove", "arguments": {"id": "n0"}})"),
              R"({"return": {}})");
    EXPECT_EQ(zuvo_chr_find("n0"), nullptr);
}

TEST_F(CharZmpTest, RingbufBothFormats)
{
    ASSERT_EQ(add("ring", R"({"type": "ringbuf", "data": {"size": 4}})"), R"({"return": {}})");
    EXPECT_EQ(
        run(R"({"execute": "ringbuf-write", "arguments": {"device": "ring", "data": "abcdef"}})"),
        R"({"return": {}})");
    EXPECT_EQ(run(R"({"execute": "ringbuf-read", "arguments": {"device": "ring", "size": 10}})"),
              R"({"return": "cdef"})");
    EXPECT_EQ(run(R"({"execute": "ringbuf-read", "arguments": {"device": "ring", "size": 10}})"),
              R"({"return": ""})");

    // "\x01\x02\xff" in base64; read back in both forms.
    EXPECT_EQ(
        run(R"({"execute": "ringbuf-write", "arguments": {"device": "ring", "data": "AQL/", "format": "base64"}})"),
        R"({"return": {}})");
    EXPECT_EQ(
        run(R"({"execute": "ringbuf-read", "arguments": {"device": "ring", "size": 2, "format": "base64"}})"),
        R"({"return": "AQI="})");
    EXPECT_EQ(
        run(R"({"execute": "ringbuf-read", "arguments": {"device": "ring", "size": 5, "format": "base64"}})"),
        R"({"return": "/w=="})");

    // Text that is not base64 fails with the decoder's message and writes nothing.
    std::string bad = run(
        R"({"execute": "ringbuf-write", "arguments": {"device": "ring", "data": "@@", "format": "base64"}})");
    EXPECT_NE(bad.find("\"error\""), std::string::npos) << bad;
    EXPECT_EQ(run(R"({"execute": "ringbuf-read", "arguments": {"device": "ring", "size": 4}})"),
              R"({"return": ""})");
}

TEST_F(CharZmpTest, QueriesListDevicesAndKinds)
{
    ASSERT_EQ(add("qa", R"({"type": "null", "data": {}})"), R"({"return": {}})");
    ASSERT_EQ(add("qb", R"({"type": "ringbuf", "data": {}})"), R"({"return": {}})");
    TestSink sink;
    sink.attach(zuvo_chr_find("qb"));
    std::string list = run(R"({"execute": "query-chardev"})");
    EXPECT_NE(list.find(R"({"frontend-open": false, "filename": "null", "label": "qa"})"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(R"({"frontend-open": true, "filename": "ringbuf", "label": "qb"})"),
              std::string::npos)
        << list;
    std::string kinds = run(R"({"execute": "query-chardev-backends"})");
    for (const char *kind : {"socket", "udp", "ringbuf", "null", "file"}) {
        EXPECT_NE(kinds.find(std::string(R"({"name": ")") + kind + "\"}"), std::string::npos)
            << kind << " in " << kinds;
    }
    zuvo_chr_fe_deinit(&sink.fe, false);
}

TEST_F(CharZmpTest, AddedSocketListensWithoutWaiting)
{
    std::string path = zuvo_test_tmpdir() + "/added.sock";
    // No "server" and no "wait": a management-made socket listens at once.
    ASSERT_EQ(
        add("as", R"({"type": "socket", "data": {"addr": {"type": "unix", "data": {"path": ")" +
                      path + R"("}}}})"),
        R"({"return": {}})");
    std::string list = run(R"({"execute": "query-chardev"})");
    EXPECT_NE(list.find("\"filename\": \"disconnected:unix:" + path + ",server=on\""),
              std::string::npos)
        << list;
    int c = peer_unix_connect(path);
    ASSERT_GE(c, 0);
    Chardev *chr = zuvo_chr_find("as");
    ASSERT_TRUE(pump_until(
        [&] { return object_property_get_bool(OBJECT(chr), "connected", &error_abort); }));
    close(c);
}

// A serial-port-like owner that follows a back-end change.
struct ChangingSink : TestSink {
    int refuse = 0;
    int changes = 0;
    static int be_change(void *opaque)
    {
        auto *s = static_cast<ChangingSink *>(opaque);
        s->changes++;
        if (s->refuse) {
            return -1;
        }
        zuvo_chr_fe_set_handlers(&s->fe, can_read, read, event, be_change, s, nullptr, true);
        return 0;
    }
    void attach_changing(Chardev *chr)
    {
        ASSERT_TRUE(zuvo_chr_fe_init(&fe, chr, &error_abort));
        zuvo_chr_fe_set_handlers(&fe, can_read, read, event, be_change, this, nullptr, true);
    }
};

TEST_F(CharZmpTest, ChangeSocketToFileInPlace)
{
    ASSERT_EQ(
        add("port",
            R"({"type": "socket", "data": {"addr": {"type": "inet", "data": {"host": "127.0.0.1", "port": "0"}}}})"),
        R"({"return": {}})");
    Chardev *old = zuvo_chr_find("port");
    ChangingSink sink;
    sink.room = 64;
    sink.steady = true;
    sink.attach_changing(old);
    ZObject *addr = object_property_get_zobject(OBJECT(old), "addr", &error_abort);
    int port = atoi(zdict_get_str(zobject_to(ZDict, addr), "port"));
    zobject_unref(addr);
    int c = peer_tcp_connect("127.0.0.1", port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(pump_until([&] { return has_event(sink, CHR_EVENT_OPENED); }));

    // A refused change keeps the old device and its client.
    sink.refuse = 1;
    std::string out = zuvo_test_tmpdir() + "/out.txt";
    std::string change =
        R"({"execute": "chardev-change", "arguments": {"id": "port", "backend": {"type": "file", "data": {"out": ")" +
        out + R"("}}}})";
    EXPECT_EQ(run(change), error("Chardev 'port' change failed"));
    EXPECT_EQ(zuvo_chr_find("port"), old);
    EXPECT_EQ(sink.fe.chr, old);
    EXPECT_TRUE(object_property_get_bool(OBJECT(old), "connected", &error_abort));
    // A file is open from its creation, so the owner saw no close.
    EXPECT_EQ(count_event(sink, CHR_EVENT_CLOSED), 0);
    EXPECT_EQ(count_event(sink, CHR_EVENT_OPENED), 1);

    sink.refuse = 0;
    EXPECT_EQ(run(change), R"({"return": {}})");
    Chardev *now = zuvo_chr_find("port");
    EXPECT_NE(now, old);
    EXPECT_EQ(sink.fe.chr, now);
    // The re-installed handlers see the new device open.
    EXPECT_EQ(count_event(sink, CHR_EVENT_OPENED), 2);
    EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("to file"), 7), 7);
    EXPECT_EQ(chardev_test_slurp(out), "to file");
    // The old socket's client sees the connection end.
    bool eof = false;
    peer_recv(c, 1, &eof);
    EXPECT_TRUE(eof);
    close(c);
    zuvo_chr_fe_deinit(&sink.fe, false);
}

TEST_F(CharZmpTest, ChangeWithoutFrontEndReplaces)
{
    ASSERT_EQ(add("lone", R"({"type": "null", "data": {}})"), R"({"return": {}})");
    EXPECT_EQ(
        run(R"({"execute": "chardev-change", "arguments": {"id": "lone", "backend": {"type": "ringbuf", "data": {}}}})"),
        R"({"return": {}})");
    EXPECT_TRUE(object_dynamic_cast(OBJECT(zuvo_chr_find("lone")), TYPE_CHARDEV_RINGBUF));
}

TEST_F(CharZmpTest, AddClientRefusesTls)
{
    ASSERT_EQ(
        add("ac", R"({"type": "socket", "data": {"addr": {"type": "fd", "data": {"str": ""}}}})"),
        R"({"return": {}})");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Error *err = nullptr;
    EXPECT_FALSE(zmp_add_client_char(sv[0], false, false, true, true, "ac", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "failed to add client");
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(zmp_add_client_char(sv[0], false, false, false, false, "none", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "protocol 'none' is invalid");
    error_free(err);
    // Nothing was handed over: still disconnected.
    Chardev *chr = zuvo_chr_find("ac");
    EXPECT_FALSE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));
    EXPECT_TRUE(zmp_add_client_char(sv[0], true, true, true, false, "ac", &error_abort));
    EXPECT_TRUE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));
    close(sv[1]);
}

} // namespace
