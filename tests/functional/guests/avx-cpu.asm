; A Multiboot kernel that reports what the "-cpu" option made of the CPU:
; CPUID leaf 1 ECX and EDX and leaf 7 EBX, then, when CPUID offers XSAVE
; and AVX, turns the YMM state on and runs a fused multiply-add, a gather,
; a broadcast and a half-precision conversion, printing their results.  An
; invalid opcode prints " UD-AT=" and its address and ends the run.
%include "multiboot-header.inc"

entry:
    mov esp, stack_top
    ; Vector 6 to ud_handler in the loader's code segment.
    mov eax, ud_handler
    mov [idt + 6 * 8], ax
    mov [idt + 6 * 8 + 2], cs
    mov word [idt + 6 * 8 + 4], 0x8e00
    shr eax, 16
    mov [idt + 6 * 8 + 6], ax
    lidt [idt_desc]
    mov eax, 1
    cpuid
    mov [leaf1_ecx], ecx
    mov esi, msg_ecx
    call print_str
    mov eax, ecx
    call print_hex
    mov esi, msg_edx
    call print_str
    mov eax, edx
    call print_hex
    mov eax, 7
    xor ecx, ecx
    cpuid
    mov esi, msg_ebx7
    call print_str
    mov eax, ebx
    call print_hex
    ; XSAVE (bit 26) and AVX (bit 28) both needed.
    mov eax, [leaf1_ecx]
    and eax, (1 << 26) | (1 << 28)
    cmp eax, (1 << 26) | (1 << 28)
    jne .no_avx

    mov eax, cr4
    or eax, (1 << 9) | (1 << 18) ; OSFXSR, OSXSAVE
    mov cr4, eax
    xor ecx, ecx
    xor edx, edx
    mov eax, 7                   ; x87, SSE and YMM state
    xsetbv

    ; 2 * 3 + 1 in every lane of a YMM register.
    vbroadcastss ymm0, [two]
    vbroadcastss ymm1, [three]
    vbroadcastss ymm2, [one]
    vfmadd231ps ymm2, ymm0, ymm1
    vextractf128 xmm3, ymm2, 1
    vpextrd eax, xmm3, 3
    mov esi, msg_fma
    call print_str
    call print_hex
    ; The sum of table[index[i]] over eight indices.
    vmovdqu ymm4, [indices]
    vpcmpeqd ymm5, ymm5, ymm5
    vpxor ymm6, ymm6, ymm6
    vpgatherdd ymm6, [table + ymm4*4], ymm5
    vextracti128 xmm7, ymm6, 1
    vpaddd xmm6, xmm6, xmm7
    vphaddd xmm6, xmm6, xmm6
    vphaddd xmm6, xmm6, xmm6
    vmovd eax, xmm6
    mov esi, msg_gather
    call print_str
    call print_hex
    vcvtps2ph xmm0, xmm2, 0
    vmovd eax, xmm0
    mov esi, msg_f16c
    call print_str
    call print_hex
    vzeroupper
    xor esi, esi
    jmp finish
.no_avx:
    mov esi, msg_no_avx
    call print_str
    xor esi, esi
    jmp finish

ud_handler:
    mov esi, msg_ud
    call print_str
    mov eax, [esp]
    call print_hex
    xor esi, esi
    jmp finish

%include "serial-print.inc"

msg_ecx: db "CPUID1-ECX=", 0
msg_edx: db " EDX=", 0
msg_ebx7: db " CPUID7-EBX=", 0
msg_fma: db " FMA=", 0
msg_gather: db " GATHER=", 0
msg_f16c: db " F16C=", 0
msg_no_avx: db " NO-AVX", 0
msg_ud: db " UD-AT=", 0

align 8
idt: times 8 dq 0
idt_desc:
    dw 8 * 8 - 1
    dd idt

align 4
one: dd 1.0
two: dd 2.0
three: dd 3.0
indices: dd 0, 7, 3, 12, 5, 31, 2, 9
table:
%assign i 0
%rep 32
    dd i * 3
%assign i i + 1
%endrep
leaf1_ecx: dd 0

align 16
stack: times 1024 db 0
stack_top:
bss_end:
