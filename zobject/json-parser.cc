// Incremental push-down JSON parser: builds a value tree token by token
// without recursion, so nesting costs heap rather than machine stack.
#include "util/osdep.h"

#include "util/cutils.h"
#include "util/unicode.h"
#include "util/error.h"
#include "zobject/json-parser-int.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

// Keeps a stack of unfinished pieces and lets the state of the top one decide which token may come
// next. json_parser_feed hands ordinary tokens to parse_token, which opens a container, turns a
// scalar token into an object, or closes the container on top. A finished value goes to
// complete_value, which stores it in the container below or, with an empty stack, returns it as
// the result. Errors collect in ctxt->err and leave through errp. json_parser_init comes first,
// and after an error json_parser_reset must run before the next message is fed.
typedef enum JSONParserState {
    AFTER_LCURLY = 0,
    AFTER_LSQUARE,
    BEFORE_KEY,
    BEFORE_VALUE,
    END_OF_KEY,
    END_OF_VALUE,
} JSONParserState;

// A member key gets an entry of its own above its dict, so after {"a": [ the stack holds the dict,
// the key and the list, bottom to top. An open container is not linked into its parent until it
// closes; each entry therefore owns its partial alone.
typedef struct JSONParserStackEntry {
    JSONParserState state = BEFORE_VALUE;
    // The container being built, or the ZString of a member key.
    ZObject *partial = nullptr;
} JSONParserStackEntry;

#define JSON_ERROR_MSG_SIZE 1024

// Only records the error, with its position as y:x; the caller still has to release what it holds
// and return nullptr. Text beyond 1023 bytes is cut off.
static void G_GNUC_PRINTF_CHECK(3, 4)
    parse_error(JSONParserContext *ctxt, const JSONToken *token, const char *msg, ...)
{
    va_list ap;
    char message[JSON_ERROR_MSG_SIZE];

    // Only the first error of a message counts.
    if (ctxt->err || ctxt->failed) {
        return;
    }
    va_start(ap, msg);
    vsnprintf(message, sizeof(message), msg, ap);
    va_end(ap);
    error_setg(&ctxt->err, "%d:%d: JSON parse error, %s", token->y, token->x, message);
}

// Shifts in four bits per digit: "20AC" passes through 0x2, 0x20 and 0x20A to 0x20AC. Returns -1
// if one of the four is not a hex digit. The caller advances its own pointer.
static int cvt4hex(const char *s)
{
    int cp = 0;

    // Stops at the first non-hex byte, so it never reads past the end.
    for (int i = 0; i < 4; i++) {
        if (!g_ascii_isxdigit(s[i])) {
            return -1;
        }
        cp = (cp << 4) | g_ascii_xdigit_value(s[i]);
    }
    return cp;
}

