// Guest code that makes the FPU and SSE usable at ring 0 after the boot
// prologue: CR0.EM and TS clear, MP and NE set, CR4.OSFXSR and OSXMMEXCPT
// set, then FNINIT.
#pragma once

inline const char *const fpu_on_code = R"(
    mov eax, cr0
    and eax, ~0xc
    or eax, 0x22
    mov cr0, eax
    mov eax, cr4
    or eax, 0x600
    mov cr4, eax
    fninit
)";
