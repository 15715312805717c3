// The call log, fault injection, pending scripts and contract reports.
#include "compat/d3d/test-hooks.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>

#include "compat/win32/com-interface.h"

namespace
{

// A failure waiting to happen: REMAINING drops by one at each matching call that reaches it, and
// the call that brings it to 0 gets RESULT.
struct Fault {
    std::string interface, method;
    unsigned remaining;
    HRESULT result;
};

// State shared by the test functions and the hooks, guarded by LOCK. Code that changes logging,
// contracts, faults or pending must call rearm before unlocking, or the hooks keep acting on the
// old state.
struct Hooks {
    std::mutex lock;
    bool logging = false;
    bool contracts = false;
    std::vector<zuvo_d3d_test::CallRecord> log;
    std::vector<Fault> faults;
    std::map<const void *, unsigned> pending;
    std::vector<std::string> reports;
    std::map<std::string, bool> unimplemented_logged;
    // Sets hooks_armed from the above; called under the lock.
    void rearm()
    {
        zuvo_d3d::hooks_armed.store(logging || contracts || !faults.empty() || !pending.empty(),
                                    std::memory_order_release);
    }
};

// Kept outside Hooks so that counting a rendering needs no lock.
std::atomic<uint64_t> renderings{0};

Hooks &hooks()
{
    // Never destroyed: objects may be released from exit handlers.
    static Hooks *h = new Hooks;
    return *h;
}

} // namespace

void zuvo_com_log_unimplemented(const char *interface, const char *method)
{
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    std::string key = std::string(interface) + "::" + method;
    // The first lookup of a key creates it as false, so each method is reported once per process;
    // reset does not clear this.
    if (!h.unimplemented_logged[key]) {
        h.unimplemented_logged[key] = true;
        fprintf(stderr, "zuvo-d3d: %s is not implemented\n", key.c_str());
    }
}

namespace zuvo_d3d_test
{

void call_log_enable(bool on)
{
    std::lock_guard<std::mutex> g(hooks().lock);
    hooks().logging = on;
    hooks().rearm();
}

std::vector<CallRecord> call_log_take()
{
    std::lock_guard<std::mutex> g(hooks().lock);
    std::vector<CallRecord> out;
    // The swap leaves an empty log behind and does not change whether logging is on.
    out.swap(hooks().log);
    return out;
}

// NTH counts from 1, so 1 fails the next matching call. Each fault fires once and is then removed.
void fail_call(const char *interface, const char *method, unsigned nth, HRESULT result)
{
    std::lock_guard<std::mutex> g(hooks().lock);
    hooks().faults.push_back({interface, method, nth, result});
    hooks().rearm();
}

// A new count replaces the old one for that object, and 0 cancels it. The object is known by its
// address alone.
void script_pending(const void *object, unsigned times)
{
    std::lock_guard<std::mutex> g(hooks().lock);
    if (times) {
        hooks().pending[object] = times;
    } else {
        hooks().pending.erase(object);
    }
    hooks().rearm();
}

void contract_checker_enable(bool on)
{
    std::lock_guard<std::mutex> g(hooks().lock);
    hooks().contracts = on;
    hooks().rearm();
}

std::vector<std::string> contract_reports_take()
{
    std::lock_guard<std::mutex> g(hooks().lock);
    std::vector<std::string> out;
    out.swap(hooks().reports);
    return out;
}

// Does not touch the rendering count, so compare renderings_begun before and after instead of
// expecting 0.
void reset()
{
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.logging = false;
    h.contracts = false;
    h.log.clear();
    h.faults.clear();
    h.pending.clear();
    h.reports.clear();
    h.rearm();
}

uint64_t renderings_begun()
{
    return renderings.load();
}

} // namespace zuvo_d3d_test

namespace zuvo_d3d
{

std::atomic<bool> hooks_armed{false};

HRESULT hook_enter(const char *interface, const char *method, const char *format, ...)
{
    // With nothing armed, a call leaves here without taking the lock or formatting its arguments.
    if (!hook_armed()) {
        return S_OK;
    }
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    HRESULT result = S_OK;
    for (size_t i = 0; i < h.faults.size(); i++) {
        Fault &f = h.faults[i];
        // The search stops at the fault that fires, so later entries do not count that call. Two
        // faults on one method with NTH 1 and 2, added in that order, fire on calls 1 and 3.
        if (f.interface == interface && f.method == method && --f.remaining == 0) {
            result = f.result;
            h.faults.erase(h.faults.begin() + i);
            h.rearm();
            break;
        }
    }
    if (h.logging) {
        // Longer argument text is cut to 511 characters and a terminator.
        char buf[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof(buf), format, ap);
        va_end(ap);
        h.log.push_back({interface, method, buf, result});
    }
    return result;
}

HRESULT hook_result(HRESULT result)
{
    if (!hook_armed()) {
        return result;
    }
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    // The log may have been taken or reset since the call was entered, leaving no record to
    // update.
    if (h.logging && !h.log.empty()) {
        h.log.back().result = result;
    }
    return result;
}

bool hook_take_scripted_pending(const void *object)
{
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.pending.find(object);
    if (it == h.pending.end() || it->second == 0) {
        return false;
    }
    // A script of 3 answers true three times, then false. The spent entry is erased because rearm
    // looks at whether the map is empty, not at the counts.
    if (--it->second == 0) {
        h.pending.erase(it);
        h.rearm();
    }
    return true;
}

void hook_contract(const std::string &report)
{
    if (!hook_armed()) {
        return;
    }
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    // The hooks may be armed for another reason, such as logging, so the checker's own switch is
    // tested too.
    if (h.contracts) {
        h.reports.push_back(report);
    }
}

void hook_rendering_begun()
{
    renderings++;
}

} // namespace zuvo_d3d
