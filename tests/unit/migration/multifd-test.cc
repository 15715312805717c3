// Multifd packets and jobs: the golden bytes of the three headers, the
// receiver's checks with their texts, the page queue's jobs and the
// zero-page partition.
#include "util/osdep.h"
#include "migration/multifd.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// Each byte becomes two lower-case digits, so byte N of a header sits at character 2 * N of the
// result. The substr() calls in the packet tests count in these digits.
std::string hex(const void *p, size_t n)
{
    std::string s;
    // Two digits and the terminating null that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", static_cast<const uint8_t *>(p)[i]);
        s += b;
    }
    return s;
}

// All 16 bytes differ, so a swapped or shifted byte would show in the hex text.
const unsigned char kUuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(MultifdPacketTest, InitMessageGoldenBytes)
{
    MultiFDInit_t msg;
    multifd_fill_init(&msg, 3, kUuid);
    // The whole struct is compared: 4 + 4 + 16 + 1 bytes of fields, then 39 zero bytes (14 + 64
    // digits), 64 bytes in all. msg is not initialised here, so multifd_fill_init has to clear the
    // tail as well, or stack contents would show up.
    EXPECT_EQ(hex(&msg, sizeof(msg)), "11223344"
                                      "00000001"
                                      "0123456789abcdeffedcba9876543210"
                                      "03" +
                                          std::string(14 + 64, '0'));
}

TEST(MultifdPacketTest, RamPacketGoldenBytes)
{
    RAMBlock block;
    strcpy(block.idstr, "pc.ram");
    // The second offset needs more than 32 bits, so a truncated offset would show in the golden
    // bytes.
    ram_addr_t offs[3] = {0x1000, 0x123456789000ULL, 0x2000};
    MultiFDRamFields f;
    f.flags = MULTIFD_FLAG_ZSTD;
    f.next_packet_size = 0x1234;
    f.packet_num = 0x0102030405060708ULL;
    f.block = &block;
    f.num = 3;
    // Three pages of which two are normal: the packet carries 2 as the normal count and 3 - 2 = 1
    // as the zero count.
    f.normal_num = 2;
    f.offset = offs;
    MultiFDPacket_t pkt;
    multifd_ram_fill_packet(&pkt, f);
    std::string h = hex(&pkt, sizeof(pkt));
    // 64 bytes of fixed fields, 256 of block name and 128 offsets of 8 bytes: 64 + 256 + 1024 =
    // 1344.
    ASSERT_EQ(h.size(), 2u * 1344);
    EXPECT_EQ(h.substr(0, 128), "11223344"
                                "00000001"
                                "00000004"
                                "00000080"
                                "00000002"
                                "00001234"
                                "0102030405060708"
                                "00000001"
                                "00000000" +
                                    std::string(48, '0'));
    // The block name starts at byte 64, which is digit 128. Six letters and the null make 14
    // digits.
    EXPECT_EQ(h.substr(128, 14), "70632e72616d00");
    // The offsets start at byte 64 + 256 = 320, big-endian, in the order they were given.
    EXPECT_EQ(h.substr(2 * 320, 48), "0000000000001000"
                                     "0000123456789000"
                                     "0000000000002000");
    // Three offsets end at byte 320 + 3 * 8 = 344; the unused slots up to the end must be zero.
    EXPECT_EQ(h.substr(2 * 344), std::string(2 * (1344 - 344), '0'));

    // A SYNC packet carries no page fields.
    f.flags = MULTIFD_FLAG_SYNC;
    f.next_packet_size = 0;
    // The packet and the fields are reused on purpose of the check: pkt still holds the block name
    // and offsets from above, and f still names three pages. The zeros expected below appear only
    // if the fill clears the old contents and the SYNC flag keeps the page fields out.
    multifd_ram_fill_packet(&pkt, f);
    h = hex(&pkt, sizeof(pkt));
    EXPECT_EQ(h.substr(0, 24), "112233440000000100000001");
    // Bytes 12 to 23, the page counts and the payload size, are zero. Bytes 24 to 31 hold the
    // packet number, which a SYNC packet still carries, so the next check starts at byte 32 (digit
    // 64).
    EXPECT_EQ(h.substr(24, 24), std::string(24, '0'));
    EXPECT_EQ(h.substr(64), std::string(2 * 1344 - 64, '0'));
}

// Pins where the fields lie: 12 bytes of header, then 256 bytes of idstr, so instance_id starts at
// byte 268 and next_packet_size follows it as the last field. The fields are filled by hand in
// big-endian order, since only the struct's layout is tested.
TEST(MultifdPacketTest, DeviceStateHeaderLayout)
{
    MultiFDPacketDeviceState_t d = {};
    d.hdr.magic = cpu_to_be32(MULTIFD_MAGIC);
    d.hdr.version = cpu_to_be32(MULTIFD_VERSION);
    d.hdr.flags = cpu_to_be32(MULTIFD_FLAG_DEVICE_STATE);
    strcpy(d.idstr, "dev");
    d.instance_id = cpu_to_be32(7);
    d.next_packet_size = cpu_to_be32(0x10000);
    std::string h = hex(&d, sizeof(d));
    EXPECT_EQ(h.substr(0, 24 + 8), "11223344000000010000004064657600");
    EXPECT_EQ(h.substr(2 * 268), "0000000700010000");
}

// ---- Receive checks ----

RAMBlock *test_block()
{
    // Built on the first call and kept for the life of the process, so each lookup gives the same
    // block.
    static RAMBlock *b = [] {
        auto *r = new RAMBlock;
        strcpy(r->idstr, "pc.ram");
        // 16 pages are 65536 bytes, the limit that the offset errors print in hex as 10000.
        r->used_length = 16 * TARGET_PAGE_SIZE;
        r->host = static_cast<uint8_t *>(g_malloc0(r->used_length));
        return r;
    }();
    return b;
}

// The lookup handed to multifd_ram_unfill_packet. It knows one name; a null result for any other
// leads to the "unknown ram block" error.
RAMBlock *find_test_block(const char *name)
{
    return strcmp(name, "pc.ram") ? nullptr : test_block();
}

// Consumes the error: the text is copied out before error_free releases it, and a null error gives
// "". The caller's pointer must not be used afterwards, and has to be set to null again before it
// is passed to another check.
std::string error_text(Error *err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

TEST(MultifdRecvCheckTest, InitMessages)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*mutate)(MultiFDInit_t *);
        // An empty text means the message must be accepted. The same field also decides the return
        // value expected at the end of the loop.
        const char *text;
    };
    const Case cases[] = {
        {"valid", [](MultiFDInit_t *) {}, ""},
        {"magic", [](MultiFDInit_t *m) { m->magic = cpu_to_be32(0x11223345); },
         "multifd: received packet magic 11223345 expected 11223344"},
        {"version", [](MultiFDInit_t *m) { m->version = cpu_to_be32(2); },
         "multifd: received packet version 2 expected 1"},
        {"uuid", [](MultiFDInit_t *m) { m->uuid[15] = 0x11; },
         "multifd: received uuid '01234567-89ab-cdef-fedc-ba9876543211' and expected uuid "
         "'01234567-89ab-cdef-fedc-ba9876543210' for channel 1"},
        {"id 2 of 2", [](MultiFDInit_t *m) { m->id = 2; },
         "multifd: received channel id 2 exceeds channel count 2"},
        {"id 255", [](MultiFDInit_t *m) { m->id = 255; },
         "multifd: received channel id 255 exceeds channel count 2"},
    };
    for (const Case &c : cases) {
        MultiFDInit_t msg;
        // Each case starts from a valid message of channel 1 and spoils at most one field, so the
        // error can only come from that field.
        multifd_fill_init(&msg, 1, kUuid);
        c.mutate(&msg);
        Error *err = nullptr;
        int id = multifd_check_init(&msg, kUuid, 2, &err);
        EXPECT_EQ(error_text(err), c.text) << c.name;
        // On success the result is the channel's id, here 1, not 0; on failure it is -1.
        EXPECT_EQ(id, *c.text ? -1 : 1) << c.name;
    }
}

TEST(MultifdRecvCheckTest, PacketHeaders)
{
    // 0x41 is the device state flag 0x40 together with the SYNC flag 0x01. The check hands the
    // flags back in host byte order.
    MultiFDPacketHdr_t h = {cpu_to_be32(MULTIFD_MAGIC), cpu_to_be32(1), cpu_to_be32(0x41)};
    uint32_t flags = 0;
    Error *err = nullptr;
    EXPECT_TRUE(multifd_check_packet_hdr(&h, &flags, &err));
    EXPECT_EQ(flags, 0x41u);
    h.magic = 0;
    EXPECT_FALSE(multifd_check_packet_hdr(&h, &flags, &err));
    EXPECT_EQ(error_text(err), "multifd: received packet magic 0, expected 11223344");
    // error_text has freed the previous error, so the pointer is cleared before the next failing
    // call stores a new one.
    err = nullptr;
    h.magic = cpu_to_be32(MULTIFD_MAGIC);
    h.version = cpu_to_be32(9);
    EXPECT_FALSE(multifd_check_packet_hdr(&h, &flags, &err));
    EXPECT_EQ(error_text(err), "multifd: received packet version 9, expected 1");
}

TEST(MultifdRecvCheckTest, RamPackets)
{
    // The start of the 16th page, 15 * 4096 = 61440: the highest offset at which a whole page
    // still fits in the block.
    const uint64_t last = 16 * TARGET_PAGE_SIZE - TARGET_PAGE_SIZE;
    struct Case {
        const char *name;
        uint32_t pages_alloc, normal, zero;
        const char *block;
        uint64_t offset;
        const char *text;
    };
    // Offsets in the error texts are decimal and the limit is hex: 61440 + 4096 = 65536 is one
    // page too far. At 61441 the page begins inside the block but would end one byte past it. The
    // limit for zero pages is what the normal pages leave over: with 100 normal pages 128 - 100 =
    // 28 remain, so 29 are refused.
    const Case cases[] = {
        {"valid", 128, 1, 1, "pc.ram", 0x1000, ""},
        {"last page accepted", 128, 1, 0, "pc.ram", last, ""},
        {"one page more", 128, 1, 0, "pc.ram", last + TARGET_PAGE_SIZE,
         "multifd: offset too long 65536 (max 10000)"},
        {"zero page past the end", 128, 0, 1, "pc.ram", last + 1,
         "multifd: offset too long 61441 (max 10000)"},
        {"pages_alloc 256", 256, 1, 0, "pc.ram", 0,
         "multifd: received packet with 256 pages, expected 128"},
        {"normal above", 128, 129, 0, "pc.ram", 0,
         "multifd: received packet with 129 non-zero pages, which exceeds maximum expected "
         "pages 128"},
        {"zero above", 128, 100, 29, "pc.ram", 0,
         "multifd: received packet with 29 zero pages, expected maximum 28"},
        {"unknown block", 128, 1, 0, "nope", 0, "multifd: unknown ram block nope"},
        {"no pages, no block looked up", 128, 0, 0, "nope", 0, ""},
    };
    for (const Case &c : cases) {
        MultiFDPacket_t pkt = {};
        pkt.pages_alloc = cpu_to_be32(c.pages_alloc);
        pkt.normal_pages = cpu_to_be32(c.normal);
        pkt.zero_pages = cpu_to_be32(c.zero);
        strcpy(pkt.ramblock, c.block);
        // All slots get the same offset, so the row's offset is met whether the page counts as
        // normal or as zero.
        for (uint32_t i = 0; i < MULTIFD_PAGE_COUNT; i++) {
            pkt.offset[i] = cpu_to_be64(c.offset);
        }
        MultiFDRecvPages out;
        Error *err = nullptr;
        int ret = multifd_ram_unfill_packet(&pkt, &out, find_test_block, &err);
        EXPECT_EQ(error_text(err), c.text) << c.name;
        EXPECT_EQ(ret, *c.text ? -1 : 0) << c.name;
    }
    // A name filling all 256 bytes is terminated before the lookup.
    MultiFDPacket_t pkt = {};
    pkt.pages_alloc = cpu_to_be32(128);
    pkt.normal_pages = cpu_to_be32(1);
    memset(pkt.ramblock, 'a', sizeof(pkt.ramblock));
    MultiFDRecvPages out;
    Error *err = nullptr;
    EXPECT_EQ(multifd_ram_unfill_packet(&pkt, &out, find_test_block, &err), -1);
    // The terminator takes the last of the 256 bytes, which leaves 255 letters in the message.
    EXPECT_EQ(error_text(err), "multifd: unknown ram block " + std::string(255, 'a'));
}

TEST(MultifdRecvCheckTest, DeviceStatePackets)
{
    struct Case {
        const char *name;
        uint32_t flags;
        uint32_t size;
        bool terminated;
        const char *text;
    };
    const Case cases[] = {
        {"sync", MULTIFD_FLAG_DEVICE_STATE | MULTIFD_FLAG_SYNC, 16, true,
         "multifd: received SYNC device state packet"},
        {"empty", MULTIFD_FLAG_DEVICE_STATE, 0, true,
         "multifd: received empty device state packet"},
        {"unterminated", MULTIFD_FLAG_DEVICE_STATE, 16, false,
         "unterminated multifd device state idstr"},
        // No section takes device state: refused before the 4 GiB the peer
        // asks for are allocated.
        {"unknown section", MULTIFD_FLAG_DEVICE_STATE, 0xFFFFFFFF, true,
         "Unknown idstr nosuch or instance id 3 for load state buffer"},
    };
    // The flags go in as a separate argument in host order, as multifd_check_packet_hdr returns
    // them. The header inside the packet stays zero and plays no part in these cases.
    for (const Case &c : cases) {
        MultiFDPacketDeviceState_t d = {};
        if (c.terminated) {
            strcpy(d.idstr, "nosuch");
        } else {
            // Fills the whole array and leaves no room for a null. Such an idstr is refused,
            // whereas a RAM block name of full length is cut short and looked up.
            memset(d.idstr, 'x', sizeof(d.idstr));
        }
        d.instance_id = cpu_to_be32(3);
        d.next_packet_size = cpu_to_be32(c.size);
        Error *err = nullptr;
        EXPECT_FALSE(multifd_check_device_state(&d, c.flags, &err)) << c.name;
        EXPECT_EQ(error_text(err), c.text) << c.name;
    }
}

// ---- Jobs ----

struct Job {
    RAMBlock *block;
    // A copy of the offsets, so the job can be compared after its slot has gone to the taken list.
    std::vector<ram_addr_t> offsets;
};

TEST(MultifdQueueTest, JobsOfOneBlockUpTo128Pages)
{
    std::vector<Job> jobs;
    // The slots the "channel" took.
    std::vector<std::unique_ptr<MultiFDPages_t>> taken;
    // The callback stands in for a channel. It gets the queue's slot pointer by reference, and
    // must leave an empty slot there, since the queue goes on filling whatever the pointer names
    // after the call.
    MultiFDPageQueue q([&](MultiFDPages_t *&pages) {
        // Only the first num entries of the offset array belong to the job.
        jobs.push_back({pages->block, {pages->offset, pages->offset + pages->num}});
        // The channel's empty slot comes back in place of the full one.
        taken.emplace_back(pages);
        pages = new MultiFDPages_t;
        return true;
    });
    RAMBlock a, b;
    // Pages 0 to 127 fill one job; page 128 no longer fits and starts a second one, which goes out
    // only with the flush.
    for (ram_addr_t i = 0; i < 129; i++) {
        ASSERT_TRUE(q.queue(&a, i * TARGET_PAGE_SIZE));
    }
    ASSERT_TRUE(q.flush());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].offsets.size(), 128u);
    EXPECT_EQ(jobs[0].offsets[127], 127 * TARGET_PAGE_SIZE);
    EXPECT_EQ(jobs[1].offsets, std::vector<ram_addr_t>{128 * TARGET_PAGE_SIZE});

    jobs.clear();
    // The blocks alternate a, b, a, b. A job holds pages of one block only, so each change of
    // block sends the single page before it, and the flush sends the fourth.
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(q.queue(i % 2 ? &b : &a, ram_addr_t(i) * TARGET_PAGE_SIZE));
    }
    ASSERT_TRUE(q.flush());
    ASSERT_EQ(jobs.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(jobs[i].block, i % 2 ? &b : &a);
        EXPECT_EQ(jobs[i].offsets.size(), 1u);
    }
    // With nothing queued, flush succeeds without calling the callback, so the number of jobs
    // stays at 4.
    EXPECT_TRUE(q.flush()) << "an empty queue sends nothing";
    EXPECT_EQ(jobs.size(), 4u);
}

TEST(MultifdQueueTest, FailedSendIsReported)
{
    // Refuses every job and leaves the slot where it is.
    MultiFDPageQueue q([](MultiFDPages_t *&) { return false; });
    RAMBlock a, b;
    // The first page is only stored, so the failing callback has not been called yet. The page of
    // another block then forces the first job out, and queue() passes the failure on.
    EXPECT_TRUE(q.queue(&a, 0));
    EXPECT_FALSE(q.queue(&b, 0));
}

TEST(MultifdQueueTest, ZeroPagesPartitionedLast)
{
    std::vector<uint8_t> mem(8 * TARGET_PAGE_SIZE, 0);
    MultiFDPages_t pages;
    pages.num = 8;
    for (uint32_t i = 0; i < 8; i++) {
        pages.offset[i] = i * TARGET_PAGE_SIZE;
    }
    // Pages 1, 4 and 6 hold data; page 7 holds data but is known to be
    // unbacked (never read, counted zero).
    for (int i : {1, 4, 6, 7}) {
        // The data byte lies 100 bytes into the page, so looking at the first bytes alone would
        // take the page for zero.
        mem[size_t(i) * TARGET_PAGE_SIZE + 100] = 1;
    }
    // Bit 7 of the first word marks entry 7 of the job, which here is also page 7.
    pages.known_zero[0] = 1ULL << 7;
    multifd_zero_page_partition(&pages, mem.data());
    // The partition reorders the offsets in place: the entries before normal_num are normal pages,
    // here 3, and the rest up to num are zero pages, here 5.
    ASSERT_EQ(pages.normal_num, 3u);
    std::vector<ram_addr_t> normal(pages.offset, pages.offset + 3);
    // Both halves are sorted before comparing, because the test fixes which pages are in each half
    // but not their order.
    std::sort(normal.begin(), normal.end());
    EXPECT_EQ(normal, (std::vector<ram_addr_t>{1 * TARGET_PAGE_SIZE, 4 * TARGET_PAGE_SIZE,
                                               6 * TARGET_PAGE_SIZE}));
    std::vector<ram_addr_t> zero(pages.offset + 3, pages.offset + 8);
    std::sort(zero.begin(), zero.end());
    EXPECT_EQ(zero, (std::vector<ram_addr_t>{0, 2 * TARGET_PAGE_SIZE, 3 * TARGET_PAGE_SIZE,
                                             5 * TARGET_PAGE_SIZE, 7 * TARGET_PAGE_SIZE}));

    // 128 zero pages: a packet with no normal page and no payload.
    std::vector<uint8_t> zeros(128 * TARGET_PAGE_SIZE, 0);
    MultiFDPages_t all;
    all.num = 128;
    for (uint32_t i = 0; i < 128; i++) {
        all.offset[i] = i * TARGET_PAGE_SIZE;
    }
    multifd_zero_page_partition(&all, zeros.data());
    EXPECT_EQ(all.normal_num, 0u);
}

} // namespace

// ---- Receive channels over socket pairs ----

#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "migration/channel.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/yank_functions.h"
#include "system/system.h"
#include "util/module.h"
#include "util/yank.h"
#include "zom/object.h"

#include "migration-object.h"

#include "test-util.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// Runs the real receive side for two channels, with the test as the sending peer. SetUp puts the
// shared migration state in order, attach() connects a channel and sends its first message, and a
// test then writes packets to the peer's descriptor. What the channels make of them shows in
// multifd_recv_failed(), wait_error() and multifd_recv_sync_main().
class MultifdChannelTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_migration_object();
        // SetUp runs for each test, but the static initialiser lets the module init calls run once
        // per process.
        static bool methods = [] {
            module_call_init(MODULE_INIT_MIGRATION);
            return true;
        }();
        (void)methods;
        MigrationState *s = migrate_get_current();
        s->capabilities[MIGRATION_CAPABILITY_MULTIFD] = true;
        // With two channels the valid ids are 0 and 1.
        s->parameters.multifd_channels = 2;
        s->parameters.multifd_compression = MULTIFD_COMPRESSION_NONE;
        // The migration state outlives a single test, so an error recorded by an earlier one has
        // to go, or wait_error() would return it at once.
        migrate_error_free(s);
        MigrationIncomingState *mis = migration_incoming_get_current();
        // An earlier test may have left the state at FAILED. Giving the current state as the
        // expected old one makes the change to SETUP work from wherever it stands.
        migrate_set_state(&mis->state, mis->state, MIGRATION_STATUS_SETUP);
        // Must come before any channel is attached, because the channels register their yank
        // functions with this instance.
        ASSERT_TRUE(yank_register_instance(migration_yank_instance(), nullptr));
        Error *err = nullptr;
        ASSERT_EQ(multifd_recv_setup(&err), 0) << error_text(err);
    }
    void TearDown() override
    {
        // The receive side is shut down first, while the peers are still open. The yank instance
        // goes after it, once the channels registered with it are finished.
        multifd_recv_cleanup();
        for (int fd : peers_) {
            close(fd);
        }
        yank_unregister_instance(migration_yank_instance());
        MigrationState *s = migrate_get_current();
        s->capabilities[MIGRATION_CAPABILITY_MULTIFD] = false;
        migrate_error_free(s);
    }
    // A connected channel as classification hands it over: registered for
    // yank.  Its peer's descriptor in *PEER.
    ZIOChannel *channel(int *peer)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[0], nullptr);
        peers_.push_back(fds[1]);
        *peer = fds[1];
        migration_ioc_register_yank(ZIO_CHANNEL(sioc));
        return ZIO_CHANNEL(sioc);
    }
    // Attaches a channel that announces ID; the error text or "".
    std::string attach(uint8_t id, int *peer, ZIOChannel **iocp = nullptr)
    {
        ZIOChannel *ioc = channel(peer);
        MultiFDInit_t msg;
        multifd_fill_init(&msg, id, zuvo_uuid.data);
        // Written before the channel is handed over: the test uses a single thread for both ends,
        // so the message must already lie in the socket when the receive side reads it.
        EXPECT_EQ(write(*peer, &msg, sizeof(msg)), ssize_t(sizeof(msg)));
        Error *err = nullptr;
        bool ok = multifd_recv_new_channel(ioc, &err);
        // A refused channel is not taken over, so its yank registration has to be undone here.
        if (!ok) {
            migration_ioc_unregister_yank(ioc);
        }
        // Drops the fixture's own reference. A pointer passed out through iocp is therefore only
        // borrowed.
        object_unref(OBJECT(ioc));
        if (iocp) {
            *iocp = ioc;
        }
        // An error must be set exactly when the call fails. This is compared before error_text
        // frees the error.
        EXPECT_EQ(ok, err == nullptr);
        return error_text(err);
    }
    // The migration's error once one is recorded (within 5 s), or "".
    static std::string wait_error()
    {
        MigrationState *s = migrate_get_current();
        // Polls because the channels record their errors from their own threads: 500 rounds of 10
        // ms make the 5 seconds.
        for (int i = 0; i < 500 && !migrate_has_error(s); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return error_text(migrate_get_error(s));
    }
    static void send_all(int fd, const void *p, size_t n)
    {
        // A short write counts as a failure. ASSERT_EQ needs a function returning void, and it
        // leaves only this helper, not the test that called it.
        ASSERT_EQ(write(fd, p, n), ssize_t(n));
    }
    // The test's ends of the socket pairs, closed in TearDown. A test that closes them itself must
    // clear the list.
    std::vector<int> peers_;
};

TEST_F(MultifdChannelTest, SyncPacketsMeetTheLoader)
{
    int a, b;
    // The ids come from the first message and not from the order of arrival, so channel 1 may
    // connect before channel 0.
    ASSERT_EQ(attach(1, &a), "");
    EXPECT_FALSE(multifd_recv_all_channels_created());
    ASSERT_EQ(attach(0, &b), "");
    EXPECT_TRUE(multifd_recv_all_channels_created());
    // Two rounds: each channel's SYNC is answered by the loader's sync.
    for (uint64_t round = 0; round < 2; round++) {
        for (int fd : {a, b}) {
            MultiFDRamFields f;
            f.flags = MULTIFD_FLAG_SYNC;
            // Numbers the packets 0 and 1 in the first round, 2 and 3 in the second.
            f.packet_num = round * 2 + uint64_t(fd == b);
            MultiFDPacket_t pkt;
            multifd_ram_fill_packet(&pkt, f);
            send_all(fd, &pkt, sizeof(pkt));
        }
        // Waits until both channels have met their SYNC packet. Both packets were sent above, so
        // the wait can end although this same thread is the sender.
        multifd_recv_sync_main();
        EXPECT_FALSE(multifd_recv_failed());
    }
    // A clean close between packets is no error of the channel; a loader
    // that waits for a sync afterwards is not left waiting and learns
    // that the channel is gone.
    close(a);
    close(b);
    // Keeps TearDown from closing the same numbers again, which might by then belong to other
    // files.
    peers_.clear();
    // Leaves the channel threads time to notice the close before the absence of an error is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(migrate_has_error(migrate_get_current()));
    multifd_recv_sync_main();
    EXPECT_TRUE(multifd_recv_failed());
}

TEST_F(MultifdChannelTest, DuplicateIdIsRefused)
{
    int a, b;
    ASSERT_EQ(attach(0, &a), "");
    EXPECT_EQ(attach(0, &b), "multifd: received id '0' already setup'");
    // The refusal is both returned to the caller and recorded as the migration's error.
    EXPECT_EQ(wait_error(), "multifd: received id '0' already setup'");
    EXPECT_TRUE(multifd_recv_failed());
}

