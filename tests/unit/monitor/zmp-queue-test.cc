// The JSON monitor's request queue against what a peer can send: a read
// that completes more values than the queue has room for, a disconnect with
// two requests queued, capabilities changed while requests wait, and a
// seeded stress run of mutated requests, disconnects, "oob" on and off and
// slow readers, after which every session that was read to its end has had
// one reply per value it sent and a fresh client is answered.  The clients
// run in threads of their own; this thread runs the main loop, where the
// dispatcher runs the commands.
#include "zmp-peer.h"

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "backends/iothread.h"
#include "system/bzl.h"
#include "test-util.h"
#include "util/atomic.h"
#include "zapi/zapi-events-run-state.h"
#include "zapi/zmp-registry.h"
#include "zobject/json-parser.h"
#include "zobject/zdict.h"

namespace
{

std::atomic<bool> pump_paused;
std::atomic<bool> pump_stopped;

class ZmpQueueTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        zmp_test_init_dispatcher();
        zmp_test_hold_started = false;
        zmp_test_hold_release = false;
        pump_paused = false;
        bzl_lock();
    }
    void TearDown() override
    {
        zmp_test_hold_release = true;
        bzl_unlock();
    }
};

// Runs SCRIPT in a thread of its own while this thread runs the main loop,
// except while the script has paused it.
void run_client(const std::function<void()> &script)
{
    std::atomic<bool> done{false};
    std::thread client([&] {
        script();
        zmp_test_hold_release = true;
        done = true;
        zuvo_notify_event();
    });
    while (!done) {
        if (pump_paused) {
            pump_stopped = true;
            g_usleep(1000);
            continue;
        }
        pump_stopped = false;
        main_loop_wait(false);
    }
    client.join();
}

// From the client thread: no command runs until resume_main_loop.
void pause_main_loop()
{
    pump_stopped = false;
    pump_paused = true;
    while (!pump_stopped) {
        zuvo_notify_event();
        g_usleep(1000);
    }
}

void resume_main_loop()
{
    pump_paused = false;
}

unsigned queued(MonitorZMP *mon)
{
    zuvo_mutex_lock(&mon->zmp_queue_lock);
    unsigned n = g_queue_get_length(mon->zmp_requests);
    zuvo_mutex_unlock(&mon->zmp_queue_lock);
    return n;
}

// Nothing waits and the monitor reads.
bool reading(MonitorZMP *mon)
{
    return queued(mon) == 0 && zatomic_read(&mon->parent_obj.suspend_cnt) == 0;
}

bool wait_for(const std::function<bool()> &pred, int seconds = 60)
{
    gint64 end = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
    while (!pred()) {
        if (g_get_monotonic_time() > end) {
            return false;
        }
        g_usleep(500);
    }
    return true;
}

const char kCaps[] = "{\"execute\": \"zmp_capabilities\"}";
const char kCapsOob[] =
    "{\"execute\": \"zmp_capabilities\", \"arguments\": {\"enable\": [\"oob\"]}}";

// Connects, takes the greeting and negotiates.
void open_session(Client &c, const std::string &path, bool oob)
{
    ASSERT_TRUE(c.connect_to(path));
    ASSERT_NE(c.line(60000).find("\"oob\""), std::string::npos);
    c.send_text(oob ? kCapsOob : kCaps);
    ASSERT_EQ(c.line(60000), "{\"return\": {}}");
}

std::string query(const std::string &id)
{
    return "{\"execute\": \"query-version\", \"id\": \"" + id + "\"}";
}

// The "id" member of a reply line, "" without one.
std::string id_of(const std::string &line)
{
    ZObject *obj = zobject_from_json(line.c_str(), nullptr);
    ZDict *dict = zobject_to(ZDict, obj);
    std::string id;
    if (dict && zdict_haskey(dict, "id")) {
        id = zdict_get_try_str(dict, "id") ? zdict_get_try_str(dict, "id") : "?";
    }
    zobject_unref(obj);
    return id;
}

std::string desc_of(const std::string &line)
{
    ZObject *obj = zobject_from_json(line.c_str(), nullptr);
    ZDict *dict = zobject_to(ZDict, obj);
    std::string desc;
    if (dict && zdict_haskey(dict, "error")) {
        desc = zdict_get_str(zdict_get_zdict(dict, "error"), "desc");
    }
    zobject_unref(obj);
    return desc;
}

std::vector<std::string> lines(Client &c, size_t n)
{
    std::vector<std::string> got;
    while (got.size() < n) {
        std::string l = c.line(60000);
        if (l.empty()) {
            break;
        }
        got.push_back(l);
    }
    return got;
}

// Hands TEXT to the monitor in one read in the thread that reads its
// device, as a back end that did not ask how much the monitor can take.
struct OneRead {
    Chardev *chr;
    std::string text;
    std::atomic<bool> done{false};
};

void one_read_bh(void *opaque)
{
    OneRead *r = static_cast<OneRead *>(opaque);
    zuvo_chr_be_write(r->chr, reinterpret_cast<const uint8_t *>(r->text.data()),
                      int(r->text.size()));
    r->done = true;
}

void deliver_in_one_read(const std::string &label, const std::string &text)
{
    OneRead r{zuvo_chr_find(label.c_str()), text};
    ASSERT_NE(r.chr, nullptr);
    aio_bh_schedule_oneshot(iothread_get_aio_context(mon_iothread), one_read_bh, &r);
    while (!r.done) {
        g_usleep(500);
    }
}

// With "oob", seven requests wait behind a running one; then "1}", whose
// last byte ends the number 1 (the eighth request) and is a stray bracket
// itself (a ninth).  The ninth is answered at once; the others in order.
TEST_F(ZmpQueueTest, FullQueueAndTwoValuesOnOneByte)
{
    MonitorZMP *mon;
    std::string path = zmp_test_socket_monitor("full", &mon);
    run_client([&] {
        Client c;
        open_session(c, path, true);
        c.send_text("{\"execute\": \"test-hold\", \"id\": \"hold\"}");
        ASSERT_TRUE(wait_for([] { return zmp_test_hold_started.load(); }));
        for (int i = 0; i < 7; i++) {
            c.send_text(query("q" + std::to_string(i)));
        }
        c.send_text("1}");
        std::string early = c.line(60000);
        EXPECT_EQ(queued(mon), 8u);
        EXPECT_NE(desc_of(early), "") << early;
        EXPECT_NE(desc_of(early), "ZMP input must be a JSON object") << early;
        EXPECT_EQ(id_of(early), "") << early;
        zmp_test_hold_release = true;
        std::vector<std::string> got = lines(c, 9);
        ASSERT_EQ(got.size(), 9u);
        std::vector<std::string> ids;
        for (size_t i = 0; i < 8; i++) {
            ids.push_back(id_of(got[i]));
        }
        EXPECT_EQ(ids,
                  (std::vector<std::string>{"hold", "q0", "q1", "q2", "q3", "q4", "q5", "q6"}));
        EXPECT_EQ(desc_of(got[8]), "ZMP input must be a JSON object") << got[8];
        c.send_text(query("after"));
        EXPECT_EQ(id_of(c.line(60000)), "after");
    });
    EXPECT_TRUE(wait_for([&] { return reading(mon); }));
}

// Without "oob": "1}" queues two requests from one byte; the peer leaves
// before either has run, which the monitor learns when an event finds the
// peer gone.  The next peer is read again.
TEST_F(ZmpQueueTest, DisconnectWithTwoRequestsQueued)
{
    MonitorZMP *mon;
    std::string path = zmp_test_socket_monitor("drop", &mon);
    run_client([&] {
        Client c;
        open_session(c, path, false);
        pause_main_loop();
        c.send_text("1}");
        ASSERT_TRUE(wait_for([&] { return queued(mon) == 2; }));
        c.close_now();
        zapi_event_send_stop();
        ASSERT_TRUE(wait_for([&] { return queued(mon) == 0; }));
        resume_main_loop();
        Client d;
        open_session(d, path, false);
        d.send_text(query("next"));
        EXPECT_EQ(id_of(d.line(60000)), "next");
    });
    EXPECT_TRUE(wait_for([&] { return reading(mon); }));
}

