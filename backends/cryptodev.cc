// "cryptodev-backend": the base every crypto device back end builds on.
// It keeps what the front end advertises, the client queues, throttling of
// operations (queued while the limits hold them back and handed on from the
// throttle timer) and the per-service counters; query-cryptodev lists the
// back ends the user created.
#include "util/osdep.h"

#include "system/cryptodev.h"
#include "system/stats.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-cryptodev.h"
#include "zom/object_interfaces.h"

static ZTAILQ_HEAD(,
                   CryptoDevBackendClient) crypto_clients = ZTAILQ_HEAD_INITIALIZER(crypto_clients);

CryptoDevBackendClient *cryptodev_backend_new_client(void)
{
    CryptoDevBackendClient *cc = g_new0(CryptoDevBackendClient, 1);
    ZTAILQ_INSERT_TAIL(&crypto_clients, cc, next);
    return cc;
}

void cryptodev_backend_free_client(CryptoDevBackendClient *cc)
{
    ZTAILQ_REMOVE(&crypto_clients, cc, next);
    g_free(cc->info_str);
    g_free(cc);
}

int cryptodev_backend_create_session(CryptoDevBackend *backend,
                                     CryptoDevBackendSessionInfo *sess_info, uint32_t queue_index,
                                     CryptoDevCompletionFunc cb, void *opaque)
{
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (!bc->create_session) {
        return VIRTIO_CRYPTO_NOTSUPP;
    }
    return bc->create_session(backend, sess_info, queue_index, cb, opaque);
}

int cryptodev_backend_close_session(CryptoDevBackend *backend, uint64_t session_id,
                                    uint32_t queue_index, CryptoDevCompletionFunc cb, void *opaque)
{
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (!bc->close_session) {
        return VIRTIO_CRYPTO_NOTSUPP;
    }
    return bc->close_session(backend, session_id, queue_index, cb, opaque);
}

static int cryptodev_backend_operation(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info)
{
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (!bc->do_op) {
        return VIRTIO_CRYPTO_NOTSUPP;
    }
    return bc->do_op(backend, op_info);
}

// Counts one operation and returns its length, or a negative status when
// the back end keeps no counters for it or the operation is unknown.
static int64_t cryptodev_backend_account(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info)
{
    if (op_info->algtype == ZCRYPTODEV_BACKEND_ALGO_TYPE_ASYM) {
        CryptodevBackendAsymStat *st = backend->asym_stat;
        if (!st) {
            error_report("cryptodev: Unexpected asym operation");
            return VIRTIO_CRYPTO_NOTSUPP;
        }
        int64_t len = op_info->u.asym_op_info->src_len;
        switch (op_info->op_code) {
        case VIRTIO_CRYPTO_AKCIPHER_ENCRYPT:
            st->encrypt_ops++;
            st->encrypt_bytes += len;
            break;
        case VIRTIO_CRYPTO_AKCIPHER_DECRYPT:
            st->decrypt_ops++;
            st->decrypt_bytes += len;
            break;
        case VIRTIO_CRYPTO_AKCIPHER_SIGN:
            st->sign_ops++;
            st->sign_bytes += len;
            break;
        case VIRTIO_CRYPTO_AKCIPHER_VERIFY:
            st->verify_ops++;
            st->verify_bytes += len;
            break;
        default:
            return VIRTIO_CRYPTO_NOTSUPP;
        }
        return len;
    }
    if (op_info->algtype == ZCRYPTODEV_BACKEND_ALGO_TYPE_SYM) {
        CryptodevBackendSymStat *st = backend->sym_stat;
        if (!st) {
            error_report("cryptodev: Unexpected sym operation");
            return VIRTIO_CRYPTO_NOTSUPP;
        }
        int64_t len = op_info->u.sym_op_info->src_len;
        switch (op_info->op_code) {
        case VIRTIO_CRYPTO_CIPHER_ENCRYPT:
            st->encrypt_ops++;
            st->encrypt_bytes += len;
            break;
        case VIRTIO_CRYPTO_CIPHER_DECRYPT:
            st->decrypt_ops++;
            st->decrypt_bytes += len;
            break;
        default:
            return VIRTIO_CRYPTO_NOTSUPP;
        }
        return len;
    }
    error_report("Unsupported cryptodev alg type: %u", unsigned(op_info->algtype));
    return VIRTIO_CRYPTO_NOTSUPP;
}

// Counts the operation against the limits and hands it to the back end;
// a negative status when it is refused.
static int cryptodev_backend_account_and_run(CryptoDevBackend *backend,
                                             CryptoDevBackendOpInfo *op_info)
{
    int64_t len = cryptodev_backend_account(backend, op_info);
    if (len < 0) {
        return int(len);
    }
    throttle_account(&backend->ts, THROTTLE_WRITE, uint64_t(len));
    return cryptodev_backend_operation(backend, op_info);
}

// Hands queued operations on in order until the limits hold the next one
// back; with throttling off it drains the whole queue.
static void cryptodev_backend_throttle_timer_cb(void *opaque)
{
    CryptoDevBackend *backend = static_cast<CryptoDevBackend *>(opaque);
    CryptoDevBackendOpInfo *op_info, *tmpop;

    ZTAILQ_FOREACH_SAFE(op_info, &backend->opinfos, next, tmpop)
    {
        ZTAILQ_REMOVE(&backend->opinfos, op_info, next);
        int ret = cryptodev_backend_account_and_run(backend, op_info);
        if (ret < 0 && op_info->cb) {
            // The front end was told the operation was queued, so a refusal
            // (no counters for it, no such session, no operation hook) must
            // reach it here.
            op_info->cb(op_info->opaque, ret);
        }
        if (throttle_enabled(&backend->tc) &&
            throttle_schedule_timer(&backend->ts, &backend->tt, THROTTLE_WRITE)) {
            break;
        }
    }
}

int cryptodev_backend_crypto_operation(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info)
{
    if (throttle_enabled(&backend->tc) &&
        (throttle_schedule_timer(&backend->ts, &backend->tt, THROTTLE_WRITE) ||
         !ZTAILQ_EMPTY(&backend->opinfos))) {
        ZTAILQ_INSERT_TAIL(&backend->opinfos, op_info, next);
        return 0;
    }
    return cryptodev_backend_account_and_run(backend, op_info);
}

void cryptodev_backend_set_used(CryptoDevBackend *backend, bool used)
{
    backend->is_used = used;
}

bool cryptodev_backend_is_used(CryptoDevBackend *backend)
{
    return backend->is_used;
}

void cryptodev_backend_set_ready(CryptoDevBackend *backend, bool ready)
{
    backend->ready = ready;
}

bool cryptodev_backend_is_ready(CryptoDevBackend *backend)
{
    return backend->ready;
}

static void cryptodev_backend_get_queues(Object *obj, Visitor *v, const char *name, void *,
                                         Error **errp)
{
    uint32_t value = CRYPTODEV_BACKEND(obj)->conf.peers.queues;
    visit_type_uint32(v, name, &value, errp);
}

static void cryptodev_backend_set_queues(Object *obj, Visitor *v, const char *name, void *,
                                         Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    if (!value) {
        error_setg(errp, "Property '%s.%s' doesn't take value '%u'", object_get_typename(obj), name,
                   value);
        return;
    }
    CRYPTODEV_BACKEND(obj)->conf.peers.queues = value;
}

static void cryptodev_backend_set_throttle(CryptoDevBackend *backend, BucketType field,
                                           uint64_t value, Error **errp)
{
    uint64_t orig = backend->tc.buckets[field].avg;
    bool enabled = throttle_enabled(&backend->tc);
    if (orig == value) {
        return;
    }

    backend->tc.buckets[field].avg = value;
    if (!throttle_enabled(&backend->tc)) {
        throttle_timers_destroy(&backend->tt);
        cryptodev_backend_throttle_timer_cb(backend);
        return;
    }
    if (!throttle_is_valid(&backend->tc, errp)) {
        backend->tc.buckets[field].avg = orig;
        return;
    }
    if (!enabled) {
        throttle_init(&backend->ts);
        throttle_timers_init(&backend->tt, zuvo_get_aio_context(), ZUVO_CLOCK_REALTIME, nullptr,
                             cryptodev_backend_throttle_timer_cb, backend);
    }
    throttle_config(&backend->ts, ZUVO_CLOCK_REALTIME, &backend->tc);
}

static BucketType cryptodev_backend_bucket(const char *name)
{
    return strcmp(name, "throttle-bps") == 0 ? THROTTLE_BPS_TOTAL : THROTTLE_OPS_TOTAL;
}

static void cryptodev_backend_get_throttle(Object *obj, Visitor *v, const char *name, void *,
                                           Error **errp)
{
    uint64_t value = CRYPTODEV_BACKEND(obj)->tc.buckets[cryptodev_backend_bucket(name)].avg;
    visit_type_uint64(v, name, &value, errp);
}

static void cryptodev_backend_set_throttle_prop(Object *obj, Visitor *v, const char *name, void *,
                                                Error **errp)
{
    uint64_t value;
    if (!visit_type_uint64(v, name, &value, errp)) {
        return;
    }
    cryptodev_backend_set_throttle(CRYPTODEV_BACKEND(obj), cryptodev_backend_bucket(name), value,
                                   errp);
}

static void cryptodev_backend_complete(UserCreatable *uc, Error **errp)
{
    ERRP_GUARD();
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(uc);
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(uc);

    // The throttle limits set through the properties are already in force;
    // nothing can have been queued before completion.
    assert(ZTAILQ_EMPTY(&backend->opinfos));
    if (bc->init) {
        bc->init(backend, errp);
        if (*errp) {
            return;
        }
    }
    uint32_t services = backend->conf.crypto_services;
    if (services & (1u << ZCRYPTODEV_BACKEND_SERVICE_TYPE_CIPHER)) {
        backend->sym_stat = g_new0(CryptodevBackendSymStat, 1);
    }
    if (services & (1u << ZCRYPTODEV_BACKEND_SERVICE_TYPE_AKCIPHER)) {
        backend->asym_stat = g_new0(CryptodevBackendAsymStat, 1);
    }
}

static bool cryptodev_backend_prepare_delete(UserCreatable *uc, Error **errp)
{
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(uc);
    if (cryptodev_backend_is_used(backend)) {
        error_setg(errp, "Cannot delete cryptodev backend '%s' that is in use",
                   object_get_canonical_path_component(OBJECT(uc)));
        return false;
    }
    return true;
}

static void cryptodev_backend_instance_init(Object *obj)
{
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(obj);
    backend->conf.peers.queues = 1;
    throttle_config_init(&backend->tc);
    ZTAILQ_INIT(&backend->opinfos);
}

static void cryptodev_backend_finalize(Object *obj)
{
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(obj);
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(obj);
    if (bc->cleanup) {
        bc->cleanup(backend, nullptr);
    }
    g_free(backend->sym_stat);
    g_free(backend->asym_stat);
    if (throttle_enabled(&backend->tc)) {
        throttle_timers_destroy(&backend->tt);
    }
}

static int cryptodev_backend_query(Object *obj, void *opaque)
{
    ZCryptodevInfoList **infos = static_cast<ZCryptodevInfoList **>(opaque);
    if (!object_dynamic_cast(obj, TYPE_CRYPTODEV_BACKEND)) {
        return 0;
    }
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(obj);
    ZCryptodevInfo *info = g_new0(ZCryptodevInfo, 1);
    info->id = g_strdup(object_get_canonical_path_component(obj));

    for (int i = 0; i < ZCRYPTODEV_BACKEND_SERVICE_TYPE__MAX; i++) {
        if (backend->conf.crypto_services & (1u << i)) {
            zapi_list_prepend(&info->service, ZCryptodevBackendServiceType(i));
        }
    }
    // "queues" may say more than the table holds or than the back end
    // filled in; only real clients are listed.
    uint32_t queues = MIN(backend->conf.peers.queues, uint32_t(MAX_CRYPTO_QUEUE_NUM));
    for (uint32_t i = 0; i < queues; i++) {
        CryptoDevBackendClient *cc = backend->conf.peers.ccs[i];
        if (!cc) {
            continue;
        }
        ZCryptodevBackendClient *client = g_new0(ZCryptodevBackendClient, 1);
        client->queue = cc->queue_index;
        client->type = cc->type;
        zapi_list_prepend(&info->client, client);
    }
    zapi_list_prepend(infos, info);
    return 0;
}

ZCryptodevInfoList *zmp_query_cryptodev(Error **)
{
    ZCryptodevInfoList *list = nullptr;
    object_child_foreach(object_get_objects_root(), cryptodev_backend_query, &list);
    return list;
}

// ---- Statistics provider ---------------------------------------------------------------

static void cryptodev_stat_add(StatsList **list, const char *name, int64_t value)
{
    Stats *st = g_new0(Stats, 1);
    st->name = g_strdup(name);
    st->value = g_new0(StatsValue, 1);
    st->value->type = ZTYPE_ZNUM;
    st->value->u.scalar = uint64_t(value);
    zapi_list_prepend(list, st);
}

static int cryptodev_backend_stats(Object *obj, void *opaque)
{
    StatsResultList **results = static_cast<StatsResultList **>(opaque);
    if (!object_dynamic_cast(obj, TYPE_CRYPTODEV_BACKEND)) {
        return 0;
    }
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(obj);
    StatsList *stats = nullptr;
    if (const CryptodevBackendSymStat *st = backend->sym_stat) {
        cryptodev_stat_add(&stats, "sym-encrypt-ops", st->encrypt_ops);
        cryptodev_stat_add(&stats, "sym-decrypt-ops", st->decrypt_ops);
        cryptodev_stat_add(&stats, "sym-encrypt-bytes", st->encrypt_bytes);
        cryptodev_stat_add(&stats, "sym-decrypt-bytes", st->decrypt_bytes);
    }
    if (const CryptodevBackendAsymStat *st = backend->asym_stat) {
        cryptodev_stat_add(&stats, "asym-encrypt-ops", st->encrypt_ops);
        cryptodev_stat_add(&stats, "asym-decrypt-ops", st->decrypt_ops);
        cryptodev_stat_add(&stats, "asym-sign-ops", st->sign_ops);
        cryptodev_stat_add(&stats, "asym-verify-ops", st->verify_ops);
        cryptodev_stat_add(&stats, "asym-encrypt-bytes", st->encrypt_bytes);
        cryptodev_stat_add(&stats, "asym-decrypt-bytes", st->decrypt_bytes);
        cryptodev_stat_add(&stats, "asym-sign-bytes", st->sign_bytes);
        cryptodev_stat_add(&stats, "asym-verify-bytes", st->verify_bytes);
    }
    g_autofree char *path = object_get_canonical_path(obj);
    add_stats_entry(results, STATS_PROVIDER_CRYPTODEV, path, stats);
    return 0;
}

// Names and targets do not select: every back end reports all its counters.
static void cryptodev_backend_stats_cb(StatsResultList **result, StatsTarget target, strList *,
                                       strList *, Error **)
{
    if (target == STATS_TARGET_CRYPTODEV) {
        object_child_foreach(object_get_objects_root(), cryptodev_backend_stats, result);
    }
}

static void cryptodev_backend_schemas_cb(StatsSchemaList **result, Error **)
{
    static const char *const names[] = {
        "sym-encrypt-ops",    "sym-decrypt-ops",    "sym-encrypt-bytes", "sym-decrypt-bytes",
        "asym-encrypt-ops",   "asym-decrypt-ops",   "asym-sign-ops",     "asym-verify-ops",
        "asym-encrypt-bytes", "asym-decrypt-bytes", "asym-sign-bytes",   "asym-verify-bytes",
    };
    StatsSchemaValueList *values = nullptr;
    for (const char *name : names) {
        StatsSchemaValue *v = g_new0(StatsSchemaValue, 1);
        v->name = g_strdup(name);
        v->type = STATS_TYPE_CUMULATIVE;
        zapi_list_prepend(&values, v);
    }
    add_stats_schema(result, STATS_PROVIDER_CRYPTODEV, STATS_TARGET_CRYPTODEV, values);
}

static void cryptodev_backend_class_init(ObjectClass *oc, const void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = cryptodev_backend_complete;
    ucc->prepare_delete = cryptodev_backend_prepare_delete;

    object_class_property_add(oc, "queues", "uint32", nullptr, cryptodev_backend_get_queues,
                              cryptodev_backend_set_queues, nullptr, nullptr);
    object_class_property_add(oc, "throttle-bps", "uint64", nullptr, cryptodev_backend_get_throttle,
                              cryptodev_backend_set_throttle_prop, nullptr, nullptr);
    object_class_property_add(oc, "throttle-ops", "uint64", nullptr, cryptodev_backend_get_throttle,
                              cryptodev_backend_set_throttle_prop, nullptr, nullptr);
    add_stats_callbacks(STATS_PROVIDER_CRYPTODEV, cryptodev_backend_stats_cb,
                        cryptodev_backend_schemas_cb);
}

static void cryptodev_backend_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_CRYPTODEV_BACKEND,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(CryptoDevBackend),
        .instance_init = cryptodev_backend_instance_init,
        .instance_finalize = cryptodev_backend_finalize,
        .class_size = sizeof(CryptoDevBackendClass),
        .class_init = cryptodev_backend_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
type_init(cryptodev_backend_register_types)
