// SVM: the intercept tests, the world switch into a nested guest (VMRUN)
// and back to its hypervisor (#VMEXIT), and the SVM instructions.  Outside
// guest mode every intercept map is 0, so the tests return.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

// Exit codes tested here.
#define SVM_EXIT_INTR 0x060
#define SVM_EXIT_IOIO 0x07b
#define SVM_EXIT_VMMCALL 0x081

// Whether the loaded intercept maps hold exit code TYPE (guest mode is not
// tested: outside it the maps are 0).
bool cpu_svm_has_intercept(CPUX86State *env, uint32_t type);
void cpu_svm_check_intercept_param(CPUX86State *env, uint32_t type, uint64_t param,
                                   uintptr_t retaddr);
[[noreturn]] void cpu_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1,
                             uintptr_t retaddr);
// The world switch back to the host after cpu_vmexit.
void do_vmexit(CPUX86State *env);

// One segment in VMCB format (selector, attributes, limit, base) at ADDR,
// through MMU_IDX: the physical index, or the nested one for a nested
// guest's memory.  Loading sign-extends the base from the virtual-address
// width.
void svm_save_seg(CPUX86State *env, int mmu_idx, hwaddr addr, const SegmentCache *sc);
void svm_load_seg(CPUX86State *env, int mmu_idx, hwaddr addr, SegmentCache *sc);
// Loads SEG_REG as a segment-register load without descriptor checks.
void svm_load_seg_cache(CPUX86State *env, int mmu_idx, hwaddr addr, int seg_reg);

void target_i386_helper_vmrun(CPUX86State *env, int aflag, int next_eip_addend);
void target_i386_helper_vmload(CPUX86State *env, int aflag);
void target_i386_helper_vmsave(CPUX86State *env, int aflag);
void target_i386_helper_stgi(CPUX86State *env);
void target_i386_helper_clgi(CPUX86State *env);
void target_i386_helper_skinit(CPUX86State *env);
void target_i386_helper_invlpga(CPUX86State *env, int aflag);

// The VMCB's event-injection words (control area): the event and its
// error code.
#define SVM_VMCB_EVENT_INJ 0x0a8
#define SVM_VMCB_EVENT_INJ_ERR 0x0ac
#define SVM_EVTINJ_VEC_MASK 0xff
#define SVM_EVTINJ_TYPE_EXEPT (3 << 8)
#define SVM_EVTINJ_TYPE_SOFT (4 << 8)
#define SVM_EVTINJ_VALID_ERR (1 << 11)
#define SVM_EVTINJ_VALID (1u << 31)

// Records an event being delivered in the VMCB while in guest mode (RM: the
// CPU is in real mode, where no error code is pushed).
void handle_even_inj(CPUX86State *env, int intno, int is_int, int error_code, int is_hw, int rm);
// The delivery of the recorded event is complete: its valid bit goes.
void svm_event_delivered(CPUX86State *env);
