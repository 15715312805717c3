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
void target_i386_helper_addpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addpd_xmm");
}
void target_i386_helper_addpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addpd_ymm");
}
void target_i386_helper_addps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addps_xmm");
}
void target_i386_helper_addps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addps_ymm");
}
void target_i386_helper_addsubpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addsubpd_xmm");
}
void target_i386_helper_addsubpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addsubpd_ymm");
}
void target_i386_helper_addsubps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addsubps_xmm");
}
void target_i386_helper_addsubps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addsubps_ymm");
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
void target_i386_helper_cmpeqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqpd_xmm");
}
void target_i386_helper_cmpeqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqpd_ymm");
}
void target_i386_helper_cmpeqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqps_xmm");
}
void target_i386_helper_cmpeqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqps_ymm");
}
void target_i386_helper_cmpeqspd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqspd_xmm");
}
void target_i386_helper_cmpeqspd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqspd_ymm");
}
void target_i386_helper_cmpeqsps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqsps_xmm");
}
void target_i386_helper_cmpeqsps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqsps_ymm");
}
void target_i386_helper_cmpequpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequpd_xmm");
}
void target_i386_helper_cmpequpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequpd_ymm");
}
void target_i386_helper_cmpequps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequps_xmm");
}
void target_i386_helper_cmpequps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequps_ymm");
}
void target_i386_helper_cmpequspd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequspd_xmm");
}
void target_i386_helper_cmpequspd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequspd_ymm");
}
void target_i386_helper_cmpequsps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequsps_xmm");
}
void target_i386_helper_cmpequsps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequsps_ymm");
}
void target_i386_helper_cmpfalsepd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsepd_xmm");
}
void target_i386_helper_cmpfalsepd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsepd_ymm");
}
void target_i386_helper_cmpfalseps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalseps_xmm");
}
void target_i386_helper_cmpfalseps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalseps_ymm");
}
void target_i386_helper_cmpfalsespd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsespd_xmm");
}
void target_i386_helper_cmpfalsespd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsespd_ymm");
}
void target_i386_helper_cmpfalsesps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsesps_xmm");
}
void target_i386_helper_cmpfalsesps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsesps_ymm");
}
void target_i386_helper_cmpgepd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgepd_xmm");
}
void target_i386_helper_cmpgepd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgepd_ymm");
}
void target_i386_helper_cmpgeps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgeps_xmm");
}
void target_i386_helper_cmpgeps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgeps_ymm");
}
void target_i386_helper_cmpgeqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgeqpd_xmm");
}
void target_i386_helper_cmpgeqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgeqpd_ymm");
}
void target_i386_helper_cmpgeqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgeqps_xmm");
}
void target_i386_helper_cmpgeqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgeqps_ymm");
}
void target_i386_helper_cmpgtpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtpd_xmm");
}
void target_i386_helper_cmpgtpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtpd_ymm");
}
void target_i386_helper_cmpgtps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtps_xmm");
}
void target_i386_helper_cmpgtps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtps_ymm");
}
void target_i386_helper_cmpgtqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtqpd_xmm");
}
void target_i386_helper_cmpgtqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtqpd_ymm");
}
void target_i386_helper_cmpgtqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtqps_xmm");
}
void target_i386_helper_cmpgtqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtqps_ymm");
}
void target_i386_helper_cmplepd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmplepd_xmm");
}
void target_i386_helper_cmplepd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmplepd_ymm");
}
void target_i386_helper_cmpleps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpleps_xmm");
}
void target_i386_helper_cmpleps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpleps_ymm");
}
void target_i386_helper_cmpleqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpleqpd_xmm");
}
void target_i386_helper_cmpleqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpleqpd_ymm");
}
void target_i386_helper_cmpleqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpleqps_xmm");
}
void target_i386_helper_cmpleqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpleqps_ymm");
}
void target_i386_helper_cmpltpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltpd_xmm");
}
void target_i386_helper_cmpltpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltpd_ymm");
}
void target_i386_helper_cmpltps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltps_xmm");
}
void target_i386_helper_cmpltps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltps_ymm");
}
void target_i386_helper_cmpltqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltqpd_xmm");
}
void target_i386_helper_cmpltqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltqpd_ymm");
}
void target_i386_helper_cmpltqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltqps_xmm");
}
void target_i386_helper_cmpltqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltqps_ymm");
}
void target_i386_helper_cmpneqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqpd_xmm");
}
void target_i386_helper_cmpneqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqpd_ymm");
}
void target_i386_helper_cmpneqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqps_xmm");
}
void target_i386_helper_cmpneqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqps_ymm");
}
void target_i386_helper_cmpneqqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqqpd_xmm");
}
void target_i386_helper_cmpneqqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqqpd_ymm");
}
void target_i386_helper_cmpneqqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqqps_xmm");
}
void target_i386_helper_cmpneqqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqqps_ymm");
}
void target_i386_helper_cmpnequpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequpd_xmm");
}
void target_i386_helper_cmpnequpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequpd_ymm");
}
void target_i386_helper_cmpnequps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequps_xmm");
}
void target_i386_helper_cmpnequps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequps_ymm");
}
void target_i386_helper_cmpnequspd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequspd_xmm");
}
void target_i386_helper_cmpnequspd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequspd_ymm");
}
void target_i386_helper_cmpnequsps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequsps_xmm");
}
void target_i386_helper_cmpnequsps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequsps_ymm");
}
void target_i386_helper_cmpngepd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngepd_xmm");
}
void target_i386_helper_cmpngepd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngepd_ymm");
}
void target_i386_helper_cmpngeps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngeps_xmm");
}
void target_i386_helper_cmpngeps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngeps_ymm");
}
void target_i386_helper_cmpngeqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngeqpd_xmm");
}
void target_i386_helper_cmpngeqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngeqpd_ymm");
}
void target_i386_helper_cmpngeqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngeqps_xmm");
}
void target_i386_helper_cmpngeqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngeqps_ymm");
}
void target_i386_helper_cmpngtpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtpd_xmm");
}
void target_i386_helper_cmpngtpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtpd_ymm");
}
void target_i386_helper_cmpngtps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtps_xmm");
}
void target_i386_helper_cmpngtps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtps_ymm");
}
void target_i386_helper_cmpngtqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtqpd_xmm");
}
void target_i386_helper_cmpngtqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtqpd_ymm");
}
void target_i386_helper_cmpngtqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtqps_xmm");
}
void target_i386_helper_cmpngtqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtqps_ymm");
}
void target_i386_helper_cmpnlepd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnlepd_xmm");
}
void target_i386_helper_cmpnlepd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnlepd_ymm");
}
void target_i386_helper_cmpnleps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnleps_xmm");
}
void target_i386_helper_cmpnleps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnleps_ymm");
}
void target_i386_helper_cmpnleqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnleqpd_xmm");
}
void target_i386_helper_cmpnleqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnleqpd_ymm");
}
void target_i386_helper_cmpnleqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnleqps_xmm");
}
void target_i386_helper_cmpnleqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnleqps_ymm");
}
void target_i386_helper_cmpnltpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltpd_xmm");
}
void target_i386_helper_cmpnltpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltpd_ymm");
}
void target_i386_helper_cmpnltps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltps_xmm");
}
void target_i386_helper_cmpnltps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltps_ymm");
}
void target_i386_helper_cmpnltqpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltqpd_xmm");
}
void target_i386_helper_cmpnltqpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltqpd_ymm");
}
void target_i386_helper_cmpnltqps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltqps_xmm");
}
void target_i386_helper_cmpnltqps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltqps_ymm");
}
void target_i386_helper_cmpordpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordpd_xmm");
}
void target_i386_helper_cmpordpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordpd_ymm");
}
void target_i386_helper_cmpordps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordps_xmm");
}
void target_i386_helper_cmpordps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordps_ymm");
}
void target_i386_helper_cmpordspd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordspd_xmm");
}
void target_i386_helper_cmpordspd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordspd_ymm");
}
void target_i386_helper_cmpordsps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordsps_xmm");
}
void target_i386_helper_cmpordsps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordsps_ymm");
}
void target_i386_helper_cmptruepd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruepd_xmm");
}
void target_i386_helper_cmptruepd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruepd_ymm");
}
void target_i386_helper_cmptrueps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptrueps_xmm");
}
void target_i386_helper_cmptrueps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptrueps_ymm");
}
void target_i386_helper_cmptruespd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruespd_xmm");
}
void target_i386_helper_cmptruespd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruespd_ymm");
}
void target_i386_helper_cmptruesps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruesps_xmm");
}
void target_i386_helper_cmptruesps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruesps_ymm");
}
void target_i386_helper_cmpunordpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordpd_xmm");
}
void target_i386_helper_cmpunordpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordpd_ymm");
}
void target_i386_helper_cmpunordps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordps_xmm");
}
void target_i386_helper_cmpunordps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordps_ymm");
}
void target_i386_helper_cmpunordspd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordspd_xmm");
}
void target_i386_helper_cmpunordspd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordspd_ymm");
}
void target_i386_helper_cmpunordsps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordsps_xmm");
}
void target_i386_helper_cmpunordsps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordsps_ymm");
}
void target_i386_helper_divpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("divpd_xmm");
}
void target_i386_helper_divpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("divpd_ymm");
}
void target_i386_helper_divps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("divps_xmm");
}
void target_i386_helper_divps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("divps_ymm");
}
void target_i386_helper_haddpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("haddpd_xmm");
}
void target_i386_helper_haddpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("haddpd_ymm");
}
void target_i386_helper_haddps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("haddps_xmm");
}
void target_i386_helper_haddps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("haddps_ymm");
}
void target_i386_helper_hsubpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("hsubpd_xmm");
}
void target_i386_helper_hsubpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("hsubpd_ymm");
}
void target_i386_helper_hsubps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("hsubps_xmm");
}
void target_i386_helper_hsubps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("hsubps_ymm");
}
void target_i386_helper_maxpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("maxpd_xmm");
}
void target_i386_helper_maxpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("maxpd_ymm");
}
void target_i386_helper_maxps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("maxps_xmm");
}
void target_i386_helper_maxps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("maxps_ymm");
}
void target_i386_helper_minpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("minpd_xmm");
}
void target_i386_helper_minpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("minpd_ymm");
}
void target_i386_helper_minps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("minps_xmm");
}
void target_i386_helper_minps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("minps_ymm");
}
void target_i386_helper_mulpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("mulpd_xmm");
}
void target_i386_helper_mulpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("mulpd_ymm");
}
void target_i386_helper_mulps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("mulps_xmm");
}
void target_i386_helper_mulps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("mulps_ymm");
}
void target_i386_helper_pmuldq_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmuldq_xmm");
}
void target_i386_helper_pmuldq_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("pmuldq_ymm");
}
void target_i386_helper_subpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("subpd_xmm");
}
void target_i386_helper_subpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("subpd_ymm");
}
void target_i386_helper_subps_xmm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("subps_xmm");
}
void target_i386_helper_subps_ymm(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("subps_ymm");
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
void target_i386_helper_addsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addsd");
}
void target_i386_helper_addss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("addss");
}
void target_i386_helper_cmpeqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqsd");
}
void target_i386_helper_cmpeqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqss");
}
void target_i386_helper_cmpeqssd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqssd");
}
void target_i386_helper_cmpeqsss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpeqsss");
}
void target_i386_helper_cmpequsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequsd");
}
void target_i386_helper_cmpequss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequss");
}
void target_i386_helper_cmpequssd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequssd");
}
void target_i386_helper_cmpequsss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpequsss");
}
void target_i386_helper_cmpfalsesd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsesd");
}
void target_i386_helper_cmpfalsess(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsess");
}
void target_i386_helper_cmpfalsessd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsessd");
}
void target_i386_helper_cmpfalsesss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpfalsesss");
}
void target_i386_helper_cmpgeqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgeqsd");
}
void target_i386_helper_cmpgeqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgeqss");
}
void target_i386_helper_cmpgesd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgesd");
}
void target_i386_helper_cmpgess(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgess");
}
void target_i386_helper_cmpgtqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtqsd");
}
void target_i386_helper_cmpgtqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtqss");
}
void target_i386_helper_cmpgtsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtsd");
}
void target_i386_helper_cmpgtss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpgtss");
}
void target_i386_helper_cmpleqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpleqsd");
}
void target_i386_helper_cmpleqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpleqss");
}
void target_i386_helper_cmplesd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmplesd");
}
void target_i386_helper_cmpless(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpless");
}
void target_i386_helper_cmpltqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltqsd");
}
void target_i386_helper_cmpltqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltqss");
}
void target_i386_helper_cmpltsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltsd");
}
void target_i386_helper_cmpltss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpltss");
}
void target_i386_helper_cmpneqqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqqsd");
}
void target_i386_helper_cmpneqqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqqss");
}
void target_i386_helper_cmpneqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqsd");
}
void target_i386_helper_cmpneqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpneqss");
}
void target_i386_helper_cmpnequsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequsd");
}
void target_i386_helper_cmpnequss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequss");
}
void target_i386_helper_cmpnequssd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequssd");
}
void target_i386_helper_cmpnequsss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnequsss");
}
void target_i386_helper_cmpngeqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngeqsd");
}
void target_i386_helper_cmpngeqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngeqss");
}
void target_i386_helper_cmpngesd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngesd");
}
void target_i386_helper_cmpngess(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngess");
}
void target_i386_helper_cmpngtqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtqsd");
}
void target_i386_helper_cmpngtqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtqss");
}
void target_i386_helper_cmpngtsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtsd");
}
void target_i386_helper_cmpngtss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpngtss");
}
void target_i386_helper_cmpnleqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnleqsd");
}
void target_i386_helper_cmpnleqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnleqss");
}
void target_i386_helper_cmpnlesd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnlesd");
}
void target_i386_helper_cmpnless(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnless");
}
void target_i386_helper_cmpnltqsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltqsd");
}
void target_i386_helper_cmpnltqss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltqss");
}
void target_i386_helper_cmpnltsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltsd");
}
void target_i386_helper_cmpnltss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpnltss");
}
void target_i386_helper_cmpordsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordsd");
}
void target_i386_helper_cmpordss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordss");
}
void target_i386_helper_cmpordssd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordssd");
}
void target_i386_helper_cmpordsss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpordsss");
}
void target_i386_helper_cmptruesd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruesd");
}
void target_i386_helper_cmptruess(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruess");
}
void target_i386_helper_cmptruessd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruessd");
}
void target_i386_helper_cmptruesss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmptruesss");
}
void target_i386_helper_cmpunordsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordsd");
}
void target_i386_helper_cmpunordss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordss");
}
void target_i386_helper_cmpunordssd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordssd");
}
void target_i386_helper_cmpunordsss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cmpunordsss");
}
void target_i386_helper_cvtsd2ss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtsd2ss");
}
void target_i386_helper_cvtss2sd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtss2sd");
}
void target_i386_helper_divsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("divsd");
}
void target_i386_helper_divss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("divss");
}
void target_i386_helper_maxsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("maxsd");
}
void target_i386_helper_maxss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("maxss");
}
void target_i386_helper_minsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("minsd");
}
void target_i386_helper_minss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("minss");
}
void target_i386_helper_mulsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("mulsd");
}
void target_i386_helper_mulss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("mulss");
}
void target_i386_helper_rcpss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("rcpss");
}
void target_i386_helper_rsqrtss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("rsqrtss");
}
void target_i386_helper_sqrtsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sqrtsd");
}
void target_i386_helper_sqrtss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sqrtss");
}
void target_i386_helper_subsd(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("subsd");
}
void target_i386_helper_subss(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *)
{
    helper_not_built("subss");
}
void target_i386_helper_cvtdq2pd_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtdq2pd_xmm");
}
void target_i386_helper_cvtdq2pd_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtdq2pd_ymm");
}
void target_i386_helper_cvtdq2ps_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtdq2ps_xmm");
}
void target_i386_helper_cvtdq2ps_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtdq2ps_ymm");
}
void target_i386_helper_cvtpd2dq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtpd2dq_xmm");
}
void target_i386_helper_cvtpd2dq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtpd2dq_ymm");
}
void target_i386_helper_cvtpd2ps_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtpd2ps_xmm");
}
void target_i386_helper_cvtpd2ps_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtpd2ps_ymm");
}
void target_i386_helper_cvtph2ps_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtph2ps_xmm");
}
void target_i386_helper_cvtph2ps_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtph2ps_ymm");
}
void target_i386_helper_cvtps2dq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtps2dq_xmm");
}
void target_i386_helper_cvtps2dq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtps2dq_ymm");
}
void target_i386_helper_cvtps2pd_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtps2pd_xmm");
}
void target_i386_helper_cvtps2pd_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtps2pd_ymm");
}
void target_i386_helper_cvttpd2dq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvttpd2dq_xmm");
}
void target_i386_helper_cvttpd2dq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvttpd2dq_ymm");
}
void target_i386_helper_cvttps2dq_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvttps2dq_xmm");
}
void target_i386_helper_cvttps2dq_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvttps2dq_ymm");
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
void target_i386_helper_rcpps_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("rcpps_xmm");
}
void target_i386_helper_rcpps_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("rcpps_ymm");
}
void target_i386_helper_rsqrtps_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("rsqrtps_xmm");
}
void target_i386_helper_rsqrtps_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("rsqrtps_ymm");
}
void target_i386_helper_sqrtpd_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sqrtpd_xmm");
}
void target_i386_helper_sqrtpd_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sqrtpd_ymm");
}
void target_i386_helper_sqrtps_xmm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sqrtps_xmm");
}
void target_i386_helper_sqrtps_ymm(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("sqrtps_ymm");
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
void target_i386_helper_comisd(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("comisd");
}
void target_i386_helper_comiss(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("comiss");
}
void target_i386_helper_cvtpd2pi(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtpd2pi");
}
void target_i386_helper_cvtpi2pd(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtpi2pd");
}
void target_i386_helper_cvtpi2ps(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtpi2ps");
}
void target_i386_helper_cvtps2pi(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvtps2pi");
}
void target_i386_helper_cvttpd2pi(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvttpd2pi");
}
void target_i386_helper_cvttps2pi(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("cvttps2pi");
}
void target_i386_helper_extrq_r(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("extrq_r");
}
void target_i386_helper_insertq_r(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("insertq_r");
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
void target_i386_helper_ucomisd(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("ucomisd");
}
void target_i386_helper_ucomiss(CPUX86State *, ZMMReg *, ZMMReg *)
{
    helper_not_built("ucomiss");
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
int32_t target_i386_helper_cvtsd2si(CPUX86State *, ZMMReg *)
{
    helper_not_built("cvtsd2si");
}
int32_t target_i386_helper_cvtss2si(CPUX86State *, ZMMReg *)
{
    helper_not_built("cvtss2si");
}
int32_t target_i386_helper_cvttsd2si(CPUX86State *, ZMMReg *)
{
    helper_not_built("cvttsd2si");
}
int32_t target_i386_helper_cvttss2si(CPUX86State *, ZMMReg *)
{
    helper_not_built("cvttss2si");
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
void target_i386_helper_shufpd_xmm(ZMMReg *, ZMMReg *, ZMMReg *, int32_t)
{
    helper_not_built("shufpd_xmm");
}
void target_i386_helper_shufpd_ymm(ZMMReg *, ZMMReg *, ZMMReg *, int32_t)
{
    helper_not_built("shufpd_ymm");
}
void target_i386_helper_shufps_xmm(ZMMReg *, ZMMReg *, ZMMReg *, int32_t)
{
    helper_not_built("shufps_xmm");
}
void target_i386_helper_shufps_ymm(ZMMReg *, ZMMReg *, ZMMReg *, int32_t)
{
    helper_not_built("shufps_ymm");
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
void target_i386_helper_cvtsi2sd(CPUX86State *, ZMMReg *, uint32_t)
{
    helper_not_built("cvtsi2sd");
}
void target_i386_helper_cvtsi2ss(CPUX86State *, ZMMReg *, uint32_t)
{
    helper_not_built("cvtsi2ss");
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
void target_i386_helper_extrq_i(CPUX86State *, ZMMReg *, int32_t, int32_t)
{
    helper_not_built("extrq_i");
}
void target_i386_helper_insertq_i(CPUX86State *, ZMMReg *, ZMMReg *, int32_t, int32_t)
{
    helper_not_built("insertq_i");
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
void target_i386_helper_f2xm1(CPUX86State *)
{
    helper_not_built("f2xm1");
}
void target_i386_helper_fpatan(CPUX86State *)
{
    helper_not_built("fpatan");
}
void target_i386_helper_fyl2x(CPUX86State *)
{
    helper_not_built("fyl2x");
}
void target_i386_helper_fyl2xp1(CPUX86State *)
{
    helper_not_built("fyl2xp1");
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
