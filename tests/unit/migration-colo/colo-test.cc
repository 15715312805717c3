// COLO: its messages on the wire and their errors, the failover state
// machine, the management commands on a plain machine and on a secondary,
// a failover asked for while the secondary loads a checkpoint, and the
// secondary's device-state buffer against a count the stream cannot back.
#include "util/osdep.h"
#include "migration/colo.h"
#include "io/channel-buffer.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "migration/zuvo-file.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-types-migration.h"
#include "main-loop-util.h"
#include "colo-test-util.h"
#include "migration/migration-object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// An input stream over BYTES.
ZUVOFile *input_of(const Bytes &bytes)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(bytes.size());
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(bioc));
    object_unref(OBJECT(bioc));
    return f;
}

// An output stream whose bytes stay readable in *BIOC.
ZUVOFile *output_to(ZIOChannelBuffer **bioc)
{
    *bioc = zio_channel_buffer_new(64);
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(*bioc));
    return f;
}

Bytes contents(ZUVOFile *f, ZIOChannelBuffer *bioc)
{
    zuvo_fflush(f);
    return Bytes(bioc->data, bioc->data + bioc->usage);
}

void put64(Bytes &b, uint64_t v)
{
    put32(b, uint32_t(v >> 32));
    put32(b, uint32_t(v));
}

class ColoTest : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        zuvo_test_init_main_loop();
        zuvo_test_migration_object();
        runstate_init();
    }
    void SetUp() override
    {
        mis = migration_incoming_get_current();
        failover_init_state();
    }
    void TearDown() override
    {
        mis->state = MIGRATION_STATUS_NONE;
        migrate_get_current()->state = MIGRATION_STATUS_NONE;
        failover_init_state();
        run_bottom_halves();
    }
    // The main loop's bottom halves, which run with the big lock.
    static void run_bottom_halves()
    {
        bzl_lock();
        while (aio_poll(zuvo_get_aio_context(), false)) {
        }
        bzl_unlock();
    }
    MigrationIncomingState *mis = nullptr;
};

TEST_F(ColoTest, MessagesAreBigEndianWordsAndEveryValueRoundTrips)
{
    ZIOChannelBuffer *bioc = nullptr;
    ZUVOFile *out = output_to(&bioc);
    Bytes expected;
    for (int m = 0; m < COLO_MESSAGE__MAX; m++) {
        Error *err = nullptr;
        colo_send_message(out, COLOMessage(m), &err);
        ASSERT_EQ(take(err), "");
        // Each message is on the channel as soon as it is sent.
        put32(expected, uint32_t(m));
        EXPECT_EQ(Bytes(bioc->data, bioc->data + bioc->usage), expected) << m;
    }
    Error *err = nullptr;
    colo_send_message_value(out, COLO_MESSAGE_VMSTATE_SIZE, 0x0102030405060708ull, &err);
    ASSERT_EQ(take(err), "");
    put32(expected, COLO_MESSAGE_VMSTATE_SIZE);
    put64(expected, 0x0102030405060708ull);
    EXPECT_EQ(Bytes(bioc->data, bioc->data + bioc->usage), expected);

    ZUVOFile *in = input_of(expected);
    for (int m = 0; m < COLO_MESSAGE__MAX; m++) {
        colo_receive_check_message(in, COLOMessage(m), &err);
        EXPECT_EQ(take(err), "") << m;
    }
    EXPECT_EQ(colo_receive_message_value(in, COLO_MESSAGE_VMSTATE_SIZE, &err),
              0x0102030405060708ull);
    EXPECT_EQ(take(err), "");
    zuvo_fclose(in);
    zuvo_fclose(out);
    object_unref(OBJECT(bioc));
}

TEST_F(ColoTest, ReceiveErrors)
{
    struct Case {
        Bytes wire;
        COLOMessage expect;
        const char *error;
    } cases[] = {
        // The first value past the last message.
        {{0, 0, 0, 7}, COLO_MESSAGE_CHECKPOINT_READY, "colo_receive_message: Invalid message"},
        // A value whose low byte alone would be a message.
        {{1, 0, 0, 2}, COLO_MESSAGE_CHECKPOINT_REPLY, "colo_receive_message: Invalid message"},
        {{0, 0, 0, 2}, COLO_MESSAGE_VMSTATE_SEND, "Unexpected COLO message 2, expected 3"},
        {{0, 0, 0, 6}, COLO_MESSAGE_CHECKPOINT_REQUEST, "Unexpected COLO message 6, expected 1"},
        {{0, 0}, COLO_MESSAGE_CHECKPOINT_READY, "Can't receive COLO message"},
    };
    for (const Case &c : cases) {
        ZUVOFile *in = input_of(c.wire);
        Error *err = nullptr;
        colo_receive_check_message(in, c.expect, &err);
        std::string text = take(err);
        EXPECT_EQ(text.substr(0, strlen(c.error)), c.error) << text;
        zuvo_fclose(in);
    }
    // The value after vmstate-size is missing.
    Bytes wire;
    put32(wire, COLO_MESSAGE_VMSTATE_SIZE);
    wire.push_back(0);
    ZUVOFile *in = input_of(wire);
    Error *err = nullptr;
    colo_receive_message_value(in, COLO_MESSAGE_VMSTATE_SIZE, &err);
    std::string text = take(err);
    EXPECT_EQ(text.rfind("Failed to get value for COLO message: vmstate-size", 0), 0u) << text;
    zuvo_fclose(in);
}

