; A Multiboot kernel for the rows of blocks used again after CR4.OSFXSR
; changes: interrupts off, it runs ROUNDS rounds of the same code, each
; under one value of the bit (off in round 0, then flipped at each round's
; end).  A round runs integer loops and an FXSAVE/FXRSTOR pair (code that
; does not depend on the bit), then MOVD, PADDD, MOVD, LDMXCSR, STMXCSR,
; which raise #UD with the bit clear; the #UD handler counts the fault and
; resumes after the instruction.  Each round prints on COM1 its number, the
; faults it took, EAX after the SSE forms (doubled when they ran) and the
; integer sum as eight hex digits each, then the program prints "FLIP-DONE"
; and ends through the debug-exit port at 0xf4 (status 33).  "sse_first"
; is the first SSE form, "ud_handler" the handler's entry.
%include "multiboot-header.inc"

%ifndef ROUNDS
%define ROUNDS 6
%endif

entry:
    mov esp, stack_top
    cli
    mov edi, idt + 6 * 8        ; a 32-bit interrupt gate for #UD
    mov edx, ud_handler
    xor ebx, ebx
    mov bx, cs
    mov [edi], dx
    mov [edi + 2], bx
    mov word [edi + 4], 0x8e00
    shr edx, 16
    mov [edi + 6], dx
    lidt [idt_desc]
    mov eax, cr0
    and eax, ~0xc               ; EM and TS clear
    or eax, 0x22                ; MP, NE
    mov cr0, eax
    mov eax, cr4
    and eax, ~0x200             ; OSFXSR clear to start with
    mov cr4, eax
    fninit
    xor ebp, ebp
round:
    mov dword [ud_count], 0
    xor ebx, ebx
    mov ecx, 50
.sum:
    add ebx, ecx
    dec ecx
    jnz .sum
    fxsave [fx_area]
    fxrstor [fx_area]
    mov esi, ebx
    mov ebx, ebp
    add ebx, 5
    mov eax, ebx
    mov dword [ud_resume], s1_end
sse_first:
    movd xmm0, ebx
s1_end:
    mov dword [ud_resume], s2_end
    paddd xmm0, xmm0
s2_end:
    mov dword [ud_resume], s3_end
    movd eax, xmm0
s3_end:
    mov dword [ud_resume], s4_end
    ldmxcsr [mx_value]
s4_end:
    mov dword [ud_resume], s5_end
    stmxcsr [mx_store]
s5_end:
    mov edi, eax
    mov eax, ebp
    call print_hex
    mov al, ' '
    call print_char
    mov eax, [ud_count]
    call print_hex
    mov al, ' '
    call print_char
    mov eax, edi
    call print_hex
    mov al, ' '
    call print_char
    mov eax, esi
    call print_hex
    mov al, 10
    call print_char
    mov eax, cr4
    xor eax, 0x200
    mov cr4, eax
    inc ebp
    cmp ebp, ROUNDS
    jb round
    mov esi, msg_done
    call print_str
    jmp debug_exit

ud_handler:
    inc dword [ud_count]
    push eax
    mov eax, [ud_resume]
    mov [esp + 4], eax
    pop eax
    iretd

%include "serial-print.inc"

align 4
ud_count: dd 0
ud_resume: dd 0
mx_value: dd 0x1f80
mx_store: dd 0
idt_desc:
    dw 256 * 8 - 1
    dd idt
msg_done: db "FLIP-DONE", 13, 10, 0
align 16
fx_area: times 512 db 0
align 8
idt: times 256 * 8 db 0
align 16
stack: times 1024 db 0
stack_top:
bss_end:
