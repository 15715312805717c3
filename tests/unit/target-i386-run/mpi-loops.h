// The multi-precision multiply-add and multiply-subtract loops in the shape
// gcc gives the kernel's generic code for i386 (umul_ppmm of 16-bit halves,
// the frame's words as spill slots, every general register in use), where
// its RSA self-tests spend their time; and the same arithmetic on the host.
// Each function's set-up, loop and return value (the last carry, in EAX)
// go inside mpi_frame.
#pragma once

#include <cstdint>
#include <string>

enum class MpiOp { add, sub };

// umul_ppmm of 16-bit halves, with K what the middle sum's carry adds to
// the high word (1 << 16 for the true product).
inline uint32_t mpi_umul_halves(uint32_t u, uint32_t v, uint32_t k, uint32_t *lo)
{
    uint32_t x0 = (u & 0xffff) * (v & 0xffff), x1 = (u & 0xffff) * (v >> 16);
    uint32_t x2 = (u >> 16) * (v & 0xffff), x3 = (u >> 16) * (v >> 16);
    x1 += x0 >> 16;
    x1 += x2;
    if (x1 < x2) {
        x3 += k;
    }
    *lo = (x1 << 16) + (x0 & 0xffff);
    return x3 + (x1 >> 16);
}

// One call of the loop over N limbs: RES[i] += or -= S1[i] * LIMB with the
// carries, the last carry returned.
inline uint32_t mpi_mul_step(MpiOp op, uint32_t *res, const uint32_t *s1, uint32_t n, uint32_t limb,
                             uint32_t k)
{
    uint32_t cy = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t lo, hi = mpi_umul_halves(s1[i], limb, k, &lo);
        lo += cy;
        cy = (lo < cy) + hi;
        uint32_t x = res[i];
        uint32_t r = op == MpiOp::add ? x + lo : x - lo;
        cy += op == MpiOp::add ? r < x : r > x;
        res[i] = r;
    }
    return cy;
}

// The functions' set-up.
inline const char *const mpi_addmul_prologue = R"(
    mov ebx, ecx
    neg ebx
    sub esp, 0x1c
    mov [ebp - 0x24], eax
    mov eax, [ebp + 8]
    mov edi, eax
    movzx eax, ax
    mov [ebp - 0x20], eax
    lea eax, [ecx * 4]
    shr edi, 16
    mov [ebp - 0x1c], eax
    add eax, edx
    mov [ebp - 0x28], eax
    mov [ebp - 0x18], edi
    xor edi, edi
)";
inline const char *const mpi_submul_prologue = R"(
    mov edi, ecx
    neg edi
    sub esp, 0x1c
    mov [ebp - 0x24], eax
    mov eax, [ebp + 8]
    mov [ebp - 0x10], edi
    mov esi, eax
    movzx eax, ax
    mov [ebp - 0x20], eax
    lea eax, [ecx * 4]
    shr esi, 16
    mov [ebp - 0x1c], eax
    add eax, edx
    mov [ebp - 0x28], eax
    mov [ebp - 0x18], esi
    xor esi, esi
)";

// The loops' bodies as gcc emits them for i386 (regparm: EAX the result,
// EDX the source, ECX the size, the limb on the stack); the carry of the
// halves' middle sum is the ADD of 0x10000 at the label .k.
inline const char *const mpi_addmul_body = R"(
.l: mov eax, [ebp - 0x28]
    mov edx, [eax + ebx * 4]
    mov eax, [ebp - 0x20]
    movzx esi, dx
    mov ecx, eax
    shr edx, 16
    imul ecx, esi
    imul eax, edx
    mov [ebp - 0x14], ecx
    mov ecx, [ebp - 0x18]
    imul edx, ecx
    imul esi, ecx
    mov [ebp - 0x10], edx
    mov edx, [ebp - 0x14]
    add esi, eax
    mov ecx, edx
    shr ecx, 16
    add ecx, esi
    mov esi, [ebp - 0x10]
.k: add esi, strict dword 0x10000
    cmp ecx, eax
    cmovae esi, [ebp - 0x10]
    movzx eax, dx
    add eax, edi
    xor edx, edx
    mov [ebp - 0x10], esi
    mov esi, ecx
    shl esi, 16
    add eax, esi
    mov esi, [ebp - 0x1c]
    cmp eax, edi
    setb dl
    shr ecx, 16
    mov edi, edx
    mov edx, [ebp - 0x24]
    add esi, edx
    mov edx, [ebp - 0x10]
    add eax, [esi + ebx * 4]
    adc edi, ecx
    mov [esi + ebx * 4], eax
    add edi, edx
    add ebx, 1
    jnz .l
    add esp, 0x1c
    mov eax, edi
)";

inline const char *const mpi_submul_body = R"(
.l: mov ecx, [ebp - 0x10]
    mov eax, [ebp - 0x28]
    mov ebx, [ebp - 0x20]
    mov edi, [ebp - 0x18]
    mov edx, [eax + ecx * 4]
    mov eax, ebx
    movzx ecx, dx
    shr edx, 16
    imul eax, ecx
    imul ebx, edx
    imul ecx, edi
    imul edx, edi
    mov edi, eax
    movzx eax, ax
    shr edi, 16
    add ecx, ebx
    mov [ebp - 0x14], edx
    mov edx, edi
    add edx, ecx
    mov ecx, [ebp - 0x14]
.k: add ecx, strict dword 0x10000
    cmp edx, ebx
    mov edi, ecx
    mov ecx, edx
    cmovae edi, [ebp - 0x14]
    add eax, esi
    shl ecx, 16
    xor ebx, ebx
    add eax, ecx
    mov ecx, [ebp - 0x1c]
    cmp eax, esi
    mov esi, edx
    mov edx, [ebp - 0x24]
    setb bl
    shr esi, 16
    add edx, ecx
    mov ecx, [ebp - 0x10]
    mov ecx, [edx + ecx * 4]
    sub ecx, eax
    mov eax, [ebp - 0x10]
    adc ebx, esi
    mov [edx + eax * 4], ecx
    mov ecx, eax
    lea esi, [ebx + edi]
    add ecx, 1
    mov [ebp - 0x10], ecx
    jnz .l
    add esp, 0x1c
    mov eax, esi
)";

// A function of INNER with the frame gcc gives these: EBP the frame
// pointer, EDI, ESI and EBX saved.
inline std::string mpi_frame(const std::string &inner)
{
    return R"(
    push ebp
    mov ebp, esp
    push edi
    push esi
    push ebx
)" + inner +
           R"(
    pop ebx
    pop esi
    pop edi
    pop ebp
    ret
)";
}
