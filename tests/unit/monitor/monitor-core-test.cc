// The monitor core: output with CR LF through a device whose writes the test
// scripts (all taken, short, would-block, hard error, front end closed),
// counted suspension, creation errors and ids, and event delivery with its
// rate limits and the ordering of events emitted during a delivery.
#include "chardev/chardev-test-util.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "chardev/char-fe.h"
#include "monitor/monitor-internal.h"
#include "system/bzl.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/zapi-events.h"
#include "zapi/zapi-types-control.h"
#include "zobject/json-parser.h"
#include "zobject/zdict.h"
#include "zom/object_interfaces.h"
#include "zom/zom-test-util.h"

namespace
{

#define TYPE_CHARDEV_SCRIPTED "chardev-test-scripted"

// Each write takes the next step: a byte count, or -1 with the errno.
struct WriteStep {
    int result;
    int err;
};

// One queue serves every scripted device, and an empty queue means that each write is taken in
// full. A step left over from one check would therefore hit the next write, whichever monitor
// makes it.
std::deque<WriteStep> write_steps;
std::string written;
int accept_calls;

// Each call uses up one step, even when it moves no data. With {2, 0} and "hello\r\n" it records
// "he" and returns 2; a further attempt would then meet {-1, EAGAIN} and record nothing.
int scripted_write(Chardev *, const uint8_t *buf, int len)
{
    if (write_steps.empty()) {
        written.append(reinterpret_cast<const char *>(buf), size_t(len));
        return len;
    }
    WriteStep step = write_steps.front();
    write_steps.pop_front();
    if (step.result < 0) {
        // The errno has to be set along with the -1, because it alone separates EAGAIN, after
        // which the text is kept, from EIO, after which it is dropped.
        errno = step.err;
        return -1;
    }
    // The cap stops a step larger than the buffer from reading past its end or reporting more than
    // was offered.
    int n = std::min(step.result, len);
    written.append(reinterpret_cast<const char *>(buf), size_t(n));
    return n;
}

void scripted_accept_input(Chardev *)
{
    accept_calls++;
}

void scripted_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = scripted_write;
    cc->chr_accept_input = scripted_accept_input;
}

#define TYPE_MONITOR_RECORDER "monitor-test-recorder"

std::vector<std::string> delivered;

// Leaves one entry on the way in and one on the way out, such as "STOP:s1+" and "STOP:s1-", so a
// delivery nested inside another would show up between the two. An event without data or tag gives
// "STOP:+".
void recorder_emit(Monitor *, int, ZDict *zdict)
{
    std::string name = zdict_get_str(zdict, "event");
    ZDict *data = zdict_haskey(zdict, "data") ? zdict_get_zdict(zdict, "data") : nullptr;
    std::string tag = data && zdict_haskey(data, "tag") ? zdict_get_str(data, "tag") : "";
    delivered.push_back(name + ":" + tag + "+");
    if (name == "OUTER") {
        // Emitted while this one is being delivered: it must wait its turn.
        ZDict *inner = zdict_from_jsonf_nofail("{'event': 'INNER', 'data': {'tag': 'i'}}");
        zapi_event_emit(ZAPIEvent(0), inner);
        // INNER is still waiting here, since it is delivered only after OUTER has returned. The
        // event queue must therefore hold its own reference, as this drops the one made above.
        zobject_unref(inner);
    }
    delivered.push_back(name + ":" + tag + "-");
}

// The recorders in these tests have no device, so there is no input to restart.
void recorder_accept(Monitor *) {}

void recorder_class_init(ObjectClass *oc, const void *)
{
    MonitorClass *mc = MONITOR_CLASS(oc);
    mc->emit_event = recorder_emit;
    mc->accept_input = recorder_accept;
}

// Neither type adds instance fields, so both reuse the parent's size; what they record goes into
// the globals above instead.
void register_test_types(void)
{
    static const TypeInfo scripted = {
        .name = TYPE_CHARDEV_SCRIPTED,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(Chardev),
        .class_init = scripted_class_init,
    };
    static const TypeInfo recorder = {
        .name = TYPE_MONITOR_RECORDER,
        .parent = TYPE_MONITOR,
        .instance_size = sizeof(Monitor),
        .class_init = recorder_class_init,
    };
    type_register_static(&scripted);
    type_register_static(&recorder);
}

class MonitorCoreTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        zom_test_register_once<register_test_types>();
        bzl_lock();
        // The recordings are globals shared by all tests here, so each test has to start by
        // emptying them.
        write_steps.clear();
        written.clear();
        delivered.clear();
        accept_calls = 0;
    }
    void TearDown() override { bzl_unlock(); }

    // A JSON monitor on a scripted device, its front end open.
    Monitor *monitor_on_scripted(const char *id)
    {
        // The tests delete monitors by id but do not remove the device, so each call should bring
        // an id not used before; "out0" gets the device "out0-dev".
        std::string dev = std::string(id) + "-dev";
        Chardev *chr =
            zuvo_chardev_new(dev.c_str(), TYPE_CHARDEV_SCRIPTED, nullptr, nullptr, &error_abort);
        EXPECT_NE(chr, nullptr);
        // Creating the monitor under the objects root with this id is what lets user_creatable_del
        // find it later. The returned pointer must not be used after that deletion.
        Object *obj = object_new_with_props(TYPE_MONITOR_ZMP, object_get_objects_root(), id,
                                            &error_abort, "chardev", dev.c_str(), nullptr);
        Monitor *mon = MONITOR(obj);
        // A closed front end would hold back all output, and the write checks would then fail for
        // a reason unrelated to their steps.
        EXPECT_TRUE(mon->chr.fe_is_open);
        return mon;
    }
    // Keeps running the main loop until the deadline, with a 1 ms sleep per pass to avoid
    // spinning. It does not return early, so run_loop(1300) takes at least 1.3 seconds.
    static void run_loop(int ms)
    {
        gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
        while (g_get_monotonic_time() < end) {
            main_loop_wait(true);
            g_usleep(1000);
        }
    }
};

struct OutputRow {
    const char *what;
    std::deque<WriteStep> steps;
    const char *text;
    const char *on_device;
    const char *kept;
};

TEST_F(MonitorCoreTest, OutputLineEndsAndWriteResults)
{
    // A line end in the text becomes CR LF and sends what has gathered so far: "ab\ncd" puts
    // "ab\r\n" on the device, while "cd" stays in outbuf.
    const OutputRow rows[] = {
        {"all taken; the tail waits for a line end", {}, "ab\ncd", "ab\r\n", "cd"},
        {"short write keeps the rest", {{2, 0}, {-1, EAGAIN}}, "hello\n", "he", "llo\r\n"},
        {"would-block keeps it all", {{-1, EAGAIN}}, "x\n", "", "x\r\n"},
        {"a hard error drops it", {{-1, EIO}}, "lost\n", "", ""},
        {"two lines, two writes", {}, "1\n2\n", "1\r\n2\r\n", ""},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::string id = "out" + std::to_string(n++);
        Monitor *mon = monitor_on_scripted(id.c_str());
        // Both are set only after the monitor exists, so that nothing written during its creation
        // can use up a step or appear in the result.
        written.clear();
        write_steps = row.steps;
        // The return value counts the caller's bytes, not those sent or kept: "x\n" gives 2
        // although three bytes stay buffered, and "lost\n" gives 5 although nothing survives.
        EXPECT_EQ(monitor_puts(mon, row.text), int(strlen(row.text)));
        EXPECT_EQ(written, row.on_device);
        EXPECT_EQ(std::string(mon->outbuf->str), row.kept);
        write_steps.clear();
        ASSERT_TRUE(user_creatable_del(id.c_str(), &error_abort));
    }
}

TEST_F(MonitorCoreTest, ClosedFrontEndAccumulatesUntilFlushed)
{
    Monitor *mon = monitor_on_scripted("closed");
    zuvo_chr_fe_set_open(&mon->chr, false);
    monitor_puts(mon, "one\ntwo\n");
    // No steps are queued, so the device would have taken everything; only the closed front end
    // explains the empty result.
    EXPECT_EQ(written, "");
    EXPECT_EQ(std::string(mon->outbuf->str), "one\r\ntwo\r\n");
    zuvo_chr_fe_set_open(&mon->chr, true);
    monitor_flush(mon);
    EXPECT_EQ(written, "one\r\ntwo\r\n");
    EXPECT_EQ(mon->outbuf->len, 0u);

    // A monitor without any device keeps everything.
    Object *bare = object_new(TYPE_MONITOR_RECORDER);
    monitor_puts(MONITOR(bare), "kept\n");
    EXPECT_EQ(std::string(MONITOR(bare)->outbuf->str), "kept\r\n");
    // This object never got a parent or an id, so it is released by dropping the reference from
    // object_new rather than by user_creatable_del.
    object_unref(bare);
    ASSERT_TRUE(user_creatable_del("closed", &error_abort));
}

TEST_F(MonitorCoreTest, SuspensionsAreCounted)
{
    Monitor *mon = monitor_on_scripted("susp");
    EXPECT_EQ(monitor_can_read(mon), 1);
    monitor_suspend(mon);
    monitor_suspend(mon);
    EXPECT_EQ(monitor_can_read(mon), 0);
    monitor_resume(mon);
    // The loop runs before the count is read, because a notification wrongly scheduled by the
    // first resume might only arrive from the main loop.
    run_loop(20);
    EXPECT_EQ(monitor_can_read(mon), 0);
    EXPECT_EQ(accept_calls, 0);
    monitor_resume(mon);
    EXPECT_EQ(monitor_can_read(mon), 1);
    run_loop(20);
    // The last resume told the device that input is welcome again.
    EXPECT_EQ(accept_calls, 1);
    ASSERT_TRUE(user_creatable_del("susp", &error_abort));
}

TEST_F(MonitorCoreTest, CreationErrorsAndCompatIds)
{
    struct Row {
        bool has_mode;
        MonitorMode mode;
        bool pretty;
        bool allow_hmp;
        const char *chardev;
        const char *error;
    };
    // The first two rows name a device "x" that is not created here, yet expect a complaint about
    // the mode, so those checks have to come before the device lookup. In the last row the mode
    // field is set but must be ignored because has_mode is false.
    const Row rows[] = {
        {true, MONITOR_MODE_READLINE, true, true, "x",
         "'pretty' is not compatible with HMP monitors"},
        {true, MONITOR_MODE_READLINE, false, false, "x", "Only ZMP is supported"},
        {true, MONITOR_MODE_CONTROL, false, true, "nope", "chardev \"nope\" not found"},
        // Without a mode and no human monitor allowed: a JSON monitor.
        {false, MONITOR_MODE_READLINE, false, false, "nope", "chardev \"nope\" not found"},
    };
    for (const auto &row : rows) {
        MonitorOptions opts = {};
        opts.has_mode = row.has_mode;
        opts.mode = row.mode;
        opts.has_pretty = true;
        opts.pretty = row.pretty;
        // The option fields point at string literals, so opts must not be handed to anything that
        // frees or changes its strings.
        opts.chardev = const_cast<char *>(row.chardev);
        opts.id = const_cast<char *>("m-err");
        Error *err = nullptr;
        EXPECT_EQ(monitor_new(&opts, row.allow_hmp, &err), -1) << row.error;
        ASSERT_NE(err, nullptr) << row.error;
        EXPECT_STREQ(error_get_pretty(err), row.error);
        error_free(err);
    }

    g_autofree char *a = monitor_compat_id();
    g_autofree char *b = monitor_compat_id();
    // Other code in the process may already have taken compat ids, so the test reads the first
    // number instead of assuming it. If a is "compat_monitor0", b must end in 1 and the monitor
    // without an id in 2.
    int na = atoi(a + strlen("compat_monitor"));
    EXPECT_EQ(std::string(a), "compat_monitor" + std::to_string(na));
    EXPECT_EQ(std::string(b), "compat_monitor" + std::to_string(na + 1));

    // No id: the next compat id names the monitor.
    ASSERT_NE(zuvo_chardev_new("idless", TYPE_CHARDEV_SCRIPTED, nullptr, nullptr, &error_abort),
              nullptr);
    MonitorOptions opts = {};
    opts.has_mode = true;
    opts.mode = MONITOR_MODE_CONTROL;
    opts.chardev = const_cast<char *>("idless");
    ASSERT_EQ(monitor_new(&opts, true, &error_abort), 0);
    std::string want = "compat_monitor" + std::to_string(na + 2);
    EXPECT_NE(object_resolve_path_component(object_get_objects_root(), want.c_str()), nullptr);
}

// The kind is independent of the name in the JSON. It defaults to STOP, so the OUTER event below
// goes out under a kind that is not held.
void emit(const char *json, ZAPIEvent event = ZAPI_EVENT_STOP)
{
    ZDict *ev = zdict_from_jsonf_nofail(json);
    zapi_event_emit(event, ev);
    zobject_unref(ev);
}

TEST_F(MonitorCoreTest, EventsAreThrottledByKindAndKey)
{
    Object *rec = object_new(TYPE_MONITOR_RECORDER);
    monitor_list_append(MONITOR(rec));

    // The first event goes out at once and opens the period. The second is held, then replaced by
    // the third, so tag 2 is never delivered.
    emit("{'event': 'RTC_CHANGE', 'data': {'tag': '1'}}", ZAPI_EVENT_RTC_CHANGE);
    emit("{'event': 'RTC_CHANGE', 'data': {'tag': '2'}}", ZAPI_EVENT_RTC_CHANGE);
    emit("{'event': 'RTC_CHANGE', 'data': {'tag': '3'}}", ZAPI_EVENT_RTC_CHANGE);
    // Keyed by "zom-path": two devices go through independently; "stop"
    // is never held.
    emit("{'event': 'BLOCK_IO_ERROR', 'data': {'tag': 'a1', 'zom-path': '/a', 'action': 'report'}}",
         ZAPI_EVENT_BLOCK_IO_ERROR);
    emit("{'event': 'BLOCK_IO_ERROR', 'data': {'tag': 'b1', 'zom-path': '/b', 'action': 'report'}}",
         ZAPI_EVENT_BLOCK_IO_ERROR);
    emit("{'event': 'BLOCK_IO_ERROR', 'data': {'tag': 'a2', 'zom-path': '/a', 'action': 'report'}}",
         ZAPI_EVENT_BLOCK_IO_ERROR);
    // This passes at once although a2 is held under the same path, and it does not displace a2,
    // which still arrives after the period. Delivery order for one path can thus differ from
    // emission order.
    emit("{'event': 'BLOCK_IO_ERROR', 'data': {'tag': 'a3', 'zom-path': '/a', 'action': 'stop'}}",
         ZAPI_EVENT_BLOCK_IO_ERROR);
    // Unthrottled kinds always go at once; the event's number, not the name
    // it carries, picks the limit.
    emit("{'event': 'STOP', 'data': {'tag': 's1'}}");
    emit("{'event': 'STOP', 'data': {'tag': 's2'}}");
    emit("{'event': 'RTC_CHANGE', 'data': {'tag': 'n1'}}", ZAPI_EVENT_SHUTDOWN);
    emit("{'event': 'RTC_CHANGE', 'data': {'tag': 'n2'}}", ZAPI_EVENT_SHUTDOWN);
    const std::vector<std::string> at_once = {
        "RTC_CHANGE:1+",      "RTC_CHANGE:1-",      "BLOCK_IO_ERROR:a1+", "BLOCK_IO_ERROR:a1-",
        "BLOCK_IO_ERROR:b1+", "BLOCK_IO_ERROR:b1-", "BLOCK_IO_ERROR:a3+", "BLOCK_IO_ERROR:a3-",
        "STOP:s1+",           "STOP:s1-",           "STOP:s2+",           "STOP:s2-",
        "RTC_CHANGE:n1+",     "RTC_CHANGE:n1-",     "RTC_CHANGE:n2+",     "RTC_CHANGE:n2-",
    };
    EXPECT_EQ(delivered, at_once);

    // One period later the newest held event of each key goes out.
    delivered.clear();
    // The wait has to be longer than the rate limit's period, or the held events would still be
    // pending when they are compared.
    run_loop(1300);
    std::vector<std::string> later = delivered;
    // The order in which the two held keys come out is not part of the check. Since '+' sorts
    // before '-', each start still precedes its end.
    std::sort(later.begin(), later.end());
    const std::vector<std::string> held = {"BLOCK_IO_ERROR:a2+", "BLOCK_IO_ERROR:a2-",
                                           "RTC_CHANGE:3+", "RTC_CHANGE:3-"};
    EXPECT_EQ(later, held);

    // An event emitted during a delivery follows it.
    delivered.clear();
    emit("{'event': 'OUTER', 'data': {'tag': 'o'}}");
    // Immediate nested delivery would instead give OUTER:o+, INNER:i+, INNER:i-, OUTER:o-.
    const std::vector<std::string> order = {"OUTER:o+", "OUTER:o-", "INNER:i+", "INNER:i-"};
    EXPECT_EQ(delivered, order);

    {
        // The recorder must leave the global list before its reference is dropped, or later events
        // would reach a freed monitor. The inner scope releases the lock before the object is
        // finalised.
        ZUVO_LOCK_GUARD(&monitor_lock);
        ZTAILQ_REMOVE(&mon_list, MONITOR(rec), entry);
    }
    object_unref(rec);
}

} // namespace
