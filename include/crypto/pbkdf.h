// Password-based key derivation (PBKDF2 with an HMAC of the given hash),
// and the calibration that measures how many iterations one second of
// CPU time buys. Every hash but sm3 is supported.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

struct Error;

bool zcrypto_pbkdf2_supports(ZCryptoHashAlgo hash);
int zcrypto_pbkdf2(ZCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                   size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp);
// Iterations per second of the calibrating thread's CPU time, or all bits
// set with the error set.
uint64_t zcrypto_pbkdf2_count_iters(ZCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                    const uint8_t *salt, size_t nsalt, size_t nout, Error **errp);
