// The abstract "rng-backend": the request queue every entropy back end
// shares, and the connection made when the object is completed.
#include "util/osdep.h"

#include "backends/rng.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/module.h"

void rng_backend_request_entropy(RngBackend *s, size_t size, EntropyReceiveFunc *receive_entropy, void *opaque)
{
    RngBackendClass *k = RNG_BACKEND_GET_CLASS(s);
    if (!k->request_entropy) {
        return;
    }

    RngRequest *req = g_new0(RngRequest, 1);
    req->receive_entropy = receive_entropy;
    req->opaque = opaque;
    req->offset = 0;
    req->size = MIN(size, (size_t)RNG_REQUEST_MAX_SIZE);
    req->data = static_cast<uint8_t *>(g_malloc(req->size));

    k->request_entropy(s, req);
    ZSIMPLEQ_INSERT_TAIL(&s->requests, req, next);
}

void rng_backend_finalize_request(RngBackend *s, RngRequest *req)
{
    ZSIMPLEQ_REMOVE(&s->requests, req, RngRequest, next);
    g_free(req->data);
    g_free(req);
}

void rng_backend_cancel_requests(RngBackend *s, EntropyReceiveFunc *receive_entropy, void *opaque)
{
    RngRequest *req, *next;
    ZSIMPLEQ_FOREACH_SAFE(req, &s->requests, next, next) {
        if (req->receive_entropy == receive_entropy && req->opaque == opaque) {
            rng_backend_finalize_request(s, req);
        }
    }
}

static void rng_backend_complete(UserCreatable *uc, Error **errp)
{
    ERRP_GUARD();
    RngBackend *s = RNG_BACKEND(uc);
    RngBackendClass *k = RNG_BACKEND_GET_CLASS(s);

    if (k->opened) {
        k->opened(s, errp);
        if (*errp) {
            return;
        }
    }
    s->opened = true;
}

static void rng_backend_init(Object *obj)
{
    ZSIMPLEQ_INIT(&RNG_BACKEND(obj)->requests);
}

static void rng_backend_finalize(Object *obj)
{
    RngBackend *s = RNG_BACKEND(obj);
    RngRequest *req, *next;
    ZSIMPLEQ_FOREACH_SAFE(req, &s->requests, next, next) {
        rng_backend_finalize_request(s, req);
    }
}

static void rng_backend_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = rng_backend_complete;
}

static void rng_backend_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_RNG_BACKEND,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(RngBackend),
        .instance_init = rng_backend_init,
        .instance_finalize = rng_backend_finalize,
        .abstract = true,
        .class_size = sizeof(RngBackendClass),
        .class_init = rng_backend_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
type_init(rng_backend_register_types)
