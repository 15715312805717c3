// Error objects: creation, propagation and prefixing, the fatal and
// aborting sentinels, and printing an error followed by freeing it.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"
#include "compat/win32/win32.h"

// Builds heap-allocated error objects and decides where each one ends up. The setters funnel into
// error_setv, which formats the text and records the source position; error_handle then ends the
// process, stores the object through errp or frees it. Propagation uses the same error_handle, so
// a sentinel works for a passed-on error too. An object has one owner: storing it hands it to the
// holder of errp, and reporting or freeing it consumes it. The setters leave errno as they found
// it.
struct Error {
    char *msg = nullptr;
    ErrorClass err_class = ERROR_CLASS_GENERIC_ERROR;
    // Borrowed like src: error_copy shares both pointers and error_free leaves them alone, so they
    // must outlive the error, as string literals do.
    const char *func = nullptr;
    const char *src = nullptr;
    // A negative precision makes "%.*s" print src up to its terminator.
    int32_t src_len = -1;
    int32_t line = 0;
    GString *hint = nullptr;
};

// Only the addresses of these two matter, since error_handle compares errp with them. Both must
// stay null, or the assertion in error_setv fails when one is passed.
Error *error_abort;
Error *error_fatal;

ZUVO_NORETURN static void error_handle_abort(Error *err)
{
    if (err->func) {
        fprintf(stderr, "Unexpected error in %s() at %.*s:%d:\n", err->func, err->src_len,
                err->src, err->line);
    } else {
        fprintf(stderr, "Unexpected error at %.*s:%d:\n", err->src_len, err->src, err->line);
    }
    error_report("%s", err->msg);
    if (err->hint) {
        error_printf("%s", err->hint->str);
    }
    abort();
}

// Where a finished error goes: the sentinels end the process, otherwise the
// first error stored through errp wins and later ones are dropped.
static void error_handle(Error **errp, Error *err)
{
    // The sentinels are tested before *errp is looked at: they hold null, so the error would
    // otherwise just be stored in them and execution would go on.
    if (errp == &error_abort) {
        error_handle_abort(err);
    }
    if (errp == &error_fatal) {
        error_report_err(err);
        exit(1);
    }
    if (errp && !*errp) {
        *errp = err;
    } else {
        // Reached with a null errp or when an earlier error is kept. Freeing here means the caller
        // has given up err on every path.
        error_free(err);
    }
}

G_GNUC_PRINTF(6, 0)
static void error_setv(Error **errp, const char *src, int line, const char *func,
                       ErrorClass err_class, const char *fmt, va_list ap, const char *suffix)
{
    int saved_errno = errno;

    if (!errp) {
        return;
    }
    // Setting twice through the same errp trips this, whereas error_propagate quietly drops the
    // later error.
    assert(*errp == ((void *)0));

    Error *err = g_new0(Error, 1);
    err->msg = g_strdup_vprintf(fmt, ap);
    // A message "Could not open 'a.img'" with the suffix "No such file or directory" becomes
    // "Could not open 'a.img': No such file or directory".
    if (suffix) {
        char *msg = err->msg;
        err->msg = g_strdup_printf("%s: %s", msg, suffix);
        g_free(msg);
    }
    err->src_len = -1;
    err->src = src;
    err->err_class = err_class;
    err->line = line;
    err->func = func;

    error_handle(errp, err);
    errno = saved_errno;
}

void error_setg_internal(Error **errp, const char *src, int line, const char *func,
                         const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap, nullptr);
    va_end(ap);
}

void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        ErrorClass err_class, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, err_class, fmt, ap, nullptr);
    va_end(ap);
}

void error_setg_errno_internal(Error **errp, const char *src, int line, const char *func,
                               int os_errno, const char *fmt, ...)
{
    // Saved here because g_strerror runs before error_setv takes its own copy of errno.
    int saved_errno = errno;
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap,
               os_errno != 0 ? g_strerror(os_errno) : nullptr);
    va_end(ap);
    errno = saved_errno;
}

void error_setg_file_open_internal(Error **errp, const char *src, int line, const char *func,
                                   int os_errno, const char *filename)
{
    error_setg_errno_internal(errp, src, line, func, os_errno, "Could not open '%s'", filename);
}

// The system's text for a Windows error code, as GLib's
// g_win32_error_message gives it: without the trailing "\r\n", and empty
// for a code the system does not know.
static char *win32_error_message(DWORD win32_err)
{
    char *msg = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a pointer to its own buffer in msg,
    // hence the cast of &msg here and LocalFree below.
    DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                   FORMAT_MESSAGE_FROM_SYSTEM,
                               nullptr, win32_err, 0, reinterpret_cast<char *>(&msg), 0, nullptr);
    if (!len || !msg) {
        return g_strdup("");
    }
    if (len >= 2 && msg[len - 2] == '\r' && msg[len - 1] == '\n') {
        msg[len - 2] = '\0';
    }
    // Copied to GLib memory so that the caller can release either result with g_free.
    char *text = g_strdup(msg);
    LocalFree(msg);
    return text;
}

void error_setg_win32_internal(Error **errp, const char *src, int line, const char *func,
                               int win32_err, const char *fmt, ...)
{
    int saved_errno = errno;

    // error_setv would ignore a null errp as well; returning here saves the system lookup.
    if (!errp) {
        return;
    }
    char *suffix = win32_err != 0 ? win32_error_message((DWORD)win32_err) : nullptr;
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap, suffix);
    va_end(ap);
    g_free(suffix);
    errno = saved_errno;
}

void error_vprepend(Error *const *errp, const char *fmt, va_list ap)
{
    if (!errp) {
        return;
    }
    Error *err = *errp;
    // There must be an error to prefix; a sentinel fails here too, as it holds null.
    assert(err);
    char *prefix = g_strdup_vprintf(fmt, ap);
    // Nothing is put between the two parts, so fmt has to end in its own separator, as in "disk0:
    // ".
    char *msg = g_strconcat(prefix, err->msg, nullptr);
    g_free(prefix);
    g_free(err->msg);
    err->msg = msg;
}

void error_prepend(Error *const *errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(errp, fmt, ap);
    va_end(ap);
}

void error_append_hint(Error *const *errp, const char *fmt, ...)
{
    if (!errp) {
        return;
    }
    int saved_errno = errno;
    Error *err = *errp;
    // A setter given a sentinel has already ended the process, so code that adds hints needs a
    // local error which it propagates afterwards.
    assert(err && errp != &error_abort && errp != &error_fatal);

    if (!err->hint) {
        err->hint = g_string_new(nullptr);
    }
    va_list ap;
    va_start(ap, fmt);
    g_string_append_vprintf(err->hint, fmt, ap);
    va_end(ap);
    errno = saved_errno;
}

Error *error_copy(const Error *err)
{
    // msg and hint are duplicated, so the copy and the original can be freed independently.
    Error *copy = g_new0(Error, 1);
    copy->msg = g_strdup(err->msg);
    copy->err_class = err->err_class;
    copy->func = err->func;
    copy->src = err->src;
    copy->src_len = err->src_len;
    copy->line = err->line;
    if (err->hint) {
        copy->hint = g_string_new_len(err->hint->str, err->hint->len);
    }
    return copy;
}

ErrorClass error_get_class(const Error *err)
{
    return err->err_class;
}

const char *error_get_pretty(const Error *err)
{
    return err->msg;
}

// The message as a report line of the given kind, the hint unchanged after
// it, then the error is freed.
static void report_err(bool warning, Error *err)
{
    if (warning) {
        warn_report("%s", error_get_pretty(err));
    } else {
        error_report("%s", error_get_pretty(err));
    }
    if (err->hint) {
        error_printf("%s", err->hint->str);
    }
    error_free(err);
}

G_GNUC_PRINTF(3, 0)
static void reportf_err(bool warning, Error *err, const char *fmt, va_list ap)
{
    // The prefix replaces msg inside the object and leaves the local pointer as it was, so
    // report_err frees the caller's error.
    error_vprepend(&err, fmt, ap);
    report_err(warning, err);
}

void error_report_err(Error *err)
{
    report_err(false, err);
}

void warn_report_err(Error *err)
{
    report_err(true, err);
}

void error_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    reportf_err(false, err, fmt, ap);
    va_end(ap);
}

void warn_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    reportf_err(true, err, fmt, ap);
    va_end(ap);
}

// Consumes err whether or not it is printed; the result tells which. The flag belongs to the
// caller and is set before the first report.
bool warn_report_err_once_cond(bool *printed, Error *err)
{
    if (*printed) {
        error_free(err);
        return false;
    }
    *printed = true;
    warn_report_err(err);
    return true;
}

void error_free(Error *err)
{
    if (!err) {
        return;
    }
    g_free(err->msg);
    if (err->hint) {
        g_string_free(err->hint, true);
    }
    g_free(err);
}

// For callers that expect a failure: a missing error trips the assertion, and the pointer is
// nulled so that it can be passed to a setter again.
void error_free_or_abort(Error **errp)
{
    assert(errp && *errp);
    error_free(*errp);
    *errp = nullptr;
}

void error_propagate(Error **dst_errp, Error *local_err)
{
    if (!local_err) {
        return;
    }
    error_handle(dst_errp, local_err);
}

void error_propagate_prepend(Error **dst_errp, Error *err, const char *fmt, ...)
{
    if (!err) {
        return;
    }
    // Only an error that will be kept or printed gets the prefix. The sentinels hold null and pass
    // this test, so their final report carries it too.
    if (dst_errp && !*dst_errp) {
        va_list ap;
        va_start(ap, fmt);
        error_vprepend(&err, fmt, ap);
        va_end(ap);
    }
    error_propagate(dst_errp, err);
}

void error_propagator_cleanup(ErrorPropagator *prop)
{
    error_propagate(prop->errp, prop->local_err);
}
