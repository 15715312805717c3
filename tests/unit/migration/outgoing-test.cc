// The outgoing side's decisions without a running thread: the switchover
// threshold from the measuring window, the expected downtime, the
// return-path reader's message table, and a connection error by state.
#include "util/osdep.h"
#include "migration/migration-stats.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/yank_functions.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "util/timer.h"
#include "util/yank.h"

#include "stream-util.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Every test works on the one MigrationState that migrate_get_current() returns: it writes the
// input fields directly, calls one function of the outgoing side, then reads the outcome back from
// the same object. Fields that TearDown does not reset, such as mbps and threshold_size, carry
// over to the next test, so a test must set whatever its result depends on.
class OutgoingTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_stream_types();
        s = migrate_get_current();
        migration_stats_clear();
    }
    void TearDown() override
    {
        // The state object outlives the test, so a bandwidth, an ack count or an error left here
        // would change what a later test computes or finds recorded.
        s->state = MIGRATION_STATUS_NONE;
        s->parameters.avail_switchover_bandwidth = 0;
        s->switchover_ack_pending_num = 0;
        migrate_error_free(s);
    }
    // Returns the recorded error's text, or "" when there is none, so tables can use "" for
    // success. The Error from migrate_get_error() belongs to the caller and is freed here; the
    // state's own record stays until migrate_error_free().
    std::string error_text()
    {
        Error *err = migrate_get_error(s);
        std::string t = err ? error_get_pretty(err) : "";
        error_free(err);
        return t;
    }
    MigrationState *s = nullptr;
};

TEST_F(OutgoingTest, ThresholdFromTheMeasuringWindow)
{
    // Both thresholds are 300 ms of transfer. With avail 0 the measured rate counts: 100,000 bytes
    // per ms * 300 = 30,000,000. An avail of 50,000,000 bytes per second replaces it: 50,000 * 300
    // = 15,000,000. The reported mbps stays the measured 800 in both rows.
    struct Case {
        uint64_t avail;
        uint64_t threshold;
    };
    // 100,000,000 bytes in one second is 800 Mbit/s.
    for (const Case &c : {Case{0, 30000000}, Case{50000000, 15000000}}) {
        s->parameters.avail_switchover_bandwidth = c.avail;
        // The clock is read once and passed in, so the window is exactly 1000 ms long however
        // slowly the test runs.
        int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
        s->iteration_start_time = now - 1000;
        // The starting count has to be taken before the counter grows; taken afterwards, the
        // window would show no bytes sent.
        s->iteration_initial_bytes = migration_transferred_bytes();
        mig_stats.zuvo_file_transferred += 100000000;
        migration_update_counters(s, now);
        EXPECT_DOUBLE_EQ(s->mbps, 800.0);
        EXPECT_EQ(s->threshold_size, c.threshold) << c.avail;
        EXPECT_EQ(s->iteration_start_time >= now, true) << "a new window began";
    }
    // Within 100 ms of the window's start nothing changes.
    s->threshold_size = 7;
    int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    s->iteration_start_time = now - 50;
    migration_update_counters(s, now);
    // The bandwidth is still 50,000,000 from the last row, so a recalculation would have replaced
    // the marker 7 with 15,000,000.
    EXPECT_EQ(s->threshold_size, 7u);
}

TEST_F(OutgoingTest, ExpectedDowntime)
{
    mig_stats.dirty_sync_count = 1;
    // A large value, so that using it too early would show up as something other than the limit.
    mig_stats.dirty_bytes_last_sync = 123456789;
    EXPECT_EQ(migration_downtime_calc_expected(s), int64_t(migrate_downtime_limit()))
        << "before the second sync the limit stands";
    mig_stats.dirty_sync_count = 2;
    s->parameters.avail_switchover_bandwidth = 1000000;
    // 500,000 dirty bytes at 1,000,000 bytes per second take half a second, hence 500 ms.
    mig_stats.dirty_bytes_last_sync = 500000;
    EXPECT_EQ(migration_downtime_calc_expected(s), 500);
    s->parameters.avail_switchover_bandwidth = 0;
    s->mbps = 0; // no bandwidth measured: infinite
    EXPECT_EQ(migration_downtime_calc_expected(s), INT64_MAX);
}

// Builds one return-path message: type and length as big-endian 16-bit numbers, then the payload.
// A len of -1 stands for the payload's real size; another value lets the header promise more than
// follows, as msg(MIG_RP_MSG_SHUT, {0, 0}, 4) does with 2 bytes of 4.
Bytes msg(uint16_t type, Bytes payload, int len = -1)
{
    uint16_t l = len < 0 ? uint16_t(payload.size()) : uint16_t(len);
    Bytes b = {uint8_t(type >> 8), uint8_t(type), uint8_t(l >> 8), uint8_t(l)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST_F(OutgoingTest, ReturnPathMessages)
{
    struct Case {
        const char *what;
        Bytes stream;
        uint32_t acks;
        std::string error;
        uint32_t acks_after;
        MigrationStatus state = MIGRATION_STATUS_ACTIVE;
        MigrationStatus state_after = MIGRATION_STATUS_ACTIVE;
        bool package_loaded = false;
        bool woken = false; // rp_sem posted
    };
    // Rows whose message is accepted need a SHUT of 0 behind it, which gives the reader a normal
    // end with no error instead of leaving it at the end of the stream.
    auto then_shut = [](Bytes m) {
        Bytes shut = msg(MIG_RP_MSG_SHUT, {0, 0, 0, 0});
        m.insert(m.end(), shut.begin(), shut.end());
        return m;
    };
    Bytes two_acks = msg(MIG_RP_MSG_SWITCHOVER_ACK, {});
    // The copy is needed because a vector's insert() must not be given iterators into that same
    // vector.
    Bytes second = two_acks;
    two_acks.insert(two_acks.end(), second.begin(), second.end());
    Bytes pong_then_shut = msg(MIG_RP_MSG_PONG, {0, 0, 0, 1});
    Bytes shut0 = msg(MIG_RP_MSG_SHUT, {0, 0, 0, 0});
    pong_then_shut.insert(pong_then_shut.end(), shut0.begin(), shut0.end());
    // REQ_PAGES carries an 8-byte start and a 4-byte length, so its bytes read as start 0x1001 and
    // length 4096. REQ_PAGES_ID adds a name length byte and the name: 14 zero bytes announce an
    // empty name, which needs 12 + 1 + 0 = 13. RECV_BITMAP has no fixed length, and the expected
    // size in its message is -1 printed as an unsigned 64-bit number. Of two acks with one
    // pending, the first brings the count to 0 and the second is the underflow.
    const std::vector<Case> cases = {
        {"type 9", msg(9, {}), 0, "Received invalid message 0x0009 length 0x0000", 0},
        {"type 0", msg(0, {1}), 0, "Received invalid message 0x0000 length 0x0001", 0},
        {"SHUT of 3 bytes", msg(MIG_RP_MSG_SHUT, {0, 0, 0}), 0,
         "Received 'SHUT' message (0x0001) withincorrect length 3 expecting 4", 0},
        {"PONG of 5 bytes", msg(MIG_RP_MSG_PONG, {0, 0, 0, 0, 0}), 0,
         "Received 'PONG' message (0x0002) withincorrect length 5 expecting 4", 0},
        {"RECV_BITMAP of 600 bytes", msg(MIG_RP_MSG_RECV_BITMAP, Bytes(600, 1)), 0,
         "Received 'RECV_BITMAP' message (0x0005) withincorrect length 600 expecting "
         "18446744073709551615",
         0},
        {"payload cut short", msg(MIG_RP_MSG_SHUT, {0, 0}, 4), 0,
         "Failed reading data for message 0x0001 read 2 expected 4", 0},
        {"SHUT 0", shut0, 0, "", 0},
        {"PONG, then SHUT 0", pong_then_shut, 0, "", 0},
        {"SHUT 1", msg(MIG_RP_MSG_SHUT, {0, 0, 0, 1}), 0, "Sibling indicated error 1", 0},
        {"one SWITCHOVER_ACK expected, two came", two_acks, 1,
         "Switchover ack pending num underflowed", 0},
        {"RESUME_ACK of 2", msg(MIG_RP_MSG_RESUME_ACK, {0, 0, 0, 2}), 0,
         "illegal resume_ack value 2", 0},
        {"RECV_BITMAP without a name", msg(MIG_RP_MSG_RECV_BITMAP, {0}), 0,
         "MIG_RP_MSG_RECV_BITMAP missing block name", 0},
        {"REQ_PAGES_ID of a wrong length", msg(MIG_RP_MSG_REQ_PAGES_ID, Bytes(14, 0)), 0,
         "Req_Page_id with length 14 expecting 13", 0},
        {"misaligned REQ_PAGES",
         msg(MIG_RP_MSG_REQ_PAGES, {0, 0, 0, 0, 0, 0, 0x10, 1, 0, 0, 0x10, 0}), 0,
         "MIG_RP_MSG_REQ_PAGES: Misaligned page request, start:1001 len: 4096", 0},
        {"REQ_PAGES with no block asked for before",
         msg(MIG_RP_MSG_REQ_PAGES, {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0}), 0,
         "MIG_RP_MSG_REQ_PAGES has no previous block", 0},
        {"REQ_PAGES_ID naming no block",
         msg(MIG_RP_MSG_REQ_PAGES_ID,
             {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 4, 'n', 'o', 'p', 'e'}),
         0, "MIG_RP_MSG_REQ_PAGES has no block 'nope'", 0},
        {"RECV_BITMAP naming no block", msg(MIG_RP_MSG_RECV_BITMAP, {4, 'n', 'o', 'p', 'e'}), 0,
         "MIG_RP_MSG_RECV_BITMAP has invalid block name 'nope'", 0},
        {"RESUME_ACK of 1 in postcopy-recover", then_shut(msg(MIG_RP_MSG_RESUME_ACK, {0, 0, 0, 1})),
         0, "", 0, MIGRATION_STATUS_POSTCOPY_RECOVER, MIGRATION_STATUS_POSTCOPY_ACTIVE, false,
         true},
        {"RESUME_ACK of 1 outside a recovery", then_shut(msg(MIG_RP_MSG_RESUME_ACK, {0, 0, 0, 1})),
         0, "", 0, MIGRATION_STATUS_POSTCOPY_ACTIVE, MIGRATION_STATUS_POSTCOPY_ACTIVE, false, true},
        {"PONG of 66: the package is loaded", then_shut(msg(MIG_RP_MSG_PONG, {0, 0, 0, 66})), 0, "",
         0, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_ACTIVE, true, true},
        {"PONG of 65", then_shut(msg(MIG_RP_MSG_PONG, {0, 0, 0, 65})), 0, "", 0},
        // The thread's end wakes a migration thread waiting for the
        // package.
        {"SHUT 0 in postcopy-device", msg(MIG_RP_MSG_SHUT, {0, 0, 0, 0}), 0, "", 0,
         MIGRATION_STATUS_POSTCOPY_DEVICE, MIGRATION_STATUS_POSTCOPY_DEVICE, false, true},
    };
    for (const Case &c : cases) {
        migrate_error_free(s);
        s->state = c.state;
        s->postcopy_package_loaded = false;
        // Posts add up in the semaphore, so one left from the previous row would make this row
        // look woken.
        while (zuvo_sem_timedwait(&s->rp_state.rp_sem, 0) == 0) {
        }
        s->switchover_ack_pending_num = c.acks;
        s->rp_state.from_dst_file = zuvo_test_input(c.stream);
        std::thread reader([this] { source_return_path_thread(s); });
        // Joining before the checks means the fields below are read only after the reader has
        // finished with them.
        reader.join();
        // The reader leaves the stream open, so it is closed here, and the pointer is cleared so
        // that the shared state does not keep a closed file.
        zuvo_fclose(s->rp_state.from_dst_file);
        s->rp_state.from_dst_file = nullptr;
        EXPECT_EQ(error_text(), c.error) << c.what;
        EXPECT_EQ(s->switchover_ack_pending_num, c.acks_after) << c.what;
        EXPECT_EQ(s->state, c.state_after) << c.what;
        EXPECT_EQ(s->postcopy_package_loaded, c.package_loaded) << c.what;
        // A wait of 0 ms returns 0 only if a post was there, and it uses that post up.
        EXPECT_EQ(zuvo_sem_timedwait(&s->rp_state.rp_sem, 0) == 0, c.woken) << c.what;
    }
    // The PONG was counted.
    EXPECT_EQ(zuvo_sem_timedwait(&s->rp_state.rp_pong_acks, 0), 0);
}

TEST_F(OutgoingTest, ConnectionErrorsByState)
{
    struct Case {
        MigrationStatus from;
        MigrationStatus to;
        bool recorded;
    };
    // A first start ends in failed or cancelled, while a broken resume goes back to paused, from
    // where it can be tried again. Active is the one state here in which a connection error is not
    // expected: it stays as it is and nothing is recorded.
    for (const Case &c : {Case{MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED, true},
                          Case{MIGRATION_STATUS_CANCELLING, MIGRATION_STATUS_CANCELLED, true},
                          Case{MIGRATION_STATUS_FAILING, MIGRATION_STATUS_FAILED, true},
                          Case{MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP,
                               MIGRATION_STATUS_POSTCOPY_PAUSED, true},
                          Case{MIGRATION_STATUS_POSTCOPY_PAUSED, MIGRATION_STATUS_POSTCOPY_PAUSED,
                               true},
                          Case{MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_ACTIVE, false}}) {
        migrate_error_free(s);
        s->state = c.from;
        // The cleanup of a failed start drops the migration's yank instance.
        bool cleans = c.to == MIGRATION_STATUS_FAILED || c.to == MIGRATION_STATUS_CANCELLED;
        if (cleans) {
            // Registered anew in each such round, since the cleanup removes it. The other rows run
            // no cleanup, and an instance registered for them would stay behind.
            ASSERT_TRUE(yank_register_instance(migration_yank_instance(), &error_abort));
        }
        Error *err = nullptr;
        error_setg(&err, "connect refused");
        // The capture spans just the call, so output from failing expectations is not mixed into
        // the text searched below.
        testing::internal::CaptureStderr();
        migration_connect_error_propagate(s, err);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s->state, c.to) << c.from;
        EXPECT_EQ(error_text(), c.recorded ? "connect refused" : "") << c.from;
        if (!c.recorded) {
            EXPECT_NE(printed.find("migration_connect_error_propagate: Illegal migration status "
                                   "(active) detected"),
                      std::string::npos)
                << printed;
        }
    }
}

} // namespace
