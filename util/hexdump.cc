// Hex dumps: one line of hex digits, the classic offset/hex/text listing,
// and plain hex into a caller's buffer.
#include "util/osdep.h"
#include "util/cutils.h"

// Bytes per listing line; the hex column is padded to a fixed width so the
// text column lines up on short last lines.
enum { HEXDUMP_LINE_BYTES = 16, HEXDUMP_LINE_WIDTH = 52 };

// X must be 0 to 15: 9 gives '9', and 10 gives 'a' because 'a' - 10 is added to it.
static inline char hexdump_nibble(unsigned x)
{
    return (char)((x < 10 ? '0' : 'a' - 10) + x);
}

// Appends to STR, or to a new string when STR is null, and returns whichever it used; a new one is
// the caller's to free. A zero UNIT_LEN or BLOCK_LEN turns that separator off. Separators go
// before a byte, so none trails: five bytes with units of 1 and blocks of 4 give "00 01 02 03
// 04".
GString *zuvo_hexdump_line(GString *str, const void *vbuf, size_t len, size_t unit_len,
                           size_t block_len)
{
    const uint8_t *buf = static_cast<const uint8_t *>(vbuf);
    if (!str) {
        size_t est = len * 2;
        if (unit_len) {
            est += len / unit_len;
        }
        if (block_len) {
            est += len / block_len;
        }
        str = g_string_sized_new(est + 1);
    }
    for (size_t u = 0, b = 0; len; u++, b++, len--, buf++) {
        if (unit_len && u == unit_len) {
            g_string_append_c(str, ' ');
            u = 0;
        }
        if (block_len && b == block_len) {
            g_string_append_c(str, ' ');
            b = 0;
        }
        char c[2] = {hexdump_nibble(*buf >> 4), hexdump_nibble(*buf & 0xf)};
        g_string_append_len(str, c, 2);
    }
    return str;
}

// A full line needs 32 digits, 15 unit spaces and 3 block spaces, 50 in all, which fits the
// 52-column field. A SIZE of zero prints nothing.
void zuvo_hexdump(FILE *fp, const char *prefix, const void *bufptr, size_t size)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(bufptr);
    GString *str = g_string_sized_new(HEXDUMP_LINE_WIDTH + 1);
    for (size_t b = 0; b < size; b += HEXDUMP_LINE_BYTES) {
        size_t len = MIN(size - b, (size_t)HEXDUMP_LINE_BYTES);
        // Emptying the string keeps its storage, so one allocation serves the whole listing.
        g_string_truncate(str, 0);
        zuvo_hexdump_line(str, bytes + b, len, 1, 4);
        fprintf(fp, "%s: %04zx: %-*s ", prefix, b, (int)HEXDUMP_LINE_WIDTH, str->str);
        for (size_t i = 0; i < len; i++) {
            uint8_t c = bytes[b + i];
            fputc(c < ' ' || c > '~' ? '.' : c, fp);
        }
        fputc('\n', fp);
    }
    g_string_free(str, TRUE);
}

// BUFFER must hold two digits per byte and the terminator: 3 bytes need 7.
void zuvo_hexdump_to_buffer(char *buffer, size_t buffer_size, const uint8_t *data, size_t size)
{
    uint64_t required_buffer_size;
    // Checked arithmetic, since a wrapped product could look small enough to fit.
    bool overflow = __builtin_mul_overflow((uint64_t)size, 2, &required_buffer_size);
    overflow |= __builtin_add_overflow(required_buffer_size, 1, &required_buffer_size);
    assert(!overflow && buffer_size >= required_buffer_size);
    for (size_t i = 0; i < size; i++) {
        *buffer++ = hexdump_nibble(data[i] >> 4);
        *buffer++ = hexdump_nibble(data[i] & 0xf);
    }
    *buffer = '\0';
}
