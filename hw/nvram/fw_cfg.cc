// The firmware configuration device.
#include "util/osdep.h"
#include "hw/nvram/fw_cfg.h"

// The machine's single device; null until one is created.
static FWCfgState *fw_cfg_singleton;

FWCfgState *fw_cfg_find(void)
{
    return fw_cfg_singleton;
}

bool fw_cfg_dma_enabled(void *opaque)
{
    return static_cast<FWCfgState *>(opaque)->dma_enabled;
}
