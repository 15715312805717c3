; A Multiboot kernel that turns on paging over known tables and halts, for
; the monitor's page-table listings.  Built twice: plain for 32-bit tables
; with 4 MiB pages (CR4.PSE), with -DPAE for PAE tables with 2 MiB pages.
; With -DLINEAR instead: the first GiB identity-mapped by 4 KiB pages (for
; the listing's benchmark).  The code runs from an identity-mapped large page at 0, whose accessed and
; dirty bits are set up front so that nothing the CPU writes changes the
; listing.
%include "multiboot-header.inc"

%define TABLES 0x200000

entry:
    mov esp, stack_top
    ; Clear the tables.
    mov edi, TABLES
    mov ecx, 4 * 4096 / 4
    xor eax, eax
    rep stosd
%ifdef LINEAR
    ; Directory at TABLES, 256 page tables from 0x400000 (1 MiB of them).
    mov dword [TABLES], 0x000000E3                ; the code's 4 MiB page
    mov edi, TABLES + 1 * 4
    mov eax, 0x400000 + 0x1000 + 0x7
    mov ecx, 255
.pde:
    stosd
    add eax, 0x1000
    loop .pde
    mov edi, 0x400000 + 0x1000
    mov eax, 0x400000 + 0x7
    mov ecx, 255 * 1024
.pte:
    stosd
    add eax, 0x1000
    loop .pte
    mov eax, cr4
    or eax, 1 << 4
    mov cr4, eax
%elifndef PAE
    ; Directory at TABLES, one page table at TABLES + 0x1000.
    mov dword [TABLES + 0 * 4], 0x000000E3        ; 4 MiB at 0: P W A D PS
    mov dword [TABLES + 1 * 4], TABLES + 0x1000 + 0x7
    mov dword [TABLES + 2 * 4], 0x00C020E3        ; 4 MiB, bit 13 set
    mov dword [TABLES + 1023 * 4], 0xFFC00087     ; 4 MiB at the top, user
    mov dword [TABLES + 0x1000 + 0 * 4], 0x00500007
    mov dword [TABLES + 0x1000 + 1 * 4], 0x00501007
    mov dword [TABLES + 0x1000 + 2 * 4], 0x00502005 ; user, read-only
    mov dword [TABLES + 0x1000 + 5 * 4], 0x005051FF ; every low bit
    mov eax, cr4
    or eax, 1 << 4                                ; PSE
    mov cr4, eax
%else
    ; PDPT at TABLES, directories at +0x1000 (0-1 GiB) and +0x2000
    ; (3-4 GiB), one page table at +0x3000.
    mov dword [TABLES + 0 * 8], TABLES + 0x1000 + 0x1
    mov dword [TABLES + 3 * 8], TABLES + 0x2000 + 0x1
    mov dword [TABLES + 0x1000 + 0 * 8], 0x000000E3 ; 2 MiB at 0: P W A D PS
    mov dword [TABLES + 0x1000 + 2 * 8], TABLES + 0x3000 + 0x7
    mov dword [TABLES + 0x1000 + 4 * 8], 0x00D01083 ; 2 MiB, bits 20 and 12
    mov dword [TABLES + 0x2000 + 511 * 8], 0xFFE00087 ; 2 MiB at the top, user
    mov dword [TABLES + 0x3000 + 0 * 8], 0x00500007
    mov dword [TABLES + 0x3000 + 1 * 8], 0x00501007
    mov dword [TABLES + 0x3000 + 1 * 8 + 4], 0x80000000 ; no-execute
    mov dword [TABLES + 0x3000 + 2 * 8], 0x00502005 ; user, read-only
    mov eax, cr4
    or eax, 1 << 5                                ; PAE
    mov cr4, eax
%endif
    mov eax, TABLES
    mov cr3, eax
    mov eax, cr0
    or eax, 1 << 31
    mov cr0, eax
    jmp .paged
.paged:
    mov esi, msg_ready
    call print_str
    xor esi, esi
    jmp finish

%include "serial-print.inc"

msg_ready: db "PAGING-READY", 0

align 16
stack: times 1024 db 0
stack_top:
bss_end:
