// Execution helpers that translated code may call but that are not built
// yet: each stops the program with a message naming it.  An entry goes when
// the real helper lands (the linker reports the duplicate).
#include <cstdlib>

#include "target/i386/tcg/helper-proto.h"
#include "util/error-report.h"

// Keeps translated code linking while some vector and fault helpers have no body. Each external
// function passes its own short name to one shared routine, which prints it and aborts, so control
// never returns to the caller. The parameters are unnamed because nothing reads them, and no guest
// register or memory is touched on the way. The functions share no state and can be called in any
// order.
[[noreturn]] static void helper_not_built(const char *name)
{
    error_report("execution helper %s is not built yet", name);
    // error_report only prints and returns, so abort is what keeps the noreturn promise; without
    // it, control would run off the end of a function the compiler assumes never comes back.
    abort();
}

// The parameter list is part of the symbol in C++: a list that differs from the declaration
// callers use makes a separate overload, and their calls no longer link.
void target_i386_helper_aesdec_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesdec_xmm");
}
void target_i386_helper_aesdec_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesdec_ymm");
}
void target_i386_helper_aesdeclast_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesdeclast_xmm");
}
void target_i386_helper_aesdeclast_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesdeclast_ymm");
}
void target_i386_helper_aesenc_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesenc_xmm");
}
void target_i386_helper_aesenc_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesenc_ymm");
}
void target_i386_helper_aesenclast_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesenclast_xmm");
}
void target_i386_helper_aesenclast_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesenclast_ymm");
}
void target_i386_helper_aesimc_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("aesimc_xmm");
}
void target_i386_helper_sha1msg1(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha1msg1");
}
void target_i386_helper_sha1msg2(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha1msg2");
}
void target_i386_helper_sha1nexte(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha1nexte");
}
// The four sha1rnds4 entries, f0 to f3, are separate symbols, so the message tells which variant
// the guest reached.
void target_i386_helper_sha1rnds4_f0(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha1rnds4_f0");
}
void target_i386_helper_sha1rnds4_f1(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha1rnds4_f1");
}
void target_i386_helper_sha1rnds4_f2(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha1rnds4_f2");
}
void target_i386_helper_sha1rnds4_f3(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha1rnds4_f3");
}
void target_i386_helper_sha256msg1(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha256msg1");
}
void target_i386_helper_sha256msg2(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sha256msg2");
}
void target_i386_helper_aeskeygenassist_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("aeskeygenassist_xmm");
}
void target_i386_helper_pcmpestri_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pcmpestri_xmm");
}
void target_i386_helper_pcmpestrm_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pcmpestrm_xmm");
}
void target_i386_helper_pcmpistri_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pcmpistri_xmm");
}
void target_i386_helper_pcmpistrm_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pcmpistrm_xmm");
}
// Unlike the other SHA entries, this one takes two extra 32-bit values after its three registers.
void target_i386_helper_sha256rnds2(ZMMReg *, ZMMReg *, ZMMReg *, uint32_t, uint32_t)
{
    helper_not_built("sha256rnds2");
}
void target_i386_helper_pclmulqdq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pclmulqdq_xmm");
}
void target_i386_helper_pclmulqdq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pclmulqdq_ymm");
}
// The one entry with no operand beyond the CPU state.
void target_i386_helper_raise_gpf(CPUX86State *)
{
    helper_not_built("raise_gpf");
}
