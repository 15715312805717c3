// The AES round steps and the 64 x 64-bit carry-less multiply, each twice:
// on the host's AES-NI or PCLMULQDQ unit (_accel, only when cpuinfo says the
// host has it) and as portable code (_gen: whole-column table lookups, and
// shift-and-XOR).  Both give the same bytes.  The state is in XMM register
// byte order (byte i is state byte i, bytes 0-3 form column 0); the result
// may alias either input.
#pragma once

#include <cstdint>

struct AESState {
    uint8_t b[16];
};

struct Clmul128 {
    uint64_t lo, hi;
};

// SubBytes, ShiftRows, MixColumns, AddRoundKey (AESENC).
void aesenc_SB_SR_MC_AK(AESState *r, const AESState *st, const AESState *rk);
// SubBytes, ShiftRows, AddRoundKey (AESENCLAST).
void aesenc_SB_SR_AK(AESState *r, const AESState *st, const AESState *rk);
// InvShiftRows, InvSubBytes, InvMixColumns, AddRoundKey (AESDEC).
void aesdec_ISB_ISR_IMC_AK(AESState *r, const AESState *st, const AESState *rk);
// InvShiftRows, InvSubBytes, AddRoundKey (AESDECLAST).
void aesdec_ISB_ISR_AK(AESState *r, const AESState *st, const AESState *rk);
// InvMixColumns (AESIMC).
void aesdec_IMC(AESState *r, const AESState *st);

void aesenc_SB_SR_MC_AK_gen(AESState *r, const AESState *st, const AESState *rk);
void aesenc_SB_SR_AK_gen(AESState *r, const AESState *st, const AESState *rk);
void aesdec_ISB_ISR_IMC_AK_gen(AESState *r, const AESState *st, const AESState *rk);
void aesdec_ISB_ISR_AK_gen(AESState *r, const AESState *st, const AESState *rk);
void aesdec_IMC_gen(AESState *r, const AESState *st);

// The host forms: call only with CPUINFO_AES set.
void aesenc_SB_SR_MC_AK_accel(AESState *r, const AESState *st, const AESState *rk);
void aesenc_SB_SR_AK_accel(AESState *r, const AESState *st, const AESState *rk);
void aesdec_ISB_ISR_IMC_AK_accel(AESState *r, const AESState *st, const AESState *rk);
void aesdec_ISB_ISR_AK_accel(AESState *r, const AESState *st, const AESState *rk);
void aesdec_IMC_accel(AESState *r, const AESState *st);

// The 128-bit carry-less product of N and M; the host form only with
// CPUINFO_PCLMUL set.
Clmul128 clmul_64(uint64_t n, uint64_t m);
Clmul128 clmul_64_gen(uint64_t n, uint64_t m);
Clmul128 clmul_64_accel(uint64_t n, uint64_t m);

// The AES S-box (FIPS-197), for AESKEYGENASSIST's SubWord.
extern const uint8_t AES_sbox[256];
