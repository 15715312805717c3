// The run-time side of the plug-in layer: the per-event callback lists and
// their runners, the event mask copied to every vCPU, vCPU start and end,
// the scoreboards and the callback records compiled into translated code.
// Runners walk the lists without the registry lock; removed records are
// freed after a grace period.  Runners called from inside the execution
// loop (discontinuities, slow-path memory accesses) rely on its read
// section, the others take their own.
#include "plugins/plugin-core.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/cpu-work.h"
#include "exec/cpu-common.h"
#include "exec/mmu-helpers.h"
#include "hw/core/cpu.h"
#include "system/runstate.h"
#include "tcg/helper-info.h"
#include "util/atomic.h"
#include "util/rcu_queue.h"

struct zuvo_plugin_state plugin;

// ---- Published register-access level --------------------------------------------------

static void plugin_set_cb_flags(CPUState *cpu, int flags)
{
    assert(cpu && "cpu");
    cpu_neg(cpu)->plugin_cb_flags = flags;
}

// ---- Event mask -----------------------------------------------------------------------

static uintptr_t event_bit(enum zuvo_plugin_event ev)
{
    return (uintptr_t)1 << ev;
}

static void plugin_cpu_update__async(CPUState *cpu, run_on_cpu_data data)
{
    cpu->plugin_state->event_mask = data.host_ulong;
    tcg_flush_jmp_cache(cpu);
}

static void plugin_cpu_update__locked(gpointer k, gpointer, gpointer)
{
    CPUState *cpu = container_of(static_cast<int *>(k), CPUState, cpu_index);
    run_on_cpu_data mask = {};
    mask.host_ulong = plugin.mask;
    async_run_on_cpu(cpu, plugin_cpu_update__async, mask);
}

static void plugin_update_all_cpus__locked(void)
{
    g_hash_table_foreach(plugin.cpu_ht, plugin_cpu_update__locked, nullptr);
}

// ---- Registration -----------------------------------------------------------------------

void plugin_unregister_cb__locked(struct zuvo_plugin_ctx *ctx, enum zuvo_plugin_event ev)
{
    struct zuvo_plugin_cb *cb = ctx->callbacks[ev];
    if (!cb) {
        return;
    }
    ZLIST_REMOVE_RCU(cb, entry);
    g_free_rcu(cb, rcu);
    ctx->callbacks[ev] = nullptr;
    if (ZLIST_EMPTY(&plugin.cb_lists[ev])) {
        plugin.mask &= ~event_bit(ev);
        plugin_update_all_cpus__locked();
    }
}

void do_plugin_register_cb(zuvo_plugin_id_t id, enum zuvo_plugin_event ev, void *func, void *udata)
{
    ZUVO_LOCK_GUARD(&plugin.lock);
    struct zuvo_plugin_ctx *ctx = plugin_id_to_ctx_locked(id);
    if (!ctx || ctx->uninstalling) {
        return;
    }
    if (!func) {
        plugin_unregister_cb__locked(ctx, ev);
        return;
    }
    struct zuvo_plugin_cb *cb = ctx->callbacks[ev];
    if (cb) {
        zatomic_set(&cb->udata, udata);
        zatomic_set(&cb->f.generic, func);
        return;
    }
    cb = new (g_new0(struct zuvo_plugin_cb, 1)) zuvo_plugin_cb;
    cb->ctx = ctx;
    cb->f.generic = func;
    cb->udata = udata;
    ctx->callbacks[ev] = cb;
    ZLIST_INSERT_HEAD_RCU(&plugin.cb_lists[ev], cb, entry);
    if (!(plugin.mask & event_bit(ev))) {
        plugin.mask |= event_bit(ev);
        plugin_update_all_cpus__locked();
    }
}

void plugin_register_cb(zuvo_plugin_id_t id, enum zuvo_plugin_event ev, void *func)
{
    do_plugin_register_cb(id, ev, func, nullptr);
}

void plugin_register_cb_udata(zuvo_plugin_id_t id, enum zuvo_plugin_event ev, void *func,
                              void *udata)
{
    do_plugin_register_cb(id, ev, func, udata);
}

