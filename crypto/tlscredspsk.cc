// "tls-creds-psk": pre-shared keys, with the user name that goes with them.
#include "util/osdep.h"

#include "crypto/tlscredspriv.h"
#include "crypto/tlscredspsk.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

namespace
{

// Adds a user name to the base settings and selects the pre-shared-key exchanges through the
// class's priority suffix. The name is only stored and returned as a copy here, and completing
// such an object always ends in the shared error.
char *get_username(Object *obj, Error **)
{
    return g_strdup(ZCRYPTO_TLS_CREDS_PSK(obj)->username);
}

void set_username(Object *obj, const char *value, Error **)
{
    zcrypto_tls_creds_set_str(&ZCRYPTO_TLS_CREDS_PSK(obj)->username, value);
}

void tls_creds_psk_finalize(Object *obj)
{
    g_free(ZCRYPTO_TLS_CREDS_PSK(obj)->username);
}

void tls_creds_psk_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = zcrypto_tls_creds_complete_unsupported;
    // Appended after a colon, so the default priority becomes "NORMAL:+ECDHE-PSK:+DHE-PSK:+PSK".
    // No reload hook is set, so zcrypto_tls_creds_reload reports this kind as unsupported.
    ZCRYPTO_TLS_CREDS_CLASS(oc)->prioritySuffix = "+ECDHE-PSK:+DHE-PSK:+PSK";
    object_class_property_add_str(oc, "username", get_username, set_username);
}

void tls_creds_psk_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_ZCRYPTO_TLS_CREDS_PSK,
        .parent = TYPE_ZCRYPTO_TLS_CREDS,
        .instance_size = sizeof(ZCryptoTLSCredsPSK),
        .instance_finalize = tls_creds_psk_finalize,
        .class_size = sizeof(ZCryptoTLSCredsClass),
        .class_init = tls_creds_psk_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}

} // namespace

type_init(tls_creds_psk_register_types)