// Decodes a string token, quotes included.  The caller releases nothing on
// failure: the partial text is freed here.
static ZString *parse_string(JSONParserContext *ctxt, const JSONToken *token)
{
    const char *ptr = token->str;
    GString *str = g_string_new(nullptr);
    // Room for the longest UTF-8 sequence, four bytes, plus the NUL that g_string_append relies
    // on.
    char utf8_buf[5];
    char quote;

    assert(*ptr == '"' || *ptr == '\'');
    // Either quote may open a string and only the same one closes it, so the other kind can stand
    // inside unescaped.
    quote = *ptr++;

    while (*ptr != quote) {
        assert(*ptr);
        // Remembers where this character starts, so that an error can quote the escape from its
        // backslash on.
        const char *beg = ptr;
        if (*ptr == '\\') {
            ptr++;
            switch (*ptr++) {
            case '"':
                g_string_append_c(str, '"');
                break;
            case '\'':
                g_string_append_c(str, '\'');
                break;
            case '\\':
                g_string_append_c(str, '\\');
                break;
            case '/':
                g_string_append_c(str, '/');
                break;
            case 'b':
                g_string_append_c(str, '\b');
                break;
            case 'f':
                g_string_append_c(str, '\f');
                break;
            case 'n':
                g_string_append_c(str, '\n');
                break;
            case 'r':
                g_string_append_c(str, '\r');
                break;
            case 't':
                g_string_append_c(str, '\t');
                break;
            case 'u': {
                int cp = cvt4hex(ptr);
                if (cp < 0) {
                    // The quoted text stops at the token's end.
                    parse_error(ctxt, token, "%.*s is not a valid Unicode character",
                                (int)strnlen(beg, 6), beg);
                    goto fail;
                }
                ptr += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && ptr[0] == '\\' && ptr[1] == 'u') {
                    int trailing = cvt4hex(ptr + 2);
                    if (trailing >= 0xDC00 && trailing <= 0xDFFF) {
                        cp = 0x10000 + ((cp & 0x3FF) << 10) + (trailing & 0x3FF);
                        ptr += 6;
                    } else {
                        // Leaves the bad pair to the encoding check below. ptr still stands after
                        // the first escape, so the message quotes just those six characters.
                        cp = -1;
                    }
                }
                if (mod_utf8_encode(utf8_buf, sizeof(utf8_buf), cp) < 0) {
                    parse_error(ctxt, token, "%.*s is not a valid Unicode character",
                                (int)(ptr - beg), beg);
                    goto fail;
                }
                g_string_append(str, utf8_buf);
                break;
            }
            default:
                parse_error(ctxt, token, "invalid escape sequence in string");
                goto fail;
            }
            continue;
        }
        // With an argument list present, a percent sign in a string must be doubled. The first one
        // is skipped and the second is copied as ordinary text: "100%%" becomes "100%". Without a
        // list, '%' has no special meaning here.
        if (*ptr == '%' && ctxt->ap) {
            if (ptr[1] != '%') {
                parse_error(ctxt, token, "can't interpolate into string");
                goto fail;
            }
            ptr++;
        }
        char *end = nullptr;
        int cp = mod_utf8_codepoint(ptr, 6, &end);
        if (cp < 0) {
            parse_error(ctxt, token, "invalid UTF-8 sequence in string");
            goto fail;
        }
        ptr = end;
        ssize_t len = mod_utf8_encode(utf8_buf, sizeof(utf8_buf), cp);
        assert(len >= 0);
        g_string_append(str, utf8_buf);
    }
    // The text is not freed on this path; it now belongs to the new ZString.
    return zstring_from_gstring(str);

fail:
    g_string_free(str, true);
    return nullptr;
}

// Each form takes the next argument of the caller's list.
static ZObject *parse_interpolation(JSONParserContext *ctxt, const JSONToken *token)
{
    const char *t = token->str;
    // Going through the pointer makes each va_arg advance the list for later tokens too, so the
    // arguments must come in the order in which the placeholders appear in the text.
    va_list *ap = ctxt->ap;

    assert(ap);
    if (!strcmp(t, "%p")) {
        // No reference is taken: the caller's own one moves into the tree and is dropped with it,
        // also when the object turns out to be a bad key or the value of a duplicate one.
        ZObject *obj = va_arg(*ap, ZObject *);
        assert(obj);
        return obj;
    } else if (!strcmp(t, "%i")) {
        // %i makes a boolean, not a number; the argument is read as int because a bool is promoted
        // to int in a variable argument list.
        return ZOBJECT(zbool_from_bool(va_arg(*ap, int)));
    } else if (!strcmp(t, "%d")) {
        return ZOBJECT(znum_from_int(va_arg(*ap, int)));
    } else if (!strcmp(t, "%ld")) {
        // Read as the type the caller passes; on the 32-bit-long host the
        // values are the same.
        return ZOBJECT(znum_from_int(va_arg(*ap, long)));
    } else if (!strcmp(t, "%lld")) {
        return ZOBJECT(znum_from_int(va_arg(*ap, long long)));
    } else if (!strcmp(t, "%u")) {
        return ZOBJECT(znum_from_uint(va_arg(*ap, unsigned int)));
    } else if (!strcmp(t, "%lu")) {
        return ZOBJECT(znum_from_uint(va_arg(*ap, unsigned long)));
    } else if (!strcmp(t, "%llu")) {
        return ZOBJECT(znum_from_uint(va_arg(*ap, unsigned long long)));
    } else if (!strcmp(t, "%s")) {
        return ZOBJECT(zstring_from_str(va_arg(*ap, const char *)));
    } else if (!strcmp(t, "%f")) {
        return ZOBJECT(znum_from_double(va_arg(*ap, double)));
    }
    parse_error(ctxt, token, "invalid interpolation '%s'", t);
    return nullptr;
}

