// Module initialisation: the per-kind queues of start-up registrations.
// The build has no loadable modules, so the loading entry points are inert.
#include "util/osdep.h"
#include "util/module.h"
#include "util/queue.h"

#include <type_traits>

namespace {

struct ModuleEntry {
    void (*init)(void) = nullptr;
    ZTAILQ_ENTRY(ModuleEntry) node = {};
    module_init_type type = MODULE_INIT_MIGRATION;
};

typedef ZTAILQ_HEAD(, ModuleEntry) ModuleTypeList;

// Filled by constructors before main, in whatever order they run: constant
// initialisation, so that no later initialiser can wipe earlier
// registrations, and trivially destructible on purpose.
constinit ModuleTypeList init_type_list[MODULE_INIT_MAX];
constinit bool modules_init_done[MODULE_INIT_MAX];
constinit ModuleTypeList dso_init_list;
constinit bool lists_initialized;
static_assert(std::is_trivially_destructible_v<ModuleTypeList>);

void init_lists(void)
{
    if (lists_initialized) {
        return;
    }
    for (int i = 0; i < MODULE_INIT_MAX; i++) {
        ZTAILQ_INIT(&init_type_list[i]);
    }
    ZTAILQ_INIT(&dso_init_list);
    lists_initialized = true;
}

ModuleTypeList *find_type(module_init_type type)
{
    init_lists();
    return &init_type_list[type];
}

ModuleEntry *new_entry(void (*fn)(void), module_init_type type)
{
    ModuleEntry *e = g_new0(ModuleEntry, 1);
    e->init = fn;
    e->type = type;
    return e;
}

} // namespace

void register_module_init(void (*fn)(void), module_init_type type)
{
    ModuleEntry *e = new_entry(fn, type);
    ZTAILQ_INSERT_TAIL(find_type(type), e, node);
}

void register_dso_module_init(void (*fn)(void), module_init_type type)
{
    init_lists();
    ModuleEntry *e = new_entry(fn, type);
    ZTAILQ_INSERT_TAIL(&dso_init_list, e, node);
}

void module_call_init(module_init_type type)
{
    ModuleTypeList *l = find_type(type);
    if (modules_init_done[type]) {
        return;
    }
    ModuleEntry *e;
    ZTAILQ_FOREACH(e, l, node) {
        e->init();
    }
    modules_init_done[type] = true;
}

int module_load(const char *, const char *, Error **) { return 2; }
int module_load_zom(const char *, Error **) { return 2; }
void module_load_zom_all(void) {}
void module_allow_arch(const char *) {}
void zuvo_load_module_for_opts(const char *) {}
void module_init_info(const ModuleInfo *) {}
