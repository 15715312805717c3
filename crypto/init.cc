// Start-up of the crypto layer: the cipher library and the random source
// have process-wide state to set up.
#include "util/osdep.h"

#include "crypto/gcrypt-lib.h"
#include "crypto/init.h"
#include "crypto/random.h"

int zcrypto_init(Error **errp)
{
    zcrypto_gcrypt_init();
    return zcrypto_random_init(errp) < 0 ? -1 : 0;
}
