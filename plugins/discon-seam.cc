// Discontinuity reports (interrupts and exceptions) until the plug-in core
// exists.  No plug-in can be loaded yet, so no callback is registered for
// these events and reporting one has no effect: the exact behaviour of the
// core with an empty callback list.  The core replaces this file; the
// definitions are weak so that a test can watch the reports.
#include "plugins/plugin.h"

__attribute__((weak)) void zuvo_plugin_vcpu_interrupt_cb(CPUState *, uint64_t) {}

__attribute__((weak)) void zuvo_plugin_vcpu_exception_cb(CPUState *, uint64_t) {}
