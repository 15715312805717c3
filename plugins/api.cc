// The functions exported to plug-ins (the names of plugins/exports.txt):
// plug-in life and event registration, scoreboards and their 64-bit
// fields, and the queries that need no translated code.
#include "plugins/plugin-core.h"
#include "hw/core/cpu.h"
#include "util/atomic.h"
#include "util/lockable.h"
#include "util/log.h"
#include "zapi/util.h"

// ---- Plug-in life and event registration ------------------------------------------------

void zuvo_plugin_uninstall(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata)
{
    plugin_reset_uninstall(id, cb, userdata, false);
}

void zuvo_plugin_reset(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata)
{
    plugin_reset_uninstall(id, cb, userdata, true);
}

void zuvo_plugin_register_vcpu_init_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb,
                                       void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_INIT, (void *)cb, userdata);
}

void zuvo_plugin_register_vcpu_exit_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb,
                                       void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_EXIT, (void *)cb, userdata);
}

void zuvo_plugin_register_vcpu_idle_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb,
                                       void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_IDLE, (void *)cb, userdata);
}

void zuvo_plugin_register_vcpu_resume_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb,
                                         void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_RESUME, (void *)cb, userdata);
}

void zuvo_plugin_register_vcpu_tb_trans_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_tb_trans_cb_t cb,
                                           void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_TB_TRANS, (void *)cb, userdata);
}

void zuvo_plugin_register_vcpu_discon_cb(zuvo_plugin_id_t id, enum zuvo_plugin_discon_type type,
                                         zuvo_plugin_vcpu_discon_cb_t cb, void *userdata)
{
    if (type & ZUVO_PLUGIN_DISCON_INTERRUPT) {
        plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_INTERRUPT, (void *)cb, userdata);
    }
    if (type & ZUVO_PLUGIN_DISCON_EXCEPTION) {
        plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_EXCEPTION, (void *)cb, userdata);
    }
    if (type & ZUVO_PLUGIN_DISCON_HOSTCALL) {
        plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_HOSTCALL, (void *)cb, userdata);
    }
}

void zuvo_plugin_register_vcpu_syscall_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_syscall_cb_t cb,
                                          void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_SYSCALL, (void *)cb, userdata);
}

void zuvo_plugin_register_vcpu_syscall_ret_cb(zuvo_plugin_id_t id,
                                              zuvo_plugin_vcpu_syscall_ret_cb_t cb, void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_SYSCALL_RET, (void *)cb, userdata);
}

void zuvo_plugin_register_vcpu_syscall_filter_cb(zuvo_plugin_id_t id,
                                                 zuvo_plugin_vcpu_syscall_filter_cb_t cb,
                                                 void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_VCPU_SYSCALL_FILTER, (void *)cb, userdata);
}

void zuvo_plugin_register_flush_cb(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_FLUSH, (void *)cb, userdata);
}

void zuvo_plugin_register_atexit_cb(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata)
{
    plugin_register_cb_udata(id, ZUVO_PLUGIN_EV_ATEXIT, (void *)cb, userdata);
}

static void plugin_vcpu_for_each_one(gpointer k, gpointer, gpointer opaque)
{
    auto *call = static_cast<std::pair<zuvo_plugin_vcpu_udata_cb_t, void *> *>(opaque);
    call->first(*static_cast<int *>(k), call->second);
}

void zuvo_plugin_vcpu_for_each(zuvo_plugin_id_t, zuvo_plugin_vcpu_udata_cb_t cb, void *userdata)
{
    if (!cb) {
        return;
    }
    std::pair<zuvo_plugin_vcpu_udata_cb_t, void *> call(cb, userdata);
    ZUVO_LOCK_GUARD(&plugin.lock);
    g_hash_table_foreach(plugin.cpu_ht, plugin_vcpu_for_each_one, &call);
}

// ---- Scoreboards ------------------------------------------------------------------------

struct zuvo_plugin_scoreboard *zuvo_plugin_scoreboard_new(size_t element_size)
{
    return plugin_scoreboard_new(element_size);
}

void zuvo_plugin_scoreboard_free(struct zuvo_plugin_scoreboard *score)
{
    plugin_scoreboard_free(score);
}

// Slots are written by their vCPUs (from translated code and callbacks)
// while any thread may read them: the lock keeps the array from moving
// under a growth meanwhile, and each slot is read and written whole.
void *zuvo_plugin_scoreboard_find(struct zuvo_plugin_scoreboard *score, unsigned int vcpu_index)
{
    assert(vcpu_index < (unsigned)zuvo_plugin_num_vcpus() &&
           "vcpu_index < zuvo_plugin_num_vcpus()");
    zuvo_plugin_u64 element = {score, 0};
    ZUVO_LOCK_GUARD(&plugin.lock);
    return plugin_u64_address(element, vcpu_index);
}

// The caller holds the lock.
static uint64_t *checked_u64(zuvo_plugin_u64 entry, unsigned int vcpu_index)
{
    assert(vcpu_index < (unsigned)zuvo_plugin_num_vcpus() &&
           "vcpu_index < zuvo_plugin_num_vcpus()");
    return plugin_u64_address(entry, vcpu_index);
}

void zuvo_plugin_u64_add(zuvo_plugin_u64 entry, unsigned int vcpu_index, uint64_t added)
{
    ZUVO_LOCK_GUARD(&plugin.lock);
    zatomic_add(checked_u64(entry, vcpu_index), added);
}

uint64_t zuvo_plugin_u64_get(zuvo_plugin_u64 entry, unsigned int vcpu_index)
{
    ZUVO_LOCK_GUARD(&plugin.lock);
    return zatomic_read(checked_u64(entry, vcpu_index));
}

void zuvo_plugin_u64_set(zuvo_plugin_u64 entry, unsigned int vcpu_index, uint64_t val)
{
    ZUVO_LOCK_GUARD(&plugin.lock);
    zatomic_set(checked_u64(entry, vcpu_index), val);
}

uint64_t zuvo_plugin_u64_sum(zuvo_plugin_u64 entry)
{
    uint64_t total = 0;
    ZUVO_LOCK_GUARD(&plugin.lock);
    for (int i = 0, n = zuvo_plugin_num_vcpus(); i < n; i++) {
        total += zatomic_read(checked_u64(entry, i));
    }
    return total;
}

// ---- Other ------------------------------------------------------------------------------

int zuvo_plugin_num_vcpus(void)
{
    return plugin_num_vcpus();
}

void zuvo_plugin_outs(const char *string)
{
    if (zuvo_loglevel_mask(CPU_LOG_PLUGIN)) {
        zuvo_log("%s", string);
    }
}

bool zuvo_plugin_bool_parse(const char *name, const char *val, bool *ret)
{
    return name && val && zapi_bool_parse(name, val, ret, nullptr);
}

// System emulation has no guest binary.
const char *zuvo_plugin_path_to_binary(void)
{
    return nullptr;
}

uint64_t zuvo_plugin_start_code(void)
{
    return 0;
}

uint64_t zuvo_plugin_end_code(void)
{
    return 0;
}

uint64_t zuvo_plugin_entry_code(void)
{
    return 0;
}
