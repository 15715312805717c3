// The "IN:" log of translated x86 code ("-d in_asm"): the block's guest
// bytes as Intel-syntax instructions, decoded by Zydis in the block's code
// size (16-, 32- or 64-bit from its hidden flags).
#include "util/osdep.h"
#include "exec/translation-block.h"
#include "exec/translator.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/translate.h"

#include <Zydis/Zydis.h>

static ZydisMachineMode x86_disas_mode(uint32_t flags)
{
    if (flags & HF_CS64_MASK) {
        return ZYDIS_MACHINE_MODE_LONG_64;
    }
    return (flags & HF_CS32_MASK) ? ZYDIS_MACHINE_MODE_LEGACY_32 : ZYDIS_MACHINE_MODE_LEGACY_16;
}

void x86_disas_code(FILE *f, uint32_t flags, uint64_t pc, const uint8_t *code, size_t len)
{
    ZydisMachineMode mode = x86_disas_mode(flags);
    size_t at = 0;
    while (at < len) {
        ZydisDisassembledInstruction insn;
        if (ZYAN_SUCCESS(ZydisDisassembleIntel(mode, pc + at, code + at, len - at, &insn))) {
            fprintf(f, "0x%08llx:  %s\n", (unsigned long long)(pc + at), insn.text);
            at += insn.info.length;
        } else {
            // Bytes the block ends in the middle of, or that no instruction starts with.
            fprintf(f, "0x%08llx:  .byte 0x%02x\n", (unsigned long long)(pc + at), code[at]);
            at++;
        }
    }
}

bool x86_disas_log(const DisasContextBase *db, CPUState *, FILE *f)
{
    size_t len = translator_st_len(db);
    g_autofree uint8_t *code = static_cast<uint8_t *>(g_malloc(len ? len : 1));
    if (!translator_st(db, code, db->pc_first, len)) {
        return false;
    }
    fprintf(f, "IN: \n");
    x86_disas_code(f, db->tb->flags, db->pc_first, code, len);
    return true;
}
