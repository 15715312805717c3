// TLS credentials: the abstract "tls-creds" object that features running
// over TLS take by id, with the settings every kind shares. This build has
// no TLS library, so completing any kind fails and no credentials object
// ever exists; the properties, defaults and checks are all in place.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"
#include "zom/object.h"

struct Error;

#define TYPE_ZCRYPTO_TLS_CREDS "tls-creds"
OBJECT_DECLARE_TYPE(ZCryptoTLSCreds, ZCryptoTLSCredsClass, ZCRYPTO_TLS_CREDS)

typedef bool (*CryptoTLSCredsReload)(ZCryptoTLSCreds *creds, Error **errp);

// The TLS library's loaded credentials; never made in this build.
struct ZCryptoTLSCredsBox {
    int refcnt = 0;
    bool server = false;
    int type = 0;
    void *data = nullptr;
};

struct ZCryptoTLSCreds {
    Object parent_obj = {};
    char *dir = nullptr;
    ZCryptoTLSCredsEndpoint endpoint = ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT;
    bool verifyPeer = true;
    char *priority = nullptr;
    ZCryptoTLSCredsBox *box = nullptr;
};

struct ZCryptoTLSCredsClass {
    ObjectClass parent_class = {};
    CryptoTLSCredsReload reload = nullptr;
    const char *prioritySuffix = nullptr;
};

bool zcrypto_tls_creds_check_endpoint(ZCryptoTLSCreds *creds, ZCryptoTLSCredsEndpoint endpoint,
                                      Error **errp);
// A new string: the priority ("NORMAL" when unset) and the kind's suffix.
char *zcrypto_tls_creds_get_priority(ZCryptoTLSCreds *creds);
bool zcrypto_tls_creds_reload(ZCryptoTLSCreds *creds, Error **errp);
