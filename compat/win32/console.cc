// Console control handlers over signals.  The signal handler does only an
// async-signal-safe write of one byte; everything else happens on the
// dispatcher thread.
#include "compat/win32/console.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

namespace {

pthread_mutex_t handlers_lock = PTHREAD_MUTEX_INITIALIZER;
// Leaked on purpose: the dispatcher may run until _exit.
auto &handlers = *new std::vector<PHANDLER_ROUTINE>;
bool ignore_ctrl_c;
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
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(signo, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
}

void *dispatcher(void *)
{
    for (;;) {
        unsigned char b;
        ssize_t r = read(wake_pipe[0], &b, 1);
        if (r != 1) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return nullptr;
        }
        DWORD ctrl = ctrl_of(b);
        pthread_mutex_lock(&handlers_lock);
        std::vector<PHANDLER_ROUTINE> list(handlers.rbegin(), handlers.rend());
        bool ignored = ctrl == CTRL_C_EVENT && ignore_ctrl_c;
        pthread_mutex_unlock(&handlers_lock);
        if (ignored) {
            continue;
        }
        bool handled = false;
        for (PHANDLER_ROUTINE h : list) {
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

bool start_dispatcher()
{
    if (started) {
        return true;
    }
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK);
    // The dispatcher must not take the signals itself.
    sigset_t all, old;
    sigfillset(&all);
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
    if (add && !start_dispatcher()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        ok = FALSE;
    } else if (!handler) {
        ignore_ctrl_c = add;
    } else if (add) {
        handlers.push_back(handler);
    } else {
        ok = FALSE;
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

#include <termios.h>

namespace {

int tty_fd(HANDLE console)
{
    intptr_t fd = reinterpret_cast<intptr_t>(console);
    return (fd >= 0 && fd <= INT32_MAX && isatty(int(fd))) ? int(fd) : -1;
}

} // namespace

BOOL GetConsoleMode(HANDLE console, DWORD *mode)
{
    struct termios tio;
    int fd = tty_fd(console);
    if (fd < 0 || !mode || tcgetattr(fd, &tio) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *mode = ((tio.c_lflag & ECHO) ? ENABLE_ECHO_INPUT : 0) |
            ((tio.c_lflag & ICANON) ? ENABLE_LINE_INPUT : 0);
    return TRUE;
}

BOOL SetConsoleMode(HANDLE console, DWORD mode)
{
    struct termios tio;
    int fd = tty_fd(console);
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    tio.c_lflag = (mode & ENABLE_ECHO_INPUT) ? (tio.c_lflag | ECHO) : (tio.c_lflag & ~tcflag_t(ECHO));
    tio.c_lflag =
        (mode & ENABLE_LINE_INPUT) ? (tio.c_lflag | ICANON) : (tio.c_lflag & ~tcflag_t(ICANON));
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
