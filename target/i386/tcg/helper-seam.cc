// Execution helpers that translated code may call but that are not built
// yet: each stops the program with a message naming it.  An entry goes when
// the real helper lands (the linker reports the duplicate).
#include <cstdlib>

#include "target/i386/tcg/helper-proto.h"
#include "util/error-report.h"

[[noreturn]] static void helper_not_built(const char *name)
{
    error_report("execution helper %s is not built yet", name);
    abort();
}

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
void target_i386_helper_vpermilpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpermilpd_xmm");
}
void target_i386_helper_vpermilpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpermilpd_ymm");
}
void target_i386_helper_vpermilps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpermilps_xmm");
}
void target_i386_helper_vpermilps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpermilps_ymm");
}
void target_i386_helper_vpmaskmovd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpmaskmovd_xmm");
}
void target_i386_helper_vpmaskmovd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpmaskmovd_ymm");
}
void target_i386_helper_vpmaskmovq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpmaskmovq_xmm");
}
void target_i386_helper_vpmaskmovq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpmaskmovq_ymm");
}
void target_i386_helper_vpsllvd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsllvd_xmm");
}
void target_i386_helper_vpsllvd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsllvd_ymm");
}
void target_i386_helper_vpsllvq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsllvq_xmm");
}
void target_i386_helper_vpsllvq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsllvq_ymm");
}
void target_i386_helper_vpsravd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsravd_xmm");
}
void target_i386_helper_vpsravd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsravd_ymm");
}
void target_i386_helper_vpsravq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsravq_xmm");
}
void target_i386_helper_vpsravq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsravq_ymm");
}
void target_i386_helper_vpsrlvd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsrlvd_xmm");
}
void target_i386_helper_vpsrlvd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsrlvd_ymm");
}
void target_i386_helper_vpsrlvq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsrlvq_xmm");
}
void target_i386_helper_vpsrlvq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpsrlvq_ymm");
}
void target_i386_helper_ptest_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("ptest_xmm");
}
void target_i386_helper_ptest_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("ptest_ymm");
}
void target_i386_helper_vtestpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vtestpd_xmm");
}
void target_i386_helper_vtestpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vtestpd_ymm");
}
void target_i386_helper_vtestps_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vtestps_xmm");
}
void target_i386_helper_vtestps_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vtestps_ymm");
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
void target_i386_helper_vpgatherdd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t,
                                       uint32_t, uint32_t)
{
    helper_not_built("vpgatherdd_xmm");
}
void target_i386_helper_vpgatherdd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t,
                                       uint32_t, uint32_t)
{
    helper_not_built("vpgatherdd_ymm");
}
void target_i386_helper_vpgatherdq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t,
                                       uint32_t, uint32_t)
{
    helper_not_built("vpgatherdq_xmm");
}
void target_i386_helper_vpgatherdq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t,
                                       uint32_t, uint32_t)
{
    helper_not_built("vpgatherdq_ymm");
}
void target_i386_helper_vpgatherqd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t,
                                       uint32_t, uint32_t)
{
    helper_not_built("vpgatherqd_xmm");
}
void target_i386_helper_vpgatherqd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t,
                                       uint32_t, uint32_t)
{
    helper_not_built("vpgatherqd_ymm");
}
void target_i386_helper_vpgatherqq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t,
                                       uint32_t, uint32_t)
{
    helper_not_built("vpgatherqq_xmm");
}
void target_i386_helper_vpgatherqq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t,
                                       uint32_t, uint32_t)
{
    helper_not_built("vpgatherqq_ymm");
}
void target_i386_helper_blendpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("blendpd_xmm");
}
void target_i386_helper_blendpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("blendpd_ymm");
}
void target_i386_helper_blendps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("blendps_xmm");
}
void target_i386_helper_blendps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("blendps_ymm");
}
void target_i386_helper_pblendw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pblendw_xmm");
}
void target_i386_helper_pblendw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pblendw_ymm");
}
void target_i386_helper_vpermilpd_imm_xmm(ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpermilpd_imm_xmm");
}
void target_i386_helper_vpermilpd_imm_ymm(ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpermilpd_imm_ymm");
}
void target_i386_helper_vpermilps_imm_xmm(ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpermilps_imm_xmm");
}
void target_i386_helper_vpermilps_imm_ymm(ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpermilps_imm_ymm");
}
void target_i386_helper_vpermq_ymm(ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpermq_ymm");
}
void target_i386_helper_blendvpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("blendvpd_xmm");
}
void target_i386_helper_blendvpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("blendvpd_ymm");
}
void target_i386_helper_blendvps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("blendvps_xmm");
}
void target_i386_helper_blendvps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("blendvps_ymm");
}
void target_i386_helper_pblendvb_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pblendvb_xmm");
}
void target_i386_helper_pblendvb_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pblendvb_ymm");
}
void target_i386_helper_vpmaskmovd_st_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpmaskmovd_st_xmm");
}
void target_i386_helper_vpmaskmovd_st_ymm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpmaskmovd_st_ymm");
}
void target_i386_helper_vpmaskmovq_st_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpmaskmovq_st_xmm");
}
void target_i386_helper_vpmaskmovq_st_ymm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpmaskmovq_st_ymm");
}
void target_i386_helper_sha256rnds2(ZMMReg *, ZMMReg *, ZMMReg *, uint32_t, uint32_t)
{
    helper_not_built("sha256rnds2");
}
void target_i386_helper_vpermd_ymm(ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("vpermd_ymm");
}
void target_i386_helper_vpermdq_ymm(ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("vpermdq_ymm");
}
void target_i386_helper_pclmulqdq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pclmulqdq_xmm");
}
void target_i386_helper_pclmulqdq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pclmulqdq_ymm");
}
void target_i386_helper_vmmcall(CPUX86State *)
{
    helper_not_built("vmmcall");
}
void target_i386_helper_svm_check_io(CPUX86State *, uint32_t, uint32_t, uint32_t)
{
    helper_not_built("svm_check_io");
}
void target_i386_helper_svm_check_intercept(CPUX86State *, uint32_t)
{
    helper_not_built("svm_check_intercept");
}
void target_i386_helper_raise_gpf(CPUX86State *)
{
    helper_not_built("raise_gpf");
}
