// A migration between two processes of this test program over a Unix
// socket: this process is the source, a second one started from it is the
// destination with its incoming migration.  Both register the same test
// section, which exists only in this program: its device state goes as
// buffers from a save thread over two multifd channels (or through the
// main stream where the channels cannot take it), and on the destination
// it can hold back the switchover until it has seen enough iterations.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/misc.h"
#include "migration/options.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/thread.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-types-migration.h"

#include "main-loop-util.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr const char *kIdstr = "test-devstate";
constexpr uint32_t kInstance = 7;
// The buffers a save thread sends: sizes that span one byte, more than a
// page and more than a packet of pages.
const std::vector<size_t> kBufferSizes = {3 * 4096 + 1, 17, 600 * 1024};
// Iterations the destination sees before it approves the switchover.
constexpr int kApproveAfter = 20;

// A buffer: its index (4 bytes, big-endian), then bytes that depend on the
// index and the position.
std::vector<char> make_buffer(uint32_t index)
{
    std::vector<char> b(4 + kBufferSizes[index]);
    b[0] = char(index >> 24);
    b[1] = char(index >> 16);
    b[2] = char(index >> 8);
    b[3] = char(index);
    for (size_t i = 4; i < b.size(); i++) {
        b[i] = char((index * 131 + i * 7) & 0xff);
    }
    return b;
}

// SWITCHOVER_ACK: the source's section owes one acknowledgement, which
// the destination's gives after kApproveAfter iterations.  The legacy
// acknowledgement mode: the destination's section asks for one at its load
// set-up and gives it after kApproveAfter iterations, or (LEGACY_NONE) no
// section asks and the destination acknowledges as the return path opens.
enum class Mode {
    DEVICE_STATE,
    FAILING_THREAD,
    SWITCHOVER_ACK,
    FAILING_COMPLETION,
    SWITCHOVER_ACK_LEGACY,
    SWITCHOVER_ACK_LEGACY_NONE
};

bool ack_mode(Mode m)
{
    return m == Mode::SWITCHOVER_ACK || m == Mode::SWITCHOVER_ACK_LEGACY ||
           m == Mode::SWITCHOVER_ACK_LEGACY_NONE;
}

bool approves(Mode m)
{
    return m == Mode::SWITCHOVER_ACK || m == Mode::SWITCHOVER_ACK_LEGACY;
}

// The section, on either side.
struct Section {
    Mode mode = Mode::DEVICE_STATE;
    // Source.
    std::atomic<int> threads_run{0};
    std::atomic<int> iterations{0};
    std::atomic<bool> saw_abort{false};
    bool ack_reported = false;
    std::string thread_idstr;
    uint32_t thread_instance = 0;
    // Destination.
    std::mutex lock;
    std::condition_variable cond;
    std::map<uint32_t, std::vector<char>> received;
    std::set<std::string> receivers;
    int channel_buffers = 0;
    int stream_buffers = 0;
    int seen_iterations = 0;
    int approved_at = 0;
    std::string load_error;
};

Section section;

bool save_thread(void *thread_data, Error **errp)
{
    auto *d = static_cast<SaveCompletePrecopyThreadData *>(thread_data);
    auto *sec = static_cast<Section *>(d->handler_opaque);
    sec->thread_idstr = d->idstr;
    sec->thread_instance = d->instance_id;
    sec->threads_run++;
    if (sec->mode == Mode::FAILING_THREAD) {
        error_setg(errp, "test device refused to save its state");
        return false;
    }
    if (sec->mode == Mode::FAILING_COMPLETION) {
        // Holds its state back until the failing completion asks it to
        // stop.
        auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!multifd_device_state_save_thread_should_exit() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sec->saw_abort = multifd_device_state_save_thread_should_exit();
        error_setg(errp, "test device: save aborted");
        return false;
    }
    for (uint32_t i = 0; i < kBufferSizes.size(); i++) {
        if (multifd_device_state_save_thread_should_exit()) {
            error_setg(errp, "test device: save aborted");
            return false;
        }
        std::vector<char> b = make_buffer(i);
        if (!multifd_queue_device_state(d->idstr, d->instance_id, b.data(), b.size())) {
            error_setg(errp, "test device: buffer %u not sent", i);
            return false;
        }
    }
    return true;
}

