// Modified UTF-8: UTF-8 in which U+0000 is the two bytes 0xC0 0x80, so an
// encoded string never contains a zero byte.
#pragma once

#include <stddef.h>

// Reads one sequence of at most N bytes of S; the code point, or -1 for an
// invalid, incomplete, overlong, surrogate or noncharacter sequence.  *END
// (when given) receives the first byte not consumed.
int mod_utf8_codepoint(const char *s, size_t n, char **end);
// Encodes CODEPOINT into BUF (BUFSZ >= 5) with a terminator; the length,
// or -1 for a code point that cannot be encoded.
int mod_utf8_encode(char buf[], size_t bufsz, int codepoint);