// JSON null becomes an object like the other keywords, which leaves a nullptr return free to mean
// an error.
static ZObject *parse_keyword(JSONParserContext *ctxt, const JSONToken *token)
{
    if (!strcmp(token->str, "true")) {
        return ZOBJECT(zbool_from_bool(true));
    } else if (!strcmp(token->str, "false")) {
        return ZOBJECT(zbool_from_bool(false));
    } else if (!strcmp(token->str, "null")) {
        return ZOBJECT(znull());
    }
    parse_error(ctxt, token, "invalid keyword '%s'", token->str);
    return nullptr;
}

static ZObject *parse_literal(const JSONToken *token)
{
    if (token->type == JSON_INTEGER) {
        // Every integer in -2^63 .. 2^64-1 keeps its exact value; beyond
        // that it becomes a double.
        int64_t value = 0;
        // Signed comes first, so 5 is stored as a signed number; 9223372036854775808, one above
        // INT64_MAX, fails here and is stored by the unsigned attempt.
        int ret = zuvo_strtoi64(token->str, nullptr, 10, &value);
        if (!ret) {
            return ZOBJECT(znum_from_int(value));
        }
        // The token is already known to be an integer, so being out of range is the only failure
        // expected.
        assert(ret == -ERANGE);
        // A negative number that did not fit above cannot fit an unsigned type either, so
        // -9223372036854775809 goes straight to the double conversion.
        if (token->str[0] != '-') {
            uint64_t uvalue = 0;
            ret = zuvo_strtou64(token->str, nullptr, 10, &uvalue);
            if (!ret) {
                return ZOBJECT(znum_from_uint(uvalue));
            }
            assert(ret == -ERANGE);
        }
    }
    // The lexer only lets plain decimal text through: '.' is the separator,
    // whatever the C locale says.
    return ZOBJECT(znum_from_double(g_ascii_strtod(token->str, nullptr)));
}

static ZObject *parse_begin_value(JSONParserContext *ctxt, const JSONToken *token);

// Null when the stack is empty, which the callers take to mean the top level of the message.
static JSONParserStackEntry *top_entry(JSONParserContext *ctxt)
{
    return static_cast<JSONParserStackEntry *>(g_queue_peek_tail(ctxt->stack));
}

// Takes over the caller's reference to partial. g_new runs no member initializers, so both fields
// have to be set here.
static void push_entry(JSONParserContext *ctxt, ZObject *partial, JSONParserState state)
{
    JSONParserStackEntry *entry = g_new(JSONParserStackEntry, 1);
    entry->partial = partial;
    entry->state = state;
    g_queue_push_tail(ctxt->stack, entry);
}

// Returns the partial value, now owned by the caller.
static ZObject *pop_entry(JSONParserContext *ctxt)
{
    // The stack must not be empty. The entry itself is freed, so a pointer obtained earlier from
    // top_entry is dead after this call.
    JSONParserStackEntry *entry =
        static_cast<JSONParserStackEntry *>(g_queue_pop_tail(ctxt->stack));
    ZObject *partial = entry->partial;
    g_free(entry);
    return partial;
}

// Returns a finished scalar, or nullptr in two cases: a container was pushed and is now the top
// entry, or an error was recorded. Callers stop at nullptr either way, and json_parser_feed tells
// the two apart by ctxt->err.
static ZObject *parse_begin_value(JSONParserContext *ctxt, const JSONToken *token)
{
    switch (token->type) {
    case JSON_LCURLY:
        push_entry(ctxt, ZOBJECT(zdict_new()), AFTER_LCURLY);
        return nullptr;
    case JSON_LSQUARE:
        push_entry(ctxt, ZOBJECT(zlist_new()), AFTER_LSQUARE);
        return nullptr;
    case JSON_INTERP:
        return parse_interpolation(ctxt, token);
    case JSON_INTEGER:
    case JSON_FLOAT:
        return parse_literal(token);
    case JSON_KEYWORD:
        return parse_keyword(ctxt, token);
    case JSON_STRING:
        return ZOBJECT(parse_string(ctxt, token));
    default:
        parse_error(ctxt, token, "expecting value");
        return nullptr;
    }
}

// Places a completed value into the container on top of the stack; with an
// empty stack the value is the message's result.
static ZObject *complete_value(JSONParserContext *ctxt, const JSONToken *token, ZObject *value)
{
    JSONParserStackEntry *entry = top_entry(ctxt);

    if (!entry) {
        return value;
    }

    // String values are never pushed, so a ZString on top can only be a key waiting for its value.
    ZString *key = zobject_to(ZString, entry->partial);
    if (key) {
        // The key's entry has to go first, since its dict lies directly below; entry is fetched
        // again because the old one is freed.
        pop_entry(ctxt);
        entry = top_entry(ctxt);
        ZDict *dict = zobject_to(ZDict, entry->partial);
        assert(dict);
        // Checked before the insertion, so a repeated key is an error and does not replace the
        // first value. Neither key nor value has another owner at this point, hence both are
        // released.
        if (zdict_haskey(dict, zstring_get_str(key))) {
            parse_error(ctxt, token, "duplicate key");
            zobject_unref(key);
            zobject_unref(value);
            return nullptr;
        }
        zdict_put_obj(dict, zstring_get_str(key), value);
        zobject_unref(key);
        entry->state = END_OF_VALUE;
        return nullptr;
    }

    ZList *list = zobject_to(ZList, entry->partial);
    assert(list);
    // The list takes over the reference, as the dict does above; neither path unrefs value after
    // storing it.
    zlist_append_obj(list, value);
    entry->state = END_OF_VALUE;
    return nullptr;
}