// ---- vCPU start and end ---------------------------------------------------------------

CPUPluginState *zuvo_plugin_create_vcpu_state(void)
{
    return new (g_new0(CPUPluginState, 1)) CPUPluginState;
}

static void plugin_vcpu_cb__simple(CPUState *cpu, enum zuvo_plugin_event ev)
{
    struct zuvo_plugin_cb *cb, *next;
    rcu_read_lock();
    ZLIST_FOREACH_SAFE_RCU(cb, &plugin.cb_lists[ev], entry, next)
    {
        auto f = zatomic_read(&cb->f.vcpu_udata);
        f(cpu->cpu_index, zatomic_read(&cb->udata));
    }
    rcu_read_unlock();
}

static void plugin_vcpu_init_callbacks(CPUState *cpu)
{
    plugin_set_cb_flags(cpu, ZUVO_PLUGIN_CB_RW_REGS);
    plugin_vcpu_cb__simple(cpu, ZUVO_PLUGIN_EV_VCPU_INIT);
    plugin_set_cb_flags(cpu, 0);
}

// Resizes every scoreboard to SIZE slots; no vCPU runs translated code,
// which holds the arrays' old addresses and is discarded.
static void plugin_grow_scoreboards__safe(CPUState *cpu, run_on_cpu_data data)
{
    size_t size = data.host_ulong;
    zuvo_rec_mutex_lock(&plugin.lock);
    if (plugin.scoreboard_alloc_size < size) {
        struct zuvo_plugin_scoreboard *score;
        ZLIST_FOREACH(score, &plugin.scoreboards, entry)
        {
            g_array_set_size(score->data, size);
        }
        plugin.scoreboard_alloc_size = size;
        tb_flush__exclusive_or_serial();
    }
    // Only now do the accessors reach this vCPU's slot: it exists.
    zatomic_set(&plugin.num_vcpus, MAX(plugin.num_vcpus, cpu->cpu_index + 1));
    zuvo_rec_mutex_unlock(&plugin.lock);
    plugin_vcpu_init_callbacks(cpu);
}

static void zuvo_plugin_vcpu_init__async(CPUState *cpu, run_on_cpu_data)
{
    assert(cpu->cpu_index != UNASSIGNED_CPU_INDEX);
    zuvo_rec_mutex_lock(&plugin.lock);
    plugin_cpu_update__locked(&cpu->cpu_index, nullptr, nullptr);
    bool added = g_hash_table_insert(plugin.cpu_ht, &cpu->cpu_index, &cpu->cpu_index);
    assert(added);

    size_t index = cpu->cpu_index, size = plugin.scoreboard_alloc_size;
    while (size <= index) {
        size *= 2;
    }
    bool move = size != plugin.scoreboard_alloc_size && !ZLIST_EMPTY(&plugin.scoreboards);
    if (!move) {
        // Without scoreboards to move the slot is there at once; with
        // them, the count of vCPUs grows with the arrays.
        plugin.scoreboard_alloc_size = size;
        zatomic_set(&plugin.num_vcpus, MAX(plugin.num_vcpus, cpu->cpu_index + 1));
    }
    zuvo_rec_mutex_unlock(&plugin.lock);
    if (move) {
        // The init callbacks follow the growth: they may use their slot.
        run_on_cpu_data d = {};
        d.host_ulong = size;
        async_safe_run_on_cpu(cpu, plugin_grow_scoreboards__safe, d);
        return;
    }
    plugin_vcpu_init_callbacks(cpu);
}

void zuvo_plugin_vcpu_init_hook(CPUState *cpu)
{
    async_run_on_cpu(cpu, zuvo_plugin_vcpu_init__async, RUN_ON_CPU_NULL);
}

void zuvo_plugin_vcpu_exit_hook(CPUState *cpu)
{
    // Raised before the vCPU leaves the CPU list.
    assert(cpu->cpu_index != UNASSIGNED_CPU_INDEX);
    {
        // A vCPU unrealized before its thread ran its start work was never
        // known here: no init callbacks ran for it, so no exit callbacks do.
        ZUVO_LOCK_GUARD(&plugin.lock);
        if (g_hash_table_lookup(plugin.cpu_ht, &cpu->cpu_index) != &cpu->cpu_index) {
            return;
        }
    }
    plugin_set_cb_flags(cpu, ZUVO_PLUGIN_CB_RW_REGS);
    plugin_vcpu_cb__simple(cpu, ZUVO_PLUGIN_EV_VCPU_EXIT);
    plugin_set_cb_flags(cpu, 0);
    ZUVO_LOCK_GUARD(&plugin.lock);
    bool removed = g_hash_table_remove(plugin.cpu_ht, &cpu->cpu_index);
    assert(removed);
}

// ---- Runners ----------------------------------------------------------------------------

static bool plugin_vcpu_known(CPUState *cpu)
{
    return cpu->cpu_index < zatomic_read(&plugin.num_vcpus);
}

// Walks the list of EV, publishing LEVEL around each callback; CALL makes
// the call from the record.
template <typename Call>
static void plugin_walk_each(CPUState *cpu, enum zuvo_plugin_event ev, int level, Call call)
{
    struct zuvo_plugin_cb *cb, *next;
    rcu_read_lock();
    ZLIST_FOREACH_SAFE_RCU(cb, &plugin.cb_lists[ev], entry, next)
    {
        plugin_set_cb_flags(cpu, level);
        call(cb);
        plugin_set_cb_flags(cpu, 0);
    }
    rcu_read_unlock();
}

void zuvo_plugin_tb_trans_cb(CPUState *cpu, struct zuvo_plugin_tb *tb)
{
    if (ZLIST_EMPTY_RCU(&plugin.cb_lists[ZUVO_PLUGIN_EV_VCPU_TB_TRANS])) {
        return;
    }
    plugin_walk_each(cpu, ZUVO_PLUGIN_EV_VCPU_TB_TRANS, ZUVO_PLUGIN_CB_RW_REGS,
                     [tb](struct zuvo_plugin_cb *cb) {
                         auto f = zatomic_read(&cb->f.vcpu_tb_trans);
                         f(tb, zatomic_read(&cb->udata));
                     });
}

static void plugin_vcpu_cb__idle_resume(CPUState *cpu, enum zuvo_plugin_event ev)
{
    if (!plugin_vcpu_known(cpu)) {
        return;
    }
    plugin_set_cb_flags(cpu, ZUVO_PLUGIN_CB_RW_REGS_PC);
    plugin_vcpu_cb__simple(cpu, ev);
    plugin_set_cb_flags(cpu, 0);
}

void zuvo_plugin_vcpu_idle_cb(CPUState *cpu)
{
    plugin_vcpu_cb__idle_resume(cpu, ZUVO_PLUGIN_EV_VCPU_IDLE);
}

void zuvo_plugin_vcpu_resume_cb(CPUState *cpu)
{
    plugin_vcpu_cb__idle_resume(cpu, ZUVO_PLUGIN_EV_VCPU_RESUME);
}

static void plugin_vcpu_cb__discon(CPUState *cpu, enum zuvo_plugin_event ev,
                                   enum zuvo_plugin_discon_type type, uint64_t from)
{
    if (!plugin_vcpu_known(cpu) || ZLIST_EMPTY_RCU(&plugin.cb_lists[ev])) {
        return;
    }
    uint64_t to = cpu->cc->get_pc(cpu);
    plugin_set_cb_flags(cpu, ZUVO_PLUGIN_CB_RW_REGS_PC);
    struct zuvo_plugin_cb *cb, *next;
    ZLIST_FOREACH_SAFE_RCU(cb, &plugin.cb_lists[ev], entry, next)
    {
        auto f = zatomic_read(&cb->f.vcpu_discon);
        f(cpu->cpu_index, type, from, to, zatomic_read(&cb->udata));
    }
    plugin_set_cb_flags(cpu, 0);
}

void zuvo_plugin_vcpu_interrupt_cb(CPUState *cpu, uint64_t from)
{
    plugin_vcpu_cb__discon(cpu, ZUVO_PLUGIN_EV_VCPU_INTERRUPT, ZUVO_PLUGIN_DISCON_INTERRUPT, from);
}

void zuvo_plugin_vcpu_exception_cb(CPUState *cpu, uint64_t from)
{
    plugin_vcpu_cb__discon(cpu, ZUVO_PLUGIN_EV_VCPU_EXCEPTION, ZUVO_PLUGIN_DISCON_EXCEPTION, from);
}

void zuvo_plugin_vcpu_hostcall_cb(CPUState *cpu, uint64_t from)
{
    plugin_vcpu_cb__discon(cpu, ZUVO_PLUGIN_EV_VCPU_HOSTCALL, ZUVO_PLUGIN_DISCON_HOSTCALL, from);
}

static bool plugin_vcpu_wants(CPUState *cpu, enum zuvo_plugin_event ev)
{
    return cpu->plugin_state->event_mask & event_bit(ev);
}

// Arguments of a guest whose long is 32 bits wide reach the callbacks
// zero-extended from their low halves.
static uint64_t syscall_arg(uint64_t a)
{
    return (uint32_t)a;
}

void zuvo_plugin_vcpu_syscall(CPUState *cpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    const auto ev = ZUVO_PLUGIN_EV_VCPU_SYSCALL;
    if (!plugin_vcpu_wants(cpu, ev)) {
        return;
    }
    plugin_walk_each(cpu, ev, ZUVO_PLUGIN_CB_RW_REGS_PC, [&](struct zuvo_plugin_cb *cb) {
        auto f = zatomic_read(&cb->f.vcpu_syscall);
        f(cpu->cpu_index, num, syscall_arg(a1), syscall_arg(a2), syscall_arg(a3), syscall_arg(a4),
          syscall_arg(a5), syscall_arg(a6), syscall_arg(a7), syscall_arg(a8),
          zatomic_read(&cb->udata));
    });
}

void zuvo_plugin_vcpu_syscall_ret(CPUState *cpu, int64_t num, int64_t ret)
{
    const auto ev = ZUVO_PLUGIN_EV_VCPU_SYSCALL_RET;
    if (!plugin_vcpu_wants(cpu, ev)) {
        return;
    }
    plugin_walk_each(cpu, ev, ZUVO_PLUGIN_CB_RW_REGS_PC, [&](struct zuvo_plugin_cb *cb) {
        auto f = zatomic_read(&cb->f.vcpu_syscall_ret);
        f(cpu->cpu_index, num, ret, zatomic_read(&cb->udata));
    });
}

bool zuvo_plugin_vcpu_syscall_filter(CPUState *cpu, int64_t num, uint64_t a1, uint64_t a2,
                                     uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                     uint64_t a7, uint64_t a8, int64_t *sysret)
{
    const auto ev = ZUVO_PLUGIN_EV_VCPU_SYSCALL_FILTER;
    if (!plugin_vcpu_wants(cpu, ev)) {
        return false;
    }
    bool filtered = false;
    struct zuvo_plugin_cb *cb, *next;
    plugin_set_cb_flags(cpu, ZUVO_PLUGIN_CB_RW_REGS_PC);
    rcu_read_lock();
    ZLIST_FOREACH_SAFE_RCU(cb, &plugin.cb_lists[ev], entry, next)
    {
        if (zatomic_read(&cb->f.vcpu_syscall_filter)(
                cpu->cpu_index, num, syscall_arg(a1), syscall_arg(a2), syscall_arg(a3),
                syscall_arg(a4), syscall_arg(a5), syscall_arg(a6), syscall_arg(a7), syscall_arg(a8),
                sysret, zatomic_read(&cb->udata))) {
            filtered = true;
            break;
        }
    }
    rcu_read_unlock();
    plugin_set_cb_flags(cpu, 0);
    return filtered;
}

static void plugin_cb__udata(enum zuvo_plugin_event ev)
{
    struct zuvo_plugin_cb *cb, *next;
    rcu_read_lock();
    ZLIST_FOREACH_SAFE_RCU(cb, &plugin.cb_lists[ev], entry, next)
    {
        auto f = zatomic_read(&cb->f.udata);
        f(zatomic_read(&cb->udata));
    }
    rcu_read_unlock();
}

static bool free_dyn_cb_arr(void *p, uint32_t, void *)
{
    g_array_free(static_cast<GArray *>(p), TRUE);
    return true;
}

void zuvo_plugin_flush_cb(void)
{
    zht_iter_remove(&plugin.dyn_cb_arr_ht, free_dyn_cb_arr, nullptr);
    zht_reset(&plugin.dyn_cb_arr_ht);
    plugin_cb__udata(ZUVO_PLUGIN_EV_FLUSH);
}

void zuvo_plugin_atexit_cb(void)
{
    plugin_cb__udata(ZUVO_PLUGIN_EV_ATEXIT);
}

// ---- Slow-path memory callbacks and inline operations -----------------------------------

void exec_inline_op(enum plugin_dyn_cb_type type, struct zuvo_plugin_inline_cb *cb, int cpu_index)
{
    uint64_t *ptr = plugin_u64_address(cb->entry, cpu_index);
    switch (type) {
    case PLUGIN_CB_INLINE_ADD_U64:
        // Only this vCPU writes its slot; readers on other threads see it whole.
        zatomic_set(ptr, zatomic_read(ptr) + cb->imm);
        break;
    case PLUGIN_CB_INLINE_STORE_U64:
        zatomic_set(ptr, cb->imm);
        break;
    default:
        fprintf(stderr, "exec_inline_op: unknown inline operation type %d\n", (int)type);
        abort();
    }
}

void zuvo_plugin_vcpu_mem_cb(CPUState *cpu, uint64_t vaddr, uint64_t value_low, uint64_t value_high,
                             MemOpIdx oi, int rw)
{
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    GArray *arr = static_cast<GArray *>(neg->plugin_mem_cbs);
    if (!arr) {
        return;
    }
    neg->plugin_mem_value_low = value_low;
    neg->plugin_mem_value_high = value_high;
    for (guint i = 0; i < arr->len; i++) {
        struct zuvo_plugin_dyn_cb *cb = &g_array_index(arr, struct zuvo_plugin_dyn_cb, i);
        switch (cb->type) {
        case PLUGIN_CB_MEM_REGULAR:
            if (rw & cb->regular.rw) {
                plugin_set_cb_flags(cpu, tcg_call_to_zuvo_plugin_cb_flags(cb->regular.info->flags));
                cb->regular.f.vcpu_mem(cpu->cpu_index, oi | ((uint32_t)rw << 16), vaddr,
                                       cb->regular.userp);
                plugin_set_cb_flags(cpu, 0);
            }
            break;
        case PLUGIN_CB_INLINE_ADD_U64:
        case PLUGIN_CB_INLINE_STORE_U64:
            if (rw & cb->inline_insn.rw) {
                exec_inline_op(cb->type, &cb->inline_insn, cpu->cpu_index);
            }
            break;
        default:
            fprintf(stderr, "zuvo_plugin_vcpu_mem_cb: unknown callback type %d\n", (int)cb->type);
            abort();
        }
    }
}

// ---- Records for translated code --------------------------------------------------------

enum zuvo_plugin_cb_flags tcg_call_to_zuvo_plugin_cb_flags(int flags)
{
    if (flags & TCG_CALL_NO_RWG) {
        return ZUVO_PLUGIN_CB_NO_REGS;
    }
    if (flags & TCG_CALL_NO_WG) {
        return ZUVO_PLUGIN_CB_R_REGS;
    }
    return ZUVO_PLUGIN_CB_RW_REGS_PC;
}

// No result; vCPU index (u32) and user data, or vCPU index, meminfo (u32),
// address (u64) and user data.
static constexpr uint32_t plugin_cb_typemask =
    tcg_typemask(dh_typecode_void, dh_typecode_i32, dh_typecode_ptr);
static constexpr uint32_t plugin_mem_cb_typemask = tcg_typemask(
    dh_typecode_void, dh_typecode_i32, dh_typecode_i32, dh_typecode_i64, dh_typecode_ptr);

// Call flags by the level of the callback: NO_REGS reads no guest global,
// R_REGS writes none, the others may do both.
static constexpr uint8_t plugin_cb_call_flags[4] = {TCG_CALL_NO_RWG, TCG_CALL_NO_WG, 0, 0};

#define PLUGIN_CB_INFO(NAME, MASK, LEVEL)                                                          \
    {                                                                                              \
        .func = nullptr, .name = NAME, .init = 0, .typemask = MASK,                                \
        .flags = plugin_cb_call_flags[LEVEL], .nr_in = 0, .nr_out = 0, .out_kind = 0, .in = {}     \
    }
#define PLUGIN_CB_INFO_TABLE(NAME, MASK)                                                           \
    {                                                                                              \
        PLUGIN_CB_INFO(NAME, MASK, 0), PLUGIN_CB_INFO(NAME, MASK, 1),                              \
            PLUGIN_CB_INFO(NAME, MASK, 2), PLUGIN_CB_INFO(NAME, MASK, 3)                           \
    }

TCGHelperInfo plugin_cb_info[4] = PLUGIN_CB_INFO_TABLE("plugin(cb)", plugin_cb_typemask);
TCGHelperInfo plugin_cond_cb_info[4] = PLUGIN_CB_INFO_TABLE("plugin(cond_cb)", plugin_cb_typemask);
TCGHelperInfo plugin_mem_cb_info[4] =
    PLUGIN_CB_INFO_TABLE("plugin(mem_cb)", plugin_mem_cb_typemask);

static struct zuvo_plugin_dyn_cb *plugin_get_dyn_cb(GArray **arr)
{
    if (!*arr) {
        *arr = g_array_sized_new(FALSE, TRUE, sizeof(struct zuvo_plugin_dyn_cb), 1);
    }
    g_array_set_size(*arr, (*arr)->len + 1);
    return &g_array_index(*arr, struct zuvo_plugin_dyn_cb, (*arr)->len - 1);
}

static void assert_cb_flags(enum zuvo_plugin_cb_flags flags)
{
    assert((unsigned)flags < 4 && "flags < 4");
}

void plugin_register_dyn_cb__udata(GArray **arr, zuvo_plugin_vcpu_udata_cb_t cb,
                                   enum zuvo_plugin_cb_flags flags, void *udata)
{
    assert_cb_flags(flags);
    struct zuvo_plugin_dyn_cb *dyn = plugin_get_dyn_cb(arr);
    dyn->type = PLUGIN_CB_REGULAR;
    dyn->regular.f.vcpu_udata = cb;
    dyn->regular.info = &plugin_cb_info[flags];
    dyn->regular.userp = udata;
}

void plugin_register_dyn_cond_cb__udata(GArray **arr, zuvo_plugin_vcpu_udata_cb_t cb,
                                        enum zuvo_plugin_cb_flags flags, enum zuvo_plugin_cond cond,
                                        zuvo_plugin_u64 entry, uint64_t imm, void *udata)
{
    assert_cb_flags(flags);
    struct zuvo_plugin_dyn_cb *dyn = plugin_get_dyn_cb(arr);
    dyn->type = PLUGIN_CB_COND;
    dyn->cond.f.vcpu_udata = cb;
    dyn->cond.info = &plugin_cond_cb_info[flags];
    dyn->cond.userp = udata;
    dyn->cond.entry = entry;
    dyn->cond.cond = cond;
    dyn->cond.imm = imm;
}

void plugin_register_inline_op_on_entry(GArray **arr, enum zuvo_plugin_mem_rw rw,
                                        enum zuvo_plugin_op op, zuvo_plugin_u64 entry, uint64_t imm)
{
    enum plugin_dyn_cb_type type;
    switch (op) {
    case ZUVO_PLUGIN_INLINE_ADD_U64:
        type = PLUGIN_CB_INLINE_ADD_U64;
        break;
    case ZUVO_PLUGIN_INLINE_STORE_U64:
        type = PLUGIN_CB_INLINE_STORE_U64;
        break;
    default:
        fprintf(stderr, "plugin_register_inline_op_on_entry: unknown inline op %d\n", (int)op);
        abort();
    }
    struct zuvo_plugin_dyn_cb *dyn = plugin_get_dyn_cb(arr);
    dyn->type = type;
    dyn->inline_insn.entry = entry;
    dyn->inline_insn.imm = imm;
    dyn->inline_insn.rw = rw;
}

void plugin_register_vcpu_mem_cb(GArray **arr, void *cb, enum zuvo_plugin_cb_flags flags,
                                 enum zuvo_plugin_mem_rw rw, void *udata)
{
    assert_cb_flags(flags);
    struct zuvo_plugin_dyn_cb *dyn = plugin_get_dyn_cb(arr);
    dyn->type = PLUGIN_CB_MEM_REGULAR;
    dyn->regular.f.generic = cb;
    dyn->regular.info = &plugin_mem_cb_info[flags];
    dyn->regular.userp = udata;
    dyn->regular.rw = rw;
}

// ---- Scoreboards ----------------------------------------------------------------------

struct zuvo_plugin_scoreboard *plugin_scoreboard_new(size_t element_size)
{
    auto *score = new (g_new0(struct zuvo_plugin_scoreboard, 1)) zuvo_plugin_scoreboard;
    score->data = g_array_new(FALSE, TRUE, element_size);
    score->element_size = element_size;
    ZUVO_LOCK_GUARD(&plugin.lock);
    g_array_set_size(score->data, plugin.scoreboard_alloc_size);
    ZLIST_INSERT_HEAD(&plugin.scoreboards, score, entry);
    return score;
}

static void plugin_scoreboard_destroy(CPUState *, run_on_cpu_data data)
{
    auto *score = static_cast<struct zuvo_plugin_scoreboard *>(data.host_ptr);
    g_array_free(score->data, TRUE);
    g_free(score);
}

void plugin_scoreboard_free(struct zuvo_plugin_scoreboard *score)
{
    {
        ZUVO_LOCK_GUARD(&plugin.lock);
        ZLIST_REMOVE(score, entry);
    }
    // Inline operations of cached blocks write to the array: it goes once
    // that code is discarded.
    plugin_run_after_flush(plugin_scoreboard_destroy, RUN_ON_CPU_HOST_PTR(score));
}

struct plugin_after_flush {
    run_on_cpu_func func = nullptr;
    run_on_cpu_data data = {};
};

static void plugin_flush_and_run__safe(CPUState *cpu, run_on_cpu_data d)
{
    auto *after = static_cast<plugin_after_flush *>(d.host_ptr);
    tb_flush__exclusive_or_serial();
    after->func(cpu, after->data);
    delete after;
}

void plugin_run_after_flush(run_on_cpu_func func, run_on_cpu_data data)
{
    CPUState *cpu = current_cpu ? current_cpu : cpus_queue_first();
    if (!cpu || !tcg_allowed) {
        func(nullptr, data);
        return;
    }
    if (current_cpu || runstate_is_running()) {
        auto *after = new plugin_after_flush{func, data};
        async_safe_run_on_cpu(cpu, plugin_flush_and_run__safe, RUN_ON_CPU_HOST_PTR(after));
        return;
    }
    tb_flush__exclusive_or_serial();
    func(cpu, data);
}

// ---- Start-up -------------------------------------------------------------------------

static bool plugin_dyn_cb_arr_cmp(const void *a, const void *b)
{
    return a == b;
}

__attribute__((constructor)) static void plugin_init(void)
{
    for (auto &list : plugin.cb_lists) {
        ZLIST_INIT(&list);
    }
    zuvo_rec_mutex_init(&plugin.lock);
    plugin.id_ht = g_hash_table_new(g_int64_hash, g_int64_equal);
    plugin.cpu_ht = g_hash_table_new(g_int_hash, g_int_equal);
    ZLIST_INIT(&plugin.scoreboards);
    plugin.scoreboard_alloc_size = 16;
    ZTAILQ_INIT(&plugin.ctxs);
    zht_init(&plugin.dyn_cb_arr_ht, plugin_dyn_cb_arr_cmp, 16, ZHT_MODE_AUTO_GROW);
    atexit(zuvo_plugin_atexit_cb);
}
