// "chardev-win" and the file back end: writes go to the host handle until it
// took everything; a failure before the first byte is reported as -1 with
// errno, so write-all callers do not take it for "try again later".
#include "util/osdep.h"

#include "chardev/char-win.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-visit-char.h"

static int win_chr_write(Chardev *chr, const uint8_t *buf, int len1)
{
    WinChardev *s = WIN_CHARDEV(chr);
    DWORD len = len1 > 0 ? (DWORD)len1 : 0;
    DWORD size = 0;
    DWORD err = 0;

    s->osend = {};
    s->osend.hEvent = s->hsend;
    while (len > 0) {
        BOOL ret = WriteFile(s->file, buf, len, &size, s->hsend ? &s->osend : nullptr);
        if (!ret) {
            err = GetLastError();
            if (err != ERROR_IO_PENDING || !GetOverlappedResult(s->file, &s->osend, &size, TRUE)) {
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

void win_chr_set_file(Chardev *chr, HANDLE file, bool keep_open)
{
    WinChardev *s = WIN_CHARDEV(chr);
    s->keep_open = keep_open;
    s->file = file;
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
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
    // The pipe and COM port poll functions come with those back ends.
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
};

static void register_types(void)
{
    type_register_static_array(char_win_types, 2);
}

type_init(register_types);
