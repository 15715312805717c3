// The kind tables that device-state descriptions name, until migration's
// codecs exist: each carries its kind name only.  Nothing saves or loads
// device state yet, so no codec is ever looked up through them.
#include "util/osdep.h"
#include "migration/vmstate.h"

const VMStateInfo vmstate_info_bool = {.name = "bool"};
const VMStateInfo vmstate_info_uint8 = {.name = "uint8"};
const VMStateInfo vmstate_info_uint16 = {.name = "uint16"};
const VMStateInfo vmstate_info_int32 = {.name = "int32"};
const VMStateInfo vmstate_info_uint32 = {.name = "uint32"};
const VMStateInfo vmstate_info_uint64 = {.name = "uint64"};
const VMStateInfo vmstate_info_buffer = {.name = "buffer"};
const VMStateInfo vmstate_info_int16 = {.name = "int16"};
const VMStateInfo vmstate_info_int64 = {.name = "int64"};
const VMStateInfo vmstate_info_unused_buffer = {.name = "unused_buffer"};
const VMStateInfo vmstate_info_timer = {.name = "timer"};
