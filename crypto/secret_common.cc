// "secret_common": the loading, decryption and decoding of a secret at
// completion, and the lookups that hand out copies.  Every buffer that held
// secret bytes is cleared before it is freed; nothing here logs or shows
// them.
#include "util/osdep.h"

#include "crypto/cipher.h"
#include "crypto/secret-padding.h"
#include "crypto/secret_common.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

#include <string.h>

// Turns the payload delivered by a subtype's load_data hook into the final secret bytes and serves
// copies of them by object id. Completion loads the input, then decrypts it if a keyid is set,
// decodes it if it is merely base64, or takes it over unchanged, and stores the result in rawdata.
// The decryption key is itself a secret found through the same lookup, so that secret must be
// completed first. Lookups fail until rawdata is set, and callers own, and should clear, the
// copies they receive.
void zcrypto_secret_free(void *data, size_t len)
{
    if (!data) {
        return;
    }
    explicit_bzero(data, len);
    g_free(data);
}

void zcrypto_secret_free_str(char *str)
{
    if (str) {
        zcrypto_secret_free(str, strlen(str));
    }
}

// With 16 bytes ending in 4, 12 remain and the terminator goes to index 12. With 16 bytes ending
// in 16 the result is an empty text, which is a success with length 0.
ssize_t zcrypto_secret_strip_padding(uint8_t *plaintext, size_t len, Error **errp)
{
    if (len == 0) {
        error_setg(errp, "Decrypted secret data is empty");
        return -1;
    }
    int pad = plaintext[len - 1];
    if (pad > 16 || size_t(pad) > len) {
        error_setg(errp, "Incorrect number of padding bytes (%d) found on decrypted data", pad);
        return -1;
    }
    len -= pad;
    plaintext[len] = '\0';
    return ssize_t(len);
}

// The secret's key as a cipher with the IV set, or null with the error.
static ZCryptoCipher *zcrypto_secret_cipher(ZCryptoSecretCommon *secret, Error **errp)
{
    // All locals are declared ahead of the first goto, since C++ forbids a jump past an
    // initialisation into its scope.
    uint8_t *key = nullptr;
    size_t keylen = 0;
    if (zcrypto_secret_lookup(secret->keyid, &key, &keylen, errp) < 0) {
        return nullptr;
    }

    ZCryptoCipher *aes = nullptr;
    uint8_t *iv = nullptr;
    size_t ivlen = 0;
    // The length counts stored bytes, after the key secret's own decoding: 44 base64 characters
    // held in a base64-format secret give the 32 bytes needed for AES-256.
    if (keylen != 32) {
        error_setg(errp, "Key should be 32 bytes in length");
        goto out;
    }
    if (!secret->iv) {
        error_setg(errp, "IV is required to decrypt secret");
        goto out;
    }
    iv = zbase64_decode(secret->iv, size_t(-1), &ivlen, errp);
    if (!iv) {
        goto out;
    }
    // One AES block, which CBC needs to start; in base64 that is 24 characters.
    if (ivlen != 16) {
        error_setg(errp, "IV should be 16 bytes in length not %zu", ivlen);
        goto out;
    }
    aes =
        zcrypto_cipher_new(ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_CBC, key, keylen, errp);
    // Without its IV the cipher is unusable, so it is dropped and the shared exit returns null
    // with the error set.
    if (aes && zcrypto_cipher_setiv(aes, iv, ivlen, errp) < 0) {
        zcrypto_cipher_free(aes);
        aes = nullptr;
    }
out:
    // Reached on success as well: the private copy of the key is cleared whatever the outcome.
    zcrypto_secret_free(key, keylen);
    zcrypto_secret_free(iv, ivlen);
    return aes;
}

// Decrypts INPUT (encoded by the secret's format) into *OUTPUT.
static bool zcrypto_secret_decrypt(ZCryptoSecretCommon *secret, const uint8_t *input,
                                   size_t inputlen, uint8_t **output, size_t *outputlen,
                                   Error **errp)
{
    ZCryptoCipher *aes = zcrypto_secret_cipher(secret, errp);
    if (!aes) {
        return false;
    }

    bool ok = false;
    uint8_t *decoded = nullptr;
    // Defaults for raw input, which is decrypted straight from the caller's buffer; base64 input
    // replaces both the pointer and the length.
    size_t ciphertextlen = inputlen;
    const uint8_t *ciphertext = input;
    uint8_t *plaintext = nullptr;
    ssize_t plainlen = -1;
    if (secret->format == ZCRYPTO_SECRET_FORMAT_BASE64) {
        decoded =
            zbase64_decode(reinterpret_cast<const char *>(input), inputlen, &ciphertextlen, errp);
        if (!decoded) {
            goto out;
        }
        ciphertext = decoded;
    }
    // CBC output is as long as its input. The extra byte is for the terminator, which can land at
    // index ciphertextlen when no padding is cut.
    plaintext = g_new0(uint8_t, ciphertextlen + 1);
    if (zcrypto_cipher_decrypt(aes, ciphertext, plaintext, ciphertextlen, errp) < 0) {
        goto out;
    }
    plainlen = zcrypto_secret_strip_padding(plaintext, ciphertextlen, errp);
    if (plainlen < 0) {
        goto out;
    }
    // Decrypted text is used as it is, whatever the format says.
    *output = plaintext;
    *outputlen = size_t(plainlen);
    // The buffer now belongs to the caller; nulling the pointer keeps the cleanup below from
    // clearing and freeing it.
    plaintext = nullptr;
    ok = true;
out:
    zcrypto_secret_free(plaintext, ciphertextlen + 1);
    zcrypto_secret_free(decoded, ciphertextlen);
    zcrypto_cipher_free(aes);
    return ok;
}

static void zcrypto_secret_complete(UserCreatable *uc, Error **errp)
{
    ZCryptoSecretCommon *secret = ZCRYPTO_SECRET_COMMON(uc);
    ZCryptoSecretCommonClass *sc = ZCRYPTO_SECRET_COMMON_GET_CLASS(secret);
    if (!sc->load_data) {
        error_setg(errp, "%s provides no 'load_data' method'", object_get_typename(OBJECT(uc)));
        return;
    }

    uint8_t *input = nullptr;
    size_t inputlen = 0;
    // load_data returns nothing, so failure shows only in the error. A local one is used because
    // errp may be null or otherwise unfit for testing.
    Error *err = nullptr;
    sc->load_data(secret, &input, &inputlen, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }

    uint8_t *output = nullptr;
    size_t outputlen = 0;
    // keyid is tested first, so for an encrypted secret the format describes the ciphertext. The
    // result needs no check here: output stays null on failure, with errp already set.
    if (secret->keyid) {
        zcrypto_secret_decrypt(secret, input, inputlen, &output, &outputlen, errp);
    } else if (secret->format == ZCRYPTO_SECRET_FORMAT_BASE64) {
        output = zbase64_decode(reinterpret_cast<const char *>(input), inputlen, &outputlen, errp);
    } else {
        output = input;
        outputlen = inputlen;
        // Raw input becomes the secret itself without a copy, so it must escape the free that
        // follows.
        input = nullptr;
    }
    zcrypto_secret_free(input, inputlen);
    // Nothing is stored after a failure, and later lookups then report that the secret has no
    // data. An empty payload is different: its pointer is set and its length is 0.
    if (output) {
        secret->rawdata = output;
        secret->rawlen = outputlen;
    }
}

// Hands out a fresh copy, to be released with zcrypto_secret_free and the returned length. The
// outputs are written only on success.
int zcrypto_secret_lookup(const char *secretid, uint8_t **data, size_t *datalen, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), secretid);
    if (!obj) {
        error_setg(errp, "No secret with id '%s'", secretid);
        return -1;
    }
    // The id may name an object of any type, so a mismatch is turned into an ordinary error.
    Object *common = object_dynamic_cast(obj, TYPE_ZCRYPTO_SECRET_COMMON);
    if (!common) {
        error_setg(errp, "Object with id '%s' is not a secret", secretid);
        return -1;
    }
    ZCryptoSecretCommon *secret = ZCRYPTO_SECRET_COMMON(common);
    if (!secret->rawdata) {
        error_setg(errp, "Secret with id '%s' has no data", secretid);
        return -1;
    }
    *data = g_new0(uint8_t, secret->rawlen + 1);
    memcpy(*data, secret->rawdata, secret->rawlen);
    *datalen = secret->rawlen;
    return 0;
}

// Returns the lookup's copy itself, which already ends in a NUL. Validation with an explicit
// length rejects embedded zero bytes, so strlen of the result equals the secret's length and
// zcrypto_secret_free_str clears all of it.
char *zcrypto_secret_lookup_as_utf8(const char *secretid, Error **errp)
{
    uint8_t *data = nullptr;
    size_t datalen = 0;
    if (zcrypto_secret_lookup(secretid, &data, &datalen, errp) < 0) {
        return nullptr;
    }
    if (!g_utf8_validate(reinterpret_cast<const char *>(data), gssize(datalen), nullptr)) {
        error_setg(errp, "Data from secret %s is not valid UTF-8", secretid);
        zcrypto_secret_free(data, datalen);
        return nullptr;
    }
    return reinterpret_cast<char *>(data);
}

// Suits secrets with arbitrary bytes, zeros included: the three bytes "abc" come back as "YWJj".
// Only the binary copy is cleared here; the encoded string passes to the caller.
char *zcrypto_secret_lookup_as_base64(const char *secretid, Error **errp)
{
    uint8_t *data = nullptr;
    size_t datalen = 0;
    if (zcrypto_secret_lookup(secretid, &data, &datalen, errp) < 0) {
        return nullptr;
    }
    char *ret = g_base64_encode(data, datalen);
    zcrypto_secret_free(data, datalen);
    return ret;
}

// Like the keyid and iv setters, this only records a value for completion to read; a later change
// leaves rawdata as it is.
static void zcrypto_secret_prop_set_format(Object *obj, int value, Error **)
{
    ZCRYPTO_SECRET_COMMON(obj)->format = ZCryptoSecretFormat(value);
}

static int zcrypto_secret_prop_get_format(Object *obj, Error **)
{
    return ZCRYPTO_SECRET_COMMON(obj)->format;
}

static void zcrypto_secret_prop_set_keyid(Object *obj, const char *value, Error **)
{
    ZCryptoSecretCommon *secret = ZCRYPTO_SECRET_COMMON(obj);
    g_free(secret->keyid);
    secret->keyid = g_strdup(value);
}

static char *zcrypto_secret_prop_get_keyid(Object *obj, Error **)
{
    return g_strdup(ZCRYPTO_SECRET_COMMON(obj)->keyid);
}

static void zcrypto_secret_prop_set_iv(Object *obj, const char *value, Error **)
{
    ZCryptoSecretCommon *secret = ZCRYPTO_SECRET_COMMON(obj);
    g_free(secret->iv);
    secret->iv = g_strdup(value);
}

static char *zcrypto_secret_prop_get_iv(Object *obj, Error **)
{
    return g_strdup(ZCRYPTO_SECRET_COMMON(obj)->iv);
}

static void zcrypto_secret_finalize(Object *obj)
{
    ZCryptoSecretCommon *secret = ZCRYPTO_SECRET_COMMON(obj);
    g_free(secret->iv);
    g_free(secret->keyid);
    // Needs rawlen to know how much to clear, so the length is reset only afterwards.
    zcrypto_secret_free(secret->rawdata, secret->rawlen);
    secret->iv = secret->keyid = nullptr;
    secret->rawdata = nullptr;
    secret->rawlen = 0;
}

// load_data is not set here: each concrete type installs its own, and completion fails with an
// error where it is missing.
static void zcrypto_secret_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = zcrypto_secret_complete;
    object_class_property_add_enum(oc, "format", "ZCryptoSecretFormat",
                                   &ZCryptoSecretFormat_type_info, zcrypto_secret_prop_get_format,
                                   zcrypto_secret_prop_set_format);
    object_class_property_add_str(oc, "keyid", zcrypto_secret_prop_get_keyid,
                                  zcrypto_secret_prop_set_keyid);
    object_class_property_add_str(oc, "iv", zcrypto_secret_prop_get_iv, zcrypto_secret_prop_set_iv);
}

static void zcrypto_secret_common_register_types(void)
{
    // The empty entry ends the list.
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_ZCRYPTO_SECRET_COMMON,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ZCryptoSecretCommon),
        .instance_finalize = zcrypto_secret_finalize,
        .abstract = true,
        .class_size = sizeof(ZCryptoSecretCommonClass),
        .class_init = zcrypto_secret_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
type_init(zcrypto_secret_common_register_types)
