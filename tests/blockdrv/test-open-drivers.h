// Drivers for open tests.  "test-mem" is a protocol over named in-memory
// files, recording every open, read and close; "file" is the same store
// under host file names.  "testfmt" is a format whose 512-byte header
// starts with "TESTFMT\0", then names a backing format (16 bytes) and a
// backing file (the rest, NUL-terminated); it can create images with data
// and keeps internal snapshots in a table per image file.
#pragma once

#include "block/block.h"

#include <map>
#include <string>
#include <vector>

extern BlockDriver bdrv_test_mem;
extern BlockDriver bdrv_test_hostfile;
extern BlockDriver bdrv_testfmt;

#define TESTFMT_MAGIC "TESTFMT"
#define TESTFMT_HEADER_SIZE 512
#define TESTFMT_BACKING_FMT_OFFSET 8
#define TESTFMT_BACKING_OFFSET 24
// Created images: the virtual size (64-bit little-endian) at the end of the
// header, an allocation bitmap after it and the data after that.
#define TESTFMT_SIZE_OFFSET 504

// The in-memory files by name.
std::map<std::string, std::vector<uint8_t>> &test_mem_files();
// The file whose nodes refuse to be reopened (empty: none).
std::string &test_mem_refused_reopen();
// A "testfmt" image naming BACKING (and BACKING_FMT when not empty).
std::vector<uint8_t> testfmt_image(const std::string &backing, const std::string &backing_fmt = "",
                                   size_t size = 4096);
// Zoned mode: images opened while this is not 0 are host-managed zoned
// devices with zones of this many bytes (all sequential-write-required,
// empty at open, their write pointers kept in memory).
uint64_t &testfmt_zone_size();
// Forgets the snapshot tables of every "testfmt" image.
void testfmt_snapshots_clear();
// Registers the three drivers into an emptied registry.
void test_open_drivers_register();
