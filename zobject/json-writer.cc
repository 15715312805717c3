// JSON writer.  Output is plain ASCII: everything outside printable ASCII is
// escaped.  Non-finite doubles are written as null, since JSON has no
// spelling for them and our own reader would refuse "inf" or "nan".
#include "util/osdep.h"

#include <cmath>

#include "util/unicode.h"
#include "zobject/json-writer.h"

// Builds JSON text in one growing string, keeping a stack of open containers to know when a name
// is due and a flag to know when a comma is. The value writers first call maybe_comma_name for the
// separator and name, then append their text; starting a container pushes its kind and ending it
// pops it. The raw functions append text encoded beforehand, and those that can return false do
// so, with nothing written, where it would not fit. Starts and ends must pair up before
// json_writer_get is called.
struct JSONWriter {
    bool pretty = false;
    bool need_comma = false;
    GString *contents = nullptr;
    GByteArray *container_is_array = nullptr;   // 1 array, 0 object; length = depth
};

JSONWriter *json_writer_new(bool pretty)
{
    JSONWriter *writer = g_new(JSONWriter, 1);

    // g_new leaves the memory as it is, so every member has to be set here.
    writer->pretty = pretty;
    writer->need_comma = false;
    writer->contents = g_string_sized_new(4096);
    writer->container_is_array = g_byte_array_new();
    return writer;
}

// The text remains the writer's and may move with further output, so the pointer is good only
// until the next write or free. All containers must be closed.
const char *json_writer_get(JSONWriter *writer)
{
    g_assert(!writer->container_is_array->len);
    return writer->contents->str;
}

// Ends the writer and passes the string to the caller, who has to free it. Unlike json_writer_get
// it does not insist on closed containers, so json_writer_free can drop half-written output
// through it.
GString *json_writer_get_and_free(JSONWriter *writer)
{
    GString *contents = writer->contents;

    writer->contents = nullptr;
    g_byte_array_free(writer->container_is_array, true);
    g_free(writer);
    return contents;
}

void json_writer_free(JSONWriter *writer)
{
    if (writer) {
        g_string_free(json_writer_get_and_free(writer), true);
    }
}

static void pretty_newline(JSONWriter *writer)
{
    if (writer->pretty) {
        // Prints an empty string in a field of four columns per open container: at depth 2, a
        // newline and eight spaces.
        g_string_append_printf(writer->contents, "\n%*s",
                               (int)(4 * writer->container_is_array->len), "");
    }
}

static void pretty_newline_or_space(JSONWriter *writer)
{
    if (writer->pretty) {
        pretty_newline(writer);
    } else {
        g_string_append_c(writer->contents, ' ');
    }
}

// Appends N bytes at P; in place while the string has room (the common
// case: the output only grows), else through GLib.
static inline void append_bytes(GString *out, const char *p, size_t n)
{
    // Strictly less, because the terminating NUL needs a byte as well: with 10 bytes allocated and
    // 6 used, three more fit in place but four do not.
    if (out->len + n < out->allocated_len) {
        memcpy(out->str + out->len, p, n);
        out->len += n;
        out->str[out->len] = '\0';
    } else {
        g_string_append_len(out, p, (gssize)n);
    }
}

// Printable ASCII other than the quote and the backslash stands for itself.
static inline bool plain_char(unsigned char c)
{
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// '"', the N bytes at P that need no escape, and '"'.
static inline void append_quoted_plain(GString *out, const char *p, size_t n)
{
    if (out->len + n + 2 < out->allocated_len) {
        char *d = out->str + out->len;
        d[0] = '"';
        memcpy(d + 1, p, n);
        d[n + 1] = '"';
        out->len += n + 2;
        out->str[out->len] = '\0';
    } else {
        g_string_append_c(out, '"');
        g_string_append_len(out, p, (gssize)n);
        g_string_append_c(out, '"');
    }
}

static void quoted_str(JSONWriter *writer, const char *str)
{
    const char *ptr;
    char *end;
    int cp;

    // The common string needs no escape at all: quotes and all in one
    // append.
    const char *plain = str;
    // NUL is not a plain character, so the scan cannot run past the end of the string.
    while (plain_char((unsigned char)*plain)) {
        plain++;
    }
    // Having stopped at the NUL, the scan proves that the whole string is plain; otherwise the
    // loop below starts over from the beginning, as nothing has been written yet.
    if (!*plain) {
        append_quoted_plain(writer->contents, str, size_t(plain - str));
        return;
    }

    append_bytes(writer->contents, "\"", 1);

    for (ptr = str; *ptr; ptr = end) {
        // A run of characters that need no escape goes in one append.
        const char *run = ptr;
        while (plain_char((unsigned char)*run)) {
            run++;
        }
        if (run != ptr) {
            append_bytes(writer->contents, ptr, size_t(run - ptr));
            end = (char *)run;
            continue;
        }
        cp = mod_utf8_codepoint(ptr, 6, &end);
        switch (cp) {
        case '\"':
            g_string_append(writer->contents, "\\\"");
            break;
        case '\\':
            g_string_append(writer->contents, "\\\\");
            break;
        case '\b':
            g_string_append(writer->contents, "\\b");
            break;
        case '\f':
            g_string_append(writer->contents, "\\f");
            break;
        case '\n':
            g_string_append(writer->contents, "\\n");
            break;
        case '\r':
            g_string_append(writer->contents, "\\r");
            break;
        case '\t':
            g_string_append(writer->contents, "\\t");
            break;
        default:
            if (cp < 0) {
                cp = 0xFFFD;    // replacement character
            }
            if (cp > 0xFFFF) {
                // beyond the BMP: a surrogate pair
                g_string_append_printf(writer->contents, "\\u%04X\\u%04X",
                                       0xD800 + ((cp - 0x10000) >> 10),
                                       0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else if (cp < 0x20 || cp >= 0x7F) {
                g_string_append_printf(writer->contents, "\\u%04X", cp);
            } else {
                g_string_append_c(writer->contents, cp);
            }
        }
    }

    append_bytes(writer->contents, "\"", 1);
}

// VAL in decimal, after a minus sign when NEGATIVE (what "%lld" and "%llu"
// print), without a formatting call.
static void append_decimal(GString *out, uint64_t val, bool negative)
{
    // UINT64_MAX has 20 digits, and INT64_MIN has 19 and a sign, so 21 bytes are enough. No NUL is
    // stored, as the length is passed along.
    char buf[21];
    char *p = buf + sizeof(buf);
    // Digits come out lowest first, so the buffer is filled from its end. Testing after the first
    // round makes 0 print as "0" and not as nothing.
    do {
        *--p = char('0' + val % 10);
        val /= 10;
    } while (val);
    if (negative) {
        *--p = '-';
    }
    append_bytes(out, p, size_t(buf + sizeof(buf) - p));
}

// Has to run before each value, as it writes what belongs between the previous item and this one.
// The name is used only directly inside an object; in an array or at the top level it is ignored
// and may be null.
static void maybe_comma_name(JSONWriter *writer, const char *name)
{
    if (!writer->pretty) {
        // What the general path below writes when not pretty.
        if (writer->need_comma) {
            append_bytes(writer->contents, ", ", 2);
        } else {
            writer->need_comma = true;
        }
        GByteArray *stack = writer->container_is_array;
        if (stack->len && !stack->data[stack->len - 1]) {
            quoted_str(writer, name);
            append_bytes(writer->contents, ": ", 2);
        }
        return;
    }
    if (writer->need_comma) {
        g_string_append_c(writer->contents, ',');
        pretty_newline_or_space(writer);
    } else {
        // The first item of a container goes on a new line, but the very first output does not, or
        // the text would begin with an empty line.
        if (writer->contents->len) {
            pretty_newline(writer);
        }
        writer->need_comma = true;
    }

    if (writer->container_is_array->len &&
        !writer->container_is_array->data[writer->container_is_array->len - 1]) {
        quoted_str(writer, name);
        append_bytes(writer->contents, ": ", 2);
    }
}

// Called after the bracket is written. Clearing need_comma keeps a comma from appearing before the
// first item.
static void enter_container(JSONWriter *writer, bool is_array)
{
    uint8_t kind = is_array;

    g_byte_array_append(writer->container_is_array, &kind, 1);
    writer->need_comma = false;
}

// The kind must match the innermost open container, so ending an array as an object trips the
// assertion.
static void leave_container(JSONWriter *writer, bool is_array)
{
    unsigned depth = writer->container_is_array->len;

    assert(depth);
    assert(writer->container_is_array->data[depth - 1] == is_array);
    // Shortening a byte array only moves its length.
    writer->container_is_array->len = depth - 1;
    // The closed container is itself an item of its parent, so whatever follows it there needs a
    // comma.
    writer->need_comma = true;
}

void json_writer_start_object(JSONWriter *writer, const char *name)
{
    maybe_comma_name(writer, name);
    append_bytes(writer->contents, "{", 1);
    enter_container(writer, false);
}

void json_writer_end_object(JSONWriter *writer)
{
    // Leaving first makes the newline use the outer depth, which lines the closing brace up with
    // the line that opened the object.
    leave_container(writer, false);
    pretty_newline(writer);
    append_bytes(writer->contents, "}", 1);
}

void json_writer_start_array(JSONWriter *writer, const char *name)
{
    maybe_comma_name(writer, name);
    append_bytes(writer->contents, "[", 1);
    enter_container(writer, true);
}

void json_writer_end_array(JSONWriter *writer)
{
    leave_container(writer, true);
    pretty_newline(writer);
    append_bytes(writer->contents, "]", 1);
}

void json_writer_bool(JSONWriter *writer, const char *name, bool val)
{
    maybe_comma_name(writer, name);
    g_string_append(writer->contents, val ? "true" : "false");
}

void json_writer_null(JSONWriter *writer, const char *name)
{
    maybe_comma_name(writer, name);
    g_string_append(writer->contents, "null");
}

void json_writer_int64(JSONWriter *writer, const char *name, int64_t val)
{
    maybe_comma_name(writer, name);
    // The magnitude as unsigned, so that INT64_MIN has one too.
    uint64_t magnitude = val < 0 ? 0 - (uint64_t)val : (uint64_t)val;
    append_decimal(writer->contents, magnitude, val < 0);
}

void json_writer_uint64(JSONWriter *writer, const char *name, uint64_t val)
{
    maybe_comma_name(writer, name);
    append_decimal(writer->contents, val, false);
}

void json_writer_double(JSONWriter *writer, const char *name, double val)
{
    maybe_comma_name(writer, name);
    if (!std::isfinite(val)) {
        g_string_append(writer->contents, "null");
        return;
    }
    // '.' is the decimal separator whatever LC_NUMERIC says.
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    // Seventeen significant digits are enough to read back the same double. 0.1 comes out as
    // 0.10000000000000001, and 1.0 as plain 1.
    g_string_append(writer->contents, g_ascii_formatd(buf, sizeof(buf), "%.17g", val));
}

void json_writer_str(JSONWriter *writer, const char *name, const char *str)
{
    maybe_comma_name(writer, name);
    quoted_str(writer, str);
}

// Appends a member whose name and value are already JSON text, such as "a": 1, adding only the
// separator. The text is not checked or escaped, so the caller answers for its form.
bool json_writer_member_raw(JSONWriter *writer, const std::string_view member)
{
    unsigned depth = writer->container_is_array->len;
    // Refuses pretty output, whose line breaks the prepared text would lack, and any place not
    // directly inside an object. Nothing has been written yet, so the caller can fall back on the
    // ordinary calls.
    if (writer->pretty || !depth || writer->container_is_array->data[depth - 1]) {
        return false;
    }
    if (writer->need_comma) {
        append_bytes(writer->contents, ", ", 2);
    } else {
        writer->need_comma = true;
    }
    append_bytes(writer->contents, member.data(), member.size());
    return true;
}

// Prepares text for json_writer_member_raw: name a and string x give "a": "x", escaped but without
// a comma. Doing this once pays off when the same member is written many times.
std::string json_writer_quote_member(const char *name, const char *str)
{
    JSONWriter *w = json_writer_new(false);
    quoted_str(w, name);
    append_bytes(w->contents, ": ", 2);
    quoted_str(w, str);
    // Copied out before the writer and its buffer are freed.
    std::string text(w->contents->str, w->contents->len);
    json_writer_free(w);
    return text;
}

bool json_writer_start_object_raw(JSONWriter *writer, std::string_view members)
{
    GByteArray *stack = writer->container_is_array;
    // Inside an object the new one would need a name, which this call does not take. An array or
    // the top level is fine.
    if (writer->pretty || (stack->len && !stack->data[stack->len - 1])) {
        return false;
    }
    json_writer_start_object(writer, nullptr);
    if (!members.empty()) {
        append_bytes(writer->contents, members.data(), members.size());
        // The members went in behind the writer's back, so the flag is set by hand; a member added
        // later then gets its comma. With empty members it must stay clear, or the object would
        // begin with a comma.
        writer->need_comma = true;
    }
    return true;
}

// A member NAME_COLON with VAL in decimal after a minus sign when NEGATIVE.
static bool number_member_raw(JSONWriter *writer, std::string_view name_colon, uint64_t val,
                              bool negative)
{
    // name_colon has to end with the colon and space, as in "n": , because the digits follow
    // directly.
    if (!json_writer_member_raw(writer, name_colon)) {
        return false;
    }
    append_decimal(writer->contents, val, negative);
    return true;
}

bool json_writer_int64_member_raw(JSONWriter *writer, std::string_view name_colon, int64_t val)
{
    // For -5 the unsigned subtraction gives 5, and the sign travels separately.
    uint64_t magnitude = val < 0 ? 0 - (uint64_t)val : (uint64_t)val;
    return number_member_raw(writer, name_colon, magnitude, val < 0);
}

bool json_writer_uint64_member_raw(JSONWriter *writer, std::string_view name_colon, uint64_t val)
{
    return number_member_raw(writer, name_colon, val, false);
}

// Returns the position at which the next array element will start, to be passed to
// json_writer_repeat_element once that element is written. SIZE_MAX means that repeating is not
// possible here: the output is pretty or the innermost container is not an array.
size_t json_writer_element_mark(JSONWriter *writer)
{
    GByteArray *stack = writer->container_is_array;
    if (writer->pretty || !stack->len || !stack->data[stack->len - 1]) {
        return SIZE_MAX;
    }
    return writer->contents->len;
}

// Appends times further copies of everything written since mark, which should be one complete
// element. With [1 written, a mark taken, then 7 added, times = 2 gives [1, 7, 7, 7.
void json_writer_repeat_element(JSONWriter *writer, size_t mark, uint64_t times)
{
    GString *out = writer->contents;
    GByteArray *stack = writer->container_is_array;
    // A mark of SIZE_MAX fails the first test, so the caller must check for it beforehand. The
    // array has to be the innermost open container again.
    g_assert(mark <= out->len && !writer->pretty && stack->len && stack->data[stack->len - 1]);
    size_t from = mark;
    // The element's separator from the one before it is not the element.
    if (out->len - from >= 2 && out->str[from] == ',' && out->str[from + 1] == ' ') {
        from += 2;
    }
    size_t len = out->len - from;
    if (!len || !times) {
        return;
    }
    // Each copy costs its own length plus two bytes for the separator; growing once up front lets
    // the loop write without further checks.
    g_string_set_size(out, out->len + (len + 2) * times);
    // set_size may move the text; the element is copied from its new place.
    char *element = out->str + from;
    char *p = out->str + from + len;
    for (uint64_t i = 0; i < times; i++) {
        memcpy(p, ", ", 2);
        // The source is always the first element, which lies before p, so the two areas never
        // overlap.
        memcpy(p + 2, element, len);
        p += len + 2;
    }
    writer->need_comma = true;
}

// Opens an array or object under a prepared name. On success it must be closed by the matching end
// call; on false no container was opened.
bool json_writer_start_member_raw(JSONWriter *writer, std::string_view name_colon, bool is_array)
{
    if (!json_writer_member_raw(writer, name_colon)) {
        return false;
    }
    append_bytes(writer->contents, is_array ? "[" : "{", 1);
    // member_raw left need_comma set for the parent; entering clears it again for the new
    // container's first item.
    enter_container(writer, is_array);
    return true;
}
