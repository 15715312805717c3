// "query-cpu-definitions" and "query-cpu-model-expansion" for the x86
// models: each works on temporary CPUs that are expanded but never realized.
#include "util/osdep.h"
#include "util/error.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu-query.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zapi-visit-machine.h"
#include "zom/object.h"

strList *x86_cpu_feature_name_list(const FeatureWordArray features)
{
    GSList *names = nullptr;
    x86_cpu_list_feature_names(features, &names);
    strList *list = nullptr;
    strList **tail = &list;
    for (GSList *n = names; n; n = n->next) {
        strList *entry = g_new0(strList, 1);
        entry->value = static_cast<char *>(n->data);
        *tail = entry;
        tail = &entry->next;
    }
    // The list took the names.
    g_slist_free(names);
    return list;
}

static strList *x86_str_list_one(const char *name)
{
    strList *entry = g_new0(strList, 1);
    entry->value = g_strdup(name);
    return entry;
}

// What keeps the model from running here: the bits filtering takes away
// from a temporary CPU of the class.
static strList *x86_cpu_class_unavailable_features(ObjectClass *oc)
{
    if (x86_cpu_class_of(oc)->host_cpuid_required) {
        return x86_str_list_one("kvm");
    }
    Object *obj = object_new(object_class_get_name(oc));
    X86CPU *cpu = x86_cpu_of(obj);
    Error *err = nullptr;
    strList *list;
    if (!x86_cpu_expand_features(cpu, &err)) {
        error_free(err);
        list = x86_str_list_one("type");
    } else {
        x86_cpu_filter_features(cpu, false);
        list = x86_cpu_feature_name_list(cpu->filtered_features);
    }
    object_unref(obj);
    return list;
}

static CpuDefinitionInfo *x86_cpu_definition_entry(ObjectClass *oc)
{
    const X86CPUClass *xcc = x86_cpu_class_of(oc);
    const char *type = object_class_get_name(oc);
    CpuDefinitionInfo *info = g_new0(CpuDefinitionInfo, 1);
    info->name = cpu_model_from_type(type);
    info->z_typename = g_strdup(type);
    info->has_unavailable_features = true;
    info->unavailable_features = x86_cpu_class_unavailable_features(oc);
    info->has_migration_safe = true;
    info->migration_safe = xcc->migration_safe;
    info->z_static = xcc->static_model;
    info->deprecated = xcc->model && xcc->model->cpudef->deprecation_note;
    // With a default version of 0 an alias stands for no versioned model.
    if (xcc->model && xcc->model->is_alias && x86_cpu_model_resolve_version(xcc->model) != 0) {
        info->alias_of = x86_cpu_class_get_alias_of(xcc);
    }
    return info;
}

CpuDefinitionInfoList *zmp_query_i386_cpu_definitions(Error **)
{
    CpuDefinitionInfoList *list = nullptr;
    GSList *classes =
        g_slist_sort(object_class_get_list(TYPE_X86_CPU, false), x86_cpu_list_compare);
    for (GSList *l = classes; l; l = l->next) {
        CpuDefinitionInfoList *entry = g_new0(CpuDefinitionInfoList, 1);
        entry->value = x86_cpu_definition_entry(static_cast<ObjectClass *>(l->data));
        // Prepended: the answer lists the models last to first.
        entry->next = list;
        list = entry;
    }
    g_slist_free(classes);
    return list;
}

// The keys of a static expansion: the identity, then every feature name
// in word and bit order.  Built once, kept for the life of the process.
static const ZDict *x86_cpu_static_props(void)
{
    static ZDict *keys;
    if (keys) {
        return keys;
    }
    keys = zdict_new();
    for (const char *k :
         {"min-level", "min-xlevel", "family", "model", "stepping", "model-id", "vendor", "lmce"}) {
        zdict_put_null(keys, k);
    }
    x86_cpu_for_each_feature_name([](const char *name) { zdict_put_null(keys, name); });
    return keys;
}

void x86_cpu_to_dict(X86CPU *cpu, ZDict *props)
{
    const ZDict *keys = x86_cpu_static_props();
    for (const ZDictEntry *e = zdict_first(keys); e; e = zdict_next(keys, e)) {
        const char *key = zdict_entry_key(e);
        zdict_put_obj(props, key, object_property_get_zobject(OBJECT(cpu), key, &error_abort));
    }
}

// Every property that can be both read and written, except "hotplugged".
static bool x86_cpu_to_dict_full(X86CPU *cpu, ZDict *props, Error **errp)
{
    Object *obj = OBJECT(cpu);
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        if (!prop->get || !prop->set || !strcmp(prop->name, "hotplugged")) {
            continue;
        }
        ZObject *value = object_property_get_zobject(obj, prop->name, errp);
        if (!value) {
            return false;
        }
        zdict_put_obj(props, prop->name, value);
    }
    return true;
}

static bool x86_cpu_apply_model_props(Object *obj, ZObject *props, Error **errp)
{
    Visitor *v = zobject_input_visitor_new(props);
    bool ok = false;
    if (visit_start_struct(v, "model.props", nullptr, 0, errp)) {
        const ZDict *dict = zobject_to(ZDict, props);
        ok = true;
        for (const ZDictEntry *e = zdict_first(dict); ok && e; e = zdict_next(dict, e)) {
            ok = object_property_set(obj, zdict_entry_key(e), v, errp);
        }
        ok = ok && visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
    }
    visit_free(v);
    return ok;
}

static bool x86_cpu_model_expansion_fill(CpuModelExpansionInfo *ret, CpuModelExpansionType type,
                                         CpuModelInfo *model, X86CPU *cpu, Error **errp)
{
    if (model->props && !x86_cpu_apply_model_props(OBJECT(cpu), model->props, errp)) {
        return false;
    }
    if (!x86_cpu_expand_features(cpu, errp)) {
        return false;
    }
    ZDict *props = zdict_new();
    ret->model->props = ZOBJECT(props);
    switch (type) {
    case CPU_MODEL_EXPANSION_TYPE_STATIC:
        ret->model->name = g_strdup("base");
        x86_cpu_to_dict(cpu, props);
        return true;
    case CPU_MODEL_EXPANSION_TYPE_FULL:
        ret->model->name = g_strdup(model->name);
        if (!x86_cpu_to_dict_full(cpu, props, errp)) {
            return false;
        }
        x86_cpu_to_dict(cpu, props);
        return true;
    default:
        error_setg(errp, "Unsupported expansion type");
        return false;
    }
}

CpuModelExpansionInfo *zmp_query_i386_cpu_model_expansion(CpuModelExpansionType type,
                                                          CpuModelInfo *model, Error **errp)
{
    ObjectClass *oc = cpu_class_by_name(TYPE_X86_CPU, model->name);
    if (!oc) {
        error_setg(errp, "CPU model '%s' not found", model->name);
        return nullptr;
    }
    CpuModelExpansionInfo *ret = g_new0(CpuModelExpansionInfo, 1);
    ret->model = g_new0(CpuModelInfo, 1);
    Object *obj = object_new(object_class_get_name(oc));
    bool ok = x86_cpu_model_expansion_fill(ret, type, model, x86_cpu_of(obj), errp);
    object_unref(obj);
    if (!ok) {
        zapi_free_CpuModelExpansionInfo(ret);
        return nullptr;
    }
    return ret;
}
