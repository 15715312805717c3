// The hardware-info blob: records appended one by one, the whole blob
// published again after each through fw_cfg.
#include "util/osdep.h"
#include "hw/acpi/hardware-info.h"
#include "hw/nvram/fw_cfg.h"

#include <cstring>

namespace
{

uint8_t *blob;
size_t blobsize;

} // namespace

void hardware_info_register(HardwareInfoType type, const void *info, uint64_t infosize)
{
    FWCfgState *fw_cfg = fw_cfg_find();
    assert(fw_cfg);
    HARDWARE_INFO_HEADER hdr = {uint64_t(type), infosize};  // this host is little-endian
    size_t size = blobsize + sizeof(hdr) + size_t(infosize);
    uint8_t *grown = static_cast<uint8_t *>(g_malloc(size));
    if (blobsize) {
        memcpy(grown, blob, blobsize);
    }
    memcpy(grown + blobsize, &hdr, sizeof(hdr));
    if (infosize) {
        memcpy(grown + blobsize + sizeof(hdr), info, size_t(infosize));
    }
    // fw_cfg hands back the blob it served until now.
    g_free(fw_cfg_modify_file(fw_cfg, HARDWARE_INFO_FW_CFG_FILE, grown, size));
    blob = grown;
    blobsize = size;
}
