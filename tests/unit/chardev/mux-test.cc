// The multiplexer: slots, focus, the escape keys, the input queue, stamped
// output and its short writes, and the open announcement at start-up.
#include "recorder-test-util.h"
#include "test-util.h"

#include "chardev/char-mux.h"
#include "chardev/char-ringbuf.h"
#include "zapi/zapi-commands-char.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/timer.h"

namespace
{

// Puts a multiplexer on a recorder and drives it from both sides: type() feeds bytes into the
// base, which the multiplexer takes as escape keys or hands to the front end in focus, and what
// the front ends write is collected in out()->taken. Tests also read and set the multiplexer's
// state through d(). The order of attaching matters: slots are given out from 0 and the last to
// attach gets the focus. The final test uses the real emulator in a terminal instead and reads its
// screen.
struct Mux {
    Chardev *base = nullptr;
    Chardev *chr = nullptr;

    explicit Mux(const std::string &id)
    {
        chardev_test_init();
        recorder_register();
        base = recorder_test_create("recorder,id=" + id + "-b");
        chr = recorder_test_create("mux,id=" + id + ",chardev=" + id + "-b");
    }
    MuxChardev *d() const { return MUX_CHARDEV(chr); }
    RecorderState *out() const { return recorder_state(base); }
    // Types TEXT on the base as it would: a byte at a time while the
    // multiplexer has room; returns the bytes taken.
    size_t type(const std::string &text) const
    {
        size_t i = 0;
        for (; i < text.size() && zuvo_chr_be_can_write(base) > 0; i++) {
            zuvo_chr_be_write(base, reinterpret_cast<const uint8_t *>(&text[i]), 1);
        }
        return i;
    }
};

// Expands templates in which each % stands for the name of the escape key. With "C-a" the last
// line, "% %  sends %", becomes "C-a C-a  sends C-a". HEAD goes in front unchanged.
std::string help_text(const std::string &name, const std::string &head)
{
    std::string s = head;
    for (const char *line :
         {"% h    print this help\n\r", "% x    exit emulator\n\r",
          "% s    save disk data back to file (if -snapshot)\n\r",
          "% t    toggle console timestamps\n\r", "% b    send break (magic sysrq)\n\r",
          "% c    switch between console and monitor\n\r", "% %  sends %\n\r"}) {
        for (const char *p = line; *p; p++) {
            if (*p == '%') {
                s += name;
            } else {
                s += *p;
            }
        }
    }
    return s;
}

TEST(Mux, CreationErrors)
{
    chardev_test_init();
    recorder_register();
    recorder_test_create("recorder,id=ce-used");
    TestSink owner;
    // Occupies the base, so that row ce3 finds it in use.
    owner.attach(zuvo_chr_find("ce-used"));
    static const struct {
        const char *id;
        const char *rest;
        const char *error;
    } cases[] = {
        {"ce1", "", "chardev: mux: no chardev given"},
        {"ce2", ",chardev=ce-none", "mux: base chardev ce-none not found"},
        {"ce3", ",chardev=ce-used", "chardev 'ce-used' is already in use"},
    };
    for (const auto &c : cases) {
        std::string text = std::string("mux,id=") + c.id + c.rest;
        EXPECT_EQ(recorder_test_create_error(text), c.error) << text;
        // A failed creation must not leave a half-made device under the id.
        EXPECT_EQ(zuvo_chr_find(c.id), nullptr) << text;
    }
    // The failed open left the base with its one front end.
    EXPECT_EQ(zuvo_chr_find("ce-used")->fe, &owner.fe);
}

TEST(Mux, MuxOnBuildsABaseAndCarriesOutput)
{
    chardev_test_init();
    // With mux=on one text makes two devices: the ring buffer becomes "mo-base" and the
    // multiplexer takes the id "mo" itself.
    Chardev *chr = recorder_test_create("ringbuf,id=mo,mux=on");
    ASSERT_NE(chr, nullptr);
    EXPECT_TRUE(CHARDEV_IS_MUX(chr));
    Chardev *base = zuvo_chr_find("mo-base");
    ASSERT_NE(base, nullptr);
    TestSink a, b;
    a.attach(chr);
    b.attach(chr);
    EXPECT_EQ(zuvo_chr_fe_write_all(&a.fe, reinterpret_cast<const uint8_t *>("one "), 4), 4);
    EXPECT_EQ(zuvo_chr_fe_write_all(&b.fe, reinterpret_cast<const uint8_t *>("two"), 3), 3);
    uint8_t buf[16] = {};
    // Read from the base directly: the output of both front ends ends up there, in the order
    // written.
    int n = ringbuf_chr_read(base, buf, sizeof(buf));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), "one two");
}

TEST(Mux, FourFrontEndsAndAFifthRefused)
{
    Mux m("five");
    TestSink s[5];
    for (int i = 0; i < 4; i++) {
        s[i].attach(m.chr);
        // The tag is the number of the slot.
        EXPECT_EQ(s[i].fe.tag, (uint32_t)i);
    }
    Error *err = nullptr;
    EXPECT_FALSE(zuvo_chr_fe_init(&s[4].fe, m.chr, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "too many uses of multiplexed chardev 'five' (maximum is 4)");
    error_free(err);
    // A refused front end stays unattached, so it can be attached further down.
    EXPECT_EQ(s[4].fe.chr, nullptr);

    // A freed slot is the one the next front end gets.
    zuvo_chr_fe_deinit(&s[1].fe, false);
    // One bit per slot: 0xd is binary 1101, with slot 1 free. The next attach fills it and gives
    // 0xf.
    EXPECT_EQ(m.d()->mux_bitset, 0xdUL);
    s[4].attach(m.chr);
    EXPECT_EQ(s[4].fe.tag, 1u);
    EXPECT_EQ(m.d()->mux_bitset, 0xfUL);
}

TEST(Mux, EscapeKeys)
{
    // The literals with "b" are split because a hex escape swallows every hex digit after it:
    // "\x01b" would be the single byte 0x1b. The letters t, s and z are no hex digits and need no
    // split.
    static const struct {
        const char *name;
        std::string typed;
        std::string to_front;
        std::vector<int> events;
    } cases[] = {
        {"plain bytes", "ab", "ab", {}},
        {"escape twice passes one", "\x01\x01", "\x01", {}},
        {"unknown key is dropped", "a\x01zb", "ab", {}},
        {"escape at the end waits", "a\x01", "a", {}},
        {"break",
         "\x01"
         "b",
         "",
         {CHR_EVENT_BREAK}},
        {"stamps toggle gives no data", "\x01t", "", {}},
        {"commit gives no data", "\x01s", "", {}},
    };
    // The mux reads its input in the main loop, where committing the
    // drives runs: as the holder of the big lock.
    bool locked = bzl_locked();
    // The lock is taken only if this thread does not hold it yet, and given back below only in
    // that case, so the caller's state is kept.
    if (!locked) {
        bzl_lock();
    }
    for (const auto &c : cases) {
        Mux m(std::string("esc-") + std::to_string(&c - cases));
        TestSink sink;
        sink.room = 1000;
        sink.attach(m.chr);
        // Attaching brings events of its own, which are not part of the case.
        sink.events.clear();
        // Every key is accepted, even one that is dropped or that, like a final escape, waits for
        // the key after it.
        EXPECT_EQ(m.type(c.typed), c.typed.size()) << c.name;
        EXPECT_EQ(sink.input, c.to_front) << c.name;
        EXPECT_EQ(sink.events, c.events) << c.name;
        // None of these keys writes anything to the base.
        EXPECT_EQ(m.out()->taken, "") << c.name;
    }
    if (!locked) {
        bzl_unlock();
    }
}

TEST(Mux, HelpBytes)
{
    // Escape values from 1 to 25 are shown as a control letter: 1 is C-a and 25 is C-y. From 26 on
    // the name is "Escape-Char", and an extra line gives the value in hex.
    static const struct {
        int escape;
        std::string key;
        std::string text;
    } cases[] = {
        {1, "h", help_text("C-a", "\n\r")},
        {1, "?", help_text("C-a", "\n\r")},
        {25, "h", help_text("C-y", "\n\r")},
        {26, "h", help_text("Escape-Char", "\n\rEscape-Char set to Ascii: 0x1a\n\r\n\r")},
        {0x1d, "h", help_text("Escape-Char", "\n\rEscape-Char set to Ascii: 0x1d\n\r\n\r")},
    };
    // The escape character is global to the program, so it is saved here and put back after the
    // loop for the tests that type 0x01.
    int saved = term_escape_char;
    for (const auto &c : cases) {
        term_escape_char = c.escape;
        Mux m("mux-help-" + std::to_string(&c - cases));
        TestSink sink;
        sink.room = 100;
        sink.attach(m.chr);
        m.type(std::string(1, (char)c.escape) + c.key);
        EXPECT_EQ(m.out()->taken, c.text) << c.escape;
        // One write per character.
        EXPECT_EQ(m.out()->calls, (int)c.text.size()) << c.escape;
        // The key was used up by the multiplexer and did not reach the front end.
        EXPECT_EQ(sink.input, "");
    }
    term_escape_char = saved;
    // The helper itself, spelled out once.
    EXPECT_EQ(help_text("C-a", "\n\r"), "\n\rC-a h    print this help\n\r"
                                        "C-a x    exit emulator\n\r"
                                        "C-a s    save disk data back to file (if -snapshot)\n\r"
                                        "C-a t    toggle console timestamps\n\r"
                                        "C-a b    send break (magic sysrq)\n\r"
                                        "C-a c    switch between console and monitor\n\r"
                                        "C-a C-a  sends C-a\n\r");
}

TEST(Mux, QuitKeyWritesTheNoticeAndRequestsShutdown)
{
    Mux m("quit");
    TestSink sink;
    sink.attach(m.chr);
    // The request belongs to the whole process. Checking that none is pending shows that the one
    // found below came from the key.
    EXPECT_EQ(zuvo_shutdown_requested_get(), SHUTDOWN_CAUSE_NONE);
    m.type("\x01x");
    EXPECT_EQ(m.out()->taken, "ZUVO: Terminated\n\r");
    EXPECT_EQ(m.out()->taken.size(), 18u);
    EXPECT_EQ(zuvo_shutdown_requested_get(), SHUTDOWN_CAUSE_HOST_ZMP_QUIT);
}

TEST(Mux, FocusRotatesOverSlotsInUse)
{
    Mux m("focus");
    TestSink s[3];
    for (auto &x : s) {
        x.room = 100;
        x.attach(m.chr);
    }
    // Leaves a gap at slot 1, so the rotation has something to pass over.
    zuvo_chr_fe_deinit(&s[1].fe, false);
    // The last front end to install its handlers has the focus.
    ASSERT_EQ(m.d()->focus, 2);
    for (auto &x : s) {
        x.events.clear();
    }
    // From slot 2 the focus wraps round to 0, then goes from 0 past the free slot 1 to 2, then
    // wraps to 0 again.
    static const struct {
        int focus_after;
        int out_slot;
    } steps[] = {{0, 2}, {2, 0}, {0, 2}};
    for (const auto &st : steps) {
        m.type("\x01"
               "c");
        EXPECT_EQ(m.d()->focus, st.focus_after);
        EXPECT_EQ(s[st.out_slot].events, std::vector<int>{CHR_EVENT_MUX_OUT});
        EXPECT_EQ(s[st.focus_after].events, std::vector<int>{CHR_EVENT_MUX_IN});
        EXPECT_TRUE(s[1].events.empty());
        for (auto &x : s) {
            x.events.clear();
        }
        m.type("k");
        EXPECT_EQ(s[st.focus_after].input.back(), 'k');
        // One byte is typed per step, so the two inputs together hold step + 1 bytes: nothing was
        // lost or delivered twice.
        EXPECT_EQ(s[st.out_slot].input.size() + s[st.focus_after].input.size(),
                  (size_t)(&st - steps + 1));
    }
    EXPECT_EQ(s[0].input, "kk");
    EXPECT_EQ(s[2].input, "k");
}

TEST(Mux, FocusKeyWithoutFrontEndsDoesNothing)
{
    Mux m("nofocus");
    TestSink a;
    a.attach(m.chr);
    zuvo_chr_fe_deinit(&a.fe, false);
    ASSERT_EQ(m.d()->mux_bitset, 0UL);
    // No slot is in use, so the search for the next one must come to an end and leave the focus
    // where it was.
    m.type("\x01"
           "c");
    EXPECT_EQ(m.d()->focus, 0);
}

TEST(Mux, QueueHoldsThirtyTwoBytesInOrder)
{
    Mux m("queue");
    TestSink sink;
    sink.room = 0;
    sink.attach(m.chr);
    std::string text;
    for (int i = 0; i < 40; i++) {
        text += (char)('A' + i);
    }
    // The front end has no room, so all bytes are queued, and typing stops when the queue is full:
    // 32 of 40 are taken.
    EXPECT_EQ(m.type(text), 32u);
    EXPECT_EQ(sink.input, "");
    EXPECT_EQ(zuvo_chr_be_can_write(m.base), 0);

    // Room for five: those leave the queue, the rest waits.
    sink.room = 5;
    zuvo_chr_fe_accept_input(&sink.fe);
    EXPECT_EQ(sink.input, text.substr(0, 5));
    // Five bytes left the queue, so of the eight still to type exactly five fit. Using up the room
    // also set it back to 0, so they are queued and not delivered.
    EXPECT_EQ(m.type(text.substr(32)), 5u);
    sink.room = 100;
    zuvo_chr_fe_accept_input(&sink.fe);
    // The 32 bytes waiting come out in typing order, which makes 5 + 32 = 37 so far.
    EXPECT_EQ(sink.input, text.substr(0, 37));
    // An empty queue lets bytes go straight through.
    EXPECT_EQ(m.type(text.substr(37)), 3u);
    EXPECT_EQ(sink.input, text);
}

TEST(Mux, QueuedBytesStayWithTheirSlot)
{
    Mux m("qslot");
    TestSink a, b;
    a.attach(m.chr);
    b.room = 100;
    b.attach(m.chr);
    m.type("\x01"
           "c");
    ASSERT_EQ(m.d()->focus, 0);
    // Slot 0 has the focus but no room, so the three bytes wait there.
    m.type("xyz");
    m.type("\x01"
           "c");
    ASSERT_EQ(m.d()->focus, 1);
    m.type("q");
    // The bytes waiting for slot 0 neither hold up slot 1 nor reach it.
    EXPECT_EQ(b.input, "q");
    a.room = 10;
    m.type("\x01"
           "c");
    // Slot 0 now has both the focus and room for ten, and gets its own bytes complete and in
    // order.
    zuvo_chr_fe_accept_input(&a.fe);
    EXPECT_EQ(a.input, "xyz");
}

// The stamp of a line is written at its first byte.
TEST(Mux, StampsCarryTheElapsedTime)
{
    Mux m("stamp");
    TestSink sink;
    sink.attach(m.chr);
    bool checked = false;
    // The clock may tick inside a write; try again then.
    for (int attempt = 0; attempt < 50 && !checked; attempt++) {
        // Each attempt starts from an empty record, since the one before may have left output with
        // another time.
        m.out()->taken.clear();
        int64_t t0 = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
        m.d()->timestamps = 1;
        // Set as if a newline had just gone out, so that the first byte gets a stamp. The newline
        // after "a" brings the second one.
        m.d()->linestart = true;
        // 3723004 ms are 3600000 + 120000 + 3000 + 4: one hour, two minutes, three seconds and
        // four milliseconds.
        m.d()->timestamps_start = t0 - 3723004;
        EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("a\nb"), 3), 3);
        // If the clock still shows t0, both stamps were made from t0 and the text can be compared
        // exactly.
        if (zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) != t0) {
            continue;
        }
        EXPECT_EQ(m.out()->taken, "[01:02:03.004] a\n[01:02:03.004] b");
        checked = true;
    }
    // Without this the test would pass unchecked if the clock ticked in all fifty attempts.
    EXPECT_TRUE(checked);
}

