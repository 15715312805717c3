// The kernel's random source, until the crypto subsystem provides its own
// generator here.
#include "util/osdep.h"

#include <sys/random.h>

#include "crypto/random.h"
#include "util/error.h"

int zcrypto_random_bytes(void *buf, size_t buflen, Error **errp)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (buflen > 0) {
        ssize_t got = getrandom(p, buflen, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_setg_errno(errp, errno, "Unable to read random bytes");
            return -1;
        }
        p += got;
        buflen -= size_t(got);
    }
    return 0;
}
