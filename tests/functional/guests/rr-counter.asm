; A Multiboot kernel for the reverse-debugging row: interrupts off, it
; counts in EAX from 1 to COUNT and prints each value on COM1 as eight hex
; digits and a newline, stores it at "last", then prints "COUNT-DONE" and
; ends the program through the debug-exit port at 0xf4 (status 33).
; "count" is where every pass starts, with EAX one below the value it
; prints next.  With SPIN defined every pass also runs a loop of that many
; iterations (2 * SPIN instructions); COUNT may be given too.
%include "multiboot-header.inc"

%ifndef COUNT
%define COUNT 12
%endif

entry:
    mov esp, stack_top
    cli
    xor eax, eax
count:
    inc eax
    call print_hex
    push eax
    mov al, 10
    call print_char
    pop eax
    mov [last], eax
%ifdef SPIN
    mov ecx, SPIN
.spin:
    dec ecx
    jnz .spin
%endif
    cmp eax, COUNT
    jne count
    mov esi, msg_done
    call print_str
    jmp debug_exit

%include "serial-print.inc"

last: dd 0
msg_done: db "COUNT-DONE", 13, 10, 0

align 16
stack: times 1024 db 0
stack_top:
bss_end:
