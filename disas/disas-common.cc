// The disassembly record's set-up, its output routines and the hex dump
// every piece of code is shown as.
#include "util/osdep.h"

#include "disas/disas-internal.h"
#include "hw/core/cpu.h"

void disas_initialize_debug(CPUDebug *s)
{
    *s = CPUDebug{};
    s->info.cap_arch = -1;
    s->info.cap_insn_unit = 4;
    s->info.cap_insn_split = 4;
    s->info.memory_error_func = perror_memory;
    s->info.symbol_at_address_func = symbol_at_address;
}

void disas_initialize_debug_target(CPUDebug *s, CPUState *cpu)
{
    disas_initialize_debug(s);
    s->cpu = cpu;
    s->info.endian = BFD_ENDIAN_UNKNOWN;
    s->info.print_address_func = print_address;
    if (cpu->cc->disas_set_info) {
        cpu->cc->disas_set_info(cpu, &s->info);
    }
    g_assert(s->info.endian != BFD_ENDIAN_UNKNOWN);
}

int disas_file_printf(void *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(static_cast<FILE *>(stream), fmt, ap);
    va_end(ap);
    return n;
}

int disas_gstring_printf(void *stream, const char *fmt, ...)
{
    GString *s = static_cast<GString *>(stream);
    size_t before = s->len;
    va_list ap;
    va_start(ap, fmt);
    g_string_append_vprintf(s, fmt, ap);
    va_end(ap);
    return int(s->len - before);
}

int print_insn_objdump(uint64_t pc, disassemble_info *info, const char *prefix)
{
    int n = info->buffer_length;
    if (n <= 0) {
        return 0;
    }
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc(size_t(n)));
    if (info->read_memory_func(pc, buf, n, info) != 0) {
        info->fprintf_func(info->stream, "unable to read memory");
        return n;
    }
    for (int i = 0; i < n; i++) {
        if (i % 32 == 0) {
            info->fprintf_func(info->stream, "\n%s: ", prefix);
        }
        info->fprintf_func(info->stream, "%02x", buf[i]);
    }
    return n;
}

int print_insn_od_host(uint64_t pc, disassemble_info *info)
{
    return print_insn_objdump(pc, info, "OBJD-H");
}

int print_insn_od_target(uint64_t pc, disassemble_info *info)
{
    return print_insn_objdump(pc, info, "OBJD-T");
}

void perror_memory(int status, uint64_t memaddr, disassemble_info *info)
{
    if (status != DISAS_EIO) {
        info->fprintf_func(info->stream, "Unknown error %d\n", status);
    } else {
        info->fprintf_func(info->stream, "Address 0x%llx is out of bounds.\n",
                           (unsigned long long)memaddr);
    }
}

void print_address(uint64_t addr, disassemble_info *info)
{
    info->fprintf_func(info->stream, "0x%llx", (unsigned long long)addr);
}

void host_print_address(uint64_t addr, disassemble_info *info)
{
    info->fprintf_func(info->stream, "0x%llx", (unsigned long long)addr);
}

void plugin_print_address(uint64_t, disassemble_info *) {}

int symbol_at_address(uint64_t, disassemble_info *)
{
    return 1;
}
