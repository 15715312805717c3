; A Multiboot kernel for register access from plug-ins.  At HOOK it holds
; EAX = 0x12345678, EBX = 0 and ECX = 0; the instruction at HOOK sets ECX
; to 1.  It then prints "EAX=.. EBX=.. ECX=.." (hex) on COM1 and ends the
; program through the debug-exit port.
%include "multiboot-header.inc"

%define HOOK 0x101000

entry:
    cli
    mov esp, stack_top
    mov eax, 0x12345678
    xor ebx, ebx
    xor ecx, ecx
    jmp hook
    times (HOOK - 0x100000) - ($ - $$) nop
hook:
    mov ecx, 1
    mov [saved_ebx], ebx
    mov [saved_ecx], ecx
    mov [saved_eax], eax
    mov esi, msg_eax
    call print_str
    mov eax, [saved_eax]
    call print_hex
    mov esi, msg_ebx
    call print_str
    mov eax, [saved_ebx]
    call print_hex
    mov esi, msg_ecx
    call print_str
    mov eax, [saved_ecx]
    call print_hex
    mov esi, msg_nl
    call print_str
    jmp debug_exit

%include "serial-print.inc"

msg_eax: db "EAX=", 0
msg_ebx: db " EBX=", 0
msg_ecx: db " ECX=", 0
msg_nl: db 13, 10, 0

align 4
saved_eax: dd 0
saved_ebx: dd 0
saved_ecx: dd 0
    times 4096 db 0
stack_top:
bss_end:
