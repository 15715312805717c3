// Entropy back ends: user-creatable objects that fill a consumer's request
// for random bytes asynchronously, oldest request first.
#pragma once

#include "chardev/char-fe.h"
#include "zom/object.h"
#include "util/queue.h"

#define TYPE_RNG_BACKEND "rng-backend"
#define TYPE_RNG_BUILTIN "rng-builtin"
#define TYPE_RNG_EGD "rng-egd"

// The largest request a back end fills; bigger ones are cut to this size.
#define RNG_REQUEST_MAX_SIZE 65536

typedef struct RngBackend RngBackend;
typedef struct RngBackendClass RngBackendClass;
typedef struct RngRequest RngRequest;

typedef void(EntropyReceiveFunc)(void *opaque, const void *data, size_t size);

struct RngRequest {
    EntropyReceiveFunc *receive_entropy = nullptr;
    uint8_t *data = nullptr; // owned, size bytes
    void *opaque = nullptr;
    size_t offset = 0; // bytes already filled
    size_t size = 0;
    ZSIMPLEQ_ENTRY(RngRequest) next = {};
};

struct RngBackendClass {
    ObjectClass parent_class = {};
    void (*request_entropy)(RngBackend *s, RngRequest *req) = nullptr;
    void (*opened)(RngBackend *s, Error **errp) = nullptr;
};

struct RngBackend {
    Object parent = {};
    bool opened = false;
    ZSIMPLEQ_HEAD(, RngRequest) requests = {};
};

DECLARE_OBJ_CHECKERS(RngBackend, RngBackendClass, RNG_BACKEND, TYPE_RNG_BACKEND)

// Queues a request for SIZE bytes (at most RNG_REQUEST_MAX_SIZE); the
// callback later receives the filled buffer.
void rng_backend_request_entropy(RngBackend *s, size_t size, EntropyReceiveFunc *receive_entropy, void *opaque);
// Drops, without calling back, every queued request of this callback and opaque.
void rng_backend_cancel_requests(RngBackend *s, EntropyReceiveFunc *receive_entropy, void *opaque);
// Unlinks one request and frees it with its buffer.
void rng_backend_finalize_request(RngBackend *s, RngRequest *req);

// "rng-egd": an entropy daemon behind a character device.
typedef struct RngEgd {
    RngBackend parent = {};
    CharFrontend chr = {};
    char *chr_name = nullptr; // id of the character device, owned
} RngEgd;

DECLARE_INSTANCE_CHECKER(RngEgd, RNG_EGD, TYPE_RNG_EGD)

// The daemon's "read entropy, blocking" command byte; each command asks for
// 1 to RNG_EGD_MAX_CHUNK bytes.
#define RNG_EGD_CMD_READ_BLOCKING 0x02
#define RNG_EGD_MAX_CHUNK 255

// Appends to OUT the EGD commands that ask for SIZE bytes, in chunks.
void rng_egd_build_requests(size_t size, GByteArray *out);
// The character-device handler pair: bytes still missing over all queued
// requests, and the daemon's answer, handed out to the requests in order.
int rng_egd_chr_can_read(void *opaque);
void rng_egd_chr_read(void *opaque, const uint8_t *buf, int size);
