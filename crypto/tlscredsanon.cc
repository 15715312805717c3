// "tls-creds-anon": anonymous Diffie-Hellman, no files of its own.
#include "util/osdep.h"

#include "crypto/tlscredsanon.h"
#include "crypto/tlscredspriv.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

namespace
{

// Defines the anonymous kind by its class values alone: the shared completion hook, which always
// reports an error, and a priority suffix that the base appends to the configured priority.
void tls_creds_anon_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = zcrypto_tls_creds_complete_unsupported;
    ZCRYPTO_TLS_CREDS_CLASS(oc)->prioritySuffix = "+ANON-DH";
}

void tls_creds_anon_register_types(void)
{
    // There are no instance hooks, because nothing is set up or allocated per object here; dir and
    // priority are the base's to free.
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_ZCRYPTO_TLS_CREDS_ANON,
        .parent = TYPE_ZCRYPTO_TLS_CREDS,
        .instance_size = sizeof(ZCryptoTLSCredsAnon),
        .class_size = sizeof(ZCryptoTLSCredsClass),
        .class_init = tls_creds_anon_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}

} // namespace

type_init(tls_creds_anon_register_types)
