; A Multiboot (version 1) kernel for the boot table: it prints the entry
; state the loader hands over (EAX, EBX and the info block's flags and
; command line) on COM1 and halts.  Loaded at 1 MiB through the header's
; address fields.
%include "multiboot-header.inc"

entry:
    mov esp, stack_top
    mov edi, eax
    mov esi, msg_eax
    call print_str
    mov eax, edi
    call print_hex
    mov esi, msg_ebx
    call print_str
    mov eax, ebx
    call print_hex
    mov esi, msg_flags
    call print_str
    mov eax, [ebx]
    call print_hex
    xor esi, esi
    test dword [ebx], 1 << 2
    jz .done
    mov esi, [ebx + 16]
.done:
    jmp finish

%include "serial-print.inc"

msg_eax: db "MULTIBOOT-ENTRY EAX=", 0
msg_ebx: db " EBX=", 0
msg_flags: db " FLAGS=", 0

align 16
stack: times 1024 db 0
stack_top:
bss_end:
