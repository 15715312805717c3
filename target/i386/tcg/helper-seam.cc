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

void target_i386_helper_phaddd_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("phaddd_mmx");
}
void target_i386_helper_phaddd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phaddd_xmm");
}
void target_i386_helper_phaddd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phaddd_ymm");
}
void target_i386_helper_phaddsw_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("phaddsw_mmx");
}
void target_i386_helper_phaddsw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phaddsw_xmm");
}
void target_i386_helper_phaddsw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phaddsw_ymm");
}
void target_i386_helper_phaddw_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("phaddw_mmx");
}
void target_i386_helper_phaddw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phaddw_xmm");
}
void target_i386_helper_phaddw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phaddw_ymm");
}
void target_i386_helper_phsubd_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("phsubd_mmx");
}
void target_i386_helper_phsubd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phsubd_xmm");
}
void target_i386_helper_phsubd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phsubd_ymm");
}
void target_i386_helper_phsubsw_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("phsubsw_mmx");
}
void target_i386_helper_phsubsw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phsubsw_xmm");
}
void target_i386_helper_phsubsw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phsubsw_ymm");
}
void target_i386_helper_phsubw_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("phsubw_mmx");
}
void target_i386_helper_phsubw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phsubw_xmm");
}
void target_i386_helper_phsubw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phsubw_ymm");
}
void target_i386_helper_pmaddubsw_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("pmaddubsw_mmx");
}
void target_i386_helper_pmaddubsw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmaddubsw_xmm");
}
void target_i386_helper_pmaddubsw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmaddubsw_ymm");
}
void target_i386_helper_pmulhrsw_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("pmulhrsw_mmx");
}
void target_i386_helper_pmulhrsw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmulhrsw_xmm");
}
void target_i386_helper_pmulhrsw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmulhrsw_ymm");
}
void target_i386_helper_pshufb_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("pshufb_mmx");
}
void target_i386_helper_pshufb_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pshufb_xmm");
}
void target_i386_helper_pshufb_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pshufb_ymm");
}
void target_i386_helper_psignb_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("psignb_mmx");
}
void target_i386_helper_psignb_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("psignb_xmm");
}
void target_i386_helper_psignb_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("psignb_ymm");
}
void target_i386_helper_psignd_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("psignd_mmx");
}
void target_i386_helper_psignd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("psignd_xmm");
}
void target_i386_helper_psignd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("psignd_ymm");
}
void target_i386_helper_psignw_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *)
{
    helper_not_built("psignw_mmx");
}
void target_i386_helper_psignw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("psignw_xmm");
}
void target_i386_helper_psignw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("psignw_ymm");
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
void target_i386_helper_pmuldq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmuldq_xmm");
}
void target_i386_helper_pmuldq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmuldq_ymm");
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
void target_i386_helper_cvtph2ps_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtph2ps_xmm");
}
void target_i386_helper_cvtph2ps_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtph2ps_ymm");
}
void target_i386_helper_pmovdldup_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovdldup_xmm");
}
void target_i386_helper_pmovdldup_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovdldup_ymm");
}
void target_i386_helper_pmovshdup_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovshdup_xmm");
}
void target_i386_helper_pmovshdup_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovshdup_ymm");
}
void target_i386_helper_pmovsldup_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsldup_xmm");
}
void target_i386_helper_pmovsldup_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsldup_ymm");
}
void target_i386_helper_pmovsxbd_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxbd_xmm");
}
void target_i386_helper_pmovsxbd_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxbd_ymm");
}
void target_i386_helper_pmovsxbq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxbq_xmm");
}
void target_i386_helper_pmovsxbq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxbq_ymm");
}
void target_i386_helper_pmovsxbw_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxbw_xmm");
}
void target_i386_helper_pmovsxbw_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxbw_ymm");
}
void target_i386_helper_pmovsxdq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxdq_xmm");
}
void target_i386_helper_pmovsxdq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxdq_ymm");
}
void target_i386_helper_pmovsxwd_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxwd_xmm");
}
void target_i386_helper_pmovsxwd_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxwd_ymm");
}
void target_i386_helper_pmovsxwq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxwq_xmm");
}
void target_i386_helper_pmovsxwq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovsxwq_ymm");
}
void target_i386_helper_pmovzxbd_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxbd_xmm");
}
void target_i386_helper_pmovzxbd_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxbd_ymm");
}
void target_i386_helper_pmovzxbq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxbq_xmm");
}
void target_i386_helper_pmovzxbq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxbq_ymm");
}
void target_i386_helper_pmovzxbw_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxbw_xmm");
}
void target_i386_helper_pmovzxbw_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxbw_ymm");
}
void target_i386_helper_pmovzxdq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxdq_xmm");
}
void target_i386_helper_pmovzxdq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxdq_ymm");
}
void target_i386_helper_pmovzxwd_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxwd_xmm");
}
void target_i386_helper_pmovzxwd_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxwd_ymm");
}
void target_i386_helper_pmovzxwq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxwq_xmm");
}
void target_i386_helper_pmovzxwq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmovzxwq_ymm");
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
void target_i386_helper_phminposuw_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("phminposuw_xmm");
}
void target_i386_helper_pmulhrw_mmx(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pmulhrw_mmx");
}
void target_i386_helper_pf2id(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pf2id");
}
void target_i386_helper_pf2iw(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pf2iw");
}
void target_i386_helper_pfacc(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfacc");
}
void target_i386_helper_pfadd(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfadd");
}
void target_i386_helper_pfcmpeq(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfcmpeq");
}
void target_i386_helper_pfcmpge(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfcmpge");
}
void target_i386_helper_pfcmpgt(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfcmpgt");
}
void target_i386_helper_pfmax(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfmax");
}
void target_i386_helper_pfmin(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfmin");
}
void target_i386_helper_pfmul(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfmul");
}
void target_i386_helper_pfnacc(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfnacc");
}
void target_i386_helper_pfpnacc(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfpnacc");
}
void target_i386_helper_pfrcp(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfrcp");
}
void target_i386_helper_pfrsqrt(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfrsqrt");
}
void target_i386_helper_pfsub(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfsub");
}
void target_i386_helper_pfsubr(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pfsubr");
}
void target_i386_helper_pi2fd(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pi2fd");
}
void target_i386_helper_pi2fw(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pi2fw");
}
void target_i386_helper_pswapd(CPUX86State *, MMXReg *, MMXReg *)
{
    helper_not_built("pswapd");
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
void target_i386_helper_palignr_mmx(CPUX86State *, MMXReg *, MMXReg *, MMXReg *, uint32_t)
{
    helper_not_built("palignr_mmx");
}
void target_i386_helper_palignr_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("palignr_xmm");
}
void target_i386_helper_palignr_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("palignr_ymm");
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
void target_i386_helper_fma4sd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *, int32_t)
{
    helper_not_built("fma4sd");
}
void target_i386_helper_fma4ss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *, int32_t)
{
    helper_not_built("fma4ss");
}
void target_i386_helper_fma4pd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *, int32_t,
                                   int32_t)
{
    helper_not_built("fma4pd_xmm");
}
void target_i386_helper_fma4pd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *, int32_t,
                                   int32_t)
{
    helper_not_built("fma4pd_ymm");
}
void target_i386_helper_fma4ps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *, int32_t,
                                   int32_t)
{
    helper_not_built("fma4ps_xmm");
}
void target_i386_helper_fma4ps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *, int32_t,
                                   int32_t)
{
    helper_not_built("fma4ps_ymm");
}
void target_i386_helper_roundpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("roundpd_xmm");
}
void target_i386_helper_roundpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("roundpd_ymm");
}
void target_i386_helper_roundps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("roundps_xmm");
}
void target_i386_helper_roundps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("roundps_ymm");
}
void target_i386_helper_dpps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("dpps_xmm");
}
void target_i386_helper_dpps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("dpps_ymm");
}
void target_i386_helper_dppd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("dppd_xmm");
}
void target_i386_helper_roundsd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("roundsd_xmm");
}
void target_i386_helper_roundss_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("roundss_xmm");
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
void target_i386_helper_cvtps2ph_xmm(CPUX86State *, ZMMReg *, ZMMReg *, int32_t)
{
    helper_not_built("cvtps2ph_xmm");
}
void target_i386_helper_cvtps2ph_ymm(CPUX86State *, ZMMReg *, ZMMReg *, int32_t)
{
    helper_not_built("cvtps2ph_ymm");
}
void target_i386_helper_pclmulqdq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pclmulqdq_xmm");
}
void target_i386_helper_pclmulqdq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("pclmulqdq_ymm");
}
void target_i386_helper_mpsadbw_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("mpsadbw_xmm");
}
void target_i386_helper_mpsadbw_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, uint32_t)
{
    helper_not_built("mpsadbw_ymm");
}
void target_i386_helper_raise_gpf(CPUX86State *)
{
    helper_not_built("raise_gpf");
}
