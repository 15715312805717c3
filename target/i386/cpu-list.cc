// "-cpu help": the x86 models in their listing order with a description
// each, then every CPUID flag name the options accept.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "hw/core/cpu.h"
#include "target/i386/cpu.h"
#include "zom/object.h"

int x86_cpu_list_compare(gconstpointer a, gconstpointer b)
{
    const X86CPUClass *ca = x86_cpu_class_of((ObjectClass *)a);
    const X86CPUClass *cb = x86_cpu_class_of((ObjectClass *)b);
    if (ca->ordering != cb->ordering) {
        return ca->ordering - cb->ordering;
    }
    g_autofree char *na = cpu_model_from_type(object_class_get_name((ObjectClass *)a));
    g_autofree char *nb = cpu_model_from_type(object_class_get_name((ObjectClass *)b));
    return strcmp(na, nb);
}

// The description of one model: its own text, what an alias stands for, or
// the model id of an instance.
static std::string x86_cpu_class_description(ObjectClass *oc)
{
    const X86CPUClass *xcc = x86_cpu_class_of(oc);
    std::string desc;
    if (xcc->model_description) {
        desc = xcc->model_description;
    } else if (xcc->model && xcc->model->is_alias) {
        if (xcc->model->version == CPU_VERSION_AUTO) {
            desc = "(alias configured by machine type)";
        } else {
            g_autofree char *alias_of = x86_cpu_class_get_alias_of(xcc);
            desc = std::string("(alias of ") + alias_of + ")";
        }
    } else {
        Object *obj = object_new(object_class_get_name(oc));
        g_autofree char *model_id = object_property_get_str(obj, "model-id", nullptr);
        object_unref(obj);
        desc = model_id ? model_id : "";
        if (xcc->model && xcc->model->note) {
            desc += std::string(" [") + xcc->model->note + "]";
        }
    }
    if (xcc->model && xcc->model->cpudef->deprecation_note) {
        desc += " (deprecated)";
    }
    return desc;
}

void x86_cpu_list(void)
{
    printf("Available CPUs:\n");
    GSList *list = g_slist_sort(object_class_get_list(TYPE_X86_CPU, false), x86_cpu_list_compare);
    for (GSList *l = list; l; l = l->next) {
        ObjectClass *oc = static_cast<ObjectClass *>(l->data);
        g_autofree char *name = cpu_model_from_type(object_class_get_name(oc));
        printf("  %-20s  %s\n", name, x86_cpu_class_description(oc).c_str());
    }
    g_slist_free(list);

    std::vector<std::string> names;
    x86_cpu_for_each_feature_name([&names](const char *name) { names.push_back(name); });
    std::sort(names.begin(), names.end());
    printf("\nRecognized CPUID flags:\n");
    size_t count = 0;
    for (const std::string &n : names) {
        if (count && count + n.size() + 1 > 74) {
            printf("\n");
            count = 0;
        }
        printf(count ? " %s" : "  %s", n.c_str());
        count += n.size() + 1;
    }
    printf("\n\n");
}
