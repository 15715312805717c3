// Entropy back ends: the request queue (order, size cap, cancelling), the
// builtin back end filling buffers from its bottom half, the EGD protocol
// side, the "chardev" property and creation from both "-object" syntaxes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/rng.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "system/bzl.h"

#include "main-loop-util.h"
#include "user-creatable-util.h"
#include "zom/zom-test-util.h"

namespace {

// What one consumer received, in call order.
struct Received {
    int tag = 0;
    std::vector<uint8_t> data;
};
// Shared by the callbacks and the tests. Their opaque argument is used up by the tag, so the
// results need a common place, which SetUp empties before each test.
std::vector<Received> received;

// Turns the opaque pointer back into its number and copies the data, so the record does not depend
// on how long the back end keeps its buffer.
void receive(void *opaque, const void *data, size_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    received.push_back({static_cast<int>(reinterpret_cast<intptr_t>(opaque)),
                        std::vector<uint8_t>(p, p + size)});
}
// Behaves like receive but is a different function. It lets a test queue a request with the same
// tag and another callback, which a cancel must not match.
void receive_other(void *opaque, const void *data, size_t size)
{
    receive(opaque, data, size);
}

// Carries a small number in a pointer that is never dereferenced. receive() reverses the
// conversion.
void *tag(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

// Walks the queue from head to tail without changing it, so tests can check order and sizes before
// anything has been served.
std::vector<size_t> queued_sizes(RngBackend *s)
{
    std::vector<size_t> sizes;
    RngRequest *req;
    ZSIMPLEQ_FOREACH(req, &s->requests, next) {
        sizes.push_back(req->size);
    }
    return sizes;
}

// An "rng-egd" whose connection always succeeds, standing in for an
// attached character device, so the object really completes.
#define TYPE_TEST_RNG_EGD_OPEN "test-rng-egd-open"
// Returns with no error set, which completion takes as a successful opening.
void test_rng_egd_opened(RngBackend *, Error **) {}
// Replaces just the opened hook. The rest, including the "chardev" property, is inherited from the
// parent type.
void test_rng_egd_class_init(ObjectClass *klass, const void *)
{
    RNG_BACKEND_CLASS(klass)->opened = test_rng_egd_opened;
}

// Each test starts with an empty record and runs with the bzl held from the end of SetUp to
// TearDown.
class RngTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Static because SetUp runs once per test while the type is registered once, so the
        // description has to outlive a single call.
        static const TypeInfo open_egd = {
            .name = TYPE_TEST_RNG_EGD_OPEN,
            .parent = TYPE_RNG_EGD,
            .instance_size = sizeof(RngEgd),
            .class_init = test_rng_egd_class_init,
        };
        zuvo_test_init_main_loop();
        zom_test_register_static_once(&open_egd);
        received.clear();
        bzl_lock();
    }
    void TearDown() override { bzl_unlock(); }

    static Object *find(const char *id)
    {
        return object_resolve_path_component(object_get_objects_root(), id);
    }
    // A completed "rng-builtin" with id "rng0".
    static RngBackend *add_builtin()
    {
        EXPECT_EQ(user_creatable_add_error("rng-builtin,id=rng0"), "");
        return RNG_BACKEND(find("rng0"));
    }
    // Runs a fixed number of rounds instead of waiting for a callback, so it also serves the test
    // in which none may come.
    static void run_main_loop()
    {
        for (int i = 0; i < 3; i++) {
            main_loop_wait(true);
        }
    }
};

// Creates the same back end from the key=value form and from JSON. Both must come out already
// opened, so completion ran in either case.
TEST_F(RngTest, BuiltinCreatedFromBothSyntaxes)
{
    ASSERT_EQ(user_creatable_add_error("rng-builtin,id=rk"), "");
    ASSERT_EQ(user_creatable_add_error("{\"zom-type\": \"rng-builtin\", \"id\": \"rj\"}"), "");
    for (const char *id : {"rk", "rj"}) {
        Object *obj = find(id);
        ASSERT_NE(obj, nullptr) << id;
        EXPECT_TRUE(RNG_BACKEND(obj)->opened) << id;
        EXPECT_TRUE(user_creatable_del(id, &error_abort));
    }
}

// The middle request is oversized: 100000 bytes are cut to 65536 when it is queued, not when it is
// served, as the queue check shows. The requests around it keep their size and their place.
TEST_F(RngTest, BuiltinFillsRequestsInOrderAndCapsTheSize)
{
    RngBackend *s = add_builtin();

    rng_backend_request_entropy(s, 16, receive, tag(1));
    rng_backend_request_entropy(s, 100000, receive, tag(2));
    rng_backend_request_entropy(s, 1, receive, tag(3));
    // Nobody is called back before the main loop runs the bottom half.
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(queued_sizes(s), (std::vector<size_t>{16, RNG_REQUEST_MAX_SIZE, 1}));

    run_main_loop();
    // Three calls for three requests: the shortened one is answered once with 65536 bytes, and the
    // remainder is not sent in a second call.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].tag, 1);
    EXPECT_EQ(received[0].data.size(), 16u);
    EXPECT_EQ(received[1].tag, 2);
    EXPECT_EQ(received[1].data.size(), 65536u);
    EXPECT_EQ(received[2].tag, 3);
    // 64 KiB of host random bytes are not all zero.
    bool any = false;
    // Folds the bytes together with OR, so one non-zero byte is enough. It catches a buffer that
    // was never filled and says nothing about the quality of the data.
    for (uint8_t b : received[1].data) {
        any |= b != 0;
    }
    EXPECT_TRUE(any);
    EXPECT_TRUE(ZSIMPLEQ_EMPTY(&s->requests));
    EXPECT_TRUE(user_creatable_del("rng0", &error_abort));
}

// A request matches only if both callback and opaque agree. Of the five, sizes 1 and 4 match. Size
// 3 has the same tag but another callback, and sizes 2 and 5 have other tags.
TEST_F(RngTest, CancelRemovesOnlyMatchingRequestsAndKeepsOrder)
{
    RngBackend *s = add_builtin();

    rng_backend_request_entropy(s, 1, receive, tag(1));
    rng_backend_request_entropy(s, 2, receive, tag(2));
    rng_backend_request_entropy(s, 3, receive_other, tag(1));
    rng_backend_request_entropy(s, 4, receive, tag(1));
    rng_backend_request_entropy(s, 5, receive, tag(3));

    rng_backend_cancel_requests(s, receive, tag(1));
    EXPECT_EQ(queued_sizes(s), (std::vector<size_t>{2, 3, 5}));
    // Cancelled requests are dropped silently, without a last call to their callback.
    EXPECT_TRUE(received.empty());

    run_main_loop();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].data.size(), 2u);
    EXPECT_EQ(received[1].data.size(), 3u);
    EXPECT_EQ(received[2].data.size(), 5u);
    EXPECT_TRUE(user_creatable_del("rng0", &error_abort));
}

TEST_F(RngTest, QueuedRequestsAreFreedWithoutCallbackOnFinalize)
{
    RngBackend *s = add_builtin();
    rng_backend_request_entropy(s, 32, receive, tag(1));
    rng_backend_request_entropy(s, 64, receive, tag(2));
    // Deleting before the bottom half runs: no call back, and no leak
    // (the sanitizer build checks the second part).
    EXPECT_TRUE(user_creatable_del("rng0", &error_abort));
    // Gives a bottom half scheduled before the deletion the chance to run. It must neither call
    // back nor use the object that is gone.
    run_main_loop();
    EXPECT_TRUE(received.empty());
}

// Covers three ways to fail: no chardev in the options, no chardev on an object made directly, and
// a chardev that names no device. The two that go through the user-creatable path must leave no
// object behind.
TEST_F(RngTest, EgdCompletionErrors)
{
    // The schema makes "chardev" mandatory for "-object" and object-add; the
    // back end's own check covers objects created without it otherwise.
    EXPECT_EQ(user_creatable_add_error("rng-egd,id=e0"), "Parameter 'chardev' is missing");
    EXPECT_EQ(find("e0"), nullptr);
    // object_new skips the option schema, so completion is reached with no chardev set.
    Object *obj = object_new(TYPE_RNG_EGD);
    Error *open_err = nullptr;
    EXPECT_FALSE(user_creatable_complete(USER_CREATABLE(obj), &open_err));
    ASSERT_NE(open_err, nullptr);
    EXPECT_STREQ(error_get_pretty(open_err),
                 "Parameter 'chardev' expects a valid character device");
    error_free(open_err);
    // A failed completion must not leave the object marked as opened.
    EXPECT_FALSE(RNG_BACKEND(obj)->opened);
    object_unref(obj);

    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_add_from_str(
        "{\"zom-type\": \"rng-egd\", \"id\": \"e1\", \"chardev\": \"nochr\"}", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device 'nochr' not found");
    // The class is checked besides the text, since callers can tell a missing device from a
    // generic error by it.
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    error_free(err);
    EXPECT_EQ(find("e1"), nullptr);
}

// Before completion the name can be replaced, and the last write wins. Afterwards a write fails
// and the stored name stays "c1".
TEST_F(RngTest, EgdChardevCanNoLongerBeSetOnceOpened)
{
    Object *obj = object_new(TYPE_TEST_RNG_EGD_OPEN);
    EXPECT_TRUE(object_property_set_str(obj, "chardev", "c0", &error_abort));
    EXPECT_TRUE(object_property_set_str(obj, "chardev", "c1", &error_abort));
    EXPECT_STREQ(RNG_EGD(obj)->chr_name, "c1");
    // Nothing is attached yet: the getter has no label, read as empty.
    char *label = object_property_get_str(obj, "chardev", &error_abort);
    EXPECT_STREQ(label, "");
    g_free(label);

    // Succeeds without a device because this type's opened hook does nothing. From here on the
    // property is locked.
    ASSERT_TRUE(user_creatable_complete(USER_CREATABLE(obj), &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_str(obj, "chardev", "c2", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Property 'chardev' can no longer be set");
    error_free(err);
    EXPECT_STREQ(RNG_EGD(obj)->chr_name, "c1");
    object_unref(obj);
}

// Each command is the byte 0x02 followed by a one-byte count, so one command can ask for at most
// 255 bytes. 256 needs two commands (255 + 1) and 600 needs three (255 + 255 + 90).
TEST_F(RngTest, EgdCommandsAskInChunksOf255)
{
    struct Case {
        size_t size;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {1, {0x02, 1}},
        {255, {0x02, 255}},
        {256, {0x02, 255, 0x02, 1}},
        {600, {0x02, 255, 0x02, 255, 0x02, 90}},
    };
    for (const Case &c : cases) {
        GByteArray *out = g_byte_array_new();
        rng_egd_build_requests(c.size, out);
        EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + out->len), c.wire) << c.size;
        g_byte_array_unref(out);
    }
}

// Calls the character device handlers directly on an object that was never completed, so no
// connection is needed. Answers carry no request number: bytes go to the oldest request until it
// is full, then to the next.
TEST_F(RngTest, EgdAnswersFillRequestsInOrder)
{
    Object *obj = object_new(TYPE_RNG_EGD);
    RngBackend *s = RNG_BACKEND(obj);
    rng_backend_request_entropy(s, 10, receive, tag(1));
    rng_backend_request_entropy(s, 10, receive, tag(2));
    // The amount it can read is the sum of what the queued requests still lack, here 10 + 10.
    EXPECT_EQ(rng_egd_chr_can_read(obj), 20);

    uint8_t answer[30];
    for (int i = 0; i < 30; i++) {
        answer[i] = static_cast<uint8_t>(i + 1);
    }
    // The first 10 bytes complete request 1, which is called back at once. The other 5 go into
    // request 2, leaving its offset at 5 and 5 bytes still to come.
    rng_egd_chr_read(obj, answer, 15);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].tag, 1);
    EXPECT_EQ(received[0].data, std::vector<uint8_t>(answer, answer + 10));
    EXPECT_EQ(rng_egd_chr_can_read(obj), 5);
    EXPECT_EQ(ZSIMPLEQ_FIRST(&s->requests)->offset, 5u);

    // The rest of the second request plus surplus, which is dropped.
    rng_egd_chr_read(obj, answer + 15, 15);
    // Of the 15 bytes delivered, 5 complete request 2 and 10 are surplus. Its data is therefore
    // answer[10] to answer[19], joined from two separate reads.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].tag, 2);
    EXPECT_EQ(received[1].data, std::vector<uint8_t>(answer + 10, answer + 20));
    EXPECT_EQ(rng_egd_chr_can_read(obj), 0);
    // Data arriving with an empty queue is discarded, with no callback.
    rng_egd_chr_read(obj, answer, 4);
    EXPECT_EQ(received.size(), 2u);
    object_unref(obj);
}

} // namespace
