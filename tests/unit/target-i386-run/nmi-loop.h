// A guest loop run while NMIs are sent from another thread: the program
// sets the word at 0x814 to 1 once its handler is in place and its loop is
// about to start, and halts with interrupts off when it is done.
#pragma once

#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/region.h"
#include "tcg/tcg.h"

// The most globals any self loop's block keeps in host registers.
inline int most_loop_pinned()
{
    int most = 0;
    tcg_tb_foreach(
        [](gpointer, gpointer value, gpointer data) -> gboolean {
            const auto *tb = static_cast<const TranslationBlock *>(value);
            int &m = *static_cast<int *>(data);
            m = tb->loop_jump >= 0 && tb->loop_pinned > m ? tb->loop_pinned : m;
            return FALSE;
        },
        &most);
    return most;
}

// Where the loop's program halts, and the handler's start: an NMI taken at
// loop_head counts at 0x804, any other goes to .other.
inline const std::string nmi_loop_end = R"(
.halt:
    hlt
    jmp .halt
nmi_handler:
    pushad
    cmp dword [esp + 32], loop_head
    jne .other
    inc dword [0x804]
)";
// The handler's end: .bad counts a broken invariant at 0x800, .other an
// NMI taken outside the loop at 0x808.
inline const std::string nmi_handler_tail = R"(
.bad:
    inc dword [0x800]
    jmp .done
.other:
    inc dword [0x808]
.done:
    popad
    iretd
)";

class X86NmiLoopTest : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
    // Called on the I-th turn of the driver while the loop runs, after its
    // NMI was sent.
    virtual void while_running(int) {}
    // Runs PROGRAM in one shape, sending NMIs until the guest halts;
    // returns how many were sent.
    int run_with_nmis(bool reference, const std::string &program)
    {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + program);
        bool halted;
        int sent = run_sending_nmis(0x814, &halted, [&](int i) { while_running(i); });
        EXPECT_TRUE(halted) << (reference ? "reference shape" : "faster shape");
        return sent;
    }
};
