// RDMSR and WRMSR over one table of the model-specific registers this CPU
// implements.  Unknown indexes read 0 and ignore writes.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

// One row: the indexes FIRST..LAST, a reader and a writer.  Either returns
// false to refuse (#GP(0)); a null writer ignores every write.
typedef struct X86MsrRow {
    uint32_t first = 0;
    uint32_t last = 0;
    const char *name = nullptr;
    bool (*read)(CPUX86State *env, uint32_t index, uint64_t *value) = nullptr;
    bool (*write)(CPUX86State *env, uint32_t index, uint64_t value) = nullptr;
} X86MsrRow;

extern const X86MsrRow x86_msr_table[];
extern const size_t x86_msr_table_size;

// Entries of mce_banks the guest reaches through its MSR window.
uint64_t mce_bank_count(const CPUX86State *env);
// The EFER bits WRMSR takes on this CPU.
uint64_t efer_writable(const CPUX86State *env);

// The row of INDEX, or null.
const X86MsrRow *x86_msr_lookup(uint32_t index);

void target_i386_helper_rdmsr(CPUX86State *env);
void target_i386_helper_wrmsr(CPUX86State *env);
