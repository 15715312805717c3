// "tls-creds-x509": certificates, with their sanity checks and the secret
// that unlocks the private key.
#include "util/osdep.h"

#include "crypto/tlscredspriv.h"
#include "crypto/tlscredsx509.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

namespace
{

// Adds two settings to the base credentials, a sanity-check switch and the id of a password
// secret, and exposes both as properties. They are only stored here: no certificate is read and
// the id is not looked up. Completion goes to the shared hook, which always reports an error.
bool get_sanity_check(Object *obj, Error **)
{
    return ZCRYPTO_TLS_CREDS_X509(obj)->sanityCheck;
}

void set_sanity_check(Object *obj, bool value, Error **)
{
    ZCRYPTO_TLS_CREDS_X509(obj)->sanityCheck = value;
}

char *get_passwordid(Object *obj, Error **)
{
    return g_strdup(ZCRYPTO_TLS_CREDS_X509(obj)->passwordid);
}

// Any text is accepted, since the id is not resolved at this point; null removes it.
void set_passwordid(Object *obj, const char *value, Error **)
{
    zcrypto_tls_creds_set_str(&ZCRYPTO_TLS_CREDS_X509(obj)->passwordid, value);
}

// Reloading would reread the certificate files; without a TLS library
// there is nothing to reload into.
bool tls_creds_x509_reload(ZCryptoTLSCreds *, Error **)
{
    return false;
}

// Checks are on by default, so leaving them out takes an explicit sanity-check setting.
void tls_creds_x509_init(Object *obj)
{
    ZCRYPTO_TLS_CREDS_X509(obj)->sanityCheck = true;
}

void tls_creds_x509_finalize(Object *obj)
{
    g_free(ZCRYPTO_TLS_CREDS_X509(obj)->passwordid);
}

void tls_creds_x509_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = zcrypto_tls_creds_complete_unsupported;
    // With this hook present, zcrypto_tls_creds_reload calls it rather than reporting the kind as
    // unsupported. No prioritySuffix is assigned in this class_init.
    ZCRYPTO_TLS_CREDS_CLASS(oc)->reload = tls_creds_x509_reload;
    object_class_property_add_bool(oc, "sanity-check", get_sanity_check, set_sanity_check);
    object_class_property_add_str(oc, "passwordid", get_passwordid, set_passwordid);
}

void tls_creds_x509_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_ZCRYPTO_TLS_CREDS_X509,
        .parent = TYPE_ZCRYPTO_TLS_CREDS,
        .instance_size = sizeof(ZCryptoTLSCredsX509),
        .instance_init = tls_creds_x509_init,
        .instance_finalize = tls_creds_x509_finalize,
        .class_size = sizeof(ZCryptoTLSCredsClass),
        .class_init = tls_creds_x509_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}

} // namespace

type_init(tls_creds_x509_register_types)
