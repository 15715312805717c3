// Guest MIPS of x87 and SSE2 loops on the real engine against the same
// loops run natively: an SSE2 integer loop (the XMM register cache's
// path), an x87 floating-point loop, an SSE2 packed-double loop with exact
// results and a division (the helpers' software paths), and an SSE2
// packed-double ADD/SUB/MUL loop with inexact results (the host-SSE path
// once the first inexact result is recorded), an SSE2 loop of
// interleaves, packs and shuffles, and an SSE2 packed-double DIV/SQRT loop
// with inexact results (their host-SSE path), and an SSE2 loop of
// packed-double compares, MIN, MAX and COMISD (their host-SSE path), and
// an SSE2 loop of conversions (their host-SSE path once inexact is
// recorded), and an SSE2 loop of the integer helpers (averages,
// multiplies, sums of differences, packs), a loop of single and scalar
// ADD, SUB, MUL and DIV (the back end's host path), and a loop of the
// other conversions between the registers, and a loop of the conversions
// with a general or MMX register.  Each loop runs for about 0.1
// s or more, so that starting the vCPU and polling for its halt hardly count, and the figures come
// from the fastest of the runs, guest and native each, against the load of a shared machine.
//
// The integer loops keep a register from one iteration to the next: each
// iteration stores it to the CPU state at its block's end and loads it at
// the next block's start, and that store-to-load forwarding, not the
// vector operations, sets their speed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <immintrin.h>

#include "target-i386-vec-run/fpu-on.h"
#include "target/i386/tcg/emit-vec.h"
#include "tcg/tcg-liveness.h"
#include "x86-machine.h"

namespace
{

// Iterations of the integer loops, which run at a few guest GIPS (the
// averages, multiplies and sums of differences too, now one host
// instruction each), and of the floating-point ones, which call a helper
// per instruction.
constexpr uint32_t INT_ITERS = 20000000;
constexpr uint32_t FP_ITERS = 2000000;

const std::string fpu_on = std::string(fpu_on_code) + R"(
    pxor xmm0, xmm0
    pcmpeqd xmm1, xmm1
    pxor xmm2, xmm2
    pxor xmm3, xmm3
    pxor xmm4, xmm4
)";

struct Loop {
    const char *body; // after fpu_on, ECX = iters
    double insns_per_iter;
    void (*native)(uint32_t iters);
    uint32_t iters;
    // The native loop with its registers loaded and stored around each
    // iteration, as the guest's block must: the most the guest can reach.
    void (*through_memory)(uint32_t iters) = nullptr;
    // The native loop as inline code behind the host path's check would run,
    // through the CPU state and in host registers.
    void (*inline_check)(uint32_t iters) = nullptr;
    void (*register_check)(uint32_t iters) = nullptr;
};

// The integer loops' bodies, their set-up, and the load and store of
// their five registers through memory around each iteration as the
// translated block does it (from and to the operand at %1).
#define SSE2_INT_SETUP                                                                             \
    "pxor %%xmm0, %%xmm0\n pcmpeqd %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n"                         \
    "pxor %%xmm3, %%xmm3\n pxor %%xmm4, %%xmm4\n"
#define SSE2_INT_BODY                                                                              \
    "paddd %%xmm1, %%xmm0\n pxor %%xmm0, %%xmm2\n psubd %%xmm2, %%xmm3\n"                          \
    "pcmpeqd %%xmm3, %%xmm4\n paddq %%xmm4, %%xmm1\n"
#define SSE2_SHUFFLE_BODY                                                                          \
    "punpcklbw %%xmm1, %%xmm0\n pshufd $0x1b, %%xmm0, %%xmm2\n"                                    \
    "packuswb %%xmm2, %%xmm3\n pshuflw $0xb1, %%xmm3, %%xmm4\n"                                    \
    "shufps $0x4e, %%xmm4, %%xmm1\n paddw %%xmm4, %%xmm0\n"
#define LOAD_REGS                                                                                  \
    "movdqa (%1), %%xmm0\n movdqa 16(%1), %%xmm1\n movdqa 32(%1), %%xmm2\n"                        \
    "movdqa 48(%1), %%xmm3\n movdqa 64(%1), %%xmm4\n"
#define STORE_REGS                                                                                 \
    "movdqa %%xmm0, (%1)\n movdqa %%xmm1, 16(%1)\n movdqa %%xmm2, 32(%1)\n"                        \
    "movdqa %%xmm3, 48(%1)\n movdqa %%xmm4, 64(%1)\n"

alignas(16) uint8_t native_regs[5 * 16];

// native_NAME runs BODY in registers, native_NAME_through_memory with the
// registers loaded and stored around each iteration.
#define NATIVE_INT_LOOPS(name, BODY)                                                               \
    void native_##name(uint32_t iters)                                                             \
    {                                                                                              \
        uint32_t c = iters;                                                                        \
        __asm__ volatile(SSE2_INT_SETUP "1: " BODY "decl %0\n jnz 1b\n"                            \
                         : "+r"(c)                                                                 \
                         :                                                                         \
                         : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4");                          \
    }                                                                                              \
    void native_##name##_through_memory(uint32_t iters)                                            \
    {                                                                                              \
        uint32_t c = iters;                                                                        \
        __asm__ volatile(SSE2_INT_SETUP STORE_REGS "1: " LOAD_REGS BODY STORE_REGS                 \
                                                   "decl %0\n jnz 1b\n"                            \
                         : "+r"(c)                                                                 \
                         : "r"(native_regs)                                                        \
                         : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4");                \
    }

NATIVE_INT_LOOPS(sse2_int, SSE2_INT_BODY)
NATIVE_INT_LOOPS(sse2_shuffles, SSE2_SHUFFLE_BODY)

void native_x87(uint32_t iters)
{
    uint32_t c = iters;
    __asm__ volatile("fld1\n fld1\n"
                     "1: fadd %%st(1), %%st\n fmul %%st(1), %%st\n fsub %%st(1), %%st\n"
                     "fdiv %%st(1), %%st\n decl %0\n jnz 1b\n fstp %%st(0)\n fstp %%st(0)\n"
                     : "+r"(c)
                     :
                     : "cc");
}

void native_sse2_fp(uint32_t iters)
{
    static const double one[2] = {1.0, 1.0};
    uint32_t c = iters;
    __asm__ volatile("movupd %1, %%xmm1\n movapd %%xmm1, %%xmm2\n movapd %%xmm1, %%xmm0\n"
                     "1: addpd %%xmm1, %%xmm0\n mulpd %%xmm2, %%xmm0\n subpd %%xmm1, %%xmm0\n"
                     "divpd %%xmm2, %%xmm0\n decl %0\n jnz 1b\n"
                     : "+r"(c)
                     : "m"(one)
                     : "cc", "xmm0", "xmm1", "xmm2");
}

void native_sse2_fp_inexact(uint32_t iters)
{
    static const double third[2] = {1.0 / 3, 1.0 / 3}, three_halves[2] = {1.5, 1.5},
                        two_thirds[2] = {2.0 / 3, 2.0 / 3};
    uint32_t c = iters;
    __asm__ volatile("movupd %1, %%xmm1\n movupd %2, %%xmm2\n movupd %3, %%xmm3\n"
                     "movapd %%xmm2, %%xmm0\n"
                     "1: addpd %%xmm1, %%xmm0\n mulpd %%xmm2, %%xmm0\n subpd %%xmm1, %%xmm0\n"
                     "mulpd %%xmm3, %%xmm0\n decl %0\n jnz 1b\n"
                     : "+r"(c)
                     : "m"(third), "m"(three_halves), "m"(two_thirds)
                     : "cc", "xmm0", "xmm1", "xmm2", "xmm3");
}

void native_sse2_div_sqrt(uint32_t iters)
{
    static const double third[2] = {1.0 / 3, 1.0 / 3}, three_halves[2] = {1.5, 1.5};
    uint32_t c = iters;
    __asm__ volatile("movupd %1, %%xmm1\n movupd %2, %%xmm2\n movapd %%xmm2, %%xmm0\n"
                     "1: mulpd %%xmm1, %%xmm0\n divpd %%xmm1, %%xmm0\n sqrtpd %%xmm0, %%xmm3\n"
                     "divpd %%xmm2, %%xmm3\n decl %0\n jnz 1b\n"
                     : "+r"(c)
                     : "m"(third), "m"(three_halves)
                     : "cc", "xmm0", "xmm1", "xmm2", "xmm3");
}

void native_sse2_compare(uint32_t iters)
{
    static const double third[2] = {1.0 / 3, 1.0 / 3}, three_halves[2] = {1.5, 1.5};
    uint32_t c = iters;
    __asm__ volatile("movupd %1, %%xmm1\n movupd %2, %%xmm2\n movapd %%xmm2, %%xmm0\n"
                     "movapd %%xmm2, %%xmm4\n"
                     "1: movapd %%xmm0, %%xmm3\n cmplepd %%xmm1, %%xmm3\n minpd %%xmm1, %%xmm4\n"
                     "maxpd %%xmm2, %%xmm4\n comisd %%xmm1, %%xmm0\n decl %0\n jnz 1b\n"
                     : "+r"(c)
                     : "m"(third), "m"(three_halves)
                     : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4");
}

void native_sse2_convert(uint32_t iters)
{
    static const double third[2] = {1.0 / 3, 1.0 / 3};
    uint32_t c = iters;
    __asm__ volatile("movupd %1, %%xmm1\n"
                     "1: cvtpd2ps %%xmm1, %%xmm2\n cvtps2pd %%xmm2, %%xmm3\n"
                     "cvttpd2dq %%xmm3, %%xmm4\n cvtdq2pd %%xmm4, %%xmm5\n decl %0\n jnz 1b\n"
                     : "+r"(c)
                     : "m"(third)
                     : "cc", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
}

// What loop 3 would cost with the host instruction inline behind its check,
// as the translated block would run it: each instruction loads its operands
// from the CPU state, tests MXCSR and the recorded inexact flag, checks the
// add or multiply band of both operands with the generic vector operations
// (the IR has no vector test, so the band mask goes through memory to a
// scalar branch), and stores its result.  The branches are never taken.
struct InlineEnv {
    alignas(16) double x[4][2];
    uint32_t mxcsr;
    uint8_t flags;
};

__attribute__((noinline)) void inline_slow(InlineEnv *)
{
    __asm__ volatile("" ::: "memory");
}

template <int LO, int HI> __m128i pd_outside(__m128i x)
{
    __m128i twice = _mm_slli_epi64(x, 1);
    __m128i e = _mm_srli_epi64(twice, 53);
    __m128i out = _mm_or_si128(_mm_cmpgt_epi64(_mm_set1_epi64x(LO), e),
                               _mm_cmpgt_epi64(e, _mm_set1_epi64x(HI)));
    return _mm_andnot_si128(_mm_cmpeq_epi64(twice, _mm_setzero_si128()), out);
}

template <int OP> inline void inline_checked(InlineEnv *env, int d, int s)
{
    if ((env->mxcsr & 0x7f80) != 0x1f80 || !(env->flags & 0x10)) {
        inline_slow(env);
        return;
    }
    __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(env->x[d]));
    __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(env->x[s]));
    __m128i bad =
        OP == 1
            ? _mm_or_si128(pd_outside<0x202, 0x202 + 1019>(a), pd_outside<0x202, 0x202 + 1019>(b))
            : _mm_or_si128(pd_outside<0x36, 0x36 + 1990>(a), pd_outside<0x36, 0x36 + 1990>(b));
    volatile uint64_t q[2];
    _mm_storeu_si128(const_cast<__m128i *>(reinterpret_cast<volatile __m128i *>(q)), bad);
    if (q[0] | q[1]) {
        inline_slow(env);
        return;
    }
    __m128d x = _mm_castsi128_pd(a), y = _mm_castsi128_pd(b);
    __m128d r = OP == 0 ? _mm_add_pd(x, y) : OP == 1 ? _mm_mul_pd(x, y) : _mm_sub_pd(x, y);
    _mm_store_pd(env->x[d], r);
    __asm__ volatile("" ::: "memory");
}

