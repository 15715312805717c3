; Boots a Multiboot (version 1) kernel: fetches the kernel buffer (kernel,
; module table, command lines, modules) and the information block from
; fw_cfg, completes the block's memory fields and memory map from the BIOS,
; and enters the kernel in flat protected mode with EAX = 0x2BADB002 and
; EBX = the block.
%define PRODUCT "Multiboot loader DMA"
%include "optionrom.inc"

%define MBI         0x9500      ; information block, as the loader placed it
%define MMAP        0x9000      ; memory map, up to the block
%define MMAP_MAX    ((MBI - MMAP) / 24)

boot:
        call fw_cfg_check_dma
        jc fail
        mov bx, FW_CFG_KERNEL_ADDR
        call fw_cfg_read32
        jc fail
        mov edi, eax
        mov bx, FW_CFG_KERNEL_SIZE
        call fw_cfg_read32
        jc fail
        mov ecx, eax
        mov bx, FW_CFG_KERNEL_DATA
        call fw_cfg_dma
        jc fail
        mov bx, FW_CFG_INITRD_SIZE
        call fw_cfg_read32
        jc fail
        mov ecx, eax
        mov edi, MBI
        mov bx, FW_CFG_INITRD_DATA
        call fw_cfg_dma
        jc fail

        xor ax, ax
        mov es, ax
        ; Memory map: Multiboot records are a size word (20) then the entry.
        mov di, MMAP
        mov cx, MMAP_MAX
        mov si, 4
        call e820_read
        xor ecx, ecx
        mov di, MMAP
.sizes:
        cmp cx, bp
        jae .sizes_done
        mov dword [es:di], 20
        ; mem_upper: KiB of the RAM entry that starts at 1 MiB.
        cmp dword [es:di + 4], 0x100000
        jne .not_upper
        cmp dword [es:di + 8], 0
        jne .not_upper
        cmp dword [es:di + 20], 1
        jne .not_upper
        mov eax, [es:di + 12]
        shr eax, 10
        mov [es:MBI + 8], eax
.not_upper:
        add di, 24
        inc cx
        jmp .sizes
.sizes_done:
        movzx eax, bp
        imul eax, eax, 24
        mov [es:MBI + 44], eax          ; memory-map length
        int 0x12                        ; KiB of conventional memory
        movzx eax, ax
        mov [es:MBI + 4], eax           ; mem_lower

        mov esi, MBI
        mov edi, 0x2badb002
        jmp enter_kernel32      ; returns only when the entry cannot be read

