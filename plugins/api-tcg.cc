// The exported functions that work on translated code and on the running
// vCPU: callbacks registered on a block or instruction being translated,
// the translation-time queries, memory-access descriptions and hardware
// addresses, registers, pc and memory of the current vCPU, and the
// control of virtual time by one plug-in.
#include "plugins/plugin-core.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-neg.h"
#include "disas/disas.h"
#include "exec/cpu-common.h"
#include "exec/memattrs.h"
#include "exec/mmu-helpers.h"
#include "exec/plugin-insn.h"
#include "exec/translator.h"
#include "gdbstub/gdbstub.h"
#include "hw/core/cpu.h"
#include "hw/loader.h"
#include "migration/vmstate-ram.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "tcg/tcg.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/timer.h"

// ---- Registration on the block being translated -------------------------------------------

// A block that re-executes one device-touching instruction wants only
// its memory callbacks.
static bool tb_is_mem_only(void)
{
    return tb_cflags(tcg_ctx->gen_tb) & CF_IO_ONLY;
}

// Plain, conditional or no callback on ARR, as the condition says.
static void register_cond_cb(GArray **arr, zuvo_plugin_vcpu_udata_cb_t cb,
                             enum zuvo_plugin_cb_flags flags, enum zuvo_plugin_cond cond,
                             zuvo_plugin_u64 entry, uint64_t imm, void *udata)
{
    if (cond == ZUVO_PLUGIN_COND_NEVER || tb_is_mem_only()) {
        return;
    }
    if (cond == ZUVO_PLUGIN_COND_ALWAYS) {
        plugin_register_dyn_cb__udata(arr, cb, flags, udata);
        return;
    }
    plugin_register_dyn_cond_cb__udata(arr, cb, flags, cond, entry, imm, udata);
}

// A plain callback or an inline operation before a block or instruction.
static void register_plain_cb(GArray **arr, zuvo_plugin_vcpu_udata_cb_t cb,
                              enum zuvo_plugin_cb_flags flags, void *udata)
{
    if (!tb_is_mem_only()) {
        plugin_register_dyn_cb__udata(arr, cb, flags, udata);
    }
}

static void register_inline_op(GArray **arr, enum zuvo_plugin_op op, zuvo_plugin_u64 entry,
                               uint64_t imm)
{
    if (!tb_is_mem_only()) {
        plugin_register_inline_op_on_entry(arr, (enum zuvo_plugin_mem_rw)0, op, entry, imm);
    }
}

void zuvo_plugin_register_vcpu_tb_exec_cb(struct zuvo_plugin_tb *tb, zuvo_plugin_vcpu_udata_cb_t cb,
                                          enum zuvo_plugin_cb_flags flags, void *userdata)
{
    register_plain_cb(&tb->cbs, cb, flags, userdata);
}

void zuvo_plugin_register_vcpu_tb_exec_cond_cb(struct zuvo_plugin_tb *tb,
                                               zuvo_plugin_vcpu_udata_cb_t cb,
                                               enum zuvo_plugin_cb_flags flags,
                                               enum zuvo_plugin_cond cond, zuvo_plugin_u64 entry,
                                               uint64_t imm, void *userdata)
{
    register_cond_cb(&tb->cbs, cb, flags, cond, entry, imm, userdata);
}

void zuvo_plugin_register_vcpu_tb_exec_inline_per_vcpu(struct zuvo_plugin_tb *tb,
                                                       enum zuvo_plugin_op op,
                                                       zuvo_plugin_u64 entry, uint64_t imm)
{
    register_inline_op(&tb->cbs, op, entry, imm);
}

void zuvo_plugin_register_vcpu_insn_exec_cb(struct zuvo_plugin_insn *insn,
                                            zuvo_plugin_vcpu_udata_cb_t cb,
                                            enum zuvo_plugin_cb_flags flags, void *userdata)
{
    register_plain_cb(&insn->insn_cbs, cb, flags, userdata);
}

void zuvo_plugin_register_vcpu_insn_exec_cond_cb(struct zuvo_plugin_insn *insn,
                                                 zuvo_plugin_vcpu_udata_cb_t cb,
                                                 enum zuvo_plugin_cb_flags flags,
                                                 enum zuvo_plugin_cond cond, zuvo_plugin_u64 entry,
                                                 uint64_t imm, void *userdata)
{
    register_cond_cb(&insn->insn_cbs, cb, flags, cond, entry, imm, userdata);
}

void zuvo_plugin_register_vcpu_insn_exec_inline_per_vcpu(struct zuvo_plugin_insn *insn,
                                                         enum zuvo_plugin_op op,
                                                         zuvo_plugin_u64 entry, uint64_t imm)
{
    register_inline_op(&insn->insn_cbs, op, entry, imm);
}

void zuvo_plugin_register_vcpu_mem_cb(struct zuvo_plugin_insn *insn, zuvo_plugin_vcpu_mem_cb_t cb,
                                      enum zuvo_plugin_cb_flags flags, enum zuvo_plugin_mem_rw rw,
                                      void *userdata)
{
    plugin_register_vcpu_mem_cb(&insn->mem_cbs, (void *)cb, flags, rw, userdata);
}

void zuvo_plugin_register_vcpu_mem_inline_per_vcpu(struct zuvo_plugin_insn *insn,
                                                   enum zuvo_plugin_mem_rw rw,
                                                   enum zuvo_plugin_op op, zuvo_plugin_u64 entry,
                                                   uint64_t imm)
{
    plugin_register_inline_op_on_entry(&insn->mem_cbs, rw, op, entry, imm);
}

// ---- Translation-time queries --------------------------------------------------------------

static const DisasContextBase *plugin_db(void)
{
    return static_cast<const DisasContextBase *>(tcg_ctx->plugin_db);
}

size_t zuvo_plugin_tb_n_insns(const struct zuvo_plugin_tb *tb)
{
    return tb->n;
}

uint64_t zuvo_plugin_tb_vaddr(const struct zuvo_plugin_tb *)
{
    return plugin_db()->pc_first;
}

struct zuvo_plugin_insn *zuvo_plugin_tb_get_insn(const struct zuvo_plugin_tb *tb, size_t idx)
{
    if (idx >= tb->n) {
        return nullptr;
    }
    return static_cast<struct zuvo_plugin_insn *>(g_ptr_array_index(tb->insns, idx));
}

size_t zuvo_plugin_insn_data(const struct zuvo_plugin_insn *insn, void *dest, size_t len)
{
    len = MIN(len, (size_t)insn->len);
    return translator_st(plugin_db(), dest, insn->vaddr, len) ? len : 0;
}

size_t zuvo_plugin_insn_size(const struct zuvo_plugin_insn *insn)
{
    return insn->len;
}

uint64_t zuvo_plugin_insn_vaddr(const struct zuvo_plugin_insn *insn)
{
    return insn->vaddr;
}

void *zuvo_plugin_insn_haddr(const struct zuvo_plugin_insn *insn)
{
    const DisasContextBase *db = plugin_db();
    if (db->fake_insn) {
        return nullptr;
    }
    // The last byte of the block's first page.
    vaddr last0 = db->pc_first | ~(vaddr)TARGET_PAGE_MASK;
    if (insn->vaddr <= last0) {
        if (!db->host_addr[0]) {
            return nullptr;
        }
        return static_cast<char *>(db->host_addr[0]) + (insn->vaddr - db->pc_first);
    }
    if (!db->host_addr[1]) {
        return nullptr;
    }
    return static_cast<char *>(db->host_addr[1]) + (insn->vaddr - (last0 + 1));
}

char *zuvo_plugin_insn_disas(const struct zuvo_plugin_insn *insn)
{
    return plugin_disas(tcg_ctx->cpu, plugin_db(), insn->vaddr, insn->len);
}

const char *zuvo_plugin_insn_symbol(const struct zuvo_plugin_insn *insn)
{
    const char *sym = lookup_symbol(insn->vaddr);
    return sym[0] ? sym : nullptr;
}

// ---- Memory-access descriptions ------------------------------------------------------------

static constexpr uint32_t MEMINFO_STORE = 1u << 17;

unsigned int zuvo_plugin_mem_size_shift(zuvo_plugin_meminfo_t info)
{
    return (info >> 5) & 7;
}

bool zuvo_plugin_mem_is_sign_extended(zuvo_plugin_meminfo_t info)
{
    return info & (1u << 8);
}

bool zuvo_plugin_mem_is_big_endian(zuvo_plugin_meminfo_t info)
{
    return info & (1u << 9);
}

bool zuvo_plugin_mem_is_store(zuvo_plugin_meminfo_t info)
{
    return info & MEMINFO_STORE;
}

static CPUState *plugin_current_cpu(void)
{
    assert(current_cpu && "current_cpu");
    return current_cpu;
}

zuvo_plugin_mem_value zuvo_plugin_mem_get_value(zuvo_plugin_meminfo_t info)
{
    CPUNegativeOffsetState *neg = cpu_neg(plugin_current_cpu());
    uint64_t low = neg->plugin_mem_value_low;
    zuvo_plugin_mem_value value = {};
    switch (zuvo_plugin_mem_size_shift(info)) {
    case 0:
        value.type = ZUVO_PLUGIN_MEM_VALUE_U8;
        value.data.u8 = (uint8_t)low;
        break;
    case 1:
        value.type = ZUVO_PLUGIN_MEM_VALUE_U16;
        value.data.u16 = (uint16_t)low;
        break;
    case 2:
        value.type = ZUVO_PLUGIN_MEM_VALUE_U32;
        value.data.u32 = (uint32_t)low;
        break;
    case 3:
        value.type = ZUVO_PLUGIN_MEM_VALUE_U64;
        value.data.u64 = low;
        break;
    case 4:
        value.type = ZUVO_PLUGIN_MEM_VALUE_U128;
        value.data.u128.low = low;
        value.data.u128.high = neg->plugin_mem_value_high;
        break;
    default:
        fprintf(stderr, "zuvo_plugin_mem_get_value: size code %u\n",
                zuvo_plugin_mem_size_shift(info));
        abort();
    }
    return value;
}

// The answer of the last zuvo_plugin_get_hwaddr on this thread.
static thread_local struct zuvo_plugin_hwaddr hwaddr_info;

// A page shared by several devices is one container in the TLB: the
// region the access reached is the one mapped at its address.
static MemoryRegion *subpage_device(CPUState *cpu, hwaddr addr, MemoryRegion *container)
{
    AddressSpace *as =
        cpu_get_address_space(cpu, cpu_asidx_from_attrs(cpu, MEMTXATTRS_UNSPECIFIED));
    if (!as) {
        return container;
    }
    MemoryRegionSection section = memory_region_find(as->root, addr, 1);
    if (!section.mr) {
        return container;
    }
    // The device owns its region beyond this reference.
    memory_region_unref(section.mr);
    return section.mr;
}

struct zuvo_plugin_hwaddr *zuvo_plugin_get_hwaddr(zuvo_plugin_meminfo_t info, uint64_t vaddr)
{
    CPUState *cpu = plugin_current_cpu();
    unsigned mmu_idx = info & 0x1f;
    assert(mmu_idx < 22 && "mmu_idx < 22");
    hwaddr_info.is_store = info & MEMINFO_STORE;
    if (!tlb_plugin_lookup(cpu, vaddr, mmu_idx, hwaddr_info.is_store, &hwaddr_info)) {
        error_report("invalid use of zuvo_plugin_get_hwaddr");
        return nullptr;
    }
    if (hwaddr_info.is_io && hwaddr_info.mr->subpage) {
        hwaddr_info.mr = subpage_device(cpu, hwaddr_info.phys_addr, hwaddr_info.mr);
    }
    return &hwaddr_info;
}

// An empty record is not I/O: a plug-in may pass on what get_hwaddr gave.
bool zuvo_plugin_hwaddr_is_io(const struct zuvo_plugin_hwaddr *haddr)
{
    return haddr && haddr->is_io;
}

uint64_t zuvo_plugin_hwaddr_phys_addr(const struct zuvo_plugin_hwaddr *haddr)
{
    return haddr ? haddr->phys_addr : 0;
}

const char *zuvo_plugin_hwaddr_device_name(const struct zuvo_plugin_hwaddr *haddr)
{
    if (!haddr || !haddr->is_io) {
        return g_intern_static_string("RAM");
    }
    const char *name = memory_region_name(haddr->mr);
    if (name && name[0]) {
        return g_intern_string(name);
    }
    g_autofree char *anon = g_strdup_printf("anon%08x", (uint32_t)(uintptr_t)haddr->mr);
    return g_intern_string(anon);
}

// ---- Registers, pc and memory of the current vCPU ------------------------------------------

static constexpr const char *pc_register_names[] = {"pc",   "eip", "rip", "pswa",
                                                    "iaoq", "rpc", "ppc"};

static bool is_pc_register(const char *name)
{
    for (const char *pc : pc_register_names) {
        if (!strcmp(name, pc)) {
            return true;
        }
    }
    return false;
}

static_assert(sizeof(zuvo_plugin_reg_descriptor) == 32);

GArray *zuvo_plugin_get_registers(void)
{
    GArray *list = gdb_get_register_list(plugin_current_cpu());
    GArray *regs = g_array_new(TRUE, TRUE, sizeof(zuvo_plugin_reg_descriptor));
    for (guint i = 0; i < list->len; i++) {
        const GDBRegDesc *grd = &g_array_index(list, GDBRegDesc, i);
        if (!grd->name) {
            continue;
        }
        bool pc = is_pc_register(grd->name);
        zuvo_plugin_reg_descriptor desc = {};
        desc.handle = reinterpret_cast<struct zuvo_plugin_register *>(
            (uintptr_t)(((grd->gdb_reg + 1) << 1) | (pc ? 1 : 0)));
        desc.name = g_intern_string(grd->name);
        desc.feature = g_intern_string(grd->feature_name);
        desc.is_readonly = pc;
        g_array_append_val(regs, desc);
    }
    g_array_free(list, TRUE);
    return regs;
}

static int register_number(struct zuvo_plugin_register *handle)
{
    return (int)((uintptr_t)handle >> 1) - 1;
}

static int published_level(CPUState *cpu)
{
    return cpu_neg(cpu)->plugin_cb_flags;
}

bool zuvo_plugin_read_register(struct zuvo_plugin_register *handle, GByteArray *buf)
{
    CPUState *cpu = plugin_current_cpu();
    if (published_level(cpu) == ZUVO_PLUGIN_CB_NO_REGS) {
        return false;
    }
    return gdb_read_register(cpu, buf, register_number(handle)) > 0;
}

bool zuvo_plugin_write_register(struct zuvo_plugin_register *handle, GByteArray *buf)
{
    CPUState *cpu = plugin_current_cpu();
    assert((GPOINTER_TO_INT(handle) & 1) == 0 && "(GPOINTER_TO_INT(reg) & 1) == 0");
    int level = published_level(cpu);
    if (buf->len == 0 || (level != ZUVO_PLUGIN_CB_RW_REGS && level != ZUVO_PLUGIN_CB_RW_REGS_PC)) {
        return false;
    }
    return gdb_write_register(cpu, buf->data, register_number(handle)) > 0;
}

void zuvo_plugin_set_pc(uint64_t vaddr)
{
    CPUState *cpu = plugin_current_cpu();
    assert(published_level(cpu) == ZUVO_PLUGIN_CB_RW_REGS_PC &&
           "zuvo_plugin_get_cb_flags() == ZUVO_PLUGIN_CB_RW_REGS_PC");
    cpu->cc->set_pc(cpu, vaddr);
    cpu_loop_exit(cpu);
}

