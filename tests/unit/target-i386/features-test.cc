// The feature-word table, the xp-p4 model after realize, expansion and
// filtering with their warnings, and the identity properties' rules.
#include "x86-cpu-fixture.h"
#include "target/i386/cpu-props.h"
#include "zapi/zobject-output-visitor.h"
#include "zapi/zapi-types-machine.h"
#include "zapi/visitor.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"

#include <string>

namespace
{

// Builds CPUs from a model name and property list, realizes them and checks the feature words, the
// warnings on stderr and the error texts. Unrealized CPUs are used where realize itself is under
// test, because its output and its error have to be caught. Requested bits that the JIT cannot
// provide move from the CPU's feature words to its filtered words, and several tests compare the
// two. The plus and minus lists are global and have to be emptied again before other CPUs are
// built.
std::string realize_capturing_stderr(X86CPU *cpu, bool *ok, std::string *error)
{
    // Capturing starts right before realize, so warnings printed while the CPU was created are not
    // counted.
    testing::internal::CaptureStderr();
    Error *err = nullptr;
    *ok = x86_cpu_realizefn(cpu, &err);
    std::string text = testing::internal::GetCapturedStderr();
    if (err) {
        *error = error_get_pretty(err);
        // The text has been copied by now. On success the caller's string is left untouched, so it
        // may still hold an older message.
        error_free(err);
    }
    return text;
}

TEST(X86Features, TableRowsKeepTheirLeafRegisterAndMasks)
{
    struct Row {
        FeatureWord w;
        uint32_t leaf;
        // Tells a leaf without subleaves from one read at subleaf 0; both have 0 in the next
        // column.
        bool needs_ecx;
        uint32_t subleaf;
        int reg;
        uint64_t tcg;
    } rows[] = {
        {FEAT_1_EDX, 1, false, 0, R_EDX, 0x1fcbfbfd},
        {FEAT_1_ECX, 1, false, 0, R_ECX, 0xf6f8320b},
        {FEAT_7_0_EBX, 7, true, 0, R_EBX, 0x219c43a9},
        {FEAT_7_1_EAX, 7, true, 1, R_EAX, 0x1c80},
        {FEAT_8000_0001_EDX, 0x80000001, false, 0, R_EDX, 0xcdd3fbfd},
        {FEAT_SVM, 0x8000000a, false, 0, R_EDX, 0x10010001},
        {FEAT_XSAVE_XCR0_LO, 0xd, true, 0, R_EAX, 0x8021f},
        {FEAT_XSAVE_XSS_HI, 0xd, true, 1, R_EDX, 0},
        {FEAT_7_2_EDX, 7, true, 2, R_EDX, 0},
        {FEAT_24_1_ECX, 0x24, true, 1, R_ECX, 0},
    };
    for (const Row &r : rows) {
        const FeatureWordInfo &f = feature_word_info[r.w];
        EXPECT_EQ(f.type, CPUID_FEATURE_WORD) << r.w;
        EXPECT_EQ(f.cpuid.eax, r.leaf) << r.w;
        EXPECT_EQ(f.cpuid.needs_ecx, r.needs_ecx) << r.w;
        EXPECT_EQ(f.cpuid.ecx, r.subleaf) << r.w;
        EXPECT_EQ(f.cpuid.reg, r.reg) << r.w;
        EXPECT_EQ(f.tcg_features, r.tcg) << r.w;
    }
    // MSR words use the other half of the entry: an MSR index in place of leaf, subleaf and
    // register.
    EXPECT_EQ(feature_word_info[FEAT_ARCH_CAPABILITIES].type, MSR_FEATURE_WORD);
    EXPECT_EQ(feature_word_info[FEAT_ARCH_CAPABILITIES].msr.index, 0x10au);
    EXPECT_EQ(feature_word_info[FEAT_VMX_BASIC].no_autoenable_flags, 0x2000000000000ULL);
    EXPECT_EQ(feature_word_info[FEAT_XSAVE_XSS_LO].migratable_flags, 0x9800u);
    // A name may stand for several bits of its word.
    FeatureWord w;
    // Word and mask have no starting value, so the look-ups are asserted before either is read.
    uint64_t mask;
    ASSERT_TRUE(x86_cpu_feature_name_bits("kvmclock", &w, &mask));
    EXPECT_EQ(w, FEAT_KVM);
    // 0x9 is bits 0 and 3: the one name covers both.
    EXPECT_EQ(mask, 0x9u);
    ASSERT_TRUE(x86_cpu_feature_name_bits("vmx-invept-single-context", &w, &mask));
    // One name for two bits far apart in a 64-bit word, so the mask has to be built with 64-bit
    // shifts.
    EXPECT_EQ(mask, (1ULL << 25) | (1ULL << 41));
    // Aliases reach their targets.
    ASSERT_TRUE(x86_cpu_feature_name_bits("sse4_2", &w, &mask));
    EXPECT_EQ(w, FEAT_1_ECX);
    EXPECT_EQ(mask, 1ULL << 20);
}

TEST(X86Features, WordDescriptions)
{
    // Leaf and subleaf are padded to two hex digits, the MSR index is not. The subleaf appears
    // just for words that need one, even when it is 0.
    const struct {
        FeatureWord w;
        const char *text;
    } rows[] = {
        {FEAT_1_ECX, "CPUID[eax=01h].ECX"},
        {FEAT_7_0_EBX, "CPUID[eax=07h,ecx=00h].EBX"},
        {FEAT_8000_0001_EDX, "CPUID[eax=80000001h].EDX"},
        {FEAT_ARCH_CAPABILITIES, "MSR(10Ah)"},
    };
    for (const auto &r : rows) {
        // The description is a fresh string owned by the caller.
        g_autofree char *d = feature_word_description(&feature_word_info[r.w]);
        EXPECT_STREQ(d, r.text);
    }
}

TEST(X86Features, XpP4AfterRealize)
{
    X86CPUPtr cpu = x86_test_cpu_new("xp-p4");
    bool ok;
    std::string error;
    std::string warnings = realize_capturing_stderr(cpu.get(), &ok, &error);
    ASSERT_TRUE(ok) << error;
    // The JIT takes VME away from model CPUs without a word about it.
    EXPECT_EQ(warnings, "");
    const CPUX86State *env = &cpu->env;
    // The low byte 0xfd has bit 1 clear, which is VME.
    EXPECT_EQ(env->features[FEAT_1_EDX], 0x078bfbfdu);
    // Bit 31 alone, the flag that tells a guest it runs under a hypervisor.
    EXPECT_EQ(env->features[FEAT_1_ECX], 0x80000000u);
    // Starts behind the two leaf 1 words checked above, so it relies on those coming first in the
    // enum.
    for (int w = FEAT_7_0_EBX; w < FEATURE_WORDS; w++) {
        EXPECT_EQ(env->features[w], 0u) << "word " << w;
        EXPECT_EQ(cpu->filtered_features[w], 0u) << "word " << w;
    }
    EXPECT_EQ(env->cpuid_level, 2u);
    EXPECT_EQ(env->cpuid_xlevel, 0x80000004u);
    EXPECT_EQ(env->cpuid_xlevel2, 0u);
    EXPECT_EQ(env->cpuid_level_func7, 0u);
    EXPECT_EQ(cpu->phys_bits, 36u);
    // Digits f, 2 and 9: family 15, model 2, stepping 9.
    EXPECT_EQ(env->cpuid_version, 0xf29u);
    EXPECT_EQ(env->mcg_cap, 0x0100010au);
    // The low byte of mcg_cap is 0x0a, so there are 10 banks. Each bank takes four entries, so 4 *
    // 9 is the first entry of the last bank, its control register with every bit set.
    EXPECT_EQ(env->mce_banks[4 * 9], ~0ULL);
    EXPECT_EQ(cpu->ucode_rev, 0x100000000ULL);
    EXPECT_EQ(cpu->mwait.ecx, 3u);
    // Compares pointers: the CPU refers to the model's own cache description and not to a copy.
    EXPECT_EQ(env->cache_info.l2_cache, xp_p4_cache_info.l2_cache);
    g_autofree char *alias = x86_cpu_class_get_alias_of(X86_CPU_GET_CLASS(cpu.get()));
    EXPECT_STREQ(alias, "xp-p4-v1");
}

TEST(X86Features, UnsupportedFeatureWarnsAndEnforceFails)
{
    // vmx is bit 5 of this word. The supported mask 0xf6f8320b ends in 0x0b, which has bits 0, 1
    // and 3 but not 5, so the request is filtered.
    const char *expected = "TCG doesn't support requested feature: CPUID[eax=01h].ECX.vmx [bit 5]";
    X86CPUPtr cpu = x86_test_cpu_new("xp-p4", {{"vmx", "on"}});
    bool ok;
    std::string error;
    std::string warnings = realize_capturing_stderr(cpu.get(), &ok, &error);
    // Dropping a feature is no error by default: realize succeeds with a warning.
    EXPECT_TRUE(ok) << error;
    EXPECT_NE(warnings.find(expected), std::string::npos) << warnings;
    // The bit is kept here after it leaves the feature word, so the loss can still be reported
    // later.
    EXPECT_EQ(cpu->filtered_features[FEAT_1_ECX], (uint64_t)CPUID_EXT_VMX);
    EXPECT_EQ(cpu->env.features[FEAT_1_ECX] & CPUID_EXT_VMX, 0u);

    X86CPUPtr strict = x86_test_cpu_new("xp-p4", {{"vmx", "on"}, {"enforce", "on"}});
    warnings = realize_capturing_stderr(strict.get(), &ok, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "TCG doesn't support requested features");
    // With "enforce" the warning naming the feature is still printed; the error itself does not
    // say which one it was.
    EXPECT_NE(warnings.find(expected), std::string::npos) << warnings;

    // Without "check" the feature still goes, silently.
    X86CPUPtr quiet = x86_test_cpu_new("xp-p4", {{"vmx", "on"}, {"check", "off"}});
    warnings = realize_capturing_stderr(quiet.get(), &ok, &error);
    EXPECT_TRUE(ok);
    EXPECT_EQ(warnings, "");
    // "check" switches off the message alone; the filtering is recorded as before.
    EXPECT_EQ(quiet->filtered_features[FEAT_1_ECX], (uint64_t)CPUID_EXT_VMX);
}

TEST(X86Features, Avx2RaisesTheLevel)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4", {{"avx2", "on"}});
    // avx2 is bit 5 of leaf 7 EBX, so the model's level of 2 has to rise to 7 for a guest to reach
    // it.
    EXPECT_EQ(cpu->env.cpuid_level, 7u);
    EXPECT_NE(cpu->env.features[FEAT_7_0_EBX] & (1u << 5), 0u);
    // Bit 5 is set in the supported mask 0x219c43a9, so nothing is filtered, neither avx2 nor a
    // bit of the model.
    for (int w = 0; w < FEATURE_WORDS; w++) {
        EXPECT_EQ(cpu->filtered_features[w], 0u);
    }
    // A level given explicitly stays, even below the minimum.
    X86CPUPtr low = x86_test_cpu("xp-p4", {{"avx2", "on"}, {"level", "3"}});
    EXPECT_EQ(low->env.cpuid_level, 3u);
}

TEST(X86Features, DependenciesDropWhatTheUserAskedFor)
{
    // vmx-... controls need vmx; asking for one without it is reported.
    X86CPUPtr cpu = x86_test_cpu_new("xp-p4", {{"vmx-hlt-exit", "on"}});
    bool ok;
    std::string error;
    std::string warnings = realize_capturing_stderr(cpu.get(), &ok, &error);
    // A failed dependency just warns here; the CPU is still realized.
    EXPECT_TRUE(ok);
    EXPECT_NE(warnings.find("This feature depends on other features that were not requested: "
                            "MSR(48Eh).vmx-hlt-exit [bit 7]"),
              std::string::npos)
        << warnings;
    // The whole word is 0, so the requested bit 7 has been taken out again.
    EXPECT_EQ(cpu->env.features[FEAT_VMX_PROCBASED_CTLS], 0u);
}

TEST(X86Features, PlusAndMinusLists)
{
    // The entries are string literals, so later just the list nodes are freed and not the texts.
    plus_features = g_list_append(nullptr, (gpointer) "sse3");
    minus_features = g_list_append(nullptr, (gpointer) "mmx");
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    g_list_free(plus_features);
    g_list_free(minus_features);
    // Clearing the pointers matters as much as freeing the lists: the next CPU built would
    // otherwise walk freed nodes.
    plus_features = minus_features = nullptr;
    // sse3 is bit 0 of this word, absent from the model. mmx, bit 23 of leaf 1 EDX, is in the
    // model and has to go.
    EXPECT_NE(cpu->env.features[FEAT_1_ECX] & 1, 0u);
    EXPECT_EQ(cpu->env.features[FEAT_1_EDX] & (1u << 23), 0u);

    plus_features = g_list_append(nullptr, (gpointer) "no-such-feature");
    X86CPUPtr bad = x86_test_cpu_new("xp-p4");
    Error *err = nullptr;
    // An unknown name is not noticed when the CPU is created. The lists are applied during
    // realize, which then fails like a wrong property would.
    EXPECT_FALSE(x86_cpu_realizefn(bad.get(), &err));
    g_list_free(plus_features);
    plus_features = nullptr;
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Property 'xp-p4-i386-cpu.no-such-feature' not found");
    error_free(err);
}

TEST(X86Features, MaxTypeEnablesWhatTheJitSupports)
{
    X86CPUPtr cpu = x86_test_cpu("max");
    const CPUX86State *env = &cpu->env;
    // Everything supported but what never turns on by itself (ht).
    EXPECT_EQ(env->features[FEAT_1_EDX], 0x1fcbfbfdu & ~0x10000000u);
    // Long mode is bit 29, which the supported mask 0xcdd3fbfd does not contain.
    EXPECT_EQ(env->features[FEAT_8000_0001_EDX] & CPUID_EXT2_LM, 0u);
    EXPECT_EQ(env->features[FEAT_KVM], 0u);
    // APX wins over MPX; XSAVE components follow the features.
    EXPECT_EQ(env->features[FEAT_7_0_EBX] & CPUID_7_0_EBX_MPX, 0u);
    EXPECT_NE(env->features[FEAT_7_1_EDX] & CPUID_7_1_EDX_APXF, 0u);
    // Bits 0 to 2 are x87, SSE and AVX, bit 9 is the protection keys and bit 19 is APX. The
    // supported mask 0x8021f also has the MPX bits 3 and 4; with MPX gone, 0x8021f & ~0x18 =
    // 0x80207.
    EXPECT_EQ(env->features[FEAT_XSAVE_XCR0_LO], 0x80207u);
    EXPECT_EQ(env->cpuid_level, 0x29u);
}

TEST(X86Features, IdentityProperties)
{
    // Left unrealized, because the properties are set and read back here without the rest of the
    // CPU.
    X86CPUPtr cpu = x86_test_cpu_new("xp-p4");
    X86CPU *c = cpu.get();
    Error *err = nullptr;

    const struct {
        uint64_t family;
        // The base field holds at most 15, and what lies above goes into the extended field: 16 is
        // 15 + 1, and 270 is 15 + 255, the largest value that fits.
        uint32_t field, ext;
    } families[] = {{15, 15, 0}, {16, 15, 1}, {6, 6, 0}, {270, 15, 255}};
    for (const auto &f : families) {
        // error_abort ends the test program on a failure, so it is passed where the call has to
        // succeed.
        ASSERT_TRUE(x86_cpuid_version_set_family(c, f.family, &error_abort));
        EXPECT_EQ((c->env.cpuid_version >> 8) & 0xf, f.field);
        EXPECT_EQ((c->env.cpuid_version >> 20) & 0xff, f.ext);
        EXPECT_EQ(x86_cpuid_version_get_family(c), f.family);
    }

    // Most numeric rows are one above their limit. The vendor has 13 characters where exactly 12
    // are required, and -1 is refused as being too large.
    const struct {
        const char *name, *value, *error;
    } refused[] = {
        {"family", "271", "parameter 'family' can be at most 270"},
        {"model", "256", "parameter 'model' can be at most 255"},
        {"stepping", "16", "parameter 'stepping' can be at most 15"},
        {"vendor", "GenuineIntelX",
         "value of property 'vendor' must consist of exactly 12 "
         "characters"},
        {"tsc-frequency", "-1", "parameter 'tsc-frequency' can be at most 9223372036854775807"},
        {"avx10-version", "3", "avx10-version can be at most 2"},
    };
    // Kept to show that refused family, model and stepping values leave the version word as it
    // was, with no partly written field.
    uint32_t version_before = c->env.cpuid_version;
    for (const auto &r : refused) {
        EXPECT_FALSE(x86_cpu_parse_prop(c, r.name, r.value, &err)) << r.name;
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), r.error);
        error_free(err);
        // An error pointer has to be null before it is handed to the next call.
        err = nullptr;
    }
    EXPECT_EQ(c->env.cpuid_version, version_before);

    // The extended model counts from family 6 on.
    x86_cpuid_version_set_family(c, 6, &error_abort);
    // 0x2a is split in the version word: the low digit 0xa goes into the model field and the 2
    // into the extended model.
    x86_cpuid_version_set_model(c, 0x2a, &error_abort);
    EXPECT_EQ(x86_cpuid_version_get_model(c), 0x2au);
    x86_cpuid_version_set_family(c, 5, &error_abort);
    // Under family 5 the extended digit is not counted, so 0xa alone comes back.
    EXPECT_EQ(x86_cpuid_version_get_model(c), 0xau);

    std::string long_id(60, 'x');
    // Marks the last of the 48 characters that are kept: three leaves of 16 bytes each. A cut one
    // character too early would lose the Y.
    long_id[47] = 'Y';
    x86_cpu_parse_prop(c, "model-id", long_id.c_str(), &error_abort);
    g_autofree char *id = x86_cpuid_get_model_id(c);
    EXPECT_EQ(std::string(id), long_id.substr(0, 48));

    x86_cpu_parse_prop(c, "tsc-frequency", "2999999", &error_abort);
    // Hertz are cut down to whole kilohertz: 2999999 / 1000 gives 2999, and reading back gives
    // 2999000, not the number entered.
    EXPECT_EQ(c->env.tsc_khz, 2999);
    EXPECT_EQ(c->env.user_tsc_khz, 2999);
    EXPECT_EQ(x86_cpuid_get_tsc_freq(c), 2999000);

    // Three states: auto until the user says on or off, so an unset property can be told from an
    // explicit choice.
    EXPECT_EQ(c->hyperv_no_nonarch_cs, X86_HYPERV_AUTO);
    x86_cpu_parse_prop(c, "hv-no-nonarch-coresharing", "on", &error_abort);
    EXPECT_EQ(c->hyperv_no_nonarch_cs, X86_HYPERV_ON);
    EXPECT_FALSE(x86_cpu_parse_prop(c, "hv-no-nonarch-coresharing", "maybe", &err));
    error_free(err);
    err = nullptr;

    x86_cpu_parse_prop(c, "vendor", "AuthenticAMD", &error_abort);
    g_autofree char *vendor = x86_cpuid_get_vendor(c);
    EXPECT_STREQ(vendor, "AuthenticAMD");
}

TEST(X86Features, RealizeErrors)
{
    // These values are accepted when the property is set and rejected at realize. 4294967295 is
    // the largest 32-bit number, which realize treats as an APIC ID nobody assigned. The 36 for
    // phys-bits is refused even though this model ends up with 36 by itself; setting it at all is
    // the error.
    const struct {
        PropList props;
        const char *error;
    } rows[] = {
        {{{"apic-id", "4294967295"}}, "apic-id property was not initialized properly"},
        {{{"x-vendor-cpuid-only", "off"}},
         "x-vendor-cpuid-only-v2 property depends on x-vendor-cpuid-only"},
        {{{"lbr-fmt", "64"}}, "invalid lbr-fmt"},
        {{{"phys-bits", "36"}}, "phys-bits is not user-configurable in 32 bit"},
        {{{"guest-phys-bits", "32"}}, "guest-phys-bits is not user-configurable in 32 bit"},
    };
    for (const auto &r : rows) {
        X86CPUPtr cpu = x86_test_cpu_new("xp-p4", r.props);
        Error *err = nullptr;
        EXPECT_FALSE(x86_cpu_realizefn(cpu.get(), &err)) << r.error;
        // Asserted, since the text is read from the error on the next line.
        ASSERT_NE(err, nullptr) << r.error;
        EXPECT_STREQ(error_get_pretty(err), r.error);
        error_free(err);
    }
    // The base type has no cache set of its own.
    X86CPUPtr base = x86_test_cpu_new("base", {{"legacy-cache", "off"}});
    Error *err = nullptr;
    EXPECT_FALSE(x86_cpu_realizefn(base.get(), &err));
    EXPECT_STREQ(error_get_pretty(err), "CPU model 'base' doesn't support legacy-cache=off");
    error_free(err);
}

} // namespace

namespace
{

TEST(X86Features, FeatureWordsProperty)
{
    // Asks for one unsupported feature, so the filtered words below hold exactly one bit; "check"
    // is off to keep stderr quiet.
    X86CPUPtr cpu = x86_test_cpu("xp-p4", {{"vmx", "on"}, {"check", "off"}});
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    ASSERT_TRUE(x86_cpu_get_feature_words(cpu->env.features, v, "feature-words", &error_abort));
    // The output visitor hands over its result here, so this must come before the visitor is freed
    // and before the object is read.
    visit_complete(v, &out);
    visit_free(v);
    ZList *list = zobject_to(ZList, out);
    // The conversion gives null if the result is some other kind of object.
    ASSERT_NE(list, nullptr);
    size_t count = 0;
    bool saw_leaf1_edx = false, saw_leaf7 = false;
    for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e)) {
        ZDict *d = zobject_to(ZDict, zlist_entry_obj(e));
        count++;
        int64_t eax = zdict_get_int(d, "cpuid-input-eax");
        const char *reg = zdict_get_str(d, "cpuid-register");
        if (eax == 1 && !strcmp(reg, "EDX")) {
            saw_leaf1_edx = true;
            EXPECT_EQ(zdict_get_int(d, "features"), 0x078bfbfd);
            // For a leaf without subleaves the key is left out altogether, while leaf 7 below
            // carries it with the value 0.
            EXPECT_FALSE(zdict_haskey(d, "cpuid-input-ecx"));
        }
        if (eax == 7 && !strcmp(reg, "EBX")) {
            saw_leaf7 = true;
            EXPECT_EQ(zdict_get_int(d, "cpuid-input-ecx"), 0);
        }
    }
    EXPECT_EQ(count, 36u) << "the CPUID words; MSR words are not listed";
    // The checks inside the loop run just for matching entries; the two flags prove that both
    // entries were really met.
    EXPECT_TRUE(saw_leaf1_edx);
    EXPECT_TRUE(saw_leaf7);
    // Releases the whole tree; the list and dictionaries above were borrowed from it.
    zobject_unref(out);

    // "filtered-features" lists what filtering took away.
    X86CPUFeatureWordInfoList *filtered = x86_cpu_feature_word_infos(cpu->filtered_features);
    // -1 cannot be mistaken for a word that is listed with no filtered bits, which would give 0.
    int64_t leaf1_ecx = -1;
    for (X86CPUFeatureWordInfoList *l = filtered; l; l = l->next) {
        if (l->value->cpuid_input_eax == 1 && l->value->cpuid_register == X86_CPU_REGISTER32_ECX) {
            leaf1_ecx = l->value->features;
        }
    }
    EXPECT_EQ(leaf1_ecx, CPUID_EXT_VMX);
    zapi_free_X86CPUFeatureWordInfoList(filtered);

    GSList *names = nullptr;
    x86_cpu_list_feature_names(cpu->filtered_features, &names);
    // Asserted because the first node is read next, and an empty list is a null pointer.
    ASSERT_EQ(g_slist_length(names), 1u);
    EXPECT_STREQ(static_cast<const char *>(names->data), "vmx");
    // Here the names are allocated strings, so they are freed together with the nodes.
    g_slist_free_full(names, g_free);
}

} // namespace
