// "-cpu help" of the x86 models: the listing order, each model's
// description, and the flag names wrapped within the line width.
#include "target-i386/x86-cpu-fixture.h"
#include "hw/core/cpu.h"

#include <sstream>
#include <string>
#include <vector>

namespace
{

TEST(X86CpuList, ModelsInOrderThenEveryFlagNameWrapped)
{
    module_call_init(MODULE_INIT_ZOM);
    x86_cpu_register_types();
    x86_test_bind_jit_cpu_hooks();
    testing::internal::CaptureStdout();
    list_cpus();
    std::string out = testing::internal::GetCapturedStdout();

    const std::string head =
        "Available CPUs:\n"
        "  xp-p4                 (alias configured by machine type)\n"
        "  xp-p4-v1              Intel(R) Pentium(R) 4 CPU 3.00GHz\n"
        "  base                  base CPU model type with no features enabled\n"
        "  max                   Enables all features supported by the accelerator in the "
        "current host\n"
        "\nRecognized CPUID flags:\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    ASSERT_GE(out.size(), head.size() + 2);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");

    // Every line of names starts with two blanks, stays within the width,
    // and the names come sorted, duplicates kept.
    std::istringstream lines(out.substr(head.size(), out.size() - head.size() - 2));
    std::vector<std::string> names;
    std::string line;
    size_t count_lines = 0, last_count = 0;
    while (std::getline(lines, line)) {
        count_lines++;
        ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
        // The count of a line: its names' lengths plus one per name.
        size_t count = line.size() - 1;
        EXPECT_LE(count, 74u) << line;
        std::istringstream words(line);
        std::string w;
        bool first = true;
        while (words >> w) {
            // A line ends only when its next name would not fit.
            if (first && last_count) {
                EXPECT_GT(last_count + w.size() + 1, 74u) << line;
            }
            first = false;
            names.push_back(w);
        }
        last_count = count;
    }
    EXPECT_GT(count_lines, 10u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    size_t expected = 0;
    for (const FeatureWordInfo &f : feature_word_info) {
        for (const char *n : f.feat_names) {
            expected += n != nullptr;
        }
    }
    EXPECT_EQ(names.size(), expected);
    for (const char *n : {"sse2", "avx2", "fma", "pni", "xsaveopt"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
}

} // namespace