// Advances the top entry by one token. For {"a": 1} the dict is pushed, the key is pushed over it,
// the colon moves the key to BEFORE_VALUE, 1 removes the key and puts the dict in END_OF_VALUE,
// and the closing brace pops the dict as the result.
static ZObject *parse_token(JSONParserContext *ctxt, const JSONToken *token)
{
    JSONParserStackEntry *entry = top_entry(ctxt);
    ZObject *value = nullptr;

    switch (entry ? entry->state : BEFORE_VALUE) {
    case AFTER_LCURLY:
        // A closing brace is accepted here and in END_OF_VALUE but not in BEFORE_KEY, so {} is
        // valid while {"a": 1,} fails with "expecting key".
        if (token->type == JSON_RCURLY) {
            value = pop_entry(ctxt);
            break;
        }
        entry->state = BEFORE_KEY;
        [[fallthrough]];
    case BEFORE_KEY: {
        if (token->type != JSON_STRING && token->type != JSON_INTERP) {
            parse_error(ctxt, token, "expecting key");
            return nullptr;
        }
        // A key may also come from an interpolation, which can yield an object of another type;
        // the check below refuses that one and drops it.
        ZObject *key = parse_begin_value(ctxt, token);
        if (!key) {
            return nullptr;
        }
        if (!zobject_to(ZString, key)) {
            parse_error(ctxt, token, "key is not a string in object");
            zobject_unref(key);
            return nullptr;
        }
        push_entry(ctxt, key, END_OF_KEY);
        return nullptr;
    }
    case END_OF_KEY:
        if (token->type != JSON_COLON) {
            parse_error(ctxt, token, "expecting ':'");
            return nullptr;
        }
        // This changes the key's entry, not the dict's. The key stays on the stack until
        // complete_value has the value to go with it.
        entry->state = BEFORE_VALUE;
        return nullptr;
    case AFTER_LSQUARE:
        if (token->type == JSON_RSQUARE) {
            value = pop_entry(ctxt);
            break;
        }
        // Set before the value is parsed: if the value is itself a container, this entry stays in
        // BEFORE_VALUE beneath it until complete_value moves it on.
        entry->state = BEFORE_VALUE;
        [[fallthrough]];
    case BEFORE_VALUE:
        value = parse_begin_value(ctxt, token);
        if (!value) {
            return nullptr;     // a container was opened, or an error
        }
        break;
    case END_OF_VALUE:
        // Only containers reach this state, because a key's entry is popped once its value is
        // complete. The type decides which bracket may close it.
        if (zobject_type(entry->partial) == ZTYPE_ZDICT) {
            if (token->type == JSON_RCURLY) {
                value = pop_entry(ctxt);
                break;
            }
            if (token->type != JSON_COMMA) {
                parse_error(ctxt, token, "expected ',' or '}'");
                return nullptr;
            }
            entry->state = BEFORE_KEY;
            return nullptr;
        }
        assert(zobject_type(entry->partial) == ZTYPE_ZLIST);
        if (token->type == JSON_RSQUARE) {
            value = pop_entry(ctxt);
            break;
        }
        if (token->type != JSON_COMMA) {
            parse_error(ctxt, token, "expected ',' or ']'");
            return nullptr;
        }
        // A closing bracket is no longer accepted after the comma, so [1,] ends in "expecting
        // value".
        entry->state = BEFORE_VALUE;
        return nullptr;
    }

    // Reached with a finished scalar or a container just popped. In the second case the top entry
    // is now the parent, or there is none and the container is the result.
    return complete_value(ctxt, token, value);
}

// Returns the value once its last token arrives. A nullptr result without an error means that more
// tokens are needed, or that the input ended between messages.
ZObject *json_parser_feed(JSONParserContext *ctxt, const JSONToken *token, Error **errp)
{
    ZObject *result = nullptr;

    assert(!ctxt->err);

    switch (token->type) {
    case JSON_ERROR:
        parse_error(ctxt, token, "stray '%s'", token->str);
        break;
    case JSON_END_OF_INPUT:
        // Anything left on the stack is an unclosed container or a key without its value.
        if (!g_queue_is_empty(ctxt->stack)) {
            parse_error(ctxt, token, "premature end of input");
        }
        break;
    default:
        result = parse_token(ctxt, token);
        break;
    }

    if (ctxt->err) {
        // Handed over; the context only remembers that the message failed
        // until the streamer resets it.
        assert(!result);
        error_propagate(errp, ctxt->err);
        ctxt->err = nullptr;
        ctxt->failed = true;
    }
    return result;
}

void json_parser_init(JSONParserContext *ctxt, va_list *ap)
{
    ctxt->err = nullptr;
    ctxt->failed = false;
    ctxt->stack = g_queue_new();
    ctxt->ap = ap;
}

// Readies the context for the next message but keeps ap, so later placeholders go on with the same
// argument list.
void json_parser_reset(JSONParserContext *ctxt)
{
    ctxt->err = nullptr;
    ctxt->failed = false;
    while (!g_queue_is_empty(ctxt->stack)) {
        // Releasing entry by entry frees nothing twice, since an open child is not yet held by its
        // parent.
        zobject_unref(pop_entry(ctxt));
    }
}

void json_parser_destroy(JSONParserContext *ctxt)
{
    json_parser_reset(ctxt);
    g_queue_free(ctxt->stack);
    ctxt->stack = nullptr;
}
