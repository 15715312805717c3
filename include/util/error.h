// Error objects: the record a failing operation stores through its trailing
// `Error **errp`, the setters, propagation, the error_fatal / error_abort
// sentinels and the ERRP_GUARD propagation guard.
#pragma once

#include "util/osdep.h"

// Class of an error as management clients see it.
typedef enum ErrorClass {
    ERROR_CLASS_GENERIC_ERROR = 0,
    ERROR_CLASS_COMMAND_NOT_FOUND = 1,
    ERROR_CLASS_DEVICE_NOT_ACTIVE = 2,
    ERROR_CLASS_DEVICE_NOT_FOUND = 3,
    ERROR_CLASS_KVM_MISSING_CAP = 4,
    ERROR_CLASS__MAX = 5,
} ErrorClass;

// The record itself is private to util/error.cc; only the setters create it.
typedef struct Error Error;

// Sentinels: always null, only their addresses are passed as errp.
extern Error *error_abort;
extern Error *error_fatal;

const char *error_get_pretty(const Error *err);
ErrorClass error_get_class(const Error *err);
Error *error_copy(const Error *err);
void error_free(Error *err);
void error_free_or_abort(Error **errp);

void error_setg_internal(Error **errp, const char *src, int line, const char *func,
                         const char *fmt, ...) G_GNUC_PRINTF_CHECK(5, 6);
void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        ErrorClass err_class, const char *fmt, ...) G_GNUC_PRINTF_CHECK(6, 7);
void error_setg_errno_internal(Error **errp, const char *src, int line, const char *func,
                               int os_errno, const char *fmt, ...) G_GNUC_PRINTF_CHECK(6, 7);
void error_setg_file_open_internal(Error **errp, const char *src, int line, const char *func,
                                   int os_errno, const char *filename);
void error_setg_win32_internal(Error **errp, const char *src, int line, const char *func,
                               int win32_err, const char *fmt, ...) G_GNUC_PRINTF_CHECK(6, 7);

#define error_setg(errp, fmt, ...)                                                 \
    error_setg_internal((errp), __FILE__, __LINE__, __func__, (fmt), ##__VA_ARGS__)
#define error_set(errp, err_class, fmt, ...)                                       \
    error_set_internal((errp), __FILE__, __LINE__, __func__, (err_class), (fmt),   \
                       ##__VA_ARGS__)
#define error_setg_errno(errp, os_errno, fmt, ...)                                 \
    error_setg_errno_internal((errp), __FILE__, __LINE__, __func__, (os_errno),    \
                              (fmt), ##__VA_ARGS__)
#define error_setg_file_open(errp, os_errno, filename)                             \
    error_setg_file_open_internal((errp), __FILE__, __LINE__, __func__,            \
                                  (os_errno), (filename))
#define error_setg_win32(errp, win32_err, fmt, ...)                                \
    error_setg_win32_internal((errp), __FILE__, __LINE__, __func__, (win32_err),   \
                              (fmt), ##__VA_ARGS__)

void error_prepend(Error *const *errp, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);
void error_vprepend(Error *const *errp, const char *fmt, va_list ap)
    G_GNUC_PRINTF_CHECK(2, 0);
void error_append_hint(Error *const *errp, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);

void error_propagate(Error **dst_errp, Error *local_err);
void error_propagate_prepend(Error **dst_errp, Error *err, const char *fmt, ...)
    G_GNUC_PRINTF_CHECK(3, 4);

// Report (error, or warning), then free.
void error_report_err(Error *err);
void warn_report_err(Error *err);
void error_reportf_err(Error *err, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);
void warn_reportf_err(Error *err, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);
bool warn_report_err_once_cond(bool *printed, Error *err);

#define warn_report_err_once(err)                                                  \
    ({                                                                             \
        static bool print_once_;                                                   \
        warn_report_err_once_cond(&print_once_, err);                              \
    })

// The propagation guard.  ERRP_GUARD() goes first in a function whose
// parameter is named errp and that must look at *errp or add hints: a null
// or &error_fatal errp is redirected to a local error that is propagated
// (and so freed, or reported with its hints before exit) when the scope
// ends by any path.
typedef struct ErrorPropagator {
    Error *local_err = nullptr;
    Error **errp = nullptr;
} ErrorPropagator;

void error_propagator_cleanup(ErrorPropagator *prop);

#define ERRP_GUARD()                                                               \
    ErrorPropagator _auto_errp_prop __attribute__((cleanup(error_propagator_cleanup))) = { \
        .local_err = nullptr, .errp = errp};                                       \
    do {                                                                           \
        if (!errp || errp == &error_fatal) {                                       \
            errp = &_auto_errp_prop.local_err;                                     \
        }                                                                          \
    } while (0)