// The request that enables "oob" arrives in one read with three more, all
// queued while the session still reads one at a time; once it has run, the
// monitor keeps reading.
TEST_F(ZmpQueueTest, CapabilitiesChangeWhileRequestsWait)
{
    MonitorZMP *mon;
    std::string path = zmp_test_socket_monitor("caps", &mon);
    run_client([&] {
        Client c;
        ASSERT_TRUE(c.connect_to(path));
        ASSERT_NE(c.line(60000).find("\"oob\""), std::string::npos);
        pause_main_loop();
        deliver_in_one_read("caps",
                            std::string(kCapsOob) + query("c0") + query("c1") + query("c2"));
        EXPECT_EQ(queued(mon), 4u);
        resume_main_loop();
        std::vector<std::string> got = lines(c, 4);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], "{\"return\": {}}");
        EXPECT_EQ(id_of(got[1]) + id_of(got[2]) + id_of(got[3]), "c0c1c2");
        c.send_text(query("next"));
        EXPECT_EQ(id_of(c.line(60000)), "next");
        // "oob" is on: an out-of-band request is taken too.
        c.send_text("{\"exec-oob\": \"test-oob\", \"id\": \"o\"}");
        EXPECT_EQ(c.line(60000), "{\"return\": {}, \"id\": \"o\"}");
    });
    EXPECT_TRUE(wait_for([&] { return reading(mon); }));
}

// Twenty requests in one read, with and without "oob": eight are queued and
// answered in order, the other twelve are refused at once, each with its id.
TEST_F(ZmpQueueTest, ManyRequestsInOneRead)
{
    for (bool oob : {false, true}) {
        SCOPED_TRACE(oob);
        MonitorZMP *mon;
        std::string label = oob ? "many-oob" : "many";
        std::string path = zmp_test_socket_monitor(label, &mon);
        run_client([&] {
            Client c;
            open_session(c, path, oob);
            pause_main_loop();
            std::string text;
            for (int i = 0; i < 20; i++) {
                text += query("r" + std::to_string(i));
            }
            deliver_in_one_read(label, text);
            EXPECT_EQ(queued(mon), 8u);
            std::vector<std::string> refused = lines(c, 12);
            ASSERT_EQ(refused.size(), 12u);
            for (int i = 0; i < 12; i++) {
                EXPECT_EQ(id_of(refused[size_t(i)]), "r" + std::to_string(i + 8));
                EXPECT_EQ(desc_of(refused[size_t(i)]), "ZMP request queue is full");
            }
            resume_main_loop();
            std::vector<std::string> got = lines(c, 8);
            ASSERT_EQ(got.size(), 8u);
            for (int i = 0; i < 8; i++) {
                EXPECT_EQ(id_of(got[size_t(i)]), "r" + std::to_string(i));
                EXPECT_EQ(desc_of(got[size_t(i)]), "");
            }
            c.send_text(query("next"));
            EXPECT_EQ(id_of(c.line(60000)), "next");
        });
        EXPECT_TRUE(wait_for([&] { return reading(mon); }));
    }
}

// ---- Stress ------------------------------------------------------------------------------

// How many replies a stream earns: one per value or error the JSON reader
// makes of it.
size_t values_in(const std::string &bytes)
{
    size_t n = 0;
    JSONMessageParser parser;
    json_message_parser_init(
        &parser,
        [](void *opaque, ZObject *json, Error *err) {
            ++*static_cast<size_t *>(opaque);
            zobject_unref(json);
            error_free(err);
        },
        &n, nullptr);
    json_message_parser_feed(&parser, bytes.data(), bytes.size());
    json_message_parser_destroy(&parser);
    return n;
}

// Requests with "%s" where an id member goes.
const char *const kTemplates[] = {
    "{\"execute\": \"query-version\"%s}",
    "{\"execute\": \"query-name\"%s}",
    "{\"execute\": \"test-nap\"%s}",
    "{\"execute\": \"test-nap\", \"arguments\": {}%s}",
    "{\"execute\": \"query-status\"%s}",
    "{\"execute\": \"query-commands\"%s}",
    "{\"execute\": \"zmp_capabilities\"%s}",
    "{\"exec-oob\": \"test-oob\"%s}",
    "{\"execute\": \"query-version\", \"exec-oob\": \"test-oob\"%s}",
    "{\"execute\": \"no-such-command\"%s}",
};

// Broken input, some of it two values on one byte.
const char *const kJunk[] = {
    "1}",
    "[1]2,",
    "true]",
    "\"open",
    "{\"a\":",
    "12\xff",
    "{{{",
    "]]",
    "nul",
    ":",
    "[1, 2]",
    "\"text\"",
    "{\"execute\": 1}",
    "\x01",
    "-",
    "1e",
    "{\"id\": 1 @}",
    "'sq'",
    "3 4 5",
    "}",
};

const char kBytes[] = "{}[]:,\"'\\ 0123456789-+.eE\x01\x1f\xfe\xff\n\ttrue";

std::string fill(const char *templ, const std::string &id)
{
    g_autofree char *s =
        g_strdup_printf(templ, id.empty() ? "" : (", \"id\": \"" + id + "\"").c_str());
    return s;
}

std::string mutate(std::string s, std::mt19937_64 &rng)
{
    int ops = 1 + int(rng() % 4);
    for (int i = 0; i < ops && !s.empty(); i++) {
        size_t at = rng() % s.size();
        char b = kBytes[rng() % (sizeof(kBytes) - 1)];
        switch (rng() % 4) {
        case 0:
            s[at] = b;
            break;
        case 1:
            s.insert(at, 1, b);
            break;
        case 2:
            s.erase(at, 1);
            break;
        default:
            s.insert(at, s.substr(at, rng() % 8));
            break;
        }
    }
    return s;
}

struct StressRun {
    uint64_t seed;
    std::string path;
    std::mt19937_64 rng;
    int session = 0;
    int drained = 0;
    int dropped = 0;

    std::string where() const
    {
        return "seed " + std::to_string(seed) + " session " + std::to_string(session);
    }

    // One session: a stream of valid, mutated and broken requests sent
    // faster than (or as slowly as) its replies are read; some sessions
    // are dropped part way.  Returns false after a failure.
    bool one_session()
    {
        std::string tag = std::to_string(session);
        // The first request's reply opens the count: whatever an earlier
        // session left behind comes before it.
        std::string first = "first-" + tag;
        int mode = int(rng() % 5);
        std::string stream;
        if (mode == 0) {
            stream = fill(kTemplates[1], first);
        } else {
            stream = std::string(mode >= 3 ? kCapsOob : kCaps);
            stream.insert(stream.size() - 1, ", \"id\": \"" + first + "\"");
        }
        std::vector<std::string> ids;
        bool dirty = false;
        int n = 1 + int(rng() % 40);
        for (int k = 0; k < n; k++) {
            unsigned r = unsigned(rng() % 100);
            const char *templ = kTemplates[rng() % G_N_ELEMENTS(kTemplates)];
            if (r < 50) {
                std::string id = "v" + tag + "-" + std::to_string(k);
                if (dirty) {
                    stream += "\xff";
                }
                stream += fill(templ, id);
                ids.push_back(id);
                dirty = false;
            } else if (r < 85) {
                stream += mutate(fill(templ, ""), rng);
                dirty = true;
            } else {
                stream += kJunk[rng() % G_N_ELEMENTS(kJunk)];
                dirty = true;
            }
            if (rng() % 4 == 0) {
                stream += "\n";
            }
        }
        if (dirty) {
            stream += "\xff";
        }
        std::string last = "end-" + tag;
        stream += fill(kTemplates[1], last);
        size_t expected = values_in(stream);
        bool drop = rng() % 4 == 0;
        size_t stop_at = drop ? rng() % stream.size() : stream.size();
        bool slow = rng() % 2 == 0;

        Client c;
        gint64 connect_end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (!c.connect_to(path)) {
            c.close_now();
            if (g_get_monotonic_time() > connect_end) {
                ADD_FAILURE() << where() << ": cannot connect";
                return false;
            }
            g_usleep(1000);
        }
        fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);

