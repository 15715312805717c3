// Report lines for people (errors, warnings, notes) with the program name
// and the place in the user's input, the location stack that supplies that
// place, the plain print family, and automatic identifiers.
#pragma once

#include "util/osdep.h"

typedef enum LocationKind {
    LOC_NONE = 0,
    LOC_CMDLINE = 1,
    LOC_FILE = 2,
} LocationKind;

// One entry of the location stack.  LOC_CMDLINE: num words starting at
// ptr (a char ** into the argument vector); LOC_FILE: ptr is the file name
// and num the line (0 = no line).
typedef struct Location {
    LocationKind kind = LOC_NONE;
    int32_t num = 0;
    const void *ptr = nullptr;
    struct Location *prev = nullptr;
} Location;

typedef enum {
    REPORT_TYPE_ERROR = 0,
    REPORT_TYPE_WARNING = 1,
    REPORT_TYPE_INFO = 2,
} report_type;

Location *loc_push_restore(Location *loc);
Location *loc_push_none(Location *loc);
Location *loc_pop(Location *loc);
Location *loc_save(Location *loc);
void loc_restore(Location *loc);
void loc_set_none(void);
void loc_set_cmdline(char **argv, int idx, int cnt);
void loc_set_file(const char *fname, int lno);

// A writer that holds lines back for standard error registers how to write
// them out; the reports and the log call it before they write there, so
// what it held comes first.  One writer; a later call replaces it.
void error_set_stderr_pending(void (*write_out)(void));
void error_flush_stderr_pending(void);

// Prefix-free output to the current human monitor, else standard error.
int error_printf(const char *fmt, ...) G_GNUC_PRINTF_CHECK(1, 2);
int error_vprintf(const char *fmt, va_list ap) G_GNUC_PRINTF_CHECK(1, 0);

void error_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF_CHECK(1, 0);
void warn_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF_CHECK(1, 0);
void info_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF_CHECK(1, 0);
void error_report(const char *fmt, ...) G_GNUC_PRINTF_CHECK(1, 2);
void warn_report(const char *fmt, ...) G_GNUC_PRINTF_CHECK(1, 2);
void info_report(const char *fmt, ...) G_GNUC_PRINTF_CHECK(1, 2);

bool error_report_once_cond(bool *printed, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);
bool warn_report_once_cond(bool *printed, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);

// One flag per call site.
#define error_report_once(fmt, ...)                                                \
    ({                                                                             \
        static bool print_once_;                                                   \
        error_report_once_cond(&print_once_, fmt, ##__VA_ARGS__);                  \
    })
#define warn_report_once(fmt, ...)                                                 \
    ({                                                                             \
        static bool print_once_;                                                   \
        warn_report_once_cond(&print_once_, fmt, ##__VA_ARGS__);                   \
    })

// Current UTC time in ISO 8601, newly allocated.
char *real_time_iso8601(void);

void error_init(const char *argv0);

// Message-format settings ("-msg timestamp=", "-msg guest-name=", "-name").
extern bool message_with_timestamp;
extern bool error_with_guestname;
extern const char *error_guest_name;

// Standard output, or the current human monitor; -1 inside a JSON monitor.
int zuvo_printf(const char *fmt, ...) G_GNUC_PRINTF_CHECK(1, 2);
int zuvo_vprintf(const char *fmt, va_list ap) G_GNUC_PRINTF_CHECK(1, 0);
// STREAM, or with a null stream the current human monitor (else -1).
int zuvo_fprintf(FILE *stream, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);
int zuvo_vfprintf(FILE *stream, const char *fmt, va_list ap) G_GNUC_PRINTF_CHECK(2, 0);

// Automatic identifiers for objects created without an id.
typedef enum IdSubSystems {
    ID_ZDEV = 0,
    ID_BLOCK = 1,
    ID_CHR = 2,
    ID_NET = 3,
    ID_MAX = 4,
} IdSubSystems;

bool id_wellformed(const char *id);
char *id_generate(IdSubSystems id);
