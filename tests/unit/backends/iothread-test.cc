// I/O threads and the main loop's object: the thread and its names, the
// range checks of the tuning values, refused polling, pool limits, the GLib
// loop on request, query-iothreads and deletion.
#include <gtest/gtest.h>

#include "backends/iothread.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"
#include "util/notify.h"
#include "compat/win32/win32.h"
#include "zapi/zapi-commands-misc.h"

#include "main-loop-util.h"
#include "user-creatable-util.h"

namespace {

class IOThreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
    }

    // The id is given twice, inside the text and as the argument for the lookup. The two must
    // agree or the lookup will not find the new object.
    static IOThread *add(const char *text, const char *id)
    {
        EXPECT_TRUE(user_creatable_add_from_str(text, &error_abort)) << text;
        return IOTHREAD(object_resolve_path_component(object_get_objects_root(), id));
    }

    // The error text of a failed property write ("" when it worked).
    static std::string set_error(Object *obj, const char *name, int64_t value)
    {
        // Stays null when the write succeeds, which is how success becomes an empty string. Table
        // rows can then use "" for "accepted".
        Error *err = nullptr;
        object_property_set_int(obj, name, value, &err);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }
};

// Facts gathered on the I/O thread itself.
struct OnThread {
    // Filled in on the I/O thread and read by the test only after done is set. The event is what
    // makes the plain, non-atomic fields usable from both threads.
    std::string name;
    int tid = 0;
    bool in_iothread = false;
    ZuvoEvent done;
};

// Runs as a bottom half in the I/O thread's context. The event must be set last: once it is, the
// test reads the fields and destroys the event.
void record_on_thread(void *opaque)
{
    OnThread *t = static_cast<OnThread *>(opaque);
    t->name = zuvo_thread_get_name();
    t->tid = (int)GetCurrentThreadId();
    t->in_iothread = zuvo_in_iothread();
    zuvo_event_set(&t->done);
}

// Compares what the thread says about itself with what the object and the query report. The tuning
// values given at creation (2 and 7) must come back through the query too.
TEST_F(IOThreadTest, ThreadNamesIdAndQuery)
{
    IOThread *io = add("iothread,id=io0,poll-grow=2,aio-max-batch=7", "io0");
    ASSERT_NE(io, nullptr);
    ASSERT_NE(iothread_get_aio_context(io), nullptr);
    EXPECT_EQ(iothread_by_id("io0"), io);
    EXPECT_STREQ(g_source_get_name(&iothread_get_aio_context(io)->source), "IO io0 aio-context");

    OnThread t;
    zuvo_event_init(&t.done, false);
    aio_bh_schedule_oneshot(iothread_get_aio_context(io), record_on_thread, &t);
    // The callback writes into t on this stack frame, so the test must not go on before it has
    // finished.
    zuvo_event_wait(&t.done);
    zuvo_event_destroy(&t.done);
    EXPECT_EQ(t.name, "IO io0");
    EXPECT_TRUE(t.in_iothread);
    // The same call made from the test's own thread, to show that the true result above belongs to
    // the I/O thread.
    EXPECT_FALSE(zuvo_in_iothread());
    EXPECT_EQ(t.tid, io->thread_id);

    // Made through the direct call instead of the user-creatable path. It exists while the query
    // runs, so the one-element list shows that it was filtered out.
    IOThread *internal = iothread_create("io-internal", &error_abort);
    IOThreadInfoList *list = zmp_query_iothreads(&error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->value->id, "io0");
    EXPECT_EQ(list->value->thread_id, t.tid);
    EXPECT_EQ(list->value->poll_grow, 2);
    EXPECT_EQ(list->value->aio_max_batch, 7);
    EXPECT_EQ(list->value->poll_max_ns, 0);
    EXPECT_EQ(list->next, nullptr); // internal ones are not listed
    zapi_free_IOThreadInfoList(list);
    iothread_destroy(internal);

    EXPECT_TRUE(user_creatable_del("io0", &error_abort));
    EXPECT_EQ(iothread_by_id("io0"), nullptr);
}

// Each accepted write must read back as the new value, and each refused one must leave the former
// value and give the exact message.
TEST_F(IOThreadTest, RangeChecksKeepTheOldValue)
{
    // The upper bound is 2^63 - 1, the largest int64_t, so only negative numbers can fall outside
    // the range.
    const std::string big = "value must be in range [0, 9223372036854775807]";
    IOThread *io = add("iothread,id=io1", "io1");
    Object *obj = OBJECT(io);
    struct Case {
        const char *name;
        int64_t value;
        std::string error;
    } cases[] = {
        {"poll-weight", 0, ""},
        {"poll-weight", 63, ""},
        {"poll-weight", 64, "poll-weight value must be in range [0, 63]"},
        {"poll-weight", -1, "poll-weight value must be in range [0, 63]"},
        {"poll-grow", -1, "poll-grow " + big},
        {"poll-shrink", 5, ""},
        {"aio-max-batch", -2, "aio-max-batch " + big},
        {"thread-pool-min", -1, "thread-pool-min " + big},
        {"poll-max-ns", 0, ""},
        // Refused by the context: the value in force stays what is reported.
        {"poll-max-ns", 1000, "AioContext polling is not implemented on Windows"},
    };
    // The rows share one object and depend on their order. After poll-weight 63 is accepted, the
    // refused 64 and -1 must both still read back 63.
    for (const Case &c : cases) {
        int64_t before = object_property_get_int(obj, c.name, &error_abort);
        EXPECT_EQ(set_error(obj, c.name, c.value), c.error) << c.name << "=" << c.value;
        EXPECT_EQ(object_property_get_int(obj, c.name, &error_abort),
                  c.error.empty() ? c.value : before)
            << c.name;
    }
    // No row writes this property, so 64 is the value the object started with.
    EXPECT_EQ(object_property_get_int(obj, "thread-pool-max", &error_abort), 64);
    EXPECT_TRUE(user_creatable_del("io1", &error_abort));
}

// Three creations fail for different reasons: polling refused, minimum 8 above maximum 4, and a
// weight out of range. They share the id "io2", and the lookup at the end shows that none of them
// left an object under it.
TEST_F(IOThreadTest, CompletionFailuresLeaveNothing)
{
    EXPECT_EQ(user_creatable_add_error("iothread,id=io2,poll-max-ns=10"),
              "AioContext polling is not implemented on Windows");
    EXPECT_EQ(user_creatable_add_error("iothread,id=io2,thread-pool-min=8,thread-pool-max=4"),
              "bad thread-pool-min/thread-pool-max values");
    EXPECT_EQ(user_creatable_add_error(
                  "{\"zom-type\": \"iothread\", \"id\": \"io2\", \"poll-weight\": 99}"),
              "poll-weight value must be in range [0, 63]");
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "io2"), nullptr);
}

// The limits are read from the AioContext and not from the object, which shows that property
// writes reach the context of a thread already running.
TEST_F(IOThreadTest, PoolLimitsFollowTheRunningThread)
{
    IOThread *io = add("{\"zom-type\": \"iothread\", \"id\": \"io3\", \"thread-pool-max\": 8}", "io3");
    AioContext *ctx = iothread_get_aio_context(io);
    EXPECT_EQ(ctx->thread_pool_max, 8);
    // Each step keeps the minimum at or below the maximum: 2 with 8, then 2 with 3. The later
    // attempt at 9 with 3 breaks that rule and is refused, leaving 2 in force.
    object_property_set_int(OBJECT(io), "thread-pool-min", 2, &error_abort);
    object_property_set_int(OBJECT(io), "thread-pool-max", 3, &error_abort);
    EXPECT_EQ(ctx->thread_pool_min, 2);
    EXPECT_EQ(ctx->thread_pool_max, 3);
    EXPECT_EQ(set_error(OBJECT(io), "thread-pool-min", 9),
              "bad thread-pool-min/thread-pool-max values");
    EXPECT_EQ(ctx->thread_pool_min, 2);
    EXPECT_TRUE(user_creatable_del("io3", &error_abort));
}

// The notifier is embedded so that the callback, which receives just the notifier, can find its
// way back to the flag.
struct ExitWatch {
    Notifier notifier;
    bool exited = false;
    ZuvoEvent armed = {};
};

// Called as the watched thread ends, while the flag is read from the test's thread, hence the
// atomic store.
void thread_exited(Notifier *n, void *)
{
    ExitWatch *w = container_of(n, ExitWatch, notifier);
    zatomic_set(&w->exited, true);
}

// Must run on the I/O thread, because the registration takes no thread argument and applies to the
// thread that makes the call.
void arm_exit_watch(void *opaque)
{
    ExitWatch *w = static_cast<ExitWatch *>(opaque);
    zuvo_thread_atexit_add(&w->notifier);
    zuvo_event_set(&w->armed);
}

// Removes its source after one dispatch, so it cannot touch the event again once the test has
// destroyed it.
gboolean note_glib_dispatch(gpointer opaque)
{
    zuvo_event_set(static_cast<ZuvoEvent *>(opaque));
    return G_SOURCE_REMOVE;
}

TEST_F(IOThreadTest, GLibLoopOnRequestAndDeletionJoins)
{
    IOThread *io = add("iothread,id=io4", "io4");

    // A GLib source of the worker context runs once the thread was asked to
    // run its GLib loop.
    ZuvoEvent ran;
    zuvo_event_init(&ran, false);
    // Asking for this context is the request that makes the thread run its GLib loop.
    GMainContext *gctx = iothread_get_g_main_context(io);
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, note_glib_dispatch, &ran, NULL);
    g_source_attach(idle, gctx);
    // Attaching gave the context its own reference, so the source lives on until its callback
    // removes it.
    g_source_unref(idle);
    zuvo_event_wait(&ran);
    zuvo_event_destroy(&ran);

    ExitWatch w = {.notifier = {.notify = thread_exited}};
    zuvo_event_init(&w.armed, false);
    aio_bh_schedule_oneshot(iothread_get_aio_context(io), arm_exit_watch, &w);
    // Without this wait the deletion could end the thread before the notifier was registered, and
    // the flag would stay false.
    zuvo_event_wait(&w.armed);
    zuvo_event_destroy(&w.armed);

    EXPECT_TRUE(user_creatable_del("io4", &error_abort));
    // Read straight after the deletion, with no wait in between. It is reliably true only if
    // deleting the object waits for the thread to finish, which also keeps w valid for the
    // notifier.
    EXPECT_TRUE(zatomic_read(&w.exited));
}

// The object configures the context of the existing main loop, at creation (maximum 5) and later
// (minimum 1). Since its deletion is refused, "ml" and these limits remain for whatever runs
// afterwards in the same process.
TEST_F(IOThreadTest, MainLoopObject)
{
    EXPECT_TRUE(user_creatable_add_from_str("main-loop,id=ml,thread-pool-max=5", &error_abort));
    EXPECT_EQ(zuvo_get_aio_context()->thread_pool_max, 5);
    Object *ml = object_resolve_path_component(object_get_objects_root(), "ml");
    ASSERT_NE(ml, nullptr);
    EXPECT_EQ(OBJECT(mloop), ml);
    object_property_set_int(ml, "thread-pool-min", 1, &error_abort);
    EXPECT_EQ(zuvo_get_aio_context()->thread_pool_min, 1);

    EXPECT_EQ(user_creatable_add_error("main-loop,id=ml2"), "only one main-loop instance allowed");
    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_del("ml", &err));
    EXPECT_STREQ(error_get_pretty(err), "Deleting main loop 'ml' is not supported");
    error_free(err);
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "ml"), ml);
}

} // namespace
