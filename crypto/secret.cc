// "secret": the payload inline ("data", write-only) or from a file.
#include "util/osdep.h"

#include "crypto/secret.h"
#include "util/error.h"
#include "util/module.h"

// Supplies the load_data hook through which the base type fetches the payload when a secret is
// completed. The property setters only store copies of their text; the hook later reads the file
// or hands over the inline string, and fails unless exactly one of the two is set. Decryption and
// decoding are left to the base, so the payload leaves here just as it was given, and its buffer
// belongs to the receiver.
static void zcrypto_secret_load_data(ZCryptoSecretCommon *sec_common, uint8_t **output,
                                     size_t *outputlen, Error **errp)
{
    ZCryptoSecret *secret = ZCRYPTO_SECRET(sec_common);
    *output = nullptr;
    *outputlen = 0;

    if (secret->file && secret->data) {
        error_setg(errp, "'file' and 'data' are mutually exclusive");
        return;
    }
    if (secret->file) {
        char *data = nullptr;
        gsize length = 0;
        GError *gerr = nullptr;
        // The length comes from the file, so this payload may contain zero bytes; an inline one
        // ends at its first NUL.
        if (!g_file_get_contents(secret->file, &data, &length, &gerr)) {
            error_setg(errp, "Unable to read %s: %s", secret->file, gerr->message);
            g_error_free(gerr);
            return;
        }
        *output = reinterpret_cast<uint8_t *>(data);
        *outputlen = length;
        return;
    }
    if (secret->data) {
        // The one inline copy moves into the payload: nothing else reads it.
        *outputlen = strlen(secret->data);
        *output = reinterpret_cast<uint8_t *>(secret->data);
        // Ownership has passed on: with the pointer left in place, finalize would free the payload
        // a second time.
        secret->data = nullptr;
        return;
    }
    error_setg(errp, "Either 'file' or 'data' must be provided");
}

static void zcrypto_secret_prop_set_data(Object *obj, const char *value, Error **)
{
    ZCryptoSecret *secret = ZCRYPTO_SECRET(obj);
    // Replaced text is cleared before it is freed; the file name below is no secret and gets a
    // plain g_free.
    zcrypto_secret_free_str(secret->data);
    secret->data = g_strdup(value);
}

static void zcrypto_secret_prop_set_file(Object *obj, const char *value, Error **)
{
    ZCryptoSecret *secret = ZCRYPTO_SECRET(obj);
    g_free(secret->file);
    secret->file = g_strdup(value);
}

static char *zcrypto_secret_prop_get_file(Object *obj, Error **)
{
    return g_strdup(ZCRYPTO_SECRET(obj)->file);
}

// Releases only what this type adds; iv, keyid and the loaded payload belong to the base type's
// finalize.
static void zcrypto_secret_finalize(Object *obj)
{
    ZCryptoSecret *secret = ZCRYPTO_SECRET(obj);
    g_free(secret->file);
    zcrypto_secret_free_str(secret->data);
    secret->file = secret->data = nullptr;
}

static void zcrypto_secret_class_init(ObjectClass *oc, const void *)
{
    ZCRYPTO_SECRET_COMMON_CLASS(oc)->load_data = zcrypto_secret_load_data;
    // Write-only: a secret given inline is never read back.
    object_class_property_add_str(oc, "data", nullptr, zcrypto_secret_prop_set_data);
    object_class_property_add_str(oc, "file", zcrypto_secret_prop_get_file,
                                  zcrypto_secret_prop_set_file);
}

static void zcrypto_secret_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZCRYPTO_SECRET,
        .parent = TYPE_ZCRYPTO_SECRET_COMMON,
        .instance_size = sizeof(ZCryptoSecret),
        .instance_finalize = zcrypto_secret_finalize,
        .class_init = zcrypto_secret_class_init,
    };
    type_register_static(&info);
}
type_init(zcrypto_secret_register_types)
