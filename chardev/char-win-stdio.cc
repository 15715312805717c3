// "chardev-win-stdio" and "chardev-stdio": the console, or standard input
// redirected from a pipe or file, and standard output.  Console key records
// are read in the main loop when the console handle is signalled; redirected
// input comes from a reader thread, one byte at a time.  Input is never
// dropped for want of room: a byte the front end cannot take is held (and
// the console is left unread) until the front end has room again.
#include "util/osdep.h"

#include "chardev/char-win.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/zapi-visit-char.h"

#include <initializer_list>

static void win_stdio_chr_resize(Chardev *chr)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return;
    }
    int cols = info.srWindow.Right - info.srWindow.Left + 1;
    int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    zuvo_chr_resize(chr, (uint16_t)MAX(cols, 0), (uint16_t)MAX(rows, 0));
}

// Takes the console out of the main loop's waits while the front end is
// full (its handle would stay signalled and spin the loop); the poll
// function puts it back once there is room.
static void win_stdio_pause_console(WinStdioChardev *stdio)
{
    if (stdio->console_waiting && !stdio->console_paused) {
        zuvo_del_wait_object(stdio->hStdIn, nullptr, nullptr);
        stdio->console_paused = true;
    }
}

static void win_stdio_wait_func(void *opaque);

static void win_stdio_deliver_held(WinStdioChardev *stdio)
{
    Chardev *chr = CHARDEV(stdio);
    if (!stdio->byte_held || zuvo_chr_be_can_write(chr) <= 0) {
        return;
    }
    stdio->byte_held = false;
    zuvo_chr_be_write(chr, &stdio->win_stdio_buf, 1);
    SetEvent(stdio->hInputDoneEvent);
}

// Runs before every main-loop wait and when the front end asks for input.
static int win_stdio_poll(void *opaque)
{
    WinStdioChardev *stdio = WIN_STDIO_CHARDEV(opaque);
    bool had = stdio->byte_held;
    win_stdio_deliver_held(stdio);
    if (stdio->console_paused && zuvo_chr_be_can_write(CHARDEV(stdio)) > 0) {
        if (zuvo_add_wait_object(stdio->hStdIn, win_stdio_wait_func, stdio) == 0) {
            stdio->console_paused = false;
        }
    }
    return had && !stdio->byte_held;
}

static void win_stdio_accept_input(Chardev *chr)
{
    win_stdio_poll(chr);
}

static void win_stdio_console_failed(WinStdioChardev *stdio)
{
    zuvo_del_wait_object(stdio->hStdIn, nullptr, nullptr);
    stdio->console_waiting = false;
}

static void win_stdio_wait_func(void *opaque)
{
    WinStdioChardev *stdio = WIN_STDIO_CHARDEV(opaque);
    Chardev *chr = CHARDEV(stdio);
    // One record at a time, and only while the front end can take a byte:
    // a record's first character always arrives; only auto-repeats beyond
    // the room drop.
    for (int i = 0; i < 4; i++) {
        if (zuvo_chr_be_can_write(chr) <= 0) {
            win_stdio_pause_console(stdio);
            return;
        }
        INPUT_RECORD rec;
        DWORD dwSize = 0;
        if (!GetNumberOfConsoleInputEvents(stdio->hStdIn, &dwSize)) {
            win_stdio_console_failed(stdio);
            return;
        }
        if (dwSize == 0) {
            return;
        }
        if (!ReadConsoleInputA(stdio->hStdIn, &rec, 1, &dwSize)) {
            win_stdio_console_failed(stdio);
            return;
        }
        if (dwSize == 0) {
            return;
        }
        if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown) {
            uint8_t c = (uint8_t)rec.Event.KeyEvent.uChar.AsciiChar;
            for (int j = 0; c && j < rec.Event.KeyEvent.wRepeatCount; j++) {
                if (zuvo_chr_be_can_write(chr)) {
                    zuvo_chr_be_write(chr, &c, 1);
                }
            }
        } else if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT) {
            win_stdio_chr_resize(chr);
        }
    }
}

// ---- Redirected standard input ------------------------------------------------------

// Waits for HANDLE or the quit event; false when the thread must end.
static bool win_stdio_thread_wait(WinStdioChardev *stdio, HANDLE h)
{
    HANDLE both[2] = {stdio->hInputQuitEvent, h};
    return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

static unsigned win_stdio_thread(void *param)
{
    WinStdioChardev *stdio = static_cast<WinStdioChardev *>(param);
    for (;;) {
        if (!win_stdio_thread_wait(stdio, stdio->hStdIn)) {
            break;
        }
        uint8_t b;
        DWORD dwSize = 0;
        // End of input (or a failure) ends the thread: here a read of
        // nothing means the writer has gone.
        if (!ReadFile(stdio->hStdIn, &b, 1, &dwSize, nullptr) || dwSize == 0) {
            break;
        }
        if (b == '\r') {
            continue;
        }
        stdio->win_stdio_buf = b;
        if (!SetEvent(stdio->hInputReadyEvent) ||
            !win_stdio_thread_wait(stdio, stdio->hInputDoneEvent)) {
            break;
        }
    }
    return 0;
}

static void win_stdio_thread_wait_func(void *opaque)
{
    WinStdioChardev *stdio = WIN_STDIO_CHARDEV(opaque);
    // The main loop took the automatic-reset signal before calling.
    stdio->byte_held = true;
    win_stdio_deliver_held(stdio);
}

// ---- Open, write, echo, finalise ----------------------------------------------------

static void win_stdio_chr_set_echo(Chardev *chr, bool echo)
{
    WinStdioChardev *stdio = WIN_STDIO_CHARDEV(chr);
    DWORD dwMode = 0;
    if (!GetConsoleMode(stdio->hStdIn, &dwMode)) {
        return;
    }
    if (echo) {
        SetConsoleMode(stdio->hStdIn, dwMode | ENABLE_ECHO_INPUT);
    } else {
        SetConsoleMode(stdio->hStdIn, dwMode & ~ENABLE_ECHO_INPUT);
    }
}

static bool win_stdio_open_console(WinStdioChardev *stdio, bool stdio_allow_signal, Error **errp)
{
    Chardev *chr = CHARDEV(stdio);
    if (zuvo_add_wait_object(stdio->hStdIn, win_stdio_wait_func, chr)) {
        error_setg(errp, "zuvo_add_wait_object: failed");
        return false;
    }
    stdio->console_waiting = true;
    DWORD dwMode = stdio->dwOldMode | ENABLE_LINE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT;
    if (stdio_allow_signal) {
        dwMode |= ENABLE_PROCESSED_INPUT;
    } else {
        dwMode &= ~ENABLE_PROCESSED_INPUT;
    }
    dwMode |= ENABLE_WINDOW_INPUT;
    win_stdio_chr_resize(chr);
    SetConsoleMode(stdio->hStdIn, dwMode);
    return true;
}

static bool win_stdio_open_redirected(WinStdioChardev *stdio, Error **errp)
{
    Chardev *chr = CHARDEV(stdio);
    stdio->hInputReadyEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    stdio->hInputDoneEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    stdio->hInputQuitEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!stdio->hInputReadyEvent || !stdio->hInputDoneEvent || !stdio->hInputQuitEvent) {
        error_setg(errp, "cannot create event");
        return false;
    }
    if (zuvo_add_wait_object(stdio->hInputReadyEvent, win_stdio_thread_wait_func, chr)) {
        error_setg(errp, "cannot create event");
        return false;
    }
    stdio->ready_waiting = true;
    stdio->hInputThread = (HANDLE)_beginthreadex(nullptr, 0, win_stdio_thread, chr, 0, nullptr);
    if (!stdio->hInputThread) {
        error_setg(errp, "cannot create stdio thread");
        return false;
    }
    // Ignored by a handle that is not a console.
    SetConsoleMode(stdio->hStdIn,
                   stdio->dwOldMode | ENABLE_LINE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
    return true;
}

static bool win_stdio_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    ChardevStdio *opts = backend->u.stdio.data;
    bool stdio_allow_signal = !opts->has_signal || opts->signal;
    WinStdioChardev *stdio = WIN_STDIO_CHARDEV(chr);

    stdio->hStdIn = GetStdHandle(STD_INPUT_HANDLE);
    if (stdio->hStdIn == INVALID_HANDLE_VALUE) {
        error_setg(errp, "cannot open stdio: invalid handle");
        return false;
    }
    bool is_console = GetConsoleMode(stdio->hStdIn, &stdio->dwOldMode) != 0;
    // The finaliser releases whatever a failed open made.
    if (is_console ? !win_stdio_open_console(stdio, stdio_allow_signal, errp)
                   : !win_stdio_open_redirected(stdio, errp)) {
        return false;
    }
    zuvo_add_polling_cb(win_stdio_poll, chr);
    stdio->polling = true;
    win_stdio_chr_set_echo(chr, false);
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    return true;
}

static int win_stdio_chr_write(Chardev *, const uint8_t *buf, int len)
{
    if (len <= 0) {
        return 0;
    }
    return win_chr_write_handle(GetStdHandle(STD_OUTPUT_HANDLE), nullptr, buf, len);
}

static void char_win_stdio_finalize(Object *obj)
{
    WinStdioChardev *stdio = WIN_STDIO_CHARDEV(obj);

    // Nothing of the main loop may call back into this device any more.
    if (stdio->console_waiting && !stdio->console_paused) {
        zuvo_del_wait_object(stdio->hStdIn, nullptr, nullptr);
    }
    if (stdio->ready_waiting) {
        zuvo_del_wait_object(stdio->hInputReadyEvent, nullptr, nullptr);
    }
    if (stdio->polling) {
        zuvo_del_polling_cb(win_stdio_poll, stdio);
    }
    if (stdio->hStdIn != INVALID_HANDLE_VALUE && stdio->hStdIn) {
        SetConsoleMode(stdio->hStdIn, stdio->dwOldMode);
    }
    // The reader thread ends at its next wait; it touches the device until
    // then, so wait for it.
    if (stdio->hInputThread) {
        SetEvent(stdio->hInputQuitEvent);
        WaitForSingleObject(stdio->hInputThread, INFINITE);
        CloseHandle(stdio->hInputThread);
    }
    for (HANDLE h : {stdio->hInputReadyEvent, stdio->hInputDoneEvent, stdio->hInputQuitEvent}) {
        if (h) {
            CloseHandle(h);
        }
    }
}

static void char_win_stdio_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_open = win_stdio_chr_open;
    cc->chr_write = win_stdio_chr_write;
    cc->chr_set_echo = win_stdio_chr_set_echo;
    cc->chr_accept_input = win_stdio_accept_input;
}

static void stdio_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **)
{
    ChardevStdio *stdio = g_new0(ChardevStdio, 1);
    backend->type = CHARDEV_BACKEND_KIND_STDIO;
    backend->u.stdio.data = stdio;
    zuvo_chr_parse_common(opts, zuvo_chr_common(stdio));
    stdio->has_signal = true;
    stdio->signal = zuvo_opt_get_bool(opts, "signal", true);
}

static void char_stdio_finalize(Object *) {}

static void char_stdio_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_parse = stdio_chr_parse;
}

static const TypeInfo char_win_stdio_types[] = {
    {
        .name = TYPE_CHARDEV_WIN_STDIO,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(WinStdioChardev),
        .instance_finalize = char_win_stdio_finalize,
        .abstract = true,
        .class_init = char_win_stdio_class_init,
    },
    {
        .name = TYPE_CHARDEV_STDIO,
        .parent = TYPE_CHARDEV_WIN_STDIO,
        .instance_finalize = char_stdio_finalize,
        .class_init = char_stdio_class_init,
    },
};

static void register_types(void)
{
    type_register_static_array(char_win_stdio_types, 2);
}

type_init(register_types);
