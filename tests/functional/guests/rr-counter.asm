; A Multiboot kernel for the reverse-debugging row: interrupts off, it
; counts in EAX from 1 to COUNT and prints each value on COM1 as eight hex
; digits and a newline, stores it at "last", then prints "COUNT-DONE" and
; ends the program through the debug-exit port at 0xf4 (status 33).
; "count" is where every pass starts, with EAX one below the value it
; prints next.  With SPIN defined every pass also runs a loop of that many
; iterations (2 * SPIN instructions); COUNT may be given too.
; With IRQ_WAIT defined it first waits for one interrupt (the PIT's)
; before it counts: IRQ_WAIT is the one-byte instruction that lets them
; in, "sti"; "nop" in its place keeps them out, so that the same program
; waits for good at the same instruction count.
%include "multiboot-header.inc"

%ifndef COUNT
%define COUNT 12
%endif

entry:
    mov esp, stack_top
    cli
%ifdef IRQ_WAIT
    ; Every vector leads to one handler: 32-bit interrupt gates in the
    ; code segment the loader left.
    mov edi, idt
    mov ecx, 256
    mov edx, irq_handler
    xor ebx, ebx
    mov bx, cs
.gate:
    mov [edi], dx
    mov [edi + 2], bx
    mov word [edi + 4], 0x8e00
    mov eax, edx
    shr eax, 16
    mov [edi + 6], ax
    add edi, 8
    loop .gate
    lidt [idt_desc]
    IRQ_WAIT
.wait:
    cmp dword [ticks], 0
    je .wait
    cli
%endif
    xor eax, eax
count:
    inc eax
    call print_hex
    push eax
    mov al, 10
    call print_char
    pop eax
    mov [last], eax
%ifdef SPIN
    mov ecx, SPIN
.spin:
    dec ecx
    jnz .spin
%endif
    cmp eax, COUNT
    jne count
    mov esi, msg_done
    call print_str
    jmp debug_exit

%include "serial-print.inc"

last: dd 0
%ifdef IRQ_WAIT
; Counts the interrupt and acknowledges it at the master PIC.
irq_handler:
    push eax
    inc dword [ticks]
    mov al, 0x20
    out 0x20, al
    pop eax
    iret

ticks: dd 0
idt_desc:
    dw 256 * 8 - 1
    dd idt
align 8
idt: times 256 * 8 db 0
%endif
msg_done: db "COUNT-DONE", 13, 10, 0

align 16
stack: times 1024 db 0
stack_top:
bss_end:
