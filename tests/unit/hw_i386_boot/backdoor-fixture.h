// The backdoor port on the ISA bus with a realized CPU as the calling CPU:
// a call loads the six guest registers, runs an IN (or OUT) on port 0x5658
// and reads them back, as guest code sees it.
#pragma once

#include "util/osdep.h"
#include "hw/char/isa-fixture.h"
#include "hw/core/cpu.h"
#include "hw/i386/vmport-internal.h"
#include "system/ioport.h"
#include "target-i386/x86-cpu-fixture.h"

#include <array>
#include <gtest/gtest.h>

struct Regs {
    uint32_t eax = VMPORT_MAGIC, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0;
    bool operator==(const Regs &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Regs &r)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "eax=%08x ebx=%08x ecx=%08x edx=%08x esi=%08x edi=%08x", r.eax,
             r.ebx, r.ecx, r.edx, r.esi, r.edi);
    return os << buf;
}

class BackdoorTest : public IsaDeviceTest
{
  protected:
    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        static X86CPU *cpu_made;
        static VMPortState *port_made;
        if (!cpu_made) {
            cpu_made = x86_test_cpu("xp-p4").release();
            ISADevice *dev = isa_new(TYPE_VMPORT);
            EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
            port_made = reinterpret_cast<VMPortState *>(dev);
        }
        cpu = cpu_made;
        port = port_made;
        port_state = port;
        current_cpu = &cpu->parent_obj;
        saved_flags = port->compat_flags;
        device_cold_reset(DEVICE(port));
    }
    void TearDown() override
    {
        port->compat_flags = saved_flags;
        current_cpu = nullptr;
        IsaDeviceTest::TearDown();
    }

    void load(const Regs &r)
    {
        CPUX86State *env = &cpu->env;
        env->regs[R_EAX] = r.eax;
        env->regs[R_EBX] = r.ebx;
        env->regs[R_ECX] = r.ecx;
        env->regs[R_EDX] = r.edx;
        env->regs[R_ESI] = r.esi;
        env->regs[R_EDI] = r.edi;
    }
    Regs regs() const
    {
        const CPUX86State *env = &cpu->env;
        return {(uint32_t)env->regs[R_EAX], (uint32_t)env->regs[R_EBX], (uint32_t)env->regs[R_ECX],
                (uint32_t)env->regs[R_EDX], (uint32_t)env->regs[R_ESI], (uint32_t)env->regs[R_EDI]};
    }
    // IN EAX, DX with DX = 0x5658; the registers afterwards.
    Regs in(const Regs &r, uint32_t *result = nullptr)
    {
        load(r);
        uint32_t v = cpu_inl(VMPORT_PORT);
        if (result) {
            *result = v;
        }
        return regs();
    }

    X86CPU *cpu = nullptr;
    VMPortState *port = nullptr;
    uint32_t saved_flags = 0;
};
