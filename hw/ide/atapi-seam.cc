// The ATAPI packet layer of the IDE CD-ROM is not in this build.  Its
// entry points exist so the PIO machinery can name them as end functions;
// a packet that reaches them is refused as an aborted ATA command, and the
// DMA restart (which only a packet transfer can arm) is a programming error.
#include "util/osdep.h"
#include "hw/ide/ide-internal.h"
#include "util/error-report.h"

void ide_atapi_cmd(IDEState *s)
{
    ide_abort_command(s);
    ide_bus_set_irq(s->bus);
}

void ide_atapi_cmd_reply_end(IDEState *s)
{
    ide_transfer_stop(s);
}

void ide_atapi_io_error(IDEState *s, int)
{
    ide_abort_command(s);
    ide_bus_set_irq(s->bus);
}

void ide_atapi_dma_restart(IDEState *)
{
    error_report("ATAPI DMA restart without the packet layer");
    abort();
}
