// Base64 decoding that refuses what GLib's decoder would silently skip.
#include "util/osdep.h"
#include "util/base64.h"

static const char base64_valid_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n";

uint8_t *zbase64_decode(const char *input, size_t in_len, size_t *out_len, Error **errp)
{
    *out_len = 0;
    if (in_len != (size_t)-1) {
        if (input[in_len] != '\0') {
            error_setg(errp, "Base64 data is not NUL terminated");
            return nullptr;
        }
        if (memchr(input, '\0', in_len)) {
            error_setg(errp, "Base64 data contains embedded NUL characters");
            return nullptr;
        }
    } else {
        in_len = strlen(input);
    }
    if (strspn(input, base64_valid_chars) != in_len) {
        error_setg(errp, "Base64 data contains invalid characters");
        return nullptr;
    }
    gsize len = 0;
    uint8_t *out = g_base64_decode(input, &len);
    *out_len = len;
    return out;
}
