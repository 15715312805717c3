// Opening and closing a "testfmt" node over a "test-mem" node from a
// "json:" name, against parsing the same JSON text alone.
#include "util/osdep.h"
#include "block-bench.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "test-open-drivers.h"
#include "zobject/json-parser.h"
#include "zobject/zobject.h"

#include <benchmark/benchmark.h>

namespace
{

const char json_text[] =
    "{\"driver\":\"testfmt\",\"file\":{\"driver\":\"test-mem\",\"filename\":\"a.img\"}}";

void setup_once()
{
    static bool done;
    if (!done) {
        block_bench_setup();
        test_open_drivers_register();
        test_mem_files()["a.img"] = testfmt_image("");
        done = true;
    }
}

void BM_OpenCloseFromJsonName(benchmark::State &state)
{
    setup_once();
    std::string name = std::string("json:") + json_text;
    for (auto _ : state) {
        BlockDriverState *bs = bdrv_open(name.c_str(), nullptr, nullptr, 0, &error_abort);
        bdrv_unref(bs);
    }
}
BENCHMARK(BM_OpenCloseFromJsonName);

// The floor: the JSON parse the open starts with.
void BM_ParseJsonText(benchmark::State &state)
{
    setup_once();
    for (auto _ : state) {
        ZObject *obj = zobject_from_json(json_text, &error_abort);
        zobject_unref(obj);
    }
}
BENCHMARK(BM_ParseJsonText);

} // namespace
