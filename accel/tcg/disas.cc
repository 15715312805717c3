// Host code in the "out_asm" log: a hex dump until a disassembler exists.
#include "exec/disas.h"

void disas(FILE *out, const void *code, size_t len)
{
    const uint8_t *p = (const uint8_t *)code;
    for (size_t i = 0; i < len; i += 16) {
        fprintf(out, "0x%08llx:  ", (unsigned long long)(uintptr_t)(p + i));
        for (size_t j = i; j < len && j < i + 16; j++) {
            fprintf(out, " %02x", p[j]);
        }
        fputc('\n', out);
    }
}
