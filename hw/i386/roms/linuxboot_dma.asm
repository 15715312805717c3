; Boots a Linux kernel by the Linux boot protocol: fetches the real-mode
; setup code, the command line, the protected-mode kernel and the initrd
; from fw_cfg into the places the loader chose (the initrd lower where the
; BIOS kept the top of that place for itself), then enters the setup code
; with DS = ES = SS = its segment and the stack below the command line.
%define PRODUCT "Linux loader DMA"
%include "optionrom.inc"

%define E820_BUF    0x8000      ; the BIOS's memory map, up to the DMA descriptor
%define E820_MAX    ((DMA_DESC - E820_BUF) / 24)

; fetch: item KEY_ADDR gives the address, KEY_SIZE the size, KEY_DATA the
; bytes; nothing is read when the size is 0.  Jumps to .fail on an error.
%macro FETCH 3
        mov bx, %1
        call fw_cfg_read32
        jc fail
        mov edi, eax
        mov bx, %2
        call fw_cfg_read32
        jc fail
        mov ecx, eax
        test ecx, ecx
        jz %%skip
        mov bx, %3
        call fw_cfg_dma
        jc fail
%%skip:
%endmacro

boot:
        call fw_cfg_check_dma
        jc fail
        FETCH FW_CFG_SETUP_ADDR, FW_CFG_SETUP_SIZE, FW_CFG_SETUP_DATA
        FETCH FW_CFG_CMDLINE_ADDR, FW_CFG_CMDLINE_SIZE, FW_CFG_CMDLINE_DATA
        FETCH FW_CFG_KERNEL_ADDR, FW_CFG_KERNEL_SIZE, FW_CFG_KERNEL_DATA

        ; The initrd goes where the BIOS's memory map has room for it, and
        ; the setup header says where that is.
        xor ax, ax
        mov es, ax
        mov di, E820_BUF
        mov cx, E820_MAX
        xor si, si
        call e820_read
        call initrd_fetch
        jc fail
        test ecx, ecx
        jz .no_initrd
        mov edx, eax
        mov bx, FW_CFG_SETUP_ADDR
        call fw_cfg_read32
        jc fail
        shr eax, 4
        mov es, ax
        mov [es:0x218], edx
.no_initrd:

        ; The stack ends 16 bytes below the command line, at most 64 KiB
        ; above the setup segment.
        mov bx, FW_CFG_SETUP_ADDR
        call fw_cfg_read32
        jc fail
        mov esi, eax
        mov bx, FW_CFG_CMDLINE_ADDR
        call fw_cfg_read32
        jc fail
        sub eax, esi
        sub eax, 16
        cmp eax, 0xfff0
        jbe .stack_ok
        mov eax, 0xfff0
.stack_ok:
        mov edx, eax
        shr esi, 4
        cli
        mov ds, si
        mov es, si
        mov fs, si
        mov gs, si
        mov ss, si
        mov sp, dx
        add si, 0x20
        push si
        push word 0
        retf
