// "chardev-win" and its file, named pipe, COM port and console back ends:
// writes go to the host handle until it took everything (a failure before
// the first byte is reported as -1 with errno, so write-all callers do not
// take it for "try again later"); pipes and COM ports are read by polling
// callbacks before every main-loop wait, no more than the front end takes.
#include "util/osdep.h"

#include "chardev/char-win.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/zapi-visit-char.h"

int win_chr_write_handle(HANDLE file, OVERLAPPED *ov, const uint8_t *buf, int len1)
{
    DWORD len = len1 > 0 ? (DWORD)len1 : 0;
    DWORD size = 0;
    DWORD err = 0;

    while (len > 0) {
        BOOL ret = WriteFile(file, buf, len, &size, ov);
        if (!ret) {
            err = GetLastError();
            if (err != ERROR_IO_PENDING || !ov || !GetOverlappedResult(file, ov, &size, TRUE)) {
                break;
            }
            err = 0;
        }
        if (size == 0) {
            break;
        }
        buf += size;
        len -= size;
    }
    int written = len1 - (int)len;
    if (written == 0 && len1 > 0) {
        // Nothing went out: an error, never "busy".
        errno = err ? zuvo_win32_error_to_errno(err) : EIO;
        return -1;
    }
    return written;
}

// Pipe and COM port queues, the pipe's single client and its time-out.
#define NSENDBUF 2048
#define NRECVBUF 2048
#define MAXCONNECT 1
#define NTIMEOUT 5000
#define CHR_READ_BUF_LEN 4096

static int win_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    WinChardev *s = WIN_CHARDEV(chr);
    s->osend = {};
    s->osend.hEvent = s->hsend;
    return win_chr_write_handle(s->file, s->hsend ? &s->osend : nullptr, buf, len);
}

void win_chr_set_file(Chardev *chr, HANDLE file, bool keep_open)
{
    WinChardev *s = WIN_CHARDEV(chr);
    s->keep_open = keep_open;
    s->file = file;
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
}

// Reads at most what is available, what the front end can take and the
// buffer; true when a byte arrived.
static int win_chr_read(Chardev *chr, DWORD len)
{
    WinChardev *s = WIN_CHARDEV(chr);
    int max_size = zuvo_chr_be_can_write(chr);
    uint8_t buf[CHR_READ_BUF_LEN];
    DWORD size = 0;

    if (len > (DWORD)max_size) {
        len = max_size > 0 ? (DWORD)max_size : 0;
    }
    len = MIN(len, (DWORD)sizeof(buf));
    if (len == 0) {
        return 0;
    }
    s->orecv = {};
    s->orecv.hEvent = s->hrecv;
    BOOL ret = ReadFile(s->file, buf, len, &size, &s->orecv);
    if (!ret && GetLastError() == ERROR_IO_PENDING) {
        GetOverlappedResult(s->file, &s->orecv, &size, TRUE);
    }
    if (!ret && GetLastError() != ERROR_IO_PENDING) {
        size = 0;
    }
    if (size > 0) {
        zuvo_chr_be_write(chr, buf, (int)size);
        return 1;
    }
    return 0;
}

static int win_chr_pipe_poll(void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    WinChardev *s = WIN_CHARDEV(opaque);
    DWORD size = 0;

    if (!PeekNamedPipe(s->file, nullptr, 0, nullptr, &size, nullptr) || size == 0) {
        return 0;
    }
    return win_chr_read(chr, size);
}

static int win_chr_serial_poll(void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    WinChardev *s = WIN_CHARDEV(opaque);
    COMSTAT status;
    DWORD comerr = 0;

    if (!ClearCommError(s->file, &comerr, &status) || status.cbInQue == 0) {
        return 0;
    }
    return win_chr_read(chr, status.cbInQue);
}

static void char_win_finalize(Object *obj)
{
    WinChardev *s = WIN_CHARDEV(obj);
    if (s->hsend) {
        CloseHandle(s->hsend);
    }
    if (s->hrecv) {
        CloseHandle(s->hrecv);
    }
    if (!s->keep_open && s->file && s->file != INVALID_HANDLE_VALUE) {
        CloseHandle(s->file);
    }
    if (s->fpipe) {
        zuvo_del_polling_cb(win_chr_pipe_poll, s);
    } else {
        zuvo_del_polling_cb(win_chr_serial_poll, s);
    }
    zuvo_chr_be_event(CHARDEV(obj), CHR_EVENT_CLOSED);
}

static void char_win_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_write = win_chr_write;
}

// ---- File ---------------------------------------------------------------------

static void zuvo_chr_parse_file_out(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *path = zuvo_opt_get(opts, "path");
    if (!path) {
        error_setg(errp, "chardev: file: no filename given");
        return;
    }
    if (zuvo_opt_get(opts, "input-path")) {
        error_setg(errp, "chardev: file: input-path not supported on Windows");
        return;
    }
    ChardevFile *file = g_new0(ChardevFile, 1);
    backend->type = CHARDEV_BACKEND_KIND_FILE;
    backend->u.file.data = file;
    zuvo_chr_parse_common(opts, zuvo_chr_common(file));
    file->out = g_strdup(path);
    file->has_append = true;
    file->append = zuvo_opt_get_bool(opts, "append", false);
}

static bool file_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    ChardevFile *file = backend->u.file.data;
    if (file->in) {
        error_setg(errp, "input file not supported");
        return false;
    }
    DWORD accessmode = GENERIC_WRITE;
    DWORD flags = CREATE_ALWAYS;
    if (file->has_append && file->append) {
        accessmode = ZWIN32_APPEND_ACCESS;
        flags = OPEN_ALWAYS;
    }
    HANDLE out = CreateFileA(file->out, accessmode, FILE_SHARE_READ, nullptr, flags,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        error_setg(errp, "open %s failed", file->out);
        return false;
    }
    win_chr_set_file(chr, out, false);
    return true;
}

static void char_file_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_parse = zuvo_chr_parse_file_out;
    cc->chr_open = file_chr_open;
}

// ---- Named pipe -----------------------------------------------------------------

static bool win_chr_make_events(WinChardev *s, Error **errp)
{
    s->hsend = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    s->hrecv = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!s->hsend || !s->hrecv) {
        error_setg(errp, "Failed CreateEvent");
        return false;
    }
    return true;
}

static bool win_chr_pipe_init(Chardev *chr, const char *filename, Error **errp)
{
    WinChardev *s = WIN_CHARDEV(chr);
    DWORD size = 0;

    s->fpipe = TRUE;
    if (!win_chr_make_events(s, errp)) {
        return false;
    }
    g_autofree char *openname = g_strdup_printf("\\\\.\\pipe\\%s", filename);
    s->file = CreateNamedPipeA(openname, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, MAXCONNECT,
                               NSENDBUF, NRECVBUF, NTIMEOUT, nullptr);
    if (s->file == INVALID_HANDLE_VALUE) {
        error_setg_win32(errp, GetLastError(), "Failed CreateNamedPipe");
        s->file = nullptr;
        return false;
    }
    OVERLAPPED ov = {};
    ov.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    bool ok = false;
    if (ConnectNamedPipe(s->file, &ov)) {
        error_setg(errp, "Failed ConnectNamedPipe");
    } else if (!GetOverlappedResult(s->file, &ov, &size, TRUE)) {
        error_setg(errp, "Failed GetOverlappedResult");
    } else {
        ok = true;
    }
    if (ov.hEvent) {
        CloseHandle(ov.hEvent);
    }
    if (ok) {
        zuvo_add_polling_cb(win_chr_pipe_poll, chr);
    }
    return ok;
}

static void zuvo_chr_parse_pipe(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *device = zuvo_opt_get(opts, "path");
    if (!device) {
        error_setg(errp, "chardev: pipe: no device path given");
        return;
    }
    ChardevHostdev *dev = g_new0(ChardevHostdev, 1);
    backend->type = CHARDEV_BACKEND_KIND_PIPE;
    backend->u.pipe.data = dev;
    zuvo_chr_parse_common(opts, zuvo_chr_common(dev));
    dev->device = g_strdup(device);
}

static bool pipe_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    if (!win_chr_pipe_init(chr, backend->u.pipe.data->device, errp)) {
        return false;
    }
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    return true;
}

static void char_pipe_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_parse = zuvo_chr_parse_pipe;
    cc->chr_open = pipe_chr_open;
}

// ---- COM port ---------------------------------------------------------------------

static bool win_chr_serial_init(Chardev *chr, const char *filename, Error **errp)
{
    WinChardev *s = WIN_CHARDEV(chr);

    if (!win_chr_make_events(s, errp)) {
        return false;
    }
    s->file = CreateFileA(filename, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (s->file == INVALID_HANDLE_VALUE) {
        error_setg_win32(errp, GetLastError(), "Failed CreateFile");
        s->file = nullptr;
        return false;
    }
    if (!SetupComm(s->file, NRECVBUF, NSENDBUF)) {
        error_setg(errp, "Failed SetupComm");
        return false;
    }
    COMMCONFIG comcfg = {};
    DWORD size = sizeof(COMMCONFIG);
    GetDefaultCommConfigA(filename, &comcfg, &size);
    comcfg.dcb.DCBlength = sizeof(DCB);
    CommConfigDialogA(filename, nullptr, &comcfg);
    if (!SetCommState(s->file, &comcfg.dcb)) {
        error_setg(errp, "Failed SetCommState");
        return false;
    }
    if (!SetCommMask(s->file, EV_ERR)) {
        error_setg(errp, "Failed SetCommMask");
        return false;
    }
    COMMTIMEOUTS cto = {};
    cto.ReadIntervalTimeout = 0xFFFFFFFFu;
    if (!SetCommTimeouts(s->file, &cto)) {
        error_setg(errp, "Failed SetCommTimeouts");
        return false;
    }
    DWORD err = 0;
    COMSTAT comstat;
    if (!ClearCommError(s->file, &err, &comstat)) {
        error_setg(errp, "Failed ClearCommError");
        return false;
    }
    zuvo_add_polling_cb(win_chr_serial_poll, chr);
    return true;
}

static void zuvo_chr_parse_serial(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *device = zuvo_opt_get(opts, "path");
    if (!device) {
        error_setg(errp, "chardev: serial/tty: no device path given");
        return;
    }
    ChardevHostdev *dev = g_new0(ChardevHostdev, 1);
    backend->type = CHARDEV_BACKEND_KIND_SERIAL;
    backend->u.serial.data = dev;
    zuvo_chr_parse_common(opts, zuvo_chr_common(dev));
    dev->device = g_strdup(device);
}

static bool serial_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    if (!win_chr_serial_init(chr, backend->u.serial.data->device, errp)) {
        return false;
    }
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    return true;
}

static void char_serial_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_parse = zuvo_chr_parse_serial;
    cc->chr_open = serial_chr_open;
}

// ---- Console (output only) ----------------------------------------------------------

static bool console_chr_open(Chardev *chr, ChardevBackend *, Error **)
{
    win_chr_set_file(chr, GetStdHandle(STD_OUTPUT_HANDLE), true);
    return true;
}

static void char_console_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_open = console_chr_open;
}

static const TypeInfo char_win_types[] = {
    {
        .name = TYPE_CHARDEV_WIN,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(WinChardev),
        .instance_finalize = char_win_finalize,
        .abstract = true,
        .class_init = char_win_class_init,
    },
    {
        .name = TYPE_CHARDEV_FILE,
        .parent = TYPE_CHARDEV_WIN,
        .class_init = char_file_class_init,
    },
    {
        .name = TYPE_CHARDEV_PIPE,
        .parent = TYPE_CHARDEV_WIN,
        .class_init = char_pipe_class_init,
    },
    {
        .name = TYPE_CHARDEV_SERIAL,
        .parent = TYPE_CHARDEV_WIN,
        .class_init = char_serial_class_init,
    },
    {
        .name = TYPE_CHARDEV_CONSOLE,
        .parent = TYPE_CHARDEV_WIN,
        .class_init = char_console_class_init,
    },
};

static void register_types(void)
{
    type_register_static_array(char_win_types, ARRAY_SIZE(char_win_types));
}

type_init(register_types);