bool zuvo_plugin_read_memory_vaddr(uint64_t addr, GByteArray *data, size_t len)
{
    if (len == 0) {
        return false;
    }
    CPUState *cpu = plugin_current_cpu();
    g_byte_array_set_size(data, len);
    return cpu_memory_rw_debug(cpu, addr, data->data, len, false) >= 0;
}

bool zuvo_plugin_write_memory_vaddr(uint64_t addr, GByteArray *data)
{
    if (data->len == 0) {
        return false;
    }
    CPUState *cpu = plugin_current_cpu();
    return cpu_memory_rw_debug(cpu, addr, data->data, data->len, true) >= 0;
}

static enum zuvo_plugin_hwaddr_operation_result memtx_to_result(MemTxResult res)
{
    switch (res) {
    case MEMTX_OK:
        return ZUVO_PLUGIN_HWADDR_OPERATION_OK;
    case MEMTX_ERROR:
        return ZUVO_PLUGIN_HWADDR_OPERATION_DEVICE_ERROR;
    case MEMTX_DECODE_ERROR:
        return ZUVO_PLUGIN_HWADDR_OPERATION_INVALID_ADDRESS;
    case MEMTX_ACCESS_ERROR:
        return ZUVO_PLUGIN_HWADDR_OPERATION_ACCESS_DENIED;
    default:
        return ZUVO_PLUGIN_HWADDR_OPERATION_ERROR;
    }
}

static enum zuvo_plugin_hwaddr_operation_result hwaddr_rw(uint64_t addr, GByteArray *data,
                                                          bool is_write)
{
    CPUState *cpu = plugin_current_cpu();
    MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED;
    AddressSpace *as = cpu_get_address_space(cpu, cpu_asidx_from_attrs(cpu, attrs));
    if (!as) {
        return ZUVO_PLUGIN_HWADDR_OPERATION_INVALID_ADDRESS_SPACE;
    }
    return memtx_to_result(address_space_rw(as, addr, attrs, data->data, data->len, is_write));
}

enum zuvo_plugin_hwaddr_operation_result
zuvo_plugin_read_memory_hwaddr(uint64_t addr, GByteArray *data, size_t len)
{
    if (len == 0) {
        return ZUVO_PLUGIN_HWADDR_OPERATION_ERROR;
    }
    g_byte_array_set_size(data, len);
    return hwaddr_rw(addr, data, false);
}

enum zuvo_plugin_hwaddr_operation_result zuvo_plugin_write_memory_hwaddr(uint64_t addr,
                                                                         GByteArray *data)
{
    if (data->len == 0) {
        return ZUVO_PLUGIN_HWADDR_OPERATION_ERROR;
    }
    return hwaddr_rw(addr, data, true);
}

bool zuvo_plugin_translate_vaddr(uint64_t vaddr, uint64_t *hwaddr)
{
    TranslateForDebugResult result = {};
    if (!cpu_translate_for_debug(plugin_current_cpu(), vaddr, &result)) {
        return false;
    }
    *hwaddr = result.physaddr;
    return true;
}

// ---- Time control --------------------------------------------------------------------------

// Its address is the only valid time-control handle.
static bool has_control;
static Error *migration_blocker;

const void *zuvo_plugin_request_time_control(void)
{
    if (has_control) {
        return nullptr;
    }
    has_control = true;
    error_setg(&migration_blocker, "TCG plugin time control does not support migration");
    migrate_add_blocker(&migration_blocker, &error_fatal);
    return &has_control;
}

static void advance_virtual_time__async(CPUState *, run_on_cpu_data data)
{
    zuvo_clock_advance_virtual_time((int64_t)data.host_ulong);
}

void zuvo_plugin_update_ns(const void *handle, int64_t time)
{
    if (handle != &has_control) {
        return;
    }
    run_on_cpu_data data = {};
    data.host_ulong = (uint64_t)time;
    // From a thread that runs no vCPU the first vCPU moves the clock.
    CPUState *cpu = current_cpu ? current_cpu : cpus_queue_first();
    if (!cpu) {
        advance_virtual_time__async(nullptr, data);
        return;
    }
    async_run_on_cpu(cpu, advance_virtual_time__async, data);
}
