// Random bytes from the host's cryptographic source.
#pragma once

#include "util/osdep.h"

struct Error;

// Opens the process's one random provider (once; later calls report the
// outcome of the first): 0, or -1 with "Unable to create cryptographic
// provider" and the system error.
int zcrypto_random_init(Error **errp);

// Fills BUF with LEN random bytes: 0, or -1 with "Unable to read random
// bytes" and the system error.  A call before zcrypto_random_init opens the
// provider itself.
int zcrypto_random_bytes(void *buf, size_t buflen, Error **errp);
