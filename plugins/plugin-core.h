// The plug-in layer's own records: the registry of loaded plug-ins with
// its event lists, the per-plug-in contexts, the scoreboards and the
// callback records compiled into translated code.  Shared by the loader,
// the core and the exported functions (and their tests).
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/zht.h"
#include "util/lockable.h"
#include "accel/tcg/cpu-work.h"
#include "plugins/plugin.h"
#include "plugins/zuvo-plugin.h"

#include <gmodule.h>
#include <new>

typedef struct TCGHelperInfo TCGHelperInfo;
typedef struct Error Error;

enum zuvo_plugin_event {
    ZUVO_PLUGIN_EV_VCPU_INIT = 0,
    ZUVO_PLUGIN_EV_VCPU_EXIT = 1,
    ZUVO_PLUGIN_EV_VCPU_TB_TRANS = 2,
    ZUVO_PLUGIN_EV_VCPU_IDLE = 3,
    ZUVO_PLUGIN_EV_VCPU_RESUME = 4,
    ZUVO_PLUGIN_EV_VCPU_SYSCALL = 5,
    ZUVO_PLUGIN_EV_VCPU_SYSCALL_RET = 6,
    ZUVO_PLUGIN_EV_FLUSH = 7,
    ZUVO_PLUGIN_EV_ATEXIT = 8,
    ZUVO_PLUGIN_EV_VCPU_INTERRUPT = 9,
    ZUVO_PLUGIN_EV_VCPU_EXCEPTION = 10,
    ZUVO_PLUGIN_EV_VCPU_HOSTCALL = 11,
    ZUVO_PLUGIN_EV_VCPU_SYSCALL_FILTER = 12,
    ZUVO_PLUGIN_EV_MAX = 13,
};

union zuvo_plugin_cb_sig {
    zuvo_plugin_udata_cb_t udata;
    zuvo_plugin_vcpu_udata_cb_t vcpu_udata;
    zuvo_plugin_vcpu_discon_cb_t vcpu_discon;
    zuvo_plugin_vcpu_tb_trans_cb_t vcpu_tb_trans;
    zuvo_plugin_vcpu_mem_cb_t vcpu_mem;
    zuvo_plugin_vcpu_syscall_cb_t vcpu_syscall;
    zuvo_plugin_vcpu_syscall_ret_cb_t vcpu_syscall_ret;
    zuvo_plugin_vcpu_syscall_filter_cb_t vcpu_syscall_filter;
    void *generic;
};

struct zuvo_plugin_ctx;

// One registered event callback.  Runners walk the lists without the
// registry lock, so a removed record is freed after a grace period.
struct zuvo_plugin_cb {
    struct rcu_head rcu = {};
    struct zuvo_plugin_ctx *ctx = nullptr;
    union zuvo_plugin_cb_sig f = {};
    void *udata = nullptr;
    ZLIST_ENTRY(zuvo_plugin_cb) entry = {};
};

// One plug-in named on the command line.
struct zuvo_plugin_desc {
    char *path = nullptr;
    char **argv = nullptr;
    ZTAILQ_ENTRY(zuvo_plugin_desc) entry = {};
    int argc = 0;
};

ZTAILQ_HEAD(ZuvoPluginList, zuvo_plugin_desc);

struct zuvo_plugin_parse_arg {
    ZuvoPluginList *head = nullptr;
    struct zuvo_plugin_desc *curr = nullptr;
};

struct zuvo_plugin_reset_data;

// One loaded plug-in.
struct zuvo_plugin_ctx {
    // Freed after a grace period, once the library is closed.
    struct rcu_head rcu = {};
    GModule *handle = nullptr;
    zuvo_plugin_id_t id = 0;
    struct zuvo_plugin_cb *callbacks[ZUVO_PLUGIN_EV_MAX] = {};
    ZTAILQ_ENTRY(zuvo_plugin_ctx) entry = {};
    struct zuvo_plugin_desc *desc = nullptr;
    bool installing = false;
    bool uninstalling = false;
    bool resetting = false;
    // Resets and the uninstall requested and not yet completed, oldest
    // first: they complete in this order, whichever thread gets there.
    GQueue pending = G_QUEUE_INIT;
};

static_assert(std::is_standard_layout_v<zuvo_plugin_ctx>);

struct zuvo_plugin_reset_data {
    // Names the request to the work item that completes it: the record's
    // address may belong to a newer request by the time that item runs.
    uint64_t serial = 0;
    struct zuvo_plugin_ctx *ctx = nullptr;
    zuvo_plugin_udata_cb_t cb = nullptr;
    void *userdata = nullptr;
    bool reset = false;
};

struct zuvo_plugin_scoreboard {
    GArray *data = nullptr;
    // The array's element size, kept here so that the per-call accessors
    // need no library call.
    size_t element_size = 0;
    ZLIST_ENTRY(zuvo_plugin_scoreboard) entry = {};
};

// The process-wide registry.
struct zuvo_plugin_state {
    ZTAILQ_HEAD(, zuvo_plugin_ctx) ctxs = {};
    ZLIST_HEAD(, zuvo_plugin_cb) cb_lists[ZUVO_PLUGIN_EV_MAX] = {};
    GHashTable *id_ht = nullptr;
    GHashTable *cpu_ht = nullptr;
    ZLIST_HEAD(, zuvo_plugin_scoreboard) scoreboards = {};
    size_t scoreboard_alloc_size = 0;
    uintptr_t mask = 0;
    ZuvoRecMutex lock = {};
    struct zht dyn_cb_arr_ht = {};
    int num_vcpus = 0;
};

extern struct zuvo_plugin_state plugin;

// ---- Callbacks compiled into translated code ----------------------------------------------

enum plugin_dyn_cb_type {
    PLUGIN_CB_REGULAR = 0,
    PLUGIN_CB_COND = 1,
    PLUGIN_CB_MEM_REGULAR = 2,
    PLUGIN_CB_INLINE_ADD_U64 = 3,
    PLUGIN_CB_INLINE_STORE_U64 = 4,
};

struct zuvo_plugin_regular_cb {
    union zuvo_plugin_cb_sig f;
    TCGHelperInfo *info;
    void *userp;
    enum zuvo_plugin_mem_rw rw;
};

struct zuvo_plugin_conditional_cb {
    union zuvo_plugin_cb_sig f;
    TCGHelperInfo *info;
    void *userp;
    zuvo_plugin_u64 entry;
    enum zuvo_plugin_cond cond;
    uint64_t imm;
};

struct zuvo_plugin_inline_cb {
    zuvo_plugin_u64 entry;
    uint64_t imm;
    enum zuvo_plugin_mem_rw rw;
};

struct zuvo_plugin_dyn_cb {
    enum plugin_dyn_cb_type type;
    union {
        struct zuvo_plugin_regular_cb regular;
        struct zuvo_plugin_conditional_cb cond;
        struct zuvo_plugin_inline_cb inline_insn;
    };
};
static_assert(sizeof(struct zuvo_plugin_dyn_cb) == 64);

// ---- Loader and registry ------------------------------------------------------------------

int plugin_add(void *opaque, const char *name, const char *value, Error **errp);
void zuvo_plugin_fillin_mode_info(zuvo_info_t *info);
// Frees a description that is on no list.
void plugin_desc_free(struct zuvo_plugin_desc *desc);
void plugin_reset_uninstall(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata,
                            bool reset);
// The context of ID, or null (with a warning, once) when no plug-in has it.
struct zuvo_plugin_ctx *plugin_id_to_ctx_locked(zuvo_plugin_id_t id);
void zuvo_plugin_add_dyn_cb_arr(GArray *arr);

// ---- Core ---------------------------------------------------------------------------------

void do_plugin_register_cb(zuvo_plugin_id_t id, enum zuvo_plugin_event ev, void *func, void *udata);
void plugin_register_cb(zuvo_plugin_id_t id, enum zuvo_plugin_event ev, void *func);
void plugin_register_cb_udata(zuvo_plugin_id_t id, enum zuvo_plugin_event ev, void *func,
                              void *udata);
void plugin_unregister_cb__locked(struct zuvo_plugin_ctx *ctx, enum zuvo_plugin_event ev);

void plugin_register_dyn_cb__udata(GArray **arr, zuvo_plugin_vcpu_udata_cb_t cb,
                                   enum zuvo_plugin_cb_flags flags, void *udata);
void plugin_register_dyn_cond_cb__udata(GArray **arr, zuvo_plugin_vcpu_udata_cb_t cb,
                                        enum zuvo_plugin_cb_flags flags, enum zuvo_plugin_cond cond,
                                        zuvo_plugin_u64 entry, uint64_t imm, void *udata);
void plugin_register_inline_op_on_entry(GArray **arr, enum zuvo_plugin_mem_rw rw,
                                        enum zuvo_plugin_op op, zuvo_plugin_u64 entry,
                                        uint64_t imm);
void plugin_register_vcpu_mem_cb(GArray **arr, void *cb, enum zuvo_plugin_cb_flags flags,
                                 enum zuvo_plugin_mem_rw rw, void *udata);
enum zuvo_plugin_cb_flags tcg_call_to_zuvo_plugin_cb_flags(int flags);
void exec_inline_op(enum plugin_dyn_cb_type type, struct zuvo_plugin_inline_cb *cb, int cpu_index);

// The process-exit runner, registered with atexit at start-up.
void zuvo_plugin_atexit_cb(void);

// Runs FUNC once no translated code made before the call remains: as safe
// work after discarding all code while vCPUs may run (on the calling vCPU,
// else the first), at once after discarding it while the machine is
// stopped, and at once when there is no vCPU.  CPU is null in the last case.
void plugin_run_after_flush(run_on_cpu_func func, run_on_cpu_data data);

// Both run on every counting callback: kept inline.
static inline int plugin_num_vcpus(void)
{
    return zatomic_read(&plugin.num_vcpus);
}

// The field ENTRY of vCPU CPU_INDEX's element; the index is not checked.
static inline uint64_t *plugin_u64_address(zuvo_plugin_u64 entry, unsigned int cpu_index)
{
    char *base = entry.score->data->data + (size_t)cpu_index * entry.score->element_size;
    return reinterpret_cast<uint64_t *>(base + entry.offset);
}
struct zuvo_plugin_scoreboard *plugin_scoreboard_new(size_t element_size);
void plugin_scoreboard_free(struct zuvo_plugin_scoreboard *score);

// The call descriptors of compiled callbacks, indexed by zuvo_plugin_cb_flags.
extern TCGHelperInfo plugin_cb_info[4], plugin_cond_cb_info[4], plugin_mem_cb_info[4];
