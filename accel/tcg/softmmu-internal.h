// What the software MMU's helpers share: the host return address of a
// helper called from generated code.
#pragma once

#include "util/osdep.h"

#define MMU_GETPC() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))
