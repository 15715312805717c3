// The disassembler's description of the code it shows: which machine
// variant and byte order, where the bytes come from, where the text goes,
// and the settings an external disassembly library takes.  A CPU class
// fills the architecture fields for guest code.
#ifndef ZUVO_DISAS_DIS_ASM_H
#define ZUVO_DISAS_DIS_ASM_H

#include "util/osdep.h"

enum bfd_endian {
    BFD_ENDIAN_BIG = 0,
    BFD_ENDIAN_LITTLE = 1,
    BFD_ENDIAN_UNKNOWN = 2,
};

// Not set by this program; kept so that the record has its usual shape.
enum bfd_flavour {
    bfd_target_unknown_flavour = 0,
};
enum bfd_architecture {
    bfd_arch_unknown = 0,
};
enum dis_insn_type {
    dis_noninsn = 0,
};

typedef struct disassemble_info disassemble_info;
typedef int (*fprintf_function)(void *stream, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);

// The status a read routine returns for bytes it cannot read.
#define DISAS_EIO 5

struct disassemble_info {
    fprintf_function fprintf_func = nullptr;
    // A log stream or a GString, as fprintf_func expects.
    void *stream = nullptr;
    // The translation block, for guest code of a block.
    void *application_data = nullptr;
    enum bfd_flavour flavour = bfd_target_unknown_flavour;
    enum bfd_architecture arch = bfd_arch_unknown;
    // The machine variant (for x86 code: 0 16-bit, 1 32-bit, 3 64-bit).
    unsigned long mach = 0;
    enum bfd_endian endian = BFD_ENDIAN_UNKNOWN;
    void **symbols = nullptr;
    int num_symbols = 0;
    unsigned long flags = 0;
    void *private_data = nullptr;
    // 0, or DISAS_EIO when LENGTH bytes at MEMADDR cannot be read.
    int (*read_memory_func)(uint64_t memaddr, uint8_t *myaddr, int length,
                            disassemble_info *info) = nullptr;
    void (*memory_error_func)(int status, uint64_t memaddr, disassemble_info *info) = nullptr;
    void (*print_address_func)(uint64_t addr, disassemble_info *info) = nullptr;
    // Shows one instruction at the address: bytes consumed, or negative.
    int (*print_insn)(uint64_t addr, disassemble_info *info) = nullptr;
    int (*symbol_at_address_func)(uint64_t addr, disassemble_info *info) = nullptr;
    const uint8_t *buffer = nullptr;
    uint64_t buffer_vma = 0;
    int buffer_length = 0;
    int bytes_per_line = 0;
    int bytes_per_chunk = 0;
    enum bfd_endian display_endian = BFD_ENDIAN_BIG;
    char insn_info_valid = 0;
    char branch_delay_insns = 0;
    char data_size = 0;
    enum dis_insn_type insn_type = dis_noninsn;
    uint64_t target = 0;
    uint64_t target2 = 0;
    const char *disassembler_options = nullptr;
    bool show_opcodes = false;
    void *target_info = nullptr;
    // For an external disassembly library; -1 in cap_arch means none.
    int cap_arch = -1;
    int cap_mode = 0;
    int cap_insn_unit = 0;
    int cap_insn_split = 0;
};

#endif
