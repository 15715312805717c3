// "isa-debug-exit": a port whose writes end the program.
#pragma once

#define TYPE_ISA_DEBUG_EXIT_DEVICE "isa-debug-exit"
