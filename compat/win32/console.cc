// Console control handlers over signals, console modes and input records
// over terminals, and the standard handles.  The signal handlers do only
// async-signal-safe work (a write of one byte, restoring terminal
// settings); everything else happens on the dispatcher thread or in the
// caller.
#include "compat/win32/console.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <vector>
#include <algorithm>
#include <poll.h>

namespace
{

// Guards handlers, ignore_ctrl_c and started.
pthread_mutex_t handlers_lock = PTHREAD_MUTEX_INITIALIZER;
// Leaked on purpose: the dispatcher may run until _exit.
auto &handlers = *new std::vector<PHANDLER_ROUTINE>;
bool ignore_ctrl_c;
// Carries signal numbers, one byte each, from on_signal at the write end to the dispatcher thread
// at the read end.
int wake_pipe[2] = {-1, -1};
bool started;

constexpr struct {
    int signo;
    DWORD ctrl;
} signal_events[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
};

void on_signal(int signo)
{
    // The handler may interrupt code that is about to look at errno, so the write must not leave
    // its own value there.
    int saved = errno;
    unsigned char b = (unsigned char)signo;
    ssize_t r = write(wake_pipe[1], &b, 1);
    (void)r; // a full pipe already holds pending events
    errno = saved;
}

DWORD ctrl_of(int signo)
{
    for (const auto &se : signal_events) {
        if (se.signo == signo) {
            return se.ctrl;
        }
    }
    return CTRL_C_EVENT;
}

// Ends the process the way the signal would have without a handler.
void default_action(int signo)
{
    // Must come first: death by a signal runs no atexit hooks, so the terminal would otherwise
    // keep its changed settings.
    zuvo_win32_console_restore_all();
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(signo, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    // The dispatcher thread was started with all signals blocked, and raise targets the calling
    // thread; without this the signal would just stay pending.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
}

void *dispatcher(void *)
{
    for (;;) {
        unsigned char b;
        ssize_t r = read(wake_pipe[0], &b, 1);
        if (r != 1) {
            // An interrupted read is retried; end of file or another error ends the thread.
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return nullptr;
        }
        DWORD ctrl = ctrl_of(b);
        pthread_mutex_lock(&handlers_lock);
        // The copy is in reverse order, so the handler added last is asked first. Calling from a
        // copy, with the lock released, lets a handler call SetConsoleCtrlHandler itself without
        // deadlock.
        std::vector<PHANDLER_ROUTINE> list(handlers.rbegin(), handlers.rend());
        // The ignore flag covers Ctrl-C alone; the shutdown and close events still reach the
        // handlers.
        bool ignored = ctrl == CTRL_C_EVENT && ignore_ctrl_c;
        pthread_mutex_unlock(&handlers_lock);
        if (ignored) {
            continue;
        }
        bool handled = false;
        for (PHANDLER_ROUTINE h : list) {
            // The first handler to return nonzero ends the search. If none does, the signal takes
            // its default action.
            if (h(ctrl)) {
                handled = true;
                break;
            }
        }
        if (!handled) {
            default_action(b);
        }
    }
}

// Called with handlers_lock held. The pipe and the thread come before the signal handlers, so
// on_signal has a valid descriptor and a reader from its first call. After a failure started stays
// false, and the next call tries again.
bool start_dispatcher()
{
    if (started) {
        return true;
    }
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    // Only the write end is non-blocking: a signal handler must not stall on a full pipe, while
    // the dispatcher should sleep in its read.
    fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK);
    // The dispatcher must not take the signals itself.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so everything is blocked around
    // pthread_create and the caller's own mask is put back right after.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t tid;
    int err = pthread_create(&tid, nullptr, dispatcher, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        close(wake_pipe[0]);
        close(wake_pipe[1]);
        return false;
    }
    pthread_detach(tid);
    for (const auto &se : signal_events) {
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        // Interrupted system calls of other code are resumed where the system allows it, instead
        // of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(se.signo, &sa, nullptr);
    }
    started = true;
    return true;
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    pthread_mutex_lock(&handlers_lock);
    BOOL ok = TRUE;
    // Adding a null handler starts the dispatcher as well, because ignoring Ctrl-C works by the
    // dispatcher dropping the event.
    if (add && !start_dispatcher()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        ok = FALSE;
    } else if (!handler) {
        ignore_ctrl_c = add;
    } else if (add) {
        handlers.push_back(handler);
    } else {
        ok = FALSE;
        // Searches from the newest entry and removes one only, so a handler added twice needs two
        // removals.
        for (auto it = handlers.end(); it != handlers.begin();) {
            --it;
            if (*it == handler) {
                handlers.erase(it);
                ok = TRUE;
                break;
            }
        }
        if (!ok) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
    }
    pthread_mutex_unlock(&handlers_lock);
    return ok;
}

// ---- Console modes ------------------------------------------------------------

#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <deque>

#include "compat/win32/file.h"

namespace
{

// A terminal whose settings were changed: what to restore.  Slots are
// claimed with `fd` and published with `active`, so the signal-time
// restore reads only complete entries.
struct SavedTerminal {
    // Written last when a slot is filled and cleared first when it is freed. An fd of -1 marks a
    // free slot; the other fields are changed under terminals_lock.
    std::atomic<int> active{0};
    int fd = -1;
    struct termios saved = {};
    DWORD initial_mode = 0;
    DWORD mode = 0;
};
constexpr int kMaxTerminals = 8;
SavedTerminal saved_terminals[kMaxTerminals];
pthread_mutex_t terminals_lock = PTHREAD_MUTEX_INITIALIZER;

DWORD mode_of(const struct termios &tio)
{
    return ((tio.c_lflag & ECHO) ? ENABLE_ECHO_INPUT : 0) |
           ((tio.c_lflag & ICANON) ? ENABLE_LINE_INPUT : 0) |
           ((tio.c_lflag & ISIG) ? ENABLE_PROCESSED_INPUT : 0);
}

// The caller holds terminals_lock, so the returned slot cannot be freed while it is in use.
SavedTerminal *find_saved(int fd)
{
    for (auto &t : saved_terminals) {
        if (t.active.load() && t.fd == fd) {
            return &t;
        }
    }
    return nullptr;
}

// Fatal signals that nothing else handles restore the terminal, then end
// the process as they would have.
constexpr int fatal_signals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
                                 SIGSEGV, SIGBUS,  SIGFPE, SIGILL};

void restore_and_die(int signo)
{
    zuvo_win32_console_restore_all();
    signal(signo, SIG_DFL);
    raise(signo);
}

// Runs under terminals_lock, which protects the static flag. The atexit hook covers a normal exit,
// the signal handlers a fatal one.
void install_restore_hooks()
{
    static bool installed;
    if (installed) {
        return;
    }
    installed = true;
    atexit(zuvo_win32_console_restore_all);
    for (int signo : fatal_signals) {
        struct sigaction old = {};
        // Only signals still at their default are taken over. One that is ignored, or already has
        // a handler such as on_signal, is left alone.
        if (sigaction(signo, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO)) {
            continue;
        }
        struct sigaction sa = {};
        sa.sa_handler = restore_and_die;
        // SA_NODEFER keeps the signal unblocked inside the handler, so the raise in
        // restore_and_die acts at once.
        sa.sa_flags = SA_NODEFER | SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(signo, &sa, nullptr);
    }
}

int console_tty_fd(HANDLE console);

} // namespace

// Takes no lock, as it also runs inside signal handlers, where the interrupted thread might hold
// terminals_lock. The slots stay active, so a repeated call is harmless and sets the same settings
// again.
void zuvo_win32_console_restore_all(void)
{
    for (auto &t : saved_terminals) {
        if (t.active.load()) {
            tcsetattr(t.fd, TCSANOW, &t.saved);
        }
    }
}

BOOL GetConsoleMode(HANDLE console, DWORD *mode)
{
    struct termios tio;
    int fd = console_tty_fd(console);
    if (fd < 0 || !mode || tcgetattr(fd, &tio) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&terminals_lock);
    // For a changed terminal the mode last set is returned, since termios has no place for flags
    // such as ENABLE_WINDOW_INPUT.
    SavedTerminal *t = find_saved(fd);
    *mode = t ? t->mode : mode_of(tio);
    pthread_mutex_unlock(&terminals_lock);
    return TRUE;
}

BOOL SetConsoleMode(HANDLE console, DWORD mode)
{
    struct termios tio;
    int fd = console_tty_fd(console);
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&terminals_lock);
    BOOL ok = TRUE;
    SavedTerminal *t = find_saved(fd);
    // Compared with the mode at the first change, not the present one. The slot is given up here,
    // so a later change saves the settings afresh.
    if (t && mode == t->initial_mode) {
        // Back to where it started: exactly the settings it had.
        ok = tcsetattr(fd, TCSANOW, &t->saved) == 0;
        t->active.store(0);
        t->fd = -1;
    } else if (!t && mode == mode_of(tio)) {
        // Nothing changes.
    } else {
        if (!t) {
            for (auto &slot : saved_terminals) {
                // Entries are reused once freed. With 8 terminals changed at the same time, a
                // ninth fails with ERROR_NOT_ENOUGH_MEMORY.
                if (!slot.active.load() && slot.fd < 0) {
                    t = &slot;
                    break;
                }
            }
            if (!t) {
                pthread_mutex_unlock(&terminals_lock);
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            // The saved settings must be in place before active is set, because a signal may run
            // the restore right after that store.
            t->fd = fd;
            t->saved = tio;
            t->initial_mode = mode_of(tio);
            t->active.store(1);
            install_restore_hooks();
        }
        // Builds on the original settings rather than the present ones, so flags from an earlier
        // mode do not carry over.
        struct termios raw = t->saved;
        raw.c_lflag &= ~tcflag_t(ICANON | IEXTEN | ECHO | ISIG);
        raw.c_lflag |= (mode & ENABLE_ECHO_INPUT) ? ECHO : 0;
        raw.c_lflag |= (mode & ENABLE_PROCESSED_INPUT) ? ISIG : 0;
        raw.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        t->mode = mode;
        ok = tcsetattr(fd, TCSANOW, &raw) == 0;
    }
    pthread_mutex_unlock(&terminals_lock);
    if (!ok) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return ok;
}

// ---- Console input handles --------------------------------------------------------

namespace
{

// Window changes reach every console input handle through its own
// notification pipe, written from the signal handler.
struct WinchSlot {
    // The write end of a console's pipe, or -1 for a free slot. The handler reads it without a
    // lock, hence the atomics.
    std::atomic<int> notify_fd{-1};
    std::atomic<int> changed{0};
};
WinchSlot winch_slots[kMaxTerminals];

void on_winch(int)
{
    // Like on_signal, this keeps errno intact for the code it interrupted.
    int saved = errno;
    for (auto &slot : winch_slots) {
        int fd = slot.notify_fd.load();
        if (fd >= 0) {
            // Set before the pipe is written, so a reader woken by the byte finds the flag.
            slot.changed.store(1);
            char b = 'w';
            ssize_t r = write(fd, &b, 1);
            (void)r; // a full pipe already wakes the reader
        }
    }
    errno = saved;
}

// State behind one console input handle. The notify pipe is owned and closed by console_destroy,
// which leaves tty open; lock guards written, the records queued by WriteConsoleInputA. A null
// slot means no window-change events.
struct ConsoleInput {
    int tty = -1;
    int notify[2] = {-1, -1};
    WinchSlot *slot = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::deque<INPUT_RECORD> written;
};

void console_destroy(void *priv)
{
    auto *c = static_cast<ConsoleInput *>(priv);
    // The slot is released before the pipe closes, so later window signals do not write to a
    // descriptor number that may be in use for something else.
    if (c->slot) {
        c->slot->notify_fd.store(-1);
    }
    close(c->notify[0]);
    close(c->notify[1]);
    delete c;
}

const ZWin32FileKind console_kind = {
    .overlapped_result = nullptr,
    .destroy = console_destroy,
};

ConsoleInput *console_of(HANDLE h)
{
    // Small values are descriptor numbers and not objects, so they must not be looked up as file
    // handles.
    if (reinterpret_cast<uintptr_t>(h) < 0x10000) {
        return nullptr;
    }
    return static_cast<ConsoleInput *>(zuvo_win32_file_priv(h, &console_kind));
}

// A handle below 64 Ki is a descriptor's own number (from _get_osfhandle).
int console_tty_fd(HANDLE console)
{
    intptr_t v = reinterpret_cast<intptr_t>(console);
    int fd = v >= 0 && v < 0x10000 ? int(v) : zuvo_win32_file_fd(console);
    return fd >= 0 && isatty(fd) ? fd : -1;
}

void drain_notify(ConsoleInput *c)
{
    // The read end is non-blocking, so the loop stops when the pipe is empty instead of hanging.
    char buf[64];
    while (read(c->notify[0], buf, sizeof(buf)) > 0) {
    }
}

bool window_of(int fd, SHORT *cols, SHORT *rows)
{
    struct winsize ws = {};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) {
        return false;
    }
    *cols = SHORT(ws.ws_col);
    *rows = SHORT(ws.ws_row);
    return true;
}

} // namespace

HANDLE zuvo_win32_console_from_fd(int fd)
{
    if (fd < 0 || !isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    auto *c = new ConsoleInput;
    c->tty = fd;
    int ep = -1;
    // Both ends are non-blocking: writers include a signal handler, and drain_notify reads until
    // nothing is left.
    if (pipe2(c->notify, O_CLOEXEC | O_NONBLOCK) == 0) {
        ep = epoll_create1(EPOLL_CLOEXEC);
    }
    struct epoll_event ee = {};
    ee.events = EPOLLIN;
    // The epoll descriptor combines both sources, so it becomes readable on typed input as well as
    // on a notification.
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ee) != 0 ||
        epoll_ctl(ep, EPOLL_CTL_ADD, c->notify[0], &ee) != 0) {
        if (ep >= 0) {
            close(ep);
        }
        // After a failed pipe2 the descriptors are still -1 and there is nothing to close.
        if (c->notify[0] >= 0) {
            close(c->notify[0]);
            close(c->notify[1]);
        }
        delete c;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Also protects the static flag, so the SIGWINCH handler is installed once.
    pthread_mutex_lock(&terminals_lock);
    static bool winch_installed;
    if (!winch_installed) {
        struct sigaction sa = {};
        sa.sa_handler = on_winch;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGWINCH, &sa, nullptr);
        winch_installed = true;
    }
    for (auto &slot : winch_slots) {
        int expected = -1;
        // The exchange claims a free slot and publishes the pipe in one step. When all 8 are
        // taken, slot stays null and the console works without size events.
        if (slot.notify_fd.compare_exchange_strong(expected, c->notify[1])) {
            slot.changed.store(0);
            c->slot = &slot;
            break;
        }
    }
    pthread_mutex_unlock(&terminals_lock);
    HANDLE h = zuvo_win32_file_new(fd, ep, &console_kind, c);
    // No handle was made, so both the epoll descriptor and the console state are released here.
    if (h == INVALID_HANDLE_VALUE) {
        close(ep);
        console_destroy(c);
    }
    return h;
}

BOOL WriteConsoleInputA(HANDLE input, const INPUT_RECORD *buf, DWORD len, DWORD *written)
{
    ConsoleInput *c = console_of(input);
    if (!c || (!buf && len)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&c->lock);
    // Queue first, then the wake-up byte: a reader that wakes up must find the records.
    c->written.insert(c->written.end(), buf, buf + len);
    pthread_mutex_unlock(&c->lock);
    char b = 'r';
    ssize_t r = write(c->notify[1], &b, 1);
    (void)r;
    if (written) {
        *written = len;
    }
    return TRUE;
}

BOOL ReadConsoleInputA(HANDLE input, INPUT_RECORD *buf, DWORD len, DWORD *read_count)
{
    ConsoleInput *c = console_of(input);
    if (!c || !buf || !read_count) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD n = 0;
    for (;;) {
        // Draining comes before the queue is checked. A record queued after the drain leaves its
        // byte in the pipe, so the poll below returns at once and the record is not missed.
        drain_notify(c);
        pthread_mutex_lock(&c->lock);
        // Queued records are delivered ahead of size changes and typed bytes.
        while (n < len && !c->written.empty()) {
            buf[n++] = c->written.front();
            c->written.pop_front();
        }
        if (!c->written.empty()) {
            // Still more: stay signalled.
            char b = 'r';
            ssize_t r = write(c->notify[1], &b, 1);
            (void)r;
        }
        pthread_mutex_unlock(&c->lock);
        DWORD mode = 0;
        // The room check comes first, so a full buffer leaves the change flagged for the next
        // call. Once exchanged it is used up, even when the mode does not ask for window events.
        if (n < len && c->slot && c->slot->changed.exchange(0) && GetConsoleMode(input, &mode) &&
            (mode & ENABLE_WINDOW_INPUT)) {
            INPUT_RECORD rec = {};
            rec.EventType = WINDOW_BUFFER_SIZE_EVENT;
            if (window_of(c->tty, &rec.Event.WindowBufferSizeEvent.dwSize.X,
                          &rec.Event.WindowBufferSizeEvent.dwSize.Y)) {
                buf[n++] = rec;
            }
        }
        int avail = 0;
        // Reading only when bytes are waiting keeps the terminal read from blocking after records
        // have been collected.
        if (n < len && ioctl(c->tty, FIONREAD, &avail) == 0 && avail > 0) {
            unsigned char bytes[64];
            // With 100 bytes waiting, len 10 and 3 records already stored, 7 bytes are read; the
            // rest stay with the terminal.
            size_t want = std::min<size_t>({size_t(avail), size_t(len - n), sizeof(bytes)});
            ssize_t got = read(c->tty, bytes, want);
            // Each byte becomes one key-down record without a matching key-up; a failed read gives
            // -1 and adds none.
            for (ssize_t i = 0; i < got; i++) {
                INPUT_RECORD rec = {};
                rec.EventType = KEY_EVENT;
                rec.Event.KeyEvent.bKeyDown = TRUE;
                rec.Event.KeyEvent.wRepeatCount = 1;
                rec.Event.KeyEvent.uChar.AsciiChar = char(bytes[i]);
                buf[n++] = rec;
            }
        }
        // Returns as soon as there is anything, without waiting to fill the buffer; only an empty
        // result goes on to the poll.
        if (n > 0) {
            *read_count = n;
            return TRUE;
        }
        struct pollfd pfd[2] = {{.fd = c->tty, .events = POLLIN, .revents = 0},
                                {.fd = c->notify[0], .events = POLLIN, .revents = 0}};
        // Waits without limit for the terminal or a notification. An interrupted poll goes round
        // again, which also picks up a window change.
        int r = poll(pfd, 2, -1);
        if (r < 0 && errno != EINTR) {
            SetLastError(zuvo_win32_errno_to_error(errno));
            return FALSE;
        }
        // A hang-up is reported only when no input is readable, so bytes that are still waiting
        // are delivered first.
        if (r > 0 && (pfd[0].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
            !(pfd[0].revents & POLLIN)) {
            *read_count = 0;
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
}

BOOL GetNumberOfConsoleInputEvents(HANDLE input, DWORD *count)
{
    ConsoleInput *c = console_of(input);
    if (!c || !count) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&c->lock);
    DWORD n = DWORD(c->written.size());
    pthread_mutex_unlock(&c->lock);
    DWORD mode = 0;
    // Only looks at the flag, leaving the event for ReadConsoleInputA to take.
    if (c->slot && c->slot->changed.load() && GetConsoleMode(input, &mode) &&
        (mode & ENABLE_WINDOW_INPUT)) {
        n++;
    }
    int avail = 0;
    if (ioctl(c->tty, FIONREAD, &avail) == 0 && avail > 0) {
        // One record per byte, as in ReadConsoleInputA: 2 queued records, a window change and 3
        // typed bytes count as 6.
        n += DWORD(avail);
    }
    if (n == 0) {
        // Nothing to read: a wake-up that carried nothing is spent, and a
        // terminal that hung up will never have more.
        drain_notify(c);
        struct pollfd pfd = {.fd = c->tty, .events = POLLIN, .revents = 0};
        // A zero timeout makes this a mere check that does not wait.
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
    *count = n;
    return TRUE;
}

BOOL GetConsoleScreenBufferInfo(HANDLE output, CONSOLE_SCREEN_BUFFER_INFO *info)
{
    int fd = console_tty_fd(output);
    SHORT cols, rows;
    if (fd < 0 || !info || !window_of(fd, &cols, &rows)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *info = {};
    info->dwSize = {.X = cols, .Y = rows};
    // The edges are inclusive: an 80 x 24 terminal gives Right = 79 and Bottom = 23. Buffer and
    // window are the same size, with no scrollback.
    info->srWindow = {.Left = 0, .Top = 0, .Right = SHORT(cols - 1), .Bottom = SHORT(rows - 1)};
    info->dwMaximumWindowSize = info->dwSize;
    return TRUE;
}

// ---- Standard handles ---------------------------------------------------------------

namespace
{

pthread_mutex_t std_lock = PTHREAD_MUTEX_INITIALIZER;
// Indexed by descriptor number, filled on first use under std_lock; null means not looked up yet.
HANDLE std_handles[3] = {nullptr, nullptr, nullptr};

int std_index(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE:
        return 0;
    case STD_OUTPUT_HANDLE:
        return 1;
    case STD_ERROR_HANDLE:
        return 2;
    default:
        return -1;
    }
}

} // namespace

HANDLE GetStdHandle(DWORD which)
{
    int i = std_index(which);
    if (i < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    pthread_mutex_lock(&std_lock);
    if (!std_handles[i]) {
        // F_GETFD fails on a closed descriptor, which is remembered as an invalid handle.
        if (fcntl(i, F_GETFD) < 0) {
            std_handles[i] = INVALID_HANDLE_VALUE;
        } else if (i == 0 && isatty(0)) {
            // Only a terminal on standard input gets a console input handle; output, error and
            // redirected input become plain file handles.
            std_handles[i] = zuvo_win32_console_from_fd(0);
        } else {
            std_handles[i] = zuvo_win32_file_from_fd(i);
        }
    }
    HANDLE h = std_handles[i];
    pthread_mutex_unlock(&std_lock);
    // An invalid entry is kept, so later calls fail the same way without another attempt until
    // SetStdHandle replaces it.
    if (h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return h;
}

BOOL SetStdHandle(DWORD which, HANDLE h)
{
    int i = std_index(which);
    if (i < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pthread_mutex_lock(&std_lock);
    // The handle is stored unchecked and the previous one is not closed. Storing null makes the
    // next GetStdHandle look up the descriptor again.
    std_handles[i] = h;
    pthread_mutex_unlock(&std_lock);
    return TRUE;
}
