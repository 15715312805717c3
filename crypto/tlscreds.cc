// The "tls-creds" base: directory, endpoint, peer verification and
// priority, the endpoint check, the priority text and reloading.
#include "util/osdep.h"

#include "crypto/tlscredspriv.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zom/object_interfaces.h"

// Holds the settings common to the credential kinds and the operations that work on any of them.
// Each kind names this abstract type as its parent and adjusts the class in its own class_init,
// with a priority suffix and, where it has one, a reload hook. The functions here then combine the
// object's settings with those class values. Completion is not handled by the base type: the kinds
// install the function below, which does nothing but report an error.
void zcrypto_tls_creds_complete_unsupported(UserCreatable *, Error **errp)
{
    error_setg(errp, "TLS credentials support requires GNUTLS");
}

// A null value empties the field. The old text is freed before the copy is made, so value must not
// point into it.
void zcrypto_tls_creds_set_str(char **field, const char *value)
{
    g_free(*field);
    *field = g_strdup(value);
}

// The match must be exact. The message names the endpoint the caller wanted, not the one
// configured.
bool zcrypto_tls_creds_check_endpoint(ZCryptoTLSCreds *creds, ZCryptoTLSCredsEndpoint endpoint,
                                      Error **errp)
{
    if (creds->endpoint != endpoint) {
        error_setg(errp, "Expected TLS credentials for a %s endpoint",
                   zapi_enum_lookup(&ZCryptoTLSCredsEndpoint_lookup, endpoint));
        return false;
    }
    return true;
}

// An anonymous credential with no priority set gives "NORMAL:+ANON-DH"; a kind without a suffix
// gives the priority alone. Either way the result is a new string for the caller to free.
char *zcrypto_tls_creds_get_priority(ZCryptoTLSCreds *creds)
{
    const char *priority = creds->priority ? creds->priority : "NORMAL";
    const char *suffix = ZCRYPTO_TLS_CREDS_GET_CLASS(creds)->prioritySuffix;
    return suffix ? g_strdup_printf("%s:%s", priority, suffix) : g_strdup(priority);
}

bool zcrypto_tls_creds_reload(ZCryptoTLSCreds *creds, Error **errp)
{
    ZCryptoTLSCredsClass *klass = ZCRYPTO_TLS_CREDS_GET_CLASS(creds);
    // The hook is optional, and a kind that leaves it null gets an error here instead of a call
    // through a null pointer.
    if (!klass->reload) {
        error_setg(errp, "%s does not support reloading credentials",
                   object_get_typename(OBJECT(creds)));
        return false;
    }
    return klass->reload(creds, errp);
}

namespace
{

bool get_verify_peer(Object *obj, Error **)
{
    return ZCRYPTO_TLS_CREDS(obj)->verifyPeer;
}

void set_verify_peer(Object *obj, bool value, Error **)
{
    ZCRYPTO_TLS_CREDS(obj)->verifyPeer = value;
}

char *get_dir(Object *obj, Error **)
{
    return g_strdup(ZCRYPTO_TLS_CREDS(obj)->dir);
}

void set_dir(Object *obj, const char *value, Error **)
{
    zcrypto_tls_creds_set_str(&ZCRYPTO_TLS_CREDS(obj)->dir, value);
}

char *get_priority(Object *obj, Error **)
{
    // Returns the setting as stored, null when unset; the "NORMAL" default and the suffix appear
    // only in zcrypto_tls_creds_get_priority.
    return g_strdup(ZCRYPTO_TLS_CREDS(obj)->priority);
}

void set_priority(Object *obj, const char *value, Error **)
{
    zcrypto_tls_creds_set_str(&ZCRYPTO_TLS_CREDS(obj)->priority, value);
}

int get_endpoint(Object *obj, Error **)
{
    return ZCRYPTO_TLS_CREDS(obj)->endpoint;
}

void set_endpoint(Object *obj, int value, Error **)
{
    ZCRYPTO_TLS_CREDS(obj)->endpoint = ZCryptoTLSCredsEndpoint(value);
}

// Peer verification is on unless it is switched off explicitly, and the role is client until the
// endpoint property says otherwise.
void tls_creds_init(Object *obj)
{
    ZCryptoTLSCreds *creds = ZCRYPTO_TLS_CREDS(obj);
    creds->verifyPeer = true;
    creds->endpoint = ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT;
}

// Frees the base's own strings; kinds that add text fields free those in their own finalize.
void tls_creds_finalize(Object *obj)
{
    ZCryptoTLSCreds *creds = ZCRYPTO_TLS_CREDS(obj);
    g_free(creds->dir);
    g_free(creds->priority);
}

void tls_creds_class_init(ObjectClass *oc, const void *)
{
    object_class_property_add_bool(oc, "verify-peer", get_verify_peer, set_verify_peer);
    object_class_property_add_str(oc, "dir", get_dir, set_dir);
    object_class_property_add_enum(oc, "endpoint", "ZCryptoTLSCredsEndpoint",
                                   &ZCryptoTLSCredsEndpoint_type_info, get_endpoint, set_endpoint);
    object_class_property_add_str(oc, "priority", get_priority, set_priority);
}

void tls_creds_register_types(void)
{
    // Abstract, and without the user-creatable interface: each kind declares that itself.
    static const TypeInfo info = {
        .name = TYPE_ZCRYPTO_TLS_CREDS,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ZCryptoTLSCreds),
        .instance_init = tls_creds_init,
        .instance_finalize = tls_creds_finalize,
        .abstract = true,
        .class_size = sizeof(ZCryptoTLSCredsClass),
        .class_init = tls_creds_class_init,
    };
    type_register_static(&info);
}

} // namespace

type_init(tls_creds_register_types)
