// The one real-engine x86 machine of a benchmark binary, made on first use
// (its CPU is made per loop by X86RunMachine::start).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "target-i386-run/run-machine.h"

inline X86RunMachine &bench_x86_machine()
{
    static X86RunMachine *m = [] {
        X86RunMachine::init_process();
        runstate_init();
        bzl_lock();
        return new X86RunMachine();
    }();
    return *m;
}

// Assembles MAIN after the boot prologue into the started machine, with
// the reset vector's jump to it: an empty text, or what failed.
inline std::string bench_x86_load(X86RunMachine &m, const std::string &main)
{
    char dir[] = "/tmp/x86-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        return "no temporary directory";
    }
    std::string error;
    std::vector<uint8_t> reset = nasm_assemble_in(dir, "bits 16\n jmp 0x0000:0x8000\n", &error);
    std::vector<uint8_t> code = nasm_assemble_in(dir, boot_prologue() + main, &error);
    if (!error.empty()) {
        return error;
    }
    if (!m.write_phys(0xfffffff0, reset.data(), reset.size()) ||
        !m.write_phys(RUN_BOOT_ORIGIN, code.data(), code.size())) {
        return "loading the guest failed";
    }
    return "";
}

// One run of the loaded guest from reset to its halt: its seconds, or a
// negative number with STATE marked skipped (LOAD_ERROR, what
// bench_x86_load said, or the guest not halting).
inline double bench_x86_run(X86RunMachine &m, benchmark::State &state,
                            const std::string &load_error)
{
    if (!load_error.empty()) {
        state.SkipWithError(load_error.c_str());
        return -1;
    }
    cpu_reset(m.cs);
    m.cs->halted = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (!m.run_until_halt(120)) {
        state.SkipWithError("the guest loop did not halt");
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The machine stopped and back before launch, for the next start.
inline void bench_x86_stop(X86RunMachine &m)
{
    m.stop();
    runstate_set(RUN_STATE_PAUSED);
    runstate_set(RUN_STATE_PRELAUNCH);
}
