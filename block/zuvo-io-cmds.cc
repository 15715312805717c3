// The I/O test command set: the command registry, the line splitter and
// argument checks of zuvoio_command, number parsing, fill patterns, the hex
// dump and timing report, and the commands: synchronous, vectored and
// asynchronous reads and writes, zero writes, discards, flushes, resizing,
// allocation maps, reopening, zoned-device operations, the breakpoint
// commands of the error-injection filter, and sleep, sigraise and abort.
// Output goes to standard output; failures to the caller (completions of
// asynchronous requests print theirs with error_report).
#include "util/osdep.h"
#include "block/zuvo-io.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "block/block-query.h"
#include "block/block-options.h"
#include "block/block-reopen.h"
#include "block/accounting.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error-report.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/timer.h"
#include "zapi/util.h"
#include "zapi/zapi-types-block-core.h"
#include "zobject/zdict.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-facts.h"

#include <ctype.h>
#include <signal.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <vector>

// Turns a line of text into one block-layer operation. A constructor copies the static command
// descriptions into a sorted table; zuvoio_command splits a line, looks up its first word there,
// checks the word count and the backend's permissions, and calls the handler, which parses its own
// options. Synchronous handlers time the request and print a report, while asynchronous ones pass
// an aio_ctx to a completion that reports and frees it, with aio_flush waiting for them. The
// table, getopt's globals, deferred_frees and the reopen option list are shared without a lock, so
// commands have to run one after another.
static cmdinfo_t *cmdtab;
// Number of entries in cmdtab, which is allocated for exactly this many. Null and 0 are the empty
// state from which the first registration grows the table.
static int ncmds;

// ---- Registry ------------------------------------------------------------------------

static int compare_cmdname(const void *a, const void *b)
{
    // Only primary names take part, so an alias has no influence on where a command is listed.
    return strcmp(static_cast<const cmdinfo_t *>(a)->name, static_cast<const cmdinfo_t *>(b)->name);
}

// Appends a copy of *CI and sorts the table again, so help and completion come out in name order
// whatever the order of registration. The copy is shallow: the strings and functions CI points to
// must live as long as the table. Growing and sorting both move entries, so a pointer obtained
// earlier from find_command must not be used after a registration.
void zuvoio_add_command(const cmdinfo_t *ci)
{
    // Permissions are taken on a backend, which these commands lack.
    assert(ci->perm == 0 || (ci->flags & (CMD_FLAG_GLOBAL | CMD_NO_IMAGE_OK)) == 0);
    cmdtab = g_renew(cmdinfo_t, cmdtab, ++ncmds);
    cmdtab[ncmds - 1] = *ci;
    qsort(cmdtab, ncmds, sizeof(*cmdtab), compare_cmdname);
}

// Handlers print this for a bad option or a wrong number of operands and then return -EINVAL
// without setting an error, so the caller sees a failure whose text is already on standard output.
// CI->args is printed unconditionally here, unlike in help_oneline, so a command whose handler
// calls this needs an args string.
void zuvoio_command_usage(const cmdinfo_t *ci)
{
    printf("%s %s -- %s\n", ci->name, ci->args, ci->oneline);
}

// Calls FN once for each command whose name starts with INPUT, in table order. An empty INPUT has
// length 0 and so matches the whole table; aliases are not offered. FN gets the table's own
// string, which it must not free.
void zuvoio_complete_command(const char *input, void (*fn)(const char *cmd, void *opaque),
                             void *opaque)
{
    size_t len = strlen(input);
    for (int i = 0; i < ncmds; i++) {
        if (!strncmp(input, cmdtab[i].name, len)) {
            fn(cmdtab[i].name, opaque);
        }
    }
}

// Exact match on the name or the alias, null when there is none. The search is linear because the
// sort order covers names but not aliases. The result points into cmdtab and lasts only until the
// next registration.
static const cmdinfo_t *find_command(const char *cmd)
{
    for (int i = 0; i < ncmds; i++) {
        const cmdinfo_t *ct = &cmdtab[i];
        if (!strcmp(ct->name, cmd) || (ct->altname && !strcmp(ct->altname, cmd))) {
            return ct;
        }
    }
    return nullptr;
}

// ---- Running a command line ----------------------------------------------------------

// The words of INPUT (changed in place) split at blanks, null-terminated;
// runs of blanks count as one.
static char **breakline(char *input, int *count)
{
    // The words are pointers into INPUT, so INPUT has to stay allocated while they are used. For
    // "read  0 1k" the splitter yields "read", "", "0" and "1k"; the empty piece is skipped, which
    // leaves a count of 3 and an array of four pointers, the last one null. A blank line gives
    // count 0 and just the null. There is no quoting, so an argument cannot contain a blank.
    int c = 0;
    char **rval = g_new0(char *, 1);
    char *p;
    while ((p = zuvo_strsep(&input, " ")) != nullptr) {
        if (!*p) {
            continue;
        }
        c++;
        rval = g_renew(char *, rval, c + 1);
        rval[c - 1] = p;
        rval[c] = nullptr;
    }
    *count = c;
    return rval;
}

// ARGC includes the command word, hence the subtraction. An argmax of -1 means no upper limit.
// Descriptions that leave both limits out get 0 and 0, so "flush x" has n = 1 and fails with
// "expected 0 arguments". Option words count as arguments too, so handlers that take options check
// their operands again after getopt.
static bool check_arg_count(const cmdinfo_t *ct, int argc, const char *word, Error **errp)
{
    int n = argc - 1;
    if (n >= ct->argmin && (ct->argmax == -1 || n <= ct->argmax)) {
        return true;
    }
    if (ct->argmax == -1) {
        error_setg(errp, "bad argument count %d to %s, expected at least %d arguments", n, word,
                   ct->argmin);
    } else if (ct->argmin == ct->argmax) {
        error_setg(errp, "bad argument count %d to %s, expected %d arguments", n, word, ct->argmin);
    } else {
        error_setg(errp, "bad argument count %d to %s, expected between %d and %d arguments", n,
                   word, ct->argmin, ct->argmax);
    }
    return false;
}

// Runs one looked-up command. The order matters: the backend is checked before the handler or the
// permission code may use it, and the argument count before handlers that index argv directly,
// such as the zone commands, read argv[1] and argv[2].
static int command(BlockBackend *blk, const cmdinfo_t *ct, int argc, char **argv, Error **errp)
{
    if (!(ct->flags & (CMD_FLAG_GLOBAL | CMD_NO_IMAGE_OK)) && !blk) {
        error_setg(errp, "no file open, try 'help open'");
        return -EINVAL;
    }
    if (!check_arg_count(ct, argc, argv[0], errp)) {
        return -EINVAL;
    }
    // BLK is not null here, since registration asserts that a command with permissions carries
    // neither flag that lets it run without an image. Permissions are only added: with WRITE held
    // and WRITE|RESIZE needed, the union is requested and the sharing mask is kept. They stay on
    // the backend after the command; reopening read-only takes the write permissions away again.
    if (ct->perm && blk_is_available(blk)) {
        uint64_t orig_perm, orig_shared_perm;
        blk_get_perm(blk, &orig_perm, &orig_shared_perm);
        if (ct->perm & ~orig_perm) {
            int ret = blk_set_perm(blk, ct->perm | orig_perm, orig_shared_perm, errp);
            if (ret < 0) {
                return ret;
            }
        }
    }
    // In glibc the value 0, unlike 1, makes getopt start over completely, including its position
    // inside a group of option letters. That matters when an earlier handler returned in the
    // middle of its options, as aio_read does on -i. The leading '+' of the option strings is then
    // read afresh and stops parsing at the first operand.
    optind = 0;
    return ct->cfunc(blk, argc, argv, errp);
}

// Runs one line and returns the handler's result, 0 for a blank line. BLK may be null for commands
// flagged as global or as needing no image. The line is copied because splitting writes into it,
// and the copy is freed only after the handler returns; an asynchronous request must therefore
// keep no pointer to its arguments.
int zuvoio_command(BlockBackend *blk, const char *cmd, Error **errp)
{
    char *input = g_strdup(cmd);
    int argc;
    char **argv = breakline(input, &argc);
    int ret = 0;
    if (argc) {
        const cmdinfo_t *ct = find_command(argv[0]);
        if (ct) {
            ret = command(blk, ct, argc, argv, errp);
        } else {
            error_setg(errp, "command \"%s\" not found", argv[0]);
            ret = -EINVAL;
        }
    }
    // The reports are read by whoever drives the command, often over a pipe.
    fflush(stdout);
    g_free(input);
    g_free(argv);
    return ret;
}

// ---- Numbers, sizes and times --------------------------------------------------------

static int64_t cvtnum(const char *s)
{
    // Returns the parsed size, or a negative errno, so callers test the sign and pass a negative
    // result to set_cvtnum_err. Values above INT64_MAX are turned into -ERANGE because as a signed
    // number they would look like an error code.
    uint64_t value;
    int err = zuvo_strtosz(s, nullptr, &value);
    if (err < 0) {
        return err;
    }
    if (value > INT64_MAX) {
        return -ERANGE;
    }
    return value;
}

// Turns a failure of cvtnum into text. RC must be that negative result and ARG the word as typed;
// the caller still has to return RC itself.
static void set_cvtnum_err(int64_t rc, const char *arg, Error **errp)
{
    switch (rc) {
    case -ERANGE:
        error_setg(errp, "Parsing error: argument too large -- %s", arg);
        break;
    case -EINVAL:
        error_setg(errp,
                   "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- %s",
                   arg);
        break;
    default:
        error_setg(errp, "Parsing error: %s", arg);
        break;
    }
}

// A byte count with a binary unit: "512 bytes", "2 KiB", "1.500 KiB".
static void cvtstr(double value, char *str, size_t size)
{
    // Ordered from the largest unit to the smallest, so the first scale that VALUE reaches is the
    // right one. A table in ascending order would stop at KiB for any larger value.
    static constexpr struct {
        double scale;
        const char *suffix;
    } units[] = {
        {0x1p60, " EiB"}, {0x1p50, " PiB"}, {0x1p40, " TiB"},
        {0x1p30, " GiB"}, {0x1p20, " MiB"}, {0x1p10, " KiB"},
    };
    const char *suffix = " bytes";
    snprintf(str, size, "%f", value);
    for (const auto &u : units) {
        if (value >= u.scale) {
            suffix = u.suffix;
            snprintf(str, size, "%.3f", value / u.scale);
            break;
        }
    }
    // Cuts a fraction that starts with three zeros and puts the unit in its place. 2048 is first
    // printed as "2.000" and becomes "2 KiB"; 1536 gives "1.500", has nothing to cut and becomes
    // "1.500 KiB"; 512 stays below the smallest scale, is printed as "512.000000" and becomes "512
    // bytes".
    char *trim = strstr(str, ".000");
    size_t keep = trim ? (size_t)(trim - str) : strlen(str);
    snprintf(str + keep, size - keep, "%s", suffix);
}

// T1 minus T2, for T1 not earlier than T2. A negative nanosecond part borrows one second: 5.1 s
// minus 3.9 s gives -800000000 ns, which becomes 200000000 ns with the seconds reduced to 4, and 4
// - 3 leaves 1.2 s.
static struct timespec tsub(struct timespec t1, struct timespec t2)
{
    t1.tv_nsec -= t2.tv_nsec;
    if (t1.tv_nsec < 0) {
        t1.tv_nsec += 1000000000;
        t1.tv_sec--;
    }
    t1.tv_sec -= t2.tv_sec;
    return t1;
}

// The rate of VALUE per second over the interval TV: 1048576 bytes in 0.5 s give 2097152, which
// cvtstr shows as "2 MiB".
static double tdiv(double value, struct timespec tv)
{
    return value / ((double)tv.tv_sec + tv.tv_nsec / 1e9);
}

// Formats an interval. From one second on, or when FIXED asks for a uniform layout, it is
// hours:minutes:seconds: 3725.5 s splits into 1 hour, 125 / 60 = 2 minutes and 5.5 seconds,
// printed as "1:02:05.50". A shorter interval without FIXED prints as, for example, "00.25 sec".
static void timestr(const struct timespec *tv, char *ts, size_t size, bool fixed)
{
    double frac_sec = tv->tv_nsec / 1e9;
    if (fixed || tv->tv_sec) {
        unsigned secs = (unsigned)tv->tv_sec;
        snprintf(ts, size, "%u:%02u:%05.2f", secs / 3600, (secs % 3600) / 60, secs % 60 + frac_sec);
    } else {
        snprintf(ts, size, "%05.2f sec", frac_sec);
    }
}

static void print_report(const char *op, const struct timespec *t, int64_t offset, int64_t count,
                         int64_t total, int cnt, bool Cflag)
{
    char s1[64], s2[64], ts[64];
    timestr(t, ts, sizeof(ts), Cflag);
    if (!Cflag) {
        cvtstr((double)total, s1, sizeof(s1));
        cvtstr(tdiv((double)total, *t), s2, sizeof(s2));
        printf("%s %lld/%lld bytes at offset %lld\n", op, (long long)total, (long long)count,
               (long long)offset);
        printf("%s, %d ops; %s (%s/sec and %.4f ops/sec)\n", s1, cnt, ts, s2,
               tdiv((double)cnt, *t));
    } else {
        printf("%lld,%d,%s,%.3f,%.3f\n", (long long)total, cnt, ts, tdiv((double)total, *t),
               tdiv((double)cnt, *t));
    }
}

// Prints rows of up to 16 bytes, first in hex and then as text. OFFSET only labels the rows: a
// dump read at 512 starts with 00000200. The last row holds what is left, so 20 bytes give rows of
// 16 and 4, and its text follows the hex without padding. The bytes are unsigned because isalnum
// is undefined for negative values other than EOF.
static void dump_buffer(const uint8_t *p, int64_t offset, int64_t len)
{
    for (int64_t i = 0; i < len; i += 16) {
        int64_t n = len - i < 16 ? len - i : 16;
        printf("%08llx:  ", (unsigned long long)(offset + i));
        for (int64_t j = 0; j < n; j++) {
            printf("%02x ", p[i + j]);
        }
        printf(" ");
        for (int64_t j = 0; j < n; j++) {
            putchar(isalnum(p[i + j]) ? p[i + j] : '.');
        }
        printf("\n");
    }
}

// Returns the byte, or -1 with the error set; no valid pattern is negative, so callers test the
// sign. Base 0 accepts 205, 0xcd and the octal 0315 alike. A word without a leading number fails
// because parsing stops on its first character, and an overflowing one because strtol's clamped
// result is outside 0 to 255.
static int parse_pattern(const char *arg, Error **errp)
{
    char *endptr = nullptr;
    long pattern = strtol(arg, &endptr, 0);
    if (pattern < 0 || pattern > UCHAR_MAX || *endptr != '\0') {
        error_setg(errp, "%s is not a valid pattern byte", arg);
        return -1;
    }
    return (int)pattern;
}

// The monotonic clock does not jump when the system time is set, so the difference of two readings
// is usable as an interval.
static struct timespec now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// ---- Buffers -------------------------------------------------------------------------

// A buffer of LEN bytes filled with PATTERN, registered for I/O with the
// backend when REGISTER_BUF is set; null with *ERRP set when the backend
// refuses the registration.
static uint8_t *zuvo_io_alloc(BlockBackend *blk, size_t len, int pattern, bool register_buf,
                              Error **errp)
{
    // The memory comes from the backend's own aligned allocator. Release it through zuvo_io_free
    // with the same length and the same registration choice, since the registration is undone by
    // address and length. On refusal nothing stays allocated.
    uint8_t *buf = static_cast<uint8_t *>(blk_blockalign(blk, len));
    memset(buf, pattern, len);
    if (register_buf && !blk_register_buf(blk, buf, len, errp)) {
        zuvo_vfree(buf);
        return nullptr;
    }
    return buf;
}

// Counterpart of both allocation functions. A null BUF is ignored. Unregistering comes before the
// memory is released, so that the backend does not keep a registration for freed memory.
static void zuvo_io_free(BlockBackend *blk, uint8_t *buf, size_t len, bool unregister_buf)
{
    if (!buf) {
        return;
    }
    if (unregister_buf) {
        blk_unregister_buf(blk, buf, len);
    }
    zuvo_vfree(buf);
}

// A buffer of LEN bytes filled with copies of FILE_NAME's first bytes.
static uint8_t *zuvo_io_alloc_from_file(BlockBackend *blk, size_t len, const char *file_name,
                                        bool register_buf, Error **errp)
{
    FILE *f = fopen(file_name, "r");
    if (!f) {
        error_setg_errno(errp, errno, "%s", file_name);
        return nullptr;
    }
    uint8_t *buf = static_cast<uint8_t *>(blk_blockalign(blk, len));
    // At most LEN bytes are taken, so a longer file supplies only its beginning. A short count can
    // mean end of file or an error, which is why ferror is asked before the count is judged.
    size_t pattern_len = fread(buf, 1, len, f);
    if (ferror(f)) {
        error_setg_errno(errp, errno, "%s", file_name);
        goto error;
    }
    if (pattern_len == 0) {
        error_setg(errp, "%s: file is empty", file_name);
        goto error;
    }
    fclose(f);
    // Cleared because the error label below closes a non-null F; without this, a refused
    // registration would close the stream a second time.
    f = nullptr;
    if (register_buf && !blk_register_buf(blk, buf, len, errp)) {
        goto error;
    }
    // Repeats the file's bytes until the buffer is full. With a 3-byte file "abc" and LEN 8 the
    // copies are 3 bytes at 3 and 2 bytes at 6, giving "abcabcab". The source is always the start
    // of the buffer and N never exceeds pattern_len, which is at most DONE, so source and
    // destination do not overlap, as memcpy requires.
    for (size_t done = pattern_len; done < len;) {
        size_t n = MIN(pattern_len, len - done);
        memcpy(buf + done, buf, n);
        done += n;
    }
    return buf;

// Reached only before a registration has succeeded, so the buffer is simply freed without
// unregistering it.
error:
    zuvo_vfree(buf);
    if (f) {
        fclose(f);
    }
    return nullptr;
}

// One buffer sliced into a vector element per length word; null with the
// error set when a word is not a length or the total is too large.
static uint8_t *create_iovec(BlockBackend *blk, ZUVOIOVector *ziov, char **argv, int nr_iov,
                             int pattern, bool register_buf, Error **errp)
{
    // Works in two passes. The first parses and sums the lengths without allocating the buffer, so
    // a bad word can return straight away; the second cuts the one buffer into consecutive slices.
    // "1k 512" gives a buffer of 1536 bytes with elements at 0 and 1024. SIZES keeps the parsed
    // lengths between the passes.
    std::vector<size_t> sizes(nr_iov);
    size_t count = 0;
    for (int i = 0; i < nr_iov; i++) {
        int64_t len = cvtnum(argv[i]);
        if (len < 0) {
            set_cvtnum_err(len, argv[i], errp);
            return nullptr;
        }
        if (len > BDRV_REQUEST_MAX_BYTES) {
            error_setg(errp, "Argument '%s' exceeds maximum size %llu", argv[i],
                       (unsigned long long)BDRV_REQUEST_MAX_BYTES);
            return nullptr;
        }
        // Compares against the room that is left instead of adding first. The subtraction cannot
        // wrap because the test above has already limited LEN to the maximum.
        if (count > (size_t)BDRV_REQUEST_MAX_BYTES - len) {
            error_setg(errp, "The total number of bytes exceed the maximum size %llu",
                       (unsigned long long)BDRV_REQUEST_MAX_BYTES);
            return nullptr;
        }
        sizes[i] = len;
        count += len;
    }
    uint8_t *buf = zuvo_io_alloc(blk, count, pattern, register_buf, errp);
    if (!buf) {
        return nullptr;
    }
    // The vector is set up only after the last step that can fail. When the function returns null,
    // ZIOV was never initialised and the caller must not destroy it; when it succeeds, the caller
    // has to destroy the vector and free the buffer separately.
    zuvo_iovec_init(ziov, nr_iov);
    uint8_t *p = buf;
    for (int i = 0; i < nr_iov; i++) {
        zuvo_iovec_add(ziov, p, sizes[i]);
        p += sizes[i];
    }
    return buf;
}

// Whether every byte of ZIOV is PATTERN.
static bool iovec_matches(const ZUVOIOVector *ziov, int pattern)
{
    // PATTERN has to be a parsed byte from 0 to 255, since it is compared as an int with unsigned
    // bytes. Empty elements, or a vector of total length 0, match any pattern.
    for (int i = 0; i < ziov->niov; i++) {
        const uint8_t *p = static_cast<const uint8_t *>(ziov->iov[i].iov_base);
        for (size_t j = 0; j < ziov->iov[i].iov_len; j++) {
            if (p[j] != pattern) {
                return false;
            }
        }
    }
    return true;
}

// Needed for VM state and compressed requests, which the handlers accept only in whole sectors.
// OFFSET is tested first, so when both are misaligned the message names the offset.
static bool check_sector_aligned(int64_t offset, int64_t count, Error **errp)
{
    if (!IS_ALIGNED(offset, BDRV_SECTOR_SIZE)) {
        error_setg(errp, "%lld is not a sector-aligned value for 'offset'", (long long)offset);
        return false;
    }
    if (!IS_ALIGNED(count, BDRV_SECTOR_SIZE)) {
        error_setg(errp, "%lld is not a sector-aligned value for 'count'", (long long)count);
        return false;
    }
    return true;
}

// ---- Waiting for asynchronous requests -------------------------------------------------

static void aio_rw_done(void *opaque, int ret)
{
    *static_cast<int *>(opaque) = ret;
}

// Runs the main loop until the request that completes into *ASYNC_RET is done.
static int wait_for(int *async_ret)
{
    // INT_MAX marks a request that is still pending, so the caller must store it before
    // submitting. The variable usually lives on the caller's stack and aio_rw_done writes to it,
    // so the caller may not return before this loop has ended.
    while (*async_ret == INT_MAX) {
        main_loop_wait(false);
    }
    return *async_ret;
}

// ---- Extended help -------------------------------------------------------------------

static void read_help(void)
{
    puts("\n reads a range of bytes from the given offset\n\n Example:\n 'read -v 512 1k' - "
         "dumps 1 kilobyte read from 512 bytes into the file\n\n Reads a segment of the "
         "currently open file, optionally dumping it to the\n standard output stream (with -v "
         "option) for subsequent inspection.\n -b, -- read from the VM state rather than the "
         "virtual disk\n -C, -- report statistics in a machine parsable format\n -l, -- length "
         "for pattern verification (only with -P)\n -p, -- ignored for backwards "
         "compatibility\n -P, -- use a pattern to verify read data\n -q, -- quiet mode, do not "
         "show I/O statistics\n -r, -- register I/O buffer\n -s, -- start offset for pattern "
         "verification (only with -P)\n -v, -- dump buffer to standard output\n");
}

static void readv_help(void)
{
    puts("\n reads a range of bytes from the given offset into multiple buffers\n\n Example:\n "
         "'readv -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n\n Reads "
         "a segment of the currently open file, optionally dumping it to the\n standard output "
         "stream (with -v option) for subsequent inspection.\n Uses multiple iovec buffers if "
         "more than one byte range is specified.\n -C, -- report statistics in a machine "
         "parsable format\n -P, -- use a pattern to verify read data\n -q, -- quiet mode, do "
         "not show I/O statistics\n -r, -- register I/O buffer\n -v, -- dump buffer to standard "
         "output\n");
}

