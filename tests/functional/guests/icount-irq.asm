; A Multiboot kernel that counts loop iterations until the first PIT
; interrupt: the PIC gets IRQ 0 only (vector 0x20), PIT channel 0 counts
; 1193 ticks in mode 2, and a two-instruction loop increments ECX until
; the interrupt gate takes it.  It prints "IRQ=iterations" (hex) on COM1
; and ends the program through the debug-exit port at 0xf4 (status 33).
; Under "-icount shift=S" the count depends on the instructions alone.
%include "multiboot-header.inc"

%define PIT_COUNT 1193

entry:
    mov esp, stack_top
    cli
    mov eax, irq0
    mov [idt + 0x20 * 8], ax
    mov word [idt + 0x20 * 8 + 2], cs
    mov word [idt + 0x20 * 8 + 4], 0x8e00   ; present 32-bit interrupt gate
    shr eax, 16
    mov [idt + 0x20 * 8 + 6], ax
    lidt [idt_desc]

    mov al, 0x11                ; both PICs: edge, cascade, ICW4
    out 0x20, al
    out 0xa0, al
    mov al, 0x20                ; vectors 0x20 and 0x28
    out 0x21, al
    mov al, 0x28
    out 0xa1, al
    mov al, 0x04
    out 0x21, al
    mov al, 0x02
    out 0xa1, al
    mov al, 0x01
    out 0x21, al
    out 0xa1, al
    mov al, 0xfe                ; IRQ 0 only
    out 0x21, al
    mov al, 0xff
    out 0xa1, al

    mov al, 0x34                ; channel 0, low then high byte, mode 2
    out 0x43, al
    mov al, PIT_COUNT & 0xff
    out 0x40, al
    mov al, PIT_COUNT >> 8
    out 0x40, al
    xor ecx, ecx
    sti
.spin:
    inc ecx
    jmp .spin

irq0:
    add esp, 12                 ; the interrupt frame: not returned to
    mov al, 0x20
    out 0x20, al
    mov esi, msg_irq
    call print_str
    mov eax, ecx
    call print_hex
    mov esi, msg_nl
    call print_str
    jmp debug_exit

%include "serial-print.inc"

msg_irq: db "IRQ=", 0
msg_nl: db 13, 10, 0

align 8
idt_desc:
    dw 256 * 8 - 1
    dd idt
idt:
    times 256 * 8 db 0
    times 4096 db 0
stack_top:
bss_end:
