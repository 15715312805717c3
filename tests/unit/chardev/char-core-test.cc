// The character-device core and front ends: the legacy one-string syntax,
// option and class errors, help, the registry, the write path (retry, lock,
// log file), events, and the front-end operations; the ring buffer and null.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chardev/char-fe.h"
#include "chardev/char-ringbuf.h"
#include "chardev-test-util.h"
#include "test-util.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zom/zom-test-util.h"

namespace
{

// A back end whose writes the test scripts: it answers EAGAIN a given number
// of times, then takes at most `chunk` bytes per call into `taken`.
#define TYPE_CHARDEV_SCRIPTED "chardev-scripted"
#define TYPE_CHARDEV_HIDDEN "chardev-hidden"
#define TYPE_CHARDEV_ABSTRACTED "chardev-abstracted"

struct Scripted {
    std::atomic<int> eagain_left{0};
    int fail_errno = 0;
    int chunk = 1 << 30;
    int calls = 0;
    std::vector<int64_t> call_ns;
    std::string taken;
};
Scripted script;

int scripted_write(Chardev *, const uint8_t *buf, int len)
{
    script.calls++;
    script.call_ns.push_back(g_get_monotonic_time() * 1000);
    if (script.eagain_left > 0) {
        script.eagain_left--;
        errno = EAGAIN;
        return -1;
    }
    if (script.fail_errno) {
        errno = script.fail_errno;
        return -1;
    }
    int n = std::min(len, script.chunk);
    script.taken.append(reinterpret_cast<const char *>(buf), n);
    return n;
}

int scripted_ioctl(Chardev *, int, void *)
{
    return 42;
}

void scripted_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_write = scripted_write;
    CHARDEV_CLASS(oc)->chr_ioctl = scripted_ioctl;
}

void hidden_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->internal = true;
}

void register_test_types()
{
    static const TypeInfo types[] = {
        {.name = TYPE_CHARDEV_SCRIPTED,
         .parent = TYPE_CHARDEV,
         .instance_size = sizeof(Chardev),
         .class_init = scripted_class_init},
        {.name = TYPE_CHARDEV_HIDDEN,
         .parent = TYPE_CHARDEV,
         .instance_size = sizeof(Chardev),
         .class_init = hidden_class_init},
        {.name = TYPE_CHARDEV_ABSTRACTED,
         .parent = TYPE_CHARDEV,
         .instance_size = sizeof(Chardev),
         .abstract = true},
    };
    type_register_static_array(types, 3);
}

// The options of a set as "name=value" joined by ",", in insertion order.
int dump_one(void *opaque, const char *name, const char *value, Error **)
{
    auto *out = static_cast<std::string *>(opaque);
    if (!out->empty()) {
        *out += ",";
    }
    *out += std::string(name) + "=" + value;
    return 0;
}

std::string dump(ZuvoOpts *opts)
{
    std::string out;
    zuvo_opt_foreach(opts, dump_one, &out, nullptr);
    return out;
}

// What a front end saw.
struct Owner {
    CharFrontend fe;
    std::vector<int> events;
    std::string input;
    int room = 0;
};

void owner_event(void *opaque, ZUVOChrEvent event)
{
    static_cast<Owner *>(opaque)->events.push_back(event);
}
int owner_can_read(void *opaque)
{
    return static_cast<Owner *>(opaque)->room;
}
void owner_read(void *opaque, const uint8_t *buf, int size)
{
    static_cast<Owner *>(opaque)->input.append(reinterpret_cast<const char *>(buf), size);
}

class CharTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_register();
        zom_test_register_once<register_test_types>();
        script.eagain_left = 0;
        script.fail_errno = 0;
        script.chunk = 1 << 30;
        script.calls = 0;
        script.call_ns.clear();
        script.taken.clear();
    }
    void TearDown() override
    {
        // Every test leaves the registry empty (the container itself stays:
        // removing it is for exit only).
        std::vector<Object *> children;
        object_child_foreach(
            get_chardevs_root(),
            [](Object *child, void *opaque) {
                static_cast<std::vector<Object *> *>(opaque)->push_back(child);
                return 0;
            },
            &children);
        for (Object *child : children) {
            object_unparent(child);
        }
        zuvo_opts_reset(&zuvo_chardev_opts);
    }

    static Chardev *scripted(const char *id, ChardevCommon *common = nullptr)
    {
        ChardevBackend backend = {};
        backend.type = CHARDEV_BACKEND_KIND_NULL;
        ChardevCommon empty = {};
        backend.u.null.data = common ? common : &empty;
        return zuvo_chardev_new(id, TYPE_CHARDEV_SCRIPTED, &backend, nullptr, &error_abort);
    }
};

