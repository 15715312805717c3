// The replay log as the record/replay modules share it: the event codes,
// the replay state, the log primitives and the accounting between events.
// Everything here runs under the replay mutex.
#pragma once

#include "util/osdep.h"
#include "replay/replay.h"
#include "util/queue.h"

// The one-byte code at the start of every record of the log.
enum ReplayEvents : unsigned {
    EVENT_INSTRUCTION = 0,
    EVENT_INTERRUPT = 1,
    EVENT_EXCEPTION = 2,
    EVENT_ASYNC = 3,
    EVENT_ASYNC_LAST = EVENT_ASYNC + unsigned(REPLAY_ASYNC_COUNT) - 1,
    EVENT_SHUTDOWN = 10,
    EVENT_SHUTDOWN_LAST = EVENT_SHUTDOWN + unsigned(SHUTDOWN_CAUSE__MAX),
    EVENT_CHAR_WRITE = 22,
    EVENT_CHAR_READ_ALL = 23,
    EVENT_CHAR_READ_ALL_ERROR = 24,
    EVENT_AUDIO_OUT = 25,
    EVENT_AUDIO_IN = 26,
    EVENT_RANDOM = 27,
    EVENT_CLOCK = 28,
    EVENT_CLOCK_LAST = EVENT_CLOCK + unsigned(REPLAY_CLOCK_COUNT) - 1,
    EVENT_CHECKPOINT = 30,
    EVENT_CHECKPOINT_LAST = EVENT_CHECKPOINT + unsigned(CHECKPOINT_COUNT) - 1,
    EVENT_END = 39,
    EVENT_COUNT = 40,
};
static_assert(EVENT_ASYNC_LAST == 9 && EVENT_SHUTDOWN_LAST == 21 && EVENT_CLOCK_LAST == 29 &&
              EVENT_CHECKPOINT_LAST == 38);

// The version word at offset 0, written when a recording finishes in order.
constexpr uint32_t REPLAY_VERSION = 0x00E0200E;
// Events start after the version word and 8 reserved bytes.
constexpr long HEADER_SIZE = 12;

typedef struct ReplayState {
    int64_t cached_clock[REPLAY_CLOCK_COUNT] = {};
    uint64_t current_icount = 0;
    int32_t instruction_count = 0;
    uint32_t current_event = 0;
    uint32_t data_kind = 0;
    bool has_unread_data = false;
    uint64_t file_offset = 0;
    uint64_t block_request_id = 0;
    uint64_t read_event_id = 0;
    size_t n_audio_samples = 0;
} ReplayState;

extern ReplayState replay_state;
extern FILE *replay_file;

// Log primitives: writers do nothing and readers return 0 without a log.
void replay_put_byte(uint8_t byte);
void replay_put_event(uint8_t event);
void replay_put_word(uint16_t word);
void replay_put_dword(uint32_t dword);
void replay_put_qword(int64_t qword);
void replay_put_array(const uint8_t *buf, size_t size);

uint8_t replay_get_byte(void);
uint16_t replay_get_word(void);
uint32_t replay_get_dword(void);
int64_t replay_get_qword(void);
// Reads an array record into BUF, which holds CAPACITY bytes; its length.
// A record longer than CAPACITY or than the rest of the log ends the replay
// naming WHAT.
size_t replay_get_array(uint8_t *buf, size_t capacity, const char *what);
// Reads an array record of at most CAPACITY bytes into a new buffer.
void replay_get_array_alloc(uint8_t **buf, size_t *size, size_t capacity, const char *what);

void replay_check_error(void);
void replay_fetch_data_kind(void);
void replay_finish_event(void);
bool replay_next_event_is(int event);
void replay_advance_current_icount(uint64_t current_icount);
void replay_account_executed_instructions(void);
void replay_save_instructions(void);
bool replay_has_unread_data(void);

// A write to the log failed (reported once); whether one did.
void replay_log_write_error(void);
bool replay_log_write_failed(void);
// The mutex's first ticket goes to the configuring thread.
void replay_mutex_init(void);
// How many tickets were drawn (for the tests of the lock's order).
unsigned long replay_mutex_tickets_drawn(void);
// The enumerator name of an event code, for messages.
const char *replay_event_name(unsigned event);
extern char *replay_snapshot;
// The recording loads the snapshot it starts from (replay-snapshot.cc);
// meanwhile the "replay" state's post-load step notes where the log stood,
// and the next save stores that position instead of the current one.
extern bool replay_record_loading_start;
extern long replay_record_post_load_offset;
// Drops what the recording wrote after OFFSET.
void replay_log_truncate(long offset);

// Resets the write-failure flag and the read size of a newly opened log.
void replay_log_opened(void);

// The event queue (replay-events.cc).
void replay_add_event(ReplayAsyncEventKind event_kind, void *opaque, void *opaque2, uint64_t id);
void replay_init_events(void);
void replay_finish_events(void);
void replay_save_events(void);
void replay_read_events(void);
void replay_enable_events(void);
// Payloads of the input and network events.
void replay_save_input_event(ZuvoInputEvent *evt);
ZuvoInputEvent *replay_read_input_event(void);
void replay_event_char_read_run(void *opaque);
void replay_event_char_read_save(void *opaque);
void *replay_event_char_read_load(void);
void replay_event_net_run(void *opaque);
void replay_event_net_save(void *opaque);
void *replay_event_net_load(void);

void replay_vmstate_register(void);

// The index in LIST (COUNT entries) of the snapshot a seek to TARGET
// loads: the greatest count not above TARGET among those with a count whose
// name HELD_BY_ALL finds on every drive (1; 0: not on all), the first
// listed among equal counts; -1 when none, or when HELD_BY_ALL fails (<0).
struct ZUVOSnapshotInfo;
int replay_nearest_snapshot(const ZUVOSnapshotInfo *list, int count, uint64_t target,
                            int (*held_by_all)(const char *name, void *opaque), void *opaque);
