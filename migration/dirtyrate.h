// The dirty-rate measurement's page hash, shared with its tests.
#pragma once

#include <cstdint>

// The low 32 bits of the 64-bit xxHash (seed 1) of one target page.
uint32_t dirtyrate_page_hash(const uint8_t *page);