// ---- Legacy syntax ------------------------------------------------------------

struct CompatRow {
    const char *text;
    bool permit_mon;
    const char *options; // nullptr: refused
    const char *message; // text on stderr when refused, "" for a silent refusal
};

const CompatRow compat_rows[] = {
    {"null", false, "backend=null", nullptr},
    {"pty", false, "backend=pty", nullptr},
    {"msmouse", false, "backend=msmouse", nullptr},
    {"wctablet", false, "backend=wctablet", nullptr},
    {"braille", false, "backend=braille", nullptr},
    {"testdev", false, "backend=testdev", nullptr},
    {"stdio", false, "backend=stdio", nullptr},
    {"vc", false, "backend=vc", nullptr},
    {"vc:80x24", false, "backend=vc,width=80,height=24", nullptr},
    {"vc:80Cx24C", false, "backend=vc,cols=80,rows=24", nullptr},
    {"vc:80", false, nullptr, ""},
    {"vc:12345678x2", false, nullptr, ""},
    {"vcfoo", false, "backend=vc", nullptr},
    {"con:", false, "backend=console", nullptr},
    {"COM3", false, "backend=serial,path=COM3", nullptr},
    {"file:/tmp/x,y", false, "backend=file,path=/tmp/x,y", nullptr},
    {"pipe:name", false, "backend=pipe,path=name", nullptr},
    {"pty:/dev/pts/9", false, "backend=pty,path=/dev/pts/9", nullptr},
    {"tcp::4444,server=on,wait=off", false, "backend=socket,host=,port=4444,server=on,wait=off",
     nullptr},
    {"tcp:example:23", false, "backend=socket,host=example,port=23", nullptr},
    {"telnet:h:1", false, "backend=socket,host=h,port=1,telnet=on", nullptr},
    {"tn3270:h:1", false, "backend=socket,host=h,port=1,tn3270=on", nullptr},
    {"websocket::1", false, "backend=socket,host=,port=1,websocket=on", nullptr},
    {"tcp:nocolon", false, nullptr, ""},
    {"tcp::1,bogus", false, nullptr, "Invalid parameter 'bogus'"},
    {"udp::5@:6", false, "backend=udp,host=,port=5,localaddr=,localport=6", nullptr},
    {"udp:h:5", false, "backend=udp,host=h,port=5", nullptr},
    {"udp:h:5@x", false, nullptr, ""},
    {"udp:", false, nullptr, ""},
    {"unix:/run/s,server=on", false, "backend=socket,path=/run/s,server=on", nullptr},
    {"unix:/run/s,nonsense=1", false, nullptr, "Invalid parameter 'nonsense'"},
    {"/dev/parport0", false, "backend=parallel,path=/dev/parport0", nullptr},
    {"/dev/ppi0", false, "backend=parallel,path=/dev/ppi0", nullptr},
    {"/dev/ttyS0", false, "backend=serial,path=/dev/ttyS0", nullptr},
    {"mon:stdio", true, "mux=on,signal=off,backend=stdio", nullptr},
    {"mon:null", true, "mux=on,backend=null", nullptr},
    {"mon:stdio", false, nullptr, "mon: isn't supported in this context"},
    {"bogus", false, nullptr, "'bogus' is not a valid char driver"},
};

TEST_F(CharTest, LegacySyntaxEveryRow)
{
    for (const CompatRow &row : compat_rows) {
        testing::internal::CaptureStderr();
        ZuvoOpts *opts = zuvo_chr_parse_compat("lbl", row.text, row.permit_mon);
        std::string err = testing::internal::GetCapturedStderr();
        if (!row.options) {
            EXPECT_EQ(opts, nullptr) << row.text;
            if (*row.message) {
                EXPECT_NE(err.find(row.message), std::string::npos) << row.text << ": " << err;
            } else {
                EXPECT_EQ(err, "") << row.text;
            }
            // A refused text leaves no set behind.
            EXPECT_EQ(zuvo_opts_find(&zuvo_chardev_opts, "lbl"), nullptr) << row.text;
            continue;
        }
        ASSERT_NE(opts, nullptr) << row.text << ": " << err;
        EXPECT_EQ(dump(opts), row.options) << row.text;
        EXPECT_STREQ(zuvo_opts_id(opts), "lbl");
        zuvo_opts_del(opts);
    }
}

TEST_F(CharTest, LegacySyntaxRefusesAnExistingLabel)
{
    ZuvoOpts *first = zuvo_chr_parse_compat("dup", "null", false);
    ASSERT_NE(first, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zuvo_chr_parse_compat("dup", "null", false), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dup"), std::string::npos);
    zuvo_opts_del(first);
}

TEST_F(CharTest, NamedDeviceAndMonitorTexts)
{
    Chardev *ring = nullptr;
    ASSERT_EQ(chardev_test_create_error("ringbuf,id=r0", &ring), "");
    EXPECT_EQ(zuvo_chr_new_noreplay("x", "chardev:r0", false, nullptr), ring);
    EXPECT_EQ(zuvo_chr_new_noreplay("x", "chardev:r", false, nullptr), nullptr);

    // A "mon:" device with its human monitor: the monitor tests.
    testing::internal::CaptureStderr();
    EXPECT_EQ(zuvo_chr_new("t", "mon:null", nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mon: isn't supported"),
              std::string::npos);

    Chardev *plain = zuvo_chr_new("t", "null", nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(zuvo_chr_find("t"), plain);
}

// ---- Options, classes, help -------------------------------------------------------

TEST_F(CharTest, OptionAndClassErrors)
{
    static const struct {
        const char *text;
        const char *error;
    } rows[] = {
        {"id=a", "chardev: \"a\" missing backend"},
        {"null", "chardev: no id specified"},
        {"pty,id=a", "'pty' is not a valid char driver name"},
        {"parallel,id=a", "'parallel' is not a valid char driver name"},
        {"braille,id=a", "'braille' is not a valid char driver name"},
        {"hidden,id=a", "'hidden' is not a valid char driver name"},
        {"abstracted,id=a", "Parameter 'driver' expects a non-abstract device type"},
        {"null,id=a,width=3", "chardev 'a' does not support size options"},
        {"null,id=a,rows=3", "chardev 'a' does not support size options"},
        {"null,id=a,encoding=utf8", "chardev 'a' does not support encoding option"},
        {"ringbuf,id=a,size=1000", "size of ringbuf chardev must be power of two"},
        {"ringbuf,id=a,size=2G", "size of ringbuf chardev must be power of two"},
        {"ringbuf,id=a,size=4G", "size of ringbuf chardev must be power of two"},
        {"null,id=a,mux=on,logfile=/nonexistent-dir/log",
         "Could not create '/nonexistent-dir/log'"},
        {"null,id=a,logfile=/nonexistent-dir/log", "Could not create '/nonexistent-dir/log'"},
    };
    for (const auto &row : rows) {
        std::string err = chardev_test_create_error(row.text);
        EXPECT_EQ(err.rfind(row.error, 0), 0u) << row.text << ": " << err;
        EXPECT_EQ(zuvo_chr_find("a"), nullptr) << row.text;
        EXPECT_EQ(zuvo_chr_find("a-base"), nullptr) << row.text;
    }
}

TEST_F(CharTest, HelpListsUserKindsAndCreatesNothing)
{
    for (const char *text : {"help", "?"}) {
        testing::internal::CaptureStdout();
        Chardev *chr = nullptr;
        EXPECT_EQ(chardev_test_create_error(text, &chr), "");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chr, nullptr);
        EXPECT_EQ(out.rfind("Available chardev backend types: \n  ", 0), 0u) << out;
        for (const char *kind : {"null", "ringbuf", "memory", "file", "msmouse", "wctablet",
                                 "testdev", "vc", "dbus", "scripted"}) {
            EXPECT_NE(out.find(std::string("\n  ") + kind + "\n"), std::string::npos) << kind;
        }
        EXPECT_EQ(out.find("hidden"), std::string::npos);
        EXPECT_EQ(out.find("abstracted"), std::string::npos);
    }
    EXPECT_EQ(object_resolve_path_component(get_chardevs_root(), "help"), nullptr);
}

// ---- Registry ---------------------------------------------------------------------

TEST_F(CharTest, RegistryOwnsTheDevice)
{
    Chardev *chr = scripted("c0");
    EXPECT_EQ(zuvo_chr_find("c0"), chr);
    EXPECT_STREQ(chr->label, "c0");
    EXPECT_EQ(OBJECT(chr)->ref, 1u);

    Error *err = nullptr;
    ChardevBackend backend = {};
    ChardevCommon common = {};
    backend.u.null.data = &common;
    EXPECT_EQ(zuvo_chardev_new("c0", TYPE_CHARDEV_SCRIPTED, &backend, nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(zuvo_chr_find("c0"), chr);

    Chardev *anon = zuvo_chardev_new(nullptr, TYPE_CHARDEV_NULL, &backend, nullptr, &error_abort);
    ASSERT_NE(anon, nullptr);
    EXPECT_EQ(zuvo_chr_find(anon->label), anon);
    EXPECT_NE(std::string(anon->label), "c0");

    g_autofree char *name = zuvo_chr_get_filename(chr);
    EXPECT_STREQ(name, "scripted");

    object_unparent(OBJECT(chr));
    EXPECT_EQ(zuvo_chr_find("c0"), nullptr);
}

// ---- Write path -----------------------------------------------------------------

TEST_F(CharTest, WriteAllRetriesEagainEvery100us)
{
    Chardev *chr = scripted("w");
    script.eagain_left = 3;
    EXPECT_EQ(zuvo_chr_write(chr, reinterpret_cast<const uint8_t *>("xyz"), 3, true), 3);
    ASSERT_EQ(script.calls, 4);
    EXPECT_GE(script.call_ns.back() - script.call_ns.front(), 300 * 1000);
    EXPECT_EQ(script.taken, "xyz");

    // One attempt without write-all: the caller sees the EAGAIN.
    script.calls = 0;
    script.eagain_left = 1;
    errno = 0;
    EXPECT_EQ(zuvo_chr_write(chr, reinterpret_cast<const uint8_t *>("q"), 1, false), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(script.calls, 1);
}

TEST_F(CharTest, WriteAllContinuesShortWritesAndStopsOnErrors)
{
    Chardev *chr = scripted("w");
    script.chunk = 3;
    EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("abcdefgh"), 8), 8);
    EXPECT_EQ(script.calls, 3);
    EXPECT_EQ(zuvo_chr_write(chr, reinterpret_cast<const uint8_t *>("ijklm"), 5, false), 3);
    EXPECT_EQ(script.taken, "abcdefghijk");

    script.fail_errno = EIO;
    EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("z"), 1), -1);
}

TEST_F(CharTest, FourWritersNeverInterleave)
{
    Chardev *chr = scripted("w");
    script.chunk = 7; // every record takes several calls
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([chr, t] {
            std::string record(100, static_cast<char>('A' + t));
            for (int i = 0; i < 100; i++) {
                zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(record.data()), 100);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    ASSERT_EQ(script.taken.size(), 4u * 100 * 100);
    for (size_t off = 0; off < script.taken.size(); off += 100) {
        ASSERT_EQ(script.taken.substr(off, 100), std::string(100, script.taken[off])) << off;
    }
}

// A write whose peer stays busy keeps its turn while it waits, without the
// device's lock: the lock's other users go on meanwhile, a write that may
// stop short finds the device busy, and a second whole write comes after
// the first, whole.
class CharWriteTurns : public CharTest
{
};

TEST_F(CharWriteTurns, ABusyPeerHoldsUpNeitherTheLockNorTheOrder)
{
    Chardev *chr = scripted("w");
    const int retries = 2000;
    script.eagain_left = retries;
    std::string first(100, 'A'), second(100, 'B');
    std::thread slow([&] {
        EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(first.data()), 100),
                  100);
    });
    while (script.eagain_left == retries) {
        g_usleep(100);
    }
    std::thread next([&] {
        EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(second.data()), 100),
                  100);
    });
    // The lock is had while the peer is still busy (a disconnect, a reader).
    zuvo_mutex_lock(&chr->chr_write_lock);
    int left_when_locked = script.eagain_left;
    zuvo_mutex_unlock(&chr->chr_write_lock);
    EXPECT_GT(left_when_locked, 0);
    // A write that may stop short is told at once that the device is busy.
    errno = 0;
    int res = zuvo_chr_write(chr, reinterpret_cast<const uint8_t *>("q"), 1, false);
    int err = errno;
    bool still_busy = script.eagain_left > 0;
    if (still_busy) {
        EXPECT_EQ(res, -1);
        EXPECT_EQ(err, EAGAIN);
    }
    slow.join();
    next.join();
    EXPECT_TRUE(still_busy);
    EXPECT_EQ(script.taken, first + second);
}

