// Attributes of one memory transaction and the result bits it produces.
#pragma once

#include "util/osdep.h"

typedef struct MemTxAttrs {
    unsigned int secure : 1 = 0;
    unsigned int space : 2 = 0;
    unsigned int user : 1 = 0;
    unsigned int memory : 1 = 0;
    unsigned int debug : 1 = 0;
    unsigned int requester_id : 16 = 0;
    unsigned int pid : 8 = 0;
    unsigned int address_type : 1 = 0;
    bool unspecified = false;
    uint8_t _reserved1 = 0;
    uint16_t _reserved2 = 0;
} MemTxAttrs;
static_assert(sizeof(MemTxAttrs) == 8, "MemTxAttrs is one word plus flags");

#define MEMTXATTRS_UNSPECIFIED ((MemTxAttrs){ .unspecified = true })

// Error bits; the pieces of a split access OR their results.
typedef uint32_t MemTxResult;
#define MEMTX_OK 0
#define MEMTX_ERROR (1U << 0)
#define MEMTX_DECODE_ERROR (1U << 1)
#define MEMTX_ACCESS_ERROR (1U << 2)
