// "cryptodev-backend-builtin": sessions and operations on the system's own
// cipher and asymmetric-cipher layer. One queue, one client, up to 256
// sessions whose slot index is the session id. Session and operation
// failures never fail the caller: they become a status for the completion
// callback, with the detail printed.
#include "util/osdep.h"

#include "crypto/akcipher.h"
#include "crypto/cipher.h"
#include "system/cryptodev.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"

// Implements a crypto device back end in software: a session holds a prepared cipher or RSA
// object, and later operations name the session by number and run on it. Init advertises the
// abilities and sets up the client, create_session fills a free slot, do_op looks it up,
// close_session empties it, and cleanup closes what is left. The helpers return an index or a
// status and leave the detail in an Error, which the entry points print before they hand the
// status to the callback. Nothing here takes a lock, so the session table relies on calls that do
// not overlap.
#define TYPE_CRYPTODEV_BACKEND_BUILTIN "cryptodev-backend-builtin"

// Sizes the session table and so bounds the ids: 0 to 255 are valid.
#define MAX_NUM_SESSIONS 256

#define CRYPTODEV_BUILTIN_MAX_AUTH_KEY_LEN 512
// In bytes. It equals AES_KEYSIZE_256_XTS, the longest AES key accepted below.
#define CRYPTODEV_BUILTIN_MAX_CIPHER_KEY_LEN 64

// One of the two cipher pointers is set, by the function that created the session, and it shows
// both the kind of session and how to free it. The direction counts for symmetric sessions only,
// as each asymmetric operation brings its own opcode.
typedef struct CryptoDevBackendBuiltinSession {
    ZCryptoCipher *cipher = nullptr;
    uint8_t direction = 0;
    ZCryptoAkCipher *akcipher = nullptr;
} CryptoDevBackendBuiltinSession;

// The parent comes first, so that a pointer to the base object is also a pointer to this
// structure, which the instance checker's cast depends on. A null slot is a free one.
typedef struct CryptoDevBackendBuiltin {
    CryptoDevBackend parent_obj = {};
    CryptoDevBackendBuiltinSession *sessions[MAX_NUM_SESSIONS] = {};
} CryptoDevBackendBuiltin;

DECLARE_INSTANCE_CHECKER(CryptoDevBackendBuiltin, CRYPTODEV_BACKEND_BUILTIN,
                         TYPE_CRYPTODEV_BACKEND_BUILTIN)

static void cryptodev_builtin_init(CryptoDevBackend *backend, Error **errp)
{
    // Refused before anything is allocated. The rest of the function fills client entry 0 and no
    // other.
    if (backend->conf.peers.queues != 1) {
        error_setg(errp, "Only support one queue in cryptdov-builtin backend");
        return;
    }
    CryptoDevBackendClient *cc = cryptodev_backend_new_client();
    cc->info_str = g_strdup("cryptodev-builtin0");
    cc->queue_index = 0;
    cc->type = ZCRYPTODEV_BACKEND_TYPE_BUILTIN;
    backend->conf.peers.ccs[0] = cc;

    // These masks hold one bit for each service or algorithm code: a code of 3 would give 1u << 3,
    // which is 8.
    backend->conf.crypto_services = 1u << ZCRYPTODEV_BACKEND_SERVICE_TYPE_CIPHER |
                                    1u << ZCRYPTODEV_BACKEND_SERVICE_TYPE_HASH |
                                    1u << ZCRYPTODEV_BACKEND_SERVICE_TYPE_MAC;
    backend->conf.cipher_algo_l = 1u << VIRTIO_CRYPTO_CIPHER_AES_CBC;
    backend->conf.hash_algo = 1u << VIRTIO_CRYPTO_HASH_SHA1;
    backend->conf.max_size = 1024 * 1024;
    backend->conf.max_cipher_key_len = CRYPTODEV_BUILTIN_MAX_CIPHER_KEY_LEN;
    backend->conf.max_auth_key_len = CRYPTODEV_BUILTIN_MAX_AUTH_KEY_LEN;

    // RSA is offered only where the crypto layer supports it. The question is put with raw
    // padding, which needs no hash; the padding and hash a session asks for are looked at when it
    // is created.
    ZCryptoAkCipherOptions opts = {};
    opts.alg = ZCRYPTO_AK_CIPHER_ALGO_RSA;
    opts.u.rsa.padding_alg = ZCRYPTO_RSA_PADDING_ALGO_RAW;
    if (zcrypto_akcipher_supports(&opts)) {
        backend->conf.crypto_services |= 1u << ZCRYPTODEV_BACKEND_SERVICE_TYPE_AKCIPHER;
        backend->conf.akcipher_algo = 1u << VIRTIO_CRYPTO_AKCIPHER_RSA;
    }
    // Comes last, so that the back end is not marked ready before its client and limits are in
    // place.
    cryptodev_backend_set_ready(backend, true);
}

// The lowest free slot wins, so ids are reused: with 0, 1 and 2 open, closing 1 makes the next
// session 1 again. The slot is not reserved here; it stays free until the caller stores a session
// in it.
static int cryptodev_builtin_get_unused_session_index(CryptoDevBackendBuiltin *builtin)
{
    for (int i = 0; i < MAX_NUM_SESSIONS; i++) {
        if (!builtin->sessions[i]) {
            return i;
        }
    }
    return -1;
}

#define AES_KEYSIZE_128 16
#define AES_KEYSIZE_192 24
#define AES_KEYSIZE_256 32
#define AES_KEYSIZE_128_XTS AES_KEYSIZE_256
#define AES_KEYSIZE_256_XTS 64

// Picks the AES variant from the key length in bytes. The mode is needed because 32 bytes can mean
// two things: one AES-256 key in CBC, but two 16-byte AES-128 keys in XTS. Likewise 64 bytes are
// taken in XTS alone, as two 32-byte keys. The result is an int so that -1 can stand for an error.
static int cryptodev_builtin_get_aes_algo(uint32_t key_len, int mode, Error **errp)
{
    if (key_len == AES_KEYSIZE_128) {
        return ZCRYPTO_CIPHER_ALGO_AES_128;
    }
    if (key_len == AES_KEYSIZE_192) {
        return ZCRYPTO_CIPHER_ALGO_AES_192;
    }
    if (key_len == AES_KEYSIZE_256) {
        // An XTS key holds two keys of half the length.
        return mode == ZCRYPTO_CIPHER_MODE_XTS ? ZCRYPTO_CIPHER_ALGO_AES_128
                                               : ZCRYPTO_CIPHER_ALGO_AES_256;
    }
    if (key_len == AES_KEYSIZE_256_XTS && mode == ZCRYPTO_CIPHER_MODE_XTS) {
        return ZCRYPTO_CIPHER_ALGO_AES_256;
    }
    error_setg(errp, "Unsupported key length :%u", key_len);
    return -1;
}

// VirtIO cipher code to the cipher layer's mode; -1 when unmapped.
static int cryptodev_builtin_cipher_mode(uint32_t cipher_alg, bool *is_aes)
{
    static constexpr struct {
        uint32_t code;
        bool aes;
        ZCryptoCipherMode mode;
    } map[] = {
        {VIRTIO_CRYPTO_CIPHER_AES_ECB, true, ZCRYPTO_CIPHER_MODE_ECB},
        {VIRTIO_CRYPTO_CIPHER_AES_CBC, true, ZCRYPTO_CIPHER_MODE_CBC},
        {VIRTIO_CRYPTO_CIPHER_AES_CTR, true, ZCRYPTO_CIPHER_MODE_CTR},
        {VIRTIO_CRYPTO_CIPHER_AES_XTS, true, ZCRYPTO_CIPHER_MODE_XTS},
        {VIRTIO_CRYPTO_CIPHER_3DES_ECB, false, ZCRYPTO_CIPHER_MODE_ECB},
        {VIRTIO_CRYPTO_CIPHER_3DES_CBC, false, ZCRYPTO_CIPHER_MODE_CBC},
        {VIRTIO_CRYPTO_CIPHER_3DES_CTR, false, ZCRYPTO_CIPHER_MODE_CTR},
    };
    // is_aes is written only on a match, so the caller gives it a starting value.
    for (const auto &m : map) {
        if (m.code == cipher_alg) {
            *is_aes = m.aes;
            return m.mode;
        }
    }
    return -1;
}

// Turns a request into a prepared cipher and returns its slot index, or -1 with the reason in
// errp. The table is written at the very end, so a failure on the way leaves it as it was.
static int cryptodev_builtin_create_cipher_session(CryptoDevBackendBuiltin *builtin,
                                                   CryptoDevBackendSymSessionInfo *sess_info,
                                                   Error **errp)
{
    if (sess_info->op_type != VIRTIO_CRYPTO_SYM_OP_CIPHER) {
        error_setg(errp, "Unsupported optype :%u", sess_info->op_type);
        return -1;
    }
    int index = cryptodev_builtin_get_unused_session_index(builtin);
    if (index < 0) {
        error_setg(errp, "Total number of sessions created exceeds %u", MAX_NUM_SESSIONS);
        return -1;
    }
    bool is_aes = false;
    int mode = cryptodev_builtin_cipher_mode(sess_info->cipher_alg, &is_aes);
    if (mode < 0) {
        error_setg(errp, "Unsupported cipher alg :%u", sess_info->cipher_alg);
        return -1;
    }
    // The codes in the map that are not AES are all 3DES, where the key length selects no variant;
    // it is just passed on to zcrypto_cipher_new.
    int algo = ZCRYPTO_CIPHER_ALGO_3DES;
    if (is_aes) {
        algo = cryptodev_builtin_get_aes_algo(sess_info->key_len, mode, errp);
        if (algo < 0) {
            return -1;
        }
    }
    ZCryptoCipher *cipher = zcrypto_cipher_new(ZCryptoCipherAlgo(algo), ZCryptoCipherMode(mode),
                                               sess_info->cipher_key, sess_info->key_len, errp);
    if (!cipher) {
        return -1;
    }
    // Allocated once the cipher exists, so the error returns above have nothing to free. The
    // zeroed memory leaves akcipher null, which marks the session as symmetric.
    CryptoDevBackendBuiltinSession *sess = g_new0(CryptoDevBackendBuiltinSession, 1);
    sess->cipher = cipher;
    sess->direction = sess_info->direction;
    builtin->sessions[index] = sess;
    return index;
}

// Translates the VirtIO padding and hash codes. The hash counts only with PKCS#1 padding, where an
// unknown one is an error. With raw padding it is not looked at, and hash_alg keeps the zero the
// caller's options started with.
static int cryptodev_builtin_set_rsa_options(int virtio_padding_algo, int virtio_hash_algo,
                                             ZCryptoAkCipherOptionsRSA *opt, Error **errp)
{
    if (virtio_padding_algo == VIRTIO_CRYPTO_RSA_PKCS1_PADDING) {
        opt->padding_alg = ZCRYPTO_RSA_PADDING_ALGO_PKCS1;
        switch (virtio_hash_algo) {
        case VIRTIO_CRYPTO_RSA_MD5:
            opt->hash_alg = ZCRYPTO_HASH_ALGO_MD5;
            return 0;
        case VIRTIO_CRYPTO_RSA_SHA1:
            opt->hash_alg = ZCRYPTO_HASH_ALGO_SHA1;
            return 0;
        case VIRTIO_CRYPTO_RSA_SHA256:
            opt->hash_alg = ZCRYPTO_HASH_ALGO_SHA256;
            return 0;
        case VIRTIO_CRYPTO_RSA_SHA512:
            opt->hash_alg = ZCRYPTO_HASH_ALGO_SHA512;
            return 0;
        default:
            error_setg(errp, "Unsupported rsa hash algo: %d", virtio_hash_algo);
            return -1;
        }
    }
    if (virtio_padding_algo == VIRTIO_CRYPTO_RSA_RAW_PADDING) {
        opt->padding_alg = ZCRYPTO_RSA_PADDING_ALGO_RAW;
        return 0;
    }
    error_setg(errp, "Unsupported rsa padding algo: %d", virtio_padding_algo);
    return -1;
}

// Works as its symmetric counterpart does: the request is checked first, then a slot is found,
// then the key is loaded, and the table is changed only when all of that succeeded.
static int cryptodev_builtin_create_akcipher_session(CryptoDevBackendBuiltin *builtin,
                                                     CryptoDevBackendAsymSessionInfo *sess_info,
                                                     Error **errp)
{
    ZCryptoAkCipherOptions opts = {};
    if (sess_info->algo != VIRTIO_CRYPTO_AKCIPHER_RSA) {
        error_setg(errp, "Unsupported akcipher alg %u", sess_info->algo);
        return -1;
    }
    opts.alg = ZCRYPTO_AK_CIPHER_ALGO_RSA;
    if (cryptodev_builtin_set_rsa_options(int(sess_info->u.rsa.padding_algo),
                                          int(sess_info->u.rsa.hash_algo), &opts.u.rsa,
                                          errp) != 0) {
        return -1;
    }

    // Has no starting value: every path through the switch that goes on assigns it, and the
    // default case returns.
    ZCryptoAkCipherKeyType type;
    switch (sess_info->keytype) {
    case VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PUBLIC:
        type = ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC;
        break;
    case VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PRIVATE:
        type = ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE;
        break;
    default:
        error_setg(errp, "Unsupported akcipher keytype %u", sess_info->keytype);
        return -1;
    }

    // Looked up before the key is loaded, so a full table leaves no cipher object to clean up.
    int index = cryptodev_builtin_get_unused_session_index(builtin);
    if (index < 0) {
        error_setg(errp, "Total number of sessions created exceeds %u", MAX_NUM_SESSIONS);
        return -1;
    }
    // The cipher layer may refuse without saying why; the caller prints
    // only an error that was set.
    ZCryptoAkCipher *akcipher =
        zcrypto_akcipher_new(&opts, type, sess_info->key, sess_info->keylen, errp);
    if (!akcipher) {
        return -1;
    }
    CryptoDevBackendBuiltinSession *sess = g_new0(CryptoDevBackendBuiltinSession, 1);
    sess->akcipher = akcipher;
    builtin->sessions[index] = sess;
    return index;
}

// Runs the helper that suits the opcode and turns its outcome into a status. A creation that fails
// still returns 0; the caller learns of it through the callback. An unknown opcode is answered by
// the return value, without a callback.
static int cryptodev_builtin_create_session(CryptoDevBackend *backend,
                                            CryptoDevBackendSessionInfo *sess_info, uint32_t,
                                            CryptoDevCompletionFunc cb, void *opaque)
{
    CryptoDevBackendBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    Error *local_error = nullptr;
    // Signed, so that it can carry a helper's -1 as well as an index from 0 to 255. The conversion
    // to unsigned below happens only after the sign has been tested.
    int64_t session_id;

    switch (sess_info->op_code) {
    case VIRTIO_CRYPTO_CIPHER_CREATE_SESSION:
        session_id = cryptodev_builtin_create_cipher_session(builtin, &sess_info->u.sym_sess_info,
                                                             &local_error);
        break;
    case VIRTIO_CRYPTO_AKCIPHER_CREATE_SESSION:
        session_id = cryptodev_builtin_create_akcipher_session(
            builtin, &sess_info->u.asym_sess_info, &local_error);
        break;
    default:
        error_report("Unsupported opcode :%" PRIu32, sess_info->op_code);
        return VIRTIO_CRYPTO_NOTSUPP;
    }

    int status;
    // Kept apart from the test below because a helper can return -1 without setting an error. The
    // status follows the index, not the error.
    if (local_error) {
        error_report_err(local_error);
    }
    if (session_id < 0) {
        status = VIRTIO_CRYPTO_ERR;
    } else {
        // Stored before the callback runs, so the callback can already read the id.
        sess_info->session_id = uint64_t(session_id);
        status = VIRTIO_CRYPTO_OK;
    }
    if (cb) {
        cb(opaque, status);
    }
    return 0;
}

static int cryptodev_builtin_close_session(CryptoDevBackend *backend, uint64_t session_id, uint32_t,
                                           CryptoDevCompletionFunc cb, void *opaque)
{
    CryptoDevBackendBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    // The range test has to come first, since it guards the array access after it. An id of 256
    // stops there, while 255 goes on to the slot test. Neither refusal calls the callback.
    if (session_id >= MAX_NUM_SESSIONS || !builtin->sessions[session_id]) {
        return VIRTIO_CRYPTO_INVSESS;
    }
    CryptoDevBackendBuiltinSession *session = builtin->sessions[session_id];
    if (session->cipher) {
        zcrypto_cipher_free(session->cipher);
    } else if (session->akcipher) {
        zcrypto_akcipher_free(session->akcipher);
    }
    g_free(session);
    // An empty slot is what marks an id as free for the next session, and it also keeps a second
    // close of the same id from freeing the session twice.
    builtin->sessions[session_id] = nullptr;
    if (cb) {
        cb(opaque, VIRTIO_CRYPTO_OK);
    }
    return 0;
}

static int cryptodev_builtin_sym_operation(CryptoDevBackendBuiltinSession *sess,
                                           CryptoDevBackendSymOpInfo *op_info, Error **errp)
{
    if (op_info->op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        error_setg(errp, "Algorithm chain is unsupported for cryptdoev-builtin");
        return VIRTIO_CRYPTO_NOTSUPP;
    }
    // A length of zero leaves the cipher's IV alone, which suits ECB, a mode that has none.
    // Otherwise the IV must be in place before any data is processed.
    if (op_info->iv_len > 0 &&
        zcrypto_cipher_setiv(sess->cipher, op_info->iv, op_info->iv_len, errp) < 0) {
        return VIRTIO_CRYPTO_ERR;
    }
    int ret;
    // The direction was fixed when the session was created, not by this request. Any value other
    // than encrypt leads to decryption.
    if (sess->direction == VIRTIO_CRYPTO_OP_ENCRYPT) {
        ret = zcrypto_cipher_encrypt(sess->cipher, op_info->src, op_info->dst, op_info->src_len,
                                     errp);
    } else {
        ret = zcrypto_cipher_decrypt(sess->cipher, op_info->src, op_info->dst, op_info->src_len,
                                     errp);
    }
    return ret < 0 ? VIRTIO_CRYPTO_ERR : VIRTIO_CRYPTO_OK;
}

// dst_len works both ways: it gives the room in the destination on entry and holds the length of
// the result on success. On failure it keeps its old value.
static int cryptodev_builtin_asym_operation(CryptoDevBackendBuiltinSession *sess, uint32_t op_code,
                                            CryptoDevBackendAsymOpInfo *op_info, Error **errp)
{
    int ret;
    switch (op_code) {
    case VIRTIO_CRYPTO_AKCIPHER_ENCRYPT:
        ret = zcrypto_akcipher_encrypt(sess->akcipher, op_info->src, op_info->src_len, op_info->dst,
                                       op_info->dst_len, errp);
        break;
    case VIRTIO_CRYPTO_AKCIPHER_DECRYPT:
        ret = zcrypto_akcipher_decrypt(sess->akcipher, op_info->src, op_info->src_len, op_info->dst,
                                       op_info->dst_len, errp);
        break;
    case VIRTIO_CRYPTO_AKCIPHER_SIGN:
        ret = zcrypto_akcipher_sign(sess->akcipher, op_info->src, op_info->src_len, op_info->dst,
                                    op_info->dst_len, errp);
        break;
    case VIRTIO_CRYPTO_AKCIPHER_VERIFY:
        ret = zcrypto_akcipher_verify(sess->akcipher, op_info->src, op_info->src_len, op_info->dst,
                                      op_info->dst_len, errp);
        break;
    default:
        return VIRTIO_CRYPTO_ERR;
    }

    if (ret < 0) {
        // A failed verification gets a status of its own, so the receiver can tell a rejected
        // signature from an operation that went wrong.
        return op_code == VIRTIO_CRYPTO_AKCIPHER_VERIFY ? VIRTIO_CRYPTO_KEY_REJECTED
                                                        : VIRTIO_CRYPTO_ERR;
    }
    // Verification answers 0 for a good signature; the others return the
    // length of their result.
    if (uint32_t(ret) > op_info->dst_len) {
        // An error that is already set must not be overwritten, hence the test. A result of 256
        // with a dst_len of 128 ends up here.
        if (errp && !*errp) {
            error_setg(errp, "dst buffer too short");
        }
        return VIRTIO_CRYPTO_ERR;
    }
    // Becomes 0 after a successful verification, which produces no output. A raw RSA result under
    // a 2048-bit key would set it to 256.
    op_info->dst_len = uint32_t(ret);
    return VIRTIO_CRYPTO_OK;
}

// Finds the session, runs the operation that fits its kind, prints any error and passes the status
// to the callback. The work is finished by the time this returns, and a return of 0 says only that
// the session was found, not that the operation succeeded.
static int cryptodev_builtin_operation(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info)
{
    CryptoDevBackendBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    uint64_t id = op_info->session_id;
    if (id >= MAX_NUM_SESSIONS || !builtin->sessions[id]) {
        error_report("Cannot find a valid session id: %" PRIu64, id);
        return VIRTIO_CRYPTO_INVSESS;
    }

    CryptoDevBackendBuiltinSession *sess = builtin->sessions[id];
    Error *local_error = nullptr;
    // Starts as a failure, so that a request which fits neither branch below still reports an
    // error to the callback.
    int status = VIRTIO_CRYPTO_ERR;
    // A session is either a cipher or an asymmetric one; an operation of
    // the other kind on it has nothing to run on.
    if (op_info->algtype == ZCRYPTODEV_BACKEND_ALGO_TYPE_SYM && sess->cipher) {
        status = cryptodev_builtin_sym_operation(sess, op_info->u.sym_op_info, &local_error);
    } else if (op_info->algtype == ZCRYPTODEV_BACKEND_ALGO_TYPE_ASYM && sess->akcipher) {
        status = cryptodev_builtin_asym_operation(sess, op_info->op_code, op_info->u.asym_op_info,
                                                  &local_error);
    }
    if (local_error) {
        error_report_err(local_error);
    }
    if (op_info->cb) {
        op_info->cb(op_info->opaque, status);
    }
    return 0;
}

// Releases the sessions still open, then the clients, and marks the back end as not ready at the
// end.
static void cryptodev_builtin_cleanup(CryptoDevBackend *backend, Error **)
{
    CryptoDevBackendBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    for (uint64_t i = 0; i < MAX_NUM_SESSIONS; i++) {
        if (builtin->sessions[i]) {
            // The slot was just seen to be in use, so the call cannot be refused and its result
            // needs no check. There is no requester to notify, hence the null callback.
            cryptodev_builtin_close_session(backend, i, 0, nullptr, nullptr);
        }
    }
    // "queues" may have been changed after completion: free whatever the
    // table holds, never past its end.
    uint32_t queues = MIN(backend->conf.peers.queues, uint32_t(MAX_CRYPTO_QUEUE_NUM));
    for (uint32_t i = 0; i < queues; i++) {
        CryptoDevBackendClient *cc = backend->conf.peers.ccs[i];
        if (cc) {
            cryptodev_backend_free_client(cc);
            // Cleared so that a repeated cleanup finds nothing left to free in this entry.
            backend->conf.peers.ccs[i] = nullptr;
        }
    }
    cryptodev_backend_set_ready(backend, false);
}

static void cryptodev_builtin_class_init(ObjectClass *oc, const void *)
{
    // The functions above are static, so these pointers are how the rest of the program reaches
    // them.
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_CLASS(oc);
    bc->init = cryptodev_builtin_init;
    bc->cleanup = cryptodev_builtin_cleanup;
    bc->create_session = cryptodev_builtin_create_session;
    bc->close_session = cryptodev_builtin_close_session;
    bc->do_op = cryptodev_builtin_operation;
}

static void cryptodev_builtin_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_CRYPTODEV_BACKEND_BUILTIN,
        .parent = TYPE_CRYPTODEV_BACKEND,
        .instance_size = sizeof(CryptoDevBackendBuiltin),
        .class_init = cryptodev_builtin_class_init,
    };
    type_register_static(&info);
}
type_init(cryptodev_builtin_register_types)
