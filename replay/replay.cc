// Record/replay's core: the mode, configuration, start and finish, the
// points where the execution engine asks the log (exceptions, interrupts,
// checkpoints, the instructions to the next event) and the "replay" state
// of snapshots, which puts a replay at the log position of its recording.
#include "util/osdep.h"
#include "util/osdep-host.h"
#include "replay/replay-internal.h"
#include "util/timer.h"
#include "accel/tcg/icount.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "system/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"

int replay_mode = REPLAY_MODE_NONE;
uint64_t replay_break_icount = UINT64_MAX;
ZUVOTimer *replay_break_timer;

static char *replay_filename;
char *replay_snapshot;
bool replay_record_loading_start;
long replay_record_post_load_offset = -1;
// Features that forbid record/replay, the latest first.
static GSList *replay_blockers;
// Asynchronous events are being processed.
static bool processing;

bool replay_checkpoint(ReplayCheckpoint checkpoint)
{
    assert(checkpoint < CHECKPOINT_COUNT);
    if (replay_mode == REPLAY_MODE_NONE) {
        return true;
    }
    if (!replay_file) {
        return true;
    }
    assert(replay_mutex_locked());
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(uint8_t(EVENT_CHECKPOINT + unsigned(checkpoint)));
        return true;
    }
    replay_account_executed_instructions();
    if (replay_next_event_is(int(EVENT_CHECKPOINT + unsigned(checkpoint)))) {
        replay_finish_event();
        return true;
    }
    return false;
}

// Delivery of an exception or interrupt, logged as EVENT.
static bool replay_delivery(ReplayEvents event)
{
    if (replay_mode == REPLAY_MODE_NONE || !replay_file) {
        return true;
    }
    assert(replay_mutex_locked());
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(uint8_t(event));
        return true;
    }
    replay_account_executed_instructions();
    if (replay_next_event_is(int(event))) {
        replay_finish_event();
        return true;
    }
    return false;
}

static bool replay_has_delivery(ReplayEvents event)
{
    if (replay_mode != REPLAY_MODE_PLAY || !replay_file) {
        return false;
    }
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    return replay_next_event_is(int(event));
}

bool replay_exception(void)
{
    return replay_delivery(EVENT_EXCEPTION);
}

bool replay_has_exception(void)
{
    return replay_has_delivery(EVENT_EXCEPTION);
}

bool replay_interrupt(void)
{
    return replay_delivery(EVENT_INTERRUPT);
}

bool replay_has_interrupt(void)
{
    return replay_has_delivery(EVENT_INTERRUPT);
}

void replay_shutdown_request(ShutdownCause cause)
{
    if (replay_mode != REPLAY_MODE_RECORD || !replay_file) {
        return;
    }
    // A signal's request comes from the console handler's own thread,
    // which holds neither the replay mutex nor the BZL: it waits its turn
    // like any other writer of the log (the vCPU cannot run meanwhile, so
    // the event lands at the count the guest has reached).
    bool locked = replay_mutex_locked();
    if (!locked) {
        replay_mutex_lock();
    }
    if (replay_mode == REPLAY_MODE_RECORD && replay_file) {
        replay_save_instructions();
        replay_put_event(uint8_t(EVENT_SHUTDOWN + unsigned(cause)));
    }
    if (!locked) {
        replay_mutex_unlock();
    }
}

int64_t replay_get_instructions(void)
{
    assert(replay_mutex_locked());
    int64_t res = 0;
    if (replay_next_event_is(EVENT_INSTRUCTION)) {
        res = replay_state.instruction_count;
        if (replay_break_icount != UINT64_MAX) {
            uint64_t current = replay_get_current_icount();
            assert(replay_break_icount >= current);
            if (current + uint64_t(res) > replay_break_icount) {
                res = int64_t(replay_break_icount - current);
            }
        }
    }
    return res;
}

void replay_async_events(void)
{
    if (replay_mode == REPLAY_MODE_NONE || !replay_file) {
        return;
    }
    // Not re-entrant: an event's action must not process events.
    assert(!processing);
    processing = true;
    replay_save_instructions();
    if (replay_mode == REPLAY_MODE_PLAY) {
        replay_read_events();
    } else {
        replay_save_events();
    }
    processing = false;
}

// A recording runs every expired timer of the virtual clock before its
// vCPU starts another stretch of instructions, so in the log a timer's
// checkpoint follows at the latest the instruction record during which it
// expired.  The timer seen expired and waiting, and the event fetched then.
static const ZUVOTimer *waiting_timer;
static int64_t waiting_timer_expiry;
static uint32_t waiting_since_event;

// The first armed timer of the main loop's virtual clock that has expired
// and is not marked external, or null; its expiry in *EXPIRY.
static const ZUVOTimer *first_expired_guest_timer(int64_t *expiry)
{
    ZUVOTimerList *list = main_loop_tlg.tl[ZUVO_CLOCK_VIRTUAL];
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    const ZUVOTimer *found = nullptr;
    zuvo_mutex_lock(&list->active_timers_lock);
    for (const ZUVOTimer *ts = list->active_timers; ts && ts->expire_time <= now; ts = ts->next) {
        if (!(ts->attributes & ZUVO_TIMER_ATTR_EXTERNAL)) {
            found = ts;
            *expiry = ts->expire_time;
            break;
        }
    }
    zuvo_mutex_unlock(&list->active_timers_lock);
    return found;
}

void replay_check_waiting_timers(void)
{
    if (replay_mode != REPLAY_MODE_PLAY || !replay_file) {
        return;
    }
    assert(replay_mutex_locked());
    int64_t expiry = 0;
    const ZUVOTimer *ts = first_expired_guest_timer(&expiry);
    if (!ts) {
        waiting_timer = nullptr;
        return;
    }
    if (ts != waiting_timer || expiry != waiting_timer_expiry) {
        waiting_timer = ts;
        waiting_timer_expiry = expiry;
        waiting_since_event = replay_state.current_event;
        return;
    }
    // Instructions of a later record are next: the log has passed the
    // point where the recording ran this timer, or the recording never had
    // it.  Waiting on would stop the replay for good.
    if (replay_state.has_unread_data && replay_state.data_kind == EVENT_INSTRUCTION &&
        replay_state.current_event != waiting_since_event) {
        g_autofree char *msg = g_strdup_printf(
            "Replay: the log holds no checkpoint for the expired virtual-clock timer "
            "due at %" PRId64 " ns (callback %p, opaque %p)",
            expiry, reinterpret_cast<void *>(ts->cb), ts->opaque);
        replay_sync_error(msg);
    }
}

void replay_check_refused_interrupt(int interrupt_request)
{
    if (!replay_has_interrupt()) {
        return;
    }
    // The recording took an interrupt at this count, so its CPU could take
    // one here; this one cannot, and no instruction, checkpoint or event of
    // the log may come first to change that.
    g_autofree char *msg =
        g_strdup_printf("Replay: the log delivers an interrupt at icount %" PRIu64
                        " but the CPU refuses its pending requests (0x%x) there",
                        uint64_t(replay_state.current_icount), unsigned(interrupt_request));
    replay_sync_error(msg);
}

void replay_check_missing_exception(void)
{
    if (!replay_has_exception()) {
        return;
    }
    g_autofree char *msg = g_strdup_printf("Replay: the log delivers an exception at icount %" PRIu64
                                           " but the instruction there raises none",
                                           uint64_t(replay_state.current_icount));
    replay_sync_error(msg);
}

bool replay_has_event(void)
{
    if (replay_mode != REPLAY_MODE_PLAY || !replay_file) {
        return false;
    }
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    unsigned kind = replay_state.data_kind;
    return (kind >= EVENT_CHECKPOINT && kind <= EVENT_CHECKPOINT_LAST) ||
           (kind >= EVENT_ASYNC && kind <= EVENT_ASYNC_LAST);
}

uint64_t replay_get_current_icount(void)
{
    return uint64_t(icount_get_raw());
}

const char *replay_get_filename(void)
{
    return replay_filename;
}

// ---- The "replay" state of snapshots.

static int replay_pre_save(void *opaque)
{
    ReplayState *state = static_cast<ReplayState *>(opaque);
    long offset = replay_file ? ftell(replay_file) : 0;
    if (replay_mode == REPLAY_MODE_RECORD && replay_record_post_load_offset >= 0) {
        offset = replay_record_post_load_offset;
    }
    state->file_offset = offset > 0 ? uint64_t(offset) : 0;
    return 0;
}

static int replay_post_load(void *opaque, int)
{
    ReplayState *state = static_cast<ReplayState *>(opaque);
    // The state comes from a file: it must describe a position the log
    // primitives can continue from.
    if (state->instruction_count < 0 ||
        (state->has_unread_data && state->data_kind >= EVENT_COUNT) ||
        (state->instruction_count != 0 &&
         (!state->has_unread_data || state->data_kind != EVENT_INSTRUCTION))) {
        error_report("Replay: the snapshot's log position is not valid");
        return -EINVAL;
    }
    if (replay_mode == REPLAY_MODE_PLAY) {
        if (state->file_offset > uint64_t(LONG_MAX) ||
            fseek(replay_file, long(state->file_offset), SEEK_SET) != 0) {
            error_report("Replay: the snapshot's log position is not valid");
            return -EINVAL;
        }
        replay_fetch_data_kind();
    } else if (replay_mode == REPLAY_MODE_RECORD) {
        // The recording goes on from the current position of its log.
        state->instruction_count = 0;
        state->block_request_id = 0;
        if (replay_record_loading_start) {
            replay_record_post_load_offset = ftell(replay_file);
        }
    }
    return 0;
}

static const VMStateDescription vmstate_replay = {
    .name = "replay",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = replay_post_load,
    .pre_save = replay_pre_save,
    .fields =
        (const VMStateField[]){
            VMSTATE_INT64_ARRAY(cached_clock, ReplayState, REPLAY_CLOCK_COUNT),
            VMSTATE_UINT64(current_icount, ReplayState),
            VMSTATE_INT32(instruction_count, ReplayState),
            VMSTATE_UINT32(current_event, ReplayState),
            VMSTATE_UINT32(data_kind, ReplayState),
            VMSTATE_BOOL(has_unread_data, ReplayState),
            VMSTATE_UINT64(file_offset, ReplayState),
            VMSTATE_UINT64(block_request_id, ReplayState),
            VMSTATE_UINT64(read_event_id, ReplayState),
            VMSTATE_END_OF_LIST(),
        },
};

void replay_vmstate_register(void)
{
    if (!vmstate_is_registered(&vmstate_replay, &replay_state)) {
        vmstate_register_with_alias_id(nullptr, 0, &vmstate_replay, &replay_state, -1, 0, nullptr);
    }
}

// ---- Configuration, start and finish.

void replay_add_blocker(const char *feature)
{
    Error *reason = nullptr;
    error_setg(&reason, "Record/replay is not supported with %s", feature);
    replay_blockers = g_slist_prepend(replay_blockers, reason);
}

static void replay_exit_handler(void)
{
    replay_finish();
}

// Opens the log of MODE: created anew, readable by its owner only (it holds
// every input the guest was given), for a recording; as it is for a replay.
static FILE *replay_open_log(const char *fname, int mode)
{
    if (mode == REPLAY_MODE_PLAY) {
        return fopen(fname, "rb");
    }
    int fd = zuvo_create(fname, O_WRONLY | O_TRUNC, 0600, nullptr);
    if (fd < 0) {
        return nullptr;
    }
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

static void replay_enable(const char *fname, int mode)
{
    static bool exit_handler_registered;
    if (!exit_handler_registered) {
        atexit(replay_exit_handler);
        exit_handler_registered = true;
    }
    assert(!replay_file);
    replay_file = replay_open_log(fname, mode);
    if (!replay_file) {
        fprintf(stderr, "Replay: open %s: %s\n", fname, strerror(errno));
        exit(1);
    }
    replay_filename = g_strdup(fname);
    replay_mode = mode;
    replay_mutex_init();

    replay_state.has_unread_data = false;
    replay_state.current_event = 0;
    replay_state.data_kind = UINT32_MAX;
    replay_state.instruction_count = 0;
    replay_state.current_icount = 0;
    replay_log_opened();

    if (mode == REPLAY_MODE_RECORD) {
        fseek(replay_file, HEADER_SIZE, SEEK_SET);
    } else {
        uint8_t word[4] = {};
        size_t got = fread(word, 1, sizeof(word), replay_file);
        uint32_t version =
            uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | word[3];
        if (got != sizeof(word) || version != REPLAY_VERSION) {
            fprintf(stderr, "Replay: invalid input log file version\n");
            exit(1);
        }
        fseek(replay_file, HEADER_SIZE, SEEK_SET);
        replay_fetch_data_kind();
    }
    runstate_replay_enable();
    replay_init_events();
}

void replay_configure(ZuvoOpts *opts)
{
    if (!opts) {
        return;
    }
    Location loc;
    loc_push_none(&loc);
    zuvo_opts_loc_restore(opts);
    const char *rr = zuvo_opt_get(opts, "rr");
    if (!rr) {
        loc_pop(&loc);
        return;
    }
    int mode;
    if (!strcmp(rr, "record")) {
        mode = REPLAY_MODE_RECORD;
    } else if (!strcmp(rr, "replay")) {
        mode = REPLAY_MODE_PLAY;
    } else {
        error_report("Invalid icount rr option: %s", rr);
        exit(1);
    }
    const char *fname = zuvo_opt_get(opts, "rrfile");
    if (!fname) {
        error_report("File name not specified for replay");
        exit(1);
    }
    replay_snapshot = g_strdup(zuvo_opt_get(opts, "rrsnapshot"));
    replay_vmstate_register();
    replay_enable(fname, mode);
    loc_pop(&loc);
}

void replay_start(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    if (replay_blockers) {
        error_reportf_err(error_copy(static_cast<Error *>(replay_blockers->data)),
                          "Record/replay: ");
        exit(1);
    }
    if (!use_icount) {
        error_report("Please enable icount to use record/replay");
        exit(1);
    }
    // Timers and asynchronous events go through the log from now on.
    replay_enable_events();
}

void replay_finish(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    if (replay_file) {
        if (replay_mode == REPLAY_MODE_RECORD) {
            // Not replay_save_instructions: an exit may come from a thread
            // that does not hold the mutex, and nothing else runs now.
            replay_advance_current_icount(replay_get_current_icount());
            replay_put_event(uint8_t(EVENT_SHUTDOWN + unsigned(SHUTDOWN_CAUSE_HOST_SIGNAL)));
            replay_put_event(EVENT_END);
            if (fflush(replay_file) != 0 || ferror(replay_file)) {
                replay_log_write_error();
            }
            // Only a log written without a hole is marked as finished.
            if (!replay_log_write_failed() && fseek(replay_file, 0, SEEK_SET) == 0) {
                replay_put_dword(REPLAY_VERSION);
            }
        }
        fclose(replay_file);
        replay_file = nullptr;
    }
    g_free(replay_filename);
    replay_filename = nullptr;
    g_free(replay_snapshot);
    replay_snapshot = nullptr;
    replay_finish_events();
    replay_mode = REPLAY_MODE_NONE;
}
