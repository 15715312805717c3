// Raising guest exceptions and interrupts from helpers.  Every routine here
// ends the current helper: it records what is to be delivered and leaves for
// the execution loop, which delivers it.
#pragma once

#include "target/i386/cpu.h"
#include "accel/tcg/cpu-exec.h"
#include "target/i386/tcg/helper-proto.h"

#define EXCP00_DIVZ 0
#define EXCP01_DB 1
#define EXCP02_NMI 2
#define EXCP03_INT3 3
#define EXCP04_INTO 4
#define EXCP05_BOUND 5
#define EXCP06_ILLOP 6
#define EXCP07_PREX 7
#define EXCP08_DBLE 8
#define EXCP09_XERR 9
#define EXCP0A_TSS 10
#define EXCP0B_NOSEG 11
#define EXCP0C_STACK 12
#define EXCP0D_GPF 13
#define EXCP0E_PAGE 14
#define EXCP10_COPR 16
#define EXCP11_ALGN 17
#define EXCP12_MCHK 18

// SVM exit codes used by the raising path.
#define SVM_EXIT_EXCP_BASE 0x040
#define SVM_EXIT_SWINT 0x075
#define SVM_EXIT_SHUTDOWN 0x07f

// The host return address of the calling helper.
#define GETPC() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

[[noreturn]] void raise_interrupt2(CPUX86State *env, int intno, int is_int, int error_code,
                                   int next_eip_addend, uintptr_t retaddr);
[[noreturn]] void raise_interrupt(CPUX86State *env, int intno, int next_eip_addend);
[[noreturn]] void raise_exception_err(CPUX86State *env, int exception_index, int error_code);
[[noreturn]] void raise_exception_err_ra(CPUX86State *env, int exception_index, int error_code,
                                         uintptr_t retaddr);
[[noreturn]] void raise_exception(CPUX86State *env, int exception_index);
[[noreturn]] void raise_exception_ra(CPUX86State *env, int exception_index, uintptr_t retaddr);
[[noreturn]] void target_i386_helper_raise_interrupt(CPUX86State *env, int intno,
                                                     int next_eip_addend);
[[noreturn]] void target_i386_helper_raise_exception(CPUX86State *env, int exception_index);
[[noreturn]] void target_i386_helper_icebp(CPUX86State *env);
[[noreturn]] void handle_unaligned_access(CPUX86State *env, vaddr vaddr, MMUAccessType access_type,
                                          uintptr_t retaddr);

// The nested-exception rule: the vector to deliver when INTNO arises while
// old_exception is being delivered; updates old_exception and *ERROR_CODE.
// A fault while delivering a double fault requests a guest reset and gives
// the stop code 0x10001.
int check_exception(CPUX86State *env, int intno, int *error_code, uintptr_t retaddr);

// Ends the current instruction: clears the interrupt shadow and EFLAGS.RF.
void do_end_instruction(CPUX86State *env);
