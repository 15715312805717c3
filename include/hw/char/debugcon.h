// "isa-debugcon": a one-byte port whose writes go to a character device.
#pragma once

#define TYPE_ISA_DEBUGCON_DEVICE "isa-debugcon"
