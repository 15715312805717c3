// Start-up registration of initialisation functions, run kind by kind.
#pragma once

#include "util/osdep.h"

// Kinds run from 0 to 7, so MODULE_INIT_MAX is their count and not a kind to register under. A new
// kind needs a value below it.
typedef enum {
    MODULE_INIT_MIGRATION = 0,
    MODULE_INIT_BLOCK = 1,
    MODULE_INIT_OPTS = 2,
    MODULE_INIT_TARGET_INFO = 3,
    MODULE_INIT_ZOM = 4,
    MODULE_INIT_TRACE = 5,
    MODULE_INIT_RESERVED6 = 6,
    MODULE_INIT_RESERVED7 = 7,
    MODULE_INIT_MAX = 8,
} module_init_type;

// module_init calls this from constructors, which run before main at start-up, so it cannot depend
// on anything main sets up.
void register_module_init(void (*fn)(void), module_init_type type);
void register_dso_module_init(void (*fn)(void), module_init_type type);
void module_call_init(module_init_type type);

// Queue FUNCTION under KIND from a start-up constructor.
#define module_init(function, kind)                                                \
    static void __attribute__((constructor)) glue(do_zuvo_init_, function)(void)   \
    {                                                                              \
        register_module_init(function, kind);                                      \
    }

// Each wrapper fixes the kind: type_init(foo) defines a static constructor do_zuvo_init_foo that
// registers foo under MODULE_INIT_ZOM. The argument is pasted into that name, so it must be a
// plain identifier, and using the same function twice in one source file would define the
// constructor twice.
#define block_init(function) module_init(function, MODULE_INIT_BLOCK)
#define opts_init(function) module_init(function, MODULE_INIT_OPTS)
#define type_init(function) module_init(function, MODULE_INIT_ZOM)
#define trace_init(function) module_init(function, MODULE_INIT_TRACE)
#define migration_init(function) module_init(function, MODULE_INIT_MIGRATION)
#define target_info_init(function) module_init(function, MODULE_INIT_TARGET_INFO)

typedef struct Error Error;
typedef struct ModuleInfo ModuleInfo;

// This build has no loadable modules: these load nothing.
int module_load(const char *prefix, const char *name, Error **errp);
int module_load_zom(const char *type, Error **errp);
void module_load_zom_all(void);
void module_allow_arch(const char *arch);
void zuvo_load_module_for_opts(const char *group);
void module_init_info(const ModuleInfo *info);
