// Start-up of the crypto layer.
#pragma once

struct Error;

// Sets up the crypto layer's process-wide state (the random source): 0, or
// -1 with the error.  Harmless to call again.
int zcrypto_init(Error **errp);