TEST_F(CharTest, LogFileWithAndWithoutStamps)
{
    std::string plain = zuvo_test_tmpdir() + "/plain.log";
    std::string stamped = zuvo_test_tmpdir() + "/stamped.log";
    ChardevCommon c1 = {};
    c1.logfile = plain.data();
    ChardevCommon c2 = {};
    c2.logfile = stamped.data();
    c2.has_logtimestamp = c2.logtimestamp = true;
    Chardev *a = scripted("a", &c1);
    Chardev *b = scripted("b", &c2);
    for (Chardev *chr : {a, b}) {
        zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("a\nb"), 3);
        zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("c\n"), 2);
    }
    EXPECT_EQ(chardev_test_slurp(plain), "a\nbc\n");
    std::string log = chardev_test_slurp(stamped);
    std::regex stamped_re("(\\d{4}-\\d\\d-\\d\\dT[^ \n]+) a\n(\\d{4}-\\d\\d-\\d\\dT[^ \n]+) bc\n");
    EXPECT_TRUE(std::regex_match(log, stamped_re)) << log;

    // A failure logs the whole buffer, as the guest meant to send it; a
    // write of nothing logs nothing.
    script.fail_errno = EIO;
    zuvo_chr_write_all(a, reinterpret_cast<const uint8_t *>("lost"), 4);
    EXPECT_EQ(chardev_test_slurp(plain), "a\nbc\nlost");

    // Appending keeps the old log; without it the log is truncated.
    object_unparent(OBJECT(a));
    c1.has_logappend = c1.logappend = true;
    script.fail_errno = 0;
    a = scripted("a", &c1);
    zuvo_chr_write_all(a, reinterpret_cast<const uint8_t *>("!"), 1);
    EXPECT_EQ(chardev_test_slurp(plain), "a\nbc\nlost!");
    object_unparent(OBJECT(a));
    c1.logappend = false;
    a = scripted("a", &c1);
    EXPECT_EQ(chardev_test_slurp(plain), "");
}

