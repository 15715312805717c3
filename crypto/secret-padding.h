// The padding of a decrypted secret, checked and cut apart from the
// cipher, so that the check can be exercised without one.
#pragma once

#include "util/osdep.h"

struct Error;

// PLAINTEXT holds LEN decrypted bytes and room for one more: cuts off the
// pad count given by the last byte and terminates the text.  The length
// left, or -1 with the error (nothing decrypted, or a count above the
// block size or the length).
ssize_t zcrypto_secret_strip_padding(uint8_t *plaintext, size_t len, Error **errp);
