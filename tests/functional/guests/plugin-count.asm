; A Multiboot kernel for instruction counts: four measured stretches of
; code, each between two RDTSC with interrupts off, at fixed addresses so
; that a plug-in can be told where they are.  Each stretch starts right
; after its first RDTSC at REGIONn and ends at the second RDTSC at ENDn;
; the padding NOPs before ENDn are part of it.  The
; counter's low half is enough for the short stretches.  It prints "R0=.. R1=..
; R2=.. R3=.." (hex counter differences) on COM1 and ends the program
; through the debug-exit port.  R0 is straight-line code, R1 a loop, R2
; string instructions with REP (a zero count and an early REPE stop among
; them), R3 a loop whose body
; has an instruction across the page at 0x105000.
%include "multiboot-header.inc"

%define REGION0 0x101000
%define END0 0x101800
%define REGION1 0x102000
%define END1 0x102100
%define REGION2 0x103000
%define END2 0x103100
%define REGION3 0x104fe0
%define END3 0x105040

; Pads with NOPs up to ADDR.
%macro pad_to 1
    times (%1 - 0x100000) - ($ - $$) nop
%endmacro

%macro region_start 1
    pad_to %1 - 2
    rdtsc
    mov [tsc_start], eax
%endmacro

%macro region_end 2
    pad_to %1
    rdtsc
    sub eax, [tsc_start]
    mov [%2], eax
%endmacro

entry:
    mov esp, stack_top
    cli

    region_start REGION0
%rep 200
    inc ebx
    add ecx, ebx
    xor edx, ecx
%endrep
    region_end END0, result0

    region_start REGION1
    mov ecx, 1000
.loop:
    add eax, ecx
    dec ecx
    jnz .loop
    region_end END1, result1

    region_start REGION2
    cld
    mov esi, src
    mov edi, dst
    mov ecx, 100
    rep movsb
    mov edi, dst
    mov eax, 0x11223344
    mov ecx, 50
    rep stosd
    xor ecx, ecx
    rep movsb
    mov esi, src
    mov edi, src_copy
    mov ecx, 64
    repe cmpsb
    region_end END2, result2

    region_start REGION3
    mov eax, 0x12345678
    mov ecx, 100
    pad_to 0x104ffd
.cross:
    add eax, dword 0x1001       ; 0x104ffd-0x105001, across the page
    dec ecx
    jnz .cross
    region_end END3, result3

    mov esi, msg_r0
    call print_str
    mov eax, [result0]
    call print_hex
    mov esi, msg_r1
    call print_str
    mov eax, [result1]
    call print_hex
    mov esi, msg_r2
    call print_str
    mov eax, [result2]
    call print_hex
    mov esi, msg_r3
    call print_str
    mov eax, [result3]
    call print_hex
    mov esi, msg_nl
    call print_str
    jmp debug_exit

%include "serial-print.inc"

msg_r0: db "R0=", 0
msg_r1: db " R1=", 0
msg_r2: db " R2=", 0
msg_r3: db " R3=", 0
msg_nl: db 13, 10, 0

align 4
; The compared copy differs from the source at byte 20.
src: times 64 db 0x5a
src_copy: times 20 db 0x5a
    db 0
    times 43 db 0x5a
result0: dd 0
result1: dd 0
result2: dd 0
result3: dd 0
tsc_start: dd 0
dst: times 256 db 0
    times 4096 db 0
stack_top:
bss_end:
