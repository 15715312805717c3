// x86 code running for real, for the tests and the benchmarks: one xp-p4
// CPU realized as a device under the JIT accelerator, its "CPU 0/TCG"
// thread running translated host code through the execution engine over
// guest RAM, until the guest halts.  Guest programs are assembled by nasm
// at run time; every port is one
// recording device (writes logged, reads answered from a table, and a hook
// a test may set to act on writes); a write to port 0xb2 raises an SMI, as
// the chipset's command port does.
#pragma once

#include "util/osdep.h"
#include "system/bzl.h"
#include "util/error.h"
#include "system/runstate.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "accel/accel.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-work.h"
#include "hw/core/boards.h"
#include "hw/core/zdev.h"
#include "system/address-spaces.h"
#include "system/cpus.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/cc-helper.h"
#include "zom/object.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// How many tests the binary holds, for a unit binary that starts a machine
// in each (defined there); the benches that share this machine have none.
int run_machine_test_count() __attribute__((weak));

// Guest RAM below 128 MiB, a 256 KiB RAM "flash" holding the reset vector at
// the top of the 4 GiB space (room for a firmware image), and small RAM windows where the
// host-oracle runner keeps its code and data.
constexpr uint64_t RUN_RAM_SIZE = 128 * MiB;
constexpr uint32_t RUN_FLASH_BASE = 0xfffc0000;
constexpr uint32_t RUN_ORACLE_CODE = 0x10000000;
constexpr uint32_t RUN_ORACLE_DATA = 0x20000000;
constexpr uint32_t RUN_ORACLE_WINDOW = 64 * KiB;

// Maps a test's device (OPS, SIZE bytes) at BASE of the system memory the
// first time a test asks for it: the board, and so the mapping, outlives
// each test of the binary.
inline void map_test_device_once(const MemoryRegionOps *ops, const char *name, hwaddr base,
                                 uint64_t size)
{
    static std::vector<hwaddr> mapped;
    if (std::find(mapped.begin(), mapped.end(), base) != mapped.end()) {
        return;
    }
    mapped.push_back(base);
    bool held = bzl_locked();
    if (!held) {
        bzl_lock();
    }
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    memory_region_init_io(mr, nullptr, ops, nullptr, name, size);
    memory_region_add_subregion(get_system_memory(), base, mr);
    if (!held) {
        bzl_unlock();
    }
}

// The port device: what the guest wrote and read, and what reads answer.
struct PortLog {
    struct Access {
        uint16_t port;
        unsigned size;
        uint32_t value;
        bool write;
        bool operator==(const Access &) const = default;
    };
    std::mutex lock;
    std::vector<Access> log;
    std::map<uint16_t, uint32_t> answers;
    // Called on the vCPU's thread after each write is logged (port, value,
    // size), outside the lock.
    std::function<void(uint16_t, uint32_t, unsigned)> on_write;

    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        log.clear();
        answers.clear();
        on_write = nullptr;
    }
    std::vector<Access> accesses()
    {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }
    // The bytes written to PORT as text.
    std::string text(uint16_t port)
    {
        std::string t;
        for (uint32_t v : written(port)) {
            t += char(v);
        }
        return t;
    }
    // The values written to PORT, in order.
    std::vector<uint32_t> written(uint16_t port)
    {
        std::vector<uint32_t> v;
        for (const Access &a : accesses()) {
            if (a.write && a.port == port) {
                v.push_back(a.value);
            }
        }
        return v;
    }
};

inline PortLog &run_ports()
{
    static PortLog p;
    return p;
}

inline const MemoryRegionOps run_port_ops = {
    .read = [](void *, hwaddr addr, unsigned size) -> uint64_t {
        PortLog &p = run_ports();
        std::lock_guard<std::mutex> g(p.lock);
        auto it = p.answers.find(uint16_t(addr));
        uint32_t v = it == p.answers.end() ? 0xffffffffu >> (32 - 8 * size) : it->second;
        p.log.push_back({uint16_t(addr), size, v, false});
        return v;
    },
    .write =
        [](void *, hwaddr addr, uint64_t data, unsigned size) {
            PortLog &p = run_ports();
            std::function<void(uint16_t, uint32_t, unsigned)> hook;
            {
                std::lock_guard<std::mutex> g(p.lock);
                p.log.push_back({uint16_t(addr), size, uint32_t(data), true});
                hook = p.on_write;
            }
            // The chipset's SMI command port.
            if (addr == 0xb2) {
                cpu_interrupt(ZTAILQ_FIRST(&cpus_queue), CPU_INTERRUPT_SMI);
            }
            if (hook) {
                hook(uint16_t(addr), uint32_t(data), size);
            }
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// nasm's flat-binary output for SOURCE, assembled in DIR; empty with the
// reason in *ERROR when it failed.
inline std::vector<uint8_t> nasm_assemble_in(const std::string &dir, const std::string &source,
                                             std::string *error)
{
    static int serial;
    std::string base = dir + "/frag" + std::to_string(serial++);
    {
        std::ofstream f(base + ".asm");
        f << source;
    }
    std::string src = base + ".asm", out = base + ".bin";
    const char *argv[] = {"nasm", "-f", "bin", "-o", out.c_str(), src.c_str(), nullptr};
    gchar *err = nullptr;
    gint status = 0;
    GError *gerr = nullptr;
    std::vector<uint8_t> bytes;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, nullptr, &err, &status, &gerr)) {
        *error = std::string("nasm did not start: ") + gerr->message;
        g_error_free(gerr);
        return bytes;
    }
    bool ok = g_spawn_check_wait_status(status, nullptr);
    if (!ok) {
        *error = std::string("nasm failed:\n") + (err ? err : "") + "\n" + source;
    }
    g_free(err);
    if (ok) {
        std::ifstream f(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return bytes;
}

// The machine: set up once per process (memory map, ports), then a CPU and
// the accelerator per start(); the caller holds the BZL throughout, as the
// main loop does.
class X86RunMachine
{
  public:
    static void init_process()
    {
        static bool once;
        if (once) {
            return;
        }
        once = true;
        module_call_init(MODULE_INIT_ZOM);
        if (!zuvo_get_aio_context()) {
            zuvo_init_main_loop(&error_abort);
        }
        x86_cpu_register_types();
        tcg_allowed = true;
        Object *root = object_get_root();
        Object *machine = object_resolve_path_component(root, "machine");
        if (!machine) {
            machine = object_property_add_new_container(root, "machine");
        }
        object_property_add_new_container(machine, "unattached");
        bool locked = bzl_locked();
        if (!locked) {
            bzl_lock();
        }
        machine_memory_init();
        add_ram(0, RUN_RAM_SIZE, "run-ram");
        add_ram(RUN_FLASH_BASE, 256 * KiB, "run-flash");
        add_ram(RUN_ORACLE_CODE, RUN_ORACLE_WINDOW, "run-oracle-code");
        add_ram(RUN_ORACLE_DATA, RUN_ORACLE_WINDOW, "run-oracle-data");
        MemoryRegion *io = g_new0(MemoryRegion, 1);
        memory_region_init_io(io, nullptr, &run_port_ops, nullptr, "run-ports", 0x10000);
        memory_region_add_subregion(get_system_io(), 0, io);
        if (!locked) {
            bzl_unlock();
        }
    }
    static void add_ram(hwaddr addr, uint64_t size, const char *name)
    {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_ram(mr, nullptr, name, size, &error_abort);
        memory_region_add_subregion(get_system_memory(), addr, mr);
    }

    // The accelerator and a realized CPU at its reset state, memory below
    // 12 MiB zeroed (through the normal write path, so that code translated
    // there before is dropped); false with the reason in *ERROR.
    bool start(std::string *error)
    {
        run_ports().clear();
        saved_machine = current_machine;
        current_machine = &machine;
        // The code generator is set up once per process with a context for
        // each thread that may ever run, and no context comes back: every
        // start makes a new vCPU, and a binary run whole starts one for
        // each of its tests (some start again).
        machine.smp.cpus = 1;
        const int tests = run_machine_test_count ? run_machine_test_count() : 1;
        machine.smp.max_cpus = std::max(64, 4 * tests);
        accel = ACCEL(object_new("tcg-accel"));
        object_property_set_uint(OBJECT(accel), "tb-size", 256, &error_abort);
        if (accel_init_machine(accel, &machine) != 0) {
            *error = "the JIT accelerator did not attach";
            return false;
        }
        accel_init_interfaces(ACCEL_GET_CLASS(accel));
        cpu = X86_CPU(CPU(object_new("xp-p4-i386-cpu")));
        object_property_add_child(object_get_objects_root(), "run-cpu", OBJECT(cpu));
        object_unref(OBJECT(cpu));
        object_property_set_uint(OBJECT(cpu), "apic-id", 0, &error_abort);
        for (const char *feature : cpu_features) {
            object_property_set_bool(OBJECT(cpu), feature, true, &error_abort);
        }
        Error *err = nullptr;
        if (!zdev_realize(DEVICE(cpu), nullptr, &err)) {
            *error = std::string("realize: ") + error_get_pretty(err);
            error_free(err);
            return false;
        }
        cs = &cpu->parent_obj;
        env = &cpu->env;
        std::vector<uint8_t> zero(12 * MiB, 0);
        return write_phys(0, zero.data(), zero.size());
    }
    void stop()
    {
        if (running) {
            pause_all_vcpus();
            running = false;
        }
        if (cpu) {
            // Unrealize joins the vCPU thread; what the accelerator made for
            // it and the work the address-space teardown queued for it
            // after that are the owner's to drop.
            zdev_unrealize(DEVICE(cpu));
            free_queued_cpu_work(cs);
            if (cs->halt_cond) {
                zuvo_cond_destroy(cs->halt_cond);
            }
            g_free(cs->halt_cond);
            g_free(cs->thread);
            cs->halt_cond = nullptr;
            cs->thread = nullptr;
            object_unparent(OBJECT(cpu));
            cpu = nullptr;
        }
        machine.accelerator = nullptr;
        if (accel) {
            object_unref(OBJECT(accel));
            accel = nullptr;
        }
        current_machine = saved_machine;
        cpus_unregister_accel_for_test();
    }

    [[nodiscard]] bool write_phys(hwaddr addr, const void *buf, size_t len)
    {
        return address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len) ==
               MEMTX_OK;
    }
    [[nodiscard]] bool read_phys(hwaddr addr, void *buf, size_t len)
    {
        return address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len) ==
               MEMTX_OK;
    }

    // Runs the vCPU until it halts with interrupts off (or about SECONDS
    // pass), then stops it; false when it never did.
    bool run_until_halt(int seconds = 30)
    {
        halted_seen = false;
        if (!running) {
            vm_start();
            running = true;
        } else {
            resume_all_vcpus();
        }
        for (int i = 0; i < seconds * 1000; i++) {
            if (zatomic_read(&cs->halted) && !(zatomic_read(&env->eflags) & IF_MASK)) {
                halted_seen = true;
                break;
            }
            bzl_unlock();
            g_usleep(i < 100 ? 100 : 1000);
            bzl_lock();
            main_loop_wait(true);
        }
        pause_all_vcpus();
        return halted_seen;
    }
    // Runs the vCPU until the text written to PORT holds MARKER (or about
    // SECONDS pass), then stops it; returns that text.
    std::string run_until_text(uint16_t port, const char *marker, int seconds)
    {
        vm_start();
        running = true;
        std::string text;
        for (int i = 0; i < seconds * 1000 && text.find(marker) == std::string::npos; i++) {
            bzl_unlock();
            g_usleep(1000);
            bzl_lock();
            main_loop_wait(true);
            text = run_ports().text(port);
        }
        pause_all_vcpus();
        running = false;
        return text;
    }
    uint32_t eflags() { return cpu_compute_eflags(env); }

    // CPU features the next start turns on besides the model's.
    std::vector<const char *> cpu_features;
    MachineState machine = {};
    MachineState *saved_machine = nullptr;
    AccelState *accel = nullptr;
    X86CPU *cpu = nullptr;
    CPUState *cs = nullptr;
    CPUX86State *env = nullptr;
    bool running = false;
    bool halted_seen = false;
};

// A boot prologue: the reset vector jumps to 0:0x8000, which loads a flat
// GDT (0x08 code, 0x10 data at ring 0; 0x1b/0x23 at ring 3; 0x28 a 16-bit
// code segment at 0; 0x30 16-bit data with a 4 GiB limit; 0x38 a 32-bit TSS
// at 0x3000), enters 32-bit
// protected mode, fills an IDT at 0x1000 whose vector V (below 0x60)
// writes V to port 0xe5 and halts, and jumps to "main" with ESP 0x7000.
// SETGATE V, handler installs a handler of one's own; USERGATE V, handler,
// esp0 loads TR with ring 0's stack at ESP0 and makes V such a gate that
// ring 3 may call; FILLGATES stubs, count, stride points vectors from 0 at
// a run of stubs; PAGING_ON turns on paging (and 4 MiB pages) with the
// page directory at 1 MiB.
inline constexpr uint32_t RUN_BOOT_ORIGIN = 0x8000;
inline constexpr uint32_t RUN_IDT = 0x1000;

inline std::string boot_prologue()
{
    return R"(
%macro FILLGATES 3
    mov edi, 0x1000
    mov ebx, %1
    mov ecx, %2
%%gate:
    mov eax, ebx
    mov [edi], ax
    mov word [edi + 2], 0x08
    mov word [edi + 4], 0x8e00
    shr eax, 16
    mov [edi + 6], ax
    add ebx, %3
    add edi, 8
    loop %%gate
%endmacro

%macro PAGING_ON 0
    mov eax, cr4
    or eax, 0x10
    mov cr4, eax
    mov eax, 0x100000
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
%endmacro

bits 16
org 0x8000
start16:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    lgdt [gdt_desc]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    jmp 0x08:start32
bits 32
start32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov ss, ax
    mov esp, 0x7000
    FILLGATES stubs, 0x60, 8
    lidt [idt_desc]
    jmp main

%macro SETGATE 2
    mov eax, %2
    mov [0x1000 + (%1) * 8], ax
    mov word [0x1000 + (%1) * 8 + 2], 0x08
    mov word [0x1000 + (%1) * 8 + 4], 0x8e00
    shr eax, 16
    mov [0x1000 + (%1) * 8 + 6], ax
%endmacro

%macro USERGATE 3
    mov dword [0x3000 + 4], %3
    mov dword [0x3000 + 8], 0x10
    mov ax, 0x38
    ltr ax
    SETGATE %1, %2
    mov word [0x1000 + (%1) * 8 + 4], 0xee00
%endmacro

align 8
stubs:
%assign v 0
%rep 0x60
    mov al, v
    out 0xe5, al
    hlt
    jmp $ - 1
    nop
%assign v v + 1
%endrep

align 8
gdt:
    dq 0
    dq 0x00cf9a000000ffff
    dq 0x00cf92000000ffff
    dq 0x00cffa000000ffff
    dq 0x00cff2000000ffff
    dq 0x00009a000000ffff
    dq 0x008f92000000ffff
    dq 0x0000890030000067
gdt_end:
gdt_desc:
    dw gdt_end - gdt - 1
    dd gdt
idt_desc:
    dw 0x60 * 8 - 1
    dd 0x1000
)";
}
