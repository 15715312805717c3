// The machine UUID as start-up keeps it, until start-up itself lands: the
// bytes the "-uuid" option (or an SMBIOS type 1 "uuid") set, and whether one
// was set.  fw_cfg item 0x02 and SMBIOS type 1 read them.
#pragma once

#include "util/osdep.h"
#include "util/uuid.h"

extern ZuvoUUID zuvo_uuid;
extern bool zuvo_uuid_set;
