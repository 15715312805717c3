; A Multiboot kernel that measures the guest clocks over known instruction
; counts, interrupts off: the time-stamp counter across a straight-line
; body, across a loop and across a long REP STOSB, and PIT channel 0
; across a loop.  It prints "STRAIGHT=hi:lo LOOP=hi:lo PIT=ticks
; REP=hi:lo" (hex) on COM1 and ends the
; program through the debug-exit port at 0xf4 (status 33).  Under
; "-icount shift=S" each difference follows from the counts below alone.
%include "multiboot-header.inc"

%define STRAIGHT 20000          ; inc instructions of the straight-line body
%define LOOPS 5000000           ; iterations of dec/jnz
%define PIT_LOOPS 500000        ; iterations between the two PIT latches
%define REPS 70000              ; bytes of the REP STOSB, past one budget refill
%define REP_AREA 0x200000       ; where it writes, above the kernel

entry:
    mov esp, stack_top
    cli

    ; Between the two reads: two moves, the body, and the second RDTSC.
    rdtsc
    mov esi, eax
    mov edi, edx
%rep STRAIGHT
    inc ebx
%endrep
    rdtsc
    sub eax, esi
    sbb edx, edi
    mov [straight_lo], eax
    mov [straight_hi], edx

    ; Two moves, one more, 2 * LOOPS in the loop, and the second RDTSC.
    rdtsc
    mov esi, eax
    mov edi, edx
    mov ecx, LOOPS
.loop:
    dec ecx
    jnz .loop
    rdtsc
    sub eax, esi
    sbb edx, edi
    mov [loop_lo], eax
    mov [loop_hi], edx

    mov al, 0x34                ; channel 0, low then high byte, mode 2
    out 0x43, al
    xor al, al
    out 0x40, al
    out 0x40, al
    xor al, al                  ; latch channel 0
    out 0x43, al
    in al, 0x40
    mov bl, al
    in al, 0x40
    mov bh, al
    mov ecx, PIT_LOOPS
.pit:
    dec ecx
    jnz .pit
    xor al, al
    out 0x43, al
    in al, 0x40
    mov cl, al
    in al, 0x40
    mov ch, al
    movzx eax, bx               ; the counter counts down
    movzx ecx, cx
    sub eax, ecx
    and eax, 0xffff
    mov [pit_ticks], eax

    ; Four moves, CLD and XOR, the repeat, and the second RDTSC.
    rdtsc
    mov [rep_lo], eax
    mov [rep_hi], edx
    mov edi, REP_AREA
    mov ecx, REPS
    cld
    xor eax, eax
    rep stosb
    rdtsc
    sub eax, [rep_lo]
    sbb edx, [rep_hi]
    mov [rep_lo], eax
    mov [rep_hi], edx

    mov esi, msg_straight
    call print_str
    mov eax, [straight_hi]
    call print_hex
    mov esi, msg_colon
    call print_str
    mov eax, [straight_lo]
    call print_hex
    mov esi, msg_loop
    call print_str
    mov eax, [loop_hi]
    call print_hex
    mov esi, msg_colon
    call print_str
    mov eax, [loop_lo]
    call print_hex
    mov esi, msg_pit
    call print_str
    mov eax, [pit_ticks]
    call print_hex
    mov esi, msg_rep
    call print_str
    mov eax, [rep_hi]
    call print_hex
    mov esi, msg_colon
    call print_str
    mov eax, [rep_lo]
    call print_hex
    mov esi, msg_nl
    call print_str

    jmp debug_exit

%include "serial-print.inc"

msg_straight: db "STRAIGHT=", 0
msg_loop: db " LOOP=", 0
msg_pit: db " PIT=", 0
msg_rep: db " REP=", 0
msg_colon: db ":", 0
msg_nl: db 13, 10, 0

align 4
straight_lo: dd 0
straight_hi: dd 0
loop_lo: dd 0
loop_hi: dd 0
pit_ticks: dd 0
rep_lo: dd 0
rep_hi: dd 0
    times 4096 db 0
stack_top:
bss_end:
