// Strict text-to-number parsers, byte-size parsing, unit prefixes, bounded
// string helpers, the executable's directory and path relocation.
#include "util/osdep.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/host-utils.h"
#include "compat/win32/misc.h"

#include <math.h>
#include <glib/gstdio.h>

// Where the build installs things; relocated below the executable's
// directory at run time.
#ifndef ZUVO_CONFIG_PREFIX
#define ZUVO_CONFIG_PREFIX "/usr/local"
#endif
#ifndef ZUVO_CONFIG_BINDIR
#define ZUVO_CONFIG_BINDIR ZUVO_CONFIG_PREFIX "/bin"
#endif

void strpadcpy(char *buf, int buf_size, const char *str, char pad)
{
    int len = (int)strnlen(str, buf_size);
    memcpy(buf, str, len);
    memset(buf + len, pad, buf_size - len);
}

void pstrcpy(char *buf, int buf_size, const char *str)
{
    if (buf_size <= 0) {
        return;
    }
    char *q = buf;
    while (*str && q < buf + buf_size - 1) {
        *q++ = *str++;
    }
    *q = '\0';
}

char *pstrcat(char *buf, int buf_size, const char *s)
{
    int len = (int)strlen(buf);
    if (len < buf_size) {
        pstrcpy(buf + len, buf_size - len, s);
    }
    return buf;
}

int strstart(const char *str, const char *val, const char **ptr)
{
    const char *p = str, *q = val;
    while (*q) {
        if (*p != *q) {
            return 0;
        }
        p++;
        q++;
    }
    if (ptr) {
        *ptr = p;
    }
    return 1;
}

int stristart(const char *str, const char *val, const char **ptr)
{
    const char *p = str, *q = val;
    while (*q) {
        if (g_ascii_toupper(*p) != g_ascii_toupper(*q)) {
            return 0;
        }
        p++;
        q++;
    }
    if (ptr) {
        *ptr = p;
    }
    return 1;
}

char *zuvo_strsep(char **input, const char *delim)
{
    char *result = *input;
    if (!result) {
        return nullptr;
    }
    char *p = result;
    while (*p && !strchr(delim, *p)) {
        p++;
    }
    if (*p) {
        *p = '\0';
        *input = p + 1;
    } else {
        *input = nullptr;
    }
    return result;
}

const char *zuvo_strchrnul(const char *s, int c)
{
    const char *e = strchr(s, c);
    return e ? e : s + strlen(s);
}

int zuvo_pstrcmp0(const char **str1, const char **str2)
{
    return g_strcmp0(*str1, *str2);
}

const char *str_array_elem_or_null(const char *const *array, size_t count, size_t index)
{
    return index < count ? array[index] : nullptr;
}

time_t mktimegm(struct tm *tm)
{
    // Days from the civil date, with months counted from March so that the
    // leap day falls at the end of the year.
    int64_t y = tm->tm_year + 1900, m = tm->tm_mon + 1, d = tm->tm_mday;
    if (m < 3) {
        m += 12;
        y--;
    }
    int64_t days = d + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469;
    return (time_t)(days * 86400 + 3600 * tm->tm_hour + 60 * tm->tm_min + tm->tm_sec);
}

// The shared tail of the integer parsers.  EP is where the C library
// stopped; CHECK_ZERO says the value was 0.
static int check_strtox_error(const char *nptr, char *ep, const char **endptr, bool check_zero,
                              int libc_errno)
{
    assert(ep >= nptr);
    // Some C libraries convert nothing from "0x" without hex digits; the
    // "0" is a valid number followed by 'x'.
    if (check_zero && ep == nptr && libc_errno == 0) {
        char *tmp;
        errno = 0;
        if (strtoll(nptr, &tmp, 10) == 0 && errno == 0 && (*tmp == 'x' || *tmp == 'X')) {
            ep = tmp;
        }
    }
    if (endptr) {
        *endptr = ep;
    }
    if (libc_errno == 0 && ep == nptr) {
        return -EINVAL;
    }
    if (!endptr && *ep) {
        return -EINVAL;
    }
    return -libc_errno;
}

static bool null_text(const char *nptr, const char **endptr)
{
    if (nptr) {
        return false;
    }
    if (endptr) {
        *endptr = nullptr;
    }
    return true;
}

#define CHECK_BASE(base) assert((unsigned) base <= 36 && base != 1)

// A signed conversion clamped to [MIN, MAX], as a 32-bit strtol does.
static int strtox_signed32(const char *nptr, const char **endptr, int base, int32_t *result)
{
    CHECK_BASE(base);
    if (null_text(nptr, endptr)) {
        *result = 0;
        return -EINVAL;
    }
    char *ep;
    errno = 0;
    long long lresult = strtoll(nptr, &ep, base);
    if (lresult < INT32_MIN) {
        *result = INT32_MIN;
        errno = ERANGE;
    } else if (lresult > INT32_MAX) {
        *result = INT32_MAX;
        errno = ERANGE;
    } else {
        *result = (int32_t)lresult;
    }
    return check_strtox_error(nptr, ep, endptr, lresult == 0, errno);
}

// An unsigned 32-bit conversion: a negative value whose magnitude fits 32
// bits wraps; anything larger is -ERANGE with all ones.
static int strtox_unsigned32(const char *nptr, const char **endptr, int base, uint32_t *result)
{
    CHECK_BASE(base);
    if (null_text(nptr, endptr)) {
        *result = 0;
        return -EINVAL;
    }
    char *ep;
    errno = 0;
    unsigned long long lresult = strtoull(nptr, &ep, base);
    if (errno == ERANGE) {
        *result = UINT32_MAX;
    } else {
        // The 64-bit conversion has already negated; undo that for the
        // bounds check, since -18446744073709551615 must not become 1.
        bool neg = memchr(nptr, '-', ep - nptr) != nullptr;
        if (neg) {
            lresult = -lresult;
        }
        if (lresult > UINT32_MAX) {
            *result = UINT32_MAX;
            errno = ERANGE;
        } else {
            *result = neg ? (uint32_t)-(uint32_t)lresult : (uint32_t)lresult;
        }
    }
    return check_strtox_error(nptr, ep, endptr, lresult == 0, errno);
}

int zuvo_strtoi(const char *nptr, const char **endptr, int base, int *result)
{
    int32_t r;
    int ret = strtox_signed32(nptr, endptr, base, &r);
    *result = r;
    return ret;
}

int zuvo_strtoui(const char *nptr, const char **endptr, int base, unsigned int *result)
{
    uint32_t r;
    int ret = strtox_unsigned32(nptr, endptr, base, &r);
    *result = r;
    return ret;
}

int zuvo_strtol(const char *nptr, const char **endptr, int base, int32_t *result)
{
    return strtox_signed32(nptr, endptr, base, result);
}

int zuvo_strtoul(const char *nptr, const char **endptr, int base, uint32_t *result)
{
    return strtox_unsigned32(nptr, endptr, base, result);
}

int zuvo_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result)
{
    CHECK_BASE(base);
    if (null_text(nptr, endptr)) {
        *result = 0;
        return -EINVAL;
    }
    static_assert(sizeof(int64_t) == sizeof(long long));
    char *ep;
    errno = 0;
    *result = strtoll(nptr, &ep, base);
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int zuvo_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result)
{
    CHECK_BASE(base);
    if (null_text(nptr, endptr)) {
        *result = 0;
        return -EINVAL;
    }
    static_assert(sizeof(uint64_t) == sizeof(unsigned long long));
    char *ep;
    errno = 0;
    *result = strtoull(nptr, &ep, base);
    if (errno == ERANGE) {
        *result = UINT64_MAX;
    }
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int zuvo_strtod(const char *nptr, const char **endptr, double *result)
{
    if (null_text(nptr, endptr)) {
        *result = 0.0;
        return -EINVAL;
    }
    char *ep;
    errno = 0;
    // '.' is the decimal separator whatever LC_NUMERIC says.
    *result = g_ascii_strtod(nptr, &ep);
    return check_strtox_error(nptr, ep, endptr, false, errno);
}

int zuvo_strtod_finite(const char *nptr, const char **endptr, double *result)
{
    const char *tmp;
    int ret = zuvo_strtod(nptr, &tmp, result);
    if (!isfinite(*result)) {
        if (endptr) {
            *endptr = nptr;
        }
        *result = 0.0;
        return -EINVAL;
    }
    if (endptr) {
        *endptr = tmp;
    } else if (tmp && *tmp) {
        // A null text has no end to look at; it is already -EINVAL.
        ret = -EINVAL;
    }
    return ret;
}

int parse_uint(const char *s, const char **endptr, int base, uint64_t *value)
{
    CHECK_BASE(base);
    int r = 0;
    char *endp = const_cast<char *>(s);
    unsigned long long val = 0;

    if (!s) {
        r = -EINVAL;
    } else {
        errno = 0;
        val = strtoull(s, &endp, base);
        if (errno) {
            r = -errno;
        } else if (endp == s) {
            r = -EINVAL;
        } else {
            // strtoull accepts and negates a minus sign; refuse it.
            const char *p = s;
            while (g_ascii_isspace(*p)) {
                p++;
            }
            if (*p == '-') {
                val = 0;
                r = -ERANGE;
            }
        }
    }
    *value = val;
    if (endptr) {
        *endptr = endp;
    } else if (s && *endp) {
        r = -EINVAL;
    }
    return r;
}

int parse_uint_full(const char *s, int base, uint64_t *value)
{
    return parse_uint(s, nullptr, base, value);
}

static int64_t suffix_mul(char suffix, int64_t unit)
{
    switch (g_ascii_toupper(suffix)) {
    case 'B':
        return 1;
    case 'K':
        return unit;
    case 'M':
        return unit * unit;
    case 'G':
        return unit * unit * unit;
    case 'T':
        return unit * unit * unit * unit;
    case 'P':
        return unit * unit * unit * unit * unit;
    case 'E':
        return unit * unit * unit * unit * unit * unit;
    }
    return -1;
}

// The fraction starting at *ENDPTR (at a '.', or at the start of a text that
// contains one).  'e' and 'E' end it, so that they read as the exa suffix
// rather than an exponent.  *VALF receives the fraction as 64-bit fixed
// point; a fraction of exactly 1 carries into *VAL.
static int strtosz_fraction(const char **endptr, bool have_digits, uint64_t *val,
                            uint64_t *valf)
{
    double fraction = 0.0;
    int retval = 0;

    if (have_digits && **endptr == '.' && !g_ascii_isdigit((*endptr)[1])) {
        // "1.k": digits before the point and none after it.
        (*endptr)++;
    } else {
        g_autofree char *copy = g_strdup(*endptr);
        char *e = strchr(copy, 'e');
        if (e) {
            *e = '\0';
        }
        e = strchr(copy, 'E');
        if (e) {
            *e = '\0';
        }
        const char *tail;
        retval = zuvo_strtod_finite(copy, &tail, &fraction);
        *endptr += tail - copy;
        if (signbit(fraction)) {
            return -ERANGE;
        }
    }
    if (fraction == 1.0) {
        if (*val == UINT64_MAX) {
            return -ERANGE;
        }
        (*val)++;
    } else if (retval == -ERANGE) {
        // Underflow: too small to hold, but not nothing.
        *valf = 1;
        retval = 0;
    } else if (retval == 0) {
        *valf = (uint64_t)(fraction * 0x1p64);
        if (*valf == 0 && fraction > 0.0) {
            *valf = 1;
        }
    }
    return retval;
}

static int strtosz_parse(const char *nptr, const char **endptr, char default_suffix,
                         int64_t unit, uint64_t *result)
{
    uint64_t val, valf = 0;
    int retval = parse_uint(nptr, endptr, 10, &val);
    if (retval == -ERANGE || !nptr) {
        return retval;
    }
    if (retval == 0 && val == 0 && (**endptr == 'x' || **endptr == 'X')) {
        // Hexadecimal takes neither a fraction nor a suffix.
        retval = zuvo_strtou64(nptr, endptr, 16, &val);
        if (retval) {
            return retval;
        }
        if (**endptr == '.' || suffix_mul(**endptr, unit) > 0) {
            return -EINVAL;
        }
    } else if (**endptr == '.' || (*endptr == nptr && strchr(nptr, '.'))) {
        retval = strtosz_fraction(endptr, retval == 0, &val, &valf);
    }
    if (retval) {
        return retval;
    }

    int64_t mul = suffix_mul(**endptr, unit);
    if (mul > 0) {
        (*endptr)++;
    } else {
        mul = suffix_mul(default_suffix, unit);
        assert(mul > 0);
    }
    if (mul == 1) {
        // A fraction needs a unit larger than a byte.
        if (valf) {
            return -EINVAL;
        }
        *result = val;
        return 0;
    }
    // 64.64 fixed point times the multiplier, exactly; halves round up.
    unsigned __int128 total = (unsigned __int128)val * (uint64_t)mul;
    unsigned __int128 frac = (unsigned __int128)valf * (uint64_t)mul;
    total += (uint64_t)(frac >> 64);
    total += ((uint64_t)frac >> 63) & 1;
    if (total >> 64) {
        return -ERANGE;
    }
    *result = (uint64_t)total;
    return 0;
}

static int do_strtosz(const char *nptr, const char **end, char default_suffix, int64_t unit,
                      uint64_t *result)
{
    const char *endptr = nptr;
    uint64_t val = 0;
    int retval = strtosz_parse(nptr, &endptr, default_suffix, unit, &val);

    if (end) {
        *end = endptr;
    } else if (nptr && *endptr) {
        retval = -EINVAL;
    }
    if (retval == 0) {
        *result = val;
    } else {
        *result = 0;
        if (end && retval == -EINVAL) {
            *end = nptr;
        }
    }
    return retval;
}

int zuvo_strtosz(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'B', 1024, result);
}

int zuvo_strtosz_MiB(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'M', 1024, result);
}

int zuvo_strtosz_metric(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'B', 1000, result);
}

int zuvo_parse_fd(const char *param)
{
    char *endptr;
    errno = 0;
    long long fd = strtoll(param, &endptr, 10);
    if (param == endptr || errno != 0 || *endptr != '\0' || fd < 0 || fd > INT_MAX) {
        return -1;
    }
    return (int)fd;
}

int parse_debug_env(const char *name, int max, int initial)
{
    const char *debug_env = getenv(name);
    if (!debug_env) {
        return initial;
    }
    char *inv;
    errno = 0;
    long long debug = strtoll(debug_env, &inv, 10);
    if (inv == debug_env) {
        return initial;
    }
    if (debug < 0 || debug > max || errno != 0) {
        warn_report("%s not in [0, %d]", name, max);
        return initial;
    }
    return (int)debug;
}

const char *si_prefix(int exp10)
{
    static const char *const prefixes[] = {"a", "f", "p", "n", "u", "m", "",
                                           "K", "M", "G", "T", "P", "E"};
    unsigned int idx = (unsigned int)(exp10 + 18);
    assert(idx % 3 == 0 && idx / 3 < ARRAY_SIZE(prefixes));
    return prefixes[idx / 3];
}

const char *iec_binary_prefix(unsigned int exp2)
{
    static const char *const prefixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    assert(exp2 % 10 == 0 && exp2 / 10 < ARRAY_SIZE(prefixes));
    return prefixes[exp2 / 10];
}

char *size_to_str(uint64_t val)
{
    // The exponent of val * 1024 / 1000 picks the prefix, so that 1000 and
    // more of a unit already print in the next one.
    int i;
    frexp(val / (1000.0 / 1024.0), &i);
    i = (i - 1) / 10;
    uint64_t div = UINT64_C(1) << (i * 10);
    return g_strdup_printf("%0.3g %sB", (double)val / div, iec_binary_prefix(i * 10));
}

char *freq_to_str(uint64_t freq_hz)
{
    double freq = (double)freq_hz;
    int exp10 = 0;
    while (freq >= 1000.0) {
        freq /= 1000.0;
        exp10 += 3;
    }
    return g_strdup_printf("%0.3g %sHz", freq, si_prefix(exp10));
}

// Set once at start-up, read from any thread afterwards.
static char exec_dir[260];

void zuvo_init_exec_dir(const char *argv0)
{
    (void)argv0;  // the module file name is authoritative
    if (exec_dir[0]) {
        return;
    }
    char buf[260];
    DWORD len = GetModuleFileNameA(nullptr, buf, sizeof(buf) - 1);
    if (len > 0 && len < sizeof(buf) - 1) {
        buf[len] = '\0';
        char *sep = strrchr(buf, G_DIR_SEPARATOR);
        if (sep) {
            *sep = '\0';
            if (g_access(buf, R_OK) == 0) {
                pstrcpy(exec_dir, sizeof(exec_dir), buf);
                return;
            }
        }
    }
    pstrcpy(exec_dir, sizeof(exec_dir), ZUVO_CONFIG_BINDIR);
}

const char *zuvo_get_exec_dir(void)
{
    return exec_dir;
}

static bool is_dir_separator(char c)
{
    return c == '/' || c == '\\';
}

// The next path component at or after DIR, skipping separators and "."
// components; its length goes to *P_LEN (0 at the end).
static const char *next_component(const char *dir, size_t *p_len)
{
    while ((*dir && is_dir_separator(*dir)) ||
           (*dir == '.' && (is_dir_separator(dir[1]) || dir[1] == '\0'))) {
        dir++;
    }
    size_t len = 0;
    while (dir[len] && !is_dir_separator(dir[len])) {
        len++;
    }
    *p_len = len;
    return dir;
}

static bool starts_with_prefix(const char *dir)
{
    size_t prefix_len = strlen(ZUVO_CONFIG_PREFIX);
    return !strncmp(dir, ZUVO_CONFIG_PREFIX, prefix_len) &&
           (!dir[prefix_len] || is_dir_separator(dir[prefix_len]));
}

// The part of DIR after its root (a drive and the leading separators), or
// null when DIR has no root.
static const char *skip_path_root(const char *dir)
{
    const char *p = dir;
    if (g_ascii_isalpha(p[0]) && p[1] == ':') {
        p += 2;
    }
    if (!is_dir_separator(*p)) {
        return nullptr;
    }
    while (is_dir_separator(*p)) {
        p++;
    }
    return p;
}

char *get_relocated_path(const char *dir)
{
    assert(exec_dir[0]);

    GString *result = g_string_new(exec_dir);
    g_string_append(result, "/zuvo-bundle");
    if (g_access(result->str, R_OK) == 0) {
        // Joined with a separator, so that a rootless DIR does not run
        // into the bundle's own name.
        const char *rest = skip_path_root(dir);
        g_string_append_c(result, '/');
        g_string_append(result, rest ? rest : dir);
        return g_string_free(result, FALSE);
    }

    if (!starts_with_prefix(dir)) {
        g_string_assign(result, dir);
        return g_string_free(result, FALSE);
    }

    g_string_assign(result, exec_dir);
    const char *bindir = ZUVO_CONFIG_BINDIR;
    size_t len_dir, len_bindir;
    len_dir = len_bindir = strlen(ZUVO_CONFIG_PREFIX);
    // Skip the components DIR shares with the binary directory.
    do {
        dir += len_dir;
        bindir += len_bindir;
        dir = next_component(dir, &len_dir);
        bindir = next_component(bindir, &len_bindir);
    } while (len_dir && len_dir == len_bindir && !memcmp(dir, bindir, len_dir));

    // Climb from the binary directory to the common ancestor.
    while (len_bindir) {
        bindir += len_bindir;
        g_string_append(result, "/..");
        bindir = next_component(bindir, &len_bindir);
    }
    if (*dir) {
        assert(is_dir_separator(dir[-1]));
        g_string_append(result, dir - 1);
    }
    return g_string_free(result, FALSE);
}
