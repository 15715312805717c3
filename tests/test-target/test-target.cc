// The test guest: its CPU hooks, its translator over the engine's
// translator loop, its helpers, the guest memory it runs in, and the
// thread loop that stands in for the JIT accelerator's vCPU threads.
//
// Blocks are PC-relative like the x86 guest's: env.pc holds the pc of the
// running block's first instruction until an exit changes it, unwind data
// records instruction offsets from it, and direct jumps store the new pc
// before their chaining slot so that a chained block finds it.
#include "test-target.h"
#include "test-target-mem.h"

#include "exec/cputlb.h"
#include "exec/translator.h"
#include "system/accel-ops.h"
#include "system/bzl.h"
#include "system/address-spaces.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "tcg/tcg-op.h"
#include "util/atomic.h"
#include "util/cpuinfo.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

#include <mutex>
#include <thread>

std::function<void(CPUState *)> test_safe_work;
std::vector<int> test_translate_limits;
std::atomic<uint64_t> test_translate_calls;
static std::mutex test_translate_limits_lock;

static TCGv_i32 cpu_regs[TEST_NREGS];
static TCGv_i32 cpu_pc;

TCGv_i32 test_cpu_reg(int r)
{
    return cpu_regs[r];
}
static uint8_t *ram_host;

#define GETPC() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

static TestCPU *test_cpu_of(CPUState *cs)
{
    return reinterpret_cast<TestCPU *>(cs);
}

static TestEnv *test_env(CPUState *cs)
{
    return &test_cpu_of(cs)->env;
}

// ---- Helpers called from translated code ------------------------------------------

extern "C" {
[[noreturn]] void helper_test_raise(void *env, uint32_t n)
{
    CPUState *cs = env_cpu_any(env);
    cs->exception_index = n;
    cpu_loop_exit(cs);
}

void helper_test_chkz(void *env, uint32_t value, uint32_t n)
{
    if (value == 0) {
        CPUState *cs = env_cpu_any(env);
        cs->exception_index = n;
        cpu_loop_exit_restore(cs, GETPC());
    }
}

[[noreturn]] void helper_test_hlt(void *env)
{
    CPUState *cs = env_cpu_any(env);
    cs->halted = true;
    cs->exception_index = EXCP_HLT_INSN;
    cpu_loop_exit(cs);
}

void helper_test_work(void *env)
{
    CPUState *cs = env_cpu_any(env);
    if (test_safe_work) {
        async_safe_run_on_cpu(
            cs, [](CPUState *cpu, run_on_cpu_data) { test_safe_work(cpu); }, RUN_ON_CPU_NULL);
    }
}

void helper_test_bloat(void *env, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e)
{
    static_cast<TestEnv *>(env)->bloat_calls += (a ^ b ^ c ^ d ^ e) != 0;
}
}

static TCGHelperInfo info_test_raise = {(void *)helper_test_raise,
                                        "test_raise",
                                        0,
                                        tcg_typemask(0, 6, 2),
                                        TCG_CALL_NO_WG | TCG_CALL_NO_RETURN,
                                        0,
                                        0,
                                        0,
                                        {}};
static TCGHelperInfo info_test_chkz = {(void *)helper_test_chkz,
                                       "test_chkz",
                                       0,
                                       tcg_typemask(0, 6, 2, 2),
                                       TCG_CALL_NO_WG,
                                       0,
                                       0,
                                       0,
                                       {}};
static TCGHelperInfo info_test_hlt = {(void *)helper_test_hlt,
                                      "test_hlt",
                                      0,
                                      tcg_typemask(0, 6),
                                      TCG_CALL_NO_WG | TCG_CALL_NO_RETURN,
                                      0,
                                      0,
                                      0,
                                      {}};
static TCGHelperInfo info_test_work = {
    (void *)helper_test_work, "test_work", 0, tcg_typemask(0, 6), TCG_CALL_NO_WG, 0, 0, 0, {}};
static TCGHelperInfo info_test_bloat = {(void *)helper_test_bloat,
                                        "test_bloat",
                                        0,
                                        tcg_typemask(0, 6, 4, 4, 4, 4, 4),
                                        TCG_CALL_NO_WG,
                                        0,
                                        0,
                                        0,
                                        {}};

// ---- The translator ----------------------------------------------------------------

static bool tb_is_pcrel(const DisasContextBase *db)
{
    return tb_cflags(db->tb) & CF_PC_RELATIVE;
}

// Stores DEST as the pc.  A PC-relative block adds the distance from its
// first instruction, which env.pc holds until an exit changes it, as the
// x86 guest does: a jump back to the block's own start stores nothing.
static void gen_set_pc(DisasContextBase *db, uint32_t dest)
{
    if (tb_is_pcrel(db)) {
        tcg_gen_addi_i32(cpu_pc, cpu_pc, (int32_t)(dest - (uint32_t)db->pc_first));
    } else {
        tcg_gen_movi_i32(cpu_pc, dest);
    }
}

// The next block's key: no instruction changes cs_base or the flags, so
// they are this block's own, as constants (as the x86 guest's near
// transfers have them).
static void gen_lookup_state(DisasContextBase *db)
{
    TCGv_i64 pc = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(pc, cpu_pc);
    tcg_gen_lookup_and_goto_ptr_state(pc, tcg_constant_i64(db->tb->cs_base),
                                      tcg_constant_i32(db->tb->flags));
    tcg_temp_free_i64(pc);
}

// Ends the block with a jump to DEST through slot N where chaining may
// be used, else through the jump cache.
static void gen_jump(DisasContextBase *db, uint32_t dest, int n)
{
    if (translator_use_goto_tb(db, dest)) {
        if (tb_is_pcrel(db)) {
            gen_set_pc(db, dest);
            tcg_gen_goto_tb(n);
        } else {
            tcg_gen_goto_tb(n);
            gen_set_pc(db, dest);
        }
        tcg_gen_exit_tb(db->tb, n);
        return;
    }
    gen_set_pc(db, dest);
    gen_lookup_state(db);
}

static void gen_helper_env(TCGHelperInfo *info)
{
    tcg_gen_call1(info->func, info, nullptr, tcgv_ptr_temp(tcg_env));
}

static void test_init_disas_context(DisasContextBase *, CPUState *) {}

static void test_tb_start(DisasContextBase *, CPUState *) {}

static void test_insn_start(DisasContextBase *db, CPUState *)
{
    uint64_t word0 = tb_is_pcrel(db) ? db->pc_next - db->pc_first : db->pc_next;
    tcg_gen_insn_start(word0, 0, 0);
}

static int reg_operand(void *env, DisasContextBase *db, vaddr pc)
{
    return translator_ldub(env, db, pc) & (TEST_NREGS - 1);
}

static void test_translate_insn(DisasContextBase *db, CPUState *cs)
{
    void *env = cpu_env(cs);
    uint32_t pc = db->pc_next;
    uint8_t op = translator_ldub(env, db, pc);
    switch (op) {
    case TOP_MOVI: {
        int r = reg_operand(env, db, pc + 1);
        tcg_gen_movi_i32(cpu_regs[r], translator_ldl(env, db, pc + 2));
        db->pc_next = pc + 6;
        break;
    }
    case TOP_ADD:
    case TOP_SUB: {
        int d = reg_operand(env, db, pc + 1), s = reg_operand(env, db, pc + 2);
        if (op == TOP_ADD) {
            tcg_gen_add_i32(cpu_regs[d], cpu_regs[d], cpu_regs[s]);
        } else {
            tcg_gen_sub_i32(cpu_regs[d], cpu_regs[d], cpu_regs[s]);
        }
        db->pc_next = pc + 3;
        break;
    }
    case TOP_ADDI: {
        int r = reg_operand(env, db, pc + 1);
        tcg_gen_addi_i32(cpu_regs[r], cpu_regs[r], (int8_t)translator_ldub(env, db, pc + 2));
        db->pc_next = pc + 3;
        break;
    }
    case TOP_DEC: {
        int r = reg_operand(env, db, pc + 1);
        tcg_gen_subi_i32(cpu_regs[r], cpu_regs[r], 1);
        db->pc_next = pc + 2;
        break;
    }
    case TOP_JMP: {
        uint32_t target = translator_ldl(env, db, pc + 1);
        db->pc_next = pc + 5;
        gen_jump(db, target, 0);
        db->is_jmp = DISAS_NORETURN;
        break;
    }
    case TOP_JNZ: {
        int r = reg_operand(env, db, pc + 1);
        uint32_t target = translator_ldl(env, db, pc + 2);
        db->pc_next = pc + 6;
        TCGLabel *not_taken = gen_new_label();
        tcg_gen_brcondi_i32(TCG_COND_EQ, cpu_regs[r], 0, not_taken);
        gen_jump(db, target, 0);
        gen_set_label(not_taken);
        gen_jump(db, db->pc_next, 1);
        db->is_jmp = DISAS_NORETURN;
        break;
    }
    case TOP_JMPR:
    case TOP_JMPR_HELPER: {
        int r = reg_operand(env, db, pc + 1);
        db->pc_next = pc + 2;
        tcg_gen_mov_i32(cpu_pc, cpu_regs[r]);
        if (op == TOP_JMPR) {
            gen_lookup_state(db);
        } else {
            tcg_gen_lookup_and_goto_ptr();
        }
        db->is_jmp = DISAS_NORETURN;
        break;
    }
    case TOP_CHKZ: {
        int r = reg_operand(env, db, pc + 1);
        uint8_t n = translator_ldub(env, db, pc + 2);
        db->pc_next = pc + 3;
        tcg_gen_call3(info_test_chkz.func, &info_test_chkz, nullptr, tcgv_ptr_temp(tcg_env),
                      tcgv_i32_temp(cpu_regs[r]), tcgv_i32_temp(tcg_constant_i32(n)));
        break;
    }
    case TOP_HLT:
        db->pc_next = pc + 1;
        gen_set_pc(db, db->pc_next);
        gen_helper_env(&info_test_hlt);
        db->is_jmp = DISAS_NORETURN;
        break;
    case TOP_WORK:
        db->pc_next = pc + 1;
        gen_helper_env(&info_test_work);
        db->is_jmp = DISAS_TOO_MANY;
        break;
    case TOP_BLOAT:
        db->pc_next = pc + 1;
        for (int i = 0; i < 6; i++) {
            TCGTemp *args[6] = {tcgv_ptr_temp(tcg_env)};
            for (int j = 1; j < 6; j++) {
                args[j] = tcgv_i64_temp(tcg_constant_i64(0x123456789abcdef0ull * (i * 8 + j)));
            }
            tcg_gen_call6(info_test_bloat.func, &info_test_bloat, nullptr, args[0], args[1],
                          args[2], args[3], args[4], args[5]);
        }
        break;
    case TOP_TEMPS:
        db->pc_next = pc + 1;
        for (int i = 0; i < 3; i++) {
            TCGv_i32 t = tcg_temp_new_i32();
            tcg_gen_movi_i32(t, i);
            tcg_gen_add_i32(cpu_regs[7], cpu_regs[7], t);
        }
        break;
    case TOP_NOP: {
        uint8_t len = translator_ldub(env, db, pc + 1);
        for (unsigned i = 2; i < len; i++) {
            translator_ldub(env, db, pc + i);
        }
        db->pc_next = pc + MAX(len, (uint8_t)2);
        break;
    }
    case TOP_RAISE:
    default: {
        if (op != TOP_RAISE && test_translate_mem(db, cs, op)) {
            break;
        }
        uint32_t n = op == TOP_RAISE ? translator_ldub(env, db, pc + 1) : TEST_EXCP_ILLEGAL;
        db->pc_next = pc + (op == TOP_RAISE ? 2 : 1);
        gen_set_pc(db, pc);
        tcg_gen_call2(info_test_raise.func, &info_test_raise, nullptr, tcgv_ptr_temp(tcg_env),
                      tcgv_i32_temp(tcg_constant_i32(n)));
        db->is_jmp = DISAS_NORETURN;
        break;
    }
    }
}

static void test_tb_stop(DisasContextBase *db, CPUState *)
{
    if (db->is_jmp == DISAS_NEXT || db->is_jmp == DISAS_TOO_MANY) {
        gen_jump(db, db->pc_next, 0);
    }
}

static const TranslatorOps test_translator_ops = {
    .init_disas_context = test_init_disas_context,
    .tb_start = test_tb_start,
    .insn_start = test_insn_start,
    .translate_insn = test_translate_insn,
    .tb_stop = test_tb_stop,
    .disas_log = nullptr,
};

// ---- The CPU hooks -----------------------------------------------------------------

static void test_tcg_initialize(void)
{
    static const char *const names[TEST_NREGS] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    for (int i = 0; i < TEST_NREGS; i++) {
        cpu_regs[i] = tcg_global_mem_new_i32(tcg_env, offsetof(TestEnv, regs) + 4 * i, names[i]);
    }
    cpu_pc = tcg_global_mem_new_i32(tcg_env, offsetof(TestEnv, pc), "pc");
}

static void test_translate_code(CPUState *cpu, TranslationBlock *tb, int *max_insns, vaddr pc,
                                void *host_pc)
{
    test_translate_calls++;
    {
        // Several vCPU threads translate at once; the guard ends before
        // anything can leave this frame by a long jump.
        std::lock_guard<std::mutex> guard(test_translate_limits_lock);
        test_translate_limits.push_back(*max_insns);
    }
    DisasContextBase db;
    translator_loop(cpu, tb, max_insns, pc, host_pc, &test_translator_ops, &db);
}

static TCGTBCPUState test_get_tb_cpu_state(CPUState *cs)
{
    TestEnv *env = test_env(cs);
    return {.pc = env->pc, .flags = env->flags, .cflags = 0, .cs_base = env->cs_base};
}

static void test_synchronize_from_tb(CPUState *cs, const TranslationBlock *tb)
{
    // A PC-relative block that did not run leaves pc at its first
    // instruction already; only pc-keyed blocks have one to reload.
    if (!(tb->cflags & CF_PC_RELATIVE)) {
        test_env(cs)->pc = tb->pc;
    }
}

static void test_restore_state_to_opc(CPUState *cs, const TranslationBlock *tb,
                                      const uint64_t *data)
{
    TestEnv *env = test_env(cs);
    if (tb->cflags & CF_PC_RELATIVE) {
        env->pc += (uint32_t)data[0];
    } else {
        env->pc = (uint32_t)data[0];
    }
}

static int test_mmu_index(CPUState *, bool)
{
    return 0;
}

static void test_do_interrupt(CPUState *cs)
{
    TestEnv *env = test_env(cs);
    env->last_excp = cs->exception_index;
    env->excp_pc = env->pc;
    env->excp_count++;
    env->pc = env->handler;
}

static bool test_cpu_exec_interrupt(CPUState *cs, int interrupt_request)
{
    if ((interrupt_request & 0x2) && !test_env(cs)->irq_blocked) {
        cpu_reset_interrupt(cs, 0x2);
        test_env(cs)->excp_count++;
        return true;
    }
    return false;
}

static void test_cpu_exec_reset(CPUState *) {}

static vaddr test_pointer_wrap(CPUState *, int, vaddr result, vaddr)
{
    return result;
}

static void test_set_pc(CPUState *cs, vaddr pc)
{
    test_env(cs)->pc = pc;
}

static vaddr test_get_pc(CPUState *cs)
{
    return test_env(cs)->pc;
}

static bool test_has_work(CPUState *cs)
{
    return (zatomic_read(&cs->interrupt_request) & 0x2) && !test_env(cs)->irq_blocked;
}

static const TCGCPUOps test_tcg_ops = {
    .mttcg_supported = true,
    .precise_smc = true,
    .guest_default_memory_order = (TCGBar)(TCG_MO_LD_LD | TCG_MO_LD_ST | TCG_MO_ST_ST),
    .initialize = test_tcg_initialize,
    .translate_code = test_translate_code,
    .get_tb_cpu_state = test_get_tb_cpu_state,
    .synchronize_from_tb = test_synchronize_from_tb,
    .restore_state_to_opc = test_restore_state_to_opc,
    .mmu_index = test_mmu_index,
    .do_interrupt = test_do_interrupt,
    .cpu_exec_interrupt = test_cpu_exec_interrupt,
    .cpu_exec_reset = test_cpu_exec_reset,
    .tlb_fill = test_tlb_fill,
    .pointer_wrap = test_pointer_wrap,
    .do_unaligned_access = test_do_unaligned_access,
};

static const SysemuCPUOps test_sysemu_ops = {.has_work = test_has_work};

static CPUClass *test_cpu_class(void)
{
    // Filled once: running vCPUs read it while tests create more.
    static CPUClass *cc = [] {
        static CPUClass c;
        c.tcg_ops = &test_tcg_ops;
        c.sysemu_ops = &test_sysemu_ops;
        c.set_pc = test_set_pc;
        c.get_pc = test_get_pc;
        return &c;
    }();
    return cc;
}

