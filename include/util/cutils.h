// String and number helpers: strict text-to-number parsers that return 0 or
// a negative errno and reject trailing text, byte-size parsing with binary
// and metric suffixes, unit prefixes, bounded string copies, the
// executable's directory and path relocation, and hex dumps.
#pragma once

#include <assert.h>
#include <stdint.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>
#include <glib.h>

// Bounded copies.  strpadcpy fills the whole field with PAD and adds no
// terminator; pstrcpy copies at most BUF_SIZE - 1 characters and terminates
// (nothing for BUF_SIZE <= 0); pstrcat appends under the same bound.
void strpadcpy(char *buf, int buf_size, const char *str, char pad);
void pstrcpy(char *buf, int buf_size, const char *str);
char *pstrcat(char *buf, int buf_size, const char *s);

// Prefix tests; on success *PTR (when given) receives the rest of STR.
int strstart(const char *str, const char *val, const char **ptr);
int stristart(const char *str, const char *val, const char **ptr);

// The next token of *INPUT up to any character of DELIM, which is replaced
// by a terminator; *INPUT moves past it, or becomes null at the end.
char *zuvo_strsep(char **input, const char *delim);
// The first C in S, or its terminator.
const char *zuvo_strchrnul(const char *s, int c);
// Null-safe comparison of the strings STR1 and STR2 point to, for sorting
// arrays of strings.
int zuvo_pstrcmp0(const char **str1, const char **str2);
// ARRAY[INDEX], or null for an index at or beyond COUNT.
const char *str_array_elem_or_null(const char *const *array, size_t count, size_t index);

// Seconds since 1970-01-01 of a broken-down UTC time.
time_t mktimegm(struct tm *tm);

// Strict number parsers: 0, -EINVAL (no digits, null text, trailing text
// without ENDPTR) or -ERANGE.  With ENDPTR the first unconverted character
// is returned through it.  "long" is 32 bits wide, as on the host the
// formats were defined for.
int zuvo_strtoi(const char *nptr, const char **endptr, int base, int *result);
int zuvo_strtoui(const char *nptr, const char **endptr, int base, unsigned int *result);
int zuvo_strtol(const char *nptr, const char **endptr, int base, int32_t *result);
int zuvo_strtoul(const char *nptr, const char **endptr, int base, uint32_t *result);
int zuvo_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result);
int zuvo_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result);
int zuvo_strtod(const char *nptr, const char **endptr, double *result);
int zuvo_strtod_finite(const char *nptr, const char **endptr, double *result);

// Unsigned parsers that refuse a minus sign (-ERANGE, value 0).
int parse_uint(const char *s, const char **endptr, int base, uint64_t *value);
int parse_uint_full(const char *s, int base, uint64_t *value);

// Byte sizes: optional fraction and a suffix letter B K M G T P E (either
// case); binary units with byte and MiB defaults, or metric units.
int zuvo_strtosz(const char *nptr, const char **end, uint64_t *result);
int zuvo_strtosz_MiB(const char *nptr, const char **end, uint64_t *result);
int zuvo_strtosz_metric(const char *nptr, const char **end, uint64_t *result);

// A decimal file-descriptor number; -1 for anything else.
int zuvo_parse_fd(const char *param);
// The decimal value of environment variable NAME within 0..MAX, else INITIAL.
int parse_debug_env(const char *name, int max, int initial);

// One- or two-byte ULEB128 for values up to 0x3fff (inline: the delta
// codecs call these once or twice for every run of a page).
static inline int uleb128_encode_small(uint8_t *out, uint32_t n)
{
    assert(n <= 0x3fff);
    if (n < 0x80) {
        out[0] = (uint8_t)n;
        return 1;
    }
    out[0] = (uint8_t)((n & 0x7f) | 0x80);
    out[1] = (uint8_t)(n >> 7);
    return 2;
}

// The value in *N and the bytes read, or -1 for more than 14 bits.
static inline int uleb128_decode_small(const uint8_t *in, uint32_t *n)
{
    if (!(in[0] & 0x80)) {
        *n = in[0];
        return 1;
    }
    *n = in[0] & 0x7f;
    if (in[1] & 0x80) {
        return -1;
    }
    *n |= (uint32_t)in[1] << 7;
    return 2;
}

// SI prefix of 10^EXP10 (a multiple of three, -18..18); IEC prefix of
// 2^EXP2 (a multiple of ten, 0..60).
const char *si_prefix(int exp10);
const char *iec_binary_prefix(unsigned int exp2);
// New strings such as "1.5 KiB" and "2.4 GHz".
char *size_to_str(uint64_t val);
char *freq_to_str(uint64_t freq_hz);

// The executable's directory, recorded once at start-up.
void zuvo_init_exec_dir(const char *argv0);
const char *zuvo_get_exec_dir(void);
// The run-time place of configured directory DIR (a new string).
char *get_relocated_path(const char *dir);

// Hex dumps.  zuvo_hexdump_line appends LEN bytes as lower-case hex to STR
// (a new string when null), with a blank every UNIT_LEN bytes and another
// every BLOCK_LEN bytes (0 disables either).
GString *zuvo_hexdump_line(GString *str, const void *buf, size_t len, size_t unit_len,
                           size_t block_len);
void zuvo_hexdump(FILE *fp, const char *prefix, const void *bufptr, size_t size);
// Plain hex of DATA plus a terminator; BUFFER_SIZE must be at least
// 2 * SIZE + 1.
void zuvo_hexdump_to_buffer(char *buffer, size_t buffer_size, const uint8_t *data, size_t size);
