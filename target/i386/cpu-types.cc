// The x86 CPU types of the object model: the abstract "i386-cpu" with its
// hooks and properties, and one concrete type per class of the model
// table ("base", "max", "xp-p4", "xp-p4-v1").
#include "util/osdep.h"
#include "util/error.h"
#include "zom/object.h"
#include "zapi/visitor.h"
#include "zapi/zapi-builtin-visit.h"
#include "hw/core/zdev.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/resettable.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu-props.h"
#include "target/i386/cpu-query.h"
#include "target/i386/cpu-glue.h"
#include "zapi/zapi-visit-run-state.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/engine-helper.h"


static DeviceRealize x86_parent_realize;
static DeviceUnrealize x86_parent_unrealize;
static ResettablePhases x86_parent_phases;

// ---- Properties -------------------------------------------------------------------
//
// Every property goes through the text form the CPU's own parser takes, so
// that the checks and errors of a value are the same from "-cpu", "-global"
// and the management interface.

typedef enum X86ObjPropKind {
    X86_OBJ_BOOL,
    X86_OBJ_UINT,
    X86_OBJ_INT,
    X86_OBJ_STR,
} X86ObjPropKind;

typedef struct X86ObjProp {
    const char *name;
    X86ObjPropKind kind;
} X86ObjProp;

static bool x86_obj_prop_settable(Object *obj, const char *name, Error **errp)
{
    DeviceState *dev = DEVICE(obj);
    if (dev->realized) {
        zdev_prop_set_after_realize(dev, name, errp);
        return false;
    }
    return true;
}

static void x86_obj_prop_set(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const X86ObjProp *p = static_cast<const X86ObjProp *>(opaque);
    if (!x86_obj_prop_settable(obj, name, errp)) {
        return;
    }
    g_autofree char *text = nullptr;
    switch (p->kind) {
    case X86_OBJ_BOOL: {
        bool b;
        if (!visit_type_bool(v, name, &b, errp)) {
            return;
        }
        text = g_strdup(b ? "on" : "off");
        break;
    }
    case X86_OBJ_UINT: {
        uint64_t u;
        if (!visit_type_uint64(v, name, &u, errp)) {
            return;
        }
        text = g_strdup_printf("%" PRIu64, u);
        break;
    }
    case X86_OBJ_INT: {
        int64_t i;
        if (!visit_type_int(v, name, &i, errp)) {
            return;
        }
        text = g_strdup_printf("%" PRId64, i);
        break;
    }
    case X86_OBJ_STR:
        if (!visit_type_str(v, name, &text, errp)) {
            return;
        }
        break;
    }
    x86_cpu_parse_prop(x86_cpu_of(obj), p->name, text, errp);
}

static const X86CPUStaticProp *x86_static_prop(const char *name)
{
    for (size_t i = 0; i < x86_cpu_static_props_count; i++) {
        if (!strcmp(x86_cpu_static_props[i].name, name)) {
            return &x86_cpu_static_props[i];
        }
    }
    return nullptr;
}

static const X86CPUHypervBit *x86_hyperv_bit(const char *name)
{
    for (size_t i = 0; i < x86_cpu_hyperv_bits_count; i++) {
        if (!strcmp(x86_cpu_hyperv_bits[i].name, name)) {
            return &x86_cpu_hyperv_bits[i];
        }
    }
    return nullptr;
}

static int64_t x86_static_prop_value(X86CPU *cpu, const X86CPUStaticProp *sp)
{
    const void *f = reinterpret_cast<const char *>(cpu) + sp->offset;
    switch (sp->kind) {
    case X86_PROP_BOOL:
        return *static_cast<const bool *>(f);
    case X86_PROP_UINT8:
        return *static_cast<const uint8_t *>(f);
    case X86_PROP_UINT16:
        return *static_cast<const uint16_t *>(f);
    case X86_PROP_UINT32:
        return *static_cast<const uint32_t *>(f);
    case X86_PROP_INT32:
        return *static_cast<const int32_t *>(f);
    case X86_PROP_UINT64:
        return (int64_t) * static_cast<const uint64_t *>(f);
    }
    return 0;
}

static void x86_obj_prop_get(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const X86ObjProp *p = static_cast<const X86ObjProp *>(opaque);
    X86CPU *cpu = x86_cpu_of(obj);
    const char *target = x86_cpu_resolve_alias(p->name);
    if (const X86CPUStaticProp *sp = x86_static_prop(target)) {
        int64_t value = x86_static_prop_value(cpu, sp);
        if (p->kind == X86_OBJ_BOOL) {
            bool b = value != 0;
            visit_type_bool(v, name, &b, errp);
        } else if (p->kind == X86_OBJ_UINT) {
            uint64_t u = (uint64_t)value;
            visit_type_uint64(v, name, &u, errp);
        } else {
            visit_type_int(v, name, &value, errp);
        }
        return;
    }
    if (const X86CPUHypervBit *h = x86_hyperv_bit(target)) {
        bool b = (cpu->hyperv_features >> h->bit) & 1;
        visit_type_bool(v, name, &b, errp);
        return;
    }
    uint64_t u = 0;
    int64_t i = 0;
    g_autofree char *text = nullptr;
    if (!strcmp(target, "family")) {
        u = x86_cpuid_version_get_family(cpu);
    } else if (!strcmp(target, "model")) {
        u = x86_cpuid_version_get_model(cpu);
    } else if (!strcmp(target, "stepping")) {
        u = x86_cpuid_version_get_stepping(cpu);
    } else if (!strcmp(target, "avx10-version")) {
        u = cpu->env.avx10_version;
    } else if (!strcmp(target, "tsc-frequency")) {
        i = x86_cpuid_get_tsc_freq(cpu);
    } else if (!strcmp(target, "vendor")) {
        text = x86_cpuid_get_vendor(cpu);
    } else if (!strcmp(target, "model-id")) {
        text = x86_cpuid_get_model_id(cpu);
    } else if (!strcmp(target, "hv-vendor-id")) {
        text = g_strdup(cpu->hyperv_vendor ? cpu->hyperv_vendor : "");
    } else if (!strcmp(target, "hv-no-nonarch-coresharing")) {
        static const char *const values[] = {"off", "on", "auto"};
        text = g_strdup(values[cpu->hyperv_no_nonarch_cs % 3]);
    } else {
        bool b = false;
        if (x86_cpu_get_bit_prop(cpu, target, &b, errp)) {
            visit_type_bool(v, name, &b, errp);
        }
        return;
    }
    switch (p->kind) {
    case X86_OBJ_UINT:
        visit_type_uint64(v, name, &u, errp);
        break;
    case X86_OBJ_INT:
        visit_type_int(v, name, &i, errp);
        break;
    default:
        visit_type_str(v, name, &text, errp);
        break;
    }
}

static void x86_obj_add_prop(ObjectClass *oc, const char *name, const char *type,
                             X86ObjPropKind kind)
{
    if (object_class_property_find(oc, name)) {
        return;
    }
    // Lives as long as the class.
    X86ObjProp *p = g_new0(X86ObjProp, 1);
    p->name = name;
    p->kind = kind;
    object_class_property_add(oc, name, type, nullptr, x86_obj_prop_get, x86_obj_prop_set, nullptr,
                              p);
}

static void x86_get_feature_words(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    X86CPU *cpu = x86_cpu_of(obj);
    const bool filtered = opaque != nullptr;
    x86_cpu_get_feature_words(filtered ? cpu->filtered_features : cpu->env.features, v, name, errp);
}

static void x86_get_unavailable_features(Object *obj, Visitor *v, const char *name, void *,
                                         Error **errp)
{
    strList *list = x86_cpu_feature_name_list(x86_cpu_of(obj)->filtered_features);
    visit_type_strList(v, name, &list, errp);
    zapi_free_strList(list);
}

static void x86_get_crash_information(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    GuestPanicInformation *info = x86_cpu_get_crash_information(&x86_cpu_of(obj)->parent_obj, errp);
    if (!info) {
        return;
    }
    visit_type_GuestPanicInformation(v, name, &info, errp);
    zapi_free_GuestPanicInformation(info);
}

static void x86_cpu_add_class_props(ObjectClass *oc)
{
    x86_obj_add_prop(oc, "family", "uint64", X86_OBJ_UINT);
    x86_obj_add_prop(oc, "model", "uint64", X86_OBJ_UINT);
    x86_obj_add_prop(oc, "stepping", "uint64", X86_OBJ_UINT);
    x86_obj_add_prop(oc, "vendor", "str", X86_OBJ_STR);
    x86_obj_add_prop(oc, "model-id", "str", X86_OBJ_STR);
    x86_obj_add_prop(oc, "tsc-frequency", "int", X86_OBJ_INT);
    object_class_property_add(oc, "unavailable-features", "strList", nullptr,
                              x86_get_unavailable_features, nullptr, nullptr, nullptr);
    x86_obj_add_prop(oc, "avx10-version", "uint8", X86_OBJ_UINT);
    object_class_property_add(oc, "crash-information", "GuestPanicInformation", nullptr,
                              x86_get_crash_information, nullptr, nullptr, nullptr);
    x86_cpu_for_each_feature_name(
        [oc](const char *name) { x86_obj_add_prop(oc, name, "bool", X86_OBJ_BOOL); });
    // The static switches and limits, the Hyper-V switches.
    static const char *const kind_types[] = {"bool",   "uint8", "uint16",
                                             "uint32", "int32", "uint64"};
    for (size_t i = 0; i < x86_cpu_static_props_count; i++) {
        const X86CPUStaticProp &sp = x86_cpu_static_props[i];
        X86ObjPropKind kind = sp.kind == X86_PROP_BOOL    ? X86_OBJ_BOOL
                              : sp.kind == X86_PROP_INT32 ? X86_OBJ_INT
                                                          : X86_OBJ_UINT;
        x86_obj_add_prop(oc, sp.name, kind_types[sp.kind], kind);
    }
    for (size_t i = 0; i < x86_cpu_hyperv_bits_count; i++) {
        x86_obj_add_prop(oc, x86_cpu_hyperv_bits[i].name, "bool", X86_OBJ_BOOL);
    }
    x86_obj_add_prop(oc, "hv-no-nonarch-coresharing", "OnOffAuto", X86_OBJ_STR);
    x86_obj_add_prop(oc, "hv-vendor-id", "str", X86_OBJ_STR);
    object_class_property_add(oc, "feature-words", "X86CPUFeatureWordInfoList", nullptr,
                              x86_get_feature_words, nullptr, nullptr, nullptr);
    // A non-null opaque selects the filtered words.
    object_class_property_add(oc, "filtered-features", "X86CPUFeatureWordInfoList", nullptr,
                              x86_get_feature_words, nullptr, nullptr,
                              const_cast<char *>("filtered"));
}

// The alias spellings, each the same accessor under its old name.
static void x86_cpu_add_alias_props(ObjectClass *oc)
{
    static const char *const aliases[] = {
        "sse3",           "pclmuldq",      "sse4-1",           "sse4-2",          "xd",
        "ffxsr",          "i64",           "ds_cpl",           "tsc_adjust",      "fxsr_opt",
        "lahf_lm",        "cmp_legacy",    "nodeid_msr",       "perfctr_core",    "perfctr_nb",
        "kvm_nopiodelay", "kvm_mmu",       "kvm_asyncpf",      "kvm_asyncpf_int", "kvm_steal_time",
        "kvm_pv_eoi",     "kvm_pv_unhalt", "kvm_poll_control", "svm_lock",        "nrip_save",
        "tsc_scale",      "vmcb_clean",    "pause_filter",     "sse4_1",          "sse4_2",
        "hv-apicv",       "lbr_fmt",
    };
    for (const char *a : aliases) {
        const char *target = x86_cpu_resolve_alias(a);
        ObjectProperty *tp = object_class_property_find(oc, target);
        if (!tp) {
            continue;
        }
        const X86ObjProp *tprop = static_cast<const X86ObjProp *>(tp->opaque);
        x86_obj_add_prop(oc, a, tp->type, tprop->kind);
    }
}

// ---- Hooks --------------------------------------------------------------------------

static void x86_cpu_dev_realize(DeviceState *dev, Error **errp)
{
    if (x86_cpu_realize_device(x86_cpu_of(OBJECT(dev)), errp)) {
        x86_parent_realize(dev, errp);
    }
}

static void x86_cpu_dev_unrealize(DeviceState *dev)
{
    x86_cpu_unrealize_device(x86_cpu_of(OBJECT(dev)));
    x86_parent_unrealize(dev);
}

static void x86_cpu_reset_hold(Object *obj, ResetType type)
{
    if (x86_parent_phases.hold) {
        x86_parent_phases.hold(obj, type);
    }
    x86_cpu_reset(x86_cpu_of(obj));
}

static ObjectClass *x86_cpu_object_class_by_name(const char *cpu_model)
{
    g_autofree char *type = g_strconcat(cpu_model, X86_CPU_TYPE_SUFFIX, nullptr);
    return object_class_by_name(type);
}

static void x86_cpu_initfn(Object *obj)
{
    X86CPU *cpu = x86_cpu_of(obj);
    x86_cpu_instance_init(cpu, x86_cpu_class_of(object_get_class(obj)));
}

static void x86_cpu_finalizefn(Object *obj)
{
    x86_cpu_finalize(x86_cpu_of(obj));
}

static void x86_cpu_common_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    CPUClass *cc = CPU_CLASS(oc);
    X86CPUClass *xcc = x86_cpu_class_of(oc);
    ResettableClass *rc = RESETTABLE_CLASS(oc);

    // The hooks every class of the model table carries.
    const CPUClass &hooks = x86_cpu_class_hooks();
    cc->class_by_name = x86_cpu_object_class_by_name;
    cc->parse_features = x86_cpu_parse_featurestr;
    cc->list_cpus = x86_cpu_list;
    cc->dump_state = hooks.dump_state;
    cc->get_arch_id = hooks.get_arch_id;
    cc->set_pc = hooks.set_pc;
    cc->get_pc = hooks.get_pc;
    cc->gdb_read_register = hooks.gdb_read_register;
    cc->gdb_write_register = hooks.gdb_write_register;
    cc->gdb_core_xml_file = hooks.gdb_core_xml_file;
    cc->gdb_arch_name = hooks.gdb_arch_name;
    cc->exception_name = x86_exception_name;
    cc->disas_set_info = x86_disas_set_info;
    cc->sysemu_ops = hooks.sysemu_ops;
    cc->tcg_ops = hooks.tcg_ops;
    cc->reset_dump_flags = hooks.reset_dump_flags;
    cc->max_as = hooks.max_as;
    xcc->type_name = TYPE_X86_CPU;

    device_class_set_parent_realize(dc, x86_cpu_dev_realize, &x86_parent_realize);
    device_class_set_parent_unrealize(dc, x86_cpu_dev_unrealize, &x86_parent_unrealize);
    resettable_class_set_parent_phases(rc, nullptr, x86_cpu_reset_hold, nullptr,
                                       &x86_parent_phases);
    dc->user_creatable = true;
    x86_cpu_add_class_props(oc);
    x86_cpu_add_alias_props(oc);
}

// CLASS_DATA: the entry of the model table the type stands for.
static void x86_cpu_model_class_init(ObjectClass *oc, const void *data)
{
    const X86CPUClass *entry = static_cast<const X86CPUClass *>(data);
    X86CPUClass *xcc = x86_cpu_class_of(oc);
    xcc->type_name = entry->type_name;
    xcc->model = entry->model;
    xcc->max_features = entry->max_features;
    xcc->host_cpuid_required = entry->host_cpuid_required;
    xcc->ordering = entry->ordering;
    xcc->migration_safe = entry->migration_safe;
    xcc->static_model = entry->static_model;
    xcc->model_description = entry->model_description;
}

void x86_cpu_register_types(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    static const TypeInfo x86_cpu_type_info = {
        .name = TYPE_X86_CPU,
        .parent = TYPE_CPU,
        .instance_size = sizeof(X86CPU),
        .instance_align = alignof(X86CPU),
        .instance_init = x86_cpu_initfn,
        .instance_finalize = x86_cpu_finalizefn,
        .abstract = true,
        .class_size = sizeof(X86CPUClass),
        .class_init = x86_cpu_common_class_init,
    };
    type_register_static(&x86_cpu_type_info);
    size_t n = 0;
    const X86CPUClass *entries = x86_cpu_model_table(&n);
    for (size_t i = 0; i < n; i++) {
        TypeInfo ti = {};
        ti.name = entries[i].type_name;
        ti.parent = TYPE_X86_CPU;
        ti.class_init = x86_cpu_model_class_init;
        ti.class_data = &entries[i];
        type_register_static(&ti);
    }
}
