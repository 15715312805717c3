// The UART's transmit path as a guest console driver drives it: a byte to
// THR whenever LSR shows THR empty, each going straight into a file back
// end, with the FIFOs off and on.  Reports bytes per second.
#include "util/osdep.h"
#include "hw/char/serial-isa.h"
#include "device-setup.h"
#include "hw/core/zdev-properties.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/ioport.h"
#include "system/memory-access.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

namespace
{
// Both benchmarks go through transmit, which first calls setup to build a machine with one ISA
// serial port wired to a file in a fresh temporary directory. The first call does the building and
// later ones return at once, so the runs share one device and one output file and differ only in
// the FIFO control byte. tmpdir is filled in by setup and read again by cleanup at exit.
char *tmpdir;

void cleanup()
{
    if (tmpdir) {
        // The file goes first because rmdir removes only an empty directory.
        g_autofree char *path = g_build_filename(tmpdir, "com1.out", nullptr);
        unlink(path);
        rmdir(tmpdir);
    }
}

void setup()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    bench_device_machine_init();
    zuvo_init_main_loop(&error_abort);
    isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    isa_bus_register_input_irqs(isabus, zuvo_allocate_irqs([](void *, int, int) {}, nullptr, 16));

    tmpdir = g_dir_make_tmp("zuvo-bench-serial-XXXXXX", nullptr);
    atexit(cleanup);
    zuvo_add_opts(&zuvo_chardev_opts);
    g_autofree char *spec = g_strdup_printf("file,id=com1,path=%s/com1.out", tmpdir);
    ZuvoOpts *opts = zuvo_opts_parse(&zuvo_chardev_opts, spec, true, &error_abort);
    // The back end has to exist before the device's chardev property names com1 below.
    zuvo_chr_new_from_opts(opts, nullptr, &error_abort);
    zuvo_opts_del(opts);

    ISADevice *dev = isa_new(TYPE_ISA_SERIAL);
    zdev_prop_set_string(DEVICE(dev), "chardev", "com1");
    isa_realize_and_unref(dev, isabus, &error_abort);
}

void transmit(benchmark::State &state, uint8_t fcr)
{
    setup();
    // Offset 2 from the 0x3f8 base is the FIFO control register; offset 5, polled below, is LSR.
    cpu_outb(0x3fa, fcr);
    uint8_t byte = 0;
    for (auto _ : state) {
        while (!(cpu_inb(0x3fd) & UART_LSR_THRE)) {
        }
        cpu_outb(0x3f8, byte++);
    }
    state.SetBytesProcessed(state.iterations());
}

void BM_SerialTransmitToFile(benchmark::State &state)
{
    transmit(state, 0x00);
}
BENCHMARK(BM_SerialTransmitToFile);

void BM_SerialTransmitToFileWithFifo(benchmark::State &state)
{
    // Bit 0 enables the FIFOs, bits 1 and 2 clear the receive and transmit ones.
    transmit(state, 0x07);
}
BENCHMARK(BM_SerialTransmitToFileWithFifo);
} // namespace
