// Migration addresses: every URI scheme, the file offset through the size
// parser, the URI test of the "-incoming" argument, and the transport
// checks at the default settings.
#include "util/osdep.h"
#include "migration/channel.h"
#include "util/error.h"
#include "zapi/zapi-types-migration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Copies the linked list into a vector so that a test can compare all arguments, their count and
// their order in one EXPECT_EQ. A null list gives an empty vector.
std::vector<std::string> strings(const strList *l)
{
    std::vector<std::string> v;
    for (; l; l = l->next) {
        v.emplace_back(l->value);
    }
    return v;
}

// "" or the error; the channel in *OUT (free it).
std::string parse(const char *uri, MigrationChannel **out)
{
    // Callers reuse one pointer for many URIs, so on entry it may still hold a channel that was
    // already freed. Clearing it first makes the check of *OUT below tell what this call did.
    Error *err = nullptr;
    *out = nullptr;
    bool ok = migrate_uri_parse(uri, out, &err);
    // Success must mean no error and a channel, failure an error and no channel. The checks are
    // non-fatal, so the text is still returned to the caller.
    EXPECT_EQ(ok, err == nullptr) << uri;
    EXPECT_EQ(ok, *out != nullptr) << uri;
    // The text is copied into the string before error_free() releases the error that holds it.
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

TEST(MigrationUri, EverySchemeAndItsErrors)
{
    MigrationChannel *c;
    ASSERT_EQ(parse("exec:cat > x", &c), "");
    EXPECT_EQ(c->channel_type, MIGRATION_CHANNEL_TYPE_MAIN);
    // The address is a tagged union: the tag is asserted, not just expected, so that a wrong
    // transport ends the test before a member of another variant is read.
    ASSERT_EQ(c->addr->transport, MIGRATION_ADDRESS_TYPE_EXEC);
    // The whole command stays one argument after "-c", so the shell, not the parser, interprets
    // the "> x" redirection.
    EXPECT_EQ(strings(c->addr->u.exec.args),
              (std::vector<std::string>{"/bin/sh", "-c", "cat > x"}));
    zapi_free_MigrationChannel(c);

    ASSERT_EQ(parse("tcp:localhost:4444", &c), "");
    ASSERT_EQ(c->addr->transport, MIGRATION_ADDRESS_TYPE_SOCKET);
    ASSERT_EQ(c->addr->u.socket.type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(c->addr->u.socket.u.inet.host, "localhost");
    EXPECT_STREQ(c->addr->u.socket.u.inet.port, "4444");
    zapi_free_MigrationChannel(c);

    ASSERT_EQ(parse("unix:/run/mig.sock", &c), "");
    ASSERT_EQ(c->addr->u.socket.type, SOCKET_ADDRESS_TYPE_UNIX);
    EXPECT_STREQ(c->addr->u.socket.u.z_unix.path, "/run/mig.sock");
    zapi_free_MigrationChannel(c);

    ASSERT_EQ(parse("fd:migfd", &c), "");
    ASSERT_EQ(c->addr->u.socket.type, SOCKET_ADDRESS_TYPE_FD);
    EXPECT_STREQ(c->addr->u.socket.u.fd.str, "migfd");
    zapi_free_MigrationChannel(c);

    ASSERT_EQ(parse("rdma:10.0.0.1:5555", &c), "");
    ASSERT_EQ(c->addr->transport, MIGRATION_ADDRESS_TYPE_RDMA);
    EXPECT_STREQ(c->addr->u.rdma.host, "10.0.0.1");
    EXPECT_STREQ(c->addr->u.rdma.port, "5555");
    zapi_free_MigrationChannel(c);

    // Size suffixes are binary: 4k is 4 * 1024 = 4096 and 1M is 1024 * 1024 = 1048576. The last
    // row has a comma inside the path, which must stay in the file name while ",offset=1M" is
    // taken off.
    const struct {
        const char *uri;
        const char *filename;
        uint64_t offset;
    } files[] = {
        {"file:/tmp/state", "/tmp/state", 0},
        {"file:/tmp/state,offset=4096", "/tmp/state", 4096},
        {"file:/tmp/state,offset=4k", "/tmp/state", 4096},
        {"file:/a,b/state,offset=1M", "/a,b/state", 1048576},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.uri);
        ASSERT_EQ(parse(f.uri, &c), "");
        ASSERT_EQ(c->addr->transport, MIGRATION_ADDRESS_TYPE_FILE);
        EXPECT_STREQ(c->addr->u.file.filename, f.filename);
        EXPECT_EQ(c->addr->u.file.offset, f.offset);
        zapi_free_MigrationChannel(c);
    }

    // A null message means that any non-empty error will do.
    const struct {
        const char *uri;
        const char *error; // the start of the message
    } bad[] = {
        {"vsock:3:1234", "socket family AF_VSOCK unsupported"},
        {"unix:", "invalid Unix socket address"},
        {"fd:", "invalid file descriptor address"},
        {"file:/tmp/state,offset=lots", "file URI has bad offset lots"},
        {"file:/tmp/state,offset=-1", "file URI has bad offset -1"},
        {"ftp:host/x", "unknown migration protocol: ftp:host/x"},
        {"", "unknown migration protocol: "},
        {"tcp:", nullptr},
        {"rdma:nohostport", nullptr},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.uri);
        std::string err = parse(b.uri, &c);
        EXPECT_NE(err, "");
        if (b.error) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: 0 on a match, npos otherwise. Text after the prefix is free to vary.
            EXPECT_EQ(err.rfind(b.error, 0), 0u) << err;
        }
    }
}

TEST(MigrationUri, UriTestOfTheIncomingArgument)
{
    // A colon alone does not make a URI: a digit ("t1p") or a space ("a b") before it gives false,
    // while nothing at all before it (":4444") gives true. Text without a colon is false.
    const struct {
        const char *text;
        bool uri;
    } cases[] = {
        {"tcp:0:4444", true},
        {"exec:cat", true},
        {":4444", true},
        {"defer", false},
        {"", false},
        {"t1p:0:1", false},
        {"channel-type=main", false},
        {"file:/x", true},
        {"a b:c", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(migrate_is_uri(c.text), c.uri) << c.text;
    }
}

TEST(MigrationUri, TransportChecksAtTheDefaults)
{
    // One URI for each address type parsed above, with sockets in their inet, Unix and fd forms.
    for (const char *uri :
         {"tcp:localhost:1", "unix:/s", "fd:f", "exec:true", "file:/f", "rdma:h:1"}) {
        SCOPED_TRACE(uri);
        MigrationChannel *c = nullptr;
        ASSERT_TRUE(migrate_uri_parse(uri, &c, &error_abort));
        EXPECT_TRUE(migration_channels_and_transport_compatible(c->addr, &error_abort));
        EXPECT_TRUE(migration_capabilities_and_transport_compatible(c->addr, &error_abort));
        // Both checks read the address inside the channel, so it is freed only after them.
        zapi_free_MigrationChannel(c);
    }
}

} // namespace
