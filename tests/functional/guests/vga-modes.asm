; A Multiboot kernel that programs the standard VGA modes 13h and 12h from
; their register tables, as a BIOS would, loads the DAC and draws a known
; pattern in each.  It prints ZUVO-VGA-13H on COM1 and waits for a byte
; there before switching to 12h, then prints ZUVO-VGA-12H and halts:
;   13h: pixel (x, y) holds colour (x + 2y) mod 256
;   12h: pixel (x, y) holds colour ((x >> 5) + (y >> 5)) mod 16
;   DAC entry i = (i & 63, 7i & 63, (63 - i) & 63), 6 bits a channel
%include "multiboot-header.inc"

entry:
    mov esp, stack_top
    call load_dac
    mov esi, mode_13h
    call set_mode
    ; chain 4: one byte a pixel, linear from 0xA0000
    mov edi, 0xa0000
    xor edx, edx                ; y
.row13:
    xor ecx, ecx                ; x
.px13:
    lea eax, [ecx + edx * 2]
    mov [edi], al
    inc edi
    inc ecx
    cmp ecx, 320
    jb .px13
    inc edx
    cmp edx, 200
    jb .row13
    mov esi, msg_13h
    call print_str
    call wait_byte

    mov esi, mode_12h
    call set_mode
    ; planar: each plane written through the map mask, 80 bytes a row
    xor ebx, ebx                ; plane
.plane:
    mov dx, 0x3c4
    mov al, 2
    out dx, al
    inc dx
    mov cl, bl
    mov al, 1
    shl al, cl
    out dx, al
    mov edi, 0xa0000
    xor edx, edx                ; y
.row12:
    xor ecx, ecx                ; byte in the row
.byte12:
    mov eax, ecx
    shr eax, 2                  ; (8 * byte) >> 5
    mov ebp, edx
    shr ebp, 5
    add eax, ebp
    and eax, 15
    bt eax, ebx
    sbb al, al                  ; all ones when this plane's bit is set
    mov [edi], al
    inc edi
    inc ecx
    cmp ecx, 80
    jb .byte12
    inc edx
    cmp edx, 480
    jb .row12
    inc ebx
    cmp ebx, 4
    jb .plane
    mov dx, 0x3c4
    mov al, 2
    out dx, al
    inc dx
    mov al, 0x0f
    out dx, al
    mov esi, msg_12h
    call print_str
    xor esi, esi
    jmp finish

; ESI: misc, 5 sequencer, 25 CRTC, 9 graphics, 21 attribute registers.
set_mode:
    mov dx, 0x3c2
    lodsb
    out dx, al
    mov dx, 0x3c4
    xor ecx, ecx
.seq:
    mov al, cl
    out dx, al
    inc dx
    lodsb
    out dx, al
    dec dx
    inc ecx
    cmp ecx, 5
    jb .seq
    mov dx, 0x3d4               ; unlock CR0-CR7
    mov al, 0x11
    out dx, al
    inc dx
    xor al, al
    out dx, al
    dec dx
    xor ecx, ecx
.crtc:
    mov al, cl
    out dx, al
    inc dx
    lodsb
    out dx, al
    dec dx
    inc ecx
    cmp ecx, 25
    jb .crtc
    mov dx, 0x3ce
    xor ecx, ecx
.gfx:
    mov al, cl
    out dx, al
    inc dx
    lodsb
    out dx, al
    dec dx
    inc ecx
    cmp ecx, 9
    jb .gfx
    mov dx, 0x3da
    in al, dx
    mov dx, 0x3c0
    xor ecx, ecx
.attr:
    mov al, cl
    out dx, al
    lodsb
    out dx, al
    inc ecx
    cmp ecx, 21
    jb .attr
    mov dx, 0x3da
    in al, dx
    mov dx, 0x3c0
    mov al, 0x20                ; video on
    out dx, al
    ret

load_dac:
    mov dx, 0x3c8
    xor al, al
    out dx, al
    mov dx, 0x3c9
    xor ecx, ecx
.entry:
    mov al, cl
    and al, 63
    out dx, al
    imul eax, ecx, 7
    and al, 63
    out dx, al
    mov al, 63
    sub al, cl
    and al, 63
    out dx, al
    inc ecx
    cmp ecx, 256
    jb .entry
    ret

wait_byte:
    mov dx, 0x3fd
.poll:
    in al, dx
    test al, 1
    jz .poll
    mov dx, 0x3f8
    in al, dx
    ret

%include "serial-print.inc"

msg_13h: db "ZUVO-VGA-13H", 13, 10, 0
msg_12h: db "ZUVO-VGA-12H", 13, 10, 0

; The standard register values of the two modes.
mode_13h:
    db 0x63
    db 0x03, 0x01, 0x0f, 0x00, 0x0e
    db 0x5f, 0x4f, 0x50, 0x82, 0x54, 0x80, 0xbf, 0x1f, 0x00, 0x41, 0x00, 0x00, 0x00
    db 0x00, 0x00, 0x00, 0x9c, 0x8e, 0x8f, 0x28, 0x40, 0x96, 0xb9, 0xa3, 0xff
    db 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0f, 0xff
    db 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a
    db 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x41, 0x00, 0x0f, 0x00, 0x00
mode_12h:
    db 0xe3
    db 0x03, 0x01, 0x0f, 0x00, 0x06
    db 0x5f, 0x4f, 0x50, 0x82, 0x54, 0x80, 0x0b, 0x3e, 0x00, 0x40, 0x00, 0x00, 0x00
    db 0x00, 0x00, 0x00, 0xea, 0x8c, 0xdf, 0x28, 0x00, 0xe7, 0x04, 0xe3, 0xff
    db 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0f, 0xff
    db 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3a
    db 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x01, 0x00, 0x0f, 0x00, 0x00

align 16
stack: times 1024 db 0
stack_top:
bss_end:
