// Guest code of a translated block: the "in_asm" log and plug-ins.
#include "util/osdep.h"

#include "disas/disas-internal.h"
#include "disas/disas.h"
#include "exec/translator.h"

int translator_read_memory(uint64_t memaddr, uint8_t *myaddr, int length, disassemble_info *info)
{
    const DisasContextBase *db = static_cast<const DisasContextBase *>(info->application_data);
    if (length < 0 || !translator_st(db, myaddr, vaddr(memaddr), size_t(length))) {
        return DISAS_EIO;
    }
    return 0;
}

void disas_guest_loop(CPUDebug *s, uint64_t pc, size_t size)
{
    int (*print_insn)(uint64_t, disassemble_info *) =
        s->info.print_insn ? s->info.print_insn : print_insn_od_target;
    disassemble_info *info = &s->info;
    while (size != 0) {
        info->fprintf_func(info->stream, "0x%08llx:  ", (unsigned long long)pc);
        int count = print_insn(pc, info);
        info->fprintf_func(info->stream, "\n");
        if (count <= 0) {
            break;
        }
        if (size_t(count) > size) {
            info->fprintf_func(info->stream,
                               "Disassembler disagrees with translator over instruction decoding\n"
                               "Please report this to %s\n",
                               ZUVO_REPORT_ADDRESS);
            break;
        }
        size -= size_t(count);
        pc += uint64_t(count);
    }
}

void target_disas(FILE *out, CPUState *cpu, const DisasContextBase *db)
{
    uint64_t pc = db->pc_first;
    size_t size = translator_st_len(db);
    CPUDebug s;
    disas_initialize_debug_target(&s, cpu);
    s.info.application_data = const_cast<DisasContextBase *>(db);
    s.info.read_memory_func = translator_read_memory;
    s.info.fprintf_func = disas_file_printf;
    s.info.stream = out;
    s.info.buffer_vma = pc;
    s.info.buffer_length = int(MIN(size, size_t(INT_MAX)));
    s.info.show_opcodes = true;
    disas_guest_loop(&s, pc, size);
}

char *plugin_disas(CPUState *cpu, const DisasContextBase *db, uint64_t addr, size_t size)
{
    GString *ds = g_string_new(nullptr);
    CPUDebug s;
    disas_initialize_debug_target(&s, cpu);
    s.info.fprintf_func = disas_gstring_printf;
    s.info.stream = ds;
    s.info.application_data = const_cast<DisasContextBase *>(db);
    s.info.read_memory_func = translator_read_memory;
    s.info.print_address_func = plugin_print_address;
    s.info.buffer_vma = addr;
    s.info.buffer_length = int(MIN(size, size_t(INT_MAX)));
    if (s.info.print_insn) {
        s.info.print_insn(addr, &s.info);
    }
    return g_string_free(ds, false);
}
