// Yank registry: the process-wide list of yank instances and their shutdown
// functions, and the "yank" and "query-yank" commands.  One mutex covers all
// of it, the yank functions included, so they must not call back in here.
#include "util/osdep.h"
#include "util/yank.h"
#include "util/error.h"
#include "util/module.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/lockable.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-commands-yank.h"
#include "zapi/zapi-visit-yank.h"

// Keeps a list of instances, each owning a list of function and argument pairs, and on request
// calls the pairs of the chosen instances. An instance must be registered before functions are
// added to it, and its functions must be removed before it is unregistered; asserts enforce both.
// Lookups compare instances by value, so callers may pass any equal description. Yanking leaves
// the registrations in place, so they still have to be removed afterwards.
typedef struct YankFuncAndParam {
    YankFn func = nullptr;
    void *opaque = nullptr;
    ZLIST_ENTRY(YankFuncAndParam) next = {};
} YankFuncAndParam;

typedef struct YankInstanceEntry {
    YankInstance *instance = nullptr;
    ZLIST_HEAD(, YankFuncAndParam) yankfns = {};
    ZLIST_ENTRY(YankInstanceEntry) next = {};
} YankInstanceEntry;

static ZuvoMutex yank_lock;
static ZLIST_HEAD(, YankInstanceEntry)
    yank_instance_list = ZLIST_HEAD_INITIALIZER(yank_instance_list);

static bool yank_instance_equal(const YankInstance *a, const YankInstance *b)
{
    // The type must match first, because it decides which member of u may be read.
    if (a->type != b->type) {
        return false;
    }
    switch (a->type) {
    case YANK_INSTANCE_TYPE_BLOCK_NODE:
        return g_str_equal(a->u.block_node.node_name, b->u.block_node.node_name);
    case YANK_INSTANCE_TYPE_CHARDEV:
        return g_str_equal(a->u.chardev.id, b->u.chardev.id);
    // No name is compared here, so two migration instances are always equal and at most one can be
    // registered.
    case YANK_INSTANCE_TYPE_MIGRATION:
        return true;
    default:
        abort();
    }
}

// Caller holds yank_lock.
static YankInstanceEntry *yank_find_entry(const YankInstance *instance)
{
    YankInstanceEntry *entry;
    ZLIST_FOREACH(entry, &yank_instance_list, next) {
        if (yank_instance_equal(entry->instance, instance)) {
            return entry;
        }
    }
    return nullptr;
}

bool yank_register_instance(const YankInstance *instance, Error **errp)
{
    ZUVO_LOCK_GUARD(&yank_lock);
    if (yank_find_entry(instance)) {
        error_setg(errp, "duplicate yank instance");
        return false;
    }
    YankInstanceEntry *entry = g_new0(YankInstanceEntry, 1);
    // The entry holds its own clone, released in yank_unregister_instance, so the list does not
    // depend on how long the caller keeps its argument.
    entry->instance = ZAPI_CLONE(YankInstance, instance);
    ZLIST_INIT(&entry->yankfns);
    ZLIST_INSERT_HEAD(&yank_instance_list, entry, next);
    return true;
}

void yank_unregister_instance(const YankInstance *instance)
{
    ZUVO_LOCK_GUARD(&yank_lock);
    YankInstanceEntry *entry = yank_find_entry(instance);
    assert(entry);
    // Spelled out so that the failure text reads as the list-empty test expands.
    assert(((&entry->yankfns)->lh_first == ((void *)0)));
    ZLIST_REMOVE(entry, next);
    zapi_free_YankInstance(entry->instance);
    g_free(entry);
}

void yank_register_function(const YankInstance *instance, YankFn func, void *opaque)
{
    ZUVO_LOCK_GUARD(&yank_lock);
    YankInstanceEntry *entry = yank_find_entry(instance);
    assert(entry);
    YankFuncAndParam *pair = g_new0(YankFuncAndParam, 1);
    pair->func = func;
    pair->opaque = opaque;
    ZLIST_INSERT_HEAD(&entry->yankfns, pair, next);
}

// Both func and opaque must match, as one function may serve several connections. One call removes
// one pair, so a pair registered twice needs two calls.
void yank_unregister_function(const YankInstance *instance, YankFn func, void *opaque)
{
    ZUVO_LOCK_GUARD(&yank_lock);
    YankInstanceEntry *entry = yank_find_entry(instance);
    assert(entry);
    YankFuncAndParam *pair;
    ZLIST_FOREACH(pair, &entry->yankfns, next) {
        if (pair->func == func && pair->opaque == opaque) {
            // Freeing inside the plain FOREACH works only because the function returns before the
            // loop reads pair->next.
            ZLIST_REMOVE(pair, next);
            g_free(pair);
            return;
        }
    }
    abort();
}

void zmp_yank(YankInstanceList *instances, Error **errp)
{
    ZUVO_LOCK_GUARD(&yank_lock);
    // Every instance must exist before any connection is cut.
    for (YankInstanceList *tail = instances; tail; tail = tail->next) {
        if (!yank_find_entry(tail->value)) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Instance not found");
            return;
        }
    }
    for (YankInstanceList *tail = instances; tail; tail = tail->next) {
        // The lookup cannot fail here, since the lock has been held since the check above. An
        // instance named twice in the request has its functions run twice.
        YankInstanceEntry *entry = yank_find_entry(tail->value);
        YankFuncAndParam *pair;
        ZLIST_FOREACH(pair, &entry->yankfns, next) {
            pair->func(pair->opaque);
        }
    }
}

YankInstanceList *zmp_query_yank(Error **)
{
    ZUVO_LOCK_GUARD(&yank_lock);
    YankInstanceList *ret = nullptr;
    YankInstanceEntry *entry;
    ZLIST_FOREACH(entry, &yank_instance_list, next) {
        YankInstanceList *node = g_new0(YankInstanceList, 1);
        node->value = ZAPI_CLONE(YankInstance, entry->instance);
        // Prepending reverses the newest-first registry: after registering A and then B, the
        // registry holds B, A and the result lists A, B.
        node->next = ret;
        ret = node;
    }
    return ret;
}

// As a constructor this runs before main, so the lock is ready for the first registration there.
static void __attribute__((__constructor__)) yank_init(void)
{
    zuvo_mutex_init(&yank_lock);
}
