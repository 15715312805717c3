// What every x86 board wires the same way: the boot CPUs with their APIC
// IDs, the checks around plugging and unplugging a CPU, the GSI fan-out
// to the 8259 pair and the IO-APICs, and the BIOS image at the top of 4 GiB
// with its copy of the last 128 KiB just below 1 MiB.
#include "util/osdep.h"
#include "hw/i386/x86.h"
#include "hw/i386/topology.h"
#include "hw/core/cpu.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/core/numa.h"
#include "hw/intc/apic.h"
#include "hw/intc/i8259.h"
#include "hw/intc/ioapic.h"
#include "hw/core/gpio.h"
#include "hw/loader.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/rtc/mc146818rtc.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-glue.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-facts.h"
#include "trace/trace-hw_i386.h"

// ---- Boot CPUs -------------------------------------------------------------------------

void x86_cpus_init(X86MachineState *x86ms, int default_cpu_version)
{
    MachineState *ms = MACHINE(x86ms);
    MachineClass *mc = MACHINE_GET_CLASS(x86ms);

    x86_cpu_set_default_version(default_cpu_version);
    x86ms->apic_id_limit = x86_cpu_apic_id_from_index(x86ms, ms->smp.max_cpus - 1) + 1;
    apic_set_max_apic_id(x86ms->apic_id_limit);
    const CPUArchIdList *possible_cpus = mc->possible_cpu_arch_ids(ms);
    for (unsigned i = 0; i < ms->smp.cpus; i++) {
        Object *cpu = object_new(possible_cpus->cpus[i].type);
        object_property_set_uint(cpu, "apic-id", possible_cpus->cpus[i].arch_id, &error_fatal);
        if (!zdev_realize(DEVICE(cpu), nullptr, &error_fatal)) {
            g_assert_not_reached();
        }
        object_unref(cpu);
    }
}

void x86_rtc_set_cpus_count(ISADevice *s, uint16_t cpus_count)
{
    MC146818RtcState *rtc = MC146818_RTC(s);
    mc146818rtc_set_cmos_data(rtc, 0x5f, cpus_count > 255 ? 0 : cpus_count - 1);
}

// The slot holding APIC ID ID, or null; the slot list is sorted by APIC ID.
static CPUArchId *x86_find_cpu_slot(MachineState *ms, uint32_t id, int *idx)
{
    CPUArchIdList *list = ms->possible_cpus;
    int lo = 0, hi = list->len;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int64_t diff = (int64_t)list->cpus[mid].arch_id - id;
        if (diff == 0) {
            if (idx) {
                *idx = mid;
            }
            return &list->cpus[mid];
        }
        if (diff < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

// The five topology properties of a CPU in socket, die, module, core,
// thread order, with their counts on the machine.
struct TopoField {
    const char *name;
    int32_t *value;
    unsigned count;
    unsigned X86CPUTopoIDs::*derived;
};

static void x86_cpu_topo_fields(X86CPU *cpu, const MachineState *ms, TopoField out[5])
{
    out[0] = {"socket", &cpu->socket_id, ms->smp.sockets, &X86CPUTopoIDs::pkg_id};
    out[1] = {"die", &cpu->die_id, ms->smp.dies, &X86CPUTopoIDs::die_id};
    out[2] = {"module", &cpu->module_id, ms->smp.modules, &X86CPUTopoIDs::module_id};
    out[3] = {"core", &cpu->core_id, ms->smp.cores, &X86CPUTopoIDs::core_id};
    out[4] = {"thread", &cpu->thread_id, ms->smp.threads, &X86CPUTopoIDs::smt_id};
}

void x86_cpu_pre_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86CPU *cpu = X86_CPU(CPU(dev));
    CPUX86State *env = &cpu->env;
    MachineState *ms = MACHINE(hotplug_dev);
    X86MachineState *x86ms = X86_MACHINE(hotplug_dev);

    // The slot list exists once the boot CPUs are made; build it if not.
    MACHINE_GET_CLASS(ms)->possible_cpu_arch_ids(ms);
    if (!object_dynamic_cast(OBJECT(cpu), ms->cpu_type)) {
        error_setg(errp, "Invalid CPU type, expected cpu type: '%s'", ms->cpu_type);
        return;
    }
    if (x86ms->acpi_dev) {
        Error *local_err = nullptr;
        hotplug_handler_pre_plug(x86ms->acpi_dev, dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    X86CPUTopoInfo topo_info;
    init_topo_info(&topo_info, x86ms);
    env->topo_info = topo_info;
    if (ms->smp.modules > 1) {
        env->avail_cpu_topo |= 1ULL << CPU_TOPOLOGY_LEVEL_MODULE;
    }
    if (ms->smp.dies > 1) {
        env->avail_cpu_topo |= 1ULL << CPU_TOPOLOGY_LEVEL_DIE;
    }

    TopoField fields[5];
    x86_cpu_topo_fields(cpu, ms, fields);
    if (cpu->apic_id == UNASSIGNED_APIC_ID) {
        if (cpu->die_id < 0 && ms->smp.dies == 1) {
            cpu->die_id = 0;
        }
        if (cpu->module_id < 0 && ms->smp.modules == 1) {
            cpu->module_id = 0;
        }
        X86CPUTopoIDs ids;
        for (const TopoField &f : fields) {
            if (*f.value < 0) {
                error_setg(errp, "CPU %s-id is not set", f.name);
                return;
            }
            if ((unsigned)*f.value > f.count - 1) {
                error_setg(errp, "Invalid CPU %s-id: %u must be in range 0:%u", f.name,
                           (unsigned)*f.value, f.count - 1);
                return;
            }
            ids.*f.derived = (unsigned)*f.value;
        }
        cpu->apic_id = x86_apicid_from_topo_ids(&topo_info, &ids);
    }

    int idx = -1;
    CPUArchId *cpu_slot = x86_find_cpu_slot(ms, cpu->apic_id, &idx);
    if (!cpu_slot) {
        X86CPUTopoIDs ids;
        x86_topo_ids_from_apicid(cpu->apic_id, &topo_info, &ids);
        error_setg(errp,
                   "Invalid CPU [socket: %u, die: %u, module: %u, core: %u, thread: %u] with "
                   "APIC ID %u, valid index range 0:%d",
                   ids.pkg_id, ids.die_id, ids.module_id, ids.core_id, ids.smt_id, cpu->apic_id,
                   ms->possible_cpus->len - 1);
        return;
    }
    if (cpu_slot->cpu) {
        error_setg(errp, "CPU[%d] with APIC ID %u exists", idx, cpu->apic_id);
        return;
    }

    X86CPUTopoIDs ids;
    x86_topo_ids_from_apicid(cpu->apic_id, &topo_info, &ids);
    for (const TopoField &f : fields) {
        unsigned derived = ids.*f.derived;
        if (*f.value != -1 && (unsigned)*f.value != derived) {
            error_setg(errp, "property %s-id: %u doesn't match set apic-id: 0x%x (%s-id: %u)",
                       f.name, (unsigned)*f.value, cpu->apic_id, f.name, derived);
            return;
        }
        *f.value = (int32_t)derived;
    }
    CPU(cpu)->cpu_index = idx;
    numa_cpu_pre_plug(cpu_slot, dev, errp);
}

// Publishes the plugged CPU count in CMOS and fw_cfg.
static void x86_publish_cpu_count(X86MachineState *x86ms)
{
    if (x86ms->rtc) {
        x86_rtc_set_cpus_count(x86ms->rtc, x86ms->boot_cpus);
    }
    if (x86ms->fw_cfg) {
        fw_cfg_modify_i16(x86ms->fw_cfg, FW_CFG_NB_CPUS, x86ms->boot_cpus);
    }
}

void x86_cpu_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86MachineState *x86ms = X86_MACHINE(hotplug_dev);
    X86CPU *cpu = X86_CPU(CPU(dev));
    if (x86ms->acpi_dev) {
        Error *local_err = nullptr;
        hotplug_handler_plug(x86ms->acpi_dev, dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    x86ms->boot_cpus++;
    x86_publish_cpu_count(x86ms);
    CPUArchId *found = x86_find_cpu_slot(MACHINE(x86ms), cpu->apic_id, nullptr);
    found->cpu = CPU(dev);
}

void x86_cpu_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86MachineState *x86ms = X86_MACHINE(hotplug_dev);
    X86CPU *cpu = X86_CPU(CPU(dev));
    if (!x86ms->acpi_dev) {
        error_setg(errp, "CPU hot unplug not supported without ACPI");
        return;
    }
    int idx = -1;
    x86_find_cpu_slot(MACHINE(x86ms), cpu->apic_id, &idx);
    g_assert(idx != -1);
    if (idx == 0) {
        error_setg(errp, "Boot CPU is unpluggable");
        return;
    }
    hotplug_handler_unplug_request(x86ms->acpi_dev, dev, errp);
}

void x86_cpu_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86MachineState *x86ms = X86_MACHINE(hotplug_dev);
    X86CPU *cpu = X86_CPU(CPU(dev));
    Error *local_err = nullptr;
    hotplug_handler_unplug(x86ms->acpi_dev, dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    CPUArchId *found = x86_find_cpu_slot(MACHINE(x86ms), cpu->apic_id, nullptr);
    found->cpu = nullptr;
    zdev_unrealize(dev);
    x86ms->boot_cpus--;
    x86_publish_cpu_count(x86ms);
}

// ---- Interrupt fabric ------------------------------------------------------------------

void gsi_handler(void *opaque, int n, int level)
{
    GSIState *s = static_cast<GSIState *>(opaque);
    trace_x86_gsi_interrupt(n, level);
    if (n >= 0 && n < ISA_NUM_IRQS) {
        if (s->i8259_irq[n]) {
            zuvo_set_irq(s->i8259_irq[n], level);
        }
        zuvo_set_irq(s->ioapic_irq[n], level);
    } else if (n >= ISA_NUM_IRQS && n < IOAPIC_NUM_PINS) {
        zuvo_set_irq(s->ioapic_irq[n], level);
    } else if (n >= IO_APIC_SECONDARY_IRQBASE && n < IO_APIC_SECONDARY_IRQBASE + IOAPIC_NUM_PINS) {
        zuvo_set_irq(s->ioapic2_irq[n - IO_APIC_SECONDARY_IRQBASE], level);
    }
}

GSIState *pc_gsi_create(zuvo_irq **irqs, bool)
{
    GSIState *s = g_new0(GSIState, 1);
    *irqs = zuvo_allocate_irqs(gsi_handler, s, GSI_NUM_PINS);
    return s;
}

static DeviceState *ioapic_create(zuvo_irq *lines, Object *parent, const char *name, hwaddr base)
{
    DeviceState *dev = zdev_new(TYPE_IOAPIC);
    if (parent) {
        object_property_add_child(parent, name, OBJECT(dev));
    }
    SysBusDevice *d = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(d, &error_fatal);
    sysbus_mmio_map(d, 0, base);
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        lines[i] = zdev_get_gpio_in(dev, i);
    }
    return dev;
}

void ioapic_init_gsi(GSIState *gsi_state, Object *parent)
{
    g_assert(parent);
    ioapic_create(gsi_state->ioapic_irq, parent, "ioapic", IO_APIC_DEFAULT_ADDRESS);
}

DeviceState *ioapic_init_secondary(GSIState *gsi_state)
{
    return ioapic_create(gsi_state->ioapic2_irq, nullptr, nullptr, IO_APIC_SECONDARY_ADDRESS);
}

void pc_i8259_create(ISABus *isa_bus, zuvo_irq *i8259_irqs)
{
    zuvo_irq *i8259 = i8259_init(isa_bus, x86_allocate_cpu_irq());
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        i8259_irqs[i] = i8259[i];
    }
    g_free(i8259);
}

// ---- BIOS image ------------------------------------------------------------------------

void x86_isa_bios_init(MemoryRegion *isa_bios, MemoryRegion *isa_memory, MemoryRegion *bios,
                       bool read_only)
{
    uint64_t bios_size = memory_region_size(bios);
    uint64_t isa_bios_size = MIN(bios_size, 128 * KiB);
    memory_region_init_alias(isa_bios, nullptr, "isa-bios", bios, bios_size - isa_bios_size,
                             isa_bios_size);
    memory_region_add_subregion_overlap(isa_memory, 1 * MiB - isa_bios_size, isa_bios, 1);
    memory_region_set_readonly(isa_bios, read_only);
}

ZUVO_NORETURN static void x86_bios_load_failed(const char *bios_name)
{
    fprintf(stderr, "zuvo: could not load PC BIOS '%s'\n", bios_name);
    exit(1);
}

void x86_bios_rom_init(X86MachineState *x86ms, const char *default_firmware,
                       MemoryRegion *rom_memory, bool isapc_ram_fw)
{
    const char *bios_name = MACHINE(x86ms)->firmware ?: default_firmware;
    char *filename = zuvo_find_file(ZUVO_FILE_TYPE_BIOS, bios_name);
    int64_t bios_size = filename ? get_image_size(filename, nullptr) : -1;
    g_free(filename);
    // The image ends at 4 GiB in whole 64 KiB units.
    if (bios_size <= 0 || bios_size % 65536 != 0 || bios_size > (int64_t)(4 * GiB)) {
        x86_bios_load_failed(bios_name);
    }
    memory_region_init_ram(&x86ms->bios, nullptr, "pc.bios", (uint64_t)bios_size, &error_fatal);
    if (!isapc_ram_fw) {
        memory_region_set_readonly(&x86ms->bios, true);
    }
    hwaddr base = (uint32_t)(-bios_size);
    if (rom_add_file(bios_name, nullptr, base, -1, false, nullptr, nullptr) != 0) {
        x86_bios_load_failed(bios_name);
    }
    x86_isa_bios_init(&x86ms->isa_bios, rom_memory, &x86ms->bios, !isapc_ram_fw);
    memory_region_add_subregion(rom_memory, base, &x86ms->bios);
}
