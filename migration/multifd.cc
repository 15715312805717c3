// Multifd channels: the initial channel message and the packets, the job
// hand-off between the migration thread and the channel threads, the page
// payload (plain, zlib or zstd) and the synchronisation with the main
// stream.
#include "util/osdep.h"
#include "migration/multifd.h"
#include "migration/channel.h"
#include "migration/migration.h"
#include "migration/migration-stats.h"
#include "migration/misc.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/zuvo-file.h"
#include "io/channel-socket.h"
#include "io/channel.h"
#include "io/task.h"
#include "migration/yank_functions.h"
#include "system/system.h"
#include "util/bitops.h"
#include "util/buffer.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/lockable.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/thread-pool.h"
#include "util/uuid.h"
#include "zom/object.h"
#include "trace/trace-migration.h"

#include <atomic>
#include <utility>
#include <zlib.h>
#include <zstd.h>

// ---- Packets ----------------------------------------------------------------------------------

void multifd_fill_init(MultiFDInit_t *msg, uint8_t id, const unsigned char uuid[16])
{
    // The message goes to the peer as raw bytes, so whatever is not set below must leave as zero
    // rather than as what the caller's uninitialised local held.
    memset(msg, 0, sizeof(*msg));
    msg->magic = cpu_to_be32(MULTIFD_MAGIC);
    msg->version = cpu_to_be32(MULTIFD_VERSION);
    memcpy(msg->uuid, uuid, sizeof(msg->uuid));
    msg->id = id;
}

// Validates a channel's first message and returns the channel id, or -1 with errp set.
// multifd_recv_new_channel uses the result directly as an index into its params array, so the
// range test on the id is as necessary as the identity tests before it.
int multifd_check_init(const MultiFDInit_t *msg, const unsigned char uuid[16], unsigned channels,
                       Error **errp)
{
    uint32_t magic = be32_to_cpu(msg->magic);
    if (magic != MULTIFD_MAGIC) {
        error_setg(errp, "multifd: received packet magic %x expected %x", magic, MULTIFD_MAGIC);
        return -1;
    }
    uint32_t version = be32_to_cpu(msg->version);
    if (version != MULTIFD_VERSION) {
        error_setg(errp, "multifd: received packet version %u expected %u", version,
                   MULTIFD_VERSION);
        return -1;
    }
    if (memcmp(msg->uuid, uuid, sizeof(msg->uuid))) {
        // The bytes are copied into ZuvoUUID objects because the formatter works on that type, not
        // on a bare array; g_autofree releases both strings when the function returns.
        ZuvoUUID got, want;
        memcpy(got.data, msg->uuid, sizeof(got.data));
        memcpy(want.data, uuid, sizeof(want.data));
        g_autofree char *got_s = zuvo_uuid_unparse_strdup(&got);
        g_autofree char *want_s = zuvo_uuid_unparse_strdup(&want);
        error_setg(errp, "multifd: received uuid '%s' and expected uuid '%s' for channel %hhd",
                   got_s, want_s, (signed char)msg->id);
        return -1;
    }
    // Ids count from zero: with 4 channels, ids 0 to 3 pass and 4 is refused.
    if (msg->id >= channels) {
        error_setg(errp, "multifd: received channel id %u exceeds channel count %u", msg->id,
                   channels);
        return -1;
    }
    return msg->id;
}

// Checks the header that RAM and device-state packets share. The receiving thread calls this
// before it knows which kind it has, because the flags decide how many more bytes to read. On
// failure *flags is left unwritten.
bool multifd_check_packet_hdr(const MultiFDPacketHdr_t *hdr, uint32_t *flags, Error **errp)
{
    uint32_t magic = be32_to_cpu(hdr->magic);
    if (magic != MULTIFD_MAGIC) {
        error_setg(errp, "multifd: received packet magic %x, expected %x", magic, MULTIFD_MAGIC);
        return false;
    }
    uint32_t version = be32_to_cpu(hdr->version);
    if (version != MULTIFD_VERSION) {
        error_setg(errp, "multifd: received packet version %u, expected %u", version,
                   MULTIFD_VERSION);
        return false;
    }
    *flags = be32_to_cpu(hdr->flags);
    return true;
}

// Builds a RAM or SYNC packet in network byte order. The packet buffer is reused for one job after
// another, so it is cleared first; otherwise a shorter job would carry offsets and a block name
// from an earlier one.
void multifd_ram_fill_packet(MultiFDPacket_t *packet, const MultiFDRamFields &f)
{
    memset(packet, 0, sizeof(*packet));
    packet->hdr.magic = cpu_to_be32(MULTIFD_MAGIC);
    packet->hdr.version = cpu_to_be32(MULTIFD_VERSION);
    packet->hdr.flags = cpu_to_be32(f.flags);
    packet->next_packet_size = cpu_to_be32(f.next_packet_size);
    packet->packet_num = cpu_to_be64(f.packet_num);
    // A SYNC packet names no pages: its counts and block name stay zero from the memset, and
    // multifd_ram_unfill_packet takes that as a packet without a block.
    if (f.flags & MULTIFD_FLAG_SYNC) {
        return;
    }
    packet->pages_alloc = cpu_to_be32(MULTIFD_PAGE_COUNT);
    packet->normal_pages = cpu_to_be32(f.normal_num);
    // Pages must already be partitioned, normal ones first. With num 10 and normal_num 7 the
    // packet says 7 normal and 3 zero pages, offsets 0 to 6 are the normal ones and 7 to 9 the
    // zero ones.
    packet->zero_pages = cpu_to_be32(f.num - f.normal_num);
    if (f.block) {
        g_strlcpy(packet->ramblock, f.block->idstr, sizeof(packet->ramblock));
    }
    for (uint32_t i = 0; i < f.num && i < MULTIFD_PAGE_COUNT; i++) {
        packet->offset[i] = cpu_to_be64(f.offset[i]);
    }
}

// Turns a received packet into page lists and returns 0, or -1 with errp set. Nothing the peer
// sent is used as a count, a name or an offset before it has been checked. The packet is not const
// because the block name is terminated in place.
int multifd_ram_unfill_packet(MultiFDPacket_t *packet, MultiFDRecvPages *out,
                              RAMBlock *(*find)(const char *idstr), Error **errp)
{
    uint32_t pages_alloc = be32_to_cpu(packet->pages_alloc);
    // pages_alloc bounds both counts below, so this test is what keeps the later loop inside the
    // offset, normal and zero arrays.
    if (pages_alloc > MULTIFD_PAGE_COUNT) {
        error_setg(errp, "multifd: received packet with %u pages, expected %u", pages_alloc,
                   MULTIFD_PAGE_COUNT);
        return -1;
    }
    out->normal_num = be32_to_cpu(packet->normal_pages);
    if (out->normal_num > pages_alloc) {
        error_setg(errp,
                   "multifd: received packet with %u non-zero pages, which exceeds maximum "
                   "expected pages %u",
                   out->normal_num, pages_alloc);
        return -1;
    }
    out->zero_num = be32_to_cpu(packet->zero_pages);
    // The subtraction cannot wrap, since normal_num was just found to be at most pages_alloc. With
    // pages_alloc 128 and 100 normal pages, at most 28 zero pages are accepted. Adding the two
    // received counts instead could overflow 32 bits.
    if (out->zero_num > pages_alloc - out->normal_num) {
        error_setg(errp, "multifd: received packet with %u zero pages, expected maximum %u",
                   out->zero_num, pages_alloc - out->normal_num);
        return -1;
    }
    out->next_packet_size = be32_to_cpu(packet->next_packet_size);
    out->packet_num = be64_to_cpu(packet->packet_num);
    out->block = nullptr;
    // A packet without pages succeeds with a null block, and so needs no block name.
    // next_packet_size is already filled in, because the receiving thread still has to refuse a
    // payload announced by such a packet.
    if (out->normal_num == 0 && out->zero_num == 0) {
        return 0;
    }
    // The name came off the wire and may fill the whole array, while the lookup needs a terminated
    // string.
    packet->ramblock[sizeof(packet->ramblock) - 1] = 0;
    RAMBlock *block = find(packet->ramblock);
    if (!block || !block->host) {
        error_setg(errp, "multifd: unknown ram block %s", packet->ramblock);
        return -1;
    }
    // The last page a packet may name starts one page before the end.
    for (uint32_t i = 0; i < out->normal_num + out->zero_num; i++) {
        uint64_t offset = be64_to_cpu(packet->offset[i]);
        // The first test protects the unsigned subtraction in the second, which would wrap to a
        // huge limit for a block shorter than a page. For a used_length of 0x3000 and 0x1000-byte
        // pages, offset 0x2000 passes and 0x2001 does not.
        if (block->used_length < TARGET_PAGE_SIZE ||
            offset > block->used_length - TARGET_PAGE_SIZE) {
            error_setg(errp, "multifd: offset too long %llu (max %llx)", (unsigned long long)offset,
                       (unsigned long long)block->used_length);
            return -1;
        }
        // The single offset array is split by position: with 7 normal pages, entry 9 becomes
        // zero[2].
        if (i < out->normal_num) {
            out->normal[i] = offset;
        } else {
            out->zero[i - out->normal_num] = offset;
        }
    }
    // The block is set only after each offset has passed, so a packet refused for its offsets
    // leaves it null.
    out->block = block;
    out->host = block->host;
    // Runs after block and host are set, since the COLO hook reads the block and then redirects
    // host to the cache. multifd_recv_zero_page_process later recognises the cache by host
    // differing from block->host.
    if (migration_object_exists() && migrate_colo()) {
        multifd_colo_prepare_recv(out);
    }
    return 0;
}

// Checks a device-state header that has been read in full. The flags arrive already in host order
// from multifd_check_packet_hdr, while the header's own fields are still big-endian here.
bool multifd_check_device_state(const MultiFDPacketDeviceState_t *hdr, uint32_t flags, Error **errp)
{
    // A malformed packet is refused before anything acts on it.
    if (flags & MULTIFD_FLAG_SYNC) {
        error_setg(errp, "multifd: received SYNC device state packet");
        return false;
    }
    // A size of zero has to stop here: g_try_malloc returns null for zero bytes, which
    // multifd_recv_device_state would report as being out of memory.
    if (be32_to_cpu(hdr->next_packet_size) == 0) {
        error_setg(errp, "multifd: received empty device state packet");
        return false;
    }
    // Unlike the RAM block name, an unterminated idstr is refused rather than cut, so the section
    // lookup never works with a shortened name.
    if (hdr->idstr[sizeof(hdr->idstr) - 1] != 0) {
        error_setg(errp, "unterminated multifd device state idstr");
        return false;
    }
    // The section must take the buffer before the peer's size is allocated.
    return zuvo_loadvm_state_buffer_accepted(hdr->idstr, be32_to_cpu(hdr->instance_id), errp);
}

// ---- Queueing pages ---------------------------------------------------------------------------

MultiFDPageQueue::MultiFDPageQueue(Send send) : send_(std::move(send)), pages_(new MultiFDPages_t)
{
}

// Pages still queued are dropped, not sent; a caller that needs them on the wire calls flush
// first. The slot freed is the one the queue holds now, which need not be the one it was built
// with.
MultiFDPageQueue::~MultiFDPageQueue()
{
    delete pages_;
}

// Adds one page to the current slot and sends the slot first if it is full or belongs to another
// block. The loop runs at most twice, as a successful flush leaves an empty slot that takes the
// page. A full slot is not sent at once: it waits for the next page or for flush. On false the
// page was not queued.
bool MultiFDPageQueue::queue(RAMBlock *block, ram_addr_t offset, bool known_zero)
{
    for (;;) {
        MultiFDPages_t *p = pages_;
        // An empty slot may have come back from a channel with the block and known_zero bits of an
        // earlier job; only its count was cleared. Resetting it here keeps those bits from marking
        // new pages as zero.
        if (p->num == 0) {
            *p = MultiFDPages_t{};
            p->block = block;
        }
        if (p->block == block && p->num < MULTIFD_PAGE_COUNT) {
            // One bit per page, 64 to a word: page 70 is bit 6 of word 1. The bit must be set
            // before num advances, because num is the index of the page being added.
            if (known_zero) {
                p->known_zero[p->num / 64] |= 1ULL << (p->num % 64);
            }
            p->offset[p->num++] = offset;
            return true;
        }
        if (!flush()) {
            return false;
        }
    }
}

// Sends the pages gathered so far; an empty queue counts as success and sends nothing. After a
// failure the pages are still in the queue.
bool MultiFDPageQueue::flush()
{
    if (pages_->num == 0) {
        return true;
    }
    // send_ takes pages_ by reference and on success leaves a different slot in it, so any pointer
    // to the old slot taken before this call now refers to pages a channel may be working on.
    if (!send_(pages_)) {
        return false;
    }
    // The slot given back is empty.
    pages_->num = 0;
    return true;
}

namespace
{

// The shift binds tighter than the mask, so this picks bit i % 64 out of word i / 64.
bool known_zero(const MultiFDPages_t *p, uint32_t i)
{
    return p->known_zero[i / 64] >> (i % 64) & 1;
}

// Exchanges two pages together with their known-zero marks. If the marks are equal there is
// nothing to move; if they differ, flipping both bits swaps them. With a equal to b this changes
// nothing, a case multifd_zero_page_partition does reach.
void swap_pages(MultiFDPages_t *p, uint32_t a, uint32_t b)
{
    std::swap(p->offset[a], p->offset[b]);
    bool za = known_zero(p, a), zb = known_zero(p, b);
    if (za != zb) {
        p->known_zero[a / 64] ^= 1ULL << (a % 64);
        p->known_zero[b / 64] ^= 1ULL << (b % 64);
    }
}

} // namespace

// Reorders the pages in place so that normal ones come first, and sets normal_num to their count.
// For N0 Z1 N2 Z3, Z1 is swapped with Z3, then Z3 with N2, giving N0 N2 Z3 Z1 and normal_num 2.
// The order within each group is not kept, which is harmless because each entry carries its own
// offset.
void multifd_zero_page_partition(MultiFDPages_t *pages, const uint8_t *host)
{
    if (pages->num == 0) {
        pages->normal_num = 0;
        return;
    }
    uint32_t i = 0;
    // Signed, because j ends at -1 when the whole slot is zero; an unsigned index would wrap and
    // the loop would run past the array.
    int64_t j = int64_t(pages->num) - 1;
    while (int64_t(i) <= j) {
        // A page the host never backed reads as zero and is not read.
        if (known_zero(pages, i) || buffer_is_zero_ool(host + pages->offset[i], TARGET_PAGE_SIZE)) {
            // i stays where it is after a swap: the page just brought in from position j has not
            // been looked at yet.
            swap_pages(pages, i, uint32_t(j));
            j--;
        } else {
            i++;
        }
    }
    pages->normal_num = i;
}

// ---- Channels -------------------------------------------------------------------------------

namespace
{

// These values only describe a slot in memory. On the wire the kind of packet is told by
// MULTIFD_FLAG_DEVICE_STATE.
enum MultiFDPayloadType {
    MULTIFD_PAYLOAD_NONE = 0,
    MULTIFD_PAYLOAD_RAM = 1,
    MULTIFD_PAYLOAD_DEVICE_STATE = 2
};
// LOCAL waits until the channels have written what they were given; ALL also makes each channel
// send a SYNC packet, so the destination can line up with the same point.
enum MultiFDSyncReq { MULTIFD_SYNC_NONE = 0, MULTIFD_SYNC_LOCAL = 1, MULTIFD_SYNC_ALL = 2 };

// One buffer of a section's device state.
struct MultiFDDeviceState_t {
    // idstr and buf belong to the slot and must come from GLib's allocator, as
    // multifd_send_data_clear_device_state releases them with g_free.
    char *idstr = nullptr;
    uint32_t instance_id = 0;
    char *buf = nullptr;
    size_t buf_len = 0;
};

// A job slot: pages of one block, or one device-state buffer; empty with
// type NONE.  Slots are swapped between the producers and the channels,
// never copied; the pages are the page queue's own slot, swapped in turn.
struct MultiFDSendData {
    MultiFDPayloadType type = MULTIFD_PAYLOAD_NONE;
    // Stays allocated whatever the type is, so a slot can carry device state in one job and pages
    // in the next without allocating.
    MultiFDPages_t *ram = nullptr;
    MultiFDDeviceState_t device_state;
};

MultiFDSendData *multifd_send_data_alloc()
{
    auto *d = new MultiFDSendData;
    d->ram = new MultiFDPages_t;
    return d;
}

// Resets the fields after freeing them, so clearing the same slot twice only frees null pointers.
void multifd_send_data_clear_device_state(MultiFDDeviceState_t *device_state)
{
    g_free(device_state->idstr);
    g_free(device_state->buf);
    *device_state = MultiFDDeviceState_t{};
}

// Makes a slot reusable after a job or a failed hand-off. The page array is kept and just marked
// empty, while a device-state buffer is freed. A slot must pass through here before it is handed
// back, as multifd_send asserts that an idle channel's slot has type NONE.
void multifd_send_data_clear(MultiFDSendData *data)
{
    if (data->type == MULTIFD_PAYLOAD_DEVICE_STATE) {
        multifd_send_data_clear_device_state(&data->device_state);
    }
    data->ram->num = 0;
    data->type = MULTIFD_PAYLOAD_NONE;
}

// Accepts null, which multifd_ram_save_cleanup passes when RAM saving was never set up.
void multifd_send_data_free(MultiFDSendData *data)
{
    if (data) {
        multifd_send_data_clear(data);
        delete data->ram;
        delete data;
    }
}

// One sending channel. While pending_job is true, the slot, vector, packet and flags belong to the
// channel's thread; while it is false, multifd_send may swap the slot. For mapped-ram both packet
// pointers stay null.
struct MultiFDSendParams {
    uint8_t id = 0;
    char *name = nullptr;
    ZuvoThread thread = {};
    // Tells multifd_send_shutdown whether there is a thread to join, as a channel whose connection
    // failed never gets one.
    bool thread_created = false;
    ZIOChannel *c = nullptr;
    uint32_t packet_len = 0;
    int write_flags = 0;
    // Posted once for each job, once for each sync request and once when the channels are told to
    // stop, so a wake alone does not say which of these it is.
    ZuvoSemaphore sem = {};
    // Posted by the channel's thread when it has answered a sync request, and again when it ends,
    // so that a waiting migration thread is not left behind.
    ZuvoSemaphore sem_sync = {};
    uint32_t flags = 0;
    // The hand-over flag of the slot: stored with release by whoever gives the slot away and
    // loaded with acquire by whoever takes it, which makes the slot's contents visible along with
    // the flag.
    std::atomic<bool> pending_job{false};
    std::atomic<int> pending_sync{MULTIFD_SYNC_NONE};
    MultiFDSendData *data = nullptr;
    MultiFDPacket_t *packet = nullptr;
    MultiFDPacketDeviceState_t *packet_device_state = nullptr;
    // The number of payload bytes after the packet. The packet can only be filled once the method
    // has computed it.
    uint32_t next_packet_size = 0;
    uint64_t packets_sent = 0;
    // Allocated by send_setup. Shutdown reads a non-null pointer as the sign that setup succeeded
    // and send_cleanup is due.
    struct iovec *iov = nullptr;
    uint32_t iovs_num = 0;
    void *compress_data = nullptr;
};

// One receiving channel. Its thread owns the packet buffers and page lists; the loading side looks
// at packet_num under the mutex, at the atomics, and in mapped-ram mode at the slot while
// pending_job is false.
struct MultiFDRecvParams {
    uint8_t id = 0;
    char *name = nullptr;
    ZuvoThread thread = {};
    bool thread_created = false;
    ZIOChannel *c = nullptr;
    uint32_t packet_len = 0;
    // Holds the channel's thread after a SYNC packet until multifd_recv_sync_main has seen the
    // SYNC of each channel.
    ZuvoSemaphore sem_sync = {};
    ZuvoMutex mutex = {};
    uint32_t flags = 0;
    uint64_t packet_num = 0;
    MultiFDPacket_t *packet = nullptr;
    MultiFDPacketDeviceState_t *packet_dev_state = nullptr;
    uint64_t packets_recved = 0;
    // The peer closed the channel between packets.
    std::atomic<bool> ended{false};
    // SYNC packets received.
    std::atomic<uint64_t> syncs{0};
    MultiFDRecvPages *pages = nullptr;
    struct iovec *iov = nullptr;
    void *compress_data = nullptr;
    // Mapped-ram: a range of the file to read, handed over through the
    // slot (swapped with the migration thread's, never copied); SEM is
    // posted for each job and for each sync request (no job pending).
    ZuvoSemaphore sem = {};
    std::atomic<bool> pending_job{false};
    MultiFDRecvData *data = nullptr;
};

// What a compression method supplies. The int functions return 0 on success and set errp
// otherwise. send_prepare builds the vector and, except for a file, the packet. recv must consume
// the whole payload, or the next header would be read from the middle of it. recv_cleanup also
// runs for channels whose setup failed, so it has to cope with nothing having been allocated.
struct MultiFDMethods {
    int (*send_setup)(MultiFDSendParams *p, Error **errp);
    void (*send_cleanup)(MultiFDSendParams *p);
    int (*send_prepare)(MultiFDSendParams *p, Error **errp);
    int (*recv_setup)(MultiFDRecvParams *p, Error **errp);
    void (*recv_cleanup)(MultiFDRecvParams *p);
    int (*recv)(MultiFDRecvParams *p, Error **errp);
};

// State shared by the sending channels and their producers. It exists from multifd_send_setup to
// multifd_send_shutdown, and once exiting becomes 1 it stays so for the life of the object.
struct MultiFDSendState {
    MultiFDSendParams *params = nullptr;
    int count = 0;
    // Serialises multifd_send between the migration thread and the device-state save threads; it
    // also covers next_send_channel and the scan for an idle channel.
    ZuvoMutex multifd_send_mutex = {};
    std::atomic<uint64_t> packet_num{0};
    // Receives one post for each socket channel attempted, whether it connected or failed, so
    // setup can wait for a fixed number of posts.
    ZuvoSemaphore channels_created = {};
    // Counts channels that are waiting for work. A channel posts it each time it returns to its
    // wait, and both multifd_send and a sync take posts back; the balance has to be kept by any
    // new code that wakes a channel.
    ZuvoSemaphore channels_ready = {};
    std::atomic<int> exiting{0};
    const MultiFDMethods *ops = nullptr;
};

struct MultiFDRecvState {
    MultiFDRecvParams *params = nullptr;
    int channels = 0;
    // Channels that have arrived so far. For a mapped-ram file it doubles as the id of the next
    // one.
    std::atomic<int> count{0};
    ZuvoSemaphore sem_sync = {};
    uint64_t packet_num = 0;
    std::atomic<int> exiting{0};
    const MultiFDMethods *ops = nullptr;
    // Sync points the loader reached, and whether one passed without a
    // channel's SYNC (the channel had ended).
    uint64_t sync_round = 0;
    std::atomic<bool> sync_missed{false};
    // Mapped-ram: the migration thread's spare slot, and a post for each
    // channel that is idle.
    MultiFDRecvData *data = nullptr;
    ZuvoSemaphore channels_ready = {};
};

// Null while nothing is being sent. Setup stores it with release after filling the object, since
// multifd_send_kick may load it from another thread.
MultiFDSendState *multifd_send_state;
MultiFDRecvState *multifd_recv_state;
// The next channel multifd_send tries first.
unsigned next_send_channel;

// Device state sent by the sections' save threads beside the pages.
struct MultiFDSendDeviceState {
    // Held while a save thread fills send_data and hands it over, as the save threads share that
    // one slot.
    ZuvoMutex queue_job_mutex = {};
    MultiFDSendData *send_data = nullptr;
    ThreadPool *threads = nullptr;
    // A request only: save threads have to poll it through
    // multifd_device_state_save_thread_should_exit and return by themselves.
    std::atomic<bool> threads_abort{false};
};
MultiFDSendDeviceState *multifd_send_device_state;

// The vector of a device-state job: its header, then its buffer.
void multifd_device_state_send_prepare(MultiFDSendParams *p)
{
    assert(p->data->type == MULTIFD_PAYLOAD_DEVICE_STATE && "the slot holds device state");
    assert(!(p->flags & MULTIFD_FLAG_SYNC) && "device state is never a sync point");
    MultiFDDeviceState_t *ds = &p->data->device_state;
    MultiFDPacketDeviceState_t *h = p->packet_device_state;
    p->iov[0].iov_base = h;
    p->iov[0].iov_len = sizeof(*h);
    p->iovs_num = 1;
    // The narrowing loses nothing, since multifd_queue_device_state refuses a buffer that does not
    // fit in 32 bits.
    p->next_packet_size = uint32_t(ds->buf_len);
    if (p->next_packet_size) {
        p->iov[1].iov_base = ds->buf;
        p->iov[1].iov_len = ds->buf_len;
        p->iovs_num = 2;
    }
    p->flags |= MULTIFD_FLAG_DEVICE_STATE;
    // Only the flags of the common header change from job to job; magic and version were written
    // once in multifd_send_setup.
    h->hdr.flags = cpu_to_be32(p->flags);
    // The header is reused, so without the clearing a short name would be followed by the tail of
    // a longer earlier one. The copy also leaves the last byte zero, which the receiver insists
    // on.
    memset(h->idstr, 0, sizeof(h->idstr));
    g_strlcpy(h->idstr, ds->idstr, sizeof(h->idstr));
    h->instance_id = cpu_to_be32(ds->instance_id);
    h->next_packet_size = cpu_to_be32(p->next_packet_size);
    p->packets_sent++;
}

// ---- Payload helpers ----

// The packet first, then zero-page detection: false when no normal page
// is left (only the packet goes).
bool multifd_send_prepare_common(MultiFDSendParams *p)
{
    // A file takes the pages alone, at their offsets.
    if (migrate_mapped_ram()) {
        p->iovs_num = 0;
    } else {
        // Only the packet's address is recorded here. Its contents come later from
        // multifd_send_fill_packet, when the payload size and the method's flags are known.
        p->iov[0].iov_base = p->packet;
        p->iov[0].iov_len = p->packet_len;
        p->iovs_num = 1;
    }
    MultiFDPages_t *pages = p->data->ram;
    // Only this setting makes the channels look for zero pages. Under another setting the whole
    // slot is sent as normal pages and the known_zero marks are not consulted.
    if (migrate_zero_page_detection() == ZERO_PAGE_DETECTION_MULTIFD) {
        multifd_zero_page_partition(pages, pages->block->host);
    } else {
        pages->normal_num = pages->num;
    }
    mig_stats.normal_pages += pages->normal_num;
    mig_stats.zero_pages += pages->num - pages->normal_num;
    if (pages->normal_num == 0) {
        p->next_packet_size = 0;
        return false;
    }
    return true;
}

// Gives the packet the next number and fills it. Call it last in send_prepare, after flags and
// next_packet_size are final. The counter is shared by the channels, so numbers are unique across
// them, though one channel's numbers may have gaps.
void multifd_send_fill_packet(MultiFDSendParams *p)
{
    MultiFDRamFields f;
    f.flags = p->flags;
    f.next_packet_size = p->next_packet_size;
    f.packet_num = multifd_send_state->packet_num.fetch_add(1);
    trace_multifd_send_fill(p->id, f.packet_num, p->flags, p->next_packet_size);
    // For a SYNC the slot may be empty, so it is not read and the page fields keep their defaults.
    // f.offset only points into the slot, which is enough because the packet is filled before this
    // function returns.
    if (!(p->flags & MULTIFD_FLAG_SYNC) && p->data->type == MULTIFD_PAYLOAD_RAM) {
        f.block = p->data->ram->block;
        f.num = p->data->ram->num;
        f.normal_num = p->data->ram->normal_num;
        f.offset = p->data->ram->offset;
    }
    multifd_ram_fill_packet(p->packet, f);
    p->packets_sent++;
}

// Zero pages received: a page received before may hold old data and is
// cleared; a page never received is still zero and is not touched.
void multifd_recv_zero_page_process(MultiFDRecvParams *p)
{
    MultiFDRecvPages *pg = p->pages;
    for (uint32_t i = 0; i < pg->zero_num; i++) {
        uint8_t *page = pg->host + pg->zero[i];
        if (pg->host != pg->block->host) {
            // A COLO cache is plain memory, written directly.
            if (!buffer_is_zero_ool(page, TARGET_PAGE_SIZE)) {
                memset(page, 0, TARGET_PAGE_SIZE);
            }
            continue;
        }
        // A page that arrives first as zero is only marked. If it then arrives with data and later
        // as zero again, the mark is found and the old data is cleared.
        if (ramblock_recv_bitmap_test_byte_offset(pg->block, pg->zero[i])) {
            // Looking before writing avoids touching memory that already holds zeros.
            if (!buffer_is_zero_ool(page, TARGET_PAGE_SIZE)) {
                memset(page, 0, TARGET_PAGE_SIZE);
            }
        } else {
            ramblock_recv_bitmap_set_offset(pg->block, pg->zero[i]);
        }
    }
}

// Compares only the method bits, so other flags cannot disturb the result. Both sides must be
// configured with the same compression: a payload of another method would be misread.
bool multifd_recv_check_method(MultiFDRecvParams *p, uint32_t expected, Error **errp)
{
    uint32_t bits = p->flags & MULTIFD_FLAG_COMPRESSION_MASK;
    if (bits != expected) {
        error_setg(errp, "multifd %u: flags received %x flags expected %x", p->id, bits, expected);
        return false;
    }
    return true;
}

// ---- Method none ----

int nocomp_send_setup(MultiFDSendParams *p, Error **)
{
    // One entry more than the pages, as entry 0 holds the packet on a socket. The receiving side
    // reads the packet separately and needs no such extra entry.
    p->iov = g_new0(struct iovec, MULTIFD_PAGE_COUNT + 1);
    return 0;
}

void nocomp_send_cleanup(MultiFDSendParams *p)
{
    g_free(p->iov);
    p->iov = nullptr;
}

// Sends pages uncompressed by pointing the vector straight at guest memory. Zero pages get no
// vector entry, only their offset in the packet. With 4096-byte pages, 3 normal pages give a
// payload of 12288 bytes.
int nocomp_send_prepare(MultiFDSendParams *p, Error **)
{
    if (multifd_send_prepare_common(p)) {
        MultiFDPages_t *pages = p->data->ram;
        for (uint32_t i = 0; i < pages->normal_num; i++) {
            p->iov[p->iovs_num].iov_base = pages->block->host + pages->offset[i];
            p->iov[p->iovs_num].iov_len = TARGET_PAGE_SIZE;
            p->iovs_num++;
        }
        p->next_packet_size = pages->normal_num * TARGET_PAGE_SIZE;
    }
    if (migrate_mapped_ram()) {
        MultiFDPages_t *pages = p->data->ram;
        assert(pages->block && "a job names its block");
        // Visits zero pages as well as normal ones: a page written to the file in an earlier round
        // and zero now must have its bit changed too. The atomic form is needed because several
        // channels may handle pages of the same block at once.
        for (uint32_t i = 0; i < pages->num; i++) {
            ramblock_set_file_bmap_atomic(pages->block, pages->offset[i], i < pages->normal_num);
        }
        // A file gets no packet, and p->packet is null in this mode, so multifd_send_fill_packet
        // must not be reached.
        return 0;
    }
    multifd_send_fill_packet(p);
    return 0;
}

int nocomp_recv_setup(MultiFDRecvParams *p, Error **)
{
    p->iov = g_new0(struct iovec, MULTIFD_PAGE_COUNT);
    return 0;
}

void nocomp_recv_cleanup(MultiFDRecvParams *p)
{
    g_free(p->iov);
    p->iov = nullptr;
}

int nocomp_recv(MultiFDRecvParams *p, Error **errp)
{
    if (!multifd_recv_check_method(p, MULTIFD_FLAG_NOCOMP, errp)) {
        return -1;
    }
    MultiFDRecvPages *pg = p->pages;
    // Without compression the payload size follows from the page count, so a mismatch means that
    // the two fields disagree and the stream position could no longer be relied on.
    if (pg->next_packet_size != pg->normal_num * TARGET_PAGE_SIZE) {
        error_setg(errp, "multifd %u: packet size received %u size expected %u", p->id,
                   pg->next_packet_size, pg->normal_num * TARGET_PAGE_SIZE);
        return -1;
    }
    // Zero pages come before the early return below, because a packet may consist of nothing else.
    multifd_recv_zero_page_process(p);
    if (!pg->normal_num) {
        return 0;
    }
    // The vector follows the order of the normal offsets in the packet, which is the order in
    // which the sender laid out the data.
    for (uint32_t i = 0; i < pg->normal_num; i++) {
        p->iov[i].iov_base = pg->host + pg->normal[i];
        p->iov[i].iov_len = TARGET_PAGE_SIZE;
        ramblock_recv_bitmap_set_offset(pg->block, pg->normal[i]);
    }
    return zio_channel_readv_all(p->c, p->iov, pg->normal_num, errp);
}

// ---- Method zlib ----

struct ZlibData {
    // The stream lives as long as the channel and keeps its history from packet to packet, so a
    // channel's packets must be decoded in order and by that channel's own stream.
    z_stream zs = {};
    uint8_t *zbuff = nullptr;
    uint32_t zbuff_len = 0;
    // Allocated on the sending side only, as the place for the stable copy of a page.
    uint8_t *buf = nullptr;
};

// Frees the buffers but not zlib's inner state. The caller first calls deflateEnd or inflateEnd,
// since only it knows which direction the stream has.
void zlib_free(ZlibData *z)
{
    g_free(z->zbuff);
    g_free(z->buf);
    delete z;
}

int zlib_send_setup(MultiFDSendParams *p, Error **errp)
{
    auto *z = new ZlibData;
    const char *err_msg = nullptr;
    // The z_stream starts out zeroed, which selects zlib's default allocator. If the init fails
    // there is no inner state to end and no buffer yet, so a plain delete is enough.
    if (deflateInit(&z->zs, migrate_multifd_zlib_level()) != Z_OK) {
        err_msg = "deflate init failed";
        delete z;
        error_setg(errp, "multifd %u: %s", p->id, err_msg);
        return -1;
    }
    // The worst case for a full packet of incompressible pages, where the output is larger than
    // the input.
    z->zbuff_len = uint32_t(compressBound(MULTIFD_PACKET_SIZE));
    z->zbuff = static_cast<uint8_t *>(g_try_malloc(z->zbuff_len));
    if (!z->zbuff) {
        err_msg = "out of memory for zbuff";
    } else if (!(z->buf = static_cast<uint8_t *>(g_try_malloc(TARGET_PAGE_SIZE)))) {
        err_msg = "out of memory for buf";
    }
    if (err_msg) {
        deflateEnd(&z->zs);
        zlib_free(z);
        error_setg(errp, "multifd %u: %s", p->id, err_msg);
        return -1;
    }
    p->compress_data = z;
    // Two entries: the packet and one compressed payload covering its normal pages. The vector is
    // allocated last, so a failed setup leaves it null and shutdown skips send_cleanup.
    p->iov = g_new0(struct iovec, 2);
    return 0;
}

void zlib_send_cleanup(MultiFDSendParams *p)
{
    auto *z = static_cast<ZlibData *>(p->compress_data);
    if (z) {
        deflateEnd(&z->zs);
        zlib_free(z);
    }
    p->compress_data = nullptr;
    g_free(p->iov);
    p->iov = nullptr;
}

// Compresses the normal pages of a job into zbuff as one payload. The stream is not restarted
// between packets, so a job that fails halfway makes the stream unusable; the caller ends the
// channel on any error.
int zlib_send_prepare(MultiFDSendParams *p, Error **errp)
{
    auto *z = static_cast<ZlibData *>(p->compress_data);
    z_stream *zs = &z->zs;
    if (multifd_send_prepare_common(p)) {
        MultiFDPages_t *pages = p->data->ram;
        uint32_t out = 0;
        for (uint32_t i = 0; i < pages->normal_num; i++) {
            // Only the last page forces the pending output out, so the receiver can decode this
            // packet without waiting for the next one. Flushing after each page would cost
            // compression.
            int flush = i == pages->normal_num - 1 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
            // The guest may write the page meanwhile: compress a stable copy.
            memcpy(z->buf, pages->block->host + pages->offset[i], TARGET_PAGE_SIZE);
            zs->avail_in = TARGET_PAGE_SIZE;
            zs->next_in = z->buf;
            // Each page continues where the one before stopped. If zbuff_len were 1000 and the
            // first page left avail_out at 700, out becomes 300 and the second page writes from
            // byte 300 with 700 left.
            zs->avail_out = z->zbuff_len - out;
            zs->next_out = z->zbuff + out;
            int ret;
            do {
                ret = deflate(zs, flush);
            } while (ret == Z_OK && zs->avail_in && zs->avail_out);
            // The loop ended with input left over, so the output buffer ran full; sending now
            // would lose the rest of the page.
            if (ret == Z_OK && zs->avail_in) {
                error_setg(errp, "multifd %u: deflate failed to compress all input", p->id);
                return -1;
            }
            if (ret != Z_OK) {
                error_setg(errp, "multifd %u: deflate returned %d instead of Z_OK", p->id, ret);
                return -1;
            }
            out = z->zbuff_len - zs->avail_out;
        }
        p->iov[p->iovs_num].iov_base = z->zbuff;
        p->iov[p->iovs_num].iov_len = out;
        p->iovs_num++;
        p->next_packet_size = out;
    }
    // Set even when no normal page is left, because the receiver checks the method before it looks
    // at the page counts.
    p->flags |= MULTIFD_FLAG_ZLIB;
    multifd_send_fill_packet(p);
    return 0;
}

int zlib_recv_setup(MultiFDRecvParams *p, Error **errp)
{
    auto *z = new ZlibData;
    if (inflateInit(&z->zs) != Z_OK) {
        delete z;
        error_setg(errp, "multifd %u: inflate init failed", p->id);
        return -1;
    }
    // Twice the raw packet size leaves room for data that grows under compression, and it is the
    // limit compressed_recv_begin applies to the size announced by the peer.
    z->zbuff_len = 2 * MULTIFD_PACKET_SIZE;
    z->zbuff = static_cast<uint8_t *>(g_try_malloc(z->zbuff_len));
    if (!z->zbuff) {
        inflateEnd(&z->zs);
        zlib_free(z);
        error_setg(errp, "multifd %u: out of memory for zbuff", p->id);
        return -1;
    }
    p->compress_data = z;
    return 0;
}

// Called for each channel at cleanup, including those whose setup failed or was never reached,
// hence the null test.
void zlib_recv_cleanup(MultiFDRecvParams *p)
{
    auto *z = static_cast<ZlibData *>(p->compress_data);
    if (z) {
        inflateEnd(&z->zs);
        zlib_free(z);
    }
    p->compress_data = nullptr;
}

// The checks both decoders make, then the payload read into ZBUFF; true
// with *DONE when nothing follows.
bool compressed_recv_begin(MultiFDRecvParams *p, uint32_t method, uint8_t *zbuff,
                           uint32_t zbuff_len, bool *done, Error **errp)
{
    MultiFDRecvPages *pg = p->pages;
    if (!multifd_recv_check_method(p, method, errp)) {
        return false;
    }
    // The size comes from the peer and is used as a read length into zbuff, so it has to be
    // checked before the read.
    if (pg->next_packet_size > zbuff_len) {
        error_setg(errp, "multifd %u: next_packet_size %u exceeds allocated %u", p->id,
                   pg->next_packet_size, zbuff_len);
        return false;
    }
    multifd_recv_zero_page_process(p);
    *done = !pg->normal_num;
    // A payload announced without normal pages would stay unread and be taken for the next
    // packet's header.
    if (*done && pg->next_packet_size) {
        error_setg(errp, "multifd %u: expected empty packet", p->id);
        return false;
    }
    // The channel read returns 0 on success, so the negation turns it into this function's true.
    return *done ||
           !zio_channel_read_all(p->c, reinterpret_cast<char *>(zbuff), pg->next_packet_size, errp);
}

// Inflates the payload straight into the destination pages, one output window per page. Each page
// must come out full and the total must match, as the packet itself holds no size for single
// pages.
int zlib_recv(MultiFDRecvParams *p, Error **errp)
{
    auto *z = static_cast<ZlibData *>(p->compress_data);
    z_stream *zs = &z->zs;
    MultiFDRecvPages *pg = p->pages;
    bool done;
    if (!compressed_recv_begin(p, MULTIFD_FLAG_ZLIB, z->zbuff, z->zbuff_len, &done, errp)) {
        return -1;
    }
    if (done) {
        return 0;
    }
    uint32_t in_size = pg->next_packet_size;
    uint32_t expected = pg->normal_num * TARGET_PAGE_SIZE;
    zs->avail_in = in_size;
    zs->next_in = z->zbuff;
    // total_out runs over the whole life of the stream, so only the difference counts. With
    // 4096-byte pages, a start of 40960 and 2 pages should end at 49152, a difference of 8192.
    uLong start = zs->total_out;
    for (uint32_t i = 0; i < pg->normal_num; i++) {
        int flush = i == pg->normal_num - 1 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        ramblock_recv_bitmap_set_offset(pg->block, pg->normal[i]);
        // The window is exactly one page, so output cannot run into neighbouring guest memory
        // however the compressed data looks.
        zs->avail_out = TARGET_PAGE_SIZE;
        zs->next_out = pg->host + pg->normal[i];
        int ret;
        do {
            ret = inflate(zs, flush);
        } while (ret == Z_OK && zs->avail_in && zs->avail_out);
        // The input ran out before the page was filled.
        if (ret == Z_OK && zs->avail_out) {
            error_setg(errp, "multifd %u: inflate generated too few output", p->id);
            return -1;
        }
        if (ret != Z_OK) {
            error_setg(errp, "multifd %u: inflate returned %d instead of Z_OK", p->id, ret);
            return -1;
        }
    }
    uint32_t out_size = uint32_t(zs->total_out - start);
    if (out_size != expected) {
        error_setg(errp, "multifd %u: packet size received %u size expected %u", p->id, out_size,
                   expected);
        return -1;
    }
    return 0;
}

// ---- Method zstd ----

struct ZstdData {
    // A channel uses one of the two streams, zcs for sending or zds for receiving; the other stays
    // null.
    ZSTD_CStream *zcs = nullptr;
    ZSTD_DStream *zds = nullptr;
    ZSTD_inBuffer in = {};
    ZSTD_outBuffer out = {};
    uint8_t *zbuff = nullptr;
    uint32_t zbuff_len = 0;
};

// Copes with a half-built object, so the setup functions can call it at whatever step they fail.
void zstd_free(ZstdData *z)
{
    if (z->zcs) {
        ZSTD_freeCStream(z->zcs);
    }
    if (z->zds) {
        ZSTD_freeDStream(z->zds);
    }
    g_free(z->zbuff);
    delete z;
}

int zstd_send_setup(MultiFDSendParams *p, Error **errp)
{
    auto *z = new ZstdData;
    z->zcs = ZSTD_createCStream();
    if (!z->zcs) {
        zstd_free(z);
        error_setg(errp, "multifd %u: zstd createCStream failed", p->id);
        return -1;
    }
    size_t res = ZSTD_initCStream(z->zcs, migrate_multifd_zstd_level());
    if (ZSTD_isError(res)) {
        zstd_free(z);
        error_setg(errp, "multifd %u: initCStream failed with error %s", p->id,
                   ZSTD_getErrorName(res));
        return -1;
    }
    z->zbuff_len = uint32_t(ZSTD_compressBound(MULTIFD_PACKET_SIZE));
    z->zbuff = static_cast<uint8_t *>(g_try_malloc(z->zbuff_len));
    if (!z->zbuff) {
        zstd_free(z);
        error_setg(errp, "multifd %u: out of memory for zbuff", p->id);
        return -1;
    }
    p->compress_data = z;
    p->iov = g_new0(struct iovec, 2);
    return 0;
}

void zstd_send_cleanup(MultiFDSendParams *p)
{
    if (p->compress_data) {
        zstd_free(static_cast<ZstdData *>(p->compress_data));
    }
    p->compress_data = nullptr;
    g_free(p->iov);
    p->iov = nullptr;
}

int zstd_send_prepare(MultiFDSendParams *p, Error **errp)
{
    auto *z = static_cast<ZstdData *>(p->compress_data);
    if (multifd_send_prepare_common(p)) {
        MultiFDPages_t *pages = p->data->ram;
        z->out = {z->zbuff, z->zbuff_len, 0};
        for (uint32_t i = 0; i < pages->normal_num; i++) {
            // The flush on the last page makes the packet decodable by itself, given the stream's
            // history; earlier pages may leave bytes inside zstd.
            ZSTD_EndDirective flush = i == pages->normal_num - 1 ? ZSTD_e_flush : ZSTD_e_continue;
            // Straight from guest memory: a page written meanwhile is dirty
            // again and goes once more.
            z->in = {pages->block->host + pages->offset[i], TARGET_PAGE_SIZE, 0};
            size_t ret;
            do {
                ret = ZSTD_compressStream2(z->zcs, &z->out, &z->in, flush);
            } while (ret > 0 && z->in.size > z->in.pos && z->out.size > z->out.pos);
            if (ZSTD_isError(ret)) {
                error_setg(errp, "multifd %u: compressStream error %s", p->id,
                           ZSTD_getErrorName(ret));
                return -1;
            }
            // A positive result is normal while continuing, as zstd may hold back output once the
            // input is taken. On the last page it has to be 0, otherwise part of the payload would
            // still be inside the compressor and missing from the packet.
            if (ret > 0 && (z->in.size > z->in.pos || flush == ZSTD_e_flush)) {
                error_setg(errp, "multifd %u: compressStream buffer too small", p->id);
                return -1;
            }
        }
        p->iov[p->iovs_num].iov_base = z->zbuff;
        p->iov[p->iovs_num].iov_len = z->out.pos;
        p->iovs_num++;
        p->next_packet_size = uint32_t(z->out.pos);
    }
    p->flags |= MULTIFD_FLAG_ZSTD;
    multifd_send_fill_packet(p);
    return 0;
}

int zstd_recv_setup(MultiFDRecvParams *p, Error **errp)
{
    auto *z = new ZstdData;
    z->zds = ZSTD_createDStream();
    if (!z->zds) {
        zstd_free(z);
        error_setg(errp, "multifd %u: zstd createDStream failed", p->id);
        return -1;
    }
    size_t ret = ZSTD_initDStream(z->zds);
    if (ZSTD_isError(ret)) {
        zstd_free(z);
        error_setg(errp, "multifd %u: initDStream failed with error %s", p->id,
                   ZSTD_getErrorName(ret));
        return -1;
    }
    z->zbuff_len = 2 * MULTIFD_PACKET_SIZE;
    z->zbuff = static_cast<uint8_t *>(g_try_malloc(z->zbuff_len));
    if (!z->zbuff) {
        zstd_free(z);
        error_setg(errp, "multifd %u: out of memory for zbuff", p->id);
        return -1;
    }
    p->compress_data = z;
    return 0;
}

void zstd_recv_cleanup(MultiFDRecvParams *p)
{
    if (p->compress_data) {
        zstd_free(static_cast<ZstdData *>(p->compress_data));
    }
    p->compress_data = nullptr;
}

// Decodes the payload page by page. in.pos carries the position in the compressed data from one
// page to the next, while out is set anew for each page and limits the output to it.
int zstd_recv(MultiFDRecvParams *p, Error **errp)
{
    auto *z = static_cast<ZstdData *>(p->compress_data);
    MultiFDRecvPages *pg = p->pages;
    bool done;
    if (!compressed_recv_begin(p, MULTIFD_FLAG_ZSTD, z->zbuff, z->zbuff_len, &done, errp)) {
        return -1;
    }
    if (done) {
        return 0;
    }
    uint32_t in_size = pg->next_packet_size;
    uint32_t expected = pg->normal_num * TARGET_PAGE_SIZE;
    uint64_t total = 0;
    z->in = {z->zbuff, in_size, 0};
    for (uint32_t i = 0; i < pg->normal_num; i++) {
        ramblock_recv_bitmap_set_offset(pg->block, pg->normal[i]);
        z->out = {pg->host + pg->normal[i], TARGET_PAGE_SIZE, 0};
        size_t ret;
        do {
            ret = ZSTD_decompressStream(z->zds, &z->out, &z->in);
        } while (ret > 0 && z->in.size > z->in.pos && z->out.size > z->out.pos);
        if (ZSTD_isError(ret)) {
            error_setg(errp, "multifd %u: decompressStream returned %s", p->id,
                       ZSTD_getErrorName(ret));
            return -1;
        }
        // A positive result alone only says that zstd expects more. Together with a page that is
        // not full it means the payload was too short.
        if (ret > 0 && z->out.pos < z->out.size) {
            error_setg(errp, "multifd %u: decompressStream buffer too small", p->id);
            return -1;
        }
        // Summed here from the pages themselves, where the zlib decoder uses the stream's own
        // running total.
        total += z->out.pos;
    }
    if (total != expected) {
        error_setg(errp, "multifd %u: packet size received %u size expected %u", p->id,
                   uint32_t(total), expected);
        return -1;
    }
    return 0;
}

// The initialisers are positional, so their order must follow the fields of MultiFDMethods;
// several fields share a type, and a swap between those would still compile.
const MultiFDMethods multifd_nocomp_ops = {nocomp_send_setup,   nocomp_send_cleanup,
                                           nocomp_send_prepare, nocomp_recv_setup,
                                           nocomp_recv_cleanup, nocomp_recv};
const MultiFDMethods multifd_zlib_ops = {zlib_send_setup, zlib_send_cleanup, zlib_send_prepare,
                                         zlib_recv_setup, zlib_recv_cleanup, zlib_recv};
const MultiFDMethods multifd_zstd_ops = {zstd_send_setup, zstd_send_cleanup, zstd_send_prepare,
                                         zstd_recv_setup, zstd_recv_cleanup, zstd_recv};

// Indexed by the configured compression; setup reads the entry without a null test, so a method
// has to be registered before it can be selected.
const MultiFDMethods *multifd_ops[MULTIFD_COMPRESSION__MAX];

// A method may be registered once only. The second assertion catches two tables claiming the same
// index.
void multifd_register_ops(int method, const MultiFDMethods *ops)
{
    assert(0 <= method && method < MULTIFD_COMPRESSION__MAX &&
           "0 <= method && method < MULTIFD_COMPRESSION__MAX");
    assert(!multifd_ops[method] && "!multifd_ops[method]");
    multifd_ops[method] = ops;
}

// ---- Sending ----

void multifd_send_error_propagate(Error *err)
{
    // Takes ownership of err. The exchange lets only the first failure through: once one channel
    // has failed or the channels were told to stop, later errors are mostly a consequence, and
    // they are dropped here.
    if (multifd_send_state->exiting.exchange(1)) {
        error_free(err);
        return;
    }
    MigrationState *s = migrate_get_current();
    // The reason is recorded before the state changes, so whoever notices the failing state can
    // already find it.
    migrate_set_error(s, err);
    error_free(err);
    MigrationStatus st = std::atomic_ref<MigrationStatus>(s->state).load();
    // Only a migration that is still under way is moved to failing; one that has been cancelled or
    // has ended keeps its state.
    if (st == MIGRATION_STATUS_SETUP || st == MIGRATION_STATUS_ACTIVE ||
        st == MIGRATION_STATUS_PRE_SWITCHOVER || st == MIGRATION_STATUS_DEVICE) {
        migrate_set_state(&s->state, st, MIGRATION_STATUS_FAILING);
    }
}

// The loop of one sending channel: announce itself idle, wait, then do one job or answer one sync
// request. Any error leaves the loop, is reported once at the end and sets exiting for the other
// channels.
void *multifd_send_thread(void *opaque)
{
    auto *p = static_cast<MultiFDSendParams *>(opaque);
    MultiFDSendState *st = multifd_send_state;
    Error *err = nullptr;
    rcu_register_thread();
    trace_multifd_send_thread_start(p->id);
    // The first message tells the receiver which channel this is. A file carries none; the
    // receiver numbers those channels itself.
    if (!migrate_mapped_ram()) {
        MultiFDInit_t msg;
        multifd_fill_init(&msg, p->id, zuvo_uuid.data);
        if (zio_channel_write_all(p->c, reinterpret_cast<const char *>(&msg), sizeof(msg),
                                  &err)) {
            goto out;
        }
        mig_stats.multifd_bytes += sizeof(msg);
    }
    for (;;) {
        zuvo_sem_post(&st->channels_ready);
        zuvo_sem_wait(&p->sem);
        // Tested right after the wait, because multifd_send_kick wakes the channel with neither a
        // job nor a sync request.
        if (st->exiting.load()) {
            break;
        }
        // A job goes before a sync request. If both are pending, sem was posted twice: the first
        // wake writes the pages and the second answers the sync, so pages handed over before a
        // sync are written before it is acknowledged.
        if (p->pending_job.load(std::memory_order_acquire)) {
            // Clears SYNC and method bits left from the previous round, which would otherwise end
            // up in this packet.
            p->flags = 0;
            p->iovs_num = 0;
            MultiFDSendData *d = p->data;
            assert(d->type != MULTIFD_PAYLOAD_NONE && "the slot holds a job");
            int write_flags = p->write_flags;
            if (d->type == MULTIFD_PAYLOAD_DEVICE_STATE) {
                assert(!migrate_mapped_ram() && "device state never goes to a file");
                multifd_device_state_send_prepare(p);
                // The device-state buffer is freed as soon as the write returns, so the kernel
                // must not go on reading from it as a zero-copy write would allow.
                write_flags &= ~ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY;
            } else if (st->ops->send_prepare(p, &err)) {
                break;
            }
            if (d->type == MULTIFD_PAYLOAD_RAM && migrate_mapped_ram()
                    ? file_write_ramblock_iov(p->c, p->iov, int(p->iovs_num), d->ram->block,
                                              &err) < 0
                    : zio_channel_writev_full_all(p->c, p->iov, p->iovs_num, nullptr, 0,
                                                  write_flags, &err) != 0) {
                break;
            }
            uint64_t bytes = 0;
            for (uint32_t i = 0; i < p->iovs_num; i++) {
                bytes += p->iov[i].iov_len;
            }
            mig_stats.multifd_bytes += bytes;
            p->next_packet_size = 0;
            multifd_send_data_clear(d);
            // The empty slot is published before the channel is seen idle.
            p->pending_job.store(false, std::memory_order_release);
        } else {
            int req = p->pending_sync.load();
            assert(req != MULTIFD_SYNC_NONE && "a wake without a job is a sync request");
            // A LOCAL request writes nothing. Reaching this point already proves that the
            // channel's earlier job has been written.
            if (req == MULTIFD_SYNC_ALL) {
                p->flags = MULTIFD_FLAG_SYNC;
                p->next_packet_size = 0;
                multifd_send_fill_packet(p);
                if (zio_channel_write_all(p->c, reinterpret_cast<const char *>(p->packet),
                                          p->packet_len, &err)) {
                    break;
                }
                mig_stats.multifd_bytes += p->packet_len;
            }
            // Cleared before the post, since the migration thread may issue its next request as
            // soon as it wakes and asserts that none is pending.
            p->pending_sync.store(MULTIFD_SYNC_NONE);
            zuvo_sem_post(&p->sem_sync);
        }
    }
out:
    if (err) {
        trace_multifd_send_error(p->id);
        multifd_send_error_propagate(err);
    }
    trace_multifd_send_thread_end(p->id, p->packets_sent);
    // A migration thread waiting for this channel wakes and sees exiting.
    zuvo_sem_post(&p->sem_sync);
    zuvo_sem_post(&st->channels_ready);
    rcu_unregister_thread();
    return nullptr;
}

// Runs when a connection attempt has ended. In both outcomes it posts channels_created exactly
// once, as multifd_send_setup waits for one post per channel. On success the task's reference to
// the channel is kept in p->c; on failure it is dropped here.
void multifd_new_send_channel_async(ZIOTask *task, gpointer opaque)
{
    auto *p = static_cast<MultiFDSendParams *>(opaque);
    auto *ioc = ZIO_CHANNEL(zio_task_get_source(task));
    Error *err = nullptr;
    trace_multifd_new_send_channel_async(p->id);
    if (!zio_task_propagate_error(task, &err) && migrate_tls()) {
        // The main channel refuses TLS in this build; a multifd channel
        // cannot have it either.
        error_setg(&err, "TLS sessions are not available in this build");
    }
    if (err) {
        trace_multifd_new_send_channel_async_error(p->id, err);
        zuvo_sem_post(&multifd_send_state->channels_created);
        multifd_send_error_propagate(err);
        object_unref(OBJECT(ioc));
        return;
    }
    zio_channel_set_delay(ioc, false);
    trace_multifd_set_outgoing_channel(ioc, object_get_typename(OBJECT(ioc)));
    migration_ioc_register_yank(ioc);
    // The channel must be in place before the thread starts, because the thread writes its first
    // message at once.
    p->c = ioc;
    p->thread_created = true;
    zuvo_thread_create(&p->thread, p->name, multifd_send_thread, p, ZUVO_THREAD_JOINABLE);
    zuvo_sem_post(&multifd_send_state->channels_created);
}

// A channel made at once (a file): its sender thread starts now.
void multifd_channel_connect(MultiFDSendParams *p, ZIOChannel *ioc)
{
    trace_multifd_set_outgoing_channel(ioc, object_get_typename(OBJECT(ioc)));
    migration_ioc_register_yank(ioc);
    // channels_created is not posted here: setup does not wait on it for files.
    p->c = ioc;
    p->thread_created = true;
    zuvo_thread_create(&p->thread, p->name, multifd_send_thread, p, ZUVO_THREAD_JOINABLE);
}

// Hands *DATA to an idle channel and gives back its empty slot.
bool multifd_send(MultiFDSendData **data)
{
    MultiFDSendState *st = multifd_send_state;
    if (st->exiting.load()) {
        return false;
    }
    // Held while waiting for an idle channel, so other producers queue up behind this one rather
    // than compete for the same channel.
    ZUVO_LOCK_GUARD(&st->multifd_send_mutex);
    zuvo_sem_wait(&st->channels_ready);
    // Resuming after the last channel used spreads the jobs evenly. The counter outlives a
    // migration, so the modulo also brings it into range when the next one has fewer channels.
    unsigned i = next_send_channel % unsigned(st->count);
    MultiFDSendParams *p;
    // The semaphore says that some channel is idle, not which one, so the channels are searched in
    // a ring. Exiting is tested in each turn because a stopping channel posts the semaphore too.
    for (;;) {
        if (st->exiting.load()) {
            return false;
        }
        p = &st->params[i];
        if (!p->pending_job.load(std::memory_order_acquire)) {
            next_send_channel = (i + 1) % unsigned(st->count);
            break;
        }
        i = (i + 1) % unsigned(st->count);
    }
    assert(p->data->type == MULTIFD_PAYLOAD_NONE && "an idle channel's slot is empty");
    // The swap has to come before the release store: after that store the slot belongs to the
    // channel. The caller gets back the channel's empty slot and can fill it straight away.
    std::swap(*data, p->data);
    p->pending_job.store(true, std::memory_order_release);
    zuvo_sem_post(&p->sem);
    return true;
}

// Waits until each channel has written what it was given. All requests go out first and are
// collected afterwards, so the channels drain in parallel. Returns -1 as soon as the channels are
// stopping. No job may be handed over meanwhile, or the balance of channels_ready would no longer
// match.
int multifd_send_sync_main(MultiFDSyncReq req)
{
    MultiFDSendState *st = multifd_send_state;
    for (int i = 0; i < st->count; i++) {
        MultiFDSendParams *p = &st->params[i];
        if (st->exiting.load()) {
            return -1;
        }
        assert(p->pending_sync.load() == MULTIFD_SYNC_NONE && "one sync at a time");
        trace_multifd_send_sync_main_signal(p->id);
        p->pending_sync.store(req);
        zuvo_sem_post(&p->sem);
    }
    for (int i = 0; i < st->count; i++) {
        MultiFDSendParams *p = &st->params[i];
        if (st->exiting.load()) {
            return -1;
        }
        trace_multifd_send_sync_main_wait(p->id);
        // Takes back the post a channel makes when it returns to its wait. With 4 idle channels
        // the count starts at 4, the sync takes 4 and the channels add 4 again. Without this the
        // count would grow with each sync and multifd_send would spin over busy channels.
        zuvo_sem_wait(&st->channels_ready);
        zuvo_sem_wait(&p->sem_sync);
    }
    trace_multifd_send_sync_main(long(st->packet_num.load()));
    // A channel that fails also posts its semaphores, so getting through the waits is not yet
    // success.
    return st->exiting.load() ? -1 : 0;
}

// ---- Receiving ----

void multifd_recv_terminate_threads(Error *err)
{
    MultiFDRecvState *st = multifd_recv_state;
    trace_multifd_recv_terminate_threads(err != nullptr);
    // Takes ownership of err like its sending counterpart; only the first call acts, so cleanup
    // can call it again after a failure.
    if (st->exiting.exchange(1)) {
        error_free(err);
        return;
    }
    if (err) {
        migrate_set_error(migrate_get_current(), err);
        error_free(err);
        MigrationIncomingState *mis = migration_incoming_get_current();
        MigrationStatus s = std::atomic_ref<MigrationStatus>(mis->state).load();
        if (s == MIGRATION_STATUS_SETUP || s == MIGRATION_STATUS_ACTIVE) {
            migrate_set_state(&mis->state, s, MIGRATION_STATUS_FAILED);
        }
    }
    // A channel's thread can be blocked in three places: after a SYNC, waiting for a file range,
    // or reading from the channel. The two posts and the shutdown cover one each.
    for (int i = 0; i < st->channels; i++) {
        MultiFDRecvParams *p = &st->params[i];
        zuvo_sem_post(&p->sem_sync);
        zuvo_sem_post(&p->sem);
        if (p->c) {
            zio_channel_shutdown(p->c, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        }
        // The loader waiting at a sync point wakes and sees exiting.
        zuvo_sem_post(&st->sem_sync);
    }
}

// A block that migration ignores is treated like an unknown one, so a packet cannot write to it.
RAMBlock *find_block(const char *idstr)
{
    RAMBlock *block = zuvo_ram_block_by_name(idstr);
    return block && !migrate_ram_is_ignored(block) ? block : nullptr;
}

// Reads one device-state buffer after its checked header and hands it to
// its section.
bool multifd_recv_device_state(MultiFDRecvParams *p, Error **errp)
{
    MultiFDPacketDeviceState_t *h = p->packet_dev_state;
    uint32_t size = be32_to_cpu(h->next_packet_size);
    // The size comes from the peer and may be anything up to 32 bits, so the allocation is allowed
    // to fail and becomes an error instead of ending the process.
    char *buf = static_cast<char *>(g_try_malloc(size));
    if (!buf) {
        error_setg(errp, "multifd %u: out of memory for a device state buffer of %u bytes", p->id,
                   size);
        return false;
    }
    bool ok = zio_channel_read_all(p->c, buf, size, errp) == 0 &&
              zuvo_loadvm_load_state_buffer(h->idstr, be32_to_cpu(h->instance_id), buf, size, errp);
    // The buffer is released on success as well, so the section has to be done with it when the
    // load call returns.
    g_free(buf);
    return ok;
}

// Reads the slot's range of the file into memory.
int multifd_file_recv_data(MultiFDRecvParams *p, Error **errp)
{
    struct iovec iov = {p->data->opaque, p->data->size};
    Error *err = nullptr;
    if (migration_channel_preadv_all(p->c, &iov, 1, off_t(p->data->file_offset), &err) < 0) {
        error_propagate_prepend(errp, err, "multifd recv (%u): ", p->id);
        return -1;
    }
    return 0;
}

// A channel of a mapped-ram file: no packets, only ranges to read and
// sync requests, each announced by a post of its semaphore.
void multifd_recv_file_loop(MultiFDRecvParams *p, Error **errp)
{
    MultiFDRecvState *st = multifd_recv_state;
    for (;;) {
        zuvo_sem_wait(&p->sem);
        if (st->exiting.load()) {
            return;
        }
        // As on the sending side, a wake without a pending job is a sync request. A range handed
        // over before the request has been read by then, because its own post came first.
        if (!p->pending_job.load(std::memory_order_acquire)) {
            zuvo_sem_post(&st->sem_sync);
            continue;
        }
        // A job of size zero is completed without touching the file.
        if (p->data->size && multifd_file_recv_data(p, errp)) {
            return;
        }
        p->data->size = 0;
        // The slot is emptied first, then released, then announced, so multifd_recv finds it
        // usable as soon as it is woken.
        p->pending_job.store(false, std::memory_order_release);
        zuvo_sem_post(&st->channels_ready);
    }
}

// The loop of one receiving channel: read the common header, then the rest of the packet according
// to its kind, check it, and read the payload. After a SYNC it stops until the loader lets it go
// on. Mapped-ram files use their own loop and skip this one.
void *multifd_recv_thread(void *opaque)
{
    auto *p = static_cast<MultiFDRecvParams *>(opaque);
    MultiFDRecvState *st = multifd_recv_state;
    Error *err = nullptr;
    rcu_register_thread();
    trace_multifd_recv_thread_start(p->id);
    if (migrate_mapped_ram()) {
        multifd_recv_file_loop(p, &err);
    }
    while (!migrate_mapped_ram()) {
        if (st->exiting.load()) {
            break;
        }
        // Only the header is read at first, because the two kinds of packet differ in length and
        // the flags tell them apart.
        struct iovec iov = {p->packet, sizeof(MultiFDPacketHdr_t)};
        int ret = zio_channel_readv_full_all_eof(p->c, &iov, 1, nullptr, nullptr, 0, &err);
        if (ret == 0) {
            // A clean end between packets: a loader waiting for this
            // channel's sync wakes and finds it gone.  (After the last
            // sync this is how the source says goodbye.)
            p->ended.store(true);
            zuvo_sem_post(&st->sem_sync);
            break;
        }
        if (ret < 0) {
            break;
        }
        uint32_t flags;
        if (!multifd_check_packet_hdr(&p->packet->hdr, &flags, &err)) {
            break;
        }
        bool dev_state = flags & MULTIFD_FLAG_DEVICE_STATE;
        char *rest;
        size_t rest_len;
        if (dev_state) {
            // The header was read into the RAM packet; copying it gives the device-state packet a
            // complete header before the rest is read in behind it.
            memcpy(&p->packet_dev_state->hdr, &p->packet->hdr, sizeof(MultiFDPacketHdr_t));
            rest = reinterpret_cast<char *>(p->packet_dev_state) + sizeof(MultiFDPacketHdr_t);
            rest_len = sizeof(MultiFDPacketDeviceState_t) - sizeof(MultiFDPacketHdr_t);
        } else {
            rest = reinterpret_cast<char *>(p->packet) + sizeof(MultiFDPacketHdr_t);
            rest_len = p->packet_len - sizeof(MultiFDPacketHdr_t);
        }
        // An end of stream here falls inside a packet and is an error, unlike the one before a
        // header.
        ret = zio_channel_read_all_eof(p->c, rest, rest_len, &err);
        if (ret == 0) {
            error_setg(&err, "multifd: unexpected EOF after packet header");
        }
        if (ret <= 0) {
            break;
        }
        bool has_data;
        {
            // The guard's scope covers the checks but not the payload read, so the loader, which
            // takes this mutex for packet_num, does not wait for network data. The breaks inside
            // release it too.
            ZUVO_LOCK_GUARD(&p->mutex);
            p->packets_recved++;
            if (dev_state) {
                if (!multifd_check_device_state(p->packet_dev_state, flags, &err)) {
                    break;
                }
                has_data = true;
            } else {
                RCU_READ_LOCK_GUARD();
                if (multifd_ram_unfill_packet(p->packet, p->pages, find_block, &err)) {
                    break;
                }
                p->packet_num = p->pages->packet_num;
                trace_multifd_recv_unfill(p->id, p->packet_num, flags,
                                          p->pages->next_packet_size);
                has_data = p->pages->normal_num || p->pages->zero_num;
            }
            // SYNC is kept only in the local flags, where it is handled after the payload.
            p->flags = flags & ~MULTIFD_FLAG_SYNC;
        }
        if (has_data) {
            bool ok;
            if (dev_state) {
                ok = multifd_recv_device_state(p, &err);
            } else {
                RCU_READ_LOCK_GUARD();
                ok = st->ops->recv(p, &err) == 0;
                if (ok && migrate_colo()) {
                    multifd_colo_process_recv(p->pages);
                }
            }
            if (!ok) {
                break;
            }
        } else if (!dev_state && p->pages->next_packet_size) {
            // Nobody would read this payload, and its first bytes would be taken for the next
            // header.
            error_setg(&err, "multifd %u: expected empty packet", p->id);
            break;
        }
        if (flags & MULTIFD_FLAG_SYNC) {
            // Counted before the post, so a loader woken by it finds the new value. The wait then
            // keeps pages sent after the sync point from being written before the loader has
            // reached it.
            p->syncs.fetch_add(1, std::memory_order_release);
            zuvo_sem_post(&st->sem_sync);
            zuvo_sem_wait(&p->sem_sync);
        }
    }
    // A clean end or a requested stop leaves err null and does not disturb the other channels.
    if (err) {
        multifd_recv_terminate_threads(err);
    }
    trace_multifd_recv_thread_end(p->id, p->packets_recved);
    rcu_unregister_thread();
    return nullptr;
}

// ---- RAM glue ----

MultiFDPageQueue *multifd_ram_send;
// The slot in which full pages travel from the queue to a channel. It is separate from the queue's
// own page array, and the two exchange arrays on each send.
MultiFDSendData *multifd_ram_slot;
NotifierWithReturn multifd_ram_round_notifier;

int multifd_ram_round_notify(NotifierWithReturn *, void *data, Error **errp)
{
    // A false here means that a round's end is not a sync point under the current settings.
    // Otherwise data points to the caller's stream pointer, not to the stream itself.
    if (!multifd_ram_sync_per_round()) {
        return 0;
    }
    int ret = multifd_ram_flush_and_sync(*static_cast<ZUVOFile **>(data));
    if (ret < 0) {
        error_setg(errp, "multifd RAM round synchronization failed");
    }
    return ret;
}

void multifd_nocomp_register()
{
    multifd_register_ops(MULTIFD_COMPRESSION_NONE, &multifd_nocomp_ops);
    // The round notifier serves all compression methods. It is installed here, with the method
    // that needs no library, so that it is added once and not once per method.
    multifd_ram_round_notifier.notify = multifd_ram_round_notify;
    ram_round_add_notifier(&multifd_ram_round_notifier);
}
void multifd_zlib_register()
{
    multifd_register_ops(MULTIFD_COMPRESSION_ZLIB, &multifd_zlib_ops);
}
void multifd_zstd_register()
{
    multifd_register_ops(MULTIFD_COMPRESSION_ZSTD, &multifd_zstd_ops);
}

} // namespace

migration_init(multifd_nocomp_register);
migration_init(multifd_zlib_register);
migration_init(multifd_zstd_register);

// Builds the channels, waits for their connections and lets the method allocate its buffers.
// Returns true at once when multifd is off. After false the state remains allocated and is left
// for multifd_send_shutdown to free. A socket that fails to connect does not make this return
// false; it sets exiting, which later sends notice.
bool multifd_send_setup(void)
{
    if (!migrate_multifd()) {
        return true;
    }
    MigrationState *s = migrate_get_current();
    bool file = migrate_mapped_ram();
    int n = migrate_multifd_channels();
    auto *st = new MultiFDSendState;
    st->params = new MultiFDSendParams[n];
    st->count = n;
    zuvo_mutex_init(&st->multifd_send_mutex);
    zuvo_sem_init(&st->channels_created, 0);
    zuvo_sem_init(&st->channels_ready, 0);
    st->ops = multifd_ops[migrate_multifd_compression()];
    for (int i = 0; i < n; i++) {
        MultiFDSendParams *p = &st->params[i];
        zuvo_sem_init(&p->sem, 0);
        zuvo_sem_init(&p->sem_sync, 0);
        p->id = uint8_t(i);
        p->data = multifd_send_data_alloc();
        if (!file) {
            p->packet_len = sizeof(MultiFDPacket_t);
            p->packet = static_cast<MultiFDPacket_t *>(g_malloc0(p->packet_len));
            p->packet_device_state = g_new0(MultiFDPacketDeviceState_t, 1);
            // These two fields are the same for each device-state packet, so they are written once
            // here.
            p->packet_device_state->hdr.magic = cpu_to_be32(MULTIFD_MAGIC);
            p->packet_device_state->hdr.version = cpu_to_be32(MULTIFD_VERSION);
        }
        p->name = g_strdup_printf("mig/src/send_%d", i);
    }
    // Whole before it is seen: a cancel may kick it from another thread.
    std::atomic_ref<MultiFDSendState *>(multifd_send_state).store(st, std::memory_order_release);
    bool file_failed = false;
    for (int i = 0; i < n; i++) {
        MultiFDSendParams *p = &st->params[i];
        Error *err = nullptr;
        if (file) {
            ZIOChannel *ioc = file_send_channel_create(&err);
            if (ioc) {
                multifd_channel_connect(p, ioc);
            } else if (!file_failed) {
                // Only the first failure is reported; the errors of further channels are freed.
                file_failed = true;
                multifd_send_error_propagate(err);
            } else {
                error_free(err);
            }
        } else if (!socket_send_channel_create(multifd_new_send_channel_async, p, &err)) {
            // No connection attempt was started, so the callback that would have posted will not
            // run; without this post the wait below would never end.
            zuvo_sem_post(&st->channels_created);
            multifd_send_error_propagate(err);
        }
    }
    for (int i = 0; !file && i < n; i++) {
        zuvo_sem_wait(&st->channels_created);
    }
    if (file_failed) {
        return false;
    }
    for (int i = 0; i < n; i++) {
        Error *err = nullptr;
        // The channel threads already run at this point, but they touch the vector and
        // compress_data only for a job, and none is handed over before setup has returned.
        if (st->ops->send_setup(&st->params[i], &err)) {
            migrate_set_error(s, err);
            error_free(err);
            migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILING);
            return false;
        }
        assert(st->params[i].iov && "send_setup gives every channel its vector");
    }
    multifd_device_state_send_setup();
    return true;
}

bool multifd_send_active(void)
{
    return multifd_send_state != nullptr;
}

// Tells the channels to stop without waiting for them. It may be called repeatedly, and does
// nothing when there are no channels. It does not free anything; multifd_send_shutdown does.
void multifd_send_kick(void)
{
    MultiFDSendState *st =
        std::atomic_ref<MultiFDSendState *>(multifd_send_state).load(std::memory_order_acquire);
    if (!st) {
        return;
    }
    // Under the big lock, as the main loop attaches the channels and the
    // cleanup frees this state.
    trace_multifd_send_terminate_threads();
    // Set before the posts below, so that a woken thread sees it. The posts reach channels waiting
    // for work, and the shutdown reaches those blocked in a write.
    st->exiting.store(1);
    for (int i = 0; i < st->count; i++) {
        MultiFDSendParams *p = &st->params[i];
        zuvo_sem_post(&p->sem);
        if (p->c) {
            zio_channel_shutdown(p->c, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        }
    }
    // A migration thread waiting for an idle channel wakes and sees exiting.
    zuvo_sem_post(&st->channels_ready);
}

void multifd_send_shutdown(void)
{
    MultiFDSendState *st = multifd_send_state;
    if (!st) {
        return;
    }
    multifd_send_kick();
    // All threads are joined before anything is freed, since each of them uses the shared state as
    // well as its own entry.
    for (int i = 0; i < st->count; i++) {
        MultiFDSendParams *p = &st->params[i];
        if (p->thread_created) {
            zuvo_thread_join(&p->thread);
        }
    }
    for (int i = 0; i < st->count; i++) {
        MultiFDSendParams *p = &st->params[i];
        if (p->c) {
            migration_ioc_unregister_yank(p->c);
            zio_channel_close(p->c, nullptr);
            object_unref(OBJECT(p->c));
            p->c = nullptr;
        }
        zuvo_sem_destroy(&p->sem);
        zuvo_sem_destroy(&p->sem_sync);
        g_free(p->name);
        multifd_send_data_free(p->data);
        p->data = nullptr;
        g_free(p->packet_device_state);
        g_free(p->packet);
        p->packet_len = 0;
        // The vector shows whether setup got as far as this channel; if not, the method has
        // nothing to clean up.
        if (p->iov) {
            st->ops->send_cleanup(p);
        }
        assert(!p->iov && "send_cleanup frees the vector");
    }
    socket_cleanup_outgoing_migration();
    if (migrate_mapped_ram()) {
        file_cleanup_outgoing_migration();
    }
    // Has to come before the semaphores and the mutex are destroyed, because a save thread may
    // still be inside multifd_send and is waited for here.
    multifd_device_state_send_cleanup();
    zuvo_sem_destroy(&st->channels_created);
    zuvo_sem_destroy(&st->channels_ready);
    zuvo_mutex_destroy(&st->multifd_send_mutex);
    delete[] st->params;
    delete st;
    multifd_send_state = nullptr;
}

void multifd_ram_save_setup(void)
{
    // A second call keeps the existing queue and slot.
    if (!multifd_ram_send) {
        multifd_ram_slot = multifd_send_data_alloc();
        multifd_ram_send = new MultiFDPageQueue([](MultiFDPages_t *&pages) {
            // The queue's full pages go in the producer's slot, which is
            // swapped with an idle channel's; the queue gets the empty
            // pages the slot held.
            std::swap(multifd_ram_slot->ram, pages);
            multifd_ram_slot->type = MULTIFD_PAYLOAD_RAM;
            if (!multifd_send(&multifd_ram_slot)) {
                // After a failed hand-off the pages go back to the queue and the slot is marked
                // empty, so both are as before the call.
                std::swap(multifd_ram_slot->ram, pages);
                multifd_ram_slot->type = MULTIFD_PAYLOAD_NONE;
                return false;
            }
            return true;
        });
    }
}

void multifd_ram_save_cleanup(void)
{
    // The queue and the slot each own a page array, so both have to be freed. Pages not flushed by
    // now are dropped.
    delete multifd_ram_send;
    multifd_ram_send = nullptr;
    multifd_send_data_free(multifd_ram_slot);
    multifd_ram_slot = nullptr;
}

// ---- Device state ----

void multifd_device_state_send_setup(void)
{
    // Setting this up twice without a cleanup between would lose the first pool and its threads,
    // hence the assertion.
    assert(!multifd_send_device_state && "!multifd_send_device_state");
    auto *ds = new MultiFDSendDeviceState;
    zuvo_mutex_init(&ds->queue_job_mutex);
    ds->send_data = multifd_send_data_alloc();
    ds->threads = thread_pool_new();
    ds->threads_abort.store(false);
    std::atomic_ref<MultiFDSendDeviceState *>(multifd_send_device_state)
        .store(ds, std::memory_order_release);
}

void multifd_device_state_send_cleanup(void)
{
    MultiFDSendDeviceState *ds = multifd_send_device_state;
    if (!ds) {
        return;
    }
    // Save threads still running are waited for.
    thread_pool_free(ds->threads);
    multifd_send_data_free(ds->send_data);
    zuvo_mutex_destroy(&ds->queue_job_mutex);
    delete ds;
    std::atomic_ref<MultiFDSendDeviceState *>(multifd_send_device_state)
        .store(nullptr, std::memory_order_release);
}

// Copies one buffer of a section's state and hands it to a channel, waiting for an idle one if
// needed. The caller keeps its own data and may reuse it on return. Success means handed over, not
// written: multifd_join_device_state_save_threads waits for the writing.
bool multifd_queue_device_state(const char *idstr, uint32_t instance_id, const char *data,
                                size_t len)
{
    MultiFDSendDeviceState *ds = multifd_send_device_state;
    assert(ds && "device state is set up with the channels");
    // The packet holds the size in 32 bits: 4294967295 bytes still fit, one more would be cut to
    // 0.
    if (len > UINT32_MAX) {
        error_report("multifd: device state buffer of %zu bytes for %s is too large", len, idstr);
        return false;
    }
    // Held across multifd_send, so the next thread finds the slot empty again. The order is this
    // mutex first, then multifd_send_mutex; taking them the other way round could deadlock.
    ZUVO_LOCK_GUARD(&ds->queue_job_mutex);
    MultiFDSendData *d = ds->send_data;
    assert(d->type == MULTIFD_PAYLOAD_NONE && "the device-state slot is empty");
    d->type = MULTIFD_PAYLOAD_DEVICE_STATE;
    d->device_state.idstr = g_strdup(idstr);
    d->device_state.instance_id = instance_id;
    d->device_state.buf = static_cast<char *>(g_memdup2(data, len));
    d->device_state.buf_len = len;
    // On failure no swap took place and the slot still holds the copies made above. Clearing it
    // frees them and keeps the slot empty for the next caller.
    if (!multifd_send(&ds->send_data)) {
        multifd_send_data_clear(ds->send_data);
        return false;
    }
    return true;
}

// Device state goes over the channels only with multifd on, no file, no compression and the
// channels set up. Callers have to test this first, as the functions below assert it.
bool multifd_device_state_supported(void)
{
    // A snapshot with the capability on has no channels: its sections
    // save through the stream.
    return migrate_multifd() && !migrate_mapped_ram() &&
           migrate_multifd_compression() == MULTIFD_COMPRESSION_NONE &&
           std::atomic_ref<MultiFDSendDeviceState *>(multifd_send_device_state)
                   .load(std::memory_order_acquire) != nullptr;
}

namespace
{

// Frees the record and its copy of the name; handler_opaque belongs to whoever started the save
// thread.
void multifd_device_state_save_thread_data_free(void *opaque)
{
    auto *data = static_cast<SaveCompletePrecopyThreadData *>(opaque);
    g_free(data->idstr);
    delete data;
}

void multifd_device_state_save_thread(void *opaque, void *)
{
    auto *data = static_cast<SaveCompletePrecopyThreadData *>(opaque);
    Error *err = nullptr;
    // A pool thread cannot return its failure to the caller, so it is stored in the migration
    // state, where the join function looks for it.
    if (!data->hdlr(data, &err)) {
        assert(err && "a failing save thread says why");
        migrate_set_error(migrate_get_current(), err);
        error_free(err);
    }
}

} // namespace

// Starts a handler on the pool to save one section's state. The name is copied, so the caller's
// string may go away; opaque is passed on as it is and must stay valid until the handler has
// finished.
void multifd_spawn_device_state_save_thread(bool (*hdlr)(void *thread_data, Error **errp),
                                            const char *idstr, uint32_t instance_id,
                                            void *opaque)
{
    assert(multifd_device_state_supported() && "device state goes over the channels");
    MultiFDSendDeviceState *ds = multifd_send_device_state;
    assert(!ds->threads_abort.load() && "no save thread starts after an abort");
    auto *data = new SaveCompletePrecopyThreadData;
    data->hdlr = hdlr;
    data->idstr = g_strdup(idstr);
    data->instance_id = instance_id;
    data->handler_opaque = opaque;
    thread_pool_submit_immediate(ds->threads, multifd_device_state_save_thread, data,
                                 multifd_device_state_save_thread_data_free);
}

bool multifd_device_state_save_thread_should_exit(void)
{
    MultiFDSendDeviceState *ds = multifd_send_device_state;
    return ds && ds->threads_abort.load();
}

// Only raises the flag. The threads go on until they next poll it, so they still have to be
// joined.
void multifd_abort_device_state_save_threads(void)
{
    assert(multifd_device_state_supported() && "device state goes over the channels");
    multifd_send_device_state->threads_abort.store(true);
}

bool multifd_join_device_state_save_threads(void)
{
    assert(multifd_device_state_supported() && "device state goes over the channels");
    // The order matters: only when no save thread can queue another buffer does draining the
    // channels cover them all.
    thread_pool_wait(multifd_send_device_state->threads);
    if (migrate_has_error(migrate_get_current())) {
        return false;
    }
    // The buffers were handed to the channels, not yet written: the
    // channels are drained before the stream ends, since its end shuts
    // them down.  Nothing goes to the destination for this.
    return multifd_send_sync_main(MULTIFD_SYNC_LOCAL) == 0;
}

// Needs multifd_ram_save_setup to have run. The queue has no lock of its own, so pages must come
// from one thread at a time. The call may block when a full slot has to be sent.
bool multifd_queue_page(RAMBlock *block, ram_addr_t offset, bool known_zero)
{
    return multifd_ram_send->queue(block, offset, known_zero);
}

bool multifd_ram_sync_per_section(void)
{
    return migrate_multifd() && !migrate_mapped_ram() && migrate_multifd_flush_after_each_section();
}

// With multifd on, exactly one of this and multifd_ram_sync_per_section is true, so each
// configuration has one kind of sync point. A file always syncs per round.
bool multifd_ram_sync_per_round(void)
{
    return migrate_multifd() &&
           (migrate_mapped_ram() || !migrate_multifd_flush_after_each_section());
}

int multifd_ram_flush_and_sync(ZUVOFile *f)
{
    if (!migrate_multifd() || migration_in_postcopy() || !multifd_send_state) {
        return 0;
    }
    // Pages still gathered in the queue belong before the sync point, so they are handed over
    // first.
    if (!multifd_ram_send->flush()) {
        error_report("%s: multifd_send fail", "multifd_ram_flush_and_sync");
        return -1;
    }
    // A file needs no mark: the local threads are drained.
    if (migrate_mapped_ram()) {
        return multifd_send_sync_main(MULTIFD_SYNC_LOCAL);
    }
    int ret = multifd_send_sync_main(MULTIFD_SYNC_ALL);
    if (ret) {
        return ret;
    }
    // The mark is written to the main stream and flushed at once, so it does not linger in the
    // buffer while the channels wait at their SYNC. With per-section flushing no mark is written.
    if (!migrate_multifd_flush_after_each_section()) {
        zuvo_put_be64(f, RAM_SAVE_FLAG_MULTIFD_FLUSH);
        zuvo_fflush(f);
    }
    return 0;
}

// Prepares the receiving side before any channel arrives; calling it again is harmless. If a
// method's setup fails, the state stays allocated for multifd_recv_cleanup.
int multifd_recv_setup(Error **errp)
{
    if (!migrate_multifd() || multifd_recv_state) {
        return 0;
    }
    int n = migrate_multifd_channels();
    auto *st = new MultiFDRecvState;
    st->params = new MultiFDRecvParams[n];
    st->channels = n;
    zuvo_sem_init(&st->sem_sync, 0);
    // Starts at the number of channels, since each begins idle with an empty slot. On the sending
    // side the threads post this themselves and the count starts at 0.
    zuvo_sem_init(&st->channels_ready, n);
    st->data = new MultiFDRecvData;
    st->ops = multifd_ops[migrate_multifd_compression()];
    multifd_recv_state = st;
    for (int i = 0; i < n; i++) {
        MultiFDRecvParams *p = &st->params[i];
        zuvo_mutex_init(&p->mutex);
        zuvo_sem_init(&p->sem_sync, 0);
        zuvo_sem_init(&p->sem, 0);
        p->data = new MultiFDRecvData;
        p->id = uint8_t(i);
        p->packet_len = sizeof(MultiFDPacket_t);
        p->packet = static_cast<MultiFDPacket_t *>(g_malloc0(p->packet_len));
        p->packet_dev_state = g_new0(MultiFDPacketDeviceState_t, 1);
        p->name = g_strdup_printf("mig/dst/recv_%d", i);
        p->pages = new MultiFDRecvPages;
    }
    for (int i = 0; i < n; i++) {
        int ret = st->ops->recv_setup(&st->params[i], errp);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

// Attaches an arriving channel and starts its thread. Any failure stops the other channels too, as
// the migration cannot complete without this one.
bool multifd_recv_new_channel(ZIOChannel *ioc, Error **errp)
{
    MultiFDRecvState *st = multifd_recv_state;
    Error *local_err = nullptr;
    if (!st) {
        error_setg(errp, "Unexpected multifd channel: multifd is not enabled");
        return false;
    }
    MultiFDInit_t msg;
    int id = -1;
    if (migrate_mapped_ram()) {
        // A file's channels carry no first message: they are numbered as
        // they come.
        id = st->count.load();
        // Without an id in the stream, the only possible fault is one channel too many: with 4
        // channels the fifth gets id 4 and is refused.
        if (id >= st->channels) {
            error_setg(&local_err, "multifd: received channel id %u exceeds channel count %u",
                       unsigned(id), unsigned(st->channels));
            id = -1;
        }
    } else if (migration_channel_set_blocking(ioc, true, &local_err) &&
               zio_channel_read_all(ioc, reinterpret_cast<char *>(&msg), sizeof(msg),
                                    &local_err) == 0) {
        id = multifd_check_init(&msg, zuvo_uuid.data, unsigned(st->channels), &local_err);
    }
    if (id < 0) {
        // Terminating consumes its error, so it gets a copy and the original goes to the caller.
        multifd_recv_terminate_threads(error_copy(local_err));
        error_propagate_prepend(
            errp, local_err, "failed to receive packet via multifd channel %d: ", st->count.load());
        return false;
    }
    MultiFDRecvParams *p = &st->params[id];
    // A second channel with the same id would replace the first one's pointer and thread handle
    // while that thread is still running.
    if (p->c) {
        error_setg(&local_err, "multifd: received id '%d' already setup'", id);
        multifd_recv_terminate_threads(error_copy(local_err));
        error_propagate(errp, local_err);
        return false;
    }
    // Registered for yank when it was classified.
    p->c = ZIO_CHANNEL(object_ref(OBJECT(ioc)));
    trace_multifd_recv_new_channel(p->id);
    p->thread_created = true;
    zuvo_thread_create(&p->thread, p->name, multifd_recv_thread, p, ZUVO_THREAD_JOINABLE);
    // Raised last, so multifd_recv_all_channels_created does not count a channel whose thread has
    // not been started.
    st->count.fetch_add(1);
    return true;
}

// True when multifd is off, as there is nothing to wait for; false while the receiving state has
// not been set up.
bool multifd_recv_all_channels_created(void)
{
    if (!migrate_multifd()) {
        return true;
    }
    return multifd_recv_state && multifd_recv_state->count.load() == migrate_multifd_channels();
}

void multifd_recv_sync_main(void)
{
    MultiFDRecvState *st = multifd_recv_state;
    if (!migrate_multifd() || !st) {
        return;
    }
    // The waits are bounded so that the conditions are looked at again even if no post arrives.
    constexpr int kWakeCheckMs = 100;
    if (migrate_mapped_ram()) {
        // A wake without a job asks a channel to answer once its reads
        // before it are done.
        for (int i = 0; i < st->channels; i++) {
            trace_multifd_recv_sync_main_signal(st->params[i].id);
            zuvo_sem_post(&st->params[i].sem);
        }
        // Only an actual post counts as an answer; after a timeout the loop just tests exiting
        // again.
        for (int answered = 0; answered < st->channels;) {
            if (st->exiting.load()) {
                st->sync_missed.store(true);
                return;
            }
            if (zuvo_sem_timedwait(&st->sem_sync, kWakeCheckMs) == 0) {
                trace_multifd_recv_sync_main_wait(unsigned(answered));
                answered++;
            }
        }
        return;
    }
    // Every channel's SYNC for this point, counted per channel: a post is
    // only a wake-up, since an ending channel posts too.
    uint64_t round = ++st->sync_round;
    for (;;) {
        bool all = true, gone = false;
        for (int i = 0; i < st->channels; i++) {
            MultiFDRecvParams *p = &st->params[i];
            // At round 3, channels with counts 3, 3 and 2 leave the third one outstanding. A
            // channel that has ended but had delivered its third SYNC does not count as missing.
            if (p->syncs.load(std::memory_order_acquire) < round) {
                all = false;
                gone |= p->ended.load();
            }
        }
        if (all) {
            break;
        }
        // An ended channel cannot deliver the SYNC any more, so waiting would not finish. The
        // failure is only recorded here, and the caller learns of it from multifd_recv_failed.
        if (gone || st->exiting.load()) {
            st->sync_missed.store(true);
            return;
        }
        trace_multifd_recv_sync_main_wait(unsigned(round));
        zuvo_sem_timedwait(&st->sem_sync, kWakeCheckMs);
    }
    // Each channel is now waiting after its SYNC, so the posts let them all go on together. The
    // highest packet number among them becomes the state's own.
    for (int i = 0; i < st->channels; i++) {
        MultiFDRecvParams *p = &st->params[i];
        {
            ZUVO_LOCK_GUARD(&p->mutex);
            if (st->packet_num < p->packet_num) {
                st->packet_num = p->packet_num;
            }
        }
        trace_multifd_recv_sync_main_signal(p->id);
        zuvo_sem_post(&p->sem_sync);
    }
    trace_multifd_recv_sync_main(long(st->packet_num));
}

// Returns the spare slot for the caller to fill before calling multifd_recv. That call swaps the
// slot away, so the pointer must be fetched anew for each range.
MultiFDRecvData *multifd_get_recv_data(void)
{
    return multifd_recv_state->data;
}

// Hands the filled spare slot to an idle channel of a mapped-ram file. True means the range was
// handed over, not that it has been read; multifd_recv_sync_main waits for the reading.
bool multifd_recv(void)
{
    MultiFDRecvState *st = multifd_recv_state;
    if (st->exiting.load()) {
        return false;
    }
    zuvo_sem_wait(&st->channels_ready);
    for (int i = 0;; i = (i + 1) % st->channels) {
        if (st->exiting.load()) {
            return false;
        }
        MultiFDRecvParams *p = &st->params[i];
        if (!p->pending_job.load(std::memory_order_acquire)) {
            // The swap precedes the release store for the same reason as in multifd_send:
            // afterwards the slot is the channel's.
            std::swap(st->data, p->data);
            p->pending_job.store(true, std::memory_order_release);
            zuvo_sem_post(&p->sem);
            return true;
        }
    }
}

// Also true after an ordinary shutdown, since that sets exiting too, so it is meaningful only
// while loading is still going on.
bool multifd_recv_failed(void)
{
    MultiFDRecvState *st = multifd_recv_state;
    return st && (st->sync_missed.load() || st->exiting.load());
}

// Stops the channels without an error, so the migration state is left alone. Threads and memory
// remain until multifd_recv_cleanup.
void multifd_recv_shutdown(void)
{
    if (migrate_multifd() && multifd_recv_state) {
        multifd_recv_terminate_threads(nullptr);
    }
}

void multifd_recv_cleanup(void)
{
    MultiFDRecvState *st = multifd_recv_state;
    if (!st) {
        return;
    }
    multifd_recv_terminate_threads(nullptr);
    // As on the sending side, each thread is joined before any entry is freed. Entries without a
    // channel never had a thread.
    for (int i = 0; i < st->channels; i++) {
        MultiFDRecvParams *p = &st->params[i];
        if (p->thread_created) {
            zuvo_thread_join(&p->thread);
        }
    }
    for (int i = 0; i < st->channels; i++) {
        MultiFDRecvParams *p = &st->params[i];
        if (p->c) {
            migration_ioc_unregister_yank(p->c);
            // Drops the reference taken in multifd_recv_new_channel.
            object_unref(OBJECT(p->c));
            p->c = nullptr;
        }
        zuvo_mutex_destroy(&p->mutex);
        zuvo_sem_destroy(&p->sem_sync);
        zuvo_sem_destroy(&p->sem);
        delete p->data;
        g_free(p->name);
        g_free(p->packet);
        p->packet_len = 0;
        g_free(p->packet_dev_state);
        delete p->pages;
        // Runs for each channel regardless of how far setup came, and so depends on the methods
        // accepting an entry without buffers.
        st->ops->recv_cleanup(p);
    }
    zuvo_sem_destroy(&st->sem_sync);
    zuvo_sem_destroy(&st->channels_ready);
    delete st->data;
    delete[] st->params;
    delete st;
    multifd_recv_state = nullptr;
}