// ---- Machine -------------------------------------------------------------------

static uint64_t mmio_read(void *, hwaddr addr, unsigned)
{
    // A device page full of HLT instructions.
    (void)addr;
    return TOP_HLT;
}

static void mmio_write(void *, hwaddr, uint64_t, unsigned) {}

static const MemoryRegionOps mmio_ops = {
    .read = mmio_read,
    .write = mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

static void test_handle_interrupt(CPUState *cpu, int mask)
{
    generic_handle_interrupt(cpu, mask);
}

static void test_create_vcpu_thread(CPUState *) {}

void test_target_init(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    // The test guest stands in for the JIT accelerator being attached:
    // code pages are tracked and flushes may be queued.
    tcg_allowed = true;
    finalize_target_page_bits();
    module_call_init(MODULE_INIT_ZOM);
    Object *root = object_get_root();
    Object *machine = object_resolve_path_component(root, "machine");
    if (!machine) {
        machine = object_property_add_new_container(root, "machine");
    }
    if (!object_resolve_path_component(machine, "unattached")) {
        object_property_add_new_container(machine, "unattached");
    }
    cpuinfo_init();
    bool locked = bzl_locked();
    if (!locked) {
        bzl_lock();
    }
    machine_memory_init();
    MemoryRegion *ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram(ram, nullptr, "test-target.ram", TEST_RAM_SIZE, &error_abort);
    memory_region_add_subregion(get_system_memory(), 0, ram);
    ram_host = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram));
    MemoryRegion *mmio = g_new0(MemoryRegion, 1);
    memory_region_init_io(mmio, nullptr, &mmio_ops, nullptr, "test-target.mmio", TARGET_PAGE_SIZE);
    memory_region_add_subregion(get_system_memory(), TEST_MMIO_BASE, mmio);
    test_mem_init();
    if (!locked) {
        bzl_unlock();
    }

    static AccelOpsClass ops;
    ops.create_vcpu_thread = test_create_vcpu_thread;
    ops.kick_vcpu_thread = tcg_kick_vcpu_thread;
    ops.handle_interrupt = test_handle_interrupt;
    cpus_register_accel(&ops);

    tcg_exec_init(64 * 1024 * 1024, 0, 128);
}

uint8_t *test_ram(void)
{
    return ram_host;
}

TestCPU *test_cpu_new(bool pc_relative)
{
    test_target_init();
    TestCPU *cpu = new TestCPU();
    CPUState *cs = test_cs(cpu);
    cs->cc = test_cpu_class();
    cs->as = &address_space_memory;
    cpu_list_add(cs);
    tcg_exec_realizefn(cs, &error_abort);
    test_mmu_attach(cs);
    if (pc_relative) {
        tcg_cflags_set(cs, CF_PC_RELATIVE);
    }
    return cpu;
}

void test_cpu_free(TestCPU *cpu)
{
    CPUState *cs = test_cs(cpu);
    cpu_list_remove(cs);
    tcg_exec_unrealizefn(cs);
    test_mmu_detach(cs);
    free_queued_cpu_work(cs);
    // The jump cache goes after a grace period; the record may go now:
    // nothing reaches it through the list any more.
    delete cpu;
}

// ---- Running ----------------------------------------------------------------------

void test_thread_register(void)
{
    static thread_local bool registered;
    if (!registered) {
        test_target_init();
        tcg_register_thread();
        registered = true;
    }
}

int test_cpu_run(TestCPU *cpu)
{
    test_thread_register();
    static thread_local ZuvoThread self;
    zuvo_thread_get_self(&self);
    CPUState *cs = test_cs(cpu);
    cs->thread = &self;
    cs->created = true;
    current_cpu = cs;
    cpu->thread_ready.store(true, std::memory_order_release);
    int r;
    for (;;) {
        cpu_exec_start(cs);
        r = cpu_exec(cs);
        cpu_exec_end(cs);
        zatomic_set(&cs->exit_request, false);
        process_queued_cpu_work(cs);
        if (r == EXCP_EMULATE_ATOMIC) {
            // As the vCPU threads do: the instruction alone, everyone stopped.
            cpu_exec_step_atomic(cs);
            continue;
        }
        if (r != EXCP_INTERRUPTION) {
            break;
        }
    }
    // Work queued from now on runs on the caller until the vCPU runs again.
    cpu->thread_ready.store(false, std::memory_order_release);
    zuvo_mutex_lock(&cs->work_mutex);
    cs->thread = nullptr;
    zuvo_mutex_unlock(&cs->work_mutex);
    process_queued_cpu_work(cs);
    current_cpu = nullptr;
    return r;
}

int test_cpu_run_on_thread(TestCPU *cpu)
{
    int r = 0;
    std::thread t([&] { r = test_cpu_run(cpu); });
    t.join();
    return r;
}

void test_guest_write(uint32_t addr, const void *buf, size_t len)
{
    MemTxResult res =
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
    assert(res == MEMTX_OK);
}

// ---- The assembler ----------------------------------------------------------------

TestProg &TestProg::emit(std::initializer_list<uint8_t> b)
{
    bytes_.insert(bytes_.end(), b);
    return *this;
}

void TestProg::emit32(uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        bytes_.push_back(v >> (8 * i));
    }
}

void TestProg::ref(const std::string &target)
{
    fixups_.push_back({bytes_.size(), target});
    emit32(0);
}

TestProg &TestProg::label(const std::string &name)
{
    labels_[name] = here();
    return *this;
}

TestProg &TestProg::movi(int r, uint32_t imm)
{
    emit({TOP_MOVI, (uint8_t)r});
    emit32(imm);
    return *this;
}

TestProg &TestProg::movi_label(int r, const std::string &target)
{
    emit({TOP_MOVI, (uint8_t)r});
    ref(target);
    return *this;
}

TestProg &TestProg::add(int d, int s)
{
    return emit({TOP_ADD, (uint8_t)d, (uint8_t)s});
}

TestProg &TestProg::addi(int r, int8_t imm)
{
    return emit({TOP_ADDI, (uint8_t)r, (uint8_t)imm});
}

TestProg &TestProg::dec(int r)
{
    return emit({TOP_DEC, (uint8_t)r});
}

TestProg &TestProg::sub(int d, int s)
{
    return emit({TOP_SUB, (uint8_t)d, (uint8_t)s});
}

TestProg &TestProg::jmp(const std::string &target)
{
    emit({TOP_JMP});
    ref(target);
    return *this;
}

TestProg &TestProg::jmp_abs(uint32_t target)
{
    emit({TOP_JMP});
    emit32(target);
    return *this;
}

TestProg &TestProg::jnz(int r, const std::string &target)
{
    emit({TOP_JNZ, (uint8_t)r});
    ref(target);
    return *this;
}

TestProg &TestProg::jmpr(int r)
{
    return emit({TOP_JMPR, (uint8_t)r});
}

TestProg &TestProg::jmpr_helper(int r)
{
    return emit({TOP_JMPR_HELPER, (uint8_t)r});
}

TestProg &TestProg::raise(uint8_t n)
{
    return emit({TOP_RAISE, n});
}

TestProg &TestProg::chkz(int r, uint8_t n)
{
    return emit({TOP_CHKZ, (uint8_t)r, n});
}

TestProg &TestProg::hlt()
{
    return emit({TOP_HLT});
}

TestProg &TestProg::work()
{
    return emit({TOP_WORK});
}

TestProg &TestProg::bloat()
{
    return emit({TOP_BLOAT});
}

TestProg &TestProg::temps()
{
    return emit({TOP_TEMPS});
}

TestProg &TestProg::nop(uint8_t len)
{
    emit({TOP_NOP, len});
    for (unsigned i = 2; i < len; i++) {
        bytes_.push_back(0x90);
    }
    return *this;
}

TestProg &TestProg::illegal()
{
    return emit({TOP_ILLEGAL});
}

const std::vector<uint8_t> &TestProg::bytes()
{
    for (auto &[pos, name] : fixups_) {
        uint32_t v = labels_.at(name);
        for (int i = 0; i < 4; i++) {
            bytes_[pos + i] = v >> (8 * i);
        }
    }
    return bytes_;
}

void TestProg::load()
{
    const std::vector<uint8_t> &b = bytes();
    test_guest_write(origin_, b.data(), b.size());
}