// Records of the main stream: 'S' setup, 'I' iteration, 'C' completion
// (then 0 and the count of buffers that come over the channels, or 1 and
// the buffers themselves).
const SaveVMHandlers section_ops = {
    .save_setup =
        [](ZUVOFile *f, void *o, Error **) {
            static_cast<Section *>(o)->ack_reported = false;
            zuvo_put_byte(f, 'S');
            return 0;
        },
    .save_complete =
        [](ZUVOFile *f, void *o) {
            if (static_cast<Section *>(o)->mode == Mode::FAILING_COMPLETION) {
                return -EIO;
            }
            zuvo_put_byte(f, 'C');
            if (multifd_device_state_supported()) {
                zuvo_put_byte(f, 0);
                zuvo_put_be32(f, uint32_t(kBufferSizes.size()));
                return 0;
            }
            zuvo_put_byte(f, 1);
            zuvo_put_be32(f, uint32_t(kBufferSizes.size()));
            for (uint32_t i = 0; i < kBufferSizes.size(); i++) {
                std::vector<char> b = make_buffer(i);
                zuvo_put_be32(f, uint32_t(b.size()));
                zuvo_put_buffer(f, reinterpret_cast<const uint8_t *>(b.data()), b.size());
            }
            return 0;
        },
    .save_complete_precopy_thread = save_thread,
    .save_query_pending =
        [](void *o, MigPendingData *p, bool, bool) {
            auto *sec = static_cast<Section *>(o);
            // One acknowledgement owed, asked for once per migration.
            if (sec->mode == Mode::SWITCHOVER_ACK && !sec->ack_reported) {
                sec->ack_reported = true;
                p->switchover_ack_pending += 1;
            }
        },
    .save_live_iterate =
        [](ZUVOFile *f, void *o) {
            static_cast<Section *>(o)->iterations++;
            zuvo_put_byte(f, 'I');
            return 1;
        },
    .load_state =
        [](ZUVOFile *f, void *o, int) {
            auto *sec = static_cast<Section *>(o);
            int kind = zuvo_get_byte(f);
            if (kind == 'S') {
                return 0;
            }
            if (kind == 'I') {
                if (++sec->seen_iterations == kApproveAfter && approves(sec->mode)) {
                    sec->approved_at = sec->seen_iterations;
                    return zuvo_loadvm_approve_switchover(kIdstr);
                }
                return 0;
            }
            if (kind != 'C') {
                return -EINVAL;
            }
            bool inline_state = zuvo_get_byte(f) == 1;
            uint32_t n = zuvo_get_be32(f);
            if (n != kBufferSizes.size()) {
                return -EINVAL;
            }
            if (!inline_state) {
                // The buffers come over the channels: a load thread waits
                // for them, and the load ends only after it.
                zuvo_loadvm_start_load_thread(
                    [](void *opaque, bool *abort_flag, Error **errp) {
                        auto *s = static_cast<Section *>(opaque);
                        std::unique_lock<std::mutex> g(s->lock);
                        auto deadline = Clock::now() + std::chrono::seconds(120);
                        while (s->received.size() < kBufferSizes.size()) {
                            if (std::atomic_ref<bool>(*abort_flag).load() ||
                                Clock::now() > deadline) {
                                error_setg(errp, "test device: %zu of %zu buffers arrived",
                                           s->received.size(), kBufferSizes.size());
                                return false;
                            }
                            s->cond.wait_for(g, std::chrono::milliseconds(50));
                        }
                        return true;
                    },
                    sec);
                return 0;
            }
            for (uint32_t i = 0; i < n; i++) {
                uint32_t len = zuvo_get_be32(f);
                if (len < 4 || len > 4 + 1024 * 1024) {
                    return -EINVAL;
                }
                std::vector<char> b(len);
                zuvo_get_buffer(f, reinterpret_cast<uint8_t *>(b.data()), len);
                std::lock_guard<std::mutex> g(sec->lock);
                uint32_t index = uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 |
                                 uint32_t(uint8_t(b[2])) << 8 | uint8_t(b[3]);
                sec->received[index] = std::move(b);
                sec->stream_buffers++;
            }
            return zuvo_file_get_error(f);
        },
    .load_state_buffer =
        [](void *o, char *buf, size_t len, Error **errp) {
            auto *sec = static_cast<Section *>(o);
            if (len < 4) {
                error_setg(errp, "test device: short buffer");
                return false;
            }
            uint32_t index = uint32_t(uint8_t(buf[0])) << 24 | uint32_t(uint8_t(buf[1])) << 16 |
                             uint32_t(uint8_t(buf[2])) << 8 | uint8_t(buf[3]);
            std::lock_guard<std::mutex> g(sec->lock);
            if (sec->received.count(index)) {
                error_setg(errp, "test device: buffer %u twice", index);
                return false;
            }
            // The buffers may overtake each other on different channels:
            // they are put in order by their index.
            sec->received[index] = std::vector<char>(buf, buf + len);
            sec->receivers.insert(zuvo_thread_get_name());
            sec->channel_buffers++;
            sec->cond.notify_all();
            return true;
        },
    .load_setup =
        [](ZUVOFile *, void *o, Error **) {
            if (static_cast<Section *>(o)->mode == Mode::SWITCHOVER_ACK_LEGACY) {
                migration_request_switchover_ack_legacy(kIdstr);
            }
            return 0;
        },
};

struct Config {
    Mode mode;
    MultiFDCompression compression;
    bool multifd;
};

// Both sides: the test section in place of guest RAM's (this program has
// no guest RAM to send), and the capabilities of CONFIG.
void set_up_side(const Config &c)
{
    // The multifd methods register at start-up.
    module_call_init(MODULE_INIT_MIGRATION);
    if (SaveStateEntry *se = zuvo_savevm_find_section("ram", 0)) {
        unregister_savevm(nullptr, "ram", zuvo_savevm_entry_opaque(se));
    }
    section.mode = c.mode;
    register_savevm_live(kIdstr, kInstance, 1, &section_ops, &section);
    MigrationState *s = migrate_get_current();
    for (bool &cap : s->capabilities) {
        cap = false;
    }
    s->capabilities[MIGRATION_CAPABILITY_MULTIFD] = c.multifd;
    s->parameters.multifd_channels = 2;
    s->parameters.multifd_compression = c.compression;
    bool ack = ack_mode(c.mode);
    s->switchover_ack_legacy =
        c.mode == Mode::SWITCHOVER_ACK_LEGACY || c.mode == Mode::SWITCHOVER_ACK_LEGACY_NONE;
    s->capabilities[MIGRATION_CAPABILITY_RETURN_PATH] = ack;
    s->capabilities[MIGRATION_CAPABILITY_SWITCHOVER_ACK] = ack;
}

std::string take(Error *err)
{
    std::string t = err ? error_get_pretty(err) : "";
    error_free(err);
    return t;
}

bool run_until(const std::function<bool()> &done)
{
    return zuvo_test_run_main_loop_until(done, 120);
}

Config parse_config(const std::string &s)
{
    Config c{};
    c.mode = Mode(s[0] - '0');
    c.compression = MultiFDCompression(s[1] - '0');
    c.multifd = s[2] == '1';
    return c;
}

std::string config_text(const Config &c)
{
    return std::string(1, char('0' + int(c.mode))) + char('0' + int(c.compression)) +
           (c.multifd ? '1' : '0');
}

// What the destination reports, one "key: value" a line.
std::map<std::string, std::string> read_report(const std::string &path)
{
    std::map<std::string, std::string> r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            r[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return r;
}

// ZUVO_TEST_MIGRATION_PAIR="config;socket;report": the three parts of a
// role's set-up.
struct RoleSetup {
    Config config;
    std::string sock;
    std::string report;
};

bool role_setup(RoleSetup *r)
{
    const char *setup = getenv("ZUVO_TEST_MIGRATION_PAIR");
    if (!setup) {
        return false;
    }
    std::string s(setup);
    size_t a = s.find(';'), b = s.find(';', a + 1);
    r->config = parse_config(s.substr(0, a));
    r->sock = s.substr(a + 1, b - a - 1);
    r->report = s.substr(b + 1);
    return true;
}

// Writes the report whole: a reader never sees half of it.
void write_report(const std::string &path, const std::string &text)
{
    {
        std::ofstream out(path + ".tmp");
        out << text;
    }
    rename((path + ".tmp").c_str(), path.c_str());
}

std::string state_name(MigrationStatus st)
{
    return zapi_enum_lookup(&MigrationStatus_lookup, st);
}

// The destination: its incoming migration on the socket, then what the
// section received.
TEST(MultifdPairDestination, Run)
{
    RoleSetup r;
    if (!role_setup(&r)) {
        GTEST_SKIP() << "run by the pair tests as their destination";
    }
    zuvo_test_init_main_loop();
    runstate_init();
    bzl_lock();
    runstate_set(RUN_STATE_INMIGRATE);
    set_up_side(r.config);
    std::string uri = "unix:" + r.sock;
    Error *err = nullptr;
    zmp_migrate_incoming(uri.c_str(), false, nullptr, true, false, &err);
    ASSERT_EQ(take(err), "");
    MigrationIncomingState *mis = migration_incoming_get_current();
    bool ended = run_until([&] {
        MigrationStatus st = std::atomic_ref<MigrationStatus>(mis->state).load();
        return (st == MIGRATION_STATUS_COMPLETED || st == MIGRATION_STATUS_FAILED) &&
               !mis->from_src_file;
    });
    std::ostringstream out;
    out << "ended: " << (ended ? "yes" : "no") << "\n";
    out << "state: " << state_name(std::atomic_ref<MigrationStatus>(mis->state).load()) << "\n";
    out << "error: " << take(migrate_get_error(migrate_get_current())) << "\n";
    {
        std::lock_guard<std::mutex> g(section.lock);
        std::string order, intact = "yes";
        for (auto &[index, buf] : section.received) {
            order += (order.empty() ? "" : ",") + std::to_string(index);
            if (index >= kBufferSizes.size() || buf != make_buffer(index)) {
                intact = "no";
            }
        }
        std::string receivers;
        for (const std::string &name : section.receivers) {
            receivers += (receivers.empty() ? "" : ",") + name;
        }
        out << "order: " << order << "\n";
        out << "intact: " << intact << "\n";
        out << "channel_buffers: " << section.channel_buffers << "\n";
        out << "stream_buffers: " << section.stream_buffers << "\n";
        out << "receivers: " << receivers << "\n";
        out << "seen_iterations: " << section.seen_iterations << "\n";
        out << "approved_at: " << section.approved_at << "\n";
    }
    write_report(r.report, out.str());
    bzl_unlock();
}

// The source: a migration to the socket, then how it ended and what the
// section did.
TEST(MultifdPairSource, Run)
{
    RoleSetup r;
    if (!role_setup(&r)) {
        GTEST_SKIP() << "run by the pair tests as their source";
    }
    zuvo_test_init_main_loop();
    runstate_init();
    bzl_lock();
    runstate_set(RUN_STATE_RUNNING);
    set_up_side(r.config);
    MigrationState *s = migrate_get_current();
    std::string uri = "unix:" + r.sock;
    Error *err = nullptr;
    zmp_migrate(uri.c_str(), false, nullptr, false, false, &err);
    ASSERT_EQ(take(err), "");
    bool ended = run_until([s] {
        MigrationStatus st = std::atomic_ref<MigrationStatus>(s->state).load();
        return (st == MIGRATION_STATUS_COMPLETED || st == MIGRATION_STATUS_FAILED ||
                st == MIGRATION_STATUS_CANCELLED) &&
               !s->migration_thread_running && !s->to_dst_file;
    });
    std::ostringstream out;
    out << "ended: " << (ended ? "yes" : "no") << "\n";
    out << "state: " << state_name(std::atomic_ref<MigrationStatus>(s->state).load()) << "\n";
    out << "error: " << take(migrate_get_error(s)) << "\n";
    out << "threads_run: " << section.threads_run.load() << "\n";
    out << "thread_section: " << section.thread_idstr << " " << section.thread_instance << "\n";
    out << "iterations: " << section.iterations.load() << "\n";
    out << "saw_abort: " << (section.saw_abort.load() ? "yes" : "no") << "\n";
    out << "acks_owed: " << std::atomic_ref<uint32_t>(s->switchover_ack_pending_num).load()
        << "\n";
    write_report(r.report, out.str());
    bzl_unlock();
}

// Both sides of a migration set up as CONFIG, each a new process of this
// program: their reports and exit statuses.
struct Pair {
    std::map<std::string, std::string> src, dst;
    int src_status = -1, dst_status = -1;
    // Both processes' output, for a failure's message.
    std::string output;
};

// Starts this program as one side; its output goes to LOG.
ZuvoTestChild start_role(const char *filter, const std::string &setup, const std::string &log)
{
    char self[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string filter_arg = std::string("--gtest_filter=") + filter;
    std::string env = "ZUVO_TEST_MIGRATION_PAIR=" + setup;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
            _exit(126);
        }
        putenv(env.data());
        execl(self, self, filter_arg.c_str(), (char *)nullptr);
        _exit(127);
    }
    return ZuvoTestChild(pid);
}

Pair run_pair(const Config &c)
{
    static int round = 0;
    std::string dir = zuvo_test_tmpdir();
    std::string n = std::to_string(round++);
    std::string sock = dir + "/pair" + n + ".sock";
    std::string dst_report = dir + "/pair" + n + ".dst", src_report = dir + "/pair" + n + ".src";
    Pair p;
    ZuvoTestChild dst = start_role("MultifdPairDestination.Run",
                                   config_text(c) + ";" + sock + ";" + dst_report,
                                   dst_report + ".log");
    // The destination listens once its socket exists.
    struct stat st;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (stat(sock.c_str(), &st) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ZuvoTestChild src = start_role("MultifdPairSource.Run",
                                   config_text(c) + ";" + sock + ";" + src_report,
                                   src_report + ".log");
    EXPECT_TRUE(src.reap(240, &p.src_status)) << "the source ended";
    EXPECT_TRUE(dst.reap(240, &p.dst_status)) << "the destination ended";
    p.src = read_report(src_report);
    p.dst = read_report(dst_report);
    for (const std::string &log : {src_report + ".log", dst_report + ".log"}) {
        std::ifstream in(log);
        p.output += "---- " + log + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return p;
}

bool exited_ok(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A section with a save thread: its three buffers go over the two multifd
// channels (both carry some) and arrive whole; the destination's load
// waits for them and puts them in order.  With zlib the channels cannot
// carry device state: no save thread runs and the buffers travel in the
// main stream.  Without multifd, the same.
TEST(MultifdPairTest, DeviceStateOverTheChannels)
{
    struct Case {
        const char *what;
        Config config;
        bool threads;
    };
    const Case cases[] = {
        {"two channels", {Mode::DEVICE_STATE, MULTIFD_COMPRESSION_NONE, true}, true},
        {"two channels with zlib", {Mode::DEVICE_STATE, MULTIFD_COMPRESSION_ZLIB, true}, false},
        {"no multifd", {Mode::DEVICE_STATE, MULTIFD_COMPRESSION_NONE, false}, false},
    };
    for (const Case &c : cases) {
        Pair p = run_pair(c.config);
        EXPECT_TRUE(exited_ok(p.src_status) && exited_ok(p.dst_status)) << c.what << p.output;
        EXPECT_EQ(p.src["state"], "completed") << c.what << ": " << p.src["error"];
        EXPECT_EQ(p.src["error"], "") << c.what;
        EXPECT_EQ(p.dst["state"], "completed") << c.what << ": " << p.dst["error"];
        EXPECT_EQ(p.dst["order"], "0,1,2") << c.what;
        EXPECT_EQ(p.dst["intact"], "yes") << c.what;
        EXPECT_EQ(p.src["threads_run"], c.threads ? "1" : "0") << c.what;
        if (c.threads) {
            EXPECT_EQ(p.src["thread_section"], std::string(kIdstr) + " 7") << c.what;
            EXPECT_EQ(p.dst["channel_buffers"], "3") << c.what;
            EXPECT_EQ(p.dst["stream_buffers"], "0") << c.what;
            EXPECT_EQ(p.dst["receivers"], "mig/dst/recv_0,mig/dst/recv_1") << c.what;
        } else {
            EXPECT_EQ(p.dst["channel_buffers"], "0") << c.what;
            EXPECT_EQ(p.dst["stream_buffers"], "3") << c.what;
        }
    }
}

// Failures at the end of the migration: a save thread that fails fails it
// with its own text; a section whose completion fails while a save thread
// runs asks the thread to stop and waits for it (the thread's error,
// recorded while the completion waited, is the migration's).  The
// destination's load fails either way.
TEST(MultifdPairTest, SaveThreadFailures)
{
    struct Case {
        const char *what;
        Mode mode;
        const char *error;
        const char *saw_abort;
    };
    const Case cases[] = {
        {"a failing thread", Mode::FAILING_THREAD, "test device refused to save its state", "no"},
        {"a failing completion", Mode::FAILING_COMPLETION, "test device: save aborted", "yes"},
    };
    for (const Case &c : cases) {
        Pair p = run_pair({c.mode, MULTIFD_COMPRESSION_NONE, true});
        EXPECT_TRUE(exited_ok(p.src_status) && exited_ok(p.dst_status)) << c.what << p.output;
        EXPECT_EQ(p.src["threads_run"], "1") << c.what;
        EXPECT_EQ(p.src["saw_abort"], c.saw_abort) << c.what;
        EXPECT_EQ(p.src["state"], "failed") << c.what;
        EXPECT_EQ(p.src["error"], c.error) << c.what;
        EXPECT_EQ(p.dst["state"], "failed") << c.what;
        EXPECT_EQ(p.dst["channel_buffers"], "0") << c.what;
    }
}

// With switchover-ack and return-path on both sides the source iterates
// until the destination acknowledges, then completes: the section owing
// one acknowledgement, which the destination's gives after 20 iterations it
// has seen (without the wait the source would complete after its first, as
// it has nothing left to send); in the legacy mode the same with the
// destination's section asking for it at its load set-up; and in the legacy
// mode with no section asking, the destination acknowledges as the return
// path opens.
TEST(MultifdPairTest, SwitchoverWaitsForTheAcknowledgement)
{
    struct Case {
        const char *what;
        Mode mode;
        int approved_at;
    };
    const Case cases[] = {
        {"owed by the section", Mode::SWITCHOVER_ACK, kApproveAfter},
        {"legacy, asked by the section", Mode::SWITCHOVER_ACK_LEGACY, kApproveAfter},
        {"legacy, asked by none", Mode::SWITCHOVER_ACK_LEGACY_NONE, 0},
    };
    for (const Case &c : cases) {
        Pair p = run_pair({c.mode, MULTIFD_COMPRESSION_NONE, false});
        EXPECT_TRUE(exited_ok(p.src_status) && exited_ok(p.dst_status)) << c.what << p.output;
        EXPECT_EQ(p.src["state"], "completed") << c.what << ": " << p.src["error"];
        EXPECT_EQ(p.dst["state"], "completed") << c.what << ": " << p.dst["error"];
        EXPECT_EQ(p.dst["approved_at"], std::to_string(c.approved_at)) << c.what;
        EXPECT_GE(std::stoi(p.src["iterations"]), c.approved_at) << c.what;
        EXPECT_GE(std::stoi(p.dst["seen_iterations"]), c.approved_at) << c.what;
        EXPECT_EQ(p.src["acks_owed"], "0") << c.what;
    }
}

} // namespace
