// The set-up of the zcow2 tests: a registry holding only the zcow2 driver
// and the in-memory protocol, nodes opened over named in-memory images,
// and the management events the driver emits.
#pragma once

#include "block-test.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/zcow2.h"
#include "monitor/event-seam.h"
#include "zcow2-image-builder.h"
#include "zcow2-memfile.h"
#include "zobject/zdict.h"
#include "zobject/zbool.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <fstream>
#include <optional>

namespace zcow2_test
{
// Whole host files, for the image tool's input and output.
inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
}

// Replays one logged operation on the file NAME onto IMG: successful writes
// and zero writes land, truncates resize; true for a flush of NAME, where a
// crash test looks at the file.
inline bool replay_until_flush(std::vector<uint8_t> &img, const Zcow2MemOp &op,
                               const std::string &name = "img")
{
    if (op.name != name) {
        return false;
    }
    if ((op.kind == "write" || op.kind == "zero") && op.ret == 0) {
        if (img.size() < op.offset + op.data.size()) {
            img.resize(op.offset + op.data.size());
        }
        std::copy(op.data.begin(), op.data.end(), img.begin() + (long)op.offset);
        return false;
    }
    if (op.kind == "truncate") {
        img.resize(op.offset);
        return false;
    }
    return op.kind == "flush";
}
} // namespace zcow2_test

// One BLOCK_IMAGE_CORRUPTED event.
struct Zcow2Event {
    std::string msg;
    bool fatal = false;
    std::optional<int64_t> offset, size;
    std::optional<std::string> node_name;
};

std::vector<Zcow2Event> &zcow2_events();

struct Zcow2Open {
    BlockDriverState *bs = nullptr;
    int ret = 0;
    std::string err;
};

class Zcow2Test : public BlockTest
{
  public:
    void SetUp() override;
    void TearDown() override;

    // Opens the zcow2 node over the in-memory file NAME; EXTRA (taken over)
    // adds options.
    static Zcow2Open open_image(const std::string &name, int flags = BDRV_OPEN_READ_WRITE,
                                ZDict *extra = nullptr);
    // The open's error text; the test fails when it opened.
    static std::string open_error(const std::string &name, int flags = BDRV_OPEN_READ_WRITE,
                                  int *ret = nullptr, ZDict *extra = nullptr);
    static std::vector<uint8_t> &file(const std::string &name) { return zcow2_mem().files[name]; }
    static BDRVZcow2State *state(BlockDriverState *bs)
    {
        return static_cast<BDRVZcow2State *>(bs->opaque);
    }
    // Runs FN in a coroutine and waits for it.
    static void run_co(const std::function<void()> &fn);

    BdrvDrivers saved = {};
};
