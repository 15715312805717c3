; The virtual-APIC option ROM.  At POST it announces its state block to the
; patcher device with a 16-bit write to port 0x7E; the device then maps the
; ROM writable, relinks it (through the fixup table) for the virtual address
; the guest kernel sees it at, and rewrites the kernel's instructions that
; touch the APIC's task-priority register into calls of the handlers below.
;
; The handlers keep the TPR in byte 0 of the CPU's 128-byte slot of the
; virtual APIC area, whose first five bytes are the record the local APIC
; mirrors: TPR, in-service class, 0, highest request, enabled.  A TPR write
; that unmasks a pending request tells the device (a 32-bit write to port
; 0x7E), which has the APIC deliver it.  An 8-bit write to 0x7E at the start
; of a handler asks the device to finish its set-up for this CPU; the device
; turns those into 2-byte NOPs once it is active.
;
; Every absolute address is followed by FIXUP, which lists it in the fixup
; table as an offset from the state block; the ROM is assembled as linked
; at offset 0.

%define MAX_CPUS    16
%define SLOT_SHIFT  7
%define VAPIC_SIZE  (MAX_CPUS << SLOT_SHIFT)

%assign nfix 0
%macro FIXUP 0
  fixup_%[nfix] equ $ - 4
  %assign nfix nfix + 1
%endmacro

        bits 16
        org 0
        db 0x55, 0xaa
        db 0                    ; size in 512-byte blocks (signrom.py)
        jmp init
        times 0x18 - ($ - $$) db 0
        dw 0                    ; no PCI data structure
        dw 0                    ; no PnP header: nothing to boot

; Runs at POST.  The device takes the state block's address from where this
; OUT executes (rounded down to 512 bytes) plus the value written.
init:
        push ax
        mov ax, state_block
        out 0x7e, ax
        pop ax
        retf

        align 16
state_block:
        db "kvm aPiC"
        dd state_block
        FIXUP
        dd fixup_table
        FIXUP
        dd fixup_table_end
        FIXUP
        dd vapic_area
        FIXUP
        dd VAPIC_SIZE
        dd 0                    ; vcpu_shift: the device writes 7
        dd 0                    ; real_tpr_addr: the device writes it
up_handlers:
        dd up_set_tpr
        FIXUP
        dd up_set_tpr_eax
        FIXUP
%assign r 0
%rep 8
        dd up_get_tpr_%[r]
        FIXUP
  %assign r r + 1
%endrep
        dd up_get_tpr_stack
        FIXUP
mp_handlers:
        dd mp_set_tpr
        FIXUP
        dd mp_set_tpr_eax
        FIXUP
%assign r 0
%rep 8
        dd mp_get_tpr_%[r]
        FIXUP
  %assign r r + 1
%endrep
        dd mp_get_tpr_stack
        FIXUP
state_block_end:

        bits 32

; ECX = this CPU's slot (one-CPU form): the first slot.
%macro UP_SLOT 0
        mov ecx, vapic_area
        FIXUP
%endmacro
; ECX = this CPU's slot: the processor number is byte 0x51 of the
; processor control region at FS:0.
%macro MP_SLOT 0
        movzx ecx, byte [fs:0x51]
        shl ecx, SLOT_SHIFT
        add ecx, vapic_area
        FIXUP
%endmacro

; set_tpr_common: TPR byte of slot ECX = AL; when the highest request is now
; above both the TPR and the in-service class, the device delivers it.
; Preserves every register but EAX and the flags.
set_tpr_common:
        mov [ecx], al
        and al, 0xf0
        mov ah, [ecx + 1]
        cmp al, ah
        jae .max
        mov al, ah
.max:
        mov ah, [ecx + 3]
        and ah, 0xf0
        cmp ah, al
        jbe .done
        mov eax, 1              ; the device's "poll the APIC" request
        nop
        out 0x7e, eax
.done:
        ret

; ---- one-CPU handlers ----

; get_tpr for register R: R = TPR, nothing else changes.
%macro UP_GET_TPR 2             ; index, register
up_get_tpr_%1:
        out 0x7e, al
  %ifidn %2, esp
        ret                     ; a TPR read into ESP is left alone
  %else
        movzx %2, byte [vapic_area]
        FIXUP
        ret
  %endif
%endmacro
        UP_GET_TPR 0, eax
        UP_GET_TPR 1, ecx
        UP_GET_TPR 2, edx
        UP_GET_TPR 3, ebx
        UP_GET_TPR 4, esp
        UP_GET_TPR 5, ebp
        UP_GET_TPR 6, esi
        UP_GET_TPR 7, edi

; After "push eax": the pushed slot becomes the TPR.
up_get_tpr_stack:
        out 0x7e, al
        push eax
        movzx eax, byte [vapic_area]
        FIXUP
        mov [esp + 8], eax
        pop eax
        ret

; After "push value": TPR = value, which the handler pops.
up_set_tpr:
        push eax
        push ecx
        pushfd
        out 0x7e, al            ; at +3
        mov eax, [esp + 16]
        UP_SLOT
        call set_tpr_common
        popfd
        pop ecx
        pop eax
        ret 4

up_set_tpr_eax:
        push eax
        push ecx
        pushfd
        UP_SLOT
        call set_tpr_common
        popfd
        pop ecx
        pop eax
        ret

; ---- handlers for more than one CPU ----

%macro MP_GET_TPR 2             ; index, register
mp_get_tpr_%1:
        push ecx
        pushfd
        out 0x7e, al            ; at +2
  %ifidn %2, esp
        popfd
        pop ecx
        ret
  %else
        MP_SLOT
        movzx ecx, byte [ecx]
        popfd
    %ifidn %2, ecx
        lea esp, [esp + 4]      ; drop the saved ECX without touching the flags
    %else
        mov %2, ecx
        pop ecx
    %endif
        ret
  %endif
%endmacro
        MP_GET_TPR 0, eax
        MP_GET_TPR 1, ecx
        MP_GET_TPR 2, edx
        MP_GET_TPR 3, ebx
        MP_GET_TPR 4, esp
        MP_GET_TPR 5, ebp
        MP_GET_TPR 6, esi
        MP_GET_TPR 7, edi

mp_get_tpr_stack:
        push ecx
        pushfd
        MP_SLOT
        movzx ecx, byte [ecx]
        mov [esp + 12], ecx
        popfd
        pop ecx
        ret

mp_set_tpr:
        push eax
        push ecx
        push edx
        pushfd
        xor ecx, ecx
        out 0x7e, al            ; at +6
        mov eax, [esp + 20]
        MP_SLOT
        call set_tpr_common
        popfd
        pop edx
        pop ecx
        pop eax
        ret 4

mp_set_tpr_eax:
        push eax
        push ecx
        pushfd
        MP_SLOT
        call set_tpr_common
        popfd
        pop ecx
        pop eax
        ret

        align 4
fixup_table:
%assign i 0
%rep nfix
        dd fixup_%[i] - state_block
  %assign i i + 1
%endrep
fixup_table_end:

        align 128
vapic_area:
        times VAPIC_SIZE db 0
