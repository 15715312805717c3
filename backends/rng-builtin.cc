// "rng-builtin": fills entropy requests from the host's random source in a
// bottom half of the main loop, so the consumer is always called back later.
// The bottom half goes through the record/replay layer: a replay delivers
// the entropy at the recorded point, with the recorded bytes.
#include "util/osdep.h"

#include "backends/rng.h"
#include "replay/replay.h"
#include "util/host-facts.h"
#include "util/main-loop.h"
#include "util/module.h"

typedef struct RngBuiltin {
    RngBackend parent = {};
    ZUVOBH *bh = nullptr;
} RngBuiltin;

DECLARE_INSTANCE_CHECKER(RngBuiltin, RNG_BUILTIN, TYPE_RNG_BUILTIN)

static void rng_builtin_receive_entropy_bh(void *opaque)
{
    RngBuiltin *s = static_cast<RngBuiltin *>(opaque);

    while (!ZSIMPLEQ_EMPTY(&s->parent.requests)) {
        RngRequest *req = ZSIMPLEQ_FIRST(&s->parent.requests);
        zuvo_guest_getrandom_nofail(req->data, req->size);
        req->receive_entropy(req->opaque, req->data, req->size);
        rng_backend_finalize_request(&s->parent, req);
    }
}

static void rng_builtin_request_entropy(RngBackend *b, RngRequest *)
{
    replay_bh_schedule_event(RNG_BUILTIN(b)->bh);
}

static void rng_builtin_init(Object *obj)
{
    RngBuiltin *s = RNG_BUILTIN(obj);
    s->bh = zuvo_bh_new(rng_builtin_receive_entropy_bh, s);
}

static void rng_builtin_finalize(Object *obj)
{
    zuvo_bh_delete(RNG_BUILTIN(obj)->bh);
}

static void rng_builtin_class_init(ObjectClass *klass, const void *)
{
    RNG_BACKEND_CLASS(klass)->request_entropy = rng_builtin_request_entropy;
}

static void rng_builtin_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_RNG_BUILTIN,
        .parent = TYPE_RNG_BACKEND,
        .instance_size = sizeof(RngBuiltin),
        .instance_init = rng_builtin_init,
        .instance_finalize = rng_builtin_finalize,
        .class_init = rng_builtin_class_init,
    };
    type_register_static(&info);
}
type_init(rng_builtin_register_types)
