// The hub: writes to every open back end without sending a byte twice after
// a short or refused write, input from each back end, and the open and
// close announcements counted over the back ends.
#include "recorder-test-util.h"

#include "chardev/char-hub.h"
#include "zapi/zapi-commands-char.h"
#include "zapi/zapi-visit-char.h"

namespace
{

// Builds a hub over recorder devices and drives it from both sides: write() sends through the
// front end in sink down to the back ends, while events and bytes raised on be[i] travel up
// through the hub into sink. The recorders keep what they took and can be told to refuse or
// shorten a write, so a test compares the bytes of each back end. The struct does not remove its
// devices, so each instance needs an id of its own.
struct Hub {
    Chardev *be[MAX_HUB] = {};
    Chardev *chr = nullptr;
    TestSink sink;

    Hub(const std::string &id, int n, bool open = true)
    {
        chardev_test_init();
        recorder_register();
        std::string text = "hub,id=" + id;
        // The back ends are made before the hub that names them. For id "again" and n = 2 the text
        // becomes "hub,id=again,chardevs.0=again-0,chardevs.1=again-1".
        for (int i = 0; i < n; i++) {
            std::string bid = id + "-" + std::to_string(i);
            be[i] = recorder_test_create("recorder,id=" + bid);
            text += ",chardevs." + std::to_string(i) + "=" + bid;
        }
        chr = recorder_test_create(text);
        sink.room = 1000;
        // Deliveries do not use up the room, so it stays as set however much input a test sends.
        sink.steady = true;
        sink.attach(chr);
        for (int i = 0; open && i < n; i++) {
            zuvo_chr_be_event(be[i], CHR_EVENT_OPENED);
        }
        // The opening announcement is dropped, so a test sees only the events it causes.
        sink.events.clear();
    }
    RecorderState *out(int i) const { return recorder_state(be[i]); }
    // One attempt, which may be short or refused, or with `all` a write repeated until everything
    // is taken.
    int write(const std::string &s, bool all = false)
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());
        return all ? zuvo_chr_fe_write_all(&sink.fe, p, (int)s.size())
                   : zuvo_chr_fe_write(&sink.fe, p, (int)s.size());
    }
};

// Only fills the callback argument: the one watch made with it is removed before the main loop
// runs.
gboolean never(void *, GIOCondition, void *)
{
    return G_SOURCE_REMOVE;
}

TEST(Hub, RefusedWriteIsRetriedWithoutDuplicates)
{
    Hub h("again", 2);
    // Refuses the very first write to this back end, and only that one.
    h.out(1)->eagain_after = 0;
    errno = 0;
    // Back end 0 has all five bytes, yet the result is -1: the caller has to offer the text again
    // for the sake of back end 1.
    EXPECT_EQ(h.write("hello"), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(h.out(0)->taken, "hello");
    EXPECT_EQ(h.out(1)->taken, "");

    // The watch waits on the back end that refused, only.
    unsigned tag = zuvo_chr_fe_add_watch(&h.sink.fe, G_IO_OUT, never, nullptr);
    EXPECT_NE(tag, 0u);
    EXPECT_EQ(h.out(0)->watches, 0);
    EXPECT_EQ(h.out(1)->watches, 1);
    g_source_remove(tag);

    // The same text again. The hub knows that back end 0 is five bytes ahead and passes it over,
    // so its call count stays at 1.
    EXPECT_EQ(h.write("hello"), 5);
    EXPECT_EQ(h.out(0)->taken, "hello");
    EXPECT_EQ(h.out(1)->taken, "hello");
    EXPECT_EQ(h.out(0)->calls, 1);

    // Nothing refused: no watch is offered.
    EXPECT_EQ(zuvo_chr_fe_add_watch(&h.sink.fe, G_IO_OUT, never, nullptr), 0u);
    EXPECT_EQ(h.write("!"), 1);
    EXPECT_EQ(h.out(0)->taken, "hello!");
    EXPECT_EQ(h.out(1)->taken, "hello!");
}

TEST(Hub, ShortWritesReachEveryBackEndOnce)
{
    // A chunk caps what one call takes, with 0 for no cap, and -1 stands for no refusal. In the
    // first row back end 0 takes 3 of the 19 bytes per call and back end 1 has no cap, so the hub
    // must track a separate position for each.
    static const struct {
        int chunk0, chunk1;
        int eagain0, eagain1;
    } cases[] = {
        {3, 0, -1, -1}, {0, 2, -1, -1}, {1, 4, -1, -1}, {2, 3, 1, 0}, {0, 0, 0, 1},
    };
    const std::string text = "the quick brown fox";
    for (const auto &c : cases) {
        // The row's index makes the id unique: short-0, short-1 and so on.
        Hub h("short-" + std::to_string(&c - cases), 2);
        h.out(0)->chunk = c.chunk0;
        h.out(1)->chunk = c.chunk1;
        h.out(0)->eagain_after = c.eagain0;
        h.out(1)->eagain_after = c.eagain1;
        EXPECT_EQ(h.write(text, true), (int)text.size()) << (&c - cases);
        EXPECT_EQ(h.out(0)->taken, text) << (&c - cases);
        EXPECT_EQ(h.out(1)->taken, text) << (&c - cases);
    }
}

TEST(Hub, ClosedBackEndsAreSkippedAndJoinAtTheirOpen)
{
    Hub h("closed", 3, false);
    zuvo_chr_be_event(h.be[0], CHR_EVENT_OPENED);
    EXPECT_EQ(h.write("ab"), 2);
    // Back end 2 joins here and starts with the next write: it gets "cd" and never the earlier
    // "ab".
    zuvo_chr_be_event(h.be[2], CHR_EVENT_OPENED);
    EXPECT_EQ(h.write("cd"), 2);
    EXPECT_EQ(h.out(0)->taken, "abcd");
    EXPECT_EQ(h.out(1)->taken, "");
    EXPECT_EQ(h.out(2)->taken, "cd");
    // With no back end open the write is taken and goes nowhere.
    Hub none("closed-none", 2, false);
    // Full success is reported, so a front end is not held up by a hub that has nobody to write
    // to.
    EXPECT_EQ(none.write("xyz"), 3);
    EXPECT_EQ(none.out(0)->calls + none.out(1)->calls, 0);
}

TEST(Hub, OpenAndCloseAreCountedOverTheBackEnds)
{
    // Only the first open and the last close are announced. Here the open count runs 0, 1, 2, 1,
    // then 0, and `seen` is empty at the steps between. A close of a back end that is not open
    // must not be counted, or the last open would go unannounced. A break is no part of the count
    // and passes through.
    static const struct {
        int be;
        ZUVOChrEvent event;
        std::vector<int> seen;
    } steps[] = {
        {0, CHR_EVENT_CLOSED, {}},
        {0, CHR_EVENT_OPENED, {CHR_EVENT_OPENED}},
        {1, CHR_EVENT_OPENED, {}},
        {0, CHR_EVENT_CLOSED, {}},
        {1, CHR_EVENT_BREAK, {CHR_EVENT_BREAK}},
        {1, CHR_EVENT_CLOSED, {CHR_EVENT_CLOSED}},
        {1, CHR_EVENT_CLOSED, {}},
        {1, CHR_EVENT_OPENED, {CHR_EVENT_OPENED}},
    };
    Hub h("count", 2, false);
    for (const auto &st : steps) {
        h.sink.events.clear();
        zuvo_chr_be_event(h.be[st.be], st.event);
        EXPECT_EQ(h.sink.events, st.seen) << "step " << (&st - steps);
    }
    // The hub's own open state is not the back ends'.
    EXPECT_EQ(h.chr->be_open, 0);
}

TEST(Hub, EventRaisedOnTheHubItselfIsIgnored)
{
    Hub h("self", 2);
    // Events are expected to come from the back ends. Raised on the hub, they stop there even with
    // a front end attached, and the management command below reports no error either.
    zuvo_chr_be_event(h.chr, CHR_EVENT_BREAK);
    zuvo_chr_resize(h.chr, 80, 25);
    EXPECT_TRUE(h.sink.events.empty());
    Error *err = nullptr;
    zmp_chardev_send_break("self", &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(h.sink.events.empty());
}

TEST(Hub, InputFromEveryBackEndReachesTheFrontEnd)
{
    Hub h("input", 3);
    h.sink.room = 7;
    // A back end sees the room of the hub's front end, here 7.
    EXPECT_EQ(zuvo_chr_be_can_write(h.be[1]), 7);
    zuvo_chr_be_write(h.be[2], reinterpret_cast<const uint8_t *>("xy"), 2);
    zuvo_chr_be_write(h.be[0], reinterpret_cast<const uint8_t *>("z"), 1);
    EXPECT_EQ(h.sink.input, "xyz");
    // With the front end gone the back ends are offered no room, and a byte sent all the same is
    // dropped.
    zuvo_chr_fe_deinit(&h.sink.fe, false);
    EXPECT_EQ(zuvo_chr_be_can_write(h.be[1]), 0);
    zuvo_chr_be_write(h.be[1], reinterpret_cast<const uint8_t *>("w"), 1);
    EXPECT_EQ(h.sink.input, "xyz");
}

// Each failure must release the back ends claimed before it. Row oe4 names oe-b twice, so its
// third entry collides with the hub's own claim on the first. The rows share oe-a and oe-b, so a
// claim left behind would also change a later row's error.
TEST(Hub, OpenErrorsLeaveTheBackEndsFree)
{
    chardev_test_init();
    recorder_register();
    recorder_test_create("recorder,id=oe-a");
    recorder_test_create("recorder,id=oe-b");
    recorder_test_create("ringbuf,id=oe-m,mux=on");
    static const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"hub,id=oe1", "hub: 'chardevs' list is not defined"},
        {"hub,id=oe2,chardevs.0=oe-a,chardevs.1=oe-none",
         "hub: chardev can't be found by id 'oe-none'"},
        {"hub,id=oe3,chardevs.0=oe-a,chardevs.1=oe-m",
         "hub: multiplexers and hub devices can't be stacked, check chardev 'oe-m', chardev should "
         "not be a hub device or have 'mux=on' enabled"},
        {"hub,id=oe4,chardevs.0=oe-b,chardevs.1=oe-a,chardevs.2=oe-b",
         "chardev 'oe-b' is already in use"},
        {"hub,id=oe5,chardevs.0=oe-a,chardevs.1=oe-ok",
         "hub: multiplexers and hub devices can't be "
         "stacked, check chardev 'oe-ok', chardev should "
         "not be a hub device or have 'mux=on' enabled"},
    };
    recorder_test_create("recorder,id=oe-c");
    // A working hub, so that row oe5 fails for the stacking and not for a missing device.
    recorder_test_create("hub,id=oe-ok,chardevs.0=oe-c");
    for (const auto &c : cases) {
        EXPECT_EQ(recorder_test_create_error(c.text), c.error) << c.text;
    }
    EXPECT_EQ(zuvo_chr_find("oe-a")->fe, nullptr);
    EXPECT_EQ(zuvo_chr_find("oe-b")->fe, nullptr);
}

TEST(Hub, AFifthBackEndIsRefused)
{
    chardev_test_init();
    recorder_register();
    strList *list = nullptr;
    // Points at the link to fill next, so entries are appended in index order without walking the
    // list.
    strList **tail = &list;
    for (int i = 0; i < 5; i++) {
        std::string id = "five-" + std::to_string(i);
        recorder_test_create("recorder,id=" + id);
        strList *e = g_new0(strList, 1);
        e->value = g_strdup(id.c_str());
        *tail = e;
        tail = &e->next;
    }
    // The description is built by hand, so the limit is met when the device is created and not in
    // the option parser.
    ChardevBackend *backend = g_new0(ChardevBackend, 1);
    backend->type = CHARDEV_BACKEND_KIND_HUB;
    backend->u.hub.data = g_new0(ChardevHub, 1);
    backend->u.hub.data->chardevs = list;
    Error *err = nullptr;
    EXPECT_EQ(zuvo_chardev_new("five", TYPE_CHARDEV_HUB, backend, nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "hub: too many uses of chardevs 'five' (maximum is 4)");
    error_free(err);
    zapi_free_ChardevBackend(backend);
    // None stays claimed, neither the four that fit nor the fifth.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(zuvo_chr_find(("five-" + std::to_string(i)).c_str())->fe, nullptr) << i;
    }
}

TEST(Hub, ParsingStopsAtTheFirstAbsentIndex)
{
    chardev_test_init();
    recorder_register();
    recorder_test_create("recorder,id=gap-0");
    recorder_test_create("recorder,id=gap-2");
    // Index 1 is missing, so the list ends after gap-0. The entry at index 2 is ignored without an
    // error and gap-2 stays free.
    Chardev *chr = recorder_test_create("hub,id=gap,chardevs.0=gap-0,chardevs.2=gap-2");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(HUB_CHARDEV(chr)->be_cnt, 1u);
    EXPECT_NE(zuvo_chr_find("gap-0")->fe, nullptr);
    EXPECT_EQ(zuvo_chr_find("gap-2")->fe, nullptr);
    // Removing the hub frees its back ends and keeps them.
    zmp_chardev_remove("gap", &error_abort);
    ASSERT_NE(zuvo_chr_find("gap-0"), nullptr);
    EXPECT_EQ(zuvo_chr_find("gap-0")->fe, nullptr);
}

} // namespace
