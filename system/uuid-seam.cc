// The machine UUID store that start-up will own; nothing sets it here but
// the SMBIOS type 1 "uuid" option.
#include "util/osdep.h"
#include "system/uuid-seam.h"

ZuvoUUID zuvo_uuid;
bool zuvo_uuid_set;
