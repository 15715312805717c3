// What the TLS credential kinds share with their base.
#pragma once

#include "crypto/tlscreds.h"

struct UserCreatable;

// The completion hook of every kind: no credentials can be loaded
// without a TLS library.
void zcrypto_tls_creds_complete_unsupported(UserCreatable *uc, Error **errp);
// Stores a copy of VALUE in *FIELD, freeing the old text.
void zcrypto_tls_creds_set_str(char **field, const char *value);