void inline_check_sse2_fp_inexact(uint32_t iters)
{
    static InlineEnv env = {
        {{1.5, 1.5}, {1.0 / 3, 1.0 / 3}, {1.5, 1.5}, {2.0 / 3, 2.0 / 3}}, 0x1f80, 0x10};
    for (uint32_t i = 0; i < iters; i++) {
        inline_checked<0>(&env, 0, 1);
        inline_checked<1>(&env, 0, 2);
        inline_checked<2>(&env, 0, 1);
        inline_checked<1>(&env, 0, 3);
        __asm__ volatile("" ::: "memory");
    }
}

// The same with the registers held in host registers across the block (as
// the XMM cache holds the integer forms'): the check is off the dependence
// chain, which only the operations themselves form.
template <int OP> inline __m128d register_checked(InlineEnv *env, __m128d x, __m128d y)
{
    if ((env->mxcsr & 0x7f80) != 0x1f80 || !(env->flags & 0x10)) {
        inline_slow(env);
        return x;
    }
    __m128i a = _mm_castpd_si128(x), b = _mm_castpd_si128(y);
    __m128i bad =
        OP == 1
            ? _mm_or_si128(pd_outside<0x202, 0x202 + 1019>(a), pd_outside<0x202, 0x202 + 1019>(b))
            : _mm_or_si128(pd_outside<0x36, 0x36 + 1990>(a), pd_outside<0x36, 0x36 + 1990>(b));
    volatile uint64_t q[2];
    _mm_storeu_si128(const_cast<__m128i *>(reinterpret_cast<volatile __m128i *>(q)), bad);
    if (q[0] | q[1]) {
        inline_slow(env);
        return x;
    }
    return OP == 0 ? _mm_add_pd(x, y) : OP == 1 ? _mm_mul_pd(x, y) : _mm_sub_pd(x, y);
}

void register_check_sse2_fp_inexact(uint32_t iters)
{
    static InlineEnv env = {
        {{1.5, 1.5}, {1.0 / 3, 1.0 / 3}, {1.5, 1.5}, {2.0 / 3, 2.0 / 3}}, 0x1f80, 0x10};
    __m128d x0 = _mm_load_pd(env.x[0]), x1 = _mm_load_pd(env.x[1]);
    __m128d x2 = _mm_load_pd(env.x[2]), x3 = _mm_load_pd(env.x[3]);
    for (uint32_t i = 0; i < iters; i++) {
        x0 = register_checked<0>(&env, x0, x1);
        x0 = register_checked<1>(&env, x0, x2);
        x0 = register_checked<2>(&env, x0, x1);
        x0 = register_checked<1>(&env, x0, x3);
        __asm__ volatile("" : "+x"(x0));
    }
    _mm_store_pd(env.x[0], x0);
}

// Single and scalar forms of ADD, SUB, MUL and DIV with inexact results
// (the back end's host path behind its check).
void native_sse_fp_forms(uint32_t iters)
{
    static const float third[4] = {1.0f / 3, 1.0f / 3, 1.0f / 3, 1.0f / 3},
                       three_halves[4] = {1.5f, 1.5f, 1.5f, 1.5f};
    uint32_t c = iters;
    __asm__ volatile("movups %1, %%xmm1\n movups %2, %%xmm2\n movaps %%xmm2, %%xmm0\n"
                     "movaps %%xmm2, %%xmm3\n"
                     "1: addps %%xmm1, %%xmm0\n mulps %%xmm2, %%xmm0\n subss %%xmm1, %%xmm0\n"
                     "divps %%xmm2, %%xmm0\n mulsd %%xmm2, %%xmm3\n divsd %%xmm2, %%xmm3\n"
                     "decl %0\n jnz 1b\n"
                     : "+r"(c)
                     : "m"(third), "m"(three_halves)
                     : "cc", "xmm0", "xmm1", "xmm2", "xmm3");
}

void native_sse_convert_forms(uint32_t iters)
{
    static const float third[4] = {1.0f / 3, 1.0f / 3, 1.0f / 3, 1.0f / 3};
    uint32_t c = iters;
    __asm__ volatile("movups %1, %%xmm1\n xorps %%xmm5, %%xmm5\n"
                     "1: cvtps2dq %%xmm1, %%xmm2\n cvttps2dq %%xmm1, %%xmm3\n"
                     "cvtdq2ps %%xmm2, %%xmm4\n cvtss2sd %%xmm1, %%xmm5\n"
                     "cvtsd2ss %%xmm5, %%xmm6\n cvtpd2dq %%xmm5, %%xmm7\n decl %0\n jnz 1b\n"
                     : "+r"(c)
                     : "m"(third)
                     : "cc", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
}

// The conversions with a general or an MMX register, inexact once per run
// (the host path behind its check once inexact is recorded).
void native_sse_gpr_mmx_convert(uint32_t iters)
{
    static const float third[4] = {1.0f / 3, 1.0f / 3, 1.0f / 3, 1.0f / 3};
    uint32_t c = iters;
    __asm__ volatile("movups %1, %%xmm1\n cvtss2sd %%xmm1, %%xmm2\n movq %1, %%mm0\n"
                     "movl $7, %%eax\n"
                     "1: cvtsi2ss %%eax, %%xmm3\n cvtsi2sd %%eax, %%xmm4\n"
                     "cvtss2si %%xmm1, %%edx\n cvttsd2si %%xmm2, %%esi\n"
                     "cvtpi2ps %%mm0, %%xmm5\n cvttps2pi %%xmm1, %%mm1\n"
                     "cvtpd2pi %%xmm2, %%mm2\n decl %0\n jnz 1b\n emms\n"
                     : "+r"(c)
                     : "m"(third)
                     : "cc", "eax", "edx", "esi", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "mm0",
                       "mm1", "mm2");
}

#define INT_HELPER_BODY                                                                            \
    "pavgb %%xmm1, %%xmm0\n pmaddwd %%xmm3, %%xmm2\n psadbw %%xmm4, %%xmm3\n"                      \
    "pmulhuw %%xmm2, %%xmm4\n packssdw %%xmm0, %%xmm1\n"
NATIVE_INT_LOOPS(int_helpers, INT_HELPER_BODY)

const Loop loops[] = {
    {".l: paddd xmm0, xmm1\n pxor xmm2, xmm0\n psubd xmm3, xmm2\n pcmpeqd xmm4, xmm3\n"
     " paddq xmm1, xmm4\n dec ecx\n jnz .l\n hlt\n",
     7, native_sse2_int, INT_ITERS, native_sse2_int_through_memory},
    {"fld1\n fld1\n.l: fadd st0, st1\n fmul st0, st1\n fsub st0, st1\n fdiv st0, st1\n"
     " dec ecx\n jnz .l\n hlt\n",
     6, native_x87, FP_ITERS},
    {"mov dword [0x5000], 0\n mov dword [0x5004], 0x3ff00000\n movq xmm1, [0x5000]\n"
     " movlhps xmm1, xmm1\n movapd xmm2, xmm1\n movapd xmm0, xmm1\n"
     ".l: addpd xmm0, xmm1\n mulpd xmm0, xmm2\n subpd xmm0, xmm1\n divpd xmm0, xmm2\n"
     " dec ecx\n jnz .l\n hlt\n",
     6, native_sse2_fp, FP_ITERS},
    {"mov dword [0x5000], 0x55555555\n mov dword [0x5004], 0x3fd55555\n"
     " mov dword [0x5008], 0\n mov dword [0x500c], 0x3ff80000\n"
     " mov dword [0x5010], 0x55555555\n mov dword [0x5014], 0x3fe55555\n"
     " movq xmm1, [0x5000]\n movlhps xmm1, xmm1\n movq xmm2, [0x5008]\n movlhps xmm2, xmm2\n"
     " movq xmm3, [0x5010]\n movlhps xmm3, xmm3\n movapd xmm0, xmm2\n"
     ".l: addpd xmm0, xmm1\n mulpd xmm0, xmm2\n subpd xmm0, xmm1\n mulpd xmm0, xmm3\n"
     " dec ecx\n jnz .l\n hlt\n",
     6, native_sse2_fp_inexact, FP_ITERS, nullptr, inline_check_sse2_fp_inexact,
     register_check_sse2_fp_inexact},
    {".l: punpcklbw xmm0, xmm1\n pshufd xmm2, xmm0, 0x1b\n packuswb xmm3, xmm2\n"
     " pshuflw xmm4, xmm3, 0xb1\n shufps xmm1, xmm4, 0x4e\n paddw xmm0, xmm4\n"
     " dec ecx\n jnz .l\n hlt\n",
     8, native_sse2_shuffles, INT_ITERS, native_sse2_shuffles_through_memory},
    {"mov dword [0x5000], 0x55555555\n mov dword [0x5004], 0x3fd55555\n"
     " mov dword [0x5008], 0\n mov dword [0x500c], 0x3ff80000\n"
     " movq xmm1, [0x5000]\n movlhps xmm1, xmm1\n movq xmm2, [0x5008]\n movlhps xmm2, xmm2\n"
     " movapd xmm0, xmm2\n"
     ".l: mulpd xmm0, xmm1\n divpd xmm0, xmm1\n sqrtpd xmm3, xmm0\n divpd xmm3, xmm2\n"
     " dec ecx\n jnz .l\n hlt\n",
     6, native_sse2_div_sqrt, FP_ITERS},
    {"mov dword [0x5000], 0x55555555\n mov dword [0x5004], 0x3fd55555\n"
     " mov dword [0x5008], 0\n mov dword [0x500c], 0x3ff80000\n"
     " movq xmm1, [0x5000]\n movlhps xmm1, xmm1\n movq xmm2, [0x5008]\n movlhps xmm2, xmm2\n"
     " movapd xmm0, xmm2\n movapd xmm4, xmm2\n"
     ".l: movapd xmm3, xmm0\n cmplepd xmm3, xmm1\n minpd xmm4, xmm1\n maxpd xmm4, xmm2\n"
     " comisd xmm0, xmm1\n dec ecx\n jnz .l\n hlt\n",
     7, native_sse2_compare, FP_ITERS},
    {"mov dword [0x5000], 0x55555555\n mov dword [0x5004], 0x3fd55555\n"
     " movq xmm1, [0x5000]\n movlhps xmm1, xmm1\n"
     ".l: cvtpd2ps xmm2, xmm1\n cvtps2pd xmm3, xmm2\n cvttpd2dq xmm4, xmm3\n"
     " cvtdq2pd xmm5, xmm4\n dec ecx\n jnz .l\n hlt\n",
     6, native_sse2_convert, FP_ITERS},
    {".l: pavgb xmm0, xmm1\n pmaddwd xmm2, xmm3\n psadbw xmm3, xmm4\n pmulhuw xmm4, xmm2\n"
     " packssdw xmm1, xmm0\n dec ecx\n jnz .l\n hlt\n",
     7, native_int_helpers, INT_ITERS, native_int_helpers_through_memory},
    {"mov dword [0x5000], 0x3eaaaaab\n mov dword [0x5004], 0x3fc00000\n"
     " movss xmm1, [0x5000]\n shufps xmm1, xmm1, 0\n movss xmm2, [0x5004]\n"
     " shufps xmm2, xmm2, 0\n movaps xmm0, xmm2\n movaps xmm3, xmm2\n"
     ".l: addps xmm0, xmm1\n mulps xmm0, xmm2\n subss xmm0, xmm1\n divps xmm0, xmm2\n"
     " mulsd xmm3, xmm2\n divsd xmm3, xmm2\n dec ecx\n jnz .l\n hlt\n",
     8, native_sse_fp_forms, FP_ITERS},
    {"mov dword [0x5000], 0x3eaaaaab\n movss xmm1, [0x5000]\n shufps xmm1, xmm1, 0\n"
     " pxor xmm5, xmm5\n"
     ".l: cvtps2dq xmm2, xmm1\n cvttps2dq xmm3, xmm1\n cvtdq2ps xmm4, xmm2\n"
     " cvtss2sd xmm5, xmm1\n cvtsd2ss xmm6, xmm5\n cvtpd2dq xmm7, xmm5\n dec ecx\n jnz .l\n"
     " hlt\n",
     8, native_sse_convert_forms, FP_ITERS},
    {"mov dword [0x5000], 0x3eaaaaab\n movss xmm1, [0x5000]\n shufps xmm1, xmm1, 0\n"
     " cvtss2sd xmm2, xmm1\n movq mm0, [0x5000]\n mov eax, 7\n"
     ".l: cvtsi2ss xmm3, eax\n cvtsi2sd xmm4, eax\n cvtss2si edx, xmm1\n"
     " cvttsd2si esi, xmm2\n cvtpi2ps xmm5, mm0\n cvttps2pi mm1, xmm1\n cvtpd2pi mm2, xmm2\n"
     " dec ecx\n jnz .l\n hlt\n",
     9, native_sse_gpr_mmx_convert, FP_ITERS},
};

// Range 0: the loop; range 1: 1 runs it with the XMM register cache off.
void BM_VectorLoop(benchmark::State &state)
{
    const Loop &loop = loops[state.range(0)];
    bool cache_off = state.range(1) != 0;
    X86RunMachine &m = bench_x86_machine();
    std::string error;
    if (!m.start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::string main =
        "main:\n" + fpu_on + "mov ecx, " + std::to_string(loop.iters) + "\n" + loop.body;
    std::string load_error = bench_x86_load(m, main);
    // The cache is decided when a block is translated: each start has a
    // fresh code buffer.
    x86_xmm_cache_disabled = cache_off;
    tcg_loop_vectors_disabled = cache_off;
    double guest = 1e9, native = 1e9, through_memory = 1e9, inline_check = 1e9,
           register_check = 1e9;
    for (auto _ : state) {
        double run = bench_x86_run(m, state, load_error);
        if (run < 0) {
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        loop.native(loop.iters);
        auto t2 = std::chrono::steady_clock::now();
        if (loop.through_memory) {
            loop.through_memory(loop.iters);
        }
        auto t3 = std::chrono::steady_clock::now();
        if (loop.inline_check) {
            loop.inline_check(loop.iters);
        }
        auto t4 = std::chrono::steady_clock::now();
        if (loop.register_check) {
            loop.register_check(loop.iters);
        }
        auto t5 = std::chrono::steady_clock::now();
        inline_check = std::min(inline_check, std::chrono::duration<double>(t4 - t3).count());
        register_check = std::min(register_check, std::chrono::duration<double>(t5 - t4).count());
        guest = std::min(guest, run);
        native = std::min(native, std::chrono::duration<double>(t2 - t1).count());
        through_memory = std::min(through_memory, std::chrono::duration<double>(t3 - t2).count());
        state.SetIterationTime(run);
    }
    x86_xmm_cache_disabled = false;
    tcg_loop_vectors_disabled = false;
    bench_x86_stop(m);
    double n = loop.insns_per_iter * loop.iters;
    state.counters["guest_MIPS"] = n / guest / 1e6;
    state.counters["native_MIPS"] = n / native / 1e6;
    state.counters["guest/native"] = native / guest;
    if (loop.through_memory) {
        state.counters["guest/through_memory"] = through_memory / guest;
    }
    if (loop.inline_check) {
        state.counters["inline_check/native"] = native / inline_check;
        state.counters["register_check/native"] = native / register_check;
    }
    if (cache_off) {
        state.SetLabel("XMM cache off");
    }
}
// 0: SSE2 integer (cache path), 1: x87, 2: SSE2 packed double, 3: SSE2
// packed double on the host-SSE path, 4: SSE2 interleaves, packs and
// shuffles (cache path), 5: SSE2 packed-double DIV and SQRT on the
// host-SSE path, 6: SSE2 packed-double compares, MIN, MAX and COMISD on
// the host-SSE path, 7: SSE2 conversions on the host-SSE path, 8: SSE2
// integer helpers, 9: single and scalar ADD, SUB, MUL and DIV, 10: the
// single, scalar and rounding conversions, 11: the conversions with a
// general or MMX register; 0 and 4 again with the cache off.
BENCHMARK(BM_VectorLoop)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({4, 0})
    ->Args({5, 0})
    ->Args({6, 0})
    ->Args({7, 0})
    ->Args({8, 0})
    ->Args({9, 0})
    ->Args({10, 0})
    ->Args({11, 0})
    ->Args({0, 1})
    ->Args({4, 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace
