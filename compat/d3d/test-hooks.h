// Test hooks of the Direct3D layer, reachable from C++ only (never from a
// guest, an option or the environment): a call log, fault injection, pending
// scripts and a contract checker for locks.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "compat/win32/thread.h"

namespace zuvo_d3d_test
{

struct CallRecord {
    std::string interface;
    std::string method;
    std::string arguments;
    HRESULT result;
};

// Records every call of an implemented method while on.
void call_log_enable(bool on);
std::vector<CallRecord> call_log_take();

// The NTH call (1 = the next one) of INTERFACE::METHOD from now on fails
// with RESULT before doing anything.
void fail_call(const char *interface, const char *method, unsigned nth, HRESULT result);

// The next TIMES completion checks of OBJECT (a query's GetData, a
// DO_NOT_WAIT Map) report pending even when the work is done.
void script_pending(const void *object, unsigned times);

// Contract reports: a NOOVERWRITE lock over bytes a draw submitted since the
// last DISCARD still reads, and a lock of a resource with no CPU side.
void contract_checker_enable(bool on);
std::vector<std::string> contract_reports_take();

// Forgets every log entry, fault, script and report.
void reset();

// Renderings the Direct3D 11 draws have begun in this process (each draw
// that cannot go on in the one left open begins one).
uint64_t renderings_begun();

} // namespace zuvo_d3d_test

namespace zuvo_d3d
{

// Whether any hook asks something of a call (a log, a fault, a pending
// script, the contract checker); while not, every hook below returns at
// once, and the method macros skip them.
extern std::atomic<bool> hooks_armed;
inline bool hook_armed()
{
    return hooks_armed.load(std::memory_order_acquire);
}

// Called at the start of each implemented method: logs the call and gives
// an injected failure, or S_OK.
HRESULT hook_enter(const char *interface, const char *method, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Stores RESULT as the outcome of the last logged call and returns it.
HRESULT hook_result(HRESULT result);
// True once per scripted pending report for OBJECT.
bool hook_take_scripted_pending(const void *object);
inline bool hook_take_pending(const void *object)
{
    return hook_armed() && hook_take_scripted_pending(object);
}
void hook_contract(const std::string &report);
// Counts a rendering begun by a Direct3D 11 draw.
void hook_rendering_begun();

} // namespace zuvo_d3d
