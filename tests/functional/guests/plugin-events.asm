; A Multiboot kernel for the plug-in event counts.  With interrupts off it
; executes "int 0x30" 1000 times from one address (INT_SITE), then turns on
; paging and touches ten pages that are not present; the page-fault handler
; maps each and the access is retried.  Then it prints PLUGIN-EVENTS-DONE
; and ends the program through the debug-exit port.
%include "multiboot-header.inc"

%define TABLES 0x200000         ; page directory; its page table follows
%define INT_SITE 0x100200
%define FAULTS 10

entry:
    cli
    mov esp, stack_top
    ; Gates for vector 0x30 and the page fault, in the running code segment.
    mov ebx, idt + 0x30 * 8
    mov eax, soft_handler
    call set_gate
    mov ebx, idt + 14 * 8
    mov eax, pf_handler
    call set_gate
    lidt [idt_desc]
    mov ecx, 1000
    jmp INT_SITE

set_gate:                       ; EBX = gate, EAX = handler
    mov [ebx], ax
    mov dx, cs
    mov [ebx + 2], dx
    mov word [ebx + 4], 0x8e00  ; present 32-bit interrupt gate, DPL 0
    shr eax, 16
    mov [ebx + 6], ax
    ret

    times INT_SITE - 0x100000 - ($ - $$) db 0x90
int_site:
    int 0x30
    loop int_site

    ; Paging: the first 4 MiB by one large page, the next 4 MiB by a page
    ; table whose entries are all absent.
    mov edi, TABLES
    mov ecx, 2 * 4096 / 4
    xor eax, eax
    rep stosd
    mov dword [TABLES + 0 * 4], 0x00000083        ; 4 MiB at 0: P W PS
    mov dword [TABLES + 1 * 4], TABLES + 0x1000 + 0x3
    mov eax, cr4
    or eax, 1 << 4                                ; PSE
    mov cr4, eax
    mov eax, TABLES
    mov cr3, eax
    mov eax, cr0
    or eax, 1 << 31
    mov cr0, eax
    jmp .paged
.paged:
    mov edi, 0x400000
    mov ecx, FAULTS
.touch:
    mov dword [edi], ecx
    add edi, 0x1000
    loop .touch
    mov esi, msg_done
    call print_str
    jmp debug_exit

soft_handler:
    iret

; Maps the faulting page of 4-8 MiB to itself and retries the access.
pf_handler:
    push eax
    push ebx
    mov eax, cr2
    mov ebx, eax
    shr ebx, 12
    and ebx, 0x3ff
    and eax, 0xfffff000
    or eax, 0x3
    mov [TABLES + 0x1000 + ebx * 4], eax
    pop ebx
    pop eax
    add esp, 4                  ; the error code
    iret

%include "serial-print.inc"

msg_done: db "PLUGIN-EVENTS-DONE", 13, 10, 0

idt_desc:
    dw 256 * 8 - 1
    dd idt

align 8
idt: times 256 * 8 db 0

align 16
stack: times 4096 db 0
stack_top:
bss_end:
