// SCSI request lifecycle: TEST UNIT READY requests created, enqueued,
// completed and released through the tests' adapter, against the same
// number of g_malloc0/g_free pairs of the request's size in the same run
// (goal: at least a quarter of their rate; the allocation is the floor).
#include "device-setup.h"
#include "test-scsi-hba.h"

#include "util/main-loop.h"

#include <benchmark/benchmark.h>

namespace
{
SCSIDevice *device()
{
    static SCSIDevice *d;
    if (!d) {
        bench_machine_memory_init();
        zuvo_init_main_loop(&error_abort);
        TestScsiHba *hba = test_scsi_hba_new("bench-scsi.0", {}, &address_space_memory);
        d = test_scsi_plug(hba, TYPE_TEST_SCSI_DEV, 0, 0);
    }
    return d;
}

void BM_ScsiTestUnitReady(benchmark::State &state)
{
    SCSIDevice *d = device();
    TestScsiHba *hba = reinterpret_cast<TestScsiHba *>(d->zdev.parent_bus->parent);
    const uint8_t cdb[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    TestScsiReq r;
    r.hba = hba;
    uint32_t tag = 0;
    for (auto _ : state) {
        r.completed = false;
        SCSIRequest *req = scsi_req_new(d, tag++, 0, cdb, sizeof(cdb), &r);
        scsi_req_enqueue(req);
        benchmark::DoNotOptimize(r.completed);
        scsi_req_unref_detach_hba(req);
    }
    if (!r.completed || r.status != GOOD) {
        state.SkipWithError("TEST UNIT READY did not complete GOOD");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScsiTestUnitReady);

// The floor: one zeroed allocation of a request's size and its release.
void BM_AllocRequestSize(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = g_malloc0(test_scsi_dev_req_size);
        benchmark::DoNotOptimize(p);
        g_free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocRequestSize);
} // namespace
