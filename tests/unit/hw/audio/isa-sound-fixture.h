// Set-up of the ISA sound tests: the ISA fixture's bus and fake-clock
// virtual clock with the machine running, the DMA controller pair, guest
// RAM reachable by ISA DMA, and one audio back end of the null driver that
// consumes at its nominal rate as the virtual clock moves.
#pragma once

#include "util/osdep.h"
#include "audio/audio.h"
#include "hw/char/isa-fixture.h"
#include "hw/dma/i8257.h"
#include "system/runstate.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"

#include <string>

class IsaSoundTest : public IsaDeviceTest
{
  protected:
    static constexpr hwaddr kRam = 0x200000;
    static constexpr uint64_t kRamSize = 0x100000;
    static constexpr const char *kAudiodev = "isa-snd";

    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        if (!isabus->irqs_in) {
            // The bus came from a test that needed no lines.
            isa_bus_register_input_irqs(isabus,
                                        zuvo_allocate_irqs(isa_record_line, nullptr, ISA_NUM_IRQS));
        }
        static bool once;
        if (!once) {
            once = true;
            add_ram(kRam, kRamSize, "isa-sound-ram");
            i8257_dma_init(object_get_root(), isabus, false);
            runstate_init();
            runstate_set(RUN_STATE_RUNNING);
            vm_state_notify(true, RUN_STATE_RUNNING);
            Visitor *v = zobject_input_visitor_new_str("none,id=isa-snd", "driver", &error_abort);
            Audiodev *d = nullptr;
            visit_type_Audiodev(v, nullptr, &d, &error_abort);
            visit_free(v);
            EXPECT_TRUE(audio_validate_opts(d, &error_abort));
            EXPECT_TRUE(audio_init(d, &error_abort));
        }
    }
    // Moves the virtual clock by NS in steps of the engine's 10 ms period,
    // letting the DMA controller run after each.
    void play(int64_t ns)
    {
        for (int64_t done = 0; done < ns; done += 10 * SCALE_MS) {
            advance(std::min<int64_t>(10 * SCALE_MS, ns - done));
            dma_passes();
        }
    }
    // The DMA controllers' idle passes (they rearm while a request is held).
    void dma_passes()
    {
        for (int i = 0; i < 3; i++) {
            aio_poll(ctx, false);
        }
    }
};
