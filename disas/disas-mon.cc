// The monitor's instruction display ("x /i", "xp /i").
#include "util/osdep.h"

#include "disas/disas-internal.h"
#include "disas/disas.h"
#include "hw/core/cpu.h"
#include "monitor/monitor.h"
#include "system/memory-access.h"

int virtual_read_memory(uint64_t memaddr, uint8_t *myaddr, int length, disassemble_info *info)
{
    CPUDebug *s = container_of(info, CPUDebug, info);
    if (length < 0 || cpu_memory_rw_debug(s->cpu, vaddr(memaddr), myaddr, size_t(length), false)) {
        return DISAS_EIO;
    }
    return 0;
}

int physical_read_memory(uint64_t memaddr, uint8_t *myaddr, int length, disassemble_info *info)
{
    CPUDebug *s = container_of(info, CPUDebug, info);
    if (length < 0 ||
        address_space_read_full(s->cpu->as ? s->cpu->as : &address_space_memory, hwaddr(memaddr),
                                MEMTXATTRS_UNSPECIFIED, myaddr, hwaddr(length)) != MEMTX_OK) {
        return DISAS_EIO;
    }
    return 0;
}

void monitor_disas(MonitorHMP *mon, CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical)
{
    g_autoptr(GString) ds = g_string_new(nullptr);
    CPUDebug s;
    disas_initialize_debug_target(&s, cpu);
    s.info.fprintf_func = disas_gstring_printf;
    s.info.stream = ds;
    s.info.show_opcodes = true;
    s.info.buffer_vma = pc;
    s.info.read_memory_func = is_physical ? physical_read_memory : virtual_read_memory;
    if (!s.info.print_insn) {
        monitor_hmp_printf(mon, "0x%08llx: Asm output not supported on this arch\n",
                           (unsigned long long)pc);
        return;
    }
    for (int i = 0; i < nb_insn; i++) {
        g_string_append_printf(ds, "0x%08llx:  ", (unsigned long long)pc);
        int count = s.info.print_insn(pc, &s.info);
        g_string_append_c(ds, '\n');
        if (count <= 0) {
            break;
        }
        pc += uint64_t(count);
    }
    monitor_hmp_printf(mon, "%s", ds->str);
}