// ---- Events and features -------------------------------------------------------------

TEST_F(CharTest, EventsTrackOpenAndResize)
{
    Chardev *chr = scripted("e");
    Owner o;
    ASSERT_TRUE(zuvo_chr_fe_init(&o.fe, chr, &error_abort));
    zuvo_chr_fe_set_handlers(&o.fe, owner_can_read, owner_read, owner_event, nullptr, &o, nullptr,
                             true);
    EXPECT_TRUE(o.events.empty());

    // A closed device stores the size without an event.
    zuvo_chr_resize(chr, 80, 24);
    EXPECT_TRUE(o.events.empty());
    int cols, rows;
    zuvo_chr_fe_get_winsize(&o.fe, &cols, &rows);
    EXPECT_EQ(cols, 80);
    EXPECT_EQ(rows, 24);

    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    EXPECT_TRUE(zuvo_chr_fe_backend_open(&o.fe));
    zuvo_chr_resize(chr, 80, 24); // unchanged: nothing
    zuvo_chr_resize(chr, 100, 24);
    zuvo_chr_be_event(chr, CHR_EVENT_BREAK);
    zuvo_chr_be_event(chr, CHR_EVENT_CLOSED);
    EXPECT_FALSE(zuvo_chr_fe_backend_open(&o.fe));
    EXPECT_EQ(o.events, (std::vector<int>{CHR_EVENT_OPENED, CHR_EVENT_RESIZE, CHR_EVENT_BREAK,
                                          CHR_EVENT_CLOSED}));
    zuvo_chr_fe_deinit(&o.fe, false);

    EXPECT_FALSE(zuvo_chr_has_feature(chr, ZUVO_CHAR_FEATURE_REPLAY));
    zuvo_chr_set_feature(chr, ZUVO_CHAR_FEATURE_RECONNECTABLE);
    EXPECT_TRUE(zuvo_chr_has_feature(chr, ZUVO_CHAR_FEATURE_RECONNECTABLE));
    // No class here reinstalls read handlers, so none may move contexts.
    EXPECT_FALSE(zuvo_chr_has_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT));
    // Replay is off: nothing is marked.
    zuvo_chardev_set_replay(chr, &error_abort);
    EXPECT_FALSE(zuvo_chr_has_feature(chr, ZUVO_CHAR_FEATURE_REPLAY));
}

