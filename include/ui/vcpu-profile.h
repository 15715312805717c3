// The sampling profiler of the guest CPU thread, as the accelerator sees it.
#pragma once

// Hands the profiler's start and stop functions to the performance-counter
// facility, so that starting a capture also starts the profiler.
void vcpu_profile_register_hooks(void);
