// Random bytes from the host's cryptographic source.
#pragma once

#include "util/osdep.h"

struct Error;

// Fills BUF with LEN random bytes: 0, or -1 with "Unable to read random
// bytes" and the system error.
int zcrypto_random_bytes(void *buf, size_t buflen, Error **errp);