// ---- Front ends ------------------------------------------------------------------

TEST_F(CharTest, FrontEndAttachAndHandlers)
{
    Chardev *chr = scripted("f");
    Owner a, b;
    ASSERT_TRUE(zuvo_chr_fe_init(&a.fe, chr, &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(zuvo_chr_fe_init(&b.fe, chr, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "chardev 'f' is already in use");
    error_free(err);

    // Installing on an open device delivers the OPENED the owner missed,
    // unless the owner asked not to be synchronised.
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    zuvo_chr_fe_set_handlers_full(&a.fe, owner_can_read, owner_read, owner_event, nullptr, &a,
                                  nullptr, true, false);
    EXPECT_TRUE(a.events.empty());
    EXPECT_TRUE(a.fe.fe_is_open);
    zuvo_chr_fe_set_handlers(&a.fe, owner_can_read, owner_read, owner_event, nullptr, &a, nullptr,
                             true);
    EXPECT_EQ(a.events, std::vector<int>{CHR_EVENT_OPENED});

    a.room = 5;
    EXPECT_EQ(zuvo_chr_be_can_write(chr), 5);
    zuvo_chr_be_write(chr, reinterpret_cast<const uint8_t *>("hi"), 2);
    EXPECT_EQ(a.input, "hi");

    // Removing the handlers: nothing more reaches the owner.
    zuvo_chr_fe_set_handlers(&a.fe, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    EXPECT_FALSE(a.fe.fe_is_open);
    EXPECT_EQ(zuvo_chr_be_can_write(chr), 0);
    zuvo_chr_be_write(chr, reinterpret_cast<const uint8_t *>("x"), 1);
    zuvo_chr_be_event(chr, CHR_EVENT_CLOSED);
    EXPECT_EQ(a.input, "hi");
    EXPECT_EQ(a.events.size(), 1u);

    EXPECT_EQ(zuvo_chr_fe_ioctl(&a.fe, CHR_REQ_SERIAL_GET_MODEM, nullptr), 42);
    EXPECT_EQ(zuvo_chr_fe_get_driver(&a.fe), chr);

    // Detaching frees the device for another owner; del destroys it.
    zuvo_chr_fe_deinit(&a.fe, false);
    EXPECT_EQ(chr->fe, nullptr);
    ASSERT_TRUE(zuvo_chr_fe_init(&b.fe, chr, &error_abort));
    zuvo_chr_fe_deinit(&b.fe, true);
    EXPECT_EQ(zuvo_chr_find("f"), nullptr);
    EXPECT_EQ(b.fe.chr, nullptr);
}

TEST_F(CharTest, FrontEndRemovedByDeviceDestruction)
{
    Chardev *chr = scripted("g");
    Owner a;
    ASSERT_TRUE(zuvo_chr_fe_init(&a.fe, chr, &error_abort));
    object_unparent(OBJECT(chr));
    EXPECT_EQ(a.fe.chr, nullptr);
    zuvo_chr_fe_deinit(&a.fe, true); // harmless once detached
}

TEST_F(CharTest, UnattachedFrontEndDoesNothing)
{
    CharFrontend fe;
    ASSERT_TRUE(zuvo_chr_fe_init(&fe, nullptr, &error_abort));
    EXPECT_EQ(zuvo_chr_fe_write(&fe, reinterpret_cast<const uint8_t *>("a"), 1), 0);
    EXPECT_EQ(zuvo_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t *>("a"), 1), 0);
    uint8_t buf[4];
    EXPECT_EQ(zuvo_chr_fe_read_all(&fe, buf, 4), 0);
    EXPECT_EQ(zuvo_chr_fe_ioctl(&fe, CHR_REQ_SERIAL_SET_BREAK, nullptr), -ENOTSUP);
    int fds[1];
    EXPECT_EQ(zuvo_chr_fe_get_msgfds(&fe, fds, 1), -1);
    EXPECT_EQ(zuvo_chr_fe_set_msgfds(&fe, fds, 1), -1);
    EXPECT_EQ(zuvo_chr_fe_get_msgfd(&fe), -1);
    EXPECT_EQ(zuvo_chr_fe_add_watch(&fe, G_IO_OUT, nullptr, nullptr), 0u);
    EXPECT_FALSE(zuvo_chr_fe_backend_connected(&fe));
    EXPECT_FALSE(zuvo_chr_fe_backend_open(&fe));
    int cols = 1, rows = 1;
    zuvo_chr_fe_get_winsize(&fe, &cols, &rows);
    EXPECT_EQ(cols, 0);
    EXPECT_EQ(rows, 0);
    Error *err = nullptr;
    EXPECT_EQ(zuvo_chr_fe_wait_connected(&fe, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "missing associated backend");
    error_free(err);
    zuvo_chr_fe_printf(&fe, "%s", "nothing");
    zuvo_chr_fe_set_handlers(&fe, owner_can_read, nullptr, nullptr, nullptr, nullptr, nullptr,
                             true);
    zuvo_chr_fe_accept_input(&fe);
    zuvo_chr_fe_deinit(&fe, true);
}

TEST_F(CharTest, FrontEndPrintfCutsAt4095)
{
    Chardev *chr = scripted("p");
    CharFrontend fe;
    ASSERT_TRUE(zuvo_chr_fe_init(&fe, chr, &error_abort));
    std::string big(5000, 'q');
    zuvo_chr_fe_printf(&fe, "%s", big.c_str());
    EXPECT_EQ(script.taken, std::string(4095, 'q'));
    zuvo_chr_fe_deinit(&fe, false);
}

// ---- Ring buffer and null ------------------------------------------------------------

TEST_F(CharTest, RingBufferKeepsTheNewestBytes)
{
    Chardev *chr = nullptr;
    ASSERT_EQ(chardev_test_create_error("ringbuf,id=r,size=4", &chr), "");
    EXPECT_TRUE(chr->be_open);
    EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("abcdef"), 6), 6);
    uint8_t buf[10];
    EXPECT_EQ(ringbuf_chr_read(chr, buf, 10), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "cdef");
    EXPECT_EQ(ringbuf_chr_read(chr, buf, 10), 0);
    EXPECT_EQ(ringbuf_count(chr), 0u);

    // Wrapping across the end after a partial read.
    zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("123"), 3);
    EXPECT_EQ(ringbuf_chr_read(chr, buf, 2), 2);
    zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("456"), 3);
    EXPECT_EQ(ringbuf_chr_read(chr, buf, 10), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "3456");

    Chardev *def = nullptr;
    ASSERT_EQ(chardev_test_create_error("memory,id=m", &def), "");
    EXPECT_EQ(RINGBUF_CHARDEV(def)->size, 65536u);
    Chardev *k = nullptr;
    ASSERT_EQ(chardev_test_create_error("ringbuf,id=k,size=1024", &k), "");
    EXPECT_EQ(RINGBUF_CHARDEV(k)->size, 1024u);
    ASSERT_EQ(chardev_test_create_error("ringbuf,id=g,size=1G", &k), "");
    EXPECT_EQ(RINGBUF_CHARDEV(k)->size, size_t{1} << 30);
}

TEST_F(CharTest, NullTakesEverythingAndNeverOpens)
{
    Chardev *chr = nullptr;
    ASSERT_EQ(chardev_test_create_error("null,id=n", &chr), "");
    Owner o;
    ASSERT_TRUE(zuvo_chr_fe_init(&o.fe, chr, &error_abort));
    zuvo_chr_fe_set_handlers(&o.fe, owner_can_read, owner_read, owner_event, nullptr, &o, nullptr,
                             true);
    std::string big(100000, 'z');
    EXPECT_EQ(zuvo_chr_fe_write(&o.fe, reinterpret_cast<const uint8_t *>(big.data()), 100000),
              100000);
    EXPECT_TRUE(o.events.empty());
    EXPECT_FALSE(zuvo_chr_fe_backend_open(&o.fe));
    zuvo_chr_fe_deinit(&o.fe, false);
}

} // namespace
