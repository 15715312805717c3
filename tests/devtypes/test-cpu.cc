// Test-only CPU for the debugger stub.
#include "util/osdep.h"
#include "test-cpu.h"
#include "gdbstub/gdbstub.h"
#include "replay/replay.h"
#include "system/accel-ops.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "util/atomic.h"

int test_cpu_reg_size(int n)
{
    if (n < 25) {
        return 4; // general, eip, eflags, segments, bases, control registers
    }
    if (n < 33) {
        return 10; // st0 to st7
    }
    if (n < 41) {
        return 4; // x87 controls
    }
    if (n < 49) {
        return 16; // xmm0 to xmm7
    }
    return 4; // mxcsr
}

int test_cpu_reg_offset(int n)
{
    int off = 0;
    for (int i = 0; i < n; i++) {
        off += test_cpu_reg_size(i);
    }
    return off;
}

static int test_cpu_read_register(CPUState *cs, GByteArray *buf, int reg)
{
    if (reg < 0 || reg >= TEST_CPU_NUM_REGS) {
        return 0;
    }
    TestCPU *cpu = reinterpret_cast<TestCPU *>(cs);
    int size = test_cpu_reg_size(reg);
    g_byte_array_append(buf, cpu->regs + test_cpu_reg_offset(reg), size);
    return size;
}

static int test_cpu_write_register(CPUState *cs, uint8_t *buf, int reg)
{
    if (reg < 0 || reg >= TEST_CPU_NUM_REGS) {
        return 0;
    }
    TestCPU *cpu = reinterpret_cast<TestCPU *>(cs);
    int size = test_cpu_reg_size(reg);
    memcpy(cpu->regs + test_cpu_reg_offset(reg), buf, size);
    return size;
}

static int test_cpu_memory_rw_debug(CPUState *cs, vaddr addr, uint8_t *buf, size_t len,
                                    bool is_write)
{
    TestCPU *cpu = reinterpret_cast<TestCPU *>(cs);
    if (addr > TEST_CPU_RAM_SIZE || len > TEST_CPU_RAM_SIZE - addr) {
        return -1;
    }
    if (is_write) {
        memcpy(cpu->ram + addr, buf, len);
    } else {
        memcpy(buf, cpu->ram + addr, len);
    }
    return 0;
}

static void test_cpu_set_pc(CPUState *cs, vaddr value)
{
    TestCPU *cpu = reinterpret_cast<TestCPU *>(cs);
    uint32_t pc = (uint32_t)value;
    memcpy(cpu->regs + test_cpu_reg_offset(8), &pc, 4);
}

static const char *test_cpu_arch_name(CPUState *)
{
    return "i386";
}

static bool test_cpu_has_work(CPUState *)
{
    return false;
}

static const SysemuCPUOps test_cpu_sysemu_ops = {.has_work = test_cpu_has_work};

static CPUClass test_cpu_class = {
    .memory_rw_debug = test_cpu_memory_rw_debug,
    .set_pc = test_cpu_set_pc,
    .gdb_read_register = test_cpu_read_register,
    .gdb_write_register = test_cpu_write_register,
    .gdb_core_xml_file = "i386-32bit.xml",
    .gdb_arch_name = test_cpu_arch_name,
    .sysemu_ops = &test_cpu_sysemu_ops,
};

static void *test_vcpu_thread(void *opaque)
{
    CPUState *cpu = static_cast<CPUState *>(opaque);
    bzl_lock();
    current_cpu = cpu;
    cpu_thread_signal_created(cpu);
    do {
        if (cpu_can_run(cpu)) {
            bzl_unlock();
            while (!zatomic_read(&cpu->exit_request)) {
                zuvo_sem_wait(cpu->sem);
            }
            bzl_lock();
        }
        zuvo_process_cpu_events(cpu);
        if (replay_mode != REPLAY_MODE_NONE) {
            // The execution loop's way to its next pass: the replay mutex
            // is taken before the BZL.
            bzl_unlock();
            replay_mutex_lock();
            bzl_lock();
            replay_mutex_unlock();
        }
    } while (!cpu->unplug || cpu_can_run(cpu));
    cpu_thread_signal_destroyed(cpu);
    current_cpu = nullptr;
    bzl_unlock();
    return nullptr;
}

static void test_create_vcpu_thread(CPUState *cs)
{
    TestCPU *cpu = reinterpret_cast<TestCPU *>(cs);
    zuvo_cond_init(&cpu->halt_cond);
    zuvo_sem_init(&cpu->sem, 0);
    cs->halt_cond = &cpu->halt_cond;
    cs->sem = &cpu->sem;
    cs->thread = &cpu->thread;
    zuvo_thread_create(&cpu->thread, "CPU/TEST", test_vcpu_thread, cs, ZUVO_THREAD_JOINABLE);
}

static void test_handle_interrupt(CPUState *cpu, int mask)
{
    generic_handle_interrupt(cpu, mask);
}

static const AccelOpsClass test_accel_ops = [] {
    AccelOpsClass ops;
    ops.create_vcpu_thread = test_create_vcpu_thread;
    ops.handle_interrupt = test_handle_interrupt;
    return ops;
}();

TestCPU *test_cpu_new(void)
{
    static bool registered;
    if (!registered) {
        registered = true;
        cpus_register_accel(&test_accel_ops);
    }
    TestCPU *cpu = new TestCPU();
    cpu->ram = g_new0(uint8_t, TEST_CPU_RAM_SIZE);
    cpu->parent_obj.cc = &test_cpu_class;
    cpu_list_add(&cpu->parent_obj);
    zuvo_init_vcpu(&cpu->parent_obj);
    gdb_init_cpu(&cpu->parent_obj);
    return cpu;
}