TEST_F(MultifdChannelTest, EndOfStreamAfterAHeader)
{
    int a;
    ASSERT_EQ(attach(1, &a), "");
    // A complete, valid header of 12 bytes with no flags, so the channel goes on to read the rest
    // of a RAM packet. The stream ending there is an error, unlike a close between two packets.
    MultiFDPacketHdr_t h = {cpu_to_be32(MULTIFD_MAGIC), cpu_to_be32(1), 0};
    send_all(a, &h, sizeof(h));
    // Ends only the sending direction; the descriptor stays open and TearDown closes it.
    shutdown(a, SHUT_WR);
    EXPECT_EQ(wait_error(), "multifd: unexpected EOF after packet header");
    MigrationIncomingState *mis = migration_incoming_get_current();
    // Loaded atomically because other threads change the state while the test runs.
    EXPECT_EQ(std::atomic_ref<MigrationStatus>(mis->state).load(), MIGRATION_STATUS_FAILED);
}

TEST_F(MultifdChannelTest, TheLoaderIsWokenOnFailure)
{
    // A bad packet on one channel while the loader waits at a sync point:
    // the loader wakes and sees the failure instead of waiting for ever.
    int a, b;
    ASSERT_EQ(attach(0, &a), "");
    ASSERT_EQ(attach(1, &b), "");
    MultiFDPacket_t pkt = {};
    pkt.hdr = {cpu_to_be32(MULTIFD_MAGIC), cpu_to_be32(1), 0};
    // The header passes its check, and the page count of 256 is what gets the packet refused.
    // Channel 1 sends nothing at all, so only the failure can end the wait below.
    pkt.pages_alloc = cpu_to_be32(256);
    send_all(a, &pkt, sizeof(pkt));
    multifd_recv_sync_main();
    EXPECT_TRUE(multifd_recv_failed());
    EXPECT_EQ(wait_error(), "multifd: received packet with 256 pages, expected 128");
}

