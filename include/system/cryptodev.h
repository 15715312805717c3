// Crypto device back ends: the user-creatable "cryptodev-backend" base with
// the configuration a para-virtual crypto device advertises, its client
// queues, request throttling and statistics, and the calls a front end
// makes to open sessions and run operations on it.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/throttle.h"
#include "zapi/zapi-types-cryptodev.h"
#include "zom/object.h"

// Defines the data that passes between a crypto front end and a back end, and the class hooks a
// back end type fills in. A front end describes a session in CryptoDevBackendSessionInfo, then
// names that session by its id in each CryptoDevBackendOpInfo and again when closing it. The
// create, close and operation calls mirror the parameters of the class hooks create_session,
// close_session and do_op. Results are the negated status codes below, and a completion callback
// receives one together with the caller's opaque pointer.
#define TYPE_CRYPTODEV_BACKEND "cryptodev-backend"

typedef struct CryptoDevBackend CryptoDevBackend;
typedef struct CryptoDevBackendClass CryptoDevBackendClass;

DECLARE_OBJ_CHECKERS(CryptoDevBackend, CryptoDevBackendClass, CRYPTODEV_BACKEND,
                     TYPE_CRYPTODEV_BACKEND)

#define MAX_CRYPTO_QUEUE_NUM 64

// Operation codes, operation types, directions and algorithm codes of the
// VirtIO crypto device.
enum {
    // The service number sits above the low eight bits and the operation below: 0x404 is service
    // 4, operation 4. Cipher is service 0, so its codes are the bare operation numbers.
    VIRTIO_CRYPTO_CIPHER_ENCRYPT = 0x00,
    VIRTIO_CRYPTO_CIPHER_DECRYPT = 0x01,
    VIRTIO_CRYPTO_CIPHER_CREATE_SESSION = 0x02,
    VIRTIO_CRYPTO_AKCIPHER_ENCRYPT = 0x400,
    VIRTIO_CRYPTO_AKCIPHER_DECRYPT = 0x401,
    VIRTIO_CRYPTO_AKCIPHER_SIGN = 0x402,
    VIRTIO_CRYPTO_AKCIPHER_VERIFY = 0x403,
    VIRTIO_CRYPTO_AKCIPHER_CREATE_SESSION = 0x404,
};
enum {
    // Stored in op_type: a plain cipher, or a cipher chained with a hash. The hash and
    // authentication fields matter only for the second.
    VIRTIO_CRYPTO_SYM_OP_CIPHER = 1,
    VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING = 2,
};
enum {
    VIRTIO_CRYPTO_OP_ENCRYPT = 1,
    VIRTIO_CRYPTO_OP_DECRYPT = 2,
};
enum {
    // These are code numbers, not masks. To advertise one, set the bit of that number: AES_CBC is
    // 3, so its bit is 1 << 3, or 0x8.
    VIRTIO_CRYPTO_CIPHER_AES_ECB = 2,
    VIRTIO_CRYPTO_CIPHER_AES_CBC = 3,
    VIRTIO_CRYPTO_CIPHER_AES_CTR = 4,
    VIRTIO_CRYPTO_CIPHER_3DES_ECB = 7,
    VIRTIO_CRYPTO_CIPHER_3DES_CBC = 8,
    VIRTIO_CRYPTO_CIPHER_3DES_CTR = 9,
    VIRTIO_CRYPTO_CIPHER_AES_XTS = 13,
};
enum {
    VIRTIO_CRYPTO_HASH_SHA1 = 2,
};
enum {
    // Several separate number spaces share this enum, so equal values are unrelated: 1 is the RSA
    // algorithm, PKCS1 padding or a public key, depending on the field that holds it.
    VIRTIO_CRYPTO_AKCIPHER_RSA = 1,
    VIRTIO_CRYPTO_RSA_RAW_PADDING = 0,
    VIRTIO_CRYPTO_RSA_PKCS1_PADDING = 1,
    VIRTIO_CRYPTO_RSA_MD5 = 4,
    VIRTIO_CRYPTO_RSA_SHA1 = 5,
    VIRTIO_CRYPTO_RSA_SHA256 = 6,
    VIRTIO_CRYPTO_RSA_SHA512 = 8,
    VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PUBLIC = 1,
    VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PRIVATE = 2,
};

// Statuses returned and handed to completion callbacks: the VirtIO crypto
// status codes, negated.
enum {
    // Success is zero and the failures are negative, so a caller can test for ret < 0. The values
    // go back to the guest only after the sign is removed.
    VIRTIO_CRYPTO_OK = 0,
    VIRTIO_CRYPTO_ERR = -1,
    VIRTIO_CRYPTO_NOTSUPP = -3,
    VIRTIO_CRYPTO_INVSESS = -4,
    VIRTIO_CRYPTO_KEY_REJECTED = -6,
};

typedef void (*CryptoDevCompletionFunc)(void *opaque, int ret);

typedef struct CryptoDevBackendSymSessionInfo {
    uint32_t cipher_alg = 0;
    uint32_t key_len = 0;
    uint32_t hash_alg = 0;
    uint32_t hash_result_len = 0;
    uint32_t auth_key_len = 0;
    uint32_t add_len = 0;
    uint8_t op_type = 0;
    uint8_t direction = 0;
    uint8_t hash_mode = 0;
    uint8_t alg_chain_order = 0;
    // The raw key bytes carry no terminator: key_len gives the length of cipher_key and
    // auth_key_len that of auth_key.
    uint8_t *cipher_key = nullptr;
    uint8_t *auth_key = nullptr;
} CryptoDevBackendSymSessionInfo;

typedef struct CryptoDevBackendRsaPara {
    uint32_t padding_algo = 0;
    uint32_t hash_algo = 0;
} CryptoDevBackendRsaPara;

typedef struct CryptoDevBackendAsymSessionInfo {
    uint32_t algo = 0;
    uint32_t keytype = 0;
    uint32_t keylen = 0;
    uint8_t *key = nullptr;
    union {
        CryptoDevBackendRsaPara rsa;
    } u = {};
} CryptoDevBackendAsymSessionInfo;

typedef struct CryptoDevBackendSessionInfo {
    uint32_t op_code = 0;
    // op_code tells which member is in use. The empty initializer sets up the first one,
    // sym_sess_info; because the members have default initializers of their own, the union could
    // not be default-constructed without it.
    union {
        CryptoDevBackendSymSessionInfo sym_sess_info;
        CryptoDevBackendAsymSessionInfo asym_sess_info;
    } u = {};
    uint64_t session_id = 0;
} CryptoDevBackendSessionInfo;

typedef struct CryptoDevBackendSymOpInfo {
    uint32_t aad_len = 0;
    uint32_t iv_len = 0;
    uint32_t src_len = 0;
    uint32_t dst_len = 0;
    uint32_t digest_result_len = 0;
    // Offsets and lengths select ranges within src. With cipher_start_src_offset 16 and
    // len_to_cipher 64, bytes 16 to 79 are ciphered, so src_len must be at least 80.
    uint32_t hash_start_src_offset = 0;
    uint32_t cipher_start_src_offset = 0;
    uint32_t len_to_hash = 0;
    uint32_t len_to_cipher = 0;
    uint8_t op_type = 0;
    uint8_t *iv = nullptr;
    uint8_t *src = nullptr;
    uint8_t *dst = nullptr;
    uint8_t *aad_data = nullptr;
    uint8_t *digest_result = nullptr;
    // A flexible array adds nothing to sizeof, so the allocation must include its bytes: 16 for an
    // IV and 64 for a source stored here need sizeof plus 80. Copying the struct by value leaves
    // them behind.
    uint8_t data[];
} CryptoDevBackendSymOpInfo;

typedef struct CryptoDevBackendAsymOpInfo {
    uint32_t src_len = 0;
    uint32_t dst_len = 0;
    uint8_t *src = nullptr;
    uint8_t *dst = nullptr;
} CryptoDevBackendAsymOpInfo;

typedef struct CryptoDevBackendOpInfo {
    // Selects the member of u: sym_op_info for the symmetric type, asym_op_info for the asymmetric
    // one. Both are pointers, so reading the wrong one misinterprets the memory behind it.
    ZCryptodevBackendAlgoType algtype = ZCRYPTODEV_BACKEND_ALGO_TYPE_SYM;
    uint32_t op_code = 0;
    uint32_t queue_index = 0;
    CryptoDevCompletionFunc cb = nullptr;
    void *opaque = nullptr;
    uint64_t session_id = 0;
    union {
        CryptoDevBackendSymOpInfo *sym_op_info;
        CryptoDevBackendAsymOpInfo *asym_op_info;
    } u = {};
    // The link lives inside the request, so a request can be on only one such queue at a time and
    // must not be freed while it is linked.
    ZTAILQ_ENTRY(CryptoDevBackendOpInfo) next = {};
} CryptoDevBackendOpInfo;

struct CryptoDevBackendClass {
    ObjectClass parent_class = {};

    void (*init)(CryptoDevBackend *backend, Error **errp) = nullptr;
    void (*cleanup)(CryptoDevBackend *backend, Error **errp) = nullptr;
    int (*create_session)(CryptoDevBackend *backend, CryptoDevBackendSessionInfo *sess_info,
                          uint32_t queue_index, CryptoDevCompletionFunc cb, void *opaque) = nullptr;
    int (*close_session)(CryptoDevBackend *backend, uint64_t session_id, uint32_t queue_index,
                         CryptoDevCompletionFunc cb, void *opaque) = nullptr;
    // Unlike the session hooks, this one has no callback parameters, because cb and opaque travel
    // inside op_info.
    int (*do_op)(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info) = nullptr;
};

typedef struct CryptoDevBackendClient {
    ZCryptodevBackendType type = ZCRYPTODEV_BACKEND_TYPE_BUILTIN;
    char *info_str = nullptr;
    uint32_t queue_index = 0;
    int vring_enable = 0;
    ZTAILQ_ENTRY(CryptoDevBackendClient) next = {};
} CryptoDevBackendClient;

typedef struct CryptoDevBackendPeers {
    // Has room for 64 clients, so queues must not exceed MAX_CRYPTO_QUEUE_NUM and a queue index
    // used here must stay below it.
    CryptoDevBackendClient *ccs[MAX_CRYPTO_QUEUE_NUM] = {};
    uint32_t queues = 0;
} CryptoDevBackendPeers;

typedef struct CryptoDevBackendConf {
    CryptoDevBackendPeers peers = {};

    // Bit n set when service n of ZCryptodevBackendServiceType is offered.
    uint32_t crypto_services = 0;
    // Bit sets of VirtIO crypto algorithm codes.
    uint32_t cipher_algo_l = 0;
    // Continues cipher_algo_l for codes from 32 up: code 33 would be bit 1 here. The cipher codes
    // listed above end at 13 and so fit in the low word.
    uint32_t cipher_algo_h = 0;
    uint32_t hash_algo = 0;
    uint32_t mac_algo_l = 0;
    uint32_t mac_algo_h = 0;
    uint32_t aead_algo = 0;
    // RSA has code 1, so offering it sets bit 1, value 0x2.
    uint32_t akcipher_algo = 0;
    uint32_t max_cipher_key_len = 0;
    uint32_t max_auth_key_len = 0;
    uint64_t max_size = 0;
} CryptoDevBackendConf;

typedef struct CryptodevBackendSymStat {
    int64_t encrypt_ops = 0;
    int64_t decrypt_ops = 0;
    int64_t encrypt_bytes = 0;
    int64_t decrypt_bytes = 0;
} CryptodevBackendSymStat;

typedef struct CryptodevBackendAsymStat {
    int64_t encrypt_ops = 0;
    int64_t decrypt_ops = 0;
    int64_t sign_ops = 0;
    int64_t verify_ops = 0;
    int64_t encrypt_bytes = 0;
    int64_t decrypt_bytes = 0;
    int64_t sign_bytes = 0;
    int64_t verify_bytes = 0;
} CryptodevBackendAsymStat;

struct CryptoDevBackend {
    Object parent_obj = {};

    bool ready = false;
    // Set by a front end that uses the back end; blocks deletion.
    bool is_used = false;
    CryptoDevBackendConf conf = {};
    // Both statistics pointers start as null, so code that counts or reports must check the one it
    // uses first.
    CryptodevBackendSymStat *sym_stat = nullptr;
    CryptodevBackendAsymStat *asym_stat = nullptr;

    // Throttle state, timers and configuration belong together with opinfos, the queue that links
    // requests through their next field.
    ThrottleState ts = {};
    ThrottleTimers tt = {};
    ThrottleConfig tc = {};
    ZTAILQ_HEAD(, CryptoDevBackendOpInfo) opinfos = {};
};

// Pair with cryptodev_backend_free_client, which takes the client returned here.
CryptoDevBackendClient *cryptodev_backend_new_client(void);
void cryptodev_backend_free_client(CryptoDevBackendClient *cc);

int cryptodev_backend_create_session(CryptoDevBackend *backend,
                                     CryptoDevBackendSessionInfo *sess_info, uint32_t queue_index,
                                     CryptoDevCompletionFunc cb, void *opaque);
int cryptodev_backend_close_session(CryptoDevBackend *backend, uint64_t session_id,
                                    uint32_t queue_index, CryptoDevCompletionFunc cb, void *opaque);
int cryptodev_backend_crypto_operation(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info);

// A front end that sets this must clear it when it lets go, or the back end stays undeletable.
void cryptodev_backend_set_used(CryptoDevBackend *backend, bool used);
bool cryptodev_backend_is_used(CryptoDevBackend *backend);
void cryptodev_backend_set_ready(CryptoDevBackend *backend, bool ready);
bool cryptodev_backend_is_ready(CryptoDevBackend *backend);
