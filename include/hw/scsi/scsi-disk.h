// The request of the SCSI disk models ("scsi-hd", "scsi-cd"): both the
// emulated-command and the data-path kinds carry these fields after the
// bus's request.
#pragma once

#include "hw/scsi/scsi.h"
#include "block/accounting.h"
#include "util/iov.h"

#define TYPE_SCSI_DISK_BASE "scsi-disk-base"
#define TYPE_SCSI_HD "scsi-hd"
#define TYPE_SCSI_CD "scsi-cd"

typedef struct SCSIDiskReq {
    SCSIRequest req;
    // Both sector and sector_count are in 512-byte units.
    uint64_t sector = 0;
    uint32_t sector_count = 0;
    // Size of the buffer behind iov.
    uint32_t buflen = 0;
    bool started = false;
    bool need_fua = false;
    struct iovec iov = {};
    ZUVOIOVector qiov = {};
    BlockAcctCookie acct = {};
} SCSIDiskReq;
static_assert(std::is_standard_layout_v<SCSIDiskReq>);
