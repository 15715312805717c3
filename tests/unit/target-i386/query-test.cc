// The CPU model queries of the management interface: the definition list
// in its order with each model's flags, and the static and full expansions
// of a model with and without property changes, with their errors.
#include "target-i386/x86-cpu-fixture.h"
#include "target/i386/cpu-query.h"
#include "zapi/zapi-commands-machine.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zbool.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <set>
#include <string>
#include <vector>

namespace
{

class X86QueryTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_ZOM);
        x86_cpu_register_types();
        tcg_allowed = true;
        x86_test_bind_jit_cpu_hooks();
    }
    void TearDown() override
    {
        g_list_free(plus_features);
        plus_features = nullptr;
        x86_cpu_set_default_version(1);
    }

    static std::vector<std::string> names(const strList *l)
    {
        std::vector<std::string> out;
        for (; l; l = l->next) {
            out.push_back(l->value);
        }
        return out;
    }

    // The definition of MODEL in LIST, or null.
    static const CpuDefinitionInfo *find(const CpuDefinitionInfoList *list, const char *model)
    {
        for (; list; list = list->next) {
            if (!strcmp(list->value->name, model)) {
                return list->value;
            }
        }
        return nullptr;
    }

    // The expansion of MODEL with PROPS_JSON (none when null); on failure
    // null, with the error text in *ERROR.
    static CpuModelExpansionInfo *expand(CpuModelExpansionType type, const char *model,
                                         const char *props_json, std::string *error = nullptr)
    {
        CpuModelInfo info = {};
        info.name = const_cast<char *>(model);
        info.props = props_json ? zobject_from_json(props_json, &error_abort) : nullptr;
        Error *err = nullptr;
        CpuModelExpansionInfo *ret = zmp_query_cpu_model_expansion(type, &info, &err);
        zobject_unref(info.props);
        EXPECT_EQ(ret == nullptr, err != nullptr);
        if (err) {
            if (error) {
                *error = error_get_pretty(err);
            } else {
                ADD_FAILURE() << model << ": " << error_get_pretty(err);
            }
            error_free(err);
        }
        return ret;
    }
};

// The keys a static expansion has: the identity, then each feature name once.
std::set<std::string> static_keys()
{
    std::set<std::string> keys = {"min-level", "min-xlevel", "family", "model",
                                  "stepping",  "model-id",   "vendor", "lmce"};
    for (const FeatureWordInfo &f : feature_word_info) {
        for (const char *n : f.feat_names) {
            if (n) {
                keys.insert(n);
            }
        }
    }
    return keys;
}

std::set<std::string> dict_keys(const ZDict *d)
{
    std::set<std::string> keys;
    for (const ZDictEntry *e = zdict_first(d); e; e = zdict_next(d, e)) {
        keys.insert(zdict_entry_key(e));
    }
    return keys;
}

TEST_F(X86QueryTest, DefinitionsInReverseListOrderWithEachModelsFlags)
{
    struct Row {
        const char *name;
        bool migration_safe, is_static;
        const char *alias_of;
    };
    // "-cpu help" lists xp-p4, xp-p4-v1, base, max; the answer is reversed.
    static const Row rows[] = {
        {"max", false, false, nullptr},
        {"base", true, true, nullptr},
        {"xp-p4-v1", true, false, nullptr},
        {"xp-p4", true, false, "xp-p4-v1"},
    };
    CpuDefinitionInfoList *list = zmp_query_cpu_definitions(&error_abort);
    const CpuDefinitionInfoList *e = list;
    for (const Row &r : rows) {
        ASSERT_NE(e, nullptr) << r.name;
        const CpuDefinitionInfo *d = e->value;
        EXPECT_STREQ(d->name, r.name);
        EXPECT_EQ(std::string(d->z_typename), std::string(r.name) + "-i386-cpu");
        EXPECT_TRUE(d->has_migration_safe) << r.name;
        EXPECT_EQ(d->migration_safe, r.migration_safe) << r.name;
        EXPECT_EQ(d->z_static, r.is_static) << r.name;
        EXPECT_FALSE(d->deprecated) << r.name;
        EXPECT_STREQ(d->alias_of, r.alias_of) << r.name;
        EXPECT_TRUE(d->has_unavailable_features) << r.name;
        e = e->next;
    }
    EXPECT_EQ(e, nullptr);
    zapi_free_CpuDefinitionInfoList(list);
}

TEST_F(X86QueryTest, UnavailableFeaturesComeFromFilteringATemporaryCpu)
{
    CpuDefinitionInfoList *list = zmp_query_cpu_definitions(&error_abort);
    // Everything the models ask for is there under the JIT.
    for (const char *m : {"max", "base", "xp-p4", "xp-p4-v1"}) {
        const CpuDefinitionInfo *d = find(list, m);
        ASSERT_NE(d, nullptr) << m;
        EXPECT_EQ(names(d->unavailable_features), std::vector<std::string>{}) << m;
    }
    zapi_free_CpuDefinitionInfoList(list);

    // A "+feature" the JIT cannot give (the guest has no long mode) is filtered from the models
    // that do not already lack it; "max" only turns on what is there.
    plus_features = g_list_append(nullptr, (gpointer) "lm");
    list = zmp_query_cpu_definitions(&error_abort);
    EXPECT_EQ(names(find(list, "xp-p4")->unavailable_features), std::vector<std::string>{"lm"});
    EXPECT_EQ(names(find(list, "max")->unavailable_features), std::vector<std::string>{"lm"});
    zapi_free_CpuDefinitionInfoList(list);

    // A class that needs the host's CPUID cannot run under the JIT at all.
    X86CPUClass *base = reinterpret_cast<X86CPUClass *>(
        OBJECT_CLASS_CHECK(CPUClass, object_class_by_name("base-i386-cpu"), TYPE_X86_CPU));
    base->host_cpuid_required = true;
    list = zmp_query_cpu_definitions(&error_abort);
    base->host_cpuid_required = false;
    EXPECT_EQ(names(find(list, "base")->unavailable_features), std::vector<std::string>{"kvm"});
    EXPECT_EQ(names(find(list, "xp-p4")->unavailable_features), std::vector<std::string>{"lm"});
    zapi_free_CpuDefinitionInfoList(list);
    g_list_free(plus_features);

    // An expansion error shows as the single entry "type".
    plus_features = g_list_append(nullptr, (gpointer) "no-such-feature");
    list = zmp_query_cpu_definitions(&error_abort);
    for (const CpuDefinitionInfoList *e = list; e; e = e->next) {
        EXPECT_EQ(names(e->value->unavailable_features), std::vector<std::string>{"type"})
            << e->value->name;
    }
    zapi_free_CpuDefinitionInfoList(list);
}

TEST_F(X86QueryTest, Expansions)
{
    struct Row {
        CpuModelExpansionType type;
        const char *model, *props;
        const char *name; // of the result model
        int64_t family, model_num, stepping;
        bool pni;
        const char *vendor;
    };
    static const Row rows[] = {
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "xp-p4", nullptr, "base", 15, 2, 9, false,
         "GenuineIntel"},
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "xp-p4", R"({"pni": true, "family": 6})", "base", 6, 2, 9,
         true, "GenuineIntel"},
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "xp-p4", R"({"sse3": true, "vendor": "AuthenticAMD"})",
         "base", 15, 2, 9, true, "AuthenticAMD"},
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "xp-p4", "{}", "base", 15, 2, 9, false, "GenuineIntel"},
        {CPU_MODEL_EXPANSION_TYPE_FULL, "xp-p4", nullptr, "xp-p4", 15, 2, 9, false, "GenuineIntel"},
        {CPU_MODEL_EXPANSION_TYPE_FULL, "xp-p4", R"({"stepping": 3, "pni": true})", "xp-p4", 15, 2,
         3, true, "GenuineIntel"},
        {CPU_MODEL_EXPANSION_TYPE_FULL, "xp-p4-v1", nullptr, "xp-p4-v1", 15, 2, 9, false,
         "GenuineIntel"},
    };
    const std::set<std::string> keys = static_keys();
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + (r.props ? r.props : "-") + " " +
                     (r.type == CPU_MODEL_EXPANSION_TYPE_STATIC ? "static" : "full"));
        CpuModelExpansionInfo *ret = expand(r.type, r.model, r.props);
        ASSERT_NE(ret, nullptr);
        EXPECT_STREQ(ret->model->name, r.name);
        const ZDict *p = zobject_to(ZDict, ret->model->props);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(zdict_get_int(p, "family"), r.family);
        EXPECT_EQ(zdict_get_int(p, "model"), r.model_num);
        EXPECT_EQ(zdict_get_int(p, "stepping"), r.stepping);
        EXPECT_EQ(zdict_get_bool(p, "pni"), r.pni);
        EXPECT_STREQ(zdict_get_str(p, "vendor"), r.vendor);
        EXPECT_STREQ(zdict_get_str(p, "model-id"), "Intel(R) Pentium(R) 4 CPU 3.00GHz");
        // SSE2 is part of the model, AVX is not.
        EXPECT_TRUE(zdict_get_bool(p, "sse2"));
        EXPECT_FALSE(zdict_get_bool(p, "avx"));
        const std::set<std::string> got = dict_keys(p);
        if (r.type == CPU_MODEL_EXPANSION_TYPE_STATIC) {
            EXPECT_EQ(got, keys);
        } else {
            for (const std::string &k : keys) {
                EXPECT_TRUE(got.count(k)) << k;
            }
            // Read-write properties beyond the static keys; nothing read-only.
            EXPECT_TRUE(got.count("tsc-frequency"));
            EXPECT_TRUE(got.count("apic-id"));
            EXPECT_FALSE(got.count("hotplugged"));
            EXPECT_FALSE(got.count("unavailable-features"));
            EXPECT_FALSE(got.count("feature-words"));
        }
        zapi_free_CpuModelExpansionInfo(ret);
    }
}

TEST_F(X86QueryTest, MaxExpandsToTheFeaturesOfTheJit)
{
    CpuModelExpansionInfo *ret = expand(CPU_MODEL_EXPANSION_TYPE_STATIC, "max", nullptr);
    ASSERT_NE(ret, nullptr);
    EXPECT_STREQ(ret->model->name, "base");
    const ZDict *p = zobject_to(ZDict, ret->model->props);
    for (const char *f : {"sse2", "pni", "ssse3", "sse4.1", "avx", "avx2"}) {
        EXPECT_TRUE(zdict_get_bool(p, f)) << f;
    }
    zapi_free_CpuModelExpansionInfo(ret);
}

TEST_F(X86QueryTest, ExpansionErrors)
{
    struct Row {
        CpuModelExpansionType type;
        const char *model, *props, *error;
    };
    static const Row rows[] = {
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "pentium9", nullptr, "CPU model 'pentium9' not found"},
        {CPU_MODEL_EXPANSION_TYPE_FULL, "", nullptr, "CPU model '' not found"},
        // A type with the suffix that is not a CPU model.
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "tcg-accel", nullptr, "CPU model 'tcg-accel' not found"},
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "xp-p4", R"({"no-such": 1})",
         "Property 'xp-p4-i386-cpu.no-such' not found"},
        {CPU_MODEL_EXPANSION_TYPE_FULL, "xp-p4", R"({"family": "six"})",
         "Parameter 'model.props.family' expects uint64"},
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "xp-p4", "5",
         "Invalid parameter type for 'model.props', expected: object"},
        {CPU_MODEL_EXPANSION_TYPE__MAX, "xp-p4", nullptr, "Unsupported expansion type"},
        // The model is looked up before the type is checked.
        {CPU_MODEL_EXPANSION_TYPE__MAX, "pentium9", nullptr, "CPU model 'pentium9' not found"},
    };
    for (const Row &r : rows) {
        std::string error;
        CpuModelExpansionInfo *ret = expand(r.type, r.model, r.props, &error);
        EXPECT_EQ(ret, nullptr) << r.model;
        EXPECT_EQ(error, r.error) << r.model << " " << (r.props ? r.props : "-");
        zapi_free_CpuModelExpansionInfo(ret);
    }
}

} // namespace
