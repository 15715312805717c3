// What the backdoor port's command table and the GuestRPC channels share.
#pragma once

#include "hw/i386/vmport.h"
#include "target/i386/cpu.h"

// The realized port, or null.
extern VMPortState *port_state;

// The calling CPU's state, or null when the access comes from no CPU.
CPUX86State *vmport_cpu_env(void);

// GuestRPC (command 30) and its runtime reset.
uint32_t vmport_cmd_message(void *opaque, uint32_t addr);
void vmport_guestrpc_reset_runtime(VMPortState *s);
// Frees the guest-set "guestinfo." table (device finalize).
void vmport_guestinfo_free(VMPortState *s);
// DST gets PREFIX and MSG with control bytes escaped (the debug lines).
void vmport_guestrpc_format_line(GString *dst, const char *prefix, const uint8_t *msg, size_t len);
