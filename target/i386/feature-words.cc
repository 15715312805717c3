// The feature-word table that properties, CPUID and filtering all read, the
// dependency rules between feature bits, and the two passes realize runs over
// the words: expansion and filtering.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"
#include "exec/cpu-common.h"
#include "target/i386/cpu.h"

#include <span>

namespace
{

// One named bit of a feature word. The tables below list just the bits that have a name, so a gap
// in the numbers means a bit without one. Some of the dependency rules further down look bits up
// by these strings, so renaming an entry that bits() asks for stops the build until the rule is
// renamed too.
struct BitName {
    // An index, not a mask: 5 stands for the value 0x20.
    int bit = 0;
    const char *name = nullptr;
};

// Bits 10 and 20 have no name. The row built from this table passes 0x10000000 as no_autoenable,
// which is bit 28, ht. The same bit is also set in its tcg mask 0x1fcbfbfd, so the masks of a row
// can overlap and have to be read separately.
constexpr BitName names_feat_1_edx[] = {
    {0, "fpu"},      {1, "vme"},  {2, "de"},    {3, "pse"},  {4, "tsc"},    {5, "msr"},
    {6, "pae"},      {7, "mce"},  {8, "cx8"},   {9, "apic"}, {11, "sep"},   {12, "mtrr"},
    {13, "pge"},     {14, "mca"}, {15, "cmov"}, {16, "pat"}, {17, "pse36"}, {18, "pn"},
    {19, "clflush"}, {21, "ds"},  {22, "acpi"}, {23, "mmx"}, {24, "fxsr"},  {25, "sse"},
    {26, "sse2"},    {27, "ss"},  {28, "ht"},   {29, "tm"},  {30, "ia64"},  {31, "pbe"}};
// Bits 11, 16 and 27 are left out. Bit 27 is OSXSAVE in the CPUID layout, which follows the
// guest's CR4 at run time and so is not a fixed property of a CPU model. The names vmx, pdcm and
// rdrand are sources of dependency rules.
constexpr BitName names_feat_1_ecx[] = {
    {0, "pni"},    {1, "pclmulqdq"}, {2, "dtes64"},        {3, "monitor"},    {4, "ds-cpl"},
    {5, "vmx"},    {6, "smx"},       {7, "est"},           {8, "tm2"},        {9, "ssse3"},
    {10, "cid"},   {12, "fma"},      {13, "cx16"},         {14, "xtpr"},      {15, "pdcm"},
    {17, "pcid"},  {18, "dca"},      {19, "sse4.1"},       {20, "sse4.2"},    {21, "x2apic"},
    {22, "movbe"}, {23, "popcnt"},   {24, "tsc-deadline"}, {25, "aes"},       {26, "xsave"},
    {28, "avx"},   {29, "f16c"},     {30, "rdrand"},       {31, "hypervisor"}};
// Bits 12 and 15 have no name. Five bits here are the source of dependency rules: sgx, invpcid,
// mpx, rdseed and intel-pt. Losing mpx clears one bit in the VMX exit controls and one in the
// entry controls, while losing intel-pt clears the whole FEAT_14_0_ECX word.
constexpr BitName names_feat_7_0_ebx[] = {{0, "fsgsbase"},
                                          {1, "tsc-adjust"},
                                          {2, "sgx"},
                                          {3, "bmi1"},
                                          {4, "hle"},
                                          {5, "avx2"},
                                          {6, "fdp-excptn-only"},
                                          {7, "smep"},
                                          {8, "bmi2"},
                                          {9, "erms"},
                                          {10, "invpcid"},
                                          {11, "rtm"},
                                          {13, "zero-fcs-fds"},
                                          {14, "mpx"},
                                          {16, "avx512f"},
                                          {17, "avx512dq"},
                                          {18, "rdseed"},
                                          {19, "adx"},
                                          {20, "smap"},
                                          {21, "avx512ifma"},
                                          {22, "pcommit"},
                                          {23, "clflushopt"},
                                          {24, "clwb"},
                                          {25, "intel-pt"},
                                          {26, "avx512pf"},
                                          {27, "avx512er"},
                                          {28, "avx512cd"},
                                          {29, "sha-ni"},
                                          {30, "avx512bw"},
                                          {31, "avx512vl"}};
// This word stands on both sides of the dependency rules: sgxlc goes when sgx is absent from
// FEAT_7_0_EBX, and the absence of waitpkg takes vmx-enable-user-wait-pause out of the secondary
// VMX controls.
constexpr BitName names_feat_7_0_ecx[] = {
    {1, "avx512vbmi"},  {2, "umip"},          {3, "pku"},
    {5, "waitpkg"},     {6, "avx512vbmi2"},   {7, "cet-ss"},
    {8, "gfni"},        {9, "vaes"},          {10, "vpclmulqdq"},
    {11, "avx512vnni"}, {12, "avx512bitalg"}, {14, "avx512-vpopcntdq"},
    {16, "la57"},       {22, "rdpid"},        {24, "bus-lock-detect"},
    {25, "cldemote"},   {27, "movdiri"},      {28, "movdir64b"},
    {30, "sgxlc"},      {31, "pks"}};
// The bits arch-capabilities and core-capability announce MSRs whose contents are feature words of
// their own. When one of them is off, a rule clears the whole matching word, since the guest then
// has no sign that the MSR exists.
constexpr BitName names_feat_7_0_edx[] = {{2, "avx512-4vnniw"},
                                          {3, "avx512-4fmaps"},
                                          {4, "fsrm"},
                                          {8, "avx512-vp2intersect"},
                                          {10, "md-clear"},
                                          {14, "serialize"},
                                          {16, "tsx-ldtrk"},
                                          {19, "arch-lbr"},
                                          {20, "cet-ibt"},
                                          {22, "amx-bf16"},
                                          {23, "avx512-fp16"},
                                          {24, "amx-tile"},
                                          {25, "amx-int8"},
                                          {26, "spec-ctrl"},
                                          {27, "stibp"},
                                          {28, "flush-l1d"},
                                          {29, "arch-capabilities"},
                                          {30, "core-capability"},
                                          {31, "ssbd"}};
// fred takes part in three rules: it goes when lm is absent and when lkgs is absent, and its own
// absence clears vmx-entry-load-fred. The last rule stands after the other two in
// feature_dependencies, so it sees a fred bit that they have already removed.
constexpr BitName names_feat_7_1_eax[] = {
    {0, "sha512"},      {1, "sm3"},       {2, "sm4"},   {4, "avx-vnni"},
    {5, "avx512-bf16"}, {7, "cmpccxadd"}, {10, "fzrm"}, {11, "fsrs"},
    {12, "fsrc"},       {17, "fred"},     {18, "lkgs"}, {19, "wrmsrns"},
    {21, "amx-fp16"},   {23, "avx-ifma"}, {26, "lam"},  {31, "movrs"}};
// In AMD's layout many low bits of this register repeat leaf 1 EDX, such as 0 (fpu) and 23 (mmx).
// They are set in this word's tcg mask 0xcdd3fbfd but have their names in the leaf 1 table alone.
// Bit 11 is no such copy: it is sep there and syscall here.
constexpr BitName names_feat_8000_0001_edx[] = {{11, "syscall"},  {20, "nx"},       {22, "mmxext"},
                                                {25, "fxsr-opt"}, {26, "pdpe1gb"},  {27, "rdtscp"},
                                                {29, "lm"},       {30, "3dnowext"}, {31, "3dnow"}};
// The row for this word passes 0x400000 as no_autoenable, which is bit 22, topoext. svm, bit 2,
// guards all of FEAT_SVM through a dependency rule.
constexpr BitName names_feat_8000_0001_ecx[] = {
    {0, "lahf-lm"},       {1, "cmp-legacy"},  {2, "svm"},   {3, "extapic"},
    {4, "cr8legacy"},     {5, "abm"},         {6, "sse4a"}, {7, "misalignsse"},
    {8, "3dnowprefetch"}, {9, "osvw"},        {10, "ibs"},  {11, "xop"},
    {12, "skinit"},       {13, "wdt"},        {15, "lwp"},  {16, "fma4"},
    {17, "tce"},          {19, "nodeid-msr"}, {21, "tbm"},  {22, "topoext"},
    {23, "perfctr-core"}, {24, "perfctr-nb"}};
constexpr BitName names_feat_8000_0007_ebx[] = {{0, "overflow-recov"}, {1, "succor"}};
// invtsc is the single bit marked unmigratable in feature_word_info, where its row passes 0x100
// (bit 8). An invariant TSC promises a constant rate, and a guest moved to a host with another TSC
// frequency could see that promise broken.
constexpr BitName names_feat_8000_0007_edx[] = {{8, "invtsc"}};
// The tcg mask for this word, 0x204, is bits 2 and 9, so it covers xsaveerptr and wbnoinvd.
constexpr BitName names_feat_8000_0008_ebx[] = {
    {0, "clzero"},     {2, "xsaveerptr"},  {9, "wbnoinvd"},         {12, "ibpb"},
    {14, "ibrs"},      {15, "amd-stibp"},  {17, "stibp-always-on"}, {24, "amd-ssbd"},
    {25, "virt-ssbd"}, {26, "amd-no-ssb"}, {28, "amd-psfd"}};
constexpr BitName names_feat_8000_0021_eax[] = {{0, "no-nested-data-bp"},
                                                {1, "fs-gs-base-ns"},
                                                {2, "lfence-always-serializing"},
                                                {5, "verw-clear"},
                                                {6, "null-sel-clr-base"},
                                                {8, "auto-ibrs"},
                                                {20, "prefetchi"},
                                                {24, "eraps"},
                                                {27, "sbpb"},
                                                {28, "ibpb-brtype"},
                                                {29, "srso-no"},
                                                {30, "srso-user-kernel-no"}};
// C++ has no arrays of length zero, so a word without names uses an empty span. The loop in
// cpuid_word then does nothing, and bits() cannot be used on such a word, because every lookup
// would fail the build.
constexpr std::span<const BitName> names_feat_8000_0021_ebx = {};
constexpr BitName names_feat_8000_0021_ecx[] = {{1, "tsa-sq-no"}, {2, "tsa-l1-no"}};
constexpr BitName names_feat_8000_0022_eax[] = {{0, "perfmon-v2"}};
constexpr BitName names_feat_c000_0001_edx[] = {
    {2, "xstore"},  {3, "xstore-en"}, {6, "xcrypt"},  {7, "xcrypt-en"}, {8, "ace2"},
    {9, "ace2-en"}, {10, "phe"},      {11, "phe-en"}, {12, "pmm"},      {13, "pmm-en"}};
// kvmclock names both bit 0 and bit 3, so the name stands for the mask 0x9. A lookup that stopped
// at the first match would miss bit 3, and code that goes from names to bits must not expect a
// single bit.
constexpr BitName names_feat_kvm[] = {{0, "kvmclock"},
                                      {1, "kvm-nopiodelay"},
                                      {2, "kvm-mmu"},
                                      {3, "kvmclock"},
                                      {4, "kvm-asyncpf"},
                                      {5, "kvm-steal-time"},
                                      {6, "kvm-pv-eoi"},
                                      {7, "kvm-pv-unhalt"},
                                      {9, "kvm-pv-tlb-flush"},
                                      {10, "kvm-asyncpf-vmexit"},
                                      {11, "kvm-pv-ipi"},
                                      {12, "kvm-poll-control"},
                                      {13, "kvm-pv-sched-yield"},
                                      {14, "kvm-asyncpf-int"},
                                      {15, "kvm-msi-ext-dest-id"},
                                      {24, "kvmclock-stable-bit"}};
// The row for this word passes 0xffffffff as no_autoenable, which covers all 32 bits, named or
// not. A hint tells the guest how the host runs its vCPUs, not what the CPU can do.
constexpr BitName names_feat_kvm_hints[] = {{0, "kvm-hint-dedicated"}};
// The whole word is cleared when svm is absent. Its tcg mask 0x10010001 is bits 0, 16 and 28: npt,
// vgif and svme-addr-chk.
constexpr BitName names_feat_svm[] = {
    {0, "npt"},           {1, "lbrv"},         {2, "svm-lock"},    {3, "nrip-save"},
    {4, "tsc-scale"},     {5, "vmcb-clean"},   {6, "flushbyasid"}, {7, "decodeassists"},
    {10, "pause-filter"}, {12, "pfthreshold"}, {13, "avic"},       {15, "v-vmsave-vmload"},
    {16, "vgif"},         {17, "gmet"},        {25, "vnmi"},       {28, "svme-addr-chk"}};
// xsaves, bit 3, also decides about vmx-xsaves in the secondary VMX controls. The tcg mask 0x5
// covers xsaveopt and xgetbv1 but not xsaves.
constexpr BitName names_feat_xsave[] = {
    {0, "xsaveopt"}, {1, "xsavec"}, {2, "xgetbv1"}, {3, "xsaves"}, {4, "xfd"}};
constexpr BitName names_feat_6_eax[] = {{2, "arat"}};
// Leaf 0xd reports the XCR0 component mask in two halves, the low one in EAX and the high one in
// EDX. The row for the low half carries a nonzero migratable mask, 0xe02ff, which is bits 0 to 7,
// 9 and 17 to 19.
constexpr std::span<const BitName> names_feat_xsave_xcr0_lo = {};
constexpr std::span<const BitName> names_feat_xsave_xcr0_hi = {};
// An MSR word has 64 bits, so an index here may pass 31: its-no at bit 62 has the mask
// 0x4000000000000000. Masks for feature words therefore have to stay 64 bits wide, as a 32-bit one
// would drop it.
constexpr BitName names_feat_arch_capabilities[] = {
    {0, "rdctl-no"},  {1, "ibrs-all"},      {2, "rsba"},           {3, "skip-l1dfl-vmentry"},
    {4, "ssb-no"},    {5, "mds-no"},        {6, "pschange-mc-no"}, {7, "tsx-ctrl"},
    {8, "taa-no"},    {13, "sbdr-ssdp-no"}, {14, "fbsdp-no"},      {15, "psdp-no"},
    {17, "fb-clear"}, {20, "bhi-no"},       {24, "pbrsb-no"},      {26, "gds-no"},
    {27, "rfds-no"},  {28, "rfds-clear"},   {62, "its-no"}};
constexpr BitName names_feat_core_capability[] = {{5, "split-lock-detect"}};
// pdcm in FEAT_1_ECX is the CPUID bit that announces this MSR, so a rule clears the whole word
// when pdcm is absent.
constexpr BitName names_feat_perf_capabilities[] = {{13, "full-width-write"}};
// The indexes count bits of the 32-bit VMX control field. The capability MSRs report the settings
// that may be 1 in their high half, so a raw MSR value lines up with these names only after a
// shift right by 32. The same holds for the secondary, pin-based, exit and entry tables below.
// Without bit 31, vmx-secondary-ctls, a rule clears the whole secondary word.
constexpr BitName names_feat_vmx_procbased_ctls[] = {{2, "vmx-vintr-pending"},
                                                     {3, "vmx-tsc-offset"},
                                                     {7, "vmx-hlt-exit"},
                                                     {9, "vmx-invlpg-exit"},
                                                     {10, "vmx-mwait-exit"},
                                                     {11, "vmx-rdpmc-exit"},
                                                     {12, "vmx-rdtsc-exit"},
                                                     {15, "vmx-cr3-load-noexit"},
                                                     {16, "vmx-cr3-store-noexit"},
                                                     {19, "vmx-cr8-load-exit"},
                                                     {20, "vmx-cr8-store-exit"},
                                                     {21, "vmx-flexpriority"},
                                                     {22, "vmx-vnmi-pending"},
                                                     {23, "vmx-movdr-exit"},
                                                     {24, "vmx-io-exit"},
                                                     {25, "vmx-io-bitmap"},
                                                     {27, "vmx-mtf"},
                                                     {28, "vmx-msr-bitmap"},
                                                     {29, "vmx-monitor-exit"},
                                                     {30, "vmx-pause-exit"},
                                                     {31, "vmx-secondary-ctls"}};
// Six bits here follow a CPUID feature, such as vmx-rdseed-exit with rdseed. Inside the word,
// vmx-unrestricted-guest and vmx-mbec go when vmx-ept is absent. vmx-ept and vmx-vpid each guard
// one half of FEAT_VMX_EPT_VPID_CAPS, and vmx-vmfunc guards FEAT_VMX_VMFUNC, so a change in this
// word spreads to the words that depend on it.
constexpr BitName names_feat_vmx_secondary_ctls[] = {
    {0, "vmx-apicv-xapic"},    {1, "vmx-ept"},
    {2, "vmx-desc-exit"},      {3, "vmx-rdtscp-exit"},
    {4, "vmx-apicv-x2apic"},   {5, "vmx-vpid"},
    {6, "vmx-wbinvd-exit"},    {7, "vmx-unrestricted-guest"},
    {8, "vmx-apicv-register"}, {9, "vmx-apicv-vid"},
    {10, "vmx-ple"},           {11, "vmx-rdrand-exit"},
    {12, "vmx-invpcid-exit"},  {13, "vmx-vmfunc"},
    {14, "vmx-shadow-vmcs"},   {15, "vmx-encls-exit"},
    {16, "vmx-rdseed-exit"},   {17, "vmx-pml"},
    {20, "vmx-xsaves"},        {22, "vmx-mbec"},
    {25, "vmx-tsc-scaling"},   {26, "vmx-enable-user-wait-pause"}};
constexpr BitName names_feat_vmx_pinbased_ctls[] = {{0, "vmx-intr-exit"},
                                                    {3, "vmx-nmi-exit"},
                                                    {5, "vmx-vnmi"},
                                                    {6, "vmx-preemption-timer"},
                                                    {7, "vmx-posted-intr"}};
// vmx-exit-clear-bndcfgs goes when mpx is absent, and its partner vmx-entry-load-bndcfgs goes by a
// second rule. The two rules belong together: with just one, a guest without MPX would still be
// offered a control for MPX state.
constexpr BitName names_feat_vmx_exit_ctls[] = {
    {2, "vmx-exit-nosave-debugctl"}, {12, "vmx-exit-load-perf-global-ctrl"},
    {15, "vmx-exit-ack-intr"},       {18, "vmx-exit-save-pat"},
    {19, "vmx-exit-load-pat"},       {20, "vmx-exit-save-efer"},
    {21, "vmx-exit-load-efer"},      {22, "vmx-exit-save-preemption-timer"},
    {23, "vmx-exit-clear-bndcfgs"},  {25, "vmx-exit-clear-rtit-ctl"},
    {28, "vmx-exit-save-cet"},       {29, "vmx-exit-load-pkrs"},
    {31, "vmx-exit-secondary-ctls"}};
// Three bits depend on features outside VMX: vmx-entry-ia32e-mode on lm, vmx-entry-load-bndcfgs on
// mpx and vmx-entry-load-fred on fred. An earlier rule already clears the whole word when vmx is
// absent.
constexpr BitName names_feat_vmx_entry_ctls[] = {{2, "vmx-entry-noload-debugctl"},
                                                 {9, "vmx-entry-ia32e-mode"},
                                                 {13, "vmx-entry-load-perf-global-ctrl"},
                                                 {14, "vmx-entry-load-pat"},
                                                 {15, "vmx-entry-load-efer"},
                                                 {16, "vmx-entry-load-bndcfgs"},
                                                 {18, "vmx-entry-load-rtit-ctl"},
                                                 {20, "vmx-entry-load-cet"},
                                                 {22, "vmx-entry-load-pkrs"},
                                                 {23, "vmx-entry-load-fred"}};
constexpr BitName names_feat_vmx_misc[] = {
    {5, "vmx-store-lma"},          {6, "vmx-activity-hlt"},           {7, "vmx-activity-shutdown"},
    {8, "vmx-activity-wait-sipi"}, {29, "vmx-vmwrite-vmexit-fields"}, {30, "vmx-zero-len-inject"}};
// One MSR describes two features: bits 0 to 31 are about EPT and bits 32 to 63 about VPID. The
// dependency rules split the word there. The mask 0xffffffff goes when vmx-ept is absent, and the
// same mask shifted left by 32 goes when vmx-vpid is absent, so the position of a bit decides
// which control it depends on.
constexpr BitName names_feat_vmx_ept_vpid_caps[] = {{0, "vmx-ept-execonly"},
                                                    {6, "vmx-page-walk-4"},
                                                    {7, "vmx-page-walk-5"},
                                                    {16, "vmx-ept-2mb"},
                                                    {17, "vmx-ept-1gb"},
                                                    {20, "vmx-invept"},
                                                    {21, "vmx-eptad"},
                                                    {22, "vmx-ept-advanced-exitinfo"},
                                                    {25, "vmx-invept-single-context"},
                                                    {26, "vmx-invept-all-context"},
                                                    {32, "vmx-invvpid"},
                                                    {40, "vmx-invvpid-single-addr"},
                                                    {41, "vmx-invept-single-context"},
                                                    {42, "vmx-invvpid-all-context"},
                                                    {43, "vmx-invept-single-context-noglobals"}};
// The row for this word passes 0x2000000000000 as no_autoenable. That is bit 49, which is not in
// this table, so a mask can refer to a bit that has no name.
constexpr BitName names_feat_vmx_basic[] = {{54, "vmx-ins-outs"},
                                            {55, "vmx-true-ctls"},
                                            {56, "vmx-any-errcode"},
                                            {58, "vmx-nested-exception"}};
// This word is the end of a chain of rules. Without vmx, FEAT_VMX_PROCBASED_CTLS is cleared, which
// takes vmx-secondary-ctls away. That clears FEAT_VMX_SECONDARY_CTLS and vmx-vmfunc with it, and
// then this word goes. No rule links vmx to it directly.
constexpr BitName names_feat_vmx_vmfunc[] = {{0, "vmx-eptp-switching"}};
constexpr BitName names_feat_14_0_ecx[] = {{31, "intel-pt-lip"}};
// sgx in FEAT_7_0_EBX guards this word and the next two. Each has its own rule because the target
// of a rule is a mask within one word, so a further SGX word would need a further rule.
constexpr BitName names_feat_sgx_12_0_eax[] = {{0, "sgx1"}, {1, "sgx2"}, {11, "sgx-edeccssa"}};
constexpr BitName names_feat_sgx_12_0_ebx[] = {{0, "sgx-exinfo"}};
constexpr BitName names_feat_sgx_12_1_eax[] = {{1, "sgx-debug"},        {2, "sgx-mode64"},
                                               {4, "sgx-provisionkey"}, {5, "sgx-tokenkey"},
                                               {7, "sgx-kss"},          {10, "sgx-aex-notify"}};
// Sub-leaf 1 of leaf 0xd reports the supported XSS bits, the low half in ECX and the high half in
// EDX. As with the low XCR0 half, the low word has no names but a nonzero migratable mask: 0x9800,
// bits 11, 12 and 15.
constexpr std::span<const BitName> names_feat_xsave_xss_lo = {};
constexpr std::span<const BitName> names_feat_xsave_xss_hi = {};
constexpr BitName names_feat_7_1_ecx[] = {{5, "msr-imm"}};
// avx10 and apxf each stand for further leaves: without avx10 the words FEAT_24_0_EBX and
// FEAT_24_1_ECX are cleared, and without apxf FEAT_29_0_EBX is. The tcg mask 0x200000 is bit 21,
// apxf, and goes together with the tcg mask 0x1 in the leaf 0x29 row.
constexpr BitName names_feat_7_1_edx[] = {
    {4, "avx-vnni-int8"}, {5, "avx-ne-convert"}, {8, "amx-complex"}, {10, "avx-vnni-int16"},
    {14, "prefetchiti"},  {19, "avx10"},         {21, "apxf"}};
constexpr BitName names_feat_7_2_edx[] = {{0, "intel-psfd"}, {1, "ipred-ctrl"}, {2, "rrsba-ctrl"},
                                          {3, "ddpd-u"},     {4, "bhi-ctrl"},   {5, "mcdt-no"}};
// The lengths build on each other. Without avx10-128 a rule clears avx10-256, without that the
// next clears avx10-512, and with none left avx10 itself goes. With bits 17 and 18 set but not 16,
// the value 0x60000 becomes 0x40000 and then 0, so avx10 is removed, and FEAT_24_1_ECX after it.
// One walk is enough only because the rules stand in this order.
constexpr BitName names_feat_24_0_ebx[] = {{16, "avx10-128"}, {17, "avx10-256"}, {18, "avx10-512"}};
constexpr BitName names_feat_29_0_ebx[] = {{0, "apx-nci-ndd-nf"}};
// The alias suffix keeps the first four names apart from amx-int8 and amx-bf16 in FEAT_7_0_EDX,
// amx-complex in FEAT_7_1_EDX and amx-fp16 in FEAT_7_1_EAX, which are separate bits in separate
// words.
constexpr BitName names_feat_1e_1_eax[] = {
    {0, "amx-int8-alias"}, {1, "amx-bf16-alias"}, {2, "amx-complex-alias"}, {3, "amx-fp16-alias"},
    {4, "amx-fp8"},        {6, "amx-tf32"},       {7, "amx-avx512"},        {8, "amx-movrs"}};
constexpr BitName names_feat_24_1_ecx[] = {{2, "avx10-vnni-int"}};

// Builds one CPUID row at compile time. For a leaf without sub-leaves needs_ecx is false, and the
// stored ecx is then neither compared nor printed. The four masks are copied without a check
// against the names. They are neighbours of the same type, so the compiler will not notice two of
// them swapped in a row.
constexpr FeatureWordInfo cpuid_word(uint32_t eax, bool needs_ecx, uint32_t ecx, int reg,
                                     uint64_t tcg, uint64_t unmigratable, uint64_t migratable,
                                     uint64_t no_autoenable, std::span<const BitName> names)
{
    FeatureWordInfo f = {};
    f.type = CPUID_FEATURE_WORD;
    // Bits that names does not list keep a null entry, so code that walks feat_names has to skip
    // nulls. An index beyond the array is not a constant expression and fails the build of
    // feature_word_info.
    for (const BitName &n : names) {
        f.feat_names[n.bit] = n.name;
    }
    f.cpuid = {.eax = eax, .needs_ecx = needs_ecx, .ecx = ecx, .reg = reg};
    f.tcg_features = tcg;
    f.unmigratable_flags = unmigratable;
    f.migratable_flags = migratable;
    f.no_autoenable_flags = no_autoenable;
    return f;
}

// Reuses cpuid_word for the names and masks, then turns the row into an MSR one. The zeros passed
// for leaf, sub-leaf and register are placeholders, so a reader has to test type before it uses
// the cpuid fields.
constexpr FeatureWordInfo msr_word(uint32_t index, uint64_t tcg, uint64_t unmigratable,
                                   uint64_t migratable, uint64_t no_autoenable,
                                   std::span<const BitName> names)
{
    FeatureWordInfo f =
        cpuid_word(0, false, 0, 0, tcg, unmigratable, migratable, no_autoenable, names);
    f.type = MSR_FEATURE_WORD;
    f.msr = {.index = index};
    return f;
}

} // namespace

// Rows are positional: a FeatureWord value is the index of its row, so the order here must match
// that enum. A misplaced row still compiles unless one of the rules below looks up a name that is
// no longer found there. The table is constexpr and stands before bits(), which reads it during
// compilation.
constexpr FeatureWordInfo feature_word_info[FEATURE_WORDS] = {
    cpuid_word(0x1, false, 0, R_EDX, 0x1fcbfbfd, 0, 0, 0x10000000, names_feat_1_edx),
    cpuid_word(0x1, false, 0, R_ECX, 0xf6f8320b, 0, 0, 0, names_feat_1_ecx),
    cpuid_word(0x7, true, 0, R_EBX, 0x219c43a9, 0, 0, 0, names_feat_7_0_ebx),
    cpuid_word(0x7, true, 0, R_ECX, 0x8041020c, 0, 0, 0, names_feat_7_0_ecx),
    cpuid_word(0x7, true, 0, R_EDX, 0x10, 0, 0, 0, names_feat_7_0_edx),
    cpuid_word(0x7, true, 1, R_EAX, 0x1c80, 0, 0, 0, names_feat_7_1_eax),
    cpuid_word(0x80000001, false, 0, R_EDX, 0xcdd3fbfd, 0, 0, 0, names_feat_8000_0001_edx),
    cpuid_word(0x80000001, false, 0, R_ECX, 0x177, 0, 0, 0x400000, names_feat_8000_0001_ecx),
    cpuid_word(0x80000007, false, 0, R_EBX, 0x0, 0, 0, 0, names_feat_8000_0007_ebx),
    cpuid_word(0x80000007, false, 0, R_EDX, 0x0, 0x100, 0, 0, names_feat_8000_0007_edx),
    cpuid_word(0x80000008, false, 0, R_EBX, 0x204, 0, 0, 0, names_feat_8000_0008_ebx),
    cpuid_word(0x80000021, false, 0, R_EAX, 0x41, 0, 0, 0, names_feat_8000_0021_eax),
    cpuid_word(0x80000021, false, 0, R_EBX, 0x0, 0, 0, 0, names_feat_8000_0021_ebx),
    cpuid_word(0x80000021, false, 0, R_ECX, 0x0, 0, 0, 0, names_feat_8000_0021_ecx),
    cpuid_word(0x80000022, false, 0, R_EAX, 0x0, 0, 0, 0, names_feat_8000_0022_eax),
    cpuid_word(0xc0000001, false, 0, R_EDX, 0x0, 0, 0, 0, names_feat_c000_0001_edx),
    cpuid_word(0x40000001, false, 0, R_EAX, 0x0, 0, 0, 0, names_feat_kvm),
    cpuid_word(0x40000001, false, 0, R_EDX, 0x0, 0, 0, 0xffffffff, names_feat_kvm_hints),
    cpuid_word(0x8000000a, false, 0, R_EDX, 0x10010001, 0, 0, 0, names_feat_svm),
    cpuid_word(0xd, true, 1, R_EAX, 0x5, 0, 0, 0, names_feat_xsave),
    cpuid_word(0x6, false, 0, R_EAX, 0x4, 0, 0, 0, names_feat_6_eax),
    cpuid_word(0xd, true, 0, R_EAX, 0x8021f, 0, 0xe02ff, 0, names_feat_xsave_xcr0_lo),
    cpuid_word(0xd, true, 0, R_EDX, 0x0, 0, 0, 0, names_feat_xsave_xcr0_hi),
    msr_word(0x10a, 0xffffffff, 0, 0, 0, names_feat_arch_capabilities),
    msr_word(0xcf, 0x0, 0, 0, 0, names_feat_core_capability),
    msr_word(0x345, 0x0, 0, 0, 0, names_feat_perf_capabilities),
    msr_word(0x48e, 0x0, 0, 0, 0, names_feat_vmx_procbased_ctls),
    msr_word(0x48b, 0x0, 0, 0, 0, names_feat_vmx_secondary_ctls),
    msr_word(0x48d, 0x0, 0, 0, 0, names_feat_vmx_pinbased_ctls),
    msr_word(0x48f, 0x0, 0, 0, 0, names_feat_vmx_exit_ctls),
    msr_word(0x490, 0x0, 0, 0, 0, names_feat_vmx_entry_ctls),
    msr_word(0x485, 0x0, 0, 0, 0, names_feat_vmx_misc),
    msr_word(0x48c, 0x0, 0, 0, 0, names_feat_vmx_ept_vpid_caps),
    msr_word(0x480, 0x0, 0, 0, 0x2000000000000, names_feat_vmx_basic),
    msr_word(0x491, 0x0, 0, 0, 0, names_feat_vmx_vmfunc),
    cpuid_word(0x14, true, 0, R_ECX, 0x0, 0, 0, 0, names_feat_14_0_ecx),
    cpuid_word(0x12, true, 0, R_EAX, 0x0, 0, 0, 0, names_feat_sgx_12_0_eax),
    cpuid_word(0x12, true, 0, R_EBX, 0x0, 0, 0, 0, names_feat_sgx_12_0_ebx),
    cpuid_word(0x12, true, 1, R_EAX, 0x0, 0, 0, 0, names_feat_sgx_12_1_eax),
    cpuid_word(0xd, true, 1, R_ECX, 0x0, 0, 0x9800, 0, names_feat_xsave_xss_lo),
    cpuid_word(0xd, true, 1, R_EDX, 0x0, 0, 0, 0, names_feat_xsave_xss_hi),
    cpuid_word(0x7, true, 1, R_ECX, 0x0, 0, 0, 0, names_feat_7_1_ecx),
    cpuid_word(0x7, true, 1, R_EDX, 0x200000, 0, 0, 0, names_feat_7_1_edx),
    cpuid_word(0x7, true, 2, R_EDX, 0x0, 0, 0, 0, names_feat_7_2_edx),
    cpuid_word(0x24, true, 0, R_EBX, 0x0, 0, 0, 0, names_feat_24_0_ebx),
    cpuid_word(0x29, true, 0, R_EBX, 0x1, 0, 0, 0, names_feat_29_0_ebx),
    cpuid_word(0x1e, true, 1, R_EAX, 0x0, 0, 0, 0, names_feat_1e_1_eax),
    cpuid_word(0x24, true, 1, R_ECX, 0x0, 0, 0, 0, names_feat_24_1_ecx),
};

// The bits of word W that NAME stands for, found in the table at compile
// time, so that a misspelt name fails the build.
static consteval uint64_t bits(FeatureWord w, const char *name)
{
    // Names are looked up within one word, so the rule has to name the right word too: vmx in
    // FEAT_1_ECX is bit 5 and gives 0x20, while the same name in another word gives 0.
    uint64_t mask = feature_word_name_mask(feature_word_info[w], name);
    if (!mask) {
        // Never runs in the finished program: a consteval call that reaches a throw is not a
        // constant expression, so the compiler rejects it.
        throw "no such feature name";
    }
    return mask;
}

// Selects a whole word, for rules where one feature guards an entire register or MSR. All 64 bits
// are set, so the mask also covers MSR words and bits without a name.
static constexpr FeatureMask word(FeatureWord w)
{
    return {.index = w, .mask = ~0ULL};
}

// Selects part of a word. Bits joined with | in the from side make a rule that applies only when
// all of them are absent: the avx10 rule joins bits 16, 17 and 18 into 0x70000, so any one vector
// length is enough to keep avx10.
static constexpr FeatureMask bit(FeatureWord w, uint64_t mask)
{
    return {.index = w, .mask = mask};
}

// When no bit of `from` is present, the `to` bits go, in this order.
const FeatureDep feature_dependencies[39] = {
    {bit(FEAT_7_0_EDX, bits(FEAT_7_0_EDX, "arch-capabilities")), word(FEAT_ARCH_CAPABILITIES)},
    {bit(FEAT_7_0_EDX, bits(FEAT_7_0_EDX, "core-capability")), word(FEAT_CORE_CAPABILITY)},
    {bit(FEAT_1_ECX, bits(FEAT_1_ECX, "pdcm")), word(FEAT_PERF_CAPABILITIES)},
    {bit(FEAT_1_ECX, bits(FEAT_1_ECX, "vmx")), word(FEAT_VMX_PROCBASED_CTLS)},
    {bit(FEAT_1_ECX, bits(FEAT_1_ECX, "vmx")), word(FEAT_VMX_PINBASED_CTLS)},
    {bit(FEAT_1_ECX, bits(FEAT_1_ECX, "vmx")), word(FEAT_VMX_EXIT_CTLS)},
    {bit(FEAT_1_ECX, bits(FEAT_1_ECX, "vmx")), word(FEAT_VMX_ENTRY_CTLS)},
    {bit(FEAT_1_ECX, bits(FEAT_1_ECX, "vmx")), word(FEAT_VMX_MISC)},
    {bit(FEAT_1_ECX, bits(FEAT_1_ECX, "vmx")), word(FEAT_VMX_BASIC)},
    {bit(FEAT_8000_0001_EDX, bits(FEAT_8000_0001_EDX, "lm")),
     bit(FEAT_VMX_ENTRY_CTLS, bits(FEAT_VMX_ENTRY_CTLS, "vmx-entry-ia32e-mode"))},
    {bit(FEAT_VMX_PROCBASED_CTLS, bits(FEAT_VMX_PROCBASED_CTLS, "vmx-secondary-ctls")),
     word(FEAT_VMX_SECONDARY_CTLS)},
    {bit(FEAT_XSAVE, bits(FEAT_XSAVE, "xsaves")),
     bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-xsaves"))},
    {bit(FEAT_1_ECX, bits(FEAT_1_ECX, "rdrand")),
     bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-rdrand-exit"))},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "invpcid")),
     bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-invpcid-exit"))},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "mpx")),
     bit(FEAT_VMX_EXIT_CTLS, bits(FEAT_VMX_EXIT_CTLS, "vmx-exit-clear-bndcfgs"))},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "mpx")),
     bit(FEAT_VMX_ENTRY_CTLS, bits(FEAT_VMX_ENTRY_CTLS, "vmx-entry-load-bndcfgs"))},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "rdseed")),
     bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-rdseed-exit"))},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "intel-pt")), word(FEAT_14_0_ECX)},
    {bit(FEAT_8000_0001_EDX, bits(FEAT_8000_0001_EDX, "rdtscp")),
     bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-rdtscp-exit"))},
    {bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-ept")),
     bit(FEAT_VMX_EPT_VPID_CAPS, 0xffffffffULL)},
    {bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-ept")),
     bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-unrestricted-guest"))},
    {bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-ept")),
     bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-mbec"))},
    {bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-vpid")),
     bit(FEAT_VMX_EPT_VPID_CAPS, 0xffffffffULL << 32)},
    {bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-vmfunc")),
     word(FEAT_VMX_VMFUNC)},
    {bit(FEAT_8000_0001_ECX, bits(FEAT_8000_0001_ECX, "svm")), word(FEAT_SVM)},
    {bit(FEAT_7_0_ECX, bits(FEAT_7_0_ECX, "waitpkg")),
     bit(FEAT_VMX_SECONDARY_CTLS, bits(FEAT_VMX_SECONDARY_CTLS, "vmx-enable-user-wait-pause"))},
    {bit(FEAT_8000_0001_EDX, bits(FEAT_8000_0001_EDX, "lm")),
     bit(FEAT_7_1_EAX, bits(FEAT_7_1_EAX, "fred"))},
    {bit(FEAT_7_1_EAX, bits(FEAT_7_1_EAX, "lkgs")), bit(FEAT_7_1_EAX, bits(FEAT_7_1_EAX, "fred"))},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "sgx")), bit(FEAT_7_0_ECX, bits(FEAT_7_0_ECX, "sgxlc"))},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "sgx")), word(FEAT_SGX_12_0_EAX)},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "sgx")), word(FEAT_SGX_12_0_EBX)},
    {bit(FEAT_7_0_EBX, bits(FEAT_7_0_EBX, "sgx")), word(FEAT_SGX_12_1_EAX)},
    {bit(FEAT_24_0_EBX, bits(FEAT_24_0_EBX, "avx10-128")),
     bit(FEAT_24_0_EBX, bits(FEAT_24_0_EBX, "avx10-256"))},
    {bit(FEAT_24_0_EBX, bits(FEAT_24_0_EBX, "avx10-256")),
     bit(FEAT_24_0_EBX, bits(FEAT_24_0_EBX, "avx10-512"))},
    {bit(FEAT_24_0_EBX, bits(FEAT_24_0_EBX, "avx10-128") | bits(FEAT_24_0_EBX, "avx10-256") |
                            bits(FEAT_24_0_EBX, "avx10-512")),
     bit(FEAT_7_1_EDX, bits(FEAT_7_1_EDX, "avx10"))},
    {bit(FEAT_7_1_EDX, bits(FEAT_7_1_EDX, "avx10")), word(FEAT_24_0_EBX)},
    {bit(FEAT_7_1_EDX, bits(FEAT_7_1_EDX, "apxf")), word(FEAT_29_0_EBX)},
    {bit(FEAT_7_1_EDX, bits(FEAT_7_1_EDX, "avx10")), word(FEAT_24_1_ECX)},
    {bit(FEAT_7_1_EAX, bits(FEAT_7_1_EAX, "fred")),
     bit(FEAT_VMX_ENTRY_CTLS, bits(FEAT_VMX_ENTRY_CTLS, "vmx-entry-load-fred"))},
};

// The order is the x86 register encoding, with EBX after EDX, and must match the R_ constants,
// because cpuid.reg is used directly as the index.
static const char *const reg_names[CPU_NB_REGS] = {"EAX", "ECX", "EDX", "EBX",
                                                   "ESP", "EBP", "ESI", "EDI"};

// Returns a newly allocated string that the caller releases with g_free. FEAT_7_0_EBX gives
// CPUID[eax=07h,ecx=00h].EBX, leaf 1 EDX gives CPUID[eax=01h].EDX and the arch-capabilities word
// gives MSR(10Ah). The width of two in the format is a minimum, so long leaf numbers such as
// 80000001 are printed in full.
char *feature_word_description(const FeatureWordInfo *f)
{
    if (f->type == MSR_FEATURE_WORD) {
        return g_strdup_printf("MSR(%02Xh)", f->msr.index);
    }
    // Checks the index for both uses of reg_names below. MSR words have returned by now, so reg is
    // a real register choice here.
    assert(f->cpuid.reg >= 0 && f->cpuid.reg < CPU_NB_REGS);
    // The sub-leaf is printed just for leaves that depend on it; for the others the stored ecx is
    // a filler 0.
    if (f->cpuid.needs_ecx) {
        return g_strdup_printf("CPUID[eax=%02Xh,ecx=%02Xh].%s", f->cpuid.eax, f->cpuid.ecx,
                               reg_names[f->cpuid.reg]);
    }
    return g_strdup_printf("CPUID[eax=%02Xh].%s", f->cpuid.eax, reg_names[f->cpuid.reg]);
}

// Tells whether a CPUID output register is one of the feature words, by a linear search of the
// table. Leaf 7 with index 0 and R_EBX is found, but with R_EAX it is not, as no row describes
// that register.
bool is_feature_word_cpuid(uint32_t feature, uint32_t index, int reg)
{
    for (const FeatureWordInfo &f : feature_word_info) {
        // The type test comes first because the cpuid fields of an MSR row mean nothing. index
        // counts only for rows with needs_ecx, so leaf 1 with R_EDX matches whatever index is
        // passed, while leaf 7 with R_EDX matches for 0, 1 and 2 but not for 3.
        if (f.type == CPUID_FEATURE_WORD && f.cpuid.eax == feature && f.cpuid.reg == reg &&
            (!f.cpuid.needs_ecx || f.cpuid.ecx == index)) {
            return true;
        }
    }
    return false;
}
