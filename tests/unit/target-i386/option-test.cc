// The "-cpu" option text of the x86 model: "+name" and "-name" items, name
// and name=value items, underscores, tsc-freq, the ambiguity warnings, the
// failures, and the once-per-process rule.  The option is read once per
// process and its global properties stay, so each case runs in a child
// process: it parses the text with the CPU class's own hook, creates an
// xp-p4 CPU (which takes the global properties), expands its features and
// reports them on its error stream, which the case matches.
#include "target-i386/x86-cpu-fixture.h"
#include "hw/core/cpu.h"

#include <cstdio>
#include <cstdlib>

namespace
{

bool has(const X86CPU *cpu, FeatureWord w, uint64_t bit)
{
    return (cpu->env.features[w] & bit) != 0;
}

// Exit status 0 with the report, or 3 when expansion fails (its error);
// a parse error is reported and the CPU still made.
[[noreturn]] void parse_and_report(const char *text, const char *second)
{
    module_call_init(MODULE_INIT_ZOM);
    x86_cpu_register_types();
    tcg_allowed = true;
    x86_test_bind_jit_cpu_hooks();
    ObjectClass *oc = object_class_by_name("xp-p4-i386-cpu");
    CPUClass *cc = reinterpret_cast<CPUClass *>(oc);
    g_autofree char *copy = text ? g_strdup(text) : nullptr;
    Error *err = nullptr;
    cc->parse_features("xp-p4-i386-cpu", copy, &err);
    if (err) {
        fprintf(stderr, "parse error: %s\n", error_get_pretty(err));
        error_free(err);
        err = nullptr;
    }
    if (second) {
        g_autofree char *again = g_strdup(second);
        cc->parse_features("xp-p4-i386-cpu", again, &error_abort);
    }
    X86CPU *cpu = X86_CPU(CPU(object_new("xp-p4-i386-cpu")));
    if (!x86_cpu_expand_features(cpu, &err)) {
        fprintf(stderr, "expand error: %s\n", error_get_pretty(err));
        exit(3);
    }
    fprintf(stderr, "fma=%d sse2=%d pni=%d sse4.1=%d avx2=%d tsc=%lld\n",
            has(cpu, FEAT_1_ECX, 1u << 12), has(cpu, FEAT_1_EDX, 1u << 26),
            has(cpu, FEAT_1_ECX, 1u << 0), has(cpu, FEAT_1_ECX, 1u << 19),
            has(cpu, FEAT_7_0_EBX, 1u << 5),
            (long long)object_property_get_int(OBJECT(cpu), "tsc-frequency", &error_abort));
    exit(0);
}

struct OptionCase {
    const char *text;   // after "xp-p4,"
    const char *second; // a second call's text, or none
    int status;
    const char *stderr_re;
};

const OptionCase kCases[] = {
    // The xp-p4 set: SSE2 on; SSE3, FMA, SSE4.1 and AVX2 off.
    {nullptr, nullptr, 0, "fma=0 sse2=1 pni=0 sse4.1=0 avx2=0 tsc=0"},
    {"+fma", nullptr, 0, "fma=1 sse2=1 pni=0 sse4.1=0 avx2=0"},
    {"-sse2", nullptr, 0, "fma=0 sse2=0 pni=0"},
    {"+avx2,+fma,-sse2,+sse3", nullptr, 0, "fma=1 sse2=0 pni=1 sse4.1=0 avx2=1"},
    {"fma=on,sse2=off", nullptr, 0, "fma=1 sse2=0"},
    {"fma,sse2", nullptr, 0, "fma=1 sse2=1"},
    // "-" wins over "+" whatever their order: the lists apply "+" first.
    {"+fma,-fma", nullptr, 0, "fma=0"},
    {"-fma,+fma", nullptr, 0, "fma=0"},
    // The lists apply after the global properties, with a warning.
    {"+sse3,sse3=off", nullptr, 0,
     "Ambiguous CPU model string. Don't mix both \"\\+sse3\" and \"sse3=off\".*"
     "Compatibility of ambiguous CPU model strings won't be kept on future ZUVO versions.*"
     "pni=1"},
    {"-fma,fma=on", nullptr, 0, "Don't mix both \"-fma\" and \"fma=on\".*fma=0"},
    {"sse4_1=on", nullptr, 0, "sse4.1=1"},
    {"tsc-freq=2.5G", nullptr, 0, "tsc=2500000000"},
    {"tsc_freq=3000k", nullptr, 0, "tsc=3000000"},
    // A bad item stops parsing there; the items before it stay.
    {"+fma,tsc-freq=fast,-sse2", nullptr, 0, "parse error: bad numerical value fast.*fma=1 sse2=1"},
    {"tsc-freq=-5", nullptr, 0, "parse error: bad numerical value -5"},
    // Unknown names: in the lists at expansion, as properties when the CPU
    // takes them.
    {"+no-such-flag", nullptr, 3, "expand error: Property 'xp-p4-i386-cpu.no-such-flag' not found"},
    {"-no-such-flag", nullptr, 3, "expand error: Property 'xp-p4-i386-cpu.no-such-flag' not found"},
    {"no-such-flag=on", nullptr, 1, "no-such-flag"},
    // A second call in the same process changes nothing.
    {"+fma", "-sse2,-fma", 0, "fma=1 sse2=1"},
    {"", "-sse2", 0, "sse2=1"},
};

TEST(X86CpuOption, ItemsGoToTheListsAndGlobalPropertiesAsWritten)
{
    for (const OptionCase &c : kCases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        EXPECT_EXIT(parse_and_report(c.text, c.second), testing::ExitedWithCode(c.status),
                    c.stderr_re);
    }
}

} // namespace
