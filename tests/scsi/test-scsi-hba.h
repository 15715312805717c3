// The SCSI tests' own host adapter and device.  The adapter owns one SCSI
// bus, submits CDBs, collects data-in, feeds data-out, records status,
// autosense, residual, cancel and failure callbacks, can hand a
// scatter-gather list of guest memory to each request, and saves and
// loads its part of a request.  The device ("test-scsi-dev") is a minimal
// LUN whose commands exercise the lifecycle: TEST UNIT READY (with a
// retry on demand) and READ(10) through its block backend.
#pragma once

#include "hw/scsi/scsi.h"
#include "system/dma.h"
#include "system/memory-access.h"

#include <functional>
#include <list>
#include <string>
#include <vector>

#define TYPE_TEST_SCSI_HBA "test-scsi-hba"
#define TYPE_TEST_SCSI_DEV "test-scsi-dev"

struct TestScsiHba;

// The adapter's record of one request (its hba_private).
struct TestScsiReq {
    TestScsiHba *hba = nullptr;
    SCSIRequest *req = nullptr;
    int32_t enqueue_result = 0;
    std::vector<uint8_t> data_in;
    std::vector<uint8_t> data_out;
    size_t out_pos = 0;
    std::vector<uint32_t> chunks;
    // A transfer waiting for scsi_req_continue when the adapter does not
    // continue by itself.
    uint32_t pending = 0;
    bool completed = false;
    bool cancelled = false;
    bool failed = false;
    bool freed = false;
    int status = -1;
    int host_status = -1;
    size_t residual = 0;
    std::vector<uint8_t> sense;
    // The scatter-gather list, when the request uses one.
    bool use_sg = false;
    hwaddr sg_addr = 0;
    ZUVOSGList sg = {};
    // What the adapter's save hook wrote for it (and its load hook read).
    uint32_t saved_cookie = 0;
};

struct TestScsiHba {
    DeviceState parent_obj = {};
    SCSIBus bus = {};
    SCSIBusInfo info = {};
    AddressSpace *as = nullptr;
    // Continues a request after enqueue and from transfer_data (else the
    // test does).
    bool auto_continue = true;
    // Fetches the sense with scsi_req_get_sense at completion, which also
    // consumes a unit attention stored on the device.
    bool autosense = false;
    std::list<TestScsiReq> reqs;
    int completes = 0, cancels = 0, fails = 0, frees = 0, changes = 0;
    int drained_begins = 0, drained_ends = 0;
    std::vector<SCSISense> changed;
    uint32_t next_tag = 1;
};

struct TestScsiDev {
    SCSIDevice sdev = {};
    // TEST UNIT READY marks itself for retry this many more times.
    int retries = 0;
    // How many block reads it issued.
    int reads = 0;
};

// The size of the test device's requests.
extern const size_t test_scsi_dev_req_size;

// Limits for the adapter; FAIL and SG choose whether it has those hooks.
struct TestScsiHbaOptions {
    int tcq = 1;
    int max_channel = 0, max_target = 7, max_lun = 511;
    bool fail = true;
    bool sg = false;
    bool change = true;
    bool save = true;
};

// A realized adapter (a device without a bus) whose bus is named NAME.
TestScsiHba *test_scsi_hba_new(const char *name, const TestScsiHbaOptions &opts = {},
                               AddressSpace *as = nullptr);
void test_scsi_hba_free(TestScsiHba *hba);

// Realizes TYPE on the adapter's bus at ID/LUN (-1: chosen) with BLK (may
// be null): the device, or null with the message in *MSG.
// SETUP (may be empty) sets further properties before realize.
SCSIDevice *test_scsi_plug(TestScsiHba *hba, const char *type, int id, int lun,
                           BlockBackend *blk = nullptr, std::string *msg = nullptr,
                           const char *dev_id = nullptr,
                           const std::function<void(DeviceState *)> &setup = {});

// Creates and enqueues a request for CDB on D addressed to LUN and
// continues it when it has data; OUT is the data-out the adapter supplies.
// With SG_ADDR set the request moves its data by DMA along a one-piece
// list at that guest address.  The request is left with the creation
// reference held by the adapter (test_scsi_release drops it).
TestScsiReq *test_scsi_submit(TestScsiHba *hba, SCSIDevice *d, uint32_t lun,
                              const std::vector<uint8_t> &cdb,
                              const std::vector<uint8_t> &out = {}, hwaddr sg_addr = 0);
// As test_scsi_submit, then runs the main loop until the request ended.
TestScsiReq *test_scsi_run(TestScsiHba *hba, SCSIDevice *d, uint32_t lun,
                           const std::vector<uint8_t> &cdb,
                           const std::vector<uint8_t> &out = {}, hwaddr sg_addr = 0);
// Runs the main loop until R completed, was cancelled or failed (false
// after many rounds without that).
bool test_scsi_wait(TestScsiReq *r);
void test_scsi_release(TestScsiReq *r);
void test_scsi_poll();

// The sense key/ASC/ASCQ of R's autosense ({} when it has none).
SCSISense test_scsi_sense(const TestScsiReq *r);
