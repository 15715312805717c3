; A Multiboot kernel that publishes a note to the "vmcoreinfo" device as a
; guest kernel does: a "VMCOREINFO" note at NOTE, and the 16-byte record
; (format FORMAT, size SIZE, address ADDR) written into the fw_cfg file
; "etc/vmcoreinfo" by one DMA transfer of LEN bytes.  Prints
; "VMCI-WRITTEN" and the descriptor's control word after the transfer
; (0: done), or "VMCI-NOFILE", then halts.  The values are nasm defines:
;   nasm -f bin -DFORMAT=1 -DLEN=16 -DADDR=0x300000 -DSIZE=32 vmcoreinfo.asm
%include "multiboot-header.inc"

%define NOTE 0x300000
%define SEL 0x510
%define DATA 0x511
%define DMA_HI 0x514
%define DMA_LO 0x518

entry:
    mov esp, stack_top
    ; The note: name size 11, descriptor size 8, type 0.
    mov edi, NOTE
    mov esi, note
    mov ecx, note_end - note
    rep movsb

    ; The file directory: a big-endian count, then 64-byte entries (size,
    ; select, reserved, name).
    mov dx, SEL
    mov ax, 0x19
    out dx, ax
    mov dx, DATA
    call read_be32
    mov ebx, eax                ; entries left
.entry:
    test ebx, ebx
    jz .nofile
    dec ebx
    mov edi, dirent
    mov ecx, 64
.byte:
    in al, dx
    stosb
    loop .byte
    mov esi, dirent + 8
    mov edi, filename
    mov ecx, filename_end - filename
    repe cmpsb
    jne .entry
    movzx eax, word [dirent + 4]  ; the selector, big-endian in the entry
    xchg al, ah
    shl eax, 16
    or eax, 0x18                ; select, write
    bswap eax
    mov [desc], eax
    mov eax, LEN
    bswap eax
    mov [desc + 4], eax
    mov dword [desc + 8], 0
    mov eax, record
    bswap eax
    mov [desc + 12], eax
    ; The descriptor's address, big-endian: high half, then low half
    ; (which starts the transfer).
    mov dx, DMA_HI
    xor eax, eax
    out dx, eax
    mov dx, DMA_LO
    mov eax, desc
    bswap eax
    out dx, eax
    mov esi, msg_written
    call print_str
    mov eax, [desc]
    call print_hex
    xor esi, esi
    jmp finish
.nofile:
    mov esi, msg_nofile
    call print_str
    xor esi, esi
    jmp finish

read_be32:                      ; EAX from four data-port bytes
    push ecx
    xor eax, eax
    mov ecx, 4
.next:
    shl eax, 8
    in al, dx
    loop .next
    pop ecx
    ret

%include "serial-print.inc"

msg_written: db "VMCI-WRITTEN ", 0
msg_nofile: db "VMCI-NOFILE", 0
filename: db "etc/vmcoreinfo", 0
filename_end:

align 4
note:
    dd 11, 8, 0
    db "VMCOREINFO", 0, 0
    db "NASMNOTE"
note_end:

align 16
record:
    dw 0                        ; host format (the device's)
    dw FORMAT
    dd SIZE
    dd ADDR & 0xffffffff
    dd ADDR >> 32
align 16
desc: times 16 db 0
dirent: times 64 db 0
align 16
stack: times 1024 db 0
stack_top:
bss_end:
