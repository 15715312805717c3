// Checkpoint-restart: the preserved-descriptor table, the "ZCPR" stream
// (its header, the names it carries, every damaged copy of a saved one),
// the cpr-transfer channel kinds on both sides, and cpr-exec on this host.
#include "util/osdep.h"
#include "migration/cpr.h"
#include "io/channel-buffer.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "system/bzl.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-types-migration.h"
#include "zapi/zapi-visit-migration.h"
#include "main-loop-util.h"
#include "colo-test-util.h"
#include "migration/migration-object.h"
#include "migration/stream-mutate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <string>
#include <vector>

namespace
{

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The stream of a table with the given (name bytes, id, fd) entries, as
// cpr-exec writes it (descriptors as numbers).
struct Entry {
    Bytes name;
    int32_t id;
    int32_t fd;
};

Bytes stream_of(const std::vector<Entry> &entries, uint32_t magic = CPR_STATE_MAGIC,
                uint32_t version = CPR_STATE_VERSION)
{
    Bytes b;
    put32(b, magic);
    put32(b, version);
    for (const Entry &e : entries) {
        b.push_back(1); // another element
        put32(b, uint32_t(e.name.size()));
        b.insert(b.end(), e.name.begin(), e.name.end());
        put32(b, uint32_t(e.id));
        put32(b, uint32_t(e.fd));
    }
    b.push_back(0);                             // end of the list
    b.push_back(0x05);                          // subsection
    const char sub[] = "CprState/vfio devices"; // its name, length first
    b.push_back(uint8_t(strlen(sub)));
    b.insert(b.end(), sub, sub + strlen(sub));
    put32(b, 1); // its version
    return b;
}

Bytes name_of(const char *s, bool nul = true)
{
    Bytes b(s, s + strlen(s));
    if (nul) {
        b.push_back(0);
    }
    return b;
}

class CprTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        for (int &fd : fds) {
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
        }
    }
    // Open descriptors for the tables' entries.
    int fds[2] = {-1, -1};
    static void SetUpTestSuite()
    {
        zuvo_test_init_main_loop();
        zuvo_test_migration_object();
    }
    void TearDown() override
    {
        for (const auto &[name, id] : added) {
            cpr_delete_fd(name.c_str(), id);
        }
        cpr_set_incoming_mode(-1);
        migrate_get_current()->parameters.mode = MIG_MODE_NORMAL;
        clear_table();
        g_unsetenv(CPR_EXEC_STATE_NAME);
        for (int fd : fds) {
            close(fd);
        }
    }
    // The table's stream as cpr-exec writes it.
    static Bytes table_stream()
    {
        Error *err = nullptr;
        cpr_set_incoming_mode(MIG_MODE_CPR_EXEC);
        ZIOChannelBuffer *bioc = zio_channel_buffer_new(64);
        ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(bioc));
        EXPECT_TRUE(cpr_state_write(f, &err)) << take(err);
        zuvo_fflush(f);
        Bytes b(bioc->data, bioc->data + bioc->usage);
        zuvo_fclose(f);
        object_unref(OBJECT(bioc));
        cpr_set_incoming_mode(-1);
        return b;
    }
    // Empties the process's one table: a load of a damaged stream can add
    // entries under names no test chose, and their descriptors are closed
    // with the fixture, so a later test's save would meet them.
    static void clear_table()
    {
        Bytes b = table_stream();
        auto be32 = [&b](size_t at) {
            return at + 4 <= b.size() ? (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) |
                                            (uint32_t(b[at + 2]) << 8) | b[at + 3]
                                      : 0u;
        };
        std::vector<std::pair<std::string, int>> left;
        for (size_t at = 8; at + 5 <= b.size() && b[at] == 1;) {
            uint32_t len = be32(at + 1);
            if (at + 5 + size_t(len) + 8 > b.size()) {
                break;
            }
            std::string name(b.begin() + at + 5, b.begin() + at + 5 + len);
            left.emplace_back(name.c_str(), int32_t(be32(at + 5 + len)));
            at += 5 + len + 8;
        }
        for (const auto &[name, id] : left) {
            cpr_delete_fd(name.c_str(), id);
        }
        EXPECT_EQ(table_stream(), stream_of({})) << "the table is empty after the test";
    }
    bool save(const char *name, int id, int fd, Error **errp)
    {
        added.emplace_back(name, id);
        return cpr_save_fd(name, id, fd, errp);
    }
    // Loads BYTES as the stream of a cpr-exec start: from a file whose
    // descriptor the environment names.
    bool load_exec(const Bytes &bytes, Error **errp, MigrationChannel *channel = nullptr)
    {
        char path[] = "/tmp/zuvo-cpr-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        unlink(path);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        g_autofree char *val = g_strdup_printf("%d", fd);
        g_setenv(CPR_EXEC_STATE_NAME, val, true);
        bool ok = cpr_state_load(channel, errp);
        // The file is closed with the stream; a failed one closed it too.
        cpr_state_close();
        EXPECT_EQ(g_getenv(CPR_EXEC_STATE_NAME), nullptr);
        return ok;
    }
    std::vector<std::pair<std::string, int>> added;
};

TEST_F(CprTest, TableKeysByNameAndId)
{
    Error *err = nullptr;
    EXPECT_TRUE(save("tap", 1, 10, &err));
    EXPECT_FALSE(save("tap", 1, 11, &err));
    EXPECT_EQ(take(err), "cpr fd 'tap' id 1 is already registered");
    // The same name with another id, and another name with the same id,
    // are separate entries.
    EXPECT_TRUE(save("tap", 2, 12, &err));
    EXPECT_TRUE(save("tab", 1, 13, &err));
    EXPECT_EQ(cpr_find_fd("tap", 1), 10);
    EXPECT_EQ(cpr_find_fd("tap", 2), 12);
    EXPECT_EQ(cpr_find_fd("tab", 1), 13);
    EXPECT_EQ(cpr_find_fd("tap", 3), -1);
    cpr_delete_fd("nothing", 0);
    cpr_delete_fd("tap", 3);
    EXPECT_EQ(cpr_find_fd("tap", 1), 10);
    cpr_delete_fd("tap", 1);
    EXPECT_EQ(cpr_find_fd("tap", 1), -1);
    EXPECT_EQ(cpr_find_fd("tap", 2), 12);
    // A deleted entry can be saved again.
    EXPECT_TRUE(save("tap", 1, 14, &err));
    EXPECT_EQ(cpr_find_fd("tap", 1), 14);
    static int count;
    count = 0;
    EXPECT_TRUE(cpr_walk_fd([](int) { return ++count > 0; }));
    EXPECT_EQ(count, 3);
    // The walk stops at the first refusal.
    count = 0;
    EXPECT_FALSE(cpr_walk_fd([](int) { return ++count > 1; }));
    EXPECT_EQ(count, 1);
}

TEST_F(CprTest, StreamHeaderChecks)
{
    struct Case {
        uint32_t magic, version;
        const char *error;
    } cases[] = {
        {0x5a435053, 1, "Not a migration stream (bad magic 5a435053)"}, // "ZCPS"
        {0x5a45564d, 1, "Not a migration stream (bad magic 5a45564d)"}, // "ZEVM"
        {CPR_STATE_MAGIC, 2, "Unsupported migration stream version 2"},
        {CPR_STATE_MAGIC, 0, "Unsupported migration stream version 0"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(load_exec(stream_of({}, c.magic, c.version), &err));
        EXPECT_EQ(take(err), c.error);
    }
    Error *err = nullptr;
    EXPECT_TRUE(load_exec(stream_of({}), &err)) << take(err);
    EXPECT_EQ(cpr_get_incoming_mode(), MIG_MODE_CPR_EXEC);
    EXPECT_TRUE(cpr_is_incoming());
    EXPECT_EQ(migrate_mode(), MIG_MODE_CPR_EXEC);
}

TEST_F(CprTest, LoadedNamesMustEndWithinTheirLength)
{
    Error *err = nullptr;
    added.emplace_back("good", 5);
    added.emplace_back("also", 6);
    ASSERT_TRUE(
        load_exec(stream_of({{name_of("good"), 5, fds[0]}, {name_of("also"), 6, fds[1]}}), &err))
        << take(err);
    EXPECT_EQ(cpr_find_fd("good", 5), fds[0]);
    EXPECT_EQ(cpr_find_fd("also", 6), fds[1]);
    cpr_delete_fd("good", 5);
    cpr_delete_fd("also", 6);

    struct Case {
        const char *what;
        Bytes name;
    } cases[] = {
        {"no terminating zero", name_of("evil", false)},
        {"empty", {}},
        {"zero inside, none at the end", {'a', 0, 'b'}},
    };
    // A descriptor that is not open is refused as well.
    const int closed = 4000;
    ASSERT_EQ(fcntl(closed, F_GETFD), -1);
    EXPECT_FALSE(load_exec(stream_of({{name_of("good"), 5, closed}}), &err));
    EXPECT_TRUE(ends_with(take(err), ": Invalid cpr fd 4000 in the stream"));
    EXPECT_EQ(cpr_find_fd("good", 5), -1);
    for (const Case &c : cases) {
        EXPECT_FALSE(
            load_exec(stream_of({{name_of("good"), 5, fds[0]}, {c.name, 7, fds[1]}}), &err))
            << c.what;
        // The state engine names the description before the reason.
        EXPECT_TRUE(ends_with(take(err), ": Invalid cpr fd name in the stream")) << c.what;
        // Nothing of a refused stream reaches the table.
        EXPECT_EQ(cpr_find_fd("good", 5), -1) << c.what;
    }
}

TEST_F(CprTest, DamagedCopiesOfASavedStreamLoadCleanly)
{
    // A table saved as cpr-exec writes it.
    Error *err = nullptr;
    ASSERT_TRUE(save("net0", 0, fds[0], &err));
    ASSERT_TRUE(save("disk", 3, fds[1], &err));
    cpr_set_incoming_mode(MIG_MODE_CPR_EXEC);
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(64);
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(bioc));
    ASSERT_TRUE(cpr_state_write(f, &err)) << take(err);
    zuvo_fflush(f);
    Bytes good(bioc->data, bioc->data + bioc->usage);
    zuvo_fclose(f);
    object_unref(OBJECT(bioc));
    cpr_set_incoming_mode(-1);
    cpr_delete_fd("net0", 0);
    cpr_delete_fd("disk", 3);
    // The two elements' name lengths: after the header and the first
    // element's marker, and after the first element.
    std::vector<StreamNumber> numbers = {{9, 4}};
    size_t first_namelen =
        (size_t(good[9]) << 24) | (size_t(good[10]) << 16) | (size_t(good[11]) << 8) | good[12];
    numbers.push_back({9 + 4 + first_namelen + 8 + 1, 4});
    // The writer's bytes are the ones the crafted streams above use.
    // (in either order: the table's iteration order is the hash table's).
    Bytes ab = stream_of({{name_of("net0"), 0, fds[0]}, {name_of("disk"), 3, fds[1]}});
    Bytes ba = stream_of({{name_of("disk"), 3, fds[1]}, {name_of("net0"), 0, fds[0]}});
    EXPECT_TRUE(good == ab || good == ba);
    added.emplace_back("net0", 0);
    added.emplace_back("disk", 3);
    ASSERT_TRUE(load_exec(good, &err)) << take(err);
    EXPECT_EQ(cpr_find_fd("net0", 0), fds[0]);
    EXPECT_EQ(cpr_find_fd("disk", 3), fds[1]);
    for (const StreamMutation &m : zuvo_test_mutations(good, numbers, 179)) {
        cpr_delete_fd("net0", 0);
        cpr_delete_fd("disk", 3);
        // Each copy loads or fails with a message; nothing reads past what
        // was loaded (the sanitizer builds check the names' hashing).
        if (!load_exec(m.bytes, &err)) {
            EXPECT_NE(take(err), "") << m.what;
        }
    }
}

TEST_F(CprTest, TransferChannelsMustBeUnix)
{
    MigrationAddress addr = {};
    addr.transport = MIGRATION_ADDRESS_TYPE_SOCKET;
    addr.u.socket.type = SOCKET_ADDRESS_TYPE_INET;
    addr.u.socket.u.inet.host = const_cast<char *>("127.0.0.1");
    addr.u.socket.u.inet.port = const_cast<char *>("1");
    MigrationChannel ch = {MIGRATION_CHANNEL_TYPE_CPR, &addr};
    migrate_get_current()->parameters.mode = MIG_MODE_CPR_TRANSFER;
    Error *err = nullptr;
    EXPECT_FALSE(cpr_state_save(&ch, &err));
    EXPECT_EQ(take(err), "bad cpr channel address; must be unix");
    migrate_get_current()->parameters.mode = MIG_MODE_NORMAL;
    EXPECT_FALSE(cpr_state_load(&ch, &err));
    EXPECT_EQ(take(err), "bad cpr channel socket type; must be unix");
    // A file address is no socket at all.
    MigrationAddress file = {};
    file.transport = MIGRATION_ADDRESS_TYPE_FILE;
    file.u.file.filename = const_cast<char *>("/nonexistent");
    MigrationChannel fch = {MIGRATION_CHANNEL_TYPE_CPR, &file};
    migrate_get_current()->parameters.mode = MIG_MODE_CPR_TRANSFER;
    EXPECT_FALSE(cpr_state_save(&fch, &err));
    EXPECT_EQ(take(err), "bad cpr channel address; must be unix");
    migrate_get_current()->parameters.mode = MIG_MODE_NORMAL;
    cpr_set_incoming_mode(-1);
    EXPECT_FALSE(cpr_state_load(&fch, &err));
    EXPECT_EQ(take(err), "bad cpr channel socket type; must be unix");

    // With the cpr-exec variable set, the channel is ignored with one warning.
    cpr_set_incoming_mode(-1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_exec(stream_of({}), &err, &ch)) << take(err);
    std::string text = testing::internal::GetCapturedStderr();
    const std::string warning = "ignoring cpr channel for migration mode cpr-exec";
    size_t at = text.find(warning);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << text;
}

// The source's side of cpr-transfer against a peer of the test: the state
// arrives on the peer's socket, and the main connection is asked for only
// once the peer hangs up.
TEST_F(CprTest, TransferSourceWaitsForTheHangUp)
{
    g_autofree char *dir = g_dir_make_tmp("zuvo-cpr-XXXXXX", nullptr);
    g_autofree char *path = g_build_filename(dir, "cpr.sock", nullptr);
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    g_strlcpy(sun.sun_path, path, sizeof(sun.sun_path));
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);

    MigrationAddress addr = {};
    addr.transport = MIGRATION_ADDRESS_TYPE_SOCKET;
    addr.u.socket.type = SOCKET_ADDRESS_TYPE_UNIX;
    addr.u.socket.u.z_unix.path = path;
    MigrationChannel ch = {MIGRATION_CHANNEL_TYPE_CPR, &addr};
    MigrationState *s = migrate_get_current();
    s->parameters.mode = MIG_MODE_CPR_TRANSFER;
    Error *err = nullptr;
    ASSERT_TRUE(cpr_state_save(&ch, &err)) << take(err);
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // The empty table's stream, then the end of the source's writing.
    Bytes got;
    uint8_t buf[256];
    ssize_t n;
    while ((n = read(peer, buf, sizeof(buf))) > 0) {
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, stream_of({}));

    static MigrationAddress *connected;
    connected = nullptr;
    bzl_lock();
    cpr_transfer_add_hup_watch(
        s,
        [](MigrationState *, MigrationAddress *a) { connected = ZAPI_CLONE(MigrationAddress, a); },
        &addr);
    EXPECT_TRUE(cpr_transfer_source_active(s));
    for (int i = 0; i < 3; i++) {
        g_main_context_iteration(nullptr, false);
    }
    EXPECT_EQ(connected, nullptr);
    close(peer);
    int64_t deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!connected && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, false);
        g_usleep(1000);
    }
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->u.socket.type, SOCKET_ADDRESS_TYPE_UNIX);
    EXPECT_STREQ(connected->u.socket.u.z_unix.path, path);
    EXPECT_FALSE(cpr_transfer_source_active(s));
    cpr_state_close();
    bzl_unlock();
    zapi_free_MigrationAddress(connected);
    close(lfd);
    unlink(path);
    rmdir(dir);
}

TEST_F(CprTest, ExecSaveFailsOnThisHost)
{
    migrate_get_current()->parameters.mode = MIG_MODE_CPR_EXEC;
    Error *err = nullptr;
    EXPECT_FALSE(cpr_state_save(nullptr, &err));
    EXPECT_EQ(take(err), "cpr-exec is not available on this host: no in-memory state file");
    EXPECT_EQ(g_getenv(CPR_EXEC_STATE_NAME), nullptr);
    // Other modes save nothing and succeed.
    migrate_get_current()->parameters.mode = MIG_MODE_NORMAL;
    EXPECT_TRUE(cpr_state_save(nullptr, &err));
    EXPECT_EQ(take(err), "");
}

} // namespace
