// Character devices under record/replay: the table of devices taking part
// (a device's index is its position, the id its logged input names), their
// received bytes as queued events, and the results of writes and blocking
// reads, which a replay takes from the log instead of the host.
#include "util/osdep.h"
#include "replay/replay-char.h"
#include "replay/replay-internal.h"
#include "chardev/char.h"
#include "util/error-report.h"

typedef struct CharEvent {
    int32_t id = 0;
    uint8_t *buf = nullptr;
    size_t len = 0;
} CharEvent;

static Chardev **char_drivers;
// Bytes each device received that wait in the event queue.
static int *queued_bytes;
static int drivers_count;

void replay_register_char_driver(Chardev *chr)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    char_drivers = g_renew(Chardev *, char_drivers, drivers_count + 1);
    queued_bytes = g_renew(int, queued_bytes, drivers_count + 1);
    queued_bytes[drivers_count] = 0;
    char_drivers[drivers_count++] = chr;
}

void replay_chr_be_write(Chardev *s, const uint8_t *buf, int len)
{
    CharEvent *event = new CharEvent;
    event->id = -1;
    for (int i = 0; i < drivers_count; i++) {
        if (char_drivers[i] == s) {
            event->id = i;
            break;
        }
    }
    if (event->id < 0) {
        fprintf(stderr, "Replay: cannot find char driver\n");
        exit(1);
    }
    event->len = size_t(MAX(len, 0));
    event->buf = static_cast<uint8_t *>(g_memdup2(buf, event->len));
    queued_bytes[event->id] += int(event->len);
    replay_add_event(REPLAY_ASYNC_EVENT_CHAR_READ, event, nullptr, 0);
}

void replay_event_char_read_run(void *opaque)
{
    CharEvent *event = static_cast<CharEvent *>(opaque);
    if (replay_mode == REPLAY_MODE_RECORD) {
        queued_bytes[event->id] -= int(event->len);
    }
    zuvo_chr_be_write_impl(char_drivers[event->id], event->buf, int(event->len));
    g_free(event->buf);
    delete event;
}

int replay_chr_be_queued(Chardev *s)
{
    for (int i = 0; i < drivers_count; i++) {
        if (char_drivers[i] == s) {
            return queued_bytes[i];
        }
    }
    return 0;
}

void replay_event_char_read_save(void *opaque)
{
    CharEvent *event = static_cast<CharEvent *>(opaque);
    replay_put_byte(uint8_t(event->id));
    replay_put_array(event->buf, event->len);
}

void *replay_event_char_read_load(void)
{
    int id = replay_get_byte();
    if (id >= drivers_count) {
        replay_log_does_not_fit("a character device");
    }
    CharEvent *event = new CharEvent;
    event->id = id;
    replay_get_array_alloc(&event->buf, &event->len, INT_MAX, "character device input");
    return event;
}

void replay_char_write_event_save(int res, int offset)
{
    assert(replay_mutex_locked());
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_WRITE);
    replay_put_dword(uint32_t(res));
    replay_put_dword(uint32_t(offset));
}

void replay_char_write_event_load(int *res, int *offset)
{
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_CHAR_WRITE)) {
        replay_sync_error("Missing character write event in the replay log");
    }
    *res = int(replay_get_dword());
    *offset = int(replay_get_dword());
    replay_finish_event();
}

int replay_char_read_all_load(uint8_t *buf, int len)
{
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    if (replay_next_event_is(EVENT_CHAR_READ_ALL)) {
        size_t size = replay_get_array(buf, size_t(MAX(len, 0)), "a character device read");
        replay_finish_event();
        return int(size);
    }
    if (replay_next_event_is(EVENT_CHAR_READ_ALL_ERROR)) {
        int res = int(replay_get_dword());
        if (res >= 0) {
            replay_log_does_not_fit("a character device read error");
        }
        replay_finish_event();
        return res;
    }
    replay_sync_error("Missing character read all event in the replay log");
}

void replay_char_read_all_save_error(int res)
{
    assert(replay_mutex_locked());
    assert(res < 0);
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_READ_ALL_ERROR);
    replay_put_dword(uint32_t(res));
}

void replay_char_read_all_save_buf(uint8_t *buf, int offset)
{
    assert(replay_mutex_locked());
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_READ_ALL);
    replay_put_array(buf, size_t(offset));
}
