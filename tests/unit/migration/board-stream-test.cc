// The whole board's device state on one stream, in this process: the
// default PC board is built as start-up builds it and brought to a known
// state, its device state is saved into memory, the machine is reset and
// loaded, and a second save must equal the first byte for byte.  The
// saved stream is then checked by the independent decoder, and loaded
// again mutated: cut at every record boundary, with bytes flipped inside
// the device sections and with every section version raised, each load
// ending in success or a clean error.  A board can be built once per
// process, so everything runs in one child.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/i386/pc.h"
#include "migration/global_state.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "migration/stream-mutate.h"
#include "migration/stream-util.h"
#include "system/bzl.h"
#include "system/ioport.h"
#include "system/memory-access.h"
#include "system/runstate.h"
#include "target/i386/cpu.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/main-loop.h"

#include "migration/board-build.h"
#include "migration/board-known-state.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace board_state;

Bytes save_board()
{
    // As a snapshot or migration does before its save.
    global_state_store();
    return zuvo_test_save_bytes([](ZUVOFile *f) {
        SaveVMOptions opts;
        Error *err = nullptr;
        if (!zuvo_savevm_state_header(f, &opts, &err) || zuvo_savevm_state_do_setup(f, &err) < 0 ||
            !zuvo_savevm_state_complete_precopy(f, &err)) {
            fail(std::string("save failed: ") + error_get_pretty(err));
        }
        zuvo_savevm_state_cleanup();
    });
}

// 0 or the load's result; the error text in *TEXT.
int load_board(const Bytes &bytes, std::string *text)
{
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    MigrationIncomingState *mis = migration_incoming_get_current();
    int ret = zuvo_loadvm_state(f, &err);
    zuvo_loadvm_state_cleanup(mis);
    zuvo_fclose(f);
    *text = err ? error_get_pretty(err) : "";
    error_free(err);
    if ((ret < 0) != !text->empty()) {
        fail("load result " + std::to_string(ret) + " with error '" + *text + "'");
    }
    migrate_error_free(migrate_get_current());
    return ret;
}

uint32_t be32_at(const Bytes &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// One FULL record of the stream: where it starts, where its version word
// and its body are, and where it ends (after the footer).
struct Record {
    size_t start, version, body, end;
    std::string name;
};

// The records, found by their footers: 0x7E and the record's own section
// id, followed by the next record's type or the end byte.
std::vector<Record> split_records(const Bytes &s, size_t first)
{
    std::vector<Record> out;
    size_t at = first;
    auto footer_at = [&](size_t from, uint32_t id) {
        size_t p = from;
        for (; p + 5 < s.size(); p++) {
            if (s[p] == 0x7E && be32_at(s, p + 1) == id && s[p + 5] <= 0x04) {
                return p;
            }
        }
        fail("no footer for section " + std::to_string(id));
    };
    // Live sections (RAM) come as START, PART and END records: skipped.
    auto skip_live = [&] {
        while (at < s.size() && (s[at] == 0x01 || s[at] == 0x02 || s[at] == 0x03)) {
            uint32_t id = be32_at(s, at + 1);
            size_t body = at + 5;
            if (s[at] == 0x01) {
                body += 1 + s[at + 5] + 8;
            }
            at = footer_at(body, id) + 5;
        }
    };
    skip_live();
    while (at < s.size() && s[at] == 0x04) {
        Record r;
        r.start = at;
        uint32_t id = be32_at(s, at + 1);
        size_t len = s[at + 5];
        r.name.assign(s.begin() + (ssize_t)at + 6, s.begin() + (ssize_t)(at + 6 + len));
        r.version = at + 6 + len + 4;
        r.body = r.version + 4;
        size_t p = r.body;
        for (; p + 5 < s.size(); p++) {
            if (s[p] == 0x7E && be32_at(s, p + 1) == id && (s[p + 5] == 0x04 || s[p + 5] == 0x00)) {
                break;
            }
        }
        if (p + 5 >= s.size()) {
            fail("no footer after record " + r.name);
        }
        r.end = p + 5;
        out.push_back(r);
        at = r.end;
        skip_live();
    }
    if (at >= s.size() || s[at] != 0x00) {
        fail("records do not end with the end byte");
    }
    return out;
}

void round_trip_and_mutations()
{
    // 16 MiB keeps the stream (and its thousands of mutated copies) small.
    build_board(16 << 20);
    bring_to_known_state();
    const Bytes first = save_board();
    CPUX86State *env = board_cpu();

    zuvo_system_reset(SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET);
    if (env->regs[R_EAX] == 0x12345678) {
        fail("the reset left the CPU as it was");
    }
    if (save_board() == first) {
        fail("the reset left the device state as it was");
    }
    std::string text;
    if (load_board(first, &text) != 0) {
        fail("load failed: " + text);
    }
    if (env->regs[R_EAX] != 0x12345678 || env->eip != 0x7c3e || env->fpstt != 6) {
        fail("the CPU state did not come back");
    }
    // The functions' PCI state travels with them.
    for (const PciByte &b : chipset_bytes()) {
        if (pci_config_read(b.devfn, b.reg) != b.value) {
            fail("PCI config byte " + std::to_string(b.reg) + " of function " +
                 std::to_string(b.devfn) + " did not come back");
        }
    }
    const Bytes second = save_board();
    if (second != first) {
        size_t at = 0;
        while (at < first.size() && at < second.size() && first[at] == second[at]) {
            at++;
        }
        fail("the second save differs at byte " + std::to_string(at) + " of " +
             std::to_string(first.size()));
    }

    // The independent decoder reads the same stream, and refuses it with
    // one byte gone from the last device body.
    const size_t config_end = 8 + 1 + 4 + be32_at(first, 9);
    std::vector<Record> records = split_records(first, config_end);
    Bytes short_body = first;
    short_body.erase(short_body.begin() + (ssize_t)records.back().body);
    for (const auto &[bytes, want] : {std::pair<const Bytes *, int>{&first, 0}, {&short_body, 1}}) {
        char path[] = "/tmp/board-stream-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0 || write(fd, bytes->data(), bytes->size()) != (ssize_t)bytes->size()) {
            fail("cannot write the stream file");
        }
        close(fd);
        std::string cmd = std::string("/usr/bin/python3 " ZUVO_SOURCE_DIR
                                      "/tests/functional/migration_stream.py ") +
                          path + " >&2";
        int status = system(cmd.c_str());
        unlink(path);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != want) {
            fail("the decoder's status is " + std::to_string(status) + ", expected " +
                 std::to_string(want));
        }
    }

    // Mutations: each load ends in success or a clean error.
    if (records.size() < 20) {
        fail("only " + std::to_string(records.size()) + " records");
    }
    std::vector<Bytes> cases;
    for (const Record &r : records) {
        cases.emplace_back(first.begin(), first.begin() + (ssize_t)r.start);
        cases.emplace_back(first.begin(), first.begin() + (ssize_t)r.end);
        Bytes newer = first;
        uint32_t v = be32_at(first, r.version) + 1;
        for (int i = 0; i < 4; i++) {
            newer[r.version + i] = (uint8_t)(v >> (24 - 8 * i));
        }
        cases.push_back(newer);
    }
    // Cut or raised, no stream may load.
    testing::internal::CaptureStderr();
    for (const Bytes &b : cases) {
        if (load_board(b, &text) == 0) {
            testing::internal::GetCapturedStderr();
            fail("a cut or newer stream of " + std::to_string(b.size()) + " bytes loaded");
        }
    }
    std::vector<std::pair<size_t, size_t>> bodies;
    for (const Record &r : records) {
        bodies.push_back({r.body, r.end - 5});
    }
    // Flipped, a stream may load (a value the device takes) or fail, but
    // never bring the process down.
    size_t loaded = 0;
    for (const Bytes &b : zuvo_test_flips_within(first, bodies, 2000, 20261228)) {
        loaded += load_board(b, &text) == 0;
    }
    testing::internal::GetCapturedStderr();
    fprintf(stderr, "%zu records, %zu cut or raised streams refused, %zu of 2000 flips loaded\n",
            records.size(), cases.size(), loaded);
    exit(0);
}

} // namespace

TEST(BoardStreamDeathTest, RoundTripDecoderAndMutations)
{
    EXPECT_EXIT(round_trip_and_mutations(), testing::ExitedWithCode(0), "");
}