// A mapped-ram file read by the receive channels: each its own opening of
// the file, numbered as it comes, no first message; ranges handed to idle
// channels land before the sync returns, and a read past the end fails the
// load with the channel's error.
class MultifdFileChannelTest : public MultifdChannelTest
{
  protected:
    void SetUp() override
    {
        // Set before the base SetUp, which calls multifd_recv_setup with the capabilities as they
        // are then.
        migrate_get_current()->capabilities[MIGRATION_CAPABILITY_MAPPED_RAM] = true;
        path_ = zuvo_test_tmpdir() + "/pages.bin";
        FILE *fp = fopen(path_.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        for (int i = 0; i < 64 * 1024; i++) {
            // Byte i of the file is the low byte of i * 7: byte 37 is 259 & 0xff = 3. The range
            // test computes the same value to check the memory.
            fputc(i * 7 & 0xff, fp);
        }
        fclose(fp);
        MultifdChannelTest::SetUp();
    }
    void TearDown() override
    {
        // The channels are stopped first, while the capability is still set and the file still
        // exists.
        MultifdChannelTest::TearDown();
        migrate_get_current()->capabilities[MIGRATION_CAPABILITY_MAPPED_RAM] = false;
        unlink(path_.c_str());
    }
    std::string attach_file()
    {
        ZIOChannelFile *c = zio_channel_file_new_path(path_.c_str(), O_RDONLY, 0, &error_abort);
        migration_ioc_register_yank(ZIO_CHANNEL(c));
        Error *err = nullptr;
        bool ok = multifd_recv_new_channel(ZIO_CHANNEL(c), &err);
        if (!ok) {
            migration_ioc_unregister_yank(ZIO_CHANNEL(c));
        }
        object_unref(OBJECT(c));
        return error_text(err);
    }
    bool read_range(uint8_t *to, size_t size, uint64_t at)
    {
        // Fills in the pending request, which multifd_recv then hands to an idle channel. A true
        // result means only that the range was handed over; whether the read worked shows after
        // multifd_recv_sync_main.
        MultiFDRecvData *d = multifd_get_recv_data();
        d->opaque = to;
        d->size = size;
        d->file_offset = at;
        return multifd_recv();
    }
    std::string path_;
};

TEST_F(MultifdFileChannelTest, RangesLandBeforeTheSyncReturns)
{
    ASSERT_EQ(attach_file(), "");
    ASSERT_EQ(attach_file(), "");
    EXPECT_TRUE(multifd_recv_all_channels_created());
    std::vector<uint8_t> mem(64 * 1024, 0xEE);
    // More ranges than channels: each waits for an idle one.
    for (uint64_t at = 0; at < mem.size(); at += 4096) {
        ASSERT_TRUE(read_range(mem.data() + at, 4096, at));
    }
    // The memory may be compared only after this, since until then the channels can still be
    // writing to it.
    multifd_recv_sync_main();
    ASSERT_FALSE(multifd_recv_failed());
    for (size_t i = 0; i < mem.size(); i++) {
        ASSERT_EQ(mem[i], uint8_t(i * 7)) << i;
    }
    // One channel more than set up is refused, and the load fails.
    EXPECT_EQ(attach_file(), "failed to receive packet via multifd channel 2: multifd: received "
                             "channel id 2 exceeds channel count 2");
    EXPECT_TRUE(multifd_recv_failed());
}

TEST_F(MultifdFileChannelTest, AReadPastTheEndFailsTheLoad)
{
    ASSERT_EQ(attach_file(), "");
    ASSERT_EQ(attach_file(), "");
    std::vector<uint8_t> mem(8192);
    // Starts 4096 bytes before the end of the 64 KiB file and asks for 8192, so the second half
    // does not exist. The hand-off still succeeds, and the failure comes up at the sync.
    ASSERT_TRUE(read_range(mem.data(), 8192, 64 * 1024 - 4096));
    multifd_recv_sync_main();
    EXPECT_TRUE(multifd_recv_failed());
    std::string err = wait_error();
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(err.rfind("multifd recv (", 0), 0u) << err;
    EXPECT_NE(err.find("end-of-file"), std::string::npos) << err;
    EXPECT_FALSE(read_range(mem.data(), 4096, 0)) << "no hand-off once the channels failed";
}

// The pages of a job go to their offsets in the block's page area; pages
// next to each other in memory go as one write, and an address outside the
// block is refused before anything is written.
TEST(MultifdFileWriteTest, PagesGoToTheirOffsets)
{
    std::string path = zuvo_test_tmpdir() + "/area.bin";
    ZIOChannelFile *c =
        zio_channel_file_new_path(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600, &error_abort);
    std::vector<uint8_t> host(8 * 4096);
    for (size_t i = 0; i < host.size(); i++) {
        // Page n is filled with n + 1, so no page holds zeros and a written page can be told from
        // a gap in the file.
        host[i] = uint8_t(i / 4096 + 1);
    }
    RAMBlock rb;
    rb.host = host.data();
    rb.used_length = host.size();
    rb.pages_offset = 0x100000;
    snprintf(rb.idstr, sizeof(rb.idstr), "blk");
    // Pages 1 and 2 touch in memory, page 6 stands alone.
    struct iovec iov[3] = {{host.data() + 1 * 4096, 4096},
                           {host.data() + 2 * 4096, 4096},
                           {host.data() + 6 * 4096, 4096}};
    ASSERT_EQ(file_write_ramblock_iov(ZIO_CHANNEL(c), iov, 3, &rb, &error_abort), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file ends with page 6, at 7 * 4096 bytes into the page area that starts at 0x100000.
    EXPECT_EQ(uint64_t(st.st_size), 0x100000u + 7 * 4096);
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    for (int pg = 0; pg < 7; pg++) {
        fseek(fp, long(0x100000 + pg * 4096), SEEK_SET);
        // Pages 1, 2 and 6 read back as 2, 3 and 7. The pages in between were never written and
        // read as 0.
        int want = pg == 1 || pg == 2 || pg == 6 ? pg + 1 : 0;
        EXPECT_EQ(fgetc(fp), want) << "page " << pg;
    }
    fclose(fp);
    // Begins right after the last byte of the block: 8 * 4096 = 32768, the hex 8000 in the error
    // text.
    struct iovec out = {host.data() + host.size(), 4096};
    Error *err = nullptr;
    EXPECT_EQ(file_write_ramblock_iov(ZIO_CHANNEL(c), &out, 1, &rb, &err), -1);
    EXPECT_EQ(error_text(err), "offset 8000outside of ramblock blk range");
    // A page written at that offset would have made the file 9 * 4096 bytes past the area's start,
    // so the unchanged size shows that the refusal came first.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 0x100000u + 7 * 4096) << "nothing written";
    object_unref(OBJECT(c));
    unlink(path.c_str());
}

} // namespace
