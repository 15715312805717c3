// What a snapshot of the default PC board in a known state writes into its
// VM-state area, byte for byte, and the JSON description at the end of it,
// against fixtures kept beside this test (golden/): the stream's writers
// may get faster, never different.  The board has 16 MiB of RAM, so the
// stream (gzip-compressed in the fixture) stays small; its ROM blocks hold
// Debian's SeaBIOS, so a new version of that package means new fixtures.
// The clock starts at a fixed date on the virtual clock.  With
// ZUVO_WRITE_GOLDEN=DIR set the child writes the two files into DIR
// instead.  A board can be built once per process, so it runs in a child.
#include "util/osdep.h"
#include "io/channel-buffer.h"
#include "migration/global_state.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "migration/snapshot.h"
#include "migration/zuvo-file.h"
#include "system/rtc.h"
#include "util/error.h"
#include "util/option.h"

#include "migration/board-build.h"
#include "migration/board-known-state.h"
#include "migration/stream-util.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

using namespace board_state;

namespace
{

ZuvoOptsList rtc_fixed_opts = {
    .name = "rtc-golden",
    .head = ZTAILQ_HEAD_INITIALIZER(rtc_fixed_opts.head),
    .desc = {{}},
};

const std::string golden_dir = ZUVO_SOURCE_DIR "/tests/unit/migration/golden/";

// The standard output of CMD.
Bytes command_output(const std::string &cmd)
{
    Bytes out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        fail("cannot run " + cmd);
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    if (pclose(p) != 0) {
        fail(cmd + " failed");
    }
    return out;
}

void write_file(const std::string &path, const Bytes &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fail("cannot write " + path);
    }
}

// The JSON description that ends a stream: its record type, a 32-bit
// big-endian length and the text, which is the stream's last bytes.
std::string description_of(const Bytes &s)
{
    for (size_t at = s.size(); at-- > 5;) {
        if (s[at - 5] != ZUVO_VM_VMDESCRIPTION) {
            continue;
        }
        size_t len = (size_t)s[at - 4] << 24 | (size_t)s[at - 3] << 16 | (size_t)s[at - 2] << 8 |
                     s[at - 1];
        if (at + len == s.size() && len && s[at] == '{') {
            return std::string(s.begin() + (ssize_t)at, s.end());
        }
    }
    fail("the stream ends in no JSON description");
}

void compare_with_golden()
{
    // The clock's date from a fixed start on the virtual clock, which
    // stands still here: the real time would change the clock's registers.
    ZuvoOpts *rtc = zuvo_opts_parse_noisily(&rtc_fixed_opts,
                                            "base=2006-06-17T16:01:21,clock=vm", false);
    configure_rtc(rtc);
    zuvo_opts_del(rtc);
    build_board(16 << 20);
    if (!migration_object_exists()) {
        migration_object_init();
    }
    bring_to_known_state();
    global_state_store();
    // As a snapshot writes its VM-state area.
    const Bytes stream = zuvo_test_save_bytes([](ZUVOFile *f) {
        Error *err = nullptr;
        if (!zuvo_savevm_state_all(f, &err)) {
            fail(std::string("save failed: ") + error_get_pretty(err));
        }
    });
    const std::string description = description_of(stream);

    if (const char *dir = getenv("ZUVO_WRITE_GOLDEN")) {
        std::string raw = std::string(dir) + "/board-vmstate.bin";
        write_file(raw, stream);
        command_output("gzip -9nf " + raw);
        write_file(std::string(dir) + "/board-description.json",
                   Bytes(description.begin(), description.end()));
        exit(0);
    }
    const Bytes want = command_output("gzip -dc " + golden_dir + "board-vmstate.bin.gz");
    if (stream != want) {
        size_t at = 0;
        while (at < stream.size() && at < want.size() && stream[at] == want[at]) {
            at++;
        }
        fail("the VM-state area differs from the fixture at byte " + std::to_string(at) + " (" +
             std::to_string(stream.size()) + " bytes, the fixture " + std::to_string(want.size()) +
             ")");
    }
    const Bytes want_text = command_output("cat " + golden_dir + "board-description.json");
    if (description != std::string(want_text.begin(), want_text.end())) {
        fail("the JSON description differs from the fixture");
    }
    exit(0);
}

} // namespace

TEST(GoldenStateDeathTest, SnapshotAreaAndDescriptionAsTheFixtures)
{
    EXPECT_EXIT(compare_with_golden(), testing::ExitedWithCode(0), "");
}
