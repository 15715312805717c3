// Stub tables for every row of the driver registry: names and protocol
// names as the real drivers have them, and probes that recognise test
// magic bytes ("STUBFMT:<format>" at offset 0) with the real drivers'
// scores.  They test walk order, ties and listing; nothing opens with them.
#pragma once

#include "block/block_int.h"

#include <cstddef>

constexpr size_t test_stub_driver_count = 33;
// The tables in registry order.
BlockDriver *test_stub_drivers();
// A 512-byte header that FORMAT's stub probe recognises.
void test_stub_magic(uint8_t *buf, const char *format);
