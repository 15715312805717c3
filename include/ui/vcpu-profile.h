// The sampling profiler of the guest CPU thread.  While a performance
// capture runs, a thread "vcpu-prof" stops the vCPU thread about once a
// millisecond, notes where it was (translated code with the guest's
// privilege level and pc, the emulator's own code, or a shared library and
// who called it) and lets it go on; it also keeps a per-second timeline of
// the execution engine's counters.  When the capture stops it prints a report
// of "OMBRIX-PROF-" lines to standard error.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "compat/win32/win32.h"
#include "util/thread.h"

typedef struct CPUState CPUState;

// Hands the profiler's start and stop functions to the performance-counter
// facility, so that starting a capture also starts the profiler.
void vcpu_profile_register_hooks(void);
void vcpu_profile_start(void);
void vcpu_profile_stop(void);

#define VCPU_PROF_SAMPLE_CAP 131072u
#define VCPU_PROF_TIMELINE_SECS 600u
#define VCPU_PROF_TCG_COUNTERS 8
#define VCPU_PROF_EXEC_RANGES 16
#define VCPU_PROF_STACK_BYTES 512u

struct VcpuProfExecRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

struct VcpuProfSample {
    uint64_t rip;        // host instruction pointer
    uint64_t caller_rip; // found on the stack; 0 for none
    uint32_t guest_pc;
    uint32_t frame; // display frame counter at the sample
    uint16_t sec;   // seconds since the start, at most 599
    uint8_t in_jit; // rip in translated code
    uint8_t caller_in_jit;
    uint8_t cpl; // of the translated block; 3 when unknown
    uint8_t halted;
};

struct VcpuProfState {
    ZuvoThread sampler_thread;
    HANDLE vcpu_handle = nullptr;
    CPUState *cpu = nullptr;
    const NT_TIB *vcpu_tib = nullptr;
    uint64_t exe_base = 0;
    uint64_t exe_end = 0;
    VcpuProfExecRange exe_ranges[VCPU_PROF_EXEC_RANGES];
    size_t exe_range_count = 0;
    VcpuProfSample *samples = nullptr;
    uint32_t sample_count = 0;
    int64_t start_us = 0;
    int64_t stop_us = 0;
    int running = 0;
    bool active = false;
    uint64_t tcg_sec_delta[VCPU_PROF_TIMELINE_SECS][VCPU_PROF_TCG_COUNTERS] = {};
    uint64_t tcg_sec_exec_work[VCPU_PROF_TIMELINE_SECS] = {};
    uint64_t tcg_last_count[VCPU_PROF_TCG_COUNTERS] = {};
    uint64_t tcg_last_exec_work = 0;
    uint32_t tcg_last_sec = 0;
    bool tcg_snapshot_started = false;
    bool sample_cap_hit = false;
    bool timeline_cap_hit = false;
};

// The one profiler run.
extern VcpuProfState vcpu_prof;

// Exists only so that its own address can check the symbol table against
// the running image.
extern "C" void vcpu_profile_symbol_anchor(void);

// One timeline step at second SEC (books the counters' increase since the
// last step to the second of that step).
void vcpu_profile_tcg_snapshot(VcpuProfState *st, uint32_t sec, bool force);
// Prints the report of the samples and the timeline in ST.
void vcpu_profile_report(VcpuProfState *st);

// The program's function symbols, read from its own file at report time.
struct PeSymEntry {
    uint64_t rva;     // from the image base
    const char *name; // in the table's string copy
};
struct PeSymTable {
    uint64_t exe_base = 0;
    uint64_t exe_end = 0;
    VcpuProfExecRange exec_ranges[VCPU_PROF_EXEC_RANGES]; // RVA ranges
    size_t exec_range_count = 0;
    PeSymEntry *entries = nullptr;
    size_t count = 0;
    // "OK", "ADJ" (values are addresses from the link base), "MISS" (the
    // marker was not found where it runs), "NONE" (no usable file),
    // "NO_COFF" (no static symbol table: a stripped file).
    const char *self_check = "NONE";
    char *strings = nullptr;
};
// Reads the table of the executable file PATH, whose image is loaded at
// MODULE_BASE, checking it against the marker's ANCHOR_RVA.
void pe_sym_table_load(PeSymTable *table, const char *path, uint64_t module_base,
                       uint64_t anchor_rva);
void pe_sym_table_free(PeSymTable *table);

struct SYMBOL_INFO;
struct VcpuDbgHelp {
    HMODULE module = nullptr;
    BOOL (*SymInitialize)(HANDLE, const char *, BOOL) = nullptr;
    BOOL (*SymFromAddr)(HANDLE, ULONGLONG, ULONGLONG *, SYMBOL_INFO *) = nullptr;
    BOOL (*SymCleanup)(HANDLE) = nullptr;
    bool ready = false;
};
void vcpu_dbghelp_init(VcpuDbgHelp *dbghelp);
void vcpu_dbghelp_fini(VcpuDbgHelp *dbghelp);

enum { RESOLVED_PE_SYMBOL = 1, RESOLVED_DBGHELP = 2, RESOLVED_MODULE_OFFSET = 3 };
struct ResolvedSym {
    char sym[96];
    char mod[48];
    uint64_t rva;
    bool is_exe;
    bool is_os;
    int resolution_kind;
};
void resolve_host_rip(const PeSymTable *table, VcpuDbgHelp *dbghelp, uint64_t rip,
                      ResolvedSym *out);