TEST(Mux, StampToggleStartsAtZeroAfterTheNextLine)
{
    Mux m("toggle");
    TestSink sink;
    sink.attach(m.chr);
    m.type("\x01t");
    EXPECT_EQ(m.d()->timestamps, 1);
    // Switching on does not count as the start of a line, so "x" goes out bare. The first stamp
    // comes at "y", and the elapsed time counts from there.
    zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("x\ny"), 3);
    EXPECT_EQ(m.out()->taken, "x\n[00:00:00.000] y");
    m.type("\x01t");
    EXPECT_EQ(m.d()->timestamps, 0);
    // The newline would bring a stamp before "z" if the toggle had not switched them off.
    zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("\nz"), 2);
    EXPECT_EQ(m.out()->taken, "x\n[00:00:00.000] y\nz");
}

// A stamped write that the base takes only in part reports what it took,
// so the caller's resend continues at the first byte not taken.
TEST(Mux, StampedShortWrites)
{
    // With stamps on, the bytes reach the base one per call, so eagain_after counts bytes here: 1
    // lets "a" through and refuses "b", for a result of 1. A refusal at the first byte gives -1.
    // In the rows with `all` the write resumes after the refusal, and the base ends with "abc" and
    // no byte doubled.
    static const struct {
        int eagain_after;
        bool all;
        int result;
        std::string base;
    } cases[] = {
        {-1, false, 3, "abc"}, {1, false, 1, "a"},  {2, false, 2, "ab"},
        {0, false, -1, ""},    {1, true, 3, "abc"}, {0, true, 3, "abc"},
    };
    for (const auto &c : cases) {
        Mux m("mux-short-" + std::to_string(&c - cases));
        TestSink sink;
        sink.attach(m.chr);
        // Switched on in the middle of a line, so no stamp mixes with the three bytes and the
        // results count only the caller's data.
        m.type("\x01t");
        m.out()->eagain_after = c.eagain_after;
        const uint8_t *abc = reinterpret_cast<const uint8_t *>("abc");
        errno = 0;
        int res =
            c.all ? zuvo_chr_fe_write_all(&sink.fe, abc, 3) : zuvo_chr_fe_write(&sink.fe, abc, 3);
        EXPECT_EQ(res, c.result) << (&c - cases);
        if (res < 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
        EXPECT_EQ(m.out()->taken, c.base) << (&c - cases);
    }
}

TEST(Mux, UnstampedWriteIsOneAttempt)
{
    Mux m("plainw");
    TestSink sink;
    sink.attach(m.chr);
    // The base takes at most two bytes per call.
    m.out()->chunk = 2;
    // Without stamps the whole buffer goes down in a single call and its short result comes back
    // as it is. The test does not resend "cde", so those bytes are missing from the final text.
    EXPECT_EQ(zuvo_chr_fe_write(&sink.fe, reinterpret_cast<const uint8_t *>("abcde"), 5), 2);
    EXPECT_EQ(m.out()->calls, 1);
    EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("fgh"), 3), 3);
    EXPECT_EQ(m.out()->taken, "abfgh");
}

TEST(Mux, BaseEventsReachEveryFrontEnd)
{
    Mux m("bev");
    TestSink a, b;
    a.attach(m.chr);
    b.attach(m.chr);
    a.events.clear();
    b.events.clear();
    // Unlike typed input, which goes to the focus alone, these events go to both slots.
    zuvo_chr_be_event(m.base, CHR_EVENT_CLOSED);
    zuvo_chr_be_event(m.base, CHR_EVENT_OPENED);
    EXPECT_EQ(a.events, (std::vector<int>{CHR_EVENT_CLOSED, CHR_EVENT_OPENED}));
    EXPECT_EQ(b.events, a.events);

    // A resize of the base resizes the multiplexer, announced to the focus.
    a.events.clear();
    b.events.clear();
    zuvo_chr_resize(m.base, 80, 25);
    EXPECT_EQ(m.chr->cols, 80);
    EXPECT_EQ(m.chr->rows, 25);
    // b attached last and has the focus, so a hears nothing of the new size.
    EXPECT_TRUE(a.events.empty());
    EXPECT_EQ(b.events, std::vector<int>{CHR_EVENT_RESIZE});
}

TEST(Mux, OpenWaitsForResumeAtStartUp)
{
    chardev_test_init();
    recorder_register();
    // Has to come before the multiplexer is made, since otherwise the device would open at its
    // creation. The setting is global, and the resume below lets multiplexers made later open
    // normally.
    suspend_mux_open();
    recorder_test_create("recorder,id=su-b");
    Chardev *chr = recorder_test_create("mux,id=su,chardev=su-b");
    TestSink a, b;
    a.attach(chr);
    b.attach(chr);
    EXPECT_EQ(chr->be_open, 0);
    // Focus events are not held back: a gets the focus when it attaches and loses it to b. Only
    // the open announcement is missing.
    EXPECT_EQ(a.events, (std::vector<int>{CHR_EVENT_MUX_IN, CHR_EVENT_MUX_OUT}));
    EXPECT_EQ(b.events, std::vector<int>{CHR_EVENT_MUX_IN});
    a.events.clear();
    b.events.clear();
    resume_mux_open();
    EXPECT_EQ(a.events, std::vector<int>{CHR_EVENT_OPENED});
    EXPECT_EQ(b.events, std::vector<int>{CHR_EVENT_OPENED});
    EXPECT_EQ(chr->be_open, 1);
    // Only once.
    resume_mux_open();
    EXPECT_EQ(a.events.size(), 1u);
}

TEST(Mux, OpenedAfterStartUpReachesALateFrontEnd)
{
    Mux m("late");
    EXPECT_EQ(m.chr->be_open, 1);
    TestSink a;
    a.attach(m.chr);
    // The device opened before anybody was attached, so the front end is told on arrival, after it
    // has been given the focus.
    EXPECT_EQ(a.events, (std::vector<int>{CHR_EVENT_MUX_IN, CHR_EVENT_OPENED}));
}

TEST(Mux, BusyWhileASlotIsInUse)
{
    Mux m("busy");
    TestSink a;
    a.attach(m.chr);
    // Removal goes through the management command's busy check.
    Error *err = nullptr;
    zmp_chardev_remove("busy", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Chardev 'busy' is busy");
    error_free(err);
    // Gives up the slot but keeps the device, so the same command can now succeed.
    zuvo_chr_fe_deinit(&a.fe, false);
    zmp_chardev_remove("busy", &error_abort);
    EXPECT_EQ(zuvo_chr_find("busy"), nullptr);
}

} // namespace

namespace
{

// Runs ARGV and gives its standard output; *STATUS gets the exit status.
std::string run_output(const std::vector<std::string> &argv, int *status = nullptr)
{
    TestPeer p = TestPeer::spawn(argv);
    // The child gets end of file on its input at once. The field is set to -1 so that
    // close_pipes() does not close the same number again, which might belong to another file by
    // then.
    close(p.to);
    p.to = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads to the end before reaping: reap() closes the pipe, and a child with more output than
    // the pipe holds could not finish unread. If the spawn failed, the descriptor is -1, the read
    // fails and the loop ends at once.
    while ((n = read(p.from, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    int rc = p.reap();
    if (status) {
        *status = rc;
    }
    return out;
}

// The emulator on a terminal in tmux with its serial port on a
// multiplexed stdio device and the escape character moved to Ctrl-T.
TEST(MuxTerminal, EscapeKeysOfTheEmulator)
{
    std::string bin = zuvo_test_build_path("zuvo-system-i386");
    if (access(bin.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "the emulator is not built";
    }
    const std::string &dir = zuvo_test_tmpdir();
    std::string sock = dir + "/tmux.sock";
    // A Unix socket address holds only about a hundred bytes of path, and a longer one could not
    // be bound.
    if (sock.size() >= 100) {
        GTEST_SKIP() << "temporary directory too long for a socket path";
    }
    std::string script = dir + "/run.sh";
    {
        // The shell gets the emulator as $1 and the directory as $2. 0x14 is 20, and T is the
        // twentieth letter, hence Ctrl-T. The exit status goes to a file for the test to wait for,
        // and the sleep keeps the pane alive so that its last screen can still be read. The inner
        // block closes the file before the shell runs it.
        std::ofstream f(script);
        f << "\"$1\" -display none -echr 0x14 -chardev stdio,id=c0,mux=on -serial chardev:c0 -S "
             "2> \"$2/err\"\necho $? > \"$2/rc\"\nsleep 60\n";
    }
    auto tmux = [&](std::vector<std::string> args) {
        // A socket of its own keeps this server apart from one the user may be running. Three
        // words go in front, so args[3] in the message is the caller's first argument.
        args.insert(args.begin(), {"tmux", "-S", sock});
        int status = 0;
        std::string out = run_output(args, &status);
        EXPECT_EQ(status, 0) << args[3];
        return out;
    };
    // The server goes even when a check below gives up early.
    struct Server {
        std::string sock;
        // The status is not looked at, as the server may already be gone.
        ~Server() { run_output({"tmux", "-S", sock, "kill-server"}); }
    } server{sock};
    // An empty configuration keeps the user's key bindings out, and at 100 columns the help lines
    // do not wrap.
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "/bin/sh",
          script, bin, dir});
    auto pane = [&] { return tmux({"capture-pane", "-p", "-t", "t"}); };

    // Keys typed before the device puts the terminal in raw mode are lost
    // to the line discipline, so ask for help until it comes.
    bool helped = false;
    // Each round types the help key and then looks at the screen up to ten times, 20 ms apart.
    // With 300 rounds that is at least a minute before giving up.
    for (int i = 0; i < 300 && !helped; i++) {
        tmux({"send-keys", "-t", "t", "C-t", "h"});
        for (int j = 0; j < 10 && !helped; j++) {
            g_usleep(20000);
            helped =
                pane().find("C-t c    switch between console and monitor") != std::string::npos;
        }
    }
    ASSERT_TRUE(helped) << pane() << chardev_test_slurp(dir + "/err");
    std::string screen = pane();
    for (const char *line : {"C-t h    print this help", "C-t x    exit emulator",
                             "C-t s    save disk data back to file (if -snapshot)",
                             "C-t t    toggle console timestamps",
                             "C-t b    send break (magic sysrq)", "C-t C-t  sends C-t"}) {
        EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
    }

    tmux({"send-keys", "-t", "t", "C-t", "x"});
    std::string rc;
    // The shell may have created the file and not yet written to it, so the wait is for content.
    // 3000 turns of 20 ms allow a minute or more.
    for (int i = 0; i < 3000 && rc.empty(); i++) {
        g_usleep(20000);
        rc = chardev_test_slurp(dir + "/rc");
    }
    EXPECT_EQ(rc, "0\n") << chardev_test_slurp(dir + "/err");
    EXPECT_NE(pane().find("ZUVO: Terminated"), std::string::npos) << pane();
}

} // namespace