        size_t sent = 0;
        size_t replies = 0;
        bool counting = false;
        std::map<std::string, int> seen;
        std::string last_reply;
        gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        for (;;) {
            bool progress = false;
            if (sent < stop_at) {
                size_t chunk = std::min(size_t(1 + rng() % 512), stop_at - sent);
                ssize_t w = send(c.fd, stream.data() + sent, chunk, MSG_NOSIGNAL);
                if (w > 0) {
                    sent += size_t(w);
                    progress = true;
                } else if (w < 0 && errno != EAGAIN) {
                    ADD_FAILURE() << where() << ": send: " << strerror(errno);
                    return false;
                }
            } else if (drop) {
                dropped++;
                return true;
            }
            if (!slow || rng() % 8 == 0) {
                char buf[65536];
                ssize_t got = recv(c.fd, buf, slow ? 64 : sizeof(buf), 0);
                if (got == 0) {
                    ADD_FAILURE() << where() << ": the monitor closed the connection";
                    return false;
                }
                if (got > 0) {
                    c.buf.append(buf, size_t(got));
                    progress = true;
                }
            }
            std::string l;
            while (c.take_line(&l)) {
                ZObject *obj = zobject_from_json(l.c_str(), nullptr);
                ZDict *dict = zobject_to(ZDict, obj);
                bool event = dict && zdict_haskey(dict, "event");
                bool greeting = dict && zdict_haskey(dict, "ZMP");
                zobject_unref(obj);
                if (!dict && counting) {
                    ADD_FAILURE() << where() << ": not a JSON object: " << l;
                    return false;
                }
                if (event || greeting) {
                    continue;
                }
                std::string id = id_of(l);
                if (id == first) {
                    counting = true;
                }
                if (!counting) {
                    continue;
                }
                replies++;
                seen[id]++;
                last_reply = l;
            }
            if (sent == stream.size() && replies >= expected && id_of(last_reply) == last) {
                break;
            }
            if (progress) {
                deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
            } else if (g_get_monotonic_time() > deadline) {
                ADD_FAILURE() << where() << ": stuck after " << sent << " of " << stream.size()
                              << " bytes and " << replies << " of " << expected << " replies";
                return false;
            } else {
                pollfd p = {c.fd, short(POLLIN | (sent < stop_at ? POLLOUT : 0)), 0};
                poll(&p, 1, 1);
            }
        }
        drained++;
        // Nothing beyond the count may follow.
        c.receive(20);
        std::string extra;
        bool more = c.take_line(&extra);
        bool ok = replies == expected && !more;
        for (const std::string &id : ids) {
            ok = ok && seen[id] == 1;
        }
        if (!ok) {
            std::string missing;
            for (const std::string &id : ids) {
                if (seen[id] != 1) {
                    missing += " " + id + "x" + std::to_string(seen[id]);
                }
            }
            ADD_FAILURE() << where() << ": " << replies << " replies for " << expected
                          << " values; ids not seen once:" << missing
                          << (more ? "; then " + extra : "");
            return false;
        }
        return true;
    }
};

uint64_t env_number(const char *name, uint64_t fallback)
{
    const char *v = getenv(name);
    return v && *v ? g_ascii_strtoull(v, nullptr, 0) : fallback;
}

// One monitor, sessions for a minute (ZUVO_ZMP_STRESS_SECONDS), the seed
// from ZUVO_ZMP_STRESS_SEED or fixed.
TEST_F(ZmpQueueTest, SeededStress)
{
    MonitorZMP *mon;
    StressRun run;
    run.seed = env_number("ZUVO_ZMP_STRESS_SEED", 20261228);
    run.rng.seed(run.seed);
    run.path = zmp_test_socket_monitor("stress", &mon);
    uint64_t seconds = env_number("ZUVO_ZMP_STRESS_SECONDS", 60);
    run_client([&] {
        gint64 end = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < end && run.one_session()) {
            run.session++;
        }
        // A fresh client is answered.
        Client c;
        ASSERT_TRUE(wait_for([&] {
            if (c.connect_to(run.path)) {
                return true;
            }
            c.close_now();
            return false;
        })) << run.where();
        std::string l;
        do {
            l = c.line(60000);
        } while (!l.empty() && l.find("\"ZMP\"") == std::string::npos);
        ASSERT_FALSE(l.empty()) << run.where() << ": no greeting";
        c.send_text("{\"execute\": \"zmp_capabilities\", \"id\": \"fresh\"}");
        do {
            l = c.line(60000);
        } while (!l.empty() && id_of(l) != "fresh");
        EXPECT_EQ(l, "{\"return\": {}, \"id\": \"fresh\"}") << run.where();
        c.send_text(query("alive"));
        EXPECT_EQ(id_of(c.line(60000)), "alive") << run.where();
    });
    EXPECT_GT(run.drained, 0);
    EXPECT_GT(run.dropped, 0);
    EXPECT_TRUE(wait_for([&] { return reading(mon); })) << run.where();
    printf("%d sessions read to the end, %d dropped (seed %llu)\n", run.drained, run.dropped,
           (unsigned long long)run.seed);
}

} // namespace
