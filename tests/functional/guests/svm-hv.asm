; A small SVM hypervisor as a Multiboot kernel: it enables EFER.SVME, names
; its host save area, builds a VMCB and the I/O and MSR permission maps,
; and runs nested guests of a few instructions each, printing the VMCB's
; exit fields on COM1 ("NAME EXIT=... INFO1=... INFO2=... RAX=...").  Then
; a protected-mode nested guest with paging of its own computes the CRC-32
; of 1 MiB, ROUNDS times (one VMRUN each, "CRC START" before the first),
; and the hypervisor computes the same with the same code itself; a
; real-mode nested guest prints through port writes the hypervisor
; intercepts and prints for it; the PIT's interrupt ends a spinning nested
; guest through the INTR intercept; 1000 VMRUN/#VMEXIT round trips check the
; hypervisor's registers.  Then it prints " END" and halts.
%include "multiboot-header.inc"

%define HSAVE 0x200000
%define VMCB 0x201000
%define IOPM 0x202000           ; 12 KiB
%define MSRPM 0x205000          ; 8 KiB
%define GSTACK 0x280000
%define GPD 0x300000            ; the paged nested guest's directory
%define DATA 0x400000
%define DATA_SIZE 0x100000
%define REAL_BASE 0x20000       ; the real-mode nested guest's segment
%define ROUNDS 100
%define BENCH_TRIPS 100000      ; with -DBENCH: round trips and CPUIDs timed

; Intercept word: the low dword holds exit codes 0x60-0x7f, the high dword
; 0x80-0x9f (VMRUN is bit 0 there, always set).
%define I_INTR (1 << (0x60 - 0x60))
%define I_IOIO (1 << (0x7b - 0x60))
%define I_MSR (1 << (0x7c - 0x60))
%define IH_VMMCALL (1 << (0x81 - 0x80))

entry:
    cli
    mov esp, stack_top
    lgdt [gdt_desc]
    jmp 0x08:.flat
.flat:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov fs, ax
    mov gs, ax

    mov ecx, 0xc0000080
    rdmsr
    or eax, 0x1000
    wrmsr
    mov ecx, 0xc0010117
    mov eax, HSAVE
    xor edx, edx
    wrmsr

    ; Maps: port 0x3f8; writes of EFER.
    mov edi, IOPM
    mov ecx, (12 * 1024 + 8 * 1024) / 4
    xor eax, eax
    rep stosd
    mov byte [IOPM + 0x3f8 / 8], 1
    mov byte [MSRPM + 0x820], 2

    ; The data: a linear congruential sequence, one dword a step.
    mov edi, DATA
    mov ecx, DATA_SIZE / 4
    mov eax, 0x12345678
.fill:
    imul eax, eax, 1103515245
    add eax, 12345
    stosd
    loop .fill

    ; The paged guest's directory: 4 MiB pages identity-mapping 16 MiB.
    mov edi, GPD
    mov eax, 0x83
    mov ecx, 4
.pde:
    stosd
    add eax, 0x400000
    loop .pde

    ; VMMCALL with EAX 0x1234.
    mov ebx, g_vmmcall
    xor edx, edx
    mov esi, IH_VMMCALL
    call vmcb_init
    call run
    mov esi, msg_vmmcall
    call report

    ; OUT to port 0x3f8 in the I/O map.
    mov ebx, g_out
    mov edx, I_IOIO
    xor esi, esi
    call vmcb_init
    call run
    mov esi, msg_ioio
    call report
    mov esi, msg_want
    call print_str
    mov eax, g_out_end
    call print_hex
    call crlf

    ; WRMSR of EFER with its write bit in the MSR map.
    mov ebx, g_wrmsr
    mov edx, I_MSR
    xor esi, esi
    call vmcb_init
    call run
    mov esi, msg_msr
    call report

    ; A VMCB without the VMRUN intercept.
    mov ebx, g_vmmcall
    xor edx, edx
    mov esi, IH_VMMCALL
    call vmcb_init
    mov dword [VMCB + 0x10], 0
    call run
    mov esi, msg_novmrun
    call report

    ; The PIT's interrupt (IRQ 0, left running by the firmware) while the
    ; nested guest spins with IF on: the INTR intercept ends it, and the
    ; request stays with the PIC, the exit having cleared GIF.
    mov ebx, g_spin
    mov edx, I_INTR
    xor esi, esi
    call vmcb_init
    mov dword [VMCB + 0x570], 0x202
    in al, 0x21
    mov [pic_mask], al
    and al, 0xfe
    out 0x21, al
    call run
    mov al, [pic_mask]
    or al, 1
    out 0x21, al
    mov esi, msg_intr
    call report

    ; The paged nested guest's CRC, ROUNDS times.
    mov esi, msg_crc_start
    call print_str
    mov ebp, ROUNDS
.round:
    mov ebx, g_crc
    xor edx, edx
    mov esi, IH_VMMCALL
    call vmcb_init
    mov dword [VMCB + 0x558], 0x80000011
    mov dword [VMCB + 0x550], GPD
    mov dword [VMCB + 0x548], 0x10
    call run
    cmp dword [VMCB + 0x70], 0x81
    jne .crc_bad
    dec ebp
    jnz .round
    mov esi, msg_nested_crc
    call print_str
    mov eax, [VMCB + 0x5f8]
    call print_hex
    call crlf
    jmp .host_crc
.crc_bad:
    mov esi, msg_crc_bad
    call report
.host_crc:
    call crc_fn
    mov esi, msg_host_crc
    call print_str
    call print_hex
    call crlf

%ifdef BENCH
    ; Time-stamp counts: the CRC loop in the nested guest (one VMRUN) and
    ; run by the hypervisor itself; BENCH_TRIPS VMMCALL round trips; as
    ; many CPUIDs in the nested guest (one VMRUN).
    mov ebx, g_crc
    xor edx, edx
    mov esi, IH_VMMCALL
    call vmcb_init
    mov dword [VMCB + 0x558], 0x80000011
    mov dword [VMCB + 0x550], GPD
    mov dword [VMCB + 0x548], 0x10
    rdtsc
    mov [t0], eax
    mov [t0 + 4], edx
    call run
    call elapsed
    mov esi, msg_t_nested
    call print_str
    call print_hex
    rdtsc
    mov [t0], eax
    mov [t0 + 4], edx
    call crc_fn
    call elapsed
    mov esi, msg_t_host
    call print_str
    call print_hex
    mov ebx, g_vmmcall
    xor edx, edx
    mov esi, IH_VMMCALL
    call vmcb_init
    rdtsc
    mov [t0], eax
    mov [t0 + 4], edx
    mov ecx, BENCH_TRIPS
.btrip:
    mov dword [VMCB + 0x578], g_vmmcall
    mov eax, VMCB
    vmrun
    loop .btrip
    call elapsed
    mov esi, msg_t_trips
    call print_str
    call print_hex
    mov ebx, g_cpuids
    xor edx, edx
    mov esi, IH_VMMCALL
    call vmcb_init
    rdtsc
    mov [t0], eax
    mov [t0 + 4], edx
    call run
    call elapsed
    mov esi, msg_t_cpuids
    call print_str
    call print_hex
    call crlf
%endif

    ; The real-mode guest: its code copied under 1 MiB; each OUT exits,
    ; and the hypervisor prints the byte and steps over.
    mov esi, rm_start
    mov edi, REAL_BASE
    mov ecx, rm_end - rm_start
    rep movsb
    mov esi, msg_real
    call print_str
    mov ebx, 0
    mov edx, I_IOIO
    mov esi, IH_VMMCALL
    call vmcb_init
    mov edi, VMCB + 0x400
    mov ecx, 4
.rseg:
    mov word [edi], REAL_BASE >> 4
    mov word [edi + 2], 0x93
    mov dword [edi + 4], 0xffff
    mov dword [edi + 8], REAL_BASE
    add edi, 0x10
    loop .rseg
    mov word [VMCB + 0x412], 0x9b
    mov dword [VMCB + 0x558], 0x10
    mov dword [VMCB + 0x5d8], 0xfffe
.real_run:
    call run
    cmp dword [VMCB + 0x70], 0x7b
    jne .real_done
    mov al, [VMCB + 0x5f8]
    call print_char
    mov eax, [VMCB + 0x80]
    mov [VMCB + 0x578], eax
    jmp .real_run
.real_done:
    mov esi, msg_real_end
    call report

    ; 1000 round trips; every register but EAX and ESP is the host's own.
    mov ebx, g_vmmcall
    xor edx, edx
    mov esi, IH_VMMCALL
    call vmcb_init
    mov ebx, 0x11223344
    mov ecx, 1000
    mov edx, 0x55667788
    mov esi, 0x99aabbcc
    mov edi, 0xddeeff00
    mov ebp, 0x0badcafe
.trip:
    mov dword [VMCB + 0x578], g_vmmcall
    mov eax, VMCB
    vmrun
    cmp eax, VMCB
    jne .trips_bad
    loop .trip
    cmp ebx, 0x11223344
    jne .trips_bad
    cmp edx, 0x55667788
    jne .trips_bad
    cmp esi, 0x99aabbcc
    jne .trips_bad
    cmp edi, 0xddeeff00
    jne .trips_bad
    cmp ebp, 0x0badcafe
    jne .trips_bad
    cmp esp, stack_top
    jne .trips_bad
    mov esi, msg_trips_ok
    jmp .trips_end
.trips_bad:
    mov esi, msg_trips_bad
.trips_end:
    call print_str
    xor esi, esi
    jmp finish

; VMCB for a flat 32-bit ring-0 nested guest at EBX, intercepts EDX (low
; dword) and ESI (high dword, VMRUN added), the host's GDT and IDT.
vmcb_init:
    push edi
    push ecx
    push eax
    mov edi, VMCB
    mov ecx, 1024
    xor eax, eax
    rep stosd
    mov [VMCB + 0x0c], edx
    or esi, 1
    mov [VMCB + 0x10], esi
    mov dword [VMCB + 0x40], IOPM
    mov dword [VMCB + 0x48], MSRPM
    mov dword [VMCB + 0x58], 1
    mov edi, VMCB + 0x400
    mov ecx, 4
.seg:
    mov word [edi], 0x10
    mov word [edi + 2], 0xc93
    mov dword [edi + 4], 0xffffffff
    add edi, 0x10
    loop .seg
    mov word [VMCB + 0x410], 0x08
    mov word [VMCB + 0x412], 0xc9b
    sgdt [dt_tmp]
    movzx eax, word [dt_tmp]
    mov [VMCB + 0x464], eax
    mov eax, [dt_tmp + 2]
    mov [VMCB + 0x468], eax
    sidt [dt_tmp]
    movzx eax, word [dt_tmp]
    mov [VMCB + 0x484], eax
    mov eax, [dt_tmp + 2]
    mov [VMCB + 0x488], eax
    mov dword [VMCB + 0x4d0], 0x1000
    mov dword [VMCB + 0x558], 0x11
    mov dword [VMCB + 0x570], 0x2
    mov [VMCB + 0x578], ebx
    mov dword [VMCB + 0x5d8], GSTACK
    pop eax
    pop ecx
    pop edi
    ret

run:
    mov eax, VMCB
    vmrun
    ret

; ESI: the name; then the exit fields.
report:
    call print_str
    mov esi, msg_exit
    call print_str
    mov eax, [VMCB + 0x70]
    call print_hex
    mov esi, msg_info1
    call print_str
    mov eax, [VMCB + 0x78]
    call print_hex
    mov esi, msg_info2
    call print_str
    mov eax, [VMCB + 0x80]
    call print_hex
    mov esi, msg_rax
    call print_str
    mov eax, [VMCB + 0x5f8]
    call print_hex
crlf:
    push esi
    mov esi, msg_crlf
    call print_str
    pop esi
    ret

; EAX := the CRC-32 of DATA_SIZE bytes at DATA (bit by bit).
crc_fn:
    push esi
    push ecx
    push edx
    mov esi, DATA
    mov ecx, DATA_SIZE
    mov eax, 0xffffffff
.byte:
    xor al, [esi]
    inc esi
    mov edx, 8
.bit:
    shr eax, 1
    jnc .nox
    xor eax, 0xedb88320
.nox:
    dec edx
    jnz .bit
    dec ecx
    jnz .byte
    not eax
    pop edx
    pop ecx
    pop esi
    ret

%ifdef BENCH
; EAX := the time-stamp count since t0 (low 32 bits).
elapsed:
    push edx
    rdtsc
    sub eax, [t0]
    pop edx
    ret

g_cpuids:
    mov esi, BENCH_TRIPS
.next:
    xor eax, eax
    cpuid
    dec esi
    jnz .next
    vmmcall

msg_t_nested: db "BENCH nested-crc=", 0
msg_t_host: db " host-crc=", 0
msg_t_trips: db " vmmcall-trips=", 0
msg_t_cpuids: db " cpuids=", 0
align 8
t0: dq 0
%endif

; The nested guests.
g_vmmcall:
    mov eax, 0x1234
    vmmcall
g_out:
    mov dx, 0x3f8
    mov al, 'X'
    out dx, al
g_out_end:
    vmmcall
g_wrmsr:
    mov ecx, 0xc0000080
    mov eax, 0x1000
    xor edx, edx
    wrmsr
    vmmcall
g_spin:
    jmp g_spin
g_crc:
    call crc_fn
    vmmcall

bits 16
rm_start:
    mov si, rm_msg - rm_start
.next:
    lodsb
    test al, al
    jz .done
    mov dx, 0x3f8
    out dx, al
    jmp .next
.done:
    vmmcall
rm_msg:
    db "hello from real mode", 0
rm_end:
bits 32

%include "serial-print.inc"

msg_vmmcall: db "VMMCALL", 0
msg_ioio: db "IOIO", 0
msg_msr: db "MSR", 0
msg_novmrun: db "NOVMRUN", 0
msg_intr: db "INTR", 0
msg_crc_bad: db "CRC-EXIT", 0
msg_real_end: db 13, 10, "REAL-END", 0
msg_exit: db " EXIT=", 0
msg_info1: db " INFO1=", 0
msg_info2: db " INFO2=", 0
msg_rax: db " RAX=", 0
msg_want: db "IOIO-NEXT=", 0
msg_crc_start: db "CRC START", 13, 10, 0
msg_nested_crc: db "NESTED CRC=", 0
msg_host_crc: db "HOST CRC=", 0
msg_real: db "REAL: ", 0
msg_trips_ok: db "ROUNDTRIPS OK", 13, 10, 0
msg_trips_bad: db "ROUNDTRIPS BAD", 13, 10, 0
msg_crlf: db 13, 10, 0

align 8
gdt:
    dq 0
    dq 0x00cf9a000000ffff
    dq 0x00cf92000000ffff
gdt_end:
gdt_desc:
    dw gdt_end - gdt - 1
    dd gdt
dt_tmp:
    dw 0
    dd 0
pic_mask: db 0

    times 4096 db 0
stack_top:
bss_end:
