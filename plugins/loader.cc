// The "-plugin" option, the loading of each named library with its API
// version check and install call, the registry of loaded plug-ins with
// their ids, and plug-in reset and uninstall.  A library path is used as
// the user gave it: GModule (dlopen) opens it, searching the loader's
// library path for a name without "/"; nothing else is searched or run.
#include "plugins/plugin-core.h"
#include "accel/target-info.h"
#include "accel/tcg/cpu-work.h"
#include "hw/core/boards.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/lockable.h"
#include "util/option.h"
#include "zapi/util.h"

ZuvoPluginList plugin_list = ZTAILQ_HEAD_INITIALIZER(plugin_list);

// ---- Options ----------------------------------------------------------------------------

static struct zuvo_plugin_desc *plugin_find_desc(ZuvoPluginList *head, const char *path)
{
    struct zuvo_plugin_desc *desc;
    ZTAILQ_FOREACH(desc, head, entry)
    {
        if (strcmp(desc->path, path) == 0) {
            return desc;
        }
    }
    return nullptr;
}

int plugin_add(void *opaque, const char *name, const char *value, Error **errp)
{
    auto *arg = static_cast<struct zuvo_plugin_parse_arg *>(opaque);
    if (strcmp(value, "?") == 0 || strcmp(value, "help") == 0) {
        printf("Plugin options\n");
        printf("  file=<path/to/plugin.so>\n");
        printf("  plugin specific arguments\n");
        exit(0);
    }
    if (strcmp(name, "file") == 0) {
        if (!*value) {
            error_setg(errp, "requires a non-empty argument");
            return 1;
        }
        struct zuvo_plugin_desc *desc = plugin_find_desc(arg->head, value);
        if (!desc) {
            desc = new (g_new0(struct zuvo_plugin_desc, 1)) zuvo_plugin_desc;
            desc->path = g_strdup(value);
            ZTAILQ_INSERT_TAIL(arg->head, desc, entry);
        }
        arg->curr = desc;
        return 0;
    }
    if (!arg->curr) {
        error_setg(errp, "missing earlier '-plugin file=' option");
        return 1;
    }
    char *fullarg;
    bool b;
    if (strcmp(name, "arg") == 0 && !zapi_bool_parse(name, value, &b, nullptr)) {
        fullarg = strchr(value, '=') ? g_strdup(value) : g_strdup_printf("%s=%s", value, "on");
        warn_report("using 'arg=%s' is deprecated", value);
        error_printf("Please use '%s' directly\n", fullarg);
    } else {
        fullarg = g_strdup_printf("%s=%s", name, value);
    }
    struct zuvo_plugin_desc *p = arg->curr;
    p->argv = g_renew(char *, p->argv, p->argc + 2);
    p->argv[p->argc++] = fullarg;
    p->argv[p->argc] = nullptr;
    return 0;
}

void zuvo_plugin_opt_parse(const char *optarg, ZuvoPluginList *head)
{
    ZuvoOpts *opts = zuvo_opts_parse_noisily(zuvo_find_opts("plugin"), optarg, true);
    if (!opts) {
        exit(1);
    }
    struct zuvo_plugin_parse_arg arg = {};
    arg.head = head;
    zuvo_opt_foreach(opts, plugin_add, &arg, &error_fatal);
    zuvo_opts_del(opts);
}

// ---- Registry -------------------------------------------------------------------------

struct zuvo_plugin_ctx *plugin_id_to_ctx_locked(zuvo_plugin_id_t id)
{
    auto *key = static_cast<zuvo_plugin_id_t *>(g_hash_table_lookup(plugin.id_ht, &id));
    if (!key) {
        // Not an address: the id is only a key, so nothing is touched.
        warn_report_once("plugin: no loaded plug-in has the id %" PRIx64 "; the request is ignored",
                         id);
        return nullptr;
    }
    return container_of(key, struct zuvo_plugin_ctx, id);
}

static uint32_t plugin_dyn_cb_arr_hash(GArray *arr)
{
    uint64_t x = (uintptr_t)arr;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return (uint32_t)x;
}

void zuvo_plugin_add_dyn_cb_arr(GArray *arr)
{
    bool inserted = zht_insert(&plugin.dyn_cb_arr_ht, arr, plugin_dyn_cb_arr_hash(arr), nullptr);
    assert(inserted);
}

void plugin_desc_free(struct zuvo_plugin_desc *desc)
{
    for (int i = 0; i < desc->argc; i++) {
        g_free(desc->argv[i]);
    }
    g_free(desc->argv);
    g_free(desc->path);
    g_free(desc);
}

static struct zuvo_plugin_ctx *plugin_ctx_new(struct zuvo_plugin_desc *desc)
{
    void *mem = zuvo_memalign(zuvo_dcache_linesize, sizeof(struct zuvo_plugin_ctx));
    memset(mem, 0, sizeof(struct zuvo_plugin_ctx));
    auto *ctx = new (mem) zuvo_plugin_ctx;
    ctx->desc = desc;
    return ctx;
}

static void plugin_ctx_free(struct zuvo_plugin_ctx *ctx)
{
    zuvo_vfree(ctx);
}

// The library is closed after a grace period: a runner on another thread
// may still be reading a record of this plug-in that was just unlinked.
static void plugin_ctx_close(struct zuvo_plugin_ctx *ctx)
{
    if (!g_module_close(ctx->handle)) {
        warn_report("%s: %s", "plugin_reset_destroy__locked", g_module_error());
    }
    plugin_desc_free(ctx->desc);
    plugin_ctx_free(ctx);
}

static void plugin_reset_destroy_one__locked(struct zuvo_plugin_reset_data *data)
{
    struct zuvo_plugin_ctx *ctx = data->ctx;
    for (int ev = 0; ev < ZUVO_PLUGIN_EV_MAX; ev++) {
        plugin_unregister_cb__locked(ctx, (enum zuvo_plugin_event)ev);
    }
    if (data->reset) {
        // An uninstall requested meanwhile leaves `resetting` cleared; it
        // is next in the queue.
        assert((ctx->resetting || ctx->uninstalling) && "ctx->resetting");
        if (data->cb) {
            data->cb(data->userdata);
        }
        ctx->resetting = false;
        g_free(data);
        return;
    }
    assert(ctx->uninstalling && "ctx->uninstalling");
    if (ctx->installing) {
        error_report("Calling zuvo_plugin_uninstall from the install function is a bug. "
                     "Instead, return !0 from the install function.");
        abort();
    }
    bool removed = g_hash_table_remove(plugin.id_ht, &ctx->id);
    assert(removed);
    ZTAILQ_REMOVE(&plugin.ctxs, ctx, entry);
    if (data->cb) {
        data->cb(data->userdata);
    }
    g_free(data);
    call_rcu(ctx, plugin_ctx_close, rcu);
}

// Completes every pending request of the plug-in up to DATA, oldest first.
static void plugin_reset_destroy__locked(struct zuvo_plugin_reset_data *data)
{
    struct zuvo_plugin_ctx *ctx = data->ctx;
    if (!g_queue_find(&ctx->pending, data)) {
        return;
    }
    for (;;) {
        auto *first = static_cast<struct zuvo_plugin_reset_data *>(g_queue_pop_head(&ctx->pending));
        bool last = first == data;
        plugin_reset_destroy_one__locked(first);
        if (last) {
            return;
        }
    }
}

// The serial of the last request; requests are numbered under the lock.
static uint64_t plugin_request_serial;

// Work item: the translated code, which calls the plug-in, is gone.
static void plugin_flush_destroy(CPUState *, run_on_cpu_data arg)
{
    uint64_t serial = arg.host_ulong;
    ZUVO_LOCK_GUARD(&plugin.lock);
    // An earlier request's completion may have completed this one (and
    // freed its record, whose address a newer request may have now), and
    // an uninstall freed the context; look the request up by its serial.
    struct zuvo_plugin_ctx *ctx;
    ZTAILQ_FOREACH(ctx, &plugin.ctxs, entry)
    {
        for (GList *l = ctx->pending.head; l; l = l->next) {
            auto *data = static_cast<struct zuvo_plugin_reset_data *>(l->data);
            if (data->serial == serial) {
                plugin_reset_destroy__locked(data);
                return;
            }
        }
    }
}

void plugin_reset_uninstall(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata,
                            bool reset)
{
    auto *data = g_new0(struct zuvo_plugin_reset_data, 1);
    run_on_cpu_data work = {};
    {
        ZUVO_LOCK_GUARD(&plugin.lock);
        struct zuvo_plugin_ctx *ctx = plugin_id_to_ctx_locked(id);
        if (!ctx || ctx->uninstalling || (reset && ctx->resetting)) {
            g_free(data);
            return;
        }
        ctx->resetting = reset;
        ctx->uninstalling = !reset;
        data->ctx = ctx;
        data->cb = cb;
        data->userdata = userdata;
        data->reset = reset;
        data->serial = ++plugin_request_serial;
        work.host_ulong = data->serial;
        g_queue_push_tail(&ctx->pending, data);
    }
    plugin_run_after_flush(plugin_flush_destroy, work);
}

// ---- Loading --------------------------------------------------------------------------

void zuvo_plugin_fillin_mode_info(zuvo_info_t *info)
{
    info->system_emulation = true;
    info->system.smp_vcpus = current_machine ? (int)current_machine->smp.cpus : 1;
    info->system.max_vcpus = current_machine ? (int)current_machine->smp.max_cpus : 1;
}

static zuvo_plugin_id_t xorshift64star(uint64_t x)
{
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1DULL;
}

static void plugin_choose_id__locked(struct zuvo_plugin_ctx *ctx)
{
    zuvo_plugin_id_t id = xorshift64star((uintptr_t)ctx);
    while (g_hash_table_contains(plugin.id_ht, &id)) {
        id = xorshift64star(id);
    }
    ctx->id = id;
    bool added = g_hash_table_insert(plugin.id_ht, &ctx->id, &ctx->id);
    assert(added);
    ZTAILQ_INSERT_TAIL(&plugin.ctxs, ctx, entry);
}

// Opens the library and checks its two symbols; false with ERRP set.
static bool plugin_open(struct zuvo_plugin_ctx *ctx, zuvo_plugin_install_func_t *install,
                        Error **errp)
{
    const char *path = ctx->desc->path;
    ctx->handle = g_module_open(path, G_MODULE_BIND_LOCAL);
    if (!ctx->handle) {
        error_setg(errp, "Could not load plugin %s: %s", path, g_module_error());
        return false;
    }
    gpointer sym = nullptr;
    if (!g_module_symbol(ctx->handle, "zuvo_plugin_install", &sym)) {
        error_setg(errp, "Could not load plugin %s: %s", path, g_module_error());
        goto fail;
    }
    if (!sym) {
        error_setg(errp, "Could not load plugin %s: zuvo_plugin_install is NULL", path);
        goto fail;
    }
    *install = reinterpret_cast<zuvo_plugin_install_func_t>(sym);
    if (!g_module_symbol(ctx->handle, "zuvo_plugin_version", &sym)) {
        error_setg(errp, "Could not load plugin %s: plugin does not declare API version %s", path,
                   g_module_error());
        goto fail;
    }
    {
        int version = *static_cast<int *>(sym);
        if (version < ZUVO_PLUGIN_VERSION) {
            error_setg(errp,
                       "Could not load plugin %s: plugin requires API version %d, but this ZUVO "
                       "supports only a minimum version of %d",
                       path, version, ZUVO_PLUGIN_VERSION);
            goto fail;
        }
        if (version > ZUVO_PLUGIN_VERSION) {
            error_setg(errp,
                       "Could not load plugin %s: plugin requires API version %d, but this ZUVO "
                       "supports only up to version %d",
                       path, version, ZUVO_PLUGIN_VERSION);
            goto fail;
        }
    }
    return true;
fail:
    g_module_close(ctx->handle);
    return false;
}

static int plugin_load(ZuvoPluginList *head, struct zuvo_plugin_desc *desc, const zuvo_info_t *info,
                       Error **errp)
{
    struct zuvo_plugin_ctx *ctx = plugin_ctx_new(desc);
    zuvo_plugin_install_func_t install = nullptr;
    if (!plugin_open(ctx, &install, errp)) {
        plugin_ctx_free(ctx);
        return 1;
    }
    ZUVO_LOCK_GUARD(&plugin.lock);
    plugin_choose_id__locked(ctx);
    ctx->installing = true;
    int rc = install(ctx->id, info, desc->argc, desc->argv);
    ctx->installing = false;
    if (rc) {
        // Unloaded before the error is set: with error_fatal setting it
        // ends the program, and the plug-in must not see that end.  The
        // description goes with the context.
        g_autofree char *path = g_strdup(desc->path);
        ZTAILQ_REMOVE(head, desc, entry);
        if (!ctx->uninstalling) {
            plugin_reset_uninstall(ctx->id, nullptr, nullptr, false);
        }
        error_setg(errp, "Could not load plugin %s: zuvo_plugin_install returned error code %d",
                   path, rc);
        return 1;
    }
    return 0;
}

int zuvo_plugin_load_list(ZuvoPluginList *head, Error **errp)
{
    zuvo_info_t *info = g_new0(zuvo_info_t, 1);
    info->target_name = target_name();
    info->version.min = ZUVO_PLUGIN_VERSION;
    info->version.cur = ZUVO_PLUGIN_VERSION;
    zuvo_plugin_fillin_mode_info(info);

    struct zuvo_plugin_desc *desc, *next;
    ZTAILQ_FOREACH_SAFE(desc, head, entry, next)
    {
        if (plugin_load(head, desc, info, errp)) {
            g_free(info);
            return 1;
        }
        ZTAILQ_REMOVE(head, desc, entry);
    }
    g_free(info);
    return 0;
}
