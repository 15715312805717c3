// The CryptoAPI random generator: a provider context is opened once and
// then fills buffers with cryptographically strong random bytes.  Only the
// verify-only context (no key container) exists here; the bytes come from
// the kernel's random source.
#pragma once

#include "compat/win32/win32.h"

typedef uintptr_t HCRYPTPROV;

#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_SILENT 0x00000040u

// Opens a provider of TYPE into *PROV.  CONTAINER must be null and FLAGS
// must include CRYPT_VERIFYCONTEXT (there are no key containers); PROVIDER
// null means the default one.  FALSE with ERROR_INVALID_PARAMETER otherwise.
BOOL CryptAcquireContextA(HCRYPTPROV *prov, const char *container, const char *provider,
                          DWORD type, DWORD flags);
// Fills BUF with LEN random bytes.  FALSE with ERROR_INVALID_HANDLE for a
// context that is not open, or the error of the random source.
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD len, uint8_t *buf);
// Closes a context from CryptAcquireContextA (FLAGS must be 0).
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
