// The disassembler's description of the code it shows: which machine
// variant and byte order, and the settings an external disassembly
// library takes.  A CPU class fills the architecture fields for guest code.
#ifndef ZUVO_DISAS_DIS_ASM_H
#define ZUVO_DISAS_DIS_ASM_H

#include "util/osdep.h"

enum bfd_endian {
    BFD_ENDIAN_BIG = 0,
    BFD_ENDIAN_LITTLE = 1,
    BFD_ENDIAN_UNKNOWN = 2,
};

typedef struct disassemble_info disassemble_info;

struct disassemble_info {
    // The machine variant (for x86 guest code: 0 16-bit, 1 32-bit, 3 64-bit).
    unsigned long mach = 0;
    enum bfd_endian endian = BFD_ENDIAN_UNKNOWN;
    // Decodes one instruction at the address: bytes consumed, or negative.
    int (*print_insn)(uint64_t addr, disassemble_info *info) = nullptr;
    // For an external disassembly library; -1 in cap_arch means none.
    int cap_arch = -1;
    int cap_mode = 0;
    int cap_insn_unit = 0;
    int cap_insn_split = 0;
};

#endif
