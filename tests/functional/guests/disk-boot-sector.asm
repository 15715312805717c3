; A hard-disk boot sector: reads the disk's second sector (LBA 1) through
; the BIOS's INT 13h extended read from the drive it was booted from (DL)
; and prints the NUL-terminated text it holds on COM1, or
; "ZUVO-DISK-READ-FAILED" when the BIOS refused the read; then halts.
bits 16
org 0x7c00

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7c00
    sti
    mov si, packet
    mov ah, 0x42
    int 0x13
    mov si, failed
    jc .print
    mov si, 0x8000
.print:
    lodsb
    test al, al
    jz .done
    mov ah, al
    mov dx, 0x3fd
.wait:
    in al, dx
    test al, 0x20
    jz .wait
    mov al, ah
    mov dx, 0x3f8
    out dx, al
    jmp .print
.done:
    cli
.halt:
    hlt
    jmp .halt

packet:
    db 16, 0
    dw 1                        ; one sector
    dw 0x8000, 0                ; to 0:0x8000
    dq 1                        ; LBA 1
failed:
    db "ZUVO-DISK-READ-FAILED", 13, 10, 0

    times 510 - ($ - $$) db 0
    dw 0xaa55