static void write_help(void)
{
    puts("\n writes a range of bytes from the given offset\n\n Example:\n 'write 512 1k' - "
         "writes 1 kilobyte at 512 bytes into the open file\n\n Writes into a segment of the "
         "currently open file, using a buffer\n filled with a set pattern (0xcdcdcdcd).\n -b, "
         "-- write to the VM state rather than the virtual disk\n -c, -- write compressed data "
         "with blk_write_compressed\n -C, -- report statistics in a machine parsable format\n "
         "-f, -- use Force Unit Access semantics\n -n, -- with -z, don't allow slow fallback\n "
         "-p, -- ignored for backwards compatibility\n -P, -- use different pattern to fill "
         "file\n -q, -- quiet mode, do not show I/O statistics\n -r, -- register I/O buffer\n "
         "-s, -- use a pattern file to fill the write buffer\n -u, -- with -z, allow "
         "unmapping\n -z, -- write zeroes using blk_pwrite_zeroes\n");
}

static void writev_help(void)
{
    puts("\n writes a range of bytes from the given offset source from multiple buffers\n\n "
         "Example:\n 'writev 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open "
         "file\n\n Writes into a segment of the currently open file, using a buffer\n filled "
         "with a set pattern (0xcdcdcdcd).\n -C, -- report statistics in a machine parsable "
         "format\n -f, -- use Force Unit Access semantics\n -P, -- use different pattern to "
         "fill file\n -q, -- quiet mode, do not show I/O statistics\n -r, -- register I/O "
         "buffer\n");
}

static void aio_read_help(void)
{
    puts("\n asynchronously reads a range of bytes from the given offset\n\n Example:\n "
         "'aio_read -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n\n "
         "Reads a segment of the currently open file, optionally dumping it to the\n standard "
         "output stream (with -v option) for subsequent inspection.\n The read is performed "
         "asynchronously and the aio_flush command must be\n used to ensure all outstanding "
         "aio requests have been completed.\n Note that due to its asynchronous nature, this "
         "command will be\n considered successful once the request is submitted, "
         "independently\n of potential I/O errors or pattern mismatches.\n -C, -- report "
         "statistics in a machine parsable format\n -i, -- treat request as invalid, for "
         "exercising stats\n -P, -- use a pattern to verify read data\n -q, -- quiet mode, do "
         "not show I/O statistics\n -r, -- register I/O buffer\n -v, -- dump buffer to standard "
         "output\n");
}

static void aio_write_help(void)
{
    puts("\n asynchronously writes a range of bytes from the given offset source\n from "
         "multiple buffers\n\n Example:\n 'aio_write 512 1k 1k' - writes 2 kilobytes at 512 "
         "bytes into the open file\n\n Writes into a segment of the currently open file, using "
         "a buffer\n filled with a set pattern (0xcdcdcdcd).\n The write is performed "
         "asynchronously and the aio_flush command must be\n used to ensure all outstanding "
         "aio requests have been completed.\n Note that due to its asynchronous nature, this "
         "command will be\n considered successful once the request is submitted, "
         "independently\n of potential I/O errors or pattern mismatches.\n -C, -- report "
         "statistics in a machine parsable format\n -f, -- use Force Unit Access semantics\n "
         "-i, -- treat request as invalid, for exercising stats\n -P, -- use different pattern "
         "to fill file\n -q, -- quiet mode, do not show I/O statistics\n -r, -- register I/O "
         "buffer\n -u, -- with -z, allow unmapping\n -z, -- write zeroes using "
         "blk_aio_pwrite_zeroes\n");
}

static void discard_help(void)
{
    puts("\n discards a range of bytes from the given offset\n\n Example:\n 'discard 512 1k' "
         "- discards 1 kilobyte from 512 bytes into the file\n\n Discards a segment of the "
         "currently open file.\n -C, -- report statistics in a machine parsable format\n -q, "
         "-- quiet mode, do not show I/O statistics\n");
}

static void aio_discard_help(void)
{
    puts("\n asynchronously discards a range of bytes from the given offset\n\n Example:\n "
         "'aio_discard 512 1k' - discards 1 kilobyte from 512 bytes into the file\n\n Discards "
         "a segment of the currently open file.\n -C, -- report statistics in a machine "
         "parsable format\n -q, -- quiet mode, do not show I/O statistics\n The discard is "
         "performed asynchronously and the aio_flush command must be\n used to ensure all "
         "outstanding aio requests have been completed.\n Note that due to its asynchronous "
         "nature, this command will be\n considered successful once the request is submitted, "
         "independently\n of potential I/O errors.\n");
}

static void reopen_help(void)
{
    puts("\n Changes the open options of an already opened image\n\n Example:\n 'reopen -o "
         "lazy-refcounts=on' - activates lazy refcount writeback on a zcow2 image\n\n -r, -- "
         "Reopen the image read-only\n -w, -- Reopen the image read-write\n -c, -- Change the "
         "cache mode to the given value\n -o, -- Changes block driver options (cf. 'open' "
         "command)\n");
}

static void sigraise_help(void)
{
    // Uses printf, unlike the other help texts, because the example contains the number SIGTERM
    // has on the host.
    printf("\n raises the given signal\n\n Example:\n 'sigraise %i' - raises SIGTERM\n\n "
           "Invokes raise(signal), where \"signal\" is the mandatory integer argument\n given "
           "to sigraise.\n\n",
           SIGTERM);
}

// ---- The command table ---------------------------------------------------------------

#define DECLARE_HANDLER(name)                                                                      \
    static int name##_f(BlockBackend *blk, int argc, char **argv, Error **errp)
// The descriptions below name the handlers, and many handlers name their own description for the
// usage line, so one side has to be declared first. The _f suffix keeps the handlers apart from C
// library functions such as read, abort and sleep, and from the keyword break.
DECLARE_HANDLER(help);
DECLARE_HANDLER(read);
DECLARE_HANDLER(readv);
DECLARE_HANDLER(write);
DECLARE_HANDLER(writev);
DECLARE_HANDLER(aio_read);
DECLARE_HANDLER(aio_write);
DECLARE_HANDLER(aio_flush);
DECLARE_HANDLER(flush);
DECLARE_HANDLER(zone_report);
DECLARE_HANDLER(zone_open);
DECLARE_HANDLER(zone_close);
DECLARE_HANDLER(zone_finish);
DECLARE_HANDLER(zone_reset);
DECLARE_HANDLER(zone_append);
DECLARE_HANDLER(truncate);
DECLARE_HANDLER(length);
DECLARE_HANDLER(info);
DECLARE_HANDLER(discard);
DECLARE_HANDLER(aio_discard);
DECLARE_HANDLER(alloc);
DECLARE_HANDLER(map);
DECLARE_HANDLER(reopen);
DECLARE_HANDLER(break);
DECLARE_HANDLER(remove_break);
DECLARE_HANDLER(resume);
DECLARE_HANDLER(wait_break);
DECLARE_HANDLER(abort);
DECLARE_HANDLER(sleep);
DECLARE_HANDLER(sigraise);
#undef DECLARE_HANDLER

// The global flag lets help run with no image open. The single optional argument is the command to
// explain.
static const cmdinfo_t help_cmd = {
    .name = "help",
    .altname = "?",
    .cfunc = help_f,
    .argmin = 0,
    .argmax = 1,
    .flags = CMD_FLAG_GLOBAL,
    .args = "[command]",
    .oneline = "help for one or all commands",
};

// The missing upper limit is for the options, whose number varies. The exact count of two operands
// is enforced in read_f once getopt has consumed the options. The absent perm field is 0, so
// reading requests no extra permission from the backend.
static const cmdinfo_t read_cmd = {
    .name = "read",
    .altname = "r",
    .cfunc = read_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-abCqrv] [-P pattern [-s off] [-l len]] off len",
    .oneline = "reads a number of bytes at a specified offset",
    .help = read_help,
};

static const cmdinfo_t readv_cmd = {
    .name = "readv",
    .cfunc = readv_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cqrv] [-P pattern] off len [len..]",
    .oneline = "reads a number of bytes at a specified offset",
    .help = readv_help,
};

// The perm field makes command() obtain write permission before write_f runs, so the handler does
// not deal with permissions itself. A backend that refuses it fails the command there.
static const cmdinfo_t write_cmd = {
    .name = "write",
    .altname = "w",
    .cfunc = write_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-bcCfnqruz] [-P pattern | -s source_file] off len",
    .oneline = "writes a number of bytes at a specified offset",
    .help = write_help,
    .perm = BLK_PERM_WRITE,
};

static const cmdinfo_t writev_cmd = {
    .name = "writev",
    .cfunc = writev_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cfqr] [-P pattern] off len [len..]",
    .oneline = "writes a number of bytes at a specified offset",
    .help = writev_help,
    .perm = BLK_PERM_WRITE,
};

static const cmdinfo_t aio_read_cmd = {
    .name = "aio_read",
    .cfunc = aio_read_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Ciqrv] [-P pattern] off len [len..]",
    .oneline = "asynchronously reads a number of bytes",
    .help = aio_read_help,
};

static const cmdinfo_t aio_write_cmd = {
    .name = "aio_write",
    .cfunc = aio_write_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cfiqruz] [-P pattern] off len [len..]",
    .oneline = "asynchronously writes a number of bytes",
    .help = aio_write_help,
    .perm = BLK_PERM_WRITE,
};

// Both argument limits are left out and therefore 0: any extra word is rejected before the handler
// runs.
static const cmdinfo_t aio_flush_cmd = {
    .name = "aio_flush",
    .cfunc = aio_flush_f,
    .oneline = "completes all outstanding aio requests",
};

static const cmdinfo_t flush_cmd = {
    .name = "flush",
    .altname = "f",
    .cfunc = flush_f,
    .oneline = "flush all in-core file state to disk",
};

static const cmdinfo_t zone_report_cmd = {
    .name = "zone_report",
    .altname = "zrp",
    .cfunc = zone_report_f,
    .argmin = 2,
    .argmax = 2,
    .args = "offset number",
    .oneline = "report zone information",
};

static const cmdinfo_t zone_open_cmd = {
    .name = "zone_open",
    .altname = "zo",
    .cfunc = zone_open_f,
    .argmin = 2,
    .argmax = 2,
    .args = "offset len",
    .oneline = "explicit open a range of zones in zone block device",
};

static const cmdinfo_t zone_close_cmd = {
    .name = "zone_close",
    .altname = "zc",
    .cfunc = zone_close_f,
    .argmin = 2,
    .argmax = 2,
    .args = "offset len",
    .oneline = "close a range of zones in zone block device",
};

static const cmdinfo_t zone_finish_cmd = {
    .name = "zone_finish",
    .altname = "zf",
    .cfunc = zone_finish_f,
    .argmin = 2,
    .argmax = 2,
    .args = "offset len",
    .oneline = "finish a range of zones in zone block device",
};

static const cmdinfo_t zone_reset_cmd = {
    .name = "zone_reset",
    .altname = "zrs",
    .cfunc = zone_reset_f,
    .argmin = 2,
    .argmax = 2,
    .args = "offset len",
    .oneline = "reset a zone write pointer in zone block device",
};

static const cmdinfo_t zone_append_cmd = {
    .name = "zone_append",
    .altname = "zap",
    .cfunc = zone_append_f,
    .argmin = 3,
    .argmax = 4,
    .args = "offset len [len..]",
    .oneline = "append write a number of bytes at a specified offset",
};

// Up to three words, because "-m full 1M" counts as three although only the last one is an
// operand. Resizing needs its own permission on top of the one for writing.
static const cmdinfo_t truncate_cmd = {
    .name = "truncate",
    .altname = "t",
    .cfunc = truncate_f,
    .argmin = 1,
    .argmax = 3,
    .args = "[-m prealloc_mode] off",
    .oneline = "truncates the current file at the given offset",
    .perm = BLK_PERM_WRITE | BLK_PERM_RESIZE,
};

static const cmdinfo_t length_cmd = {
    .name = "length",
    .altname = "l",
    .cfunc = length_f,
    .oneline = "gets the length of the current file",
};

static const cmdinfo_t info_cmd = {
    .name = "info",
    .altname = "i",
    .cfunc = info_f,
    .oneline = "prints information about the current file",
};

static const cmdinfo_t discard_cmd = {
    .name = "discard",
    .altname = "d",
    .cfunc = discard_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cq] off len",
    .oneline = "discards a number of bytes at a specified offset",
    .help = discard_help,
    .perm = BLK_PERM_WRITE,
};

static const cmdinfo_t aio_discard_cmd = {
    .name = "aio_discard",
    .cfunc = aio_discard_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cq] off len",
    .oneline = "asynchronously discards a number of bytes",
    .help = aio_discard_help,
    .perm = BLK_PERM_WRITE,
};

static const cmdinfo_t alloc_cmd = {
    .name = "alloc",
    .altname = "a",
    .cfunc = alloc_f,
    .argmin = 1,
    .argmax = 2,
    .args = "offset [count]",
    .oneline = "checks if offset is allocated in the file",
};

static const cmdinfo_t map_cmd = {
    .name = "map",
    .cfunc = map_f,
    .args = "",
    .oneline = "prints the allocated areas of a file",
};

static const cmdinfo_t reopen_cmd = {
    .name = "reopen",
    .cfunc = reopen_f,
    .argmin = 0,
    .argmax = -1,
    .args = "[(-r|-w)] [-c cache] [-o options]",
    .oneline = "reopens an image with new options",
    .help = reopen_help,
};

static const cmdinfo_t break_cmd = {
    .name = "break",
    .cfunc = break_f,
    .argmin = 2,
    .argmax = 2,
    .args = "event tag",
    .oneline = "sets a breakpoint on event and tags the stopped request as tag",
};

static const cmdinfo_t remove_break_cmd = {
    .name = "remove_break",
    .cfunc = remove_break_f,
    .argmin = 1,
    .argmax = 1,
    .args = "tag",
    .oneline = "remove a breakpoint by tag",
};

static const cmdinfo_t resume_cmd = {
    .name = "resume",
    .cfunc = resume_f,
    .argmin = 1,
    .argmax = 1,
    .args = "tag",
    .oneline = "resumes the request tagged as tag",
};

static const cmdinfo_t wait_break_cmd = {
    .name = "wait_break",
    .cfunc = wait_break_f,
    .argmin = 1,
    .argmax = 1,
    .args = "tag",
    .oneline = "waits for the suspension of a request",
};

static const cmdinfo_t abort_cmd = {
    .name = "abort",
    .cfunc = abort_f,
    .flags = CMD_NO_IMAGE_OK,
    .oneline = "simulate a program crash using abort(3)",
};

static const cmdinfo_t sleep_cmd = {
    .name = "sleep",
    .cfunc = sleep_f,
    .argmin = 1,
    .argmax = 1,
    .flags = CMD_NO_IMAGE_OK,
    .oneline = "waits for the given value in milliseconds",
};

static const cmdinfo_t sigraise_cmd = {
    .name = "sigraise",
    .cfunc = sigraise_f,
    .argmin = 1,
    .argmax = 1,
    .flags = CMD_NO_IMAGE_OK,
    .args = "signal",
    .oneline = "raises a signal",
    .help = sigraise_help,
};

// ---- The commands --------------------------------------------------------------------

static void help_oneline(const char *cmd, const cmdinfo_t *ct)
{
    // CMD is the word to show, which for "help r" is the alias as typed and not the full name.
    // Commands without an args string leave that column out.
    printf("%s ", cmd);
    if (ct->args) {
        printf("%s ", ct->args);
    }
    printf("-- %s\n", ct->oneline);
}

// Without an argument it lists the table in its sorted order. With one it accepts a name or an
// alias and adds the extended text where the command has a help function; the others show just
// their line.
static int help_f(BlockBackend *, int argc, char **argv, Error **errp)
{
    if (argc == 1) {
        for (int i = 0; i < ncmds; i++) {
            help_oneline(cmdtab[i].name, &cmdtab[i]);
        }
        printf("\nUse 'help commandname' for extended help.\n");
        return 0;
    }
    const cmdinfo_t *ct = find_command(argv[1]);
    if (!ct) {
        error_setg(errp, "command %s not found", argv[1]);
        return -EINVAL;
    }
    help_oneline(argv[1], ct);
    if (ct->help) {
        ct->help();
    }
    return 0;
}

// Offset and count operands of read and write; false with the result in
// *RET (an error set unless the usage was printed).
static bool parse_offset_count(const char *offset_arg, const char *count_arg, int64_t *offset,
                               int64_t *count, int *ret, Error **errp)
{
    *offset = cvtnum(offset_arg);
    // The operands are checked left to right, so only the first bad one is reported. The cast of
    // the negative errno to int loses nothing. *COUNT is not written when the offset is bad, so
    // callers may use the two values only after true is returned.
    if (*offset < 0) {
        set_cvtnum_err(*offset, offset_arg, errp);
        *ret = (int)*offset;
        return false;
    }
    *count = cvtnum(count_arg);
    if (*count < 0) {
        set_cvtnum_err(*count, count_arg, errp);
        *ret = (int)*count;
        return false;
    }
    return true;
}

// Reads into one buffer, either from the disk or with -b from the VM state, optionally compares a
// part of it with a byte, and prints dump and report. Option errors return directly because
// nothing is allocated yet; once the buffer exists, the exits go through the out label.
static int read_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool Cflag = false, qflag = false, vflag = false;
    bool Pflag = false, sflag = false, lflag = false, bflag = false;
    int c, pattern = 0, ret = 0;
    int64_t offset, count, total, pattern_offset = 0, pattern_count = 0;
    BdrvRequestFlags flags = 0;
    struct timespec t1, t2;
    uint8_t *buf;

    while ((c = getopt(argc, argv, "+bCl:pP:qrs:v")) != -1) {
        switch (c) {
        case 'b':
            bflag = true;
            break;
        case 'C':
            Cflag = true;
            break;
        case 'l':
            lflag = true;
            pattern_count = cvtnum(optarg);
            if (pattern_count < 0) {
                set_cvtnum_err(pattern_count, optarg, errp);
                return (int)pattern_count;
            }
            break;
        case 'p':
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern(optarg, errp);
            if (pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 'r':
            flags |= BDRV_REQ_REGISTERED_BUF;
            break;
        case 's':
            sflag = true;
            pattern_offset = cvtnum(optarg);
            if (pattern_offset < 0) {
                set_cvtnum_err(pattern_offset, optarg, errp);
                return (int)pattern_offset;
            }
            break;
        case 'v':
            vflag = true;
            break;
        default:
            zuvoio_command_usage(&read_cmd);
            return -EINVAL;
        }
    }
    // Exactly two words must remain after the options. An option placed after the offset is not
    // recognised, because parsing stops at the first operand, and it makes this count wrong.
    if (optind != argc - 2) {
        zuvoio_command_usage(&read_cmd);
        return -EINVAL;
    }
    if (!parse_offset_count(argv[optind], argv[optind + 1], &offset, &count, &ret, errp)) {
        return ret;
    }
    // The limit is checked before the buffer is allocated, and it is also what keeps COUNT small
    // enough for the int length that the VM state call takes.
    if (count > BDRV_REQUEST_MAX_BYTES) {
        error_setg(errp, "length cannot exceed %llu, given %s",
                   (unsigned long long)BDRV_REQUEST_MAX_BYTES, argv[optind + 1]);
        return -EINVAL;
    }
    if (!Pflag && (lflag || sflag)) {
        zuvoio_command_usage(&read_cmd);
        return -EINVAL;
    }
    // Without -l the comparison runs from the -s offset to the end of the data. "-P 1 -s 512 0 1k"
    // gives 1024 - 512 = 512 bytes. An offset beyond COUNT makes the result negative, which the
    // next test rejects.
    if (!lflag) {
        pattern_count = count - pattern_offset;
    }
    // Written as a subtraction so that a huge -s and -l cannot overflow when added. With COUNT
    // 1024, "-s 512 -l 1k" compares 512 with 0 and is refused; an -l larger than COUNT gives a
    // negative right side, which any offset exceeds.
    if (pattern_count < 0 || pattern_offset > count - pattern_count) {
        error_setg(errp, "pattern verification range exceeds end of read data");
        return -EINVAL;
    }
    if (bflag) {
        if (!check_sector_aligned(offset, count, errp)) {
            return -EINVAL;
        }
        // The VM state call has no flags parameter through which the request could say that its
        // buffer is registered.
        if (flags & BDRV_REQ_REGISTERED_BUF) {
            error_setg(errp, "I/O buffer registration is not supported when reading from vmstate");
            return -EINVAL;
        }
    }

    bool registered = flags & BDRV_REQ_REGISTERED_BUF;
    // Filled with 0xab beforehand, so bytes that the read leaves untouched show up in a dump as
    // that value instead of as leftover memory contents.
    buf = zuvo_io_alloc(blk, count, 0xab, registered, errp);
    if (!buf) {
        return -EINVAL;
    }
    t1 = now();
    if (bflag) {
        ret = blk_load_vmstate(blk, buf, offset, (int)count);
        // The VM state call returns the number of bytes on success, which goes into the report as
        // the total. That is why RET is set back to 0 further down: the command itself reports
        // success as 0.
        total = ret;
    } else {
        ret = blk_pread(blk, offset, count, buf, flags);
        total = count;
    }
    t2 = now();
    if (ret < 0) {
        error_setg(errp, "read failed: %s", strerror(-ret));
        goto out;
    }
    ret = 0;
    if (Pflag) {
        // Stops at the first differing byte, but the message names the start and length of the
        // whole compared range. The mismatch fails the command with -EINVAL, and the dump and
        // report are still printed, so the data that did not match can be looked at with -v.
        for (int64_t i = 0; i < pattern_count; i++) {
            if (buf[pattern_offset + i] != pattern) {
                error_setg(errp, "Pattern verification failed at offset %lld, %lld bytes",
                           (long long)(offset + pattern_offset), (long long)pattern_count);
                ret = -EINVAL;
                break;
            }
        }
    }
    if (!qflag) {
        if (vflag) {
            dump_buffer(buf, offset, count);
        }
        t2 = tsub(t2, t1);
        print_report("read", &t2, offset, count, total, 1, Cflag);
    }
out:
    zuvo_io_free(blk, buf, count, registered);
    return ret;
}

static void dump_iovec(const ZUVOIOVector *ziov, int64_t offset)
{
    // Joins the elements into one temporary copy, so that the rows of the dump run on across
    // element borders instead of starting anew at each one.
    std::vector<uint8_t> flat(ziov->size);
    iov_to_buf(ziov->iov, ziov->niov, 0, flat.data(), flat.size());
    dump_buffer(flat.data(), offset, (int64_t)flat.size());
}

// Submits a vectored read through the asynchronous interface and runs the main loop until it is
// done, so to the caller it is synchronous. The words after the offset are lengths, one buffer
// slice each, and the request covers them as one contiguous range on the disk.
static int readv_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool Cflag = false, qflag = false, vflag = false, Pflag = false;
    int c, pattern = 0, ret;
    BdrvRequestFlags flags = 0;
    ZUVOIOVector ziov;

    while ((c = getopt(argc, argv, "+CP:qrv")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern(optarg, errp);
            if (pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 'r':
            flags |= BDRV_REQ_REGISTERED_BUF;
            break;
        case 'v':
            vflag = true;
            break;
        default:
            zuvoio_command_usage(&readv_cmd);
            return -EINVAL;
        }
    }
    // At least an offset and one length must be left; more lengths are allowed, hence the
    // comparison with > and not with != as in read_f.
    if (optind > argc - 2) {
        zuvoio_command_usage(&readv_cmd);
        return -EINVAL;
    }
    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        set_cvtnum_err(offset, argv[optind], errp);
        return (int)offset;
    }
    optind++;
    bool registered = flags & BDRV_REQ_REGISTERED_BUF;
    uint8_t *buf = create_iovec(blk, &ziov, &argv[optind], argc - optind, 0xab, registered, errp);
    if (!buf) {
        return -EINVAL;
    }
    // Kept separately because the vector is destroyed before the buffer is freed, and the free
    // still needs the length.
    size_t size = ziov.size;
    int async_ret = INT_MAX;
    struct timespec t1 = now();
    blk_aio_preadv(blk, offset, &ziov, flags, aio_rw_done, &async_ret);
    ret = wait_for(&async_ret);
    struct timespec t2 = now();
    if (ret < 0) {
        error_setg(errp, "readv failed: %s", strerror(-ret));
        goto out;
    }
    ret = 0;
    // A mismatch does not skip the output below: the dump and the statistics still appear, and the
    // command then returns -EINVAL.
    if (Pflag && !iovec_matches(&ziov, pattern)) {
        error_setg(errp, "Pattern verification failed at offset %lld, %zu bytes", (long long)offset,
                   size);
        ret = -EINVAL;
    }
    if (!qflag) {
        if (vflag) {
            dump_iovec(&ziov, offset);
        }
        t2 = tsub(t2, t1);
        print_report("read", &t2, offset, (int64_t)size, (int64_t)size, 1, Cflag);
    }
out:
    zuvo_iovec_destroy(&ziov);
    zuvo_io_free(blk, buf, size, registered);
    return ret;
}

// Chooses between four ways of writing: zeroes without a buffer, VM state, compressed, or a plain
// write. The option conflicts are sorted out first, so the code from the allocation on can rely on
// them. Data comes from a repeated byte, 0xcd unless -P changes it, or from a file with -s.
static int write_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool Cflag = false, qflag = false, Pflag = false, zflag = false, sflag = false;
    bool bflag = false, cflag = false;
    int c, pattern = 0xcd, ret = 0;
    int64_t offset, count, total = 0;
    BdrvRequestFlags flags = 0;
    const char *file_name = nullptr;
    struct timespec t1, t2;
    uint8_t *buf = nullptr;

    while ((c = getopt(argc, argv, "+bcCfnpP:qrs:uz")) != -1) {
        switch (c) {
        case 'b':
            bflag = true;
            break;
        case 'c':
            cflag = true;
            break;
        case 'C':
            Cflag = true;
            break;
        case 'f':
            flags |= BDRV_REQ_FUA;
            break;
        case 'n':
            flags |= BDRV_REQ_NO_FALLBACK;
            break;
        case 'p':
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern(optarg, errp);
            if (pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 'r':
            flags |= BDRV_REQ_REGISTERED_BUF;
            break;
        case 's':
            sflag = true;
            file_name = optarg;
            break;
        case 'u':
            flags |= BDRV_REQ_MAY_UNMAP;
            break;
        case 'z':
            zflag = true;
            break;
        default:
            zuvoio_command_usage(&write_cmd);
            return -EINVAL;
        }
    }
    if (optind != argc - 2) {
        zuvoio_command_usage(&write_cmd);
        return -EINVAL;
    }
    if (bflag && zflag) {
        error_setg(errp, "-b and -z cannot be specified at the same time");
        return -EINVAL;
    }
    // FUA travels in the request flags, and neither the VM state call nor the compressed write
    // used below takes flags, so the combination is refused instead of being dropped silently.
    if ((flags & BDRV_REQ_FUA) && (bflag || cflag)) {
        error_setg(errp, "-f and -b or -c cannot be specified at the same time");
        return -EINVAL;
    }
    if ((flags & BDRV_REQ_NO_FALLBACK) && !zflag) {
        error_setg(errp, "-n requires -z to be specified");
        return -EINVAL;
    }
    if ((flags & BDRV_REQ_MAY_UNMAP) && !zflag) {
        error_setg(errp, "-u requires -z to be specified");
        return -EINVAL;
    }
    // The three options each decide the contents of the write, so at most one may be set. The
    // bools are added as integers: -z together with -P gives 2 and is rejected.
    if (zflag + Pflag + sflag > 1) {
        error_setg(errp, "Only one of -z, -P, and -s can be specified at the same time");
        return -EINVAL;
    }
    if (!parse_offset_count(argv[optind], argv[optind + 1], &offset, &count, &ret, errp)) {
        return ret;
    }
    // Only -n lifts the limit, and -n has already been tied to -z. A length above the maximum
    // therefore reaches the zero write alone, which needs no buffer, and never the allocation
    // further down.
    if (count > BDRV_REQUEST_MAX_BYTES && !(flags & BDRV_REQ_NO_FALLBACK)) {
        error_setg(errp, "length cannot exceed %llu without -n, given %s",
                   (unsigned long long)BDRV_REQUEST_MAX_BYTES, argv[optind + 1]);
        return -EINVAL;
    }
    if ((bflag || cflag) && !check_sector_aligned(offset, count, errp)) {
        return -EINVAL;
    }
    bool registered = flags & BDRV_REQ_REGISTERED_BUF;
    // A zero write has no data buffer, so there would be nothing to register.
    if (zflag && registered) {
        error_setg(errp, "cannot combine zero write with registered I/O buffer");
        return -EINVAL;
    }

    // This branch returns by itself because no buffer has been allocated, so there is nothing to
    // free. The flags may carry FUA, the permission to unmap and the ban on a slow fallback.
    if (zflag) {
        t1 = now();
        ret = blk_pwrite_zeroes(blk, offset, count, flags | BDRV_REQ_ZERO_WRITE);
        t2 = now();
        total = count;
        if (ret < 0) {
            error_setg(errp, "write failed: %s", strerror(-ret));
            return ret;
        }
        if (!qflag) {
            t2 = tsub(t2, t1);
            print_report("wrote", &t2, offset, count, total, 1, Cflag);
        }
        return 0;
    }
    buf = sflag ? zuvo_io_alloc_from_file(blk, count, file_name, registered, errp)
                : zuvo_io_alloc(blk, count, pattern, registered, errp);
    if (!buf) {
        return -EINVAL;
    }
    t1 = now();
    if (bflag) {
        ret = blk_save_vmstate(blk, buf, offset, (int)count);
        // As with the VM state read, a success is the number of bytes written and goes into the
        // report; RET becomes 0 before the function returns. COUNT fits the int because -b
        // excludes -z and with it -n, so the length limit applied.
        total = ret;
    } else if (cflag) {
        ret = blk_pwrite_compressed(blk, offset, count, buf);
        total = count;
    } else {
        ret = blk_pwrite(blk, offset, count, buf, flags);
        total = count;
    }
    t2 = now();
    if (ret < 0) {
        error_setg(errp, "write failed: %s", strerror(-ret));
    } else {
        ret = 0;
        if (!qflag) {
            t2 = tsub(t2, t1);
            print_report("wrote", &t2, offset, count, total, 1, Cflag);
        }
    }
    zuvo_io_free(blk, buf, count, registered);
    return ret;
}

// The writing counterpart of readv_f: one buffer filled with the pattern, cut into a slice per
// length word, written as one request at the offset. The buffer and the stack variable ASYNC_RET
// are in use until wait_for returns, so the cleanup has to come after it.
static int writev_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool Cflag = false, qflag = false;
    int c, pattern = 0xcd, ret;
    BdrvRequestFlags flags = 0;
    ZUVOIOVector ziov;

    while ((c = getopt(argc, argv, "+CfP:qr")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'f':
            flags |= BDRV_REQ_FUA;
            break;
        case 'P':
            pattern = parse_pattern(optarg, errp);
            if (pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 'r':
            flags |= BDRV_REQ_REGISTERED_BUF;
            break;
        default:
            zuvoio_command_usage(&writev_cmd);
            return -EINVAL;
        }
    }
    if (optind > argc - 2) {
        zuvoio_command_usage(&writev_cmd);
        return -EINVAL;
    }
    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        set_cvtnum_err(offset, argv[optind], errp);
        return (int)offset;
    }
    optind++;
    bool registered = flags & BDRV_REQ_REGISTERED_BUF;
    uint8_t *buf =
        create_iovec(blk, &ziov, &argv[optind], argc - optind, pattern, registered, errp);
    if (!buf) {
        return -EINVAL;
    }
    size_t size = ziov.size;
    int async_ret = INT_MAX;
    struct timespec t1 = now();
    blk_aio_pwritev(blk, offset, &ziov, flags, aio_rw_done, &async_ret);
    ret = wait_for(&async_ret);
    struct timespec t2 = now();
    if (ret < 0) {
        error_setg(errp, "writev failed: %s", strerror(-ret));
    } else {
        ret = 0;
        if (!qflag) {
            t2 = tsub(t2, t1);
            print_report("wrote", &t2, offset, (int64_t)size, (int64_t)size, 1, Cflag);
        }
    }
    zuvo_iovec_destroy(&ziov);
    zuvo_io_free(blk, buf, size, registered);
    return ret;
}

// One outstanding asynchronous request, owned by its completion.
struct aio_ctx {
    // The backend the request was sent to. Completions use it for the statistics and for giving
    // the buffer back.
    BlockBackend *blk = nullptr;
    // For reads and data writes a real vector over BUF. Zero writes and discards fill in only its
    // size, as the length for the report, and it must not be destroyed then.
    ZUVOIOVector ziov = {};
    int64_t offset = 0;
    // Null for zero writes and discards. Cleanup uses this to tell whether there are a vector and
    // a buffer to release.
    uint8_t *buf = nullptr;
    // Length given at registration, kept because the vector is already destroyed when the buffer
    // is unregistered.
    size_t buf_len = 0;
    bool qflag = false, vflag = false, Cflag = false, Pflag = false, zflag = false;
    // Started just before submission and closed by the completion as done or failed. Zero writes
    // do not start it, so their completion must not close it.
    BlockAcctCookie acct = {};
    int pattern = 0;
    // Passed on with the request; the registered-buffer bit also decides how the buffer is
    // released.
    BdrvRequestFlags flags = 0;
    // Time of submission. The report therefore covers the time until the completion runs,
    // including any time spent waiting in the main loop.
    struct timespec t1 = {};
};

// Buffers of completed requests whose unregistration waits for the main
// loop: a completion may run in a request's coroutine, where the graph
// cannot be walked for it.
static int deferred_frees;

// Frees the context together with what it owns. CTX is gone afterwards, so callers copy out
// beforehand whatever they still need.
static void aio_ctx_release(aio_ctx *ctx)
{
    if (ctx->buf) {
        zuvo_iovec_destroy(&ctx->ziov);
        zuvo_io_free(ctx->blk, ctx->buf, ctx->buf_len, ctx->flags & BDRV_REQ_REGISTERED_BUF);
    }
    delete ctx;
}

static void aio_ctx_release_bh(void *opaque)
{
    aio_ctx *ctx = static_cast<aio_ctx *>(opaque);
    // Copied first because the release deletes the context. The reference taken when the release
    // was scheduled is dropped only after the buffer has been unregistered, and the counter goes
    // down last, so a waiter that sees 0 knows the whole cleanup is done.
    BlockBackend *blk = ctx->blk;
    aio_ctx_release(ctx);
    blk_unref(blk);
    deferred_frees--;
}

static void aio_ctx_free(aio_ctx *ctx)
{
    // Only a registered buffer released from inside a coroutine is postponed; the other cases are
    // cleaned up at once. The extra reference keeps the backend alive until the callback runs, and
    // the counter lets aio_flush wait for it.
    if (ctx->buf && (ctx->flags & BDRV_REQ_REGISTERED_BUF) && zuvo_in_coroutine()) {
        blk_ref(ctx->blk);
        deferred_frees++;
        aio_bh_schedule_oneshot(zuvo_get_aio_context(), aio_ctx_release_bh, ctx);
        return;
    }
    aio_ctx_release(ctx);
}

// Completion of both data writes and zero writes; ZIOV.size is the length in either case. A
// failure goes to error_report, because the command that started the request has long since
// returned success. The context is freed at the end, so nothing may refer to it afterwards.
static void aio_write_done(void *opaque, int ret)
{
    aio_ctx *ctx = static_cast<aio_ctx *>(opaque);
    struct timespec t2 = now();
    if (ret < 0) {
        error_report("aio_write failed: %s", strerror(-ret));
        // Matches aio_write_f, which starts the accounting only for writes with a buffer. Closing
        // a cookie that was never started would put a wrong entry into the statistics.
        if (!ctx->zflag) {
            block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
        }
    } else {
        if (!ctx->zflag) {
            block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);
        }
        if (!ctx->qflag) {
            t2 = tsub(t2, ctx->t1);
            print_report("wrote", &t2, ctx->offset, (int64_t)ctx->ziov.size,
                         (int64_t)ctx->ziov.size, 1, ctx->Cflag);
        }
    }
    fflush(stdout);
    aio_ctx_free(ctx);
}

static void aio_read_done(void *opaque, int ret)
{
    aio_ctx *ctx = static_cast<aio_ctx *>(opaque);
    struct timespec t2 = now();
    if (ret < 0) {
        error_report("readv failed: %s", strerror(-ret));
        block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
    } else {
        // A mismatch is only reported. The read itself succeeded, so it is accounted as done and
        // its dump and statistics still follow.
        if (ctx->Pflag && !iovec_matches(&ctx->ziov, ctx->pattern)) {
            error_report("Pattern verification failed at offset %lld, %zu bytes",
                         (long long)ctx->offset, ctx->ziov.size);
        }
        block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);
        if (!ctx->qflag) {
            if (ctx->vflag) {
                dump_iovec(&ctx->ziov, ctx->offset);
            }
            t2 = tsub(t2, ctx->t1);
            print_report("read", &t2, ctx->offset, (int64_t)ctx->ziov.size, (int64_t)ctx->ziov.size,
                         1, ctx->Cflag);
        }
    }
    // The completion may run long after the flush at the end of the command that submitted it, so
    // it flushes its own output.
    fflush(stdout);
    aio_ctx_free(ctx);
}

// Returns 0 as soon as the request is submitted. Until then this function owns the context and
// deletes it on each early return; from the submission on it belongs to aio_read_done.
static int aio_read_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    int c;
    aio_ctx *ctx = new aio_ctx;
    ctx->blk = blk;
    while ((c = getopt(argc, argv, "+CiP:qrv")) != -1) {
        switch (c) {
        case 'C':
            ctx->Cflag = true;
            break;
        case 'P':
            ctx->Pflag = true;
            ctx->pattern = parse_pattern(optarg, errp);
            if (ctx->pattern < 0) {
                delete ctx;
                return -EINVAL;
            }
            break;
        // Counts an invalid read in the statistics without sending a request, and ends the command
        // at once: the rest of the line is not looked at.
        case 'i':
            printf("injecting invalid read request\n");
            block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_READ);
            delete ctx;
            return 0;
        case 'q':
            ctx->qflag = true;
            break;
        case 'r':
            ctx->flags |= BDRV_REQ_REGISTERED_BUF;
            break;
        case 'v':
            ctx->vflag = true;
            break;
        default:
            delete ctx;
            zuvoio_command_usage(&aio_read_cmd);
            return -EINVAL;
        }
    }
    if (optind > argc - 2) {
        delete ctx;
        zuvoio_command_usage(&aio_read_cmd);
        return -EINVAL;
    }
    ctx->offset = cvtnum(argv[optind]);
    if (ctx->offset < 0) {
        int ret = (int)ctx->offset;
        set_cvtnum_err(ret, argv[optind], errp);
        delete ctx;
        return ret;
    }
    optind++;
    ctx->buf = create_iovec(blk, &ctx->ziov, &argv[optind], argc - optind, 0xab,
                            ctx->flags & BDRV_REQ_REGISTERED_BUF, errp);
    if (!ctx->buf) {
        // Lengths that cannot be used count as an invalid read as well, whereas a bad option or
        // offset is not accounted. A plain delete is enough, because a failed create_iovec leaves
        // neither a buffer nor an initialised vector behind.
        block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_READ);
        delete ctx;
        return -EINVAL;
    }
    ctx->buf_len = ctx->ziov.size;
    ctx->t1 = now();
    // The time, the length and the accounting must be in place before the request is sent, because
    // the completion reads them and then deletes the context. For the same reason CTX may not be
    // touched after the submission.
    block_acct_start(blk_get_stats(blk), &ctx->acct, ctx->ziov.size, BLOCK_ACCT_READ);
    blk_aio_preadv(blk, ctx->offset, &ctx->ziov, ctx->flags, aio_read_done, ctx);
    return 0;
}

// Handles data writes and, with -z, zero writes. Both end in aio_write_done, which tells them
// apart by zflag and frees the context. As in aio_read_f, the context is deleted here only on
// paths that do not submit.
static int aio_write_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    int c, pattern = 0xcd;
    aio_ctx *ctx = new aio_ctx;
    ctx->blk = blk;
    while ((c = getopt(argc, argv, "+CfiP:qruz")) != -1) {
        switch (c) {
        case 'C':
            ctx->Cflag = true;
            break;
        case 'f':
            ctx->flags |= BDRV_REQ_FUA;
            break;
        case 'q':
            ctx->qflag = true;
            break;
        case 'r':
            ctx->flags |= BDRV_REQ_REGISTERED_BUF;
            break;
        case 'u':
            ctx->flags |= BDRV_REQ_MAY_UNMAP;
            break;
        case 'P':
            pattern = parse_pattern(optarg, errp);
            if (pattern < 0) {
                delete ctx;
                return -EINVAL;
            }
            // Remembered only to detect the conflict with -z; the completion of a write does not
            // verify any pattern. The value itself goes into the buffer through the local
            // variable.
            ctx->Pflag = true;
            break;
        case 'i':
            printf("injecting invalid write request\n");
            block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_WRITE);
            delete ctx;
            return 0;
        case 'z':
            ctx->zflag = true;
            break;
        default:
            delete ctx;
            zuvoio_command_usage(&aio_write_cmd);
            return -EINVAL;
        }
    }
    if (optind > argc - 2) {
        delete ctx;
        zuvoio_command_usage(&aio_write_cmd);
        return -EINVAL;
    }
    // Several lengths describe buffer slices, and a zero write has no buffer to cut up, so just
    // the offset and one length may remain.
    if (ctx->zflag && optind != argc - 2) {
        error_setg(errp, "-z supports only a single length parameter");
        delete ctx;
        return -EINVAL;
    }
    if ((ctx->flags & BDRV_REQ_MAY_UNMAP) && !ctx->zflag) {
        error_setg(errp, "-u requires -z to be specified");
        delete ctx;
        return -EINVAL;
    }
    if (ctx->zflag && ctx->Pflag) {
        error_setg(errp, "-z and -P cannot be specified at the same time");
        delete ctx;
        return -EINVAL;
    }
    if (ctx->zflag && (ctx->flags & BDRV_REQ_REGISTERED_BUF)) {
        error_setg(errp, "cannot combine zero write with registered I/O buffer");
        delete ctx;
        return -EINVAL;
    }
    ctx->offset = cvtnum(argv[optind]);
    if (ctx->offset < 0) {
        int ret = (int)ctx->offset;
        set_cvtnum_err(ret, argv[optind], errp);
        delete ctx;
        return ret;
    }
    optind++;
    if (ctx->zflag) {
        int64_t count = cvtnum(argv[optind]);
        if (count < 0) {
            set_cvtnum_err(count, argv[optind], errp);
            delete ctx;
            return (int)count;
        }
        // No vector is built here. The size alone is stored so that the completion can report the
        // length, and BUF stays null so that the cleanup leaves the vector alone.
        ctx->ziov.size = count;
        ctx->t1 = now();
        blk_aio_pwrite_zeroes(blk, ctx->offset, count, ctx->flags, aio_write_done, ctx);
        return 0;
    }
    ctx->buf = create_iovec(blk, &ctx->ziov, &argv[optind], argc - optind, pattern,
                            ctx->flags & BDRV_REQ_REGISTERED_BUF, errp);
    if (!ctx->buf) {
        block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_WRITE);
        delete ctx;
        return -EINVAL;
    }
    ctx->buf_len = ctx->ziov.size;
    ctx->t1 = now();
    block_acct_start(blk_get_stats(blk), &ctx->acct, ctx->ziov.size, BLOCK_ACCT_WRITE);
    blk_aio_pwritev(blk, ctx->offset, &ctx->ziov, ctx->flags, aio_write_done, ctx);
    return 0;
}

// Waits for outstanding requests and accounts the wait as a flush of length 0. The drain is not
// limited to BLK. Failures of the requests appear through their own completions, so this command
// returns 0 regardless.
static int aio_flush_f(BlockBackend *blk, int, char **, Error **)
{
    BlockAcctCookie cookie;
    block_acct_start(blk_get_stats(blk), &cookie, 0, BLOCK_ACCT_FLUSH);
    blk_drain_all();
    // The drain ends when the requests have completed, but a completion inside a coroutine may
    // have left the release of its buffer to a callback. Polling until the counter is 0 makes sure
    // that those buffers are unregistered before the next command, which might close the image.
    while (deferred_frees) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    block_acct_done(blk_get_stats(blk), &cookie);
    return 0;
}

static int flush_f(BlockBackend *blk, int, char **, Error **errp)
{
    int ret = blk_flush(blk);
    if (ret < 0) {
        // Reported, so that the caller does not take a lost flush for done.
        error_setg(errp, "flush failed: %s", strerror(-ret));
    }
    return ret;
}

static int zone_report_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    int64_t offset = cvtnum(argv[1]);
    if (offset < 0) {
        set_cvtnum_err(offset, argv[1], errp);
        return (int)offset;
    }
    int64_t val = cvtnum(argv[2]);
    if (val < 0) {
        set_cvtnum_err(val, argv[2], errp);
        return (int)val;
    }
    // The count is narrowed to 32 bits below; without this check 2^32 + 1 would silently become 1.
    if (val > UINT32_MAX) {
        error_setg(errp, "Number of zones must be less than 2^32");
        return -ERANGE;
    }
    // The report holds no more zones than the node has: the descriptor
    // array is sized by that, not by the count asked for.
    uint32_t nr_zones = (uint32_t)val;
    BlockDriverState *bs = blk_bs(blk);
    // Without a medium the zone count is taken as 0. The lower bound of 1 keeps room for one
    // descriptor even then, so the request still reaches the block layer and its answer decides.
    // Asking for 1000 zones on a node with 16 gives an array of 16.
    uint32_t have = bs ? bs->bl.nr_zones : 0;
    nr_zones = MIN(nr_zones, MAX(have, 1u));
    std::vector<BlockZoneDescriptor> zones(nr_zones);
    unsigned int n = nr_zones;
    int ret = blk_zone_report(blk, offset, &n, zones.data());
    if (ret < 0) {
        error_setg(errp, "zone report failed: %s", strerror(-ret));
        return ret;
    }
    // N is both input and output: the room offered before the call and the number of zones filled
    // in after it. The second condition keeps the loop inside the array. Positions and lengths are
    // printed in sectors, not in bytes.
    for (unsigned int i = 0; i < n && i < nr_zones; i++) {
        printf("start: 0x%llx, len 0x%llx, cap 0x%llx, wptr 0x%llx, zcond:%u, [type: %u]\n",
               (unsigned long long)(zones[i].start / BDRV_SECTOR_SIZE),
               (unsigned long long)(zones[i].length / BDRV_SECTOR_SIZE),
               (unsigned long long)(zones[i].cap / BDRV_SECTOR_SIZE),
               (unsigned long long)(zones[i].wp / BDRV_SECTOR_SIZE), (unsigned)zones[i].state,
               (unsigned)zones[i].type);
    }
    return 0;
}

// Shared body of the open, close, finish and reset commands, which differ only in OP and in the
// word WHAT for the message. It reads argv[1] and argv[2] without looking at the count, relying on
// the limits of exactly two arguments in the four descriptions.
static int zone_mgmt(BlockBackend *blk, char **argv, BlockZoneOp op, const char *what, Error **errp)
{
    int64_t offset, len;
    int ret;
    if (!parse_offset_count(argv[1], argv[2], &offset, &len, &ret, errp)) {
        return ret;
    }
    ret = blk_zone_mgmt(blk, op, offset, len);
    if (ret < 0) {
        error_setg(errp, "zone %s failed: %s", what, strerror(-ret));
    }
    return ret;
}

static int zone_open_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    return zone_mgmt(blk, argv, BLK_ZO_OPEN, "open", errp);
}

static int zone_close_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    return zone_mgmt(blk, argv, BLK_ZO_CLOSE, "close", errp);
}

static int zone_finish_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    return zone_mgmt(blk, argv, BLK_ZO_FINISH, "finish", errp);
}

static int zone_reset_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    return zone_mgmt(blk, argv, BLK_ZO_RESET, "reset", errp);
}

static int zone_append_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool pflag = false;
    // Only the first word may be the option: nothing after an operand is.
    int c = getopt(argc, argv, "+p");
    if (c == 'p') {
        pflag = true;
    } else if (c != -1) {
        zuvoio_command_usage(&zone_append_cmd);
        return -EINVAL;
    }
    if (optind > argc - 2) {
        zuvoio_command_usage(&zone_append_cmd);
        return -EINVAL;
    }
    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        set_cvtnum_err(offset, argv[optind], errp);
        return (int)offset;
    }
    optind++;
    ZUVOIOVector ziov;
    uint8_t *buf = create_iovec(blk, &ziov, &argv[optind], argc - optind, 0xcd, false, errp);
    if (!buf) {
        return -EINVAL;
    }
    size_t size = ziov.size;
    int async_ret = INT_MAX;
    // The offset is passed by address and printed after the completion as the place of the append.
    // It lives on this stack frame like ASYNC_RET, so the function has to wait before it returns.
    blk_aio_zone_append(blk, &offset, &ziov, 0, aio_rw_done, &async_ret);
    int ret = wait_for(&async_ret);
    if (ret < 0) {
        error_setg(errp, "zone append failed: %s", strerror(-ret));
    } else {
        ret = 1;
        if (pflag) {
            printf("After zap done, the append sector is 0x%llx\n",
                   (unsigned long long)(offset / BDRV_SECTOR_SIZE));
        }
    }
    zuvo_iovec_destroy(&ziov);
    zuvo_io_free(blk, buf, size, false);
    return ret;
}

// Resizes the image to the given offset, growing or shrinking it. -m names the preallocation mode;
// without it the mode is off.
static int truncate_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    PreallocMode prealloc = PREALLOC_MODE_OFF;
    int c;
    while ((c = getopt(argc, argv, "+m:")) != -1) {
        switch (c) {
        case 'm': {
            Error *local_err = nullptr;
            // The end value of the enumeration serves as the default and so stands for an unknown
            // name. The parser's own error is dropped in favour of a message that quotes the
            // option, and is freed so that it does not leak.
            int mode =
                zapi_enum_parse(&PreallocMode_lookup, optarg, PREALLOC_MODE__MAX, &local_err);
            error_free(local_err);
            if (mode == PREALLOC_MODE__MAX) {
                error_setg(errp, "Invalid preallocation mode '%s'", optarg);
                return -EINVAL;
            }
            prealloc = (PreallocMode)mode;
            break;
        }
        default:
            zuvoio_command_usage(&truncate_cmd);
            return -EINVAL;
        }
    }
    if (optind != argc - 1) {
        zuvoio_command_usage(&truncate_cmd);
        return -EINVAL;
    }
    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        set_cvtnum_err(offset, argv[optind], errp);
        return (int)offset;
    }
    int ret = blk_truncate(blk, offset, false, prealloc, 0, errp);
    return ret < 0 ? ret : 0;
}

// Prints the size in a rounded binary unit: 1610612736 bytes come out as "1.500 GiB".
static int length_f(BlockBackend *blk, int, char **, Error **errp)
{
    int64_t size = blk_getlength(blk);
    if (size < 0) {
        error_setg(errp, "getlength: %s", strerror((int)-size));
        return (int)size;
    }
    char s1[64];
    cvtstr((double)size, s1, sizeof(s1));
    printf("%s\n", s1);
    return 0;
}

// Declared ahead so that info_f can hold the graph lock around a separate function. info_print has
// several returns, and this way a single unlock covers them.
static int info_print(BlockDriverState *bs, Error **errp);

static int info_f(BlockBackend *blk, int, char **, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = blk_bs(blk);
    // Checked before the call because info_print uses the driver pointer without testing it.
    if (!bs || !bs->drv) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    bdrv_graph_rdlock_main_loop();
    int ret = info_print(bs, errp);
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

static int info_print(BlockDriverState *bs, Error **errp)
{
    printf("format name: %s\n", bdrv_get_format_name(bs));
    // A second line with the same label is printed when the driver also has a protocol name.
    if (bs->drv->protocol_name) {
        printf("format name: %s\n", bs->drv->protocol_name);
    }
    BlockDriverInfo bdi;
    int ret = bdrv_get_info(bs, &bdi);
    if (ret) {
        return ret;
    }
    char s1[64], s2[64];
    cvtstr(bdi.cluster_size, s1, sizeof(s1));
    cvtstr((double)bdi.vm_state_offset, s2, sizeof(s2));
    printf("cluster size: %s\n", s1);
    printf("vm state offset: %s\n", s2);
    Error *local_err = nullptr;
    ImageInfoSpecific *spec_info = bdrv_get_specific_info(bs, &local_err);
    // The error decides, not the pointer: a null result without an error means that the driver has
    // nothing specific to tell, and the command still succeeds.
    if (local_err) {
        error_propagate(errp, local_err);
        return -EIO;
    }
    if (spec_info) {
        bdrv_image_info_specific_dump(spec_info, "Format specific information:\n", 0);
        zapi_free_ImageInfoSpecific(spec_info);
    }
    return 0;
}

// Offset and length operands of the discard commands, with their limit.
static bool parse_discard_range(char **argv, int64_t *offset, int64_t *count, int *ret,
                                Error **errp)
{
    // ARGV must point at the first operand, not at the command word. On false, *RET holds the
    // value the command has to return and the error is already set.
    if (!parse_offset_count(argv[0], argv[1], offset, count, ret, errp)) {
        return false;
    }
    if (*count > BDRV_REQUEST_MAX_BYTES) {
        error_setg(errp, "length cannot exceed %llu, given %s",
                   (unsigned long long)BDRV_REQUEST_MAX_BYTES, argv[1]);
        *ret = -EINVAL;
        return false;
    }
    return true;
}

// Discards the range and waits for it. Unlike for reads and writes, COUNT serves in the report
// both as the requested and as the transferred length, because the call returns only success or an
// error.
static int discard_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool Cflag = false, qflag = false;
    int c, ret;
    while ((c = getopt(argc, argv, "+Cq")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'q':
            qflag = true;
            break;
        default:
            zuvoio_command_usage(&discard_cmd);
            return -EINVAL;
        }
    }
    if (optind != argc - 2) {
        zuvoio_command_usage(&discard_cmd);
        return -EINVAL;
    }
    int64_t offset, count;
    if (!parse_discard_range(&argv[optind], &offset, &count, &ret, errp)) {
        return ret;
    }
    struct timespec t1 = now();
    ret = blk_pdiscard(blk, offset, count, 0);
    struct timespec t2 = now();
    if (ret < 0) {
        error_setg(errp, "discard failed: %s", strerror(-ret));
        return ret;
    }
    if (!qflag) {
        t2 = tsub(t2, t1);
        print_report("discard", &t2, offset, count, count, 1, Cflag);
    }
    return 0;
}

// Completion of a discard. The accounting is closed without a condition, since aio_discard_f
// always starts it before it submits.
static void aio_discard_done(void *opaque, int ret)
{
    aio_ctx *ctx = static_cast<aio_ctx *>(opaque);
    struct timespec t2 = now();
    if (ret < 0) {
        error_report("aio_discard failed: %s", strerror(-ret));
        block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
    } else {
        block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);
        if (!ctx->qflag) {
            t2 = tsub(t2, ctx->t1);
            print_report("discarded ", &t2, ctx->offset, (int64_t)ctx->ziov.size,
                         (int64_t)ctx->ziov.size, 1, ctx->Cflag);
        }
    }
    fflush(stdout);
    aio_ctx_free(ctx);
}

static int aio_discard_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool Cflag = false, qflag = false;
    int c, ret;
    while ((c = getopt(argc, argv, "+Cq")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'q':
            qflag = true;
            break;
        default:
            zuvoio_command_usage(&aio_discard_cmd);
            return -EINVAL;
        }
    }
    if (optind != argc - 2) {
        zuvoio_command_usage(&aio_discard_cmd);
        return -EINVAL;
    }
    int64_t offset, count;
    if (!parse_discard_range(&argv[optind], &offset, &count, &ret, errp)) {
        return ret;
    }
    // The context is created only after the options and operands have been accepted, so the
    // earlier returns have nothing to delete. Once the request is submitted it belongs to
    // aio_discard_done.
    aio_ctx *ctx = new aio_ctx;
    ctx->blk = blk;
    ctx->offset = offset;
    // As for zero writes, only the size is filled in and no buffer is set; it carries the length
    // to the report.
    ctx->ziov.size = count;
    ctx->Cflag = Cflag;
    ctx->qflag = qflag;
    ctx->t1 = now();
    block_acct_start(blk_get_stats(blk), &ctx->acct, count, BLOCK_ACCT_UNMAP);
    blk_aio_pdiscard(blk, offset, count, aio_discard_done, ctx);
    return 0;
}

// Adds up the allocated bytes in a range by asking for one extent after another. Without a count
// it looks at a single sector.
static int alloc_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    int64_t start = cvtnum(argv[1]);
    if (start < 0) {
        set_cvtnum_err(start, argv[1], errp);
        return (int)start;
    }
    int64_t count = BDRV_SECTOR_SIZE;
    if (argc == 3) {
        count = cvtnum(argv[2]);
        if (count < 0) {
            set_cvtnum_err(count, argv[2], errp);
            return (int)count;
        }
    }
    int64_t offset = start, remaining = count, sum_alloc = 0;
    while (remaining) {
        int64_t num = 0;
        int ret = bdrv_is_allocated(bs, offset, remaining, &num);
        if (ret < 0) {
            error_setg(errp, "is_allocated failed: %s", strerror(-ret));
            return ret;
        }
        offset += num;
        remaining -= num;
        if (ret) {
            sum_alloc += num;
        }
        // No progress means that there is nothing further to ask about, and without this exit the
        // loop would not end. The count shrinks to what was examined: asking for 4096 bytes where
        // only the first 1024 exist leaves 3072 over, so the line reads 1024/1024 if they are
        // allocated.
        if (num == 0) {
            count -= remaining;
            remaining = 0;
        }
    }
    char s1[64];
    cvtstr((double)start, s1, sizeof(s1));
    printf("%lld/%lld bytes allocated at offset %s\n", (long long)sum_alloc, (long long)count, s1);
    return 0;
}

// The allocation state at OFFSET and in *PNUM how far it stays the same.
static int map_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum)
{
    // The block layer may answer for less than the whole uniform range, so neighbouring answers
    // with the same state are joined. Answers of 64k allocated, 64k allocated and 64k not
    // allocated return 1 with *PNUM at 128k.
    int64_t num;
    int ret = bdrv_is_allocated(bs, offset, bytes, &num);
    if (ret < 0) {
        return ret;
    }
    int firstret = ret;
    *pnum = num;
    while (bytes > 0 && ret == firstret) {
        offset += num;
        bytes -= num;
        ret = bdrv_is_allocated(bs, offset, bytes, &num);
        // A change of state, an error or an empty answer ends the joining. An error here is not
        // returned, because the range found so far is valid; the caller meets it again when it
        // asks for the next offset.
        if (ret == firstret && num) {
            *pnum += num;
        } else {
            break;
        }
    }
    return firstret;
}

// Walks the image from start to end and prints one line per range of equal state, with size and
// offset both in readable units and in hex.
static int map_f(BlockBackend *blk, int, char **, Error **errp)
{
    BlockDriverState *bs = blk_bs(blk);
    int64_t bytes = blk_getlength(blk);
    if (bytes < 0) {
        error_setg(errp, "Failed to query image length: %s", strerror((int)-bytes));
        return (int)bytes;
    }
    int64_t offset = 0;
    while (bytes) {
        int64_t num = 0;
        int ret = map_is_allocated(bs, offset, bytes, &num);
        if (ret < 0) {
            error_setg(errp, "Failed to get allocation status: %s", strerror(-ret));
            return ret;
        }
        // Zero progress before the end of the image would repeat the same question for ever, so it
        // is turned into an error.
        if (!num) {
            error_setg(errp, "Unexpected end of image");
            return -EIO;
        }
        char s1[64], s2[64];
        cvtstr((double)num, s1, sizeof(s1));
        cvtstr((double)offset, s2, sizeof(s2));
        printf("%s (0x%llx) bytes %s at offset %s (0x%llx)\n", s1, (unsigned long long)num,
               ret ? "    allocated" : "not allocated", s2, (unsigned long long)offset);
        offset += num;
        bytes -= num;
    }
    return 0;
}

// Collects the -o options of one reopen command. Merging lets several -o words add up to a single
// set. Since the list is static, whatever stays in it would leak into the next reopen, so reopen_f
// empties it on the paths that leave after parsing has begun.
static ZuvoOptsList reopen_opts = {
    .name = "reopen",
    .merge_lists = true,
    .head = ZTAILQ_HEAD_INITIALIZER(reopen_opts.head),
    .desc = {{}},
};

// Builds a complete set of options from three sources, the current flags, the short options and
// the -o words, and passes it to bdrv_reopen. A setting given both as a short option and through
// -o is refused, so neither one silently wins.
static int reopen_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    // Starts from the present state, so -c, -r and -w change only what they name and the rest is
    // kept.
    int flags = bdrv_get_flags(bs);
    bool writethrough = !blk_enable_write_cache(blk);
    bool has_rw_option = false, has_cache_option = false;
    int c;
    ZuvoOpts *zopts = nullptr;

    while ((c = getopt(argc, argv, "+c:o:rw")) != -1) {
        switch (c) {
        case 'c':
            if (bdrv_parse_cache_mode(optarg, &flags, &writethrough) < 0) {
                error_setg(errp, "Invalid cache option: %s", optarg);
                zuvo_opts_reset(&reopen_opts);
                return -EINVAL;
            }
            has_cache_option = true;
            break;
        case 'o':
            if (!zuvo_opts_parse(&reopen_opts, optarg, false, errp)) {
                zuvo_opts_reset(&reopen_opts);
                return -EINVAL;
            }
            break;
        case 'r':
        case 'w':
            if (has_rw_option) {
                error_setg(errp, "Only one -r/-w option may be given");
                zuvo_opts_reset(&reopen_opts);
                return -EINVAL;
            }
            if (c == 'r') {
                flags &= ~BDRV_OPEN_READ_WRITE;
            } else {
                flags |= BDRV_OPEN_READ_WRITE;
            }
            has_rw_option = true;
            break;
        default:
            zuvo_opts_reset(&reopen_opts);
            zuvoio_command_usage(&reopen_cmd);
            return -EINVAL;
        }
    }
    if (optind != argc) {
        zuvo_opts_reset(&reopen_opts);
        zuvoio_command_usage(&reopen_cmd);
        return -EINVAL;
    }
    // Writeback is a property of the backend that an attached device may already rely on, so it
    // can only be changed while no device is attached. Asking for the value already in force is
    // allowed.
    if (!writethrough != blk_enable_write_cache(blk) && blk_get_attached_dev(blk)) {
        error_setg(errp, "Cannot change cache.writeback: Device attached");
        zuvo_opts_reset(&reopen_opts);
        return -EBUSY;
    }
    // Earlier commands leave their write permissions on the backend, and those would stand against
    // a read-only node. The drain lets running requests finish before the permissions go. Giving
    // up permissions is taken as unable to fail, so an error here ends the process.
    if (!(flags & BDRV_OPEN_READ_WRITE)) {
        uint64_t orig_perm, orig_shared_perm;
        bdrv_drain(bs);
        blk_get_perm(blk, &orig_perm, &orig_shared_perm);
        blk_set_perm(blk, orig_perm & ~(BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED),
                     orig_shared_perm, &error_abort);
    }
    zopts = zuvo_opts_find(&reopen_opts, nullptr);
    ZDict *opts = zopts ? zuvo_opts_to_zdict(zopts, nullptr) : zdict_new();
    // The dictionary is now independent of the list, which can be emptied here once for the
    // remaining paths. From this point an early return has to release the dictionary instead.
    zuvo_opts_reset(&reopen_opts);

    if (zdict_haskey(opts, BDRV_OPT_READ_ONLY)) {
        if (has_rw_option) {
            error_setg(errp, "Cannot set both -r/-w and '" BDRV_OPT_READ_ONLY "'");
            zobject_unref(opts);
            return -EINVAL;
        }
    } else {
        // The read-only state is always spelled out, so that the reopened node follows the flags
        // computed above.
        zdict_put_bool(opts, BDRV_OPT_READ_ONLY, !(flags & BDRV_OPEN_READ_WRITE));
    }
    // If either of the two cache settings came through -o, neither is derived from the flags. The
    // -c option sets both at once, so it conflicts with each of them.
    if (zdict_haskey(opts, BDRV_OPT_CACHE_DIRECT) || zdict_haskey(opts, BDRV_OPT_CACHE_NO_FLUSH)) {
        if (has_cache_option) {
            error_setg(errp, "Cannot set both -c and the cache options");
            zobject_unref(opts);
            return -EINVAL;
        }
    } else {
        zdict_put_bool(opts, BDRV_OPT_CACHE_DIRECT, flags & BDRV_OPEN_NO_CACHE);
        zdict_put_bool(opts, BDRV_OPT_CACHE_NO_FLUSH, flags & BDRV_OPEN_NO_FLUSH);
    }
    Error *local_err = nullptr;
    bdrv_reopen(bs, opts, true, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    // The write cache setting belongs to the backend, not to the node, and so is not among the
    // options. It is applied last, so a failed reopen leaves it as it was.
    blk_set_enable_write_cache(blk, !writethrough);
    return 0;
}

// ARGV holds the event and then the tag under which the stopped request can later be waited for,
// resumed or have its breakpoint removed.
static int break_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    int ret = bdrv_debug_breakpoint(blk_bs(blk), argv[1], argv[2]);
    if (ret < 0) {
        error_setg(errp, "Could not set breakpoint: %s", strerror(-ret));
    }
    return ret;
}

static int remove_break_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    int ret = bdrv_debug_remove_breakpoint(blk_bs(blk), argv[1]);
    if (ret < 0) {
        error_setg(errp, "Could not remove breakpoint %s: %s", argv[1], strerror(-ret));
    }
    return ret;
}

static int resume_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    int ret = bdrv_debug_resume(blk_bs(blk), argv[1]);
    if (ret < 0) {
        error_setg(errp, "Could not resume request: %s", strerror(-ret));
    }
    return ret;
}

static int wait_break_f(BlockBackend *blk, int, char **argv, Error **errp)
{
    // Without a debugging node below, no request can ever be suspended:
    // refused rather than waited for forever on the main loop.
    bdrv_graph_rdlock_main_loop();
    bool has_debug_node = bdrv_find_debug_node(blk_bs(blk)) != nullptr;
    bdrv_graph_rdunlock_main_loop();
    if (!has_debug_node) {
        error_setg(errp, "Could not wait for breakpoint %s: %s", argv[1], strerror(ENOTSUP));
        return -ENOTSUP;
    }
    // The tag's state is asked again after each round of events. Polling the backend's context is
    // what lets the request run up to its breakpoint, so a plain sleep would not do. If no request
    // ever reaches the breakpoint, this does not return.
    while (!bdrv_debug_is_suspended(blk_bs(blk), argv[1])) {
        aio_poll(blk_get_aio_context(blk), true);
    }
    return 0;
}

static int abort_f(BlockBackend *, int, char **, Error **)
{
    // Ends the process before zuvoio_command reaches its flush. Output of earlier commands is
    // already out, because each of them was flushed when it finished.
    abort();
}

static void sleep_cb(void *opaque)
{
    *static_cast<bool *>(opaque) = true;
}

// Waits by running the main loop, so asynchronous requests started earlier go on and may complete
// and print during the sleep. The flag lives on this stack frame, and the function leaves only
// after the callback has set it.
static int sleep_f(BlockBackend *, int, char **argv, Error **errp)
{
    char *endptr = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would
    // otherwise be taken for a failure. The comparison of ENDPTR with the start of the word
    // catches input without any digits.
    errno = 0;
    long ms = strtol(argv[1], &endptr, 0);
    // Beyond the nanosecond range of the clock the timer could not be set.
    if (ms < 0 || *endptr != '\0' || endptr == argv[1] || errno || ms > INT64_MAX / SCALE_MS) {
        error_setg(errp, "%s is not a valid number", argv[1]);
        return -EINVAL;
    }
    bool expired = false;
    ZUVOTimer *timer = timer_new_ns(ZUVO_CLOCK_HOST, sleep_cb, &expired);
    timer_mod(timer, zuvo_clock_get_ns(ZUVO_CLOCK_HOST) + (int64_t)SCALE_MS * ms);
    while (!expired) {
        main_loop_wait(false);
    }
    timer_free(timer);
    return 0;
}

// The signals the command accepts.
static constexpr int64_t max_signal = 23;

static int sigraise_f(BlockBackend *, int, char **argv, Error **errp)
{
    int64_t sig = cvtnum(argv[1]);
    if (sig < 0) {
        set_cvtnum_err(sig, argv[1], errp);
        return (int)sig;
    }
    // Applied to the 64-bit value before it is narrowed to int, so a large number cannot wrap
    // round to a valid signal.
    if (sig > max_signal) {
        error_setg(errp, "signal argument '%s' is too large to be a valid signal", argv[1]);
        return -EINVAL;
    }
    // The signal may end the process: what was reported so far goes first.
    fflush(stdout);
    fflush(stderr);
    raise((int)sig);
    // Reached when the signal is ignored or handled, or for signal 0, which raise only checks and
    // does not deliver.
    return 0;
}

// Runs before main, so the commands exist without any setup call. This relies on the descriptions
// above being constant data that is ready before constructors run. A new command needs its handler
// declared, a description and an entry in this list; its position here does not matter, since the
// table is sorted.
__attribute__((constructor)) static void init_zuvoio_commands(void)
{
    for (const cmdinfo_t *ct :
         {&help_cmd,      &read_cmd,       &readv_cmd,       &write_cmd,      &writev_cmd,
          &aio_read_cmd,  &aio_write_cmd,  &aio_flush_cmd,   &flush_cmd,      &zone_report_cmd,
          &zone_open_cmd, &zone_close_cmd, &zone_finish_cmd, &zone_reset_cmd, &zone_append_cmd,
          &truncate_cmd,  &length_cmd,     &info_cmd,        &discard_cmd,    &aio_discard_cmd,
          &alloc_cmd,     &map_cmd,        &reopen_cmd,      &break_cmd,      &remove_break_cmd,
          &resume_cmd,    &wait_break_cmd, &abort_cmd,       &sleep_cmd,      &sigraise_cmd}) {
        zuvoio_add_command(ct);
    }
}