TEST_F(ColoTest, FailoverStateChangesOnlyByCompareAndSwap)
{
    const FailoverStatus all[] = {FAILOVER_STATUS_NONE, FAILOVER_STATUS_REQUIRE,
                                  FAILOVER_STATUS_ACTIVE, FAILOVER_STATUS_COMPLETED,
                                  FAILOVER_STATUS_RELAUNCH};
    // Every (current, old, new): the swap happens exactly when old is the
    // current state, and the state found is returned either way.
    for (FailoverStatus cur : all) {
        for (FailoverStatus old : all) {
            for (FailoverStatus nu : all) {
                failover_init_state();
                if (cur != FAILOVER_STATUS_NONE) {
                    ASSERT_EQ(failover_set_state(FAILOVER_STATUS_NONE, cur), FAILOVER_STATUS_NONE);
                }
                ASSERT_EQ(failover_get_state(), cur);
                EXPECT_EQ(failover_set_state(old, nu), cur);
                EXPECT_EQ(failover_get_state(), old == cur ? nu : cur)
                    << cur << " " << old << " " << nu;
            }
        }
    }
}

TEST_F(ColoTest, StatusAndLostHeartbeatOnAPlainMachine)
{
    Error *err = nullptr;
    COLOStatus *st = zmp_query_colo_status(&err);
    ASSERT_EQ(take(err), "");
    EXPECT_EQ(st->mode, COLO_MODE_NONE);
    EXPECT_EQ(st->last_mode, COLO_MODE_NONE);
    EXPECT_EQ(st->reason, COLO_EXIT_REASON_NONE);
    g_free(st);
    zmp_x_colo_lost_heartbeat(&err);
    EXPECT_EQ(take(err), "VM is not in COLO mode");
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_NONE);
}

TEST_F(ColoTest, LostHeartbeatOnASecondaryFailsOverOnce)
{
    mis->state = MIGRATION_STATUS_COLO;
    zuvo_event_init(&mis->colo_incoming_event, false);
    Error *err = nullptr;
    COLOStatus *st = zmp_query_colo_status(&err);
    EXPECT_EQ(st->mode, COLO_MODE_SECONDARY);
    g_free(st);
    zmp_x_colo_lost_heartbeat(&err);
    EXPECT_EQ(take(err), "");
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_REQUIRE);
    zmp_x_colo_lost_heartbeat(&err);
    EXPECT_EQ(take(err), "COLO failover is already activated");
    // The bottom half takes the failover through active to completed.
    run_bottom_halves();
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_COMPLETED);
    EXPECT_EQ(mis->state, MIGRATION_STATUS_COMPLETED);
    st = zmp_query_colo_status(&err);
    EXPECT_EQ(st->mode, COLO_MODE_NONE);
    EXPECT_EQ(st->last_mode, COLO_MODE_SECONDARY);
    EXPECT_EQ(st->reason, COLO_EXIT_REASON_REQUEST);
    g_free(st);
    // The secondary's thread would wake now.
    zuvo_event_wait(&mis->colo_incoming_event);
    zuvo_event_destroy(&mis->colo_incoming_event);
}

TEST_F(ColoTest, ShortDeviceStateFailsWithoutAllocatingTheCount)
{
    const uint64_t count = 1ull << 40;
    ZUVOFile *in = input_of({1, 2, 3});
    ZIOChannelBuffer *buffer = zio_channel_buffer_new(16);
    Error *err = nullptr;
    EXPECT_FALSE(colo_receive_vmstate_buffer(in, buffer, count, &err));
    EXPECT_EQ(take(err), "Got 3 VMState data, less than expected 1099511627776");
    EXPECT_LE(buffer->capacity, size_t(4 * 1024 * 1024));
    zuvo_fclose(in);

    // A whole count is taken, however the steps divide it.
    Bytes big(9 * 1024 * 1024 + 5);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = uint8_t(i * 7 + (i >> 20));
    }
    in = input_of(big);
    buffer->offset = 11;
    EXPECT_TRUE(colo_receive_vmstate_buffer(in, buffer, big.size(), &err));
    EXPECT_EQ(take(err), "");
    EXPECT_EQ(buffer->usage, big.size());
    EXPECT_EQ(buffer->offset, 0u);
    EXPECT_EQ(Bytes(buffer->data, buffer->data + buffer->usage), big);
    zuvo_fclose(in);
    object_unref(OBJECT(buffer));
}

// A device whose load stands for a long one: a failover request arrives
// while it runs, as the failover bottom half would deliver it.
struct Dev {
    uint32_t value = 0;
    FailoverStatus seen = FAILOVER_STATUS_NONE;
    bool fail_over = false;
};

int dev_post_load(void *opaque, int)
{
    auto *d = static_cast<Dev *>(opaque);
    if (d->fail_over) {
        EXPECT_EQ(failover_set_state(FAILOVER_STATUS_NONE, FAILOVER_STATUS_REQUIRE),
                  FAILOVER_STATUS_NONE);
        EXPECT_EQ(failover_set_state(FAILOVER_STATUS_REQUIRE, FAILOVER_STATUS_ACTIVE),
                  FAILOVER_STATUS_REQUIRE);
        colo_do_failover();
        d->seen = failover_get_state();
    }
    return 0;
}

const VMStateDescription vmstate_colo_dev = {
    .name = "colo-test-dev",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = dev_post_load,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(value, Dev),
            VMSTATE_END_OF_LIST(),
        },
};

TEST_F(ColoTest, FailoverDuringACheckpointLoadRelaunchesAfterIt)
{
    Dev dev;
    vmstate_register_with_alias_id(nullptr, 0, &vmstate_colo_dev, &dev, -1, 0, &error_abort);
    // The device state the primary sends: the device with value 0x5a5a.
    dev.value = 0x5a5a;
    ZIOChannelBuffer *state = nullptr;
    ZUVOFile *sf = output_to(&state);
    ASSERT_EQ(zuvo_save_device_state(sf, &error_abort), 0);
    Bytes device_state = contents(sf, state);
    zuvo_fclose(sf);
    object_unref(OBJECT(state));
    dev.value = 0;

    // checkpoint-request, vmstate-send, the live state (no live section:
    // its end marker alone), vmstate-size with the count and the bytes.
    Bytes wire;
    put32(wire, COLO_MESSAGE_CHECKPOINT_REQUEST);
    put32(wire, COLO_MESSAGE_VMSTATE_SEND);
    wire.push_back(ZUVO_VM_EOF);
    put32(wire, COLO_MESSAGE_VMSTATE_SIZE);
    put64(wire, device_state.size());
    wire.insert(wire.end(), device_state.begin(), device_state.end());

    ASSERT_EQ(colo_init_ram_cache(&error_abort), 0);
    // As on a destination that has loaded the first migration.
    runstate_set(RUN_STATE_INMIGRATE);
    mis->state = MIGRATION_STATUS_COLO;
    zuvo_event_init(&mis->colo_incoming_event, false);
    mis->from_src_file = nullptr;
    ZIOChannelBuffer *rp = nullptr;
    mis->to_src_file = output_to(&rp);
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(4 * 1024 * 1024);
    ZUVOFile *fb = zuvo_file_new_input(ZIO_CHANNEL(bioc));

    for (bool fail_over : {false, true}) {
        SCOPED_TRACE(fail_over);
        dev.fail_over = fail_over;
        dev.value = 0;
        rp->usage = rp->offset = 0;
        if (mis->from_src_file) {
            zuvo_fclose(mis->from_src_file);
        }
        mis->from_src_file = input_of(wire);
        Error *err = nullptr;
        bool go_on = colo_incoming_loop_step(mis, fb, bioc, &err);
        EXPECT_EQ(take(err), "");
        EXPECT_EQ(dev.value, 0x5a5au);
        Bytes replies;
        put32(replies, COLO_MESSAGE_CHECKPOINT_REPLY);
        put32(replies, COLO_MESSAGE_VMSTATE_RECEIVED);
        if (!fail_over) {
            // A plain checkpoint ends with vmstate-loaded and the loop goes on.
            put32(replies, COLO_MESSAGE_VMSTATE_LOADED);
            EXPECT_TRUE(go_on);
            EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_NONE);
        } else {
            // The request found the load running: relaunch, no
            // vmstate-loaded, and the loop ends with a new request.
            EXPECT_EQ(dev.seen, FAILOVER_STATUS_RELAUNCH);
            EXPECT_FALSE(go_on);
            EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_REQUIRE);
            EXPECT_EQ(mis->state, MIGRATION_STATUS_COLO);
        }
        EXPECT_EQ(contents(mis->to_src_file, rp), replies);
    }
    // The new request completes the failover once the load is over.
    run_bottom_halves();
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_COMPLETED);
    EXPECT_EQ(mis->state, MIGRATION_STATUS_COMPLETED);
    zuvo_event_wait(&mis->colo_incoming_event);
    zuvo_event_destroy(&mis->colo_incoming_event);

    zuvo_fclose(fb);
    object_unref(OBJECT(bioc));
    zuvo_fclose(mis->from_src_file);
    mis->from_src_file = nullptr;
    zuvo_fclose(mis->to_src_file);
    mis->to_src_file = nullptr;
    object_unref(OBJECT(rp));
    colo_release_ram_cache();
    vmstate_unregister(nullptr, &vmstate_colo_dev, &dev);
    EXPECT_EQ(runstate_get(), RUN_STATE_COLO);
    runstate_set(RUN_STATE_PRELAUNCH);
}

} // namespace
