// The one real-engine x86 machine of a benchmark binary, made on first use
// (its CPU is made per loop by X86RunMachine::start).
#pragma once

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
