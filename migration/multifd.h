// Multifd: page data over extra channels beside the main migration stream,
// one sender thread a channel on the source and one receiver thread a
// channel on the destination, moving packets of up to 128 pages each.
#pragma once

#include "exec/cpu-common.h"
#include "system/ramblock.h"
#include "util/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// The packets' big-endian integers.
inline uint32_t cpu_to_be32(uint32_t v)
{
    return __builtin_bswap32(v);
}
inline uint64_t cpu_to_be64(uint64_t v)
{
    return __builtin_bswap64(v);
}
inline uint32_t be32_to_cpu(uint32_t v)
{
    return __builtin_bswap32(v);
}
inline uint64_t be64_to_cpu(uint64_t v)
{
    return __builtin_bswap64(v);
}

struct ZIOChannel;
struct ZUVOFile;

constexpr uint32_t MULTIFD_MAGIC = 0x11223344U;
constexpr uint32_t MULTIFD_VERSION = 1;
constexpr uint32_t MULTIFD_PACKET_SIZE = 512 * 1024;
constexpr uint32_t MULTIFD_PAGE_COUNT = MULTIFD_PACKET_SIZE / TARGET_PAGE_SIZE;

constexpr uint32_t MULTIFD_FLAG_SYNC = 0x01;
constexpr uint32_t MULTIFD_FLAG_COMPRESSION_MASK = 0x3E;
constexpr uint32_t MULTIFD_FLAG_NOCOMP = 0x00;
constexpr uint32_t MULTIFD_FLAG_ZLIB = 0x02;
constexpr uint32_t MULTIFD_FLAG_ZSTD = 0x04;
constexpr uint32_t MULTIFD_FLAG_DEVICE_STATE = 0x40;

// The wire formats; every integer is big-endian.
struct __attribute__((packed)) MultiFDInit_t {
    uint32_t magic;
    uint32_t version;
    unsigned char uuid[16];
    uint8_t id;
    uint8_t unused1[7];
    uint64_t unused2[4];
};
static_assert(sizeof(MultiFDInit_t) == 64, "initial channel message is 64 bytes");

struct __attribute__((packed)) MultiFDPacketHdr_t {
    uint32_t magic;
    uint32_t version;
    uint32_t flags;
};
static_assert(sizeof(MultiFDPacketHdr_t) == 12, "common header is 12 bytes");

struct __attribute__((packed)) MultiFDPacket_t {
    MultiFDPacketHdr_t hdr;
    uint32_t pages_alloc;
    uint32_t normal_pages;
    uint32_t next_packet_size;
    uint64_t packet_num;
    uint32_t zero_pages;
    uint32_t unused32;
    uint64_t unused64[3];
    char ramblock[256];
    uint64_t offset[MULTIFD_PAGE_COUNT];
};
static_assert(sizeof(MultiFDPacket_t) == 1344, "RAM packet is 1344 bytes");
static_assert(offsetof(MultiFDPacket_t, ramblock) == 64, "ramblock at 64");
static_assert(offsetof(MultiFDPacket_t, offset) == 320, "offsets at 320");

struct __attribute__((packed)) MultiFDPacketDeviceState_t {
    MultiFDPacketHdr_t hdr;
    char idstr[256];
    uint32_t instance_id;
    uint32_t next_packet_size;
};
static_assert(sizeof(MultiFDPacketDeviceState_t) == 276, "device-state header is 276 bytes");

// ---- Packets, without channels (the threads below use these) --------------------------------

// Fills the initial message of channel ID.
void multifd_fill_init(MultiFDInit_t *msg, uint8_t id, const unsigned char uuid[16]);
// Checks a received initial message against UUID and CHANNELS; the channel
// id, or -1 with ERRP set.
int multifd_check_init(const MultiFDInit_t *msg, const unsigned char uuid[16], unsigned channels,
                       Error **errp);
// Checks the common header of a received packet; its flags in *FLAGS.
bool multifd_check_packet_hdr(const MultiFDPacketHdr_t *hdr, uint32_t *flags, Error **errp);

// The page fields of a RAM packet as a channel knows them.
struct MultiFDRamFields {
    uint32_t flags = 0;
    uint32_t next_packet_size = 0;
    uint64_t packet_num = 0;
    RAMBlock *block = nullptr;
    uint32_t num = 0;        // pages queued
    uint32_t normal_num = 0; // the first normal_num offsets are normal pages
    const ram_addr_t *offset = nullptr;
};
// Writes FIELDS into PACKET (zeroed first).
void multifd_ram_fill_packet(MultiFDPacket_t *packet, const MultiFDRamFields &fields);

// The page fields of a received RAM packet.
struct MultiFDRecvPages {
    uint32_t next_packet_size = 0;
    uint64_t packet_num = 0;
    RAMBlock *block = nullptr;
    // Where the pages are written: the block's memory, or on a COLO
    // secondary its RAM cache.
    uint8_t *host = nullptr;
    uint32_t normal_num = 0;
    uint32_t zero_num = 0;
    ram_addr_t normal[MULTIFD_PAGE_COUNT] = {};
    ram_addr_t zero[MULTIFD_PAGE_COUNT] = {};
};
// The COLO secondary's hooks: the pages of a packet go to the RAM cache;
// in COLO state they are recorded for the next checkpoint's flush, before
// it they are mirrored into guest memory once received.
void multifd_colo_prepare_recv(MultiFDRecvPages *pages);
void multifd_colo_process_recv(MultiFDRecvPages *pages);
// Unpacks and checks PACKET (its ramblock name is terminated in place).
// Blocks are looked up with FIND.  0 or -1 with ERRP set.
int multifd_ram_unfill_packet(MultiFDPacket_t *packet, MultiFDRecvPages *out,
                              RAMBlock *(*find)(const char *idstr), Error **errp);

// Checks a received device-state header (the fields after the common
// header already converted or not: this reads them big-endian) and whether
// a section takes its buffer, before anything is allocated for it.
bool multifd_check_device_state(const MultiFDPacketDeviceState_t *hdr, uint32_t flags,
                                Error **errp);

// ---- Queueing pages into jobs (the migration thread) ----------------------------------------

// The pages of one job: up to 128 of one block.
struct MultiFDPages_t {
    uint32_t num = 0;
    uint32_t normal_num = 0;
    RAMBlock *block = nullptr;
    // Pages known to read as zero without being read (never backed).
    uint64_t known_zero[(MULTIFD_PAGE_COUNT + 63) / 64] = {};
    ram_addr_t offset[MULTIFD_PAGE_COUNT] = {};
};

// The producer's slot: pages accumulate here until a block change or a
// full job hands it to SEND, which gives back an empty slot.
class MultiFDPageQueue
{
  public:
    using Send = std::function<bool(MultiFDPages_t *&)>;
    explicit MultiFDPageQueue(Send send);
    ~MultiFDPageQueue();
    MultiFDPageQueue(const MultiFDPageQueue &) = delete;
    MultiFDPageQueue &operator=(const MultiFDPageQueue &) = delete;

    // Queues one page; false when the channels failed.
    bool queue(RAMBlock *block, ram_addr_t offset, bool known_zero = false);
    // Hands a non-empty slot over; false when that failed.
    bool flush();
    bool empty() const { return pages_->num == 0; }

  private:
    Send send_;
    MultiFDPages_t *pages_;
};

// Partitions the queued offsets in place: normal pages first, pages that
// read as zero last (their order is not kept); sets normal_num.
void multifd_zero_page_partition(MultiFDPages_t *pages, const uint8_t *host);

// ---- The channels ---------------------------------------------------------------------------

// Source.  True when multifd is off or every channel is set up; false after
// the migration was moved to FAILING.
bool multifd_send_setup(void);
// True while the channels of an outgoing migration exist (a snapshot has
// none, whatever the capability says).
bool multifd_send_active(void);
// Ends a migration's sending channels where they block: marks them exiting
// and shuts their connections (under the big lock, for a cancel).
void multifd_send_kick(void);
void multifd_send_shutdown(void);
bool multifd_queue_page(RAMBlock *block, ram_addr_t offset, bool known_zero);
int multifd_ram_flush_and_sync(ZUVOFile *f);
bool multifd_ram_sync_per_section(void);
bool multifd_ram_sync_per_round(void);
void multifd_ram_save_setup(void);
void multifd_ram_save_cleanup(void);
// The device-state sender, made with the channels and freed with them.
void multifd_device_state_send_setup(void);
void multifd_device_state_send_cleanup(void);
// Starts a save thread running HDLR for a section (device state supported,
// the sender set up and not aborted).
void multifd_spawn_device_state_save_thread(bool (*hdlr)(void *thread_data, Error **errp),
                                            const char *idstr, uint32_t instance_id,
                                            void *opaque);
// Asks the save threads to stop.
void multifd_abort_device_state_save_threads(void);
// Waits for every save thread; false when the migration has an error.
bool multifd_join_device_state_save_threads(void);

// Destination.
int multifd_recv_setup(Error **errp);
bool multifd_recv_new_channel(ZIOChannel *ioc, Error **errp);
bool multifd_recv_all_channels_created(void);
void multifd_recv_sync_main(void);
// Mapped-ram loading: a range of the file to read into memory.
struct MultiFDRecvData {
    void *opaque = nullptr; // where the bytes go
    size_t size = 0;
    uint64_t file_offset = 0;
};
// The migration thread's spare slot; multifd_recv hands it, filled, to an
// idle channel (false once the channels failed) and gives back an empty one.
MultiFDRecvData *multifd_get_recv_data(void);
bool multifd_recv(void);
// True once a receive channel failed or ended (or the channels were shut
// down): a sync point passed with such a channel did not see its pages.
bool multifd_recv_failed(void);
void multifd_recv_shutdown(void);
void multifd_recv_cleanup(void);
