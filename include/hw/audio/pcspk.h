// The PC speaker's control register at port 0x61: it drives the gate of
// channel 2 of the interval timer and reads back that channel's output.
#pragma once

#define TYPE_PC_SPEAKER "isa-pcspk"
