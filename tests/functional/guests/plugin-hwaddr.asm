; A Multiboot kernel for the hardware addresses of memory accesses.  It
; turns on paging with 4 MiB pages: the first 4 MiB identity-mapped,
; virtual 0x40000000 on physical 0x400000, and the 4 MiB around the HPET
; identity-mapped and uncached.  The code from ACCESSES to ACCESSES_END
; reads the HPET main counter at 0xfed000f0 100 times, then stores
; 0xcafebabe at virtual 0x40000010 and reads it back.  It prints
; "HWADDR-DONE" on COM1 and ends the program through the debug-exit port.
%include "multiboot-header.inc"

%define PAGE_DIR 0x200000
%define ACCESSES 0x102000
%define ACCESSES_END 0x102100

entry:
    cli
    mov esp, stack_top
    mov edi, PAGE_DIR
    xor eax, eax
    mov ecx, 1024
    rep stosd
    mov dword [PAGE_DIR + 0 * 4], 0x00000083
    mov dword [PAGE_DIR + 0x100 * 4], 0x00400083
    mov dword [PAGE_DIR + 0x3fb * 4], 0xfec00093
    mov eax, cr4
    or eax, 0x10                ; 4 MiB pages
    mov cr4, eax
    mov eax, PAGE_DIR
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
    jmp accesses

    times (ACCESSES - 0x100000) - ($ - $$) nop
accesses:
    mov ecx, 100
.hpet:
    mov eax, [0xfed000f0]
    dec ecx
    jnz .hpet
    mov dword [0x40000010], 0xcafebabe
    mov ebx, [0x40000010]
    jmp done
    times (ACCESSES_END - 0x100000) - ($ - $$) nop

done:
    mov esi, msg_done
    call print_str
    jmp debug_exit

%include "serial-print.inc"

msg_done: db "HWADDR-DONE", 13, 10, 0

align 4
    times 4096 db 0
stack_top:
bss_end:
