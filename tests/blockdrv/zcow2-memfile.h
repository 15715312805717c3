// An in-memory protocol for the zcow2 tests: named files that serve reads,
// writes, zero writes, flushes and offloaded copies between them, log every operation with its bytes, and
// fail a chosen operation with a chosen errno.  "zcow2-mem:NAME" opens one;
// the driver is also registered as "file" for names without a protocol.
#pragma once

#include "block/block.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct Zcow2MemOp {
    std::string kind; // "read", "write", "zero", "discard", "flush", "truncate", "copy"
    std::string name;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    std::vector<uint8_t> data; // what a write stored
    int ret = 0;
};

// A failure to come: the COUNTDOWN-th operation of KIND (any kind when
// empty) on NAME (any file when empty) fails with -ERR.
struct Zcow2MemFailure {
    std::string kind;
    std::string name;
    int countdown = 1;
    int err = EIO;
};

struct Zcow2MemStore {
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<Zcow2MemOp> ops;
    std::vector<Zcow2MemFailure> failures;
    // Debugging events reported to the files' nodes, by number: a plain
    // array, so that counting costs the request paths next to nothing.
    struct Events {
        std::array<int, 128> counts{};
        int &operator[](int event)
        {
            // Unknown numbers share the last slot.
            return counts[(size_t)event < counts.size() - 1 ? (size_t)event : counts.size() - 1];
        }
        void clear() { counts.fill(0); }
    } events;
    // When set, every read and write first yields to the main loop once, so
    // that concurrent requests interleave at their I/O.
    bool yield_io = false;
    // When set, called in the requesting coroutine as a debugging event is
    // reported, before the request goes on: a test starts other requests at
    // that exact point of the driver.
    std::function<void(int event)> on_event;
    void reset()
    {
        files.clear();
        ops.clear();
        failures.clear();
        events.clear();
        yield_io = false;
        on_event = nullptr;
    }
    // The operations of KIND since the log was last cleared, as
    // "kind name offset+bytes" (flushes as "flush name").
    std::vector<std::string> log(const char *kind = nullptr) const;
};

Zcow2MemStore &zcow2_mem();

extern BlockDriver bdrv_zcow2_mem;
// "zcow2-host:PATH": a host file, read and written in place, whose
// allocated size is what the host file system has stored for it; its
// debugging events are counted with the in-memory files'.
extern BlockDriver bdrv_zcow2_host;
extern BlockDriver bdrv_zcow2_mem_file;

// Registers the drivers into the registry as it is.
void zcow2_mem_register();
