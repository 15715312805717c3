// The per-device re-entrancy flag shared by bottom halves and the memory
// layer: set while a device runs, so that a re-entrant access is refused.
#pragma once

typedef struct MemReentrancyGuard {
    bool engaged_in_io = false;
} MemReentrancyGuard;
