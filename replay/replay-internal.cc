// The replay log's primitives and the instruction accounting between
// events.  All integers are big-endian.  A log is an untrusted file: every
// array is bounded by the reader's buffer and by the bytes left in the log,
// and a record that does not fit ends the replay in order.
#include "util/osdep.h"
#include "replay/replay-internal.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "trace/trace-replay.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/timer.h"

ReplayState replay_state;
FILE *replay_file;

// A write failed already: reported once, and the log is not complete.
static bool write_error;
// The size of the log being replayed, to bound what an array may claim.
static int64_t replay_file_size;

bool replay_log_write_failed(void)
{
    return write_error;
}

void replay_log_opened(void)
{
    write_error = false;
    replay_file_size = -1;
    if (replay_mode == REPLAY_MODE_PLAY && replay_file) {
        long here = ftell(replay_file);
        if (fseek(replay_file, 0, SEEK_END) == 0) {
            replay_file_size = ftell(replay_file);
        }
        fseek(replay_file, here, SEEK_SET);
    }
}

void replay_log_write_error(void)
{
    if (!write_error) {
        error_report("replay write error");
        error_report("Replay: the log is incomplete and will not be marked as finished");
        write_error = true;
    }
}

void replay_log_truncate(long offset)
{
    if (fflush(replay_file) != 0 || ftruncate(fileno(replay_file), offset) != 0 ||
        fseek(replay_file, offset, SEEK_SET) != 0) {
        replay_log_write_error();
    }
}

[[noreturn]] static void replay_read_error(void)
{
    error_report("error reading the replay data");
    exit(1);
}

void replay_log_does_not_fit(const char *what)
{
    error_report("Replay: %s in the log does not fit this machine", what);
    exit(1);
}

void replay_put_byte(uint8_t byte)
{
    if (!replay_file) {
        return;
    }
    trace_replay_put_byte(byte);
    if (putc(byte, replay_file) == EOF) {
        replay_log_write_error();
    }
}

void replay_put_event(uint8_t event)
{
    assert(event < EVENT_COUNT);
    trace_replay_put_event(event);
    replay_put_byte(event);
}

void replay_put_word(uint16_t word)
{
    trace_replay_put_word(word);
    replay_put_byte(uint8_t(word >> 8));
    replay_put_byte(uint8_t(word));
}

void replay_put_dword(uint32_t dword)
{
    trace_replay_put_dword(dword);
    replay_put_byte(uint8_t(dword >> 24));
    replay_put_byte(uint8_t(dword >> 16));
    replay_put_byte(uint8_t(dword >> 8));
    replay_put_byte(uint8_t(dword));
}

void replay_put_qword(int64_t qword)
{
    trace_replay_put_qword(uint64_t(qword));
    replay_put_dword(uint32_t(uint64_t(qword) >> 32));
    replay_put_dword(uint32_t(qword));
}

void replay_put_array(const uint8_t *buf, size_t size)
{
    if (!replay_file) {
        return;
    }
    replay_put_dword(uint32_t(size));
    if (size && fwrite(buf, 1, size, replay_file) != size) {
        replay_log_write_error();
    }
}

// One byte of a record's payload: the log must hold it.
static uint8_t replay_read_byte(void)
{
    int c = getc(replay_file);
    if (c == EOF) {
        replay_read_error();
    }
    return uint8_t(c);
}

uint8_t replay_get_byte(void)
{
    if (!replay_file) {
        return 0;
    }
    uint8_t byte = replay_read_byte();
    trace_replay_get_byte(byte);
    return byte;
}

uint16_t replay_get_word(void)
{
    if (!replay_file) {
        return 0;
    }
    uint16_t word = uint16_t(replay_read_byte() << 8);
    word |= replay_read_byte();
    trace_replay_get_word(word);
    return word;
}

uint32_t replay_get_dword(void)
{
    if (!replay_file) {
        return 0;
    }
    uint32_t dword = 0;
    for (int i = 0; i < 4; i++) {
        dword = (dword << 8) | replay_read_byte();
    }
    trace_replay_get_dword(dword);
    return dword;
}

int64_t replay_get_qword(void)
{
    if (!replay_file) {
        return 0;
    }
    uint64_t qword = 0;
    for (int i = 0; i < 8; i++) {
        qword = (qword << 8) | replay_read_byte();
    }
    trace_replay_get_qword(qword);
    return int64_t(qword);
}

// The length of an array record, checked against the reader's capacity and
// against what is left of the log.
static size_t replay_get_array_size(size_t capacity, const char *what)
{
    size_t size = replay_get_dword();
    if (size > capacity) {
        replay_log_does_not_fit(what);
    }
    if (replay_file_size >= 0) {
        long here = ftell(replay_file);
        if (here < 0 || uint64_t(size) > uint64_t(replay_file_size - here)) {
            replay_log_does_not_fit(what);
        }
    }
    return size;
}

size_t replay_get_array(uint8_t *buf, size_t capacity, const char *what)
{
    if (!replay_file) {
        return 0;
    }
    size_t size = replay_get_array_size(capacity, what);
    if (size && fread(buf, 1, size, replay_file) != size) {
        replay_read_error();
    }
    return size;
}

void replay_get_array_alloc(uint8_t **buf, size_t *size, size_t capacity, const char *what)
{
    *buf = nullptr;
    *size = 0;
    if (!replay_file) {
        return;
    }
    size_t n = replay_get_array_size(capacity, what);
    *buf = static_cast<uint8_t *>(g_malloc(n ? n : 1));
    if (n && fread(*buf, 1, n, replay_file) != n) {
        replay_read_error();
    }
    *size = n;
}

void replay_check_error(void)
{
    if (!replay_file) {
        return;
    }
    if (feof(replay_file)) {
        error_report("replay file is over");
        zuvo_system_vmstop_request_prepare();
        zuvo_system_vmstop_request(RUN_STATE_PAUSED);
    } else if (ferror(replay_file)) {
        error_report("replay file is over or something goes wrong");
        zuvo_system_vmstop_request_prepare();
        zuvo_system_vmstop_request(RUN_STATE_INTERNAL_ERROR);
    }
}

void replay_fetch_data_kind(void)
{
    if (!replay_file || replay_state.has_unread_data) {
        return;
    }
    trace_replay_fetch_data_kind();
    int c = getc(replay_file);
    replay_state.current_event++;
    if (c == EOF) {
        // The log ends without its end record: the replay stops here.  The
        // end record keeps every later test from matching.
        replay_check_error();
        replay_state.data_kind = EVENT_END;
        replay_state.has_unread_data = true;
        return;
    }
    replay_state.data_kind = unsigned(c);
    trace_replay_get_event(replay_state.current_event, replay_state.data_kind);
    if (replay_state.data_kind == EVENT_INSTRUCTION) {
        replay_state.instruction_count = int32_t(replay_get_dword());
        if (replay_state.instruction_count <= 0) {
            replay_log_does_not_fit("an instruction count");
        }
    }
    replay_check_error();
    replay_state.has_unread_data = true;
    if (replay_state.data_kind >= EVENT_COUNT) {
        error_report("Replay: unknown event kind %d", int(replay_state.data_kind));
        exit(1);
    }
}

void replay_finish_event(void)
{
    replay_state.has_unread_data = false;
    replay_fetch_data_kind();
}

bool replay_has_unread_data(void)
{
    return replay_state.has_unread_data;
}

bool replay_next_event_is(int event)
{
    // Instructions are still to run before the next event.
    if (replay_state.instruction_count != 0) {
        assert(replay_state.data_kind == EVENT_INSTRUCTION);
        return event == EVENT_INSTRUCTION;
    }
    bool res = replay_state.data_kind == unsigned(event);
    while (replay_state.data_kind >= EVENT_SHUTDOWN &&
           replay_state.data_kind <= EVENT_SHUTDOWN_LAST) {
        ShutdownCause cause = ShutdownCause(replay_state.data_kind - EVENT_SHUTDOWN);
        replay_finish_event();
        zuvo_system_shutdown_request(cause);
        res |= replay_state.data_kind == unsigned(event);
    }
    return res;
}

void replay_advance_current_icount(uint64_t current_icount)
{
    int diff = int(current_icount - replay_state.current_icount);
    // The count only moves forwards.
    assert(diff >= 0);
    trace_replay_advance_current_icount(replay_state.current_icount, diff);
    if (replay_mode == REPLAY_MODE_RECORD) {
        if (diff > 0) {
            replay_put_event(EVENT_INSTRUCTION);
            replay_put_dword(uint32_t(diff));
            replay_state.current_icount += uint64_t(diff);
        }
        return;
    }
    if (replay_mode != REPLAY_MODE_PLAY) {
        return;
    }
    if (diff) {
        replay_state.current_icount += uint64_t(diff);
        replay_state.instruction_count -= diff;
        if (replay_state.instruction_count == 0) {
            assert(replay_state.data_kind == EVENT_INSTRUCTION);
            replay_finish_event();
            // Wake the main loop: an event may be due now.  Not for the
            // warp's accounting, which only the vCPU thread takes, at the
            // top of its loop: a guest spinning on PAUSE meets one after
            // every few instructions, and waking the main loop for each
            // made the two threads hand the replay mutex back and forth.
            if (replay_state.data_kind !=
                unsigned(EVENT_CHECKPOINT) + unsigned(CHECKPOINT_CLOCK_WARP_ACCOUNT)) {
                zuvo_notify_event();
            }
        }
    }
    if (replay_state.current_icount == replay_break_icount && replay_break_timer) {
        timer_mod_ns(replay_break_timer, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME));
    }
}

void replay_save_instructions(void)
{
    if (replay_file && replay_mode == REPLAY_MODE_RECORD) {
        assert(replay_mutex_locked());
        replay_advance_current_icount(replay_get_current_icount());
    }
}

void replay_account_executed_instructions(void)
{
    if (replay_mode == REPLAY_MODE_PLAY) {
        assert(replay_mutex_locked());
        if (replay_state.instruction_count > 0) {
            replay_advance_current_icount(replay_get_current_icount());
        }
    }
}

// ---- The replay mutex: a ticket lock, so that the vCPU thread and the main
// loop are served in the order they asked.

static ZuvoMutex lock;
static ZuvoCond mutex_cond;
static unsigned long mutex_head, mutex_tail;
static thread_local bool replay_locked;

void replay_mutex_init(void)
{
    zuvo_mutex_init(&lock);
    zuvo_cond_init(&mutex_cond);
    mutex_head = 0;
    mutex_tail = 0;
    // The configuring thread holds it until initialisation ends.
    mutex_tail++;
    replay_locked = true;
}

unsigned long replay_mutex_tickets_drawn(void)
{
    zuvo_mutex_lock(&lock);
    unsigned long tickets = mutex_tail;
    zuvo_mutex_unlock(&lock);
    return tickets;
}

bool replay_mutex_locked(void)
{
    return replay_locked;
}

void replay_mutex_lock(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    assert(!bzl_locked());
    assert(!replay_mutex_locked());
    zuvo_mutex_lock(&lock);
    unsigned long ticket = mutex_tail++;
    while (mutex_head != ticket) {
        zuvo_cond_wait(&mutex_cond, &lock);
    }
    replay_locked = true;
    zuvo_mutex_unlock(&lock);
}

void replay_mutex_unlock(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    assert(replay_mutex_locked());
    zuvo_mutex_lock(&lock);
    mutex_head++;
    replay_locked = false;
    // Tickets drawn and not yet served are the only waiters (each draws
    // its ticket under the lock before it waits); the vCPU thread takes
    // and leaves the mutex twice per turn of its loop, mostly alone.
    if (mutex_head != mutex_tail) {
        zuvo_cond_broadcast(&mutex_cond);
    }
    zuvo_mutex_unlock(&lock);
}

// ---- Divergence between the log and the run.

static const char *const replay_event_names[EVENT_COUNT] = {
    "EVENT_INSTRUCTION",
    "EVENT_INTERRUPT",
    "EVENT_EXCEPTION",
    "ASYNC_EVENT_BH",
    "ASYNC_EVENT_BH_ONESHOT",
    "ASYNC_EVENT_INPUT",
    "ASYNC_EVENT_INPUT_SYNC",
    "ASYNC_EVENT_CHAR_READ",
    "ASYNC_EVENT_BLOCK",
    "ASYNC_EVENT_NET",
    "SHUTDOWN_CAUSE_NONE",
    "SHUTDOWN_CAUSE_HOST_ERROR",
    "SHUTDOWN_CAUSE_HOST_ZMP_QUIT",
    "SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET",
    "SHUTDOWN_CAUSE_HOST_SIGNAL",
    "SHUTDOWN_CAUSE_HOST_UI",
    "SHUTDOWN_CAUSE_GUEST_SHUTDOWN",
    "SHUTDOWN_CAUSE_GUEST_RESET",
    "SHUTDOWN_CAUSE_GUEST_PANIC",
    "SHUTDOWN_CAUSE_SUBSYSTEM_RESET",
    "SHUTDOWN_CAUSE_SNAPSHOT_LOAD",
    nullptr, // code 21 is never written
    "EVENT_CHAR_WRITE",
    "EVENT_CHAR_READ_ALL",
    "EVENT_CHAR_READ_ALL_ERROR",
    "EVENT_AUDIO_OUT",
    "EVENT_AUDIO_IN",
    "EVENT_RANDOM",
    "CLOCK_HOST",
    "CLOCK_VIRTUAL_RT",
    "CHECKPOINT_CLOCK_WARP_START",
    "CHECKPOINT_CLOCK_WARP_ACCOUNT",
    "CHECKPOINT_RESET_REQUESTED",
    "CHECKPOINT_SUSPEND_REQUESTED",
    "CHECKPOINT_CLOCK_VIRTUAL",
    "CHECKPOINT_CLOCK_HOST",
    "CHECKPOINT_CLOCK_VIRTUAL_RT",
    "CHECKPOINT_INIT",
    "CHECKPOINT_RESET",
    "EVENT_END",
};

const char *replay_event_name(unsigned event)
{
    if (event < EVENT_COUNT && replay_event_names[event]) {
        return replay_event_names[event];
    }
    return "unknown event";
}

void replay_sync_error(const char *error)
{
    error_report("%s (insn total %" PRId64 "/%d left, event %d is %s)", error,
                 int64_t(replay_state.current_icount), replay_state.instruction_count,
                 int(replay_state.current_event), replay_event_name(replay_state.data_kind));
    abort();
}
