// Host code of the "out_asm" log and the code generator's prologue dump.
#include "util/osdep.h"

#include "disas/disas-internal.h"
#include "disas/disas.h"

int host_read_memory(uint64_t memaddr, uint8_t *myaddr, int length, disassemble_info *info)
{
    // The range must lie inside the buffer; computed without overflow.
    if (length < 0 || memaddr < info->buffer_vma ||
        memaddr - info->buffer_vma > uint64_t(info->buffer_length) ||
        uint64_t(length) > uint64_t(info->buffer_length) - (memaddr - info->buffer_vma)) {
        return DISAS_EIO;
    }
    memcpy(myaddr, info->buffer + (memaddr - info->buffer_vma), size_t(length));
    return 0;
}

void disas_host(FILE *out, const void *code, uint64_t vma, size_t size)
{
    CPUDebug s;
    disas_initialize_debug(&s);
    s.info.read_memory_func = host_read_memory;
    s.info.print_address_func = host_print_address;
    s.info.mach = 3;
    s.info.endian = BFD_ENDIAN_LITTLE;
    s.info.fprintf_func = disas_file_printf;
    s.info.stream = out;
    s.info.buffer = static_cast<const uint8_t *>(code);
    s.info.buffer_vma = vma;
    // Host code chunks are far below 2 GiB; the length field is an int.
    s.info.buffer_length = int(MIN(size, size_t(INT_MAX)));
    s.info.show_opcodes = true;
    s.info.cap_arch = -1;
    s.info.cap_mode = 0;
    s.info.cap_insn_unit = 1;
    s.info.cap_insn_split = 8;
    int (*print_insn)(uint64_t, disassemble_info *) =
        s.info.print_insn ? s.info.print_insn : print_insn_od_host;

    uint64_t pc = s.info.buffer_vma;
    uint64_t end = pc + uint64_t(s.info.buffer_length);
    while (pc < end) {
        fprintf(out, "0x%08llx:  ", (unsigned long long)pc);
        int count = print_insn(pc, &s.info);
        fprintf(out, "\n");
        if (count <= 0) {
            break;
        }
        pc += uint64_t(count);
    }
}

void disas(FILE *out, const void *code, size_t size)
{
    disas_host(out, code, uint64_t(uintptr_t(code)), size);
}
