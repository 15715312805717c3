// Stub driver tables for the registry's tests.
#include "util/osdep.h"
#include "test-stub-drivers.h"
#include "block/block-drivers.h"
#include "util/cutils.h"

#include <array>
#include <cstring>
#include <utility>

namespace
{

// Builds one driver table per entry of rows and hands all of them out as a single static array. A
// probe callback gets no pointer to its driver, so make gives each table its own instance of
// content_probe, which finds its row through the template index. test_stub_magic writes the header
// that those probes look for, and magic_prefix keeps the two sides in step.
enum class Probe { none, content, always, dmg_name, device };

struct StubRow {
    const char *format_name;
    const char *protocol_name;
    Probe probe;
    int score;
    bool is_filter;
};

// The position in this list is the index that make and content_probe use. With fewer rows than
// test_stub_driver_count, the last entries would have null names.
constexpr StubRow rows[test_stub_driver_count] = {
    {"blkreplay", nullptr, Probe::none, 0, true},
    {"blkdebug", "blkdebug", Probe::none, 0, true},
    {"blklogwrites", nullptr, Probe::none, 0, true},
    {"blkverify", "blkverify", Probe::none, 0, true},
    {"copy-before-write", nullptr, Probe::none, 0, true},
    {"copy-on-read", nullptr, Probe::none, 0, true},
    {"luks", nullptr, Probe::content, 100, false},
    {"compress", nullptr, Probe::none, 0, true},
    {"nbd", "nbd+unix", Probe::none, 0, false},
    {"nbd", "nbd+tcp", Probe::none, 0, false},
    {"nbd", "nbd", Probe::none, 0, false},
    {"null-aio", "null-aio", Probe::none, 0, false},
    {"null-co", "null-co", Probe::none, 0, false},
    {"preallocate", nullptr, Probe::none, 0, true},
    {"zcow2", nullptr, Probe::content, 100, false},
    {"quorum", nullptr, Probe::none, 0, false},
    {"raw", nullptr, Probe::always, 1, false},
    {"snapshot-access", nullptr, Probe::none, 0, false},
    {"throttle", nullptr, Probe::none, 0, true},
    {"zcow", nullptr, Probe::content, 100, false},
    {"vdi", nullptr, Probe::content, 100, false},
    {"vhdx", nullptr, Probe::content, 100, false},
    {"vmdk", nullptr, Probe::content, 100, false},
    {"vpc", nullptr, Probe::content, 100, false},
    {"cloop", nullptr, Probe::content, 2, false},
    {"bochs", nullptr, Probe::content, 100, false},
    {"vvfat", "fat", Probe::none, 0, false},
    {"dmg", nullptr, Probe::dmg_name, 2, false},
    {"zed", nullptr, Probe::content, 100, false},
    {"parallels", nullptr, Probe::content, 100, false},
    {"host_device", "host_device", Probe::device, 100, false},
    {"file", "file", Probe::none, 0, false},
    {"replication", nullptr, Probe::none, 0, true},
};

constexpr const char magic_prefix[] = "STUBFMT:";

template <size_t I> int content_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    const StubRow &r = rows[I];
    // Matches whatever the buffer holds, with a score of 1, below that of all the other probing
    // rows.
    if (r.probe == Probe::always) {
        return r.score;
    }
    if (r.probe == Probe::dmg_name) {
        // A null name counts as empty. "a.dmg" scores 2, while ".dmg" alone has length 4 and
        // scores 0.
        size_t len = filename ? strlen(filename) : 0;
        return len > 4 && !strcmp(filename + len - 4, ".dmg") ? r.score : 0;
    }
    char want[64];
    snprintf(want, sizeof(want), "%s%s", magic_prefix, r.format_name);
    // The terminating NUL is compared too, so the 13 bytes wanted for "zcow" do not match a
    // "zcow2" header, which has '2' where the NUL would be. The length is checked before memcmp
    // reads the buffer.
    size_t n = strlen(want) + 1;
    return (size_t)buf_size >= n && !memcmp(buf, want, n) ? r.score : 0;
}

int device_probe(const char *filename)
{
    // This is a prefix match, so "/dev/cdrom1" is accepted as well.
    return strstart(filename, "/dev/cdrom", nullptr) || is_windows_drive(filename) ? 100 : 0;
}

template <size_t... I> std::array<BlockDriver, sizeof...(I)> make(std::index_sequence<I...>)
{
    std::array<BlockDriver, sizeof...(I)> drivers{};
    ((drivers[I].format_name = rows[I].format_name,
      drivers[I].protocol_name = rows[I].protocol_name, drivers[I].is_filter = rows[I].is_filter,
      drivers[I].bdrv_probe = rows[I].probe == Probe::content || rows[I].probe == Probe::always ||
                                      rows[I].probe == Probe::dmg_name
                                  ? content_probe<I>
                                  : nullptr,
      drivers[I].bdrv_probe_device = rows[I].probe == Probe::device ? device_probe : nullptr),
     ...);
    return drivers;
}

} // namespace

BlockDriver *test_stub_drivers()
{
    // Built on the first call and shared by later ones, so what a caller changes in a table stays
    // changed.
    static std::array<BlockDriver, test_stub_driver_count> drivers =
        make(std::make_index_sequence<test_stub_driver_count>());
    return drivers.data();
}

void test_stub_magic(uint8_t *buf, const char *format)
{
    // BUF must have room for 512 bytes.
    memset(buf, 0, 512);
    snprintf(reinterpret_cast<char *>(buf), 512, "%s%s", magic_prefix, format);
}
