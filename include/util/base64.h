// Validating base64 decoder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"

// Decodes IN_LEN characters of INPUT ((size_t)-1: INPUT is terminated and
// its length is taken).  Returns a new buffer (g_free) and its length in
// *OUT_LEN, or null with *OUT_LEN 0 and ERRP set.
uint8_t *zbase64_decode(const char *input, size_t in_len, size_t *out_len, Error **errp);
