; Boots an ELF kernel through its PVH entry: the kernel's segments are
; already in guest memory; this fetches the command line and the initrd from
; fw_cfg, builds the start-of-day information (version 1, with the memory
; map from the BIOS and the RSDP it finds in the BIOS area) and enters the
; kernel in flat protected mode with EBX pointing at it.
%define PRODUCT "PVH loader"
%include "optionrom.inc"

%define START_INFO  0x8000      ; 56 bytes
%define MODLIST     0x8040      ; one module: the initrd
%define MEMMAP      0x8080
%define MEMMAP_MAX  ((DMA_DESC - MEMMAP) / 24)
%define CMDLINE     0x20000
%define CMDLINE_MAX 0x10000

%define START_MAGIC 0x336ec578

boot:
        call fw_cfg_check_dma
        jc fail
        xor ax, ax
        mov es, ax
        mov di, START_INFO
        mov cx, 0x80 / 4
        xor eax, eax
        rep stosd
        mov dword [es:START_INFO + 0], START_MAGIC
        mov dword [es:START_INFO + 4], 1        ; version

        ; Command line, cut to CMDLINE_MAX and always terminated.
        mov bx, FW_CFG_CMDLINE_SIZE
        call fw_cfg_read32
        jc fail
        test eax, eax
        jz .no_cmdline
        cmp eax, CMDLINE_MAX
        jbe .cmdline_fits
        mov eax, CMDLINE_MAX
.cmdline_fits:
        mov ecx, eax
        mov edi, CMDLINE
        mov bx, FW_CFG_CMDLINE_DATA
        call fw_cfg_dma
        jc fail
        push es
        mov ax, (CMDLINE + CMDLINE_MAX - 16) >> 4
        mov es, ax
        mov byte [es:15], 0
        pop es
        mov dword [es:START_INFO + 24], CMDLINE ; cmdline_paddr
.no_cmdline:

        ; Memory map (version 1 fields).
        mov di, MEMMAP
        mov cx, MEMMAP_MAX
        xor si, si
        call e820_read
        mov dword [es:START_INFO + 40], MEMMAP  ; memmap_paddr
        movzx eax, bp
        mov [es:START_INFO + 48], eax           ; memmap_entries

        ; The initrd as the one module, where the memory map has room for it.
        call initrd_fetch
        jc fail
        test ecx, ecx
        jz .no_initrd
        mov [es:MODLIST + 0], eax               ; paddr
        mov [es:MODLIST + 8], ecx               ; size
        mov dword [es:START_INFO + 12], 1       ; nr_modules
        mov dword [es:START_INFO + 16], MODLIST ; modlist_paddr
.no_initrd:

        ; RSDP: "RSD PTR " on a 16-byte boundary in 0xE0000-0xFFFFF.
        mov ax, 0xe000
.scan:
        push es
        mov es, ax
        cmp dword [es:0], 0x20445352            ; "RSD "
        jne .scan_next
        cmp dword [es:4], 0x20525450            ; "PTR "
        jne .scan_next
        pop es
        movzx edx, ax
        shl edx, 4
        mov [es:START_INFO + 32], edx           ; rsdp_paddr
        jmp .scan_done
.scan_next:
        pop es
        inc ax
        jnz .scan
.scan_done:

        mov esi, START_INFO
        mov edi, 0
        jmp enter_kernel32      ; returns only when the entry cannot be read

