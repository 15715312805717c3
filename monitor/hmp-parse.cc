// The human monitor's argument language: tokens (plain or double-quoted
// with escapes), the integer expression evaluator with CPU registers, and
// the parser that turns the rest of a command line into an argument
// dictionary by the row's args_type.  Every failure is returned to the
// caller; the evaluator never jumps over frames.
#include "util/osdep.h"

#include "gdbstub/gdbstub.h"
#include "hmp-internal.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu-glue.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/option.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"

#include <ctype.h>
#include <math.h>

#include <string>
#include <string_view>

// What a '/' entry uses when the line leaves out format or size; format_arg updates both. They are
// globals, so monitors share them: after "/2dh" a dump without a format shows signed 2-byte units.
int default_fmt_format = 'x';
int default_fmt_size = 4;

namespace
{

// The cast matters because isspace is undefined for negative values other than EOF, which a plain
// char above 0x7f can be.
bool is_space(char c)
{
    return isspace(static_cast<unsigned char>(c));
}

const char *skip_space(const char *p)
{
    while (is_space(*p)) {
        p++;
    }
    return p;
}

} // namespace

// ---- Tokens ----------------------------------------------------------------------------

bool hmp_get_str(char *buf, int buf_size, const char **pp)
{
    // The token starts after blanks. On success and on failure alike, buf ends up terminated and
    // *pp moves to where scanning stopped.
    const char *p = skip_space(*pp);
    char *q = buf;
    // Drops what does not fit while the scan goes on, so an overlong token is cut short instead of
    // becoming two. With buf_size 4, abcdef yields "abc" and *pp still lands after the f.
    auto keep = [&](char c) {
        if (q - buf < buf_size - 1) {
            *q++ = c;
        }
    };
    auto fail = [&]() {
        *q = '\0';
        *pp = p;
        return false;
    };

    if (*p == '\0') {
        return fail();
    }
    // A quoted token may hold blanks and may be empty. The closing quote ends it even without a
    // blank after it, so "a"b is read as two tokens.
    if (*p == '"') {
        p++;
        while (*p != '\0' && *p != '"') {
            if (*p != '\\') {
                keep(*p++);
                continue;
            }
            p++;
            char c = *p;
            if (c == '\0') {
                // A backslash at the very end: the closing quote is missing.
                break;
            }
            p++;
            switch (c) {
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case '\\':
            case '\'':
            case '"':
                break;
            // Other escapes end the token as a failure instead of being copied literally.
            default:
                printf("unsupported escape code: '\\%c'\n", c);
                return fail();
            }
            keep(c);
        }
        // Reached with the string exhausted, either in plain text or just after a backslash.
        if (*p != '"') {
            printf("unterminated string\n");
            return fail();
        }
        p++;
    } else {
        // Outside quotes nothing is special but white space: a quote or backslash in the middle of
        // a word is kept as it stands.
        while (*p != '\0' && !is_space(*p)) {
            keep(*p++);
        }
    }
    *q = '\0';
    *pp = p;
    return true;
}

enum { MAX_ARGS = 16 };

// Clears the slots as it frees them, so a repeated call over the same array does nothing, as
// g_free accepts null.
void hmp_free_cmdline_args(char **args, int nb_args)
{
    for (int i = 0; i < nb_args; i++) {
        g_free(args[i]);
        args[i] = nullptr;
    }
}

// args must have room for MAX_ARGS pointers. On success the strings belong to the caller, who
// releases them with hmp_free_cmdline_args; on failure they are already freed and the count is 0.
bool hmp_parse_cmdline(const char *cmdline, int *pnb_args, char **args)
{
    const char *p = cmdline;
    int nb_args = 0;
    char buf[1024];

    for (;;) {
        p = skip_space(p);
        if (*p == '\0') {
            break;
        }
        // The full array is tested before another token is read, so nothing is written past the
        // last slot. Trailing blanks after the 16th token are fine, since the end of the line was
        // checked just above.
        if (nb_args >= MAX_ARGS || !hmp_get_str(buf, sizeof(buf), &p)) {
            hmp_free_cmdline_args(args, nb_args);
            *pnb_args = 0;
            return false;
        }
        args[nb_args++] = g_strdup(buf);
    }
    *pnb_args = nb_args;
    return true;
}

// ---- Registers ---------------------------------------------------------------------------

namespace
{

// Looks the name up, exactly as spelled, in the register list of the debugger stub and reads the
// value through it. *pval is written only when a register is found.
bool gdb_register_value(CPUState *cs, const char *name, int64_t *pval)
{
    GArray *regs = gdb_get_register_list(cs);
    bool found = false;
    for (guint i = 0; i < regs->len && !found; i++) {
        const GDBRegDesc &reg = g_array_index(regs, GDBRegDesc, i);
        if (!reg.name || strcmp(reg.name, name) != 0) {
            continue;
        }
        g_autoptr(GByteArray) buf = g_byte_array_new();
        int size = gdb_read_register(cs, buf, reg.gdb_reg);
        // Only sizes that fit a 64-bit integer are taken. A wider register, such as a 16-byte
        // vector, counts as not found.
        if (size != 1 && size != 2 && size != 4 && size != 8) {
            continue;
        }
        // The target's byte order (little-endian), zero-extended.
        uint64_t v = 0;
        for (int b = size - 1; b >= 0; b--) {
            v = (v << 8) | buf->data[b];
        }
        *pval = int64_t(v);
        found = true;
    }
    g_array_free(regs, true);
    return found;
}

} // namespace

// Three sources in a fixed order: the debugger stub's registers, the CPU model's table, then its
// hook. The first match wins, so a name in the stub's list hides the same name in the later ones.
bool hmp_get_register(MonitorHMP *mon, const char *name, int64_t *pval)
{
    CPUState *cs = monitor_hmp_get_cpu(mon);
    if (!cs) {
        return false;
    }
    if (gdb_register_value(cs, name, pval)) {
        return true;
    }
    const SysemuCPUOps *ops = cs->cc ? cs->cc->sysemu_ops : nullptr;
    if (ops && ops->monitor_defs) {
        // The table has no length; a row with a null name ends it.
        for (auto *md = static_cast<const X86MonitorDef *>(ops->monitor_defs); md->name; md++) {
            if (hmp_compare_cmd(name, md->name)) {
                // Every row of the model reads through its getter.
                *pval = int64_t(md->get(cs));
                return true;
            }
        }
    }
    // The hook reports success as 0, which is turned into true here.
    if (ops && ops->monitor_get_register) {
        return ops->monitor_get_register(cs, name, pval) == 0;
    }
    return false;
}

// Gives a pointer into the CPU object itself, so the caller must not free it. Null means there is
// no current CPU.
void *monitor_hmp_get_cpu_env(MonitorHMP *mon)
{
    CPUState *cs = monitor_hmp_get_cpu(mon);
    return cs ? &X86_CPU(cs)->env : nullptr;
}

// ---- Expressions ---------------------------------------------------------------------------

namespace
{

// sum = logic {("+" | "-") logic}; logic = product {("&" | "|" | "^") product};
// product = unary {("*" | "/" | "%") unary}.  Values wrap at 64 bits.
class ExprParser
{
  public:
    // The methods expect pch_ to stand on a character that is not white space. next(), reg() and
    // number() skip blanks after what they consume; the constructor does not, so hmp_get_expr does
    // it first.
    ExprParser(MonitorHMP *mon, const char *p) : mon_(mon), pch_(p) {}

    // The lowest level. Here '&', '|' and '^' bind tighter than '+' and '-', unlike in C: 4+1&1 is
    // 4+(1&1) = 5, where C gives 1. *out is written only on success.
    bool sum(int64_t *out)
    {
        int64_t val;
        if (!logic(&val)) {
            return false;
        }
        while (*pch_ == '+' || *pch_ == '-') {
            char op = *pch_;
            next();
            int64_t val2;
            if (!logic(&val2)) {
                return false;
            }
            // Computed as unsigned, because signed overflow is undefined in C++: the largest
            // int64_t plus 1 wraps to the smallest.
            uint64_t a = uint64_t(val), b = uint64_t(val2);
            val = int64_t(op == '+' ? a + b : a - b);
        }
        *out = val;
        return true;
    }

    const char *pos() const { return pch_; }

  private:
    MonitorHMP *mon_;
    const char *pch_;

    bool error(const char *msg)
    {
        monitor_hmp_printf(mon_, "%s\n", msg);
        return false;
    }

    // Never steps over the terminator, so the parser can't run off the end of the line.
    void next()
    {
        if (*pch_ != '\0') {
            pch_++;
            pch_ = skip_space(pch_);
        }
    }

    // The three operators have equal rank and are taken from left to right: 1|2&2 is (1|2)&2 = 2,
    // where C gives 3.
    bool logic(int64_t *out)
    {
        int64_t val;
        if (!product(&val)) {
            return false;
        }
        while (*pch_ == '&' || *pch_ == '|' || *pch_ == '^') {
            char op = *pch_;
            next();
            int64_t val2;
            if (!product(&val2)) {
                return false;
            }
            val = op == '&' ? (val & val2) : op == '|' ? (val | val2) : (val ^ val2);
        }
        *out = val;
        return true;
    }

    bool product(int64_t *out)
    {
        int64_t val;
        if (!unary(&val)) {
            return false;
        }
        while (*pch_ == '*' || *pch_ == '/' || *pch_ == '%') {
            char op = *pch_;
            next();
            int64_t val2;
            if (!unary(&val2)) {
                return false;
            }
            if (op == '*') {
                val = int64_t(uint64_t(val) * uint64_t(val2));
                continue;
            }
            // Zero and -1 are both handled before the plain division. The smallest int64_t divided
            // by -1 is undefined in C++, and on x86 it traps.
            if (val2 == 0) {
                return error("division by zero");
            }
            if (val2 == -1) {
                // The one quotient that does not fit: it wraps, and the
                // remainder is 0.
                val = op == '/' ? int64_t(0 - uint64_t(val)) : 0;
                continue;
            }
            val = op == '/' ? val / val2 : val % val2;
        }
        *out = val;
        return true;
    }

    // Signs and '~' recurse, so they can be stacked and apply before '*', '/' and '%': -5%3 is
    // (-5)%3 = -2.
    bool unary(int64_t *out)
    {
        int64_t n;
        switch (*pch_) {
        case '+':
            next();
            return unary(out);
        case '-':
            next();
            if (!unary(&n)) {
                return false;
            }
            *out = int64_t(0 - uint64_t(n));
            return true;
        case '~':
            next();
            if (!unary(&n)) {
                return false;
            }
            *out = ~n;
            return true;
        case '(':
            next();
            // Parentheses start again at the lowest level, so (1+2)*3 gives 9.
            if (!sum(&n)) {
                return false;
            }
            if (*pch_ != ')') {
                return error("')' expected");
            }
            next();
            *out = n;
            return true;
        case '\'':
            // Steps by one character instead of calling next(), which would skip blanks and lose
            // the constant ' ' (32).
            pch_++;
            if (*pch_ == '\0') {
                return error("character constant expected");
            }
            // Sign-extended by the cast whatever the signedness of plain char: the byte 0xff gives
            // -1.
            n = static_cast<signed char>(*pch_);
            pch_++;
            if (*pch_ != '\'') {
                return error("missing terminating ' character");
            }
            next();
            *out = n;
            return true;
        case '$':
            return reg(out);
        case '\0':
            return error("unexpected end of expression");
        default:
            return number(out);
        }
    }

    bool reg(int64_t *out)
    {
        char buf[128];
        size_t len = 0;
        // Blanks are not skipped after '$', so the name has to follow directly; otherwise it is
        // empty.
        pch_++;
        while (isalnum(static_cast<unsigned char>(*pch_)) || *pch_ == '_' || *pch_ == '.') {
            // A long name is cut to 127 characters in buf, but the scan still passes over all of
            // it.
            if (len < sizeof(buf) - 1) {
                buf[len++] = *pch_;
            }
            pch_++;
        }
        buf[len] = '\0';
        pch_ = skip_space(pch_);
        if (!hmp_get_register(mon_, buf, out)) {
            return error("unknown register");
        }
        return true;
    }

    bool number(int64_t *out)
    {
        // Digits only: a sign or white space here is no number.
        if (!isdigit(static_cast<unsigned char>(*pch_))) {
            g_autofree char *msg = g_strdup_printf("invalid char '%c' in expression", *pch_);
            return error(msg);
        }
        char *end;
        errno = 0;
        // Base 0 follows the C prefixes: 0x10 is 16, 010 is 8. errno is cleared first because
        // strtoull sets it only on failure. Values above INT64_MAX are accepted and turn negative:
        // sixteen f digits after 0x give -1.
        unsigned long long v = strtoull(pch_, &end, 0);
        if (errno == ERANGE) {
            return error("number too large");
        }
        // Parsing stops at the first character that is no digit. In 12abc the rest stays for the
        // caller to judge.
        pch_ = skip_space(end);
        *out = int64_t(v);
        return true;
    }
};

} // namespace

bool hmp_get_expr(MonitorHMP *mon, int64_t *pval, const char **pp)
{
    ExprParser parser(mon, skip_space(*pp));
    // On failure *pval is left untouched, while *pp still moves to where parsing stopped.
    bool ok = parser.sum(pval);
    *pp = parser.pos();
    return ok;
}

// ---- Arguments ------------------------------------------------------------------------------

namespace
{

// The entry NAME:SPEC at TYPE: the key, and the spec after the colon; null
// past the last entry.
const char *key_get_info(const char *type, char **key)
{
    // After an entry the cursor stands on the comma before the next one. For "addr:l,count:i?" the
    // first call gives the key "addr" and returns "l,count:i?". The key is a new string that the
    // caller frees.
    if (*type == ',') {
        type++;
    }
    const char *p = strchr(type, ':');
    if (!p) {
        *key = nullptr;
        return nullptr;
    }
    *key = g_strndup(type, size_t(p - type));
    return p + 1;
}

// Whether "-C" (C at OPT) appears among the entries still to come.
bool is_valid_option(const char *opt, const char *typestr)
{
    // typestr starts after the current flag's letter, so only later entries are searched.
    char option[3] = {'-', *opt, '\0'};
    return strstr(typestr, option) != nullptr;
}

bool get_double(MonitorHMP *mon, double *pval, const char **pp)
{
    char *tailp;
    double d = strtod(*pp, &tailp);
    // strtod leaves tailp at the start when it finds no number.
    if (tailp == *pp) {
        monitor_hmp_printf(mon, "Number expected\n");
        return false;
    }
    // strtod also reads "inf" and "nan", and turns an overflow into infinity; these are refused
    // here.
    if (!isfinite(d)) {
        monitor_hmp_printf(mon, "Bad number\n");
        return false;
    }
    *pval = d;
    *pp = tailp;
    return true;
}

// "?": at the end of the line the argument is left out.
bool optional_absent(const char **typestr, const char *p)
{
    // The '?' is consumed whether or not the argument is there. Left in place, it would become
    // part of the next key in key_get_info.
    if (**typestr != '?') {
        return false;
    }
    (*typestr)++;
    return *p == '\0';
}

// State of one parse, with two cursors moving together: p over the command line and typestr over
// args_type. Each handler consumes its argument and its modifiers and returns false to stop the
// parse. buf is scratch space that the next token overwrites.
struct ArgParser {
    MonitorHMP *mon;
    const HMPCommand *cmd;
    ZDict *zdict;
    const char *p;
    const char *typestr;
    char buf[1024];

    bool string_arg(char c, const char *key)
    {
        p = skip_space(p);
        // An argument left out puts no key in the dictionary, so commands detect it with
        // zdict_haskey or the zdict_get_try_ calls.
        if (optional_absent(&typestr, p)) {
            return true;
        }
        if (!hmp_get_str(buf, sizeof(buf), &p)) {
            const char *what = c == 'F'   ? "filename expected"
                               : c == 'B' ? "block device name expected"
                                          : "string expected";
            monitor_hmp_printf(mon, "%s: %s\n", cmd->name, what);
            return false;
        }
        zdict_put_str(zdict, key, buf);
        return true;
    }

    bool opts_arg(char c, const char *key)
    {
        ZuvoOptsList *opts_list = zuvo_find_opts(key);
        // Only an option group whose description list is empty qualifies. Anything else is treated
        // as a mistake in the command's args_type.
        if (!opts_list || opts_list->desc->name) {
            return bad_type(c);
        }
        p = skip_space(p);
        if (!*p) {
            return true;
        }
        if (!hmp_get_str(buf, sizeof(buf), &p)) {
            return false;
        }
        ZuvoOpts *opts = zuvo_opts_parse_noisily(opts_list, buf, true);
        if (!opts) {
            return false;
        }
        // The options go into the dictionary as keys of their own, not under key. The ZuvoOpts
        // object is only a carrier and is deleted at once.
        zuvo_opts_to_zdict(opts, zdict);
        zuvo_opts_del(opts);
        return true;
    }

    // Reads "/", a count and letters for format and size: "/10xw" gives count 10, format 'x', size
    // 4. The letters may come in either order, and a repeated kind overrides the earlier one.
    // Without "/" the count is 1 and the remembered defaults apply.
    bool format_arg()
    {
        p = skip_space(p);
        int count = 1, format = -1, size = -1;
        if (*p != '/') {
            format = default_fmt_format;
            size = format != 'i' ? default_fmt_size : -1;
        } else {
            p++;
            if (isdigit(static_cast<unsigned char>(*p))) {
                // An explicit 0 is kept as 0, unlike a missing count. Once the value passes
                // 214748363, the next digit sets it to INT_MAX, and further digits leave it there.
                count = 0;
                while (isdigit(static_cast<unsigned char>(*p))) {
                    // Saturates rather than overflowing.
                    count = count > (INT_MAX - 9) / 10 ? INT_MAX : count * 10 + (*p - '0');
                    p++;
                }
            }
            for (;; p++) {
                // The test for the terminator is needed because strchr also finds the '\0' that
                // ends its string; without it the loop would run past the line.
                if (*p && strchr("oduxic", *p)) {
                    format = *p;
                } else if (*p == 'b') {
                    size = 1;
                } else if (*p == 'h') {
                    size = 2;
                } else if (*p == 'w') {
                    size = 4;
                } else if (*p == 'g' || *p == 'L') {
                    size = 8;
                } else {
                    break;
                }
            }
            if (*p != '\0' && !is_space(*p)) {
                monitor_hmp_printf(mon, "invalid char in format: '%c'\n", *p);
                return false;
            }
            if (format < 0) {
                format = default_fmt_format;
            }
            // For 'i' the size stays -1 unless a letter set it, and the remembered size is left
            // alone for the next data dump.
            if (format != 'i') {
                if (size < 0) {
                    size = default_fmt_size;
                }
                default_fmt_size = size;
            }
            // Stored right away, so the new defaults stay even if a later argument of the same
            // line is bad.
            default_fmt_format = format;
        }
        zdict_put_int(zdict, "count", count);
        zdict_put_int(zdict, "format", format);
        zdict_put_int(zdict, "size", size);
        return true;
    }

    bool integer_arg(char c, const char *key)
    {
        p = skip_space(p);
        // Two ways to be optional: '?' leaves the argument out at the end of the line, while '.'
        // reads it only when a dot introduces it. Either way the modifier is consumed.
        if (*typestr == '?' || *typestr == '.') {
            if (*typestr == '?') {
                if (*p == '\0') {
                    typestr++;
                    return true;
                }
            } else if (*p == '.') {
                p = skip_space(p + 1);
            } else {
                typestr++;
                return true;
            }
            typestr++;
        }
        int64_t val;
        if (!hmp_get_expr(mon, &val, &p)) {
            return false;
        }
        // Accepts 0 to 0xffffffff. A negative result such as -1 is refused, because its upper half
        // is all ones.
        if (c == 'i' && (uint64_t(val) >> 32) != 0) {
            monitor_hmp_printf(mon, "'%s' has failed: ", cmd->name);
            monitor_hmp_printf(mon, "integer is for 32-bit values\n");
            return false;
        }
        // The value is given in mebibytes and stored in bytes: 512 becomes 536870912.
        if (c == 'M') {
            if (val < 0) {
                monitor_hmp_printf(mon, "enter a positive value\n");
                return false;
            }
            val = int64_t(uint64_t(val) * MiB);
        }
        zdict_put_int(zdict, key, val);
        return true;
    }

    bool size_arg(const char *key)
    {
        p = skip_space(p);
        if (optional_absent(&typestr, p)) {
            return true;
        }
        const char *end;
        uint64_t val;
        // Capped at INT64_MAX because the dictionary holds signed integers; a larger size would
        // turn negative in the cast.
        if (zuvo_strtosz_MiB(p, &end, &val) < 0 || val > INT64_MAX) {
            monitor_hmp_printf(mon, "invalid size\n");
            return false;
        }
        zdict_put_int(zdict, key, int64_t(val));
        p = end;
        return true;
    }

    bool time_arg(const char *key)
    {
        p = skip_space(p);
        if (optional_absent(&typestr, p)) {
            return true;
        }
        double val;
        if (!get_double(mon, &val, &p)) {
            return false;
        }
        // Turns the number into seconds: "20ms" is stored as 0.02. p[0] is tested first so that
        // p[1] is not read past the terminator. A lone "s" is no unit, so "5s" is refused below.
        if (p[0] && p[1] == 's') {
            switch (*p) {
            case 'm':
                val /= 1e3;
                p += 2;
                break;
            case 'u':
                val /= 1e6;
                p += 2;
                break;
            case 'n':
                val /= 1e9;
                p += 2;
                break;
            }
        }
        if (*p && !is_space(*p)) {
            monitor_hmp_printf(mon, "Unknown unit suffix\n");
            return false;
        }
        zdict_put(zdict, key, znum_from_double(val));
        return true;
    }

    bool bool_arg(const char *key)
    {
        p = skip_space(p);
        const char *beg = p;
        while (isgraph(static_cast<unsigned char>(*p))) {
            p++;
        }
        std::string_view word(beg, size_t(p - beg));
        // The whole word must match in lower case; an empty one is refused too.
        if (word != "on" && word != "off") {
            monitor_hmp_printf(mon, "Expected 'on' or 'off'\n");
            return false;
        }
        zdict_put_bool(zdict, key, word == "on");
        return true;
    }

    bool rest_arg(const char *key)
    {
        p = skip_space(p);
        if (optional_absent(&typestr, p)) {
            return true;
        }
        size_t len = strlen(p);
        if (len == 0) {
            monitor_hmp_printf(mon, "%s: string expected\n", cmd->name);
            return false;
        }
        // Stored raw: quotes, backslashes and trailing blanks are kept. As this uses up the line,
        // an entry after it finds nothing left.
        zdict_put_str(zdict, key, p);
        p += len;
        return true;
    }

    // Flags are matched in the order of args_type. With "x:-a,y:-b" the line "-b" skips the first
    // entry and sets y, but "-b -a" leaves "-a" over, and the parse ends with the complaint about
    // extra characters.
    bool flag_arg(const char *key)
    {
        char c = *typestr++;
        if (c == '\0') {
            return bad_type('-');
        }
        const char *tmp = p;
        p = skip_space(p);
        if (*p != '-') {
            // The 's' that marks a flag with a value must be consumed even when the flag is
            // absent, so that the next entry starts cleanly.
            if (*typestr == 's') {
                typestr++;
            }
            // Absent: no key.
            p = tmp;
            return true;
        }
        p++;
        if (c != *p) {
            // A letter that no later entry knows is an error at once, so a mistyped flag is not
            // taken for the next argument.
            if (!is_valid_option(p, typestr)) {
                monitor_hmp_printf(mon, "%s: unsupported option -%c\n", cmd->name, *p);
                return false;
            }
            // A later entry's flag: leave it to that entry.
            if (*typestr == 's') {
                typestr++;
            }
            p = tmp;
            return true;
        }
        if (*typestr == 's') {
            typestr++;
            // Keeps the flag's position for the message. The value may follow directly or after
            // blanks, so "-dfoo" and "-d foo" are the same.
            const char *flag = p++;
            p = skip_space(p);
            if (!hmp_get_str(buf, sizeof(buf), &p)) {
                monitor_hmp_printf(mon, "%s: value expected for -%c\n", cmd->name, *flag);
                return false;
            }
            zdict_put_str(zdict, key, buf);
            return true;
        }
        p++;
        zdict_put_bool(zdict, key, true);
        return true;
    }

    // Points at a fault in the command's args_type, not in what the user typed.
    bool bad_type(char c)
    {
        monitor_hmp_printf(mon, "%s: unknown type '%c'\n", cmd->name, c);
        return false;
    }

    bool entry(char c, const char *key)
    {
        switch (c) {
        case 'F':
        case 'B':
        case 's':
            return string_arg(c, key);
        case 'O':
            return opts_arg(c, key);
        case '/':
            return format_arg();
        case 'i':
        case 'l':
        case 'M':
            return integer_arg(c, key);
        case 'o':
            return size_arg(key);
        case 'T':
            return time_arg(key);
        case 'b':
            return bool_arg(key);
        case 'S':
            return rest_arg(key);
        case '-':
            return flag_arg(key);
        default:
            return bad_type(c);
        }
    }
};

} // namespace

// Walks args_type entry by entry and lets ArgParser fill the dictionary. On success the caller
// owns the returned reference; on failure the partly filled dictionary is released here. *endp is
// set in both cases.
ZDict *hmp_parse_arguments(MonitorHMP *mon, const char **endp, const HMPCommand *cmd)
{
    ArgParser a = {.mon = mon, .cmd = cmd, .zdict = zdict_new(), .p = *endp,
                   .typestr = cmd->args_type, .buf = {}};
    for (;;) {
        char *key;
        a.typestr = key_get_info(a.typestr, &key);
        // No further "key:" remains. An empty args_type ends here at once, and the line must then
        // be blank.
        if (!a.typestr) {
            break;
        }
        char c = *a.typestr++;
        bool ok = a.entry(c, key);
        g_free(key);
        if (!ok) {
            zobject_unref(a.zdict);
            *endp = a.p;
            return nullptr;
        }
    }
    a.p = skip_space(a.p);
    *endp = a.p;
    // Text that no entry consumed fails the whole command instead of being ignored.
    if (*a.p != '\0') {
        monitor_hmp_printf(mon, "%s: extraneous characters at the end of line\n", cmd->name);
        zobject_unref(a.zdict);
        return nullptr;
    }
    return a.zdict;
}

// ---- Secrets ----------------------------------------------------------------------------------

namespace
{

// The text from the first token after the command word: empty when none.
const char *after_command_word(const char *cmdline, std::string *word)
{
    const char *p = skip_space(cmdline);
    const char *start = p;
    // A '/' ends the word as well, so "x/4i" gives the word "x" and the rest "/4i".
    while (*p && !is_space(*p) && *p != '/') {
        p++;
    }
    word->assign(start, size_t(p - start));
    return skip_space(p);
}

// "object_add secret,id=s0,data=P" as "... data=***": every value of a
// "data" key up to the next unescaped comma.
std::string mask_data_values(const char *args)
{
    std::string out;
    const char *p = args;
    // True at the start and after a comma, so "data=" is masked only where a key can stand and
    // "mydata=" is left alone.
    bool at_key = true;
    while (*p) {
        if (at_key && strncmp(p, "data=", 5) == 0) {
            out += "data=***";
            p += 5;
            // A doubled comma stands for a comma inside the value and is stepped over as a pair.
            // "secret,data=ab,,c,format=raw" comes out as "secret,data=***,format=raw".
            while (*p && !(p[0] == ',' && p[1] != ',')) {
                p += (p[0] == ',' && p[1] == ',') ? 2 : 1;
            }
            at_key = false;
            continue;
        }
        at_key = *p == ',';
        out += *p++;
    }
    return out;
}

} // namespace

// Decides from the command word and, for object_add, from its arguments. A traced line is a new
// string that the caller frees with g_free; a line without a secret is copied unchanged. Null for
// traced asks for the verdict alone.
bool hmp_line_is_secret(const char *cmdline, char **traced)
{
    std::string word;
    const char *args = after_command_word(cmdline, &word);
    std::string shown;
    bool secret = false;

    if (word == "set_password") {
        // protocol, then the password.
        secret = true;
        const char *p = args;
        char buf[1024];
        const char *proto_end = p;
        // Reuses hmp_get_str so that a quoted protocol or password is split as the argument parser
        // would split it. If no protocol can be read, everything after the command word is masked.
        if (hmp_get_str(buf, sizeof(buf), &proto_end)) {
            shown = word + " " + buf + " ***";
            const char *q = proto_end;
            // Reads the password only to find where it ends. "set_password vnc pw keep" becomes
            // "set_password vnc *** keep"; if the password token is malformed, nothing after the
            // stars is shown.
            if (hmp_get_str(buf, sizeof(buf), &q)) {
                shown += q;
            }
        } else {
            shown = word + " ***";
        }
    } else if (word == "object_add" && strstr(args, "secret")) {
        // The word may stand anywhere in the arguments, so an object of another type with "secret"
        // in its id is treated the same way.
        secret = true;
        // Arguments in JSON form are masked whole, because mask_data_values only understands
        // key=value text.
        shown = word + " " + (args[0] == '{' ? std::string("***") : mask_data_values(args));
    }
    if (traced) {
        *traced = g_strdup(secret ? shown.c_str() : cmdline);
    }
    return secret;
}
