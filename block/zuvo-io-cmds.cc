// The I/O test command set: the command registry, the line splitter and
// argument checks of zuvoio_command, and the commands help, read, write,
// flush and length with their number parsing, fill patterns, hex dump and
// timing report, and the breakpoint commands of the error-injection filter.
// Output goes to standard output; failures to the caller.
#include "util/osdep.h"
#include "block/zuvo-io.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-facts.h"

#include <ctype.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

static cmdinfo_t *cmdtab;
static int ncmds;

// ---- Registry ------------------------------------------------------------------------

static int compare_cmdname(const void *a, const void *b)
{
    return strcmp(static_cast<const cmdinfo_t *>(a)->name, static_cast<const cmdinfo_t *>(b)->name);
}

void zuvoio_add_command(const cmdinfo_t *ci)
{
    // Permissions are taken on a backend, which these commands lack.
    assert(ci->perm == 0 || (ci->flags & (CMD_FLAG_GLOBAL | CMD_NO_IMAGE_OK)) == 0);
    cmdtab = g_renew(cmdinfo_t, cmdtab, ++ncmds);
    cmdtab[ncmds - 1] = *ci;
    qsort(cmdtab, ncmds, sizeof(*cmdtab), compare_cmdname);
}

void zuvoio_command_usage(const cmdinfo_t *ci)
{
    printf("%s %s -- %s\n", ci->name, ci->args, ci->oneline);
}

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

static int command(BlockBackend *blk, const cmdinfo_t *ct, int argc, char **argv, Error **errp)
{
    if (!(ct->flags & (CMD_FLAG_GLOBAL | CMD_NO_IMAGE_OK)) && !blk) {
        error_setg(errp, "no file open, try 'help open'");
        return -EINVAL;
    }
    if (!check_arg_count(ct, argc, argv[0], errp)) {
        return -EINVAL;
    }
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
    optind = 0;
    return ct->cfunc(blk, argc, argv, errp);
}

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
    char *trim = strstr(str, ".000");
    size_t keep = trim ? (size_t)(trim - str) : strlen(str);
    snprintf(str + keep, size - keep, "%s", suffix);
}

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

static double tdiv(double value, struct timespec tv)
{
    return value / ((double)tv.tv_sec + tv.tv_nsec / 1e9);
}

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

static struct timespec now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// ---- Buffers -------------------------------------------------------------------------

static uint8_t *zuvo_io_alloc(BlockBackend *blk, size_t len, int pattern)
{
    uint8_t *buf = static_cast<uint8_t *>(blk_blockalign(blk, len));
    memset(buf, pattern, len);
    return buf;
}

// A buffer of LEN bytes filled with copies of FILE_NAME's first bytes.
static uint8_t *zuvo_io_alloc_from_file(BlockBackend *blk, size_t len, const char *file_name,
                                        Error **errp)
{
    FILE *f = fopen(file_name, "r");
    if (!f) {
        error_setg_errno(errp, errno, "%s", file_name);
        return nullptr;
    }
    uint8_t *buf = static_cast<uint8_t *>(blk_blockalign(blk, len));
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
    for (size_t done = pattern_len; done < len;) {
        size_t n = MIN(pattern_len, len - done);
        memcpy(buf + done, buf, n);
        done += n;
    }
    return buf;

error:
    zuvo_vfree(buf);
    fclose(f);
    return nullptr;
}

// Options of the table this build does not serve: the VM-state area,
// compressed writes and registered buffers.
static int refuse_option(char opt, const char *cmd, Error **errp)
{
    error_setg(errp, "option -%c of '%s' is not available in this build", opt, cmd);
    return -ENOTSUP;
}

// ---- The commands --------------------------------------------------------------------

static int help_f(BlockBackend *blk, int argc, char **argv, Error **errp);
static int read_f(BlockBackend *blk, int argc, char **argv, Error **errp);
static int write_f(BlockBackend *blk, int argc, char **argv, Error **errp);
static int flush_f(BlockBackend *blk, int argc, char **argv, Error **errp);
static int length_f(BlockBackend *blk, int argc, char **argv, Error **errp);
static int break_f(BlockBackend *blk, int argc, char **argv, Error **errp);
static int remove_break_f(BlockBackend *blk, int argc, char **argv, Error **errp);
static int resume_f(BlockBackend *blk, int argc, char **argv, Error **errp);
static int wait_break_f(BlockBackend *blk, int argc, char **argv, Error **errp);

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

static const cmdinfo_t flush_cmd = {
    .name = "flush",
    .altname = "f",
    .cfunc = flush_f,
    .oneline = "flush all in-core file state to disk",
};

static const cmdinfo_t length_cmd = {
    .name = "length",
    .altname = "l",
    .cfunc = length_f,
    .oneline = "gets the length of the current file",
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

static void help_oneline(const char *cmd, const cmdinfo_t *ct)
{
    printf("%s ", cmd);
    if (ct->args) {
        printf("%s ", ct->args);
    }
    printf("-- %s\n", ct->oneline);
}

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

static int read_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool Cflag = false, qflag = false, vflag = false;
    bool Pflag = false, sflag = false, lflag = false;
    int c, pattern = 0, ret = 0;
    int64_t offset, count, pattern_offset = 0, pattern_count = 0;
    struct timespec t1, t2;
    uint8_t *buf;

    while ((c = getopt(argc, argv, "bCl:pP:qrs:v")) != -1) {
        switch (c) {
        case 'b':
        case 'r':
            return refuse_option((char)c, "read", errp);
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
    if (optind != argc - 2) {
        zuvoio_command_usage(&read_cmd);
        return -EINVAL;
    }
    if (!parse_offset_count(argv[optind], argv[optind + 1], &offset, &count, &ret, errp)) {
        return ret;
    }
    if (count > BDRV_REQUEST_MAX_BYTES) {
        error_setg(errp, "length cannot exceed %llu, given %s",
                   (unsigned long long)BDRV_REQUEST_MAX_BYTES, argv[optind + 1]);
        return -EINVAL;
    }
    if (!Pflag && (lflag || sflag)) {
        zuvoio_command_usage(&read_cmd);
        return -EINVAL;
    }
    if (!lflag) {
        pattern_count = count - pattern_offset;
    }
    if (pattern_count < 0 || pattern_count + pattern_offset > count) {
        error_setg(errp, "pattern verification range exceeds end of read data");
        return -EINVAL;
    }

    buf = zuvo_io_alloc(blk, count, 0xab);
    t1 = now();
    ret = blk_pread(blk, offset, count, buf, 0);
    t2 = now();
    if (ret < 0) {
        error_setg(errp, "read failed: %s", strerror(-ret));
        goto out;
    }
    ret = 0;
    if (Pflag) {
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
        print_report("read", &t2, offset, count, count, 1, Cflag);
    }
out:
    zuvo_vfree(buf);
    return ret;
}

static int write_f(BlockBackend *blk, int argc, char **argv, Error **errp)
{
    bool Cflag = false, qflag = false, Pflag = false, zflag = false, sflag = false;
    int c, pattern = 0xcd, ret = 0;
    int64_t offset, count;
    BdrvRequestFlags flags = 0;
    const char *file_name = nullptr;
    struct timespec t1, t2;
    uint8_t *buf = nullptr;

    while ((c = getopt(argc, argv, "bcCfnpP:qrs:uz")) != -1) {
        switch (c) {
        case 'b':
        case 'c':
        case 'r':
            return refuse_option((char)c, "write", errp);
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
    if ((flags & BDRV_REQ_NO_FALLBACK) && !zflag) {
        error_setg(errp, "-n requires -z to be specified");
        return -EINVAL;
    }
    if ((flags & BDRV_REQ_MAY_UNMAP) && !zflag) {
        error_setg(errp, "-u requires -z to be specified");
        return -EINVAL;
    }
    if (zflag + Pflag + sflag > 1) {
        error_setg(errp, "Only one of -z, -P, and -s can be specified at the same time");
        return -EINVAL;
    }
    if (!parse_offset_count(argv[optind], argv[optind + 1], &offset, &count, &ret, errp)) {
        return ret;
    }
    if (count > BDRV_REQUEST_MAX_BYTES && !(flags & BDRV_REQ_NO_FALLBACK)) {
        error_setg(errp, "length cannot exceed %llu without -n, given %s",
                   (unsigned long long)BDRV_REQUEST_MAX_BYTES, argv[optind + 1]);
        return -EINVAL;
    }

    if (!zflag) {
        buf = sflag ? zuvo_io_alloc_from_file(blk, count, file_name, errp)
                    : zuvo_io_alloc(blk, count, pattern);
        if (!buf) {
            return -EINVAL;
        }
    }
    t1 = now();
    ret = zflag ? blk_pwrite_zeroes(blk, offset, count, flags | BDRV_REQ_ZERO_WRITE)
                : blk_pwrite(blk, offset, count, buf, flags);
    t2 = now();
    if (ret < 0) {
        error_setg(errp, "write failed: %s", strerror(-ret));
    } else {
        ret = 0;
        if (!qflag) {
            t2 = tsub(t2, t1);
            print_report("wrote", &t2, offset, count, count, 1, Cflag);
        }
    }
    zuvo_vfree(buf);
    return ret;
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
    while (!bdrv_debug_is_suspended(blk_bs(blk), argv[1])) {
        aio_poll(blk_get_aio_context(blk), true);
    }
    return 0;
}

__attribute__((constructor)) static void init_zuvoio_commands(void)
{
    for (const cmdinfo_t *ct : {&help_cmd, &read_cmd, &write_cmd, &flush_cmd, &length_cmd,
                                &break_cmd, &remove_break_cmd, &resume_cmd, &wait_break_cmd}) {
        zuvoio_add_command(ct);
    }
}
