// Start-up of the crypto layer: only the random source has process-wide
// state to set up.
#include "util/osdep.h"

#include "crypto/init.h"
#include "crypto/random.h"

int zcrypto_init(Error **errp)
{
    return zcrypto_random_init(errp) < 0 ? -1 : 0;
}
