// The message of MSI or MSI-X: a 32-bit store of DATA at ADDRESS.  Shared
// by the functions that send it and the interrupt controllers that take it.
#pragma once

#include <cstdint>

typedef struct MSIMessage {
    uint64_t address = 0;
    uint32_t data = 0;
} MSIMessage;
