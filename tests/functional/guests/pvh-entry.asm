; A PVH kernel for the boot table: an ELF image whose note of type 18 (the
; 32-bit entry) names `entry`.  It prints what the boot ROM hands over
; (EBX, the start-info block's magic and the command line) on COM1 and
; halts.  Linked at 1 MiB.
bits 32

section .note.pvh note alloc noexec nowrite align=4
    dd 4                        ; name size
    dd 4                        ; descriptor size
    dd 18                       ; 32-bit entry point
    db "Xen", 0
    dd entry

section .text
global entry
entry:
    mov esp, stack_top
    mov esi, msg_ebx
    call print_str
    mov eax, ebx
    call print_hex
    mov esi, msg_magic
    call print_str
    mov eax, [ebx]
    call print_hex
    mov esi, [ebx + 24]
    jmp finish

%include "serial-print.inc"

section .data
msg_ebx: db "PVH-ENTRY EBX=", 0
msg_magic: db " MAGIC=", 0

section .bss
align 16
stack: resb 1024
stack_top:
