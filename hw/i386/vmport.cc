// The VMware backdoor port 0x5658.  Guest code, user mode included (the
// I/O-permission check lets 0x5658/0x5659 through while the port exists),
// puts the magic "VMXh" in EAX and a command number in CL and executes IN
// or OUT; the handler answers in the registers.  An OUT runs the command as
// an IN would.  With the default "x-" bits the read result lands in EAX and
// a bad magic or unknown command answers 0xFFFFFFFF.
#include "util/osdep.h"
#include "hw/i386/vmport-internal.h"

#include "accel/dummy-cpus.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/zdev-properties.h"
#include "system/cpus.h"
#include "system/system.h"
#include "trace/trace-hw_i386.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

VMPortState *port_state;

CPUX86State *vmport_cpu_env(void)
{
    return current_cpu ? &X86_CPU(current_cpu)->env : nullptr;
}

static bool vmport_flag(const VMPortState *s, int bit)
{
    return s->compat_flags & (1u << bit);
}

bool vmport_guestrpc_debug_enabled(void)
{
    Object *obj = object_resolve_path_type("", "vmvga", nullptr);
    if (!obj) {
        return false;
    }
    return object_property_get_bool(obj, "debug", nullptr) &&
           object_property_get_bool(obj, "debug-log", nullptr);
}

void vmport_register(VMPortCommand command, VMPortReadFunc func, void *opaque)
{
    assert(command < (75 + 1));
    assert(port_state);
    trace_vmport_register(command, (void *)func, opaque);
    port_state->func[command] = func;
    port_state->opaque[command] = opaque;
}

bool vmport_register_svga_capability_provider(VMPortSVGACapabilityFunc func, void *opaque)
{
    if (!port_state) {
        return false;
    }
    port_state->svga_capability_func = func;
    port_state->svga_capability_opaque = opaque;
    return true;
}

static uint32_t vmport_error_result(VMPortState *s, CPUX86State *env)
{
    uint32_t ret = vmport_flag(s, VMPORT_COMPAT_SIGNAL_UNSUPPORTED_CMD_BIT)
                       ? UINT32_MAX
                       : (uint32_t)env->regs[R_EAX];
    if (vmport_flag(s, VMPORT_COMPAT_READ_SET_EAX_BIT)) {
        env->regs[R_EAX] = ret;
    }
    return ret;
}

static uint64_t vmport_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    VMPortState *s = static_cast<VMPortState *>(opaque);
    CPUX86State *env = vmport_cpu_env();
    if (ztest_allowed || !env) {
        return UINT32_MAX;
    }
    cpu_synchronize_state(current_cpu);
    if ((uint32_t)env->regs[R_EAX] != VMPORT_MAGIC) {
        return vmport_error_result(s, env);
    }
    uint8_t command = (uint8_t)env->regs[R_ECX];
    trace_vmport_command(command);
    if (command >= VMPORT_ENTRIES + 1 || !s->func[command]) {
        const char *reason = command >= VMPORT_ENTRIES + 1 ? "out-of-range" : "no-handler";
        if (vmport_guestrpc_debug_enabled()) {
            fprintf(stderr,
                    "vmport-unimplemented: command=%u reason=%s eax=0x%llx ebx=0x%llx ecx=0x%llx "
                    "edx=0x%llx esi=0x%llx edi=0x%llx\n",
                    command, reason, (unsigned long long)env->regs[R_EAX],
                    (unsigned long long)env->regs[R_EBX], (unsigned long long)env->regs[R_ECX],
                    (unsigned long long)env->regs[R_EDX], (unsigned long long)env->regs[R_ESI],
                    (unsigned long long)env->regs[R_EDI]);
        }
        zuvo_log_mask(LOG_UNIMP, "vmport: unknown command %x\n", command);
        return vmport_error_result(s, env);
    }
    uint32_t ret = s->func[command](s->opaque[command], (uint32_t)addr);
    if (vmport_flag(s, VMPORT_COMPAT_READ_SET_EAX_BIT)) {
        env->regs[R_EAX] = ret;
    }
    return ret;
}

static void vmport_ioport_write(void *opaque, hwaddr addr, uint64_t, unsigned)
{
    CPUX86State *env = vmport_cpu_env();
    if (ztest_allowed || !env) {
        return;
    }
    env->regs[R_EAX] = (uint32_t)vmport_ioport_read(opaque, addr, 4);
}

// ---- commands ----

static uint32_t vmport_cmd_get_version(void *, uint32_t)
{
    CPUX86State *env = vmport_cpu_env();
    if (ztest_allowed) {
        return UINT32_MAX;
    }
    env->regs[R_EBX] = VMPORT_MAGIC;
    if (vmport_flag(port_state, VMPORT_COMPAT_REPORT_VMX_TYPE_BIT)) {
        env->regs[R_ECX] = port_state->vmware_vmx_type;
    }
    return port_state->vmware_vmx_version;
}

static uint32_t vmport_cmd_get_bios_uuid(void *, uint32_t)
{
    CPUX86State *env = vmport_cpu_env();
    uint32_t w[4];
    memcpy(w, zuvo_uuid.data, sizeof(w));
    env->regs[R_EAX] = GUINT32_FROM_LE(w[0]);
    env->regs[R_EBX] = GUINT32_FROM_LE(w[1]);
    env->regs[R_ECX] = GUINT32_FROM_LE(w[2]);
    env->regs[R_EDX] = GUINT32_FROM_LE(w[3]);
    return GUINT32_FROM_LE(w[0]);
}

static uint32_t vmport_cmd_ram_size(void *, uint32_t)
{
    CPUX86State *env = vmport_cpu_env();
    if (ztest_allowed) {
        return UINT32_MAX;
    }
    env->regs[R_EBX] = 0x1177;
    return current_machine ? (uint32_t)current_machine->ram_size : 0;
}

static uint32_t vmport_cmd_get_hz(void *, uint32_t)
{
    CPUX86State *env = vmport_cpu_env();
    if (env->tsc_khz && env->apic_bus_freq) {
        uint64_t hz = (uint64_t)env->tsc_khz * 1000;
        env->regs[R_EAX] = (uint32_t)hz;
        env->regs[R_EBX] = (uint32_t)(hz >> 32);
        env->regs[R_ECX] = (uint32_t)env->apic_bus_freq;
        return (uint32_t)hz;
    }
    env->regs[R_EBX] = UINT32_MAX;
    return (uint32_t)env->regs[R_EAX];
}

static uint32_t vmport_cmd_get_vcpu_info(void *, uint32_t)
{
    CPUX86State *env = vmport_cpu_env();
    return (env->features[FEAT_1_ECX] & CPUID_EXT_X2APIC) ? 1u << 3 : 0;
}

static uint32_t vmport_cmd_get_svga_capabilities(void *opaque, uint32_t)
{
    VMPortState *s = static_cast<VMPortState *>(opaque);
    CPUX86State *env = vmport_cpu_env();
    uint32_t type = (uint32_t)env->regs[R_ECX] >> 16;
    uint32_t value = 0;
    bool debug = vmport_guestrpc_debug_enabled();
    if (s->svga_capability_func &&
        s->svga_capability_func(s->svga_capability_opaque, type, &value)) {
        env->regs[R_EBX] = VMPORT_MAGIC;
        if (debug) {
            fprintf(stderr, "vmport-svga-caps: type=%u value=0x%08x\n", type, value);
        }
        return value;
    }
    if (debug) {
        fprintf(stderr, "vmport-svga-caps: type=%u result=unsupported\n", type);
    }
    return UINT32_MAX;
}

// ---- device ----

static const MemoryRegionOps vmport_ops = {
    .read = vmport_ioport_read,
    .write = vmport_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

static void vmport_realizefn(DeviceState *dev, Error **)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    VMPortState *s = reinterpret_cast<VMPortState *>(dev);

    memory_region_init_io(&s->io, OBJECT(s), &vmport_ops, s, "vmport", 1);
    isa_register_ioport(isadev, &s->io, VMPORT_PORT);
    port_state = s;
    vmport_tcg_backdoor_enabled = true;
    vmport_guestrpc_reset_runtime(s);

    vmport_register(VMPORT_CMD_GETVERSION, vmport_cmd_get_version, nullptr);
    vmport_register(VMPORT_CMD_GETRAMSIZE, vmport_cmd_ram_size, nullptr);
    vmport_register(VMPORT_CMD_MESSAGE, vmport_cmd_message, s);
    vmport_register(VMPORT_CMD_GET_SVGA_CAPABILITIES, vmport_cmd_get_svga_capabilities, s);
    if (vmport_flag(s, VMPORT_COMPAT_CMDS_V2_BIT)) {
        vmport_register(VMPORT_CMD_GETBIOSUUID, vmport_cmd_get_bios_uuid, nullptr);
        vmport_register(VMPORT_CMD_GETHZ, vmport_cmd_get_hz, nullptr);
        vmport_register(VMPORT_CMD_GET_VCPU_INFO, vmport_cmd_get_vcpu_info, nullptr);
    }
}

static void vmport_reset(DeviceState *dev)
{
    vmport_guestrpc_reset_runtime(reinterpret_cast<VMPortState *>(dev));
}

static void vmport_instance_finalize(Object *obj)
{
    VMPortState *s = reinterpret_cast<VMPortState *>(obj);
    vmport_guestrpc_reset_runtime(s);
    vmport_guestinfo_free(s);
    if (port_state == s) {
        port_state = nullptr;
    }
}

static const Property vmport_properties[] = {
    DEFINE_PROP_BIT("x-read-set-eax", VMPortState, compat_flags, VMPORT_COMPAT_READ_SET_EAX_BIT,
                    true),
    DEFINE_PROP_BIT("x-signal-unsupported-cmd", VMPortState, compat_flags,
                    VMPORT_COMPAT_SIGNAL_UNSUPPORTED_CMD_BIT, true),
    DEFINE_PROP_BIT("x-report-vmx-type", VMPortState, compat_flags,
                    VMPORT_COMPAT_REPORT_VMX_TYPE_BIT, true),
    DEFINE_PROP_BIT("x-cmds-v2", VMPortState, compat_flags, VMPORT_COMPAT_CMDS_V2_BIT, true),
    DEFINE_PROP_UINT32("vmware-vmx-version", VMPortState, vmware_vmx_version, 6),
    DEFINE_PROP_UINT8("vmware-vmx-type", VMPortState, vmware_vmx_type, 2),
};

static void vmport_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = vmport_realizefn;
    device_class_set_legacy_reset(dc, vmport_reset);
    dc->user_creatable = false;
    device_class_set_props(dc, vmport_properties);
}

static void vmport_register_types(void)
{
    static const TypeInfo vmport_info = {
        .name = TYPE_VMPORT,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(VMPortState),
        .instance_finalize = vmport_instance_finalize,
        .class_init = vmport_class_initfn,
    };
    type_register_static(&vmport_info);
}

type_init(vmport_register_types)
