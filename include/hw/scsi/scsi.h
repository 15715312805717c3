// The SCSI bus between a host adapter and its devices: the bus object, the
// "scsi-device" base class, requests with their operation tables and
// reference counts, the request lifecycle, unit attentions and the
// device-state description of a device with its queued requests.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/notify.h"
#include "util/thread.h"
#include "hw/core/zdev.h"
#include "hw/block/block.h"
#include "scsi/utils.h"
#include "migration/vmstate.h"

typedef struct AioContext AioContext;
typedef struct BlockAIOCB BlockAIOCB;
typedef struct ZUVOSGList ZUVOSGList;
typedef struct ZUVOFile ZUVOFile;
typedef struct VMChangeStateEntry VMChangeStateEntry;

#define MAX_SCSI_DEVS 255

typedef struct SCSIBus SCSIBus;
typedef struct SCSIBusInfo SCSIBusInfo;
typedef struct SCSIDevice SCSIDevice;
typedef struct SCSIRequest SCSIRequest;
typedef struct SCSIReqOps SCSIReqOps;

#define SCSI_SENSE_BUF_SIZE_OLD 96
#define SCSI_SENSE_BUF_SIZE 252

struct SCSIRequest {
    SCSIBus *bus = nullptr;
    SCSIDevice *dev = nullptr;
    const SCSIReqOps *ops = nullptr;
    AioContext *ctx = nullptr;
    uint32_t refcount = 0;
    uint32_t tag = 0;
    uint32_t lun = 0;
    int16_t status = -1;
    int16_t host_status = -1;
    void *hba_private = nullptr;
    uint64_t residual = 0;
    SCSICommand cmd = {};
    NotifierList cancel_notifiers = {};

    // Everything from here on is zeroed by scsi_req_alloc.
    uint8_t sense[SCSI_SENSE_BUF_SIZE] = {};
    uint32_t sense_len = 0;
    bool enqueued = false;
    bool io_canceled = false;
    bool retry = false;
    bool dma_started = false;
    BlockAIOCB *aiocb = nullptr;
    ZUVOSGList *sg = nullptr;
    ZTAILQ_ENTRY(SCSIRequest) next = {};
};

#define TYPE_SCSI_DEVICE "scsi-device"
OBJECT_DECLARE_TYPE(SCSIDevice, SCSIDeviceClass, SCSI_DEVICE)

struct SCSIDeviceClass {
    DeviceClass parent_class = {};
    void (*realize)(SCSIDevice *dev, Error **errp) = nullptr;
    void (*unrealize)(SCSIDevice *dev) = nullptr;
    int (*parse_cdb)(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, size_t buf_len,
                     void *hba_private) = nullptr;
    SCSIRequest *(*alloc_req)(SCSIDevice *s, uint32_t tag, uint32_t lun, uint8_t *buf,
                              void *hba_private) = nullptr;
    void (*unit_attention_reported)(SCSIDevice *s) = nullptr;
};

// Persistent-reservation state: no manager exists here, only the lock.
typedef struct SCSIPRState {
    ZuvoMutex mutex = {};
} SCSIPRState;

struct SCSIDevice {
    DeviceState zdev = {};
    VMChangeStateEntry *vmsentry = nullptr;
    uint32_t id = 0;
    BlockConf conf = {};
    SCSISense unit_attention = {};
    bool sense_is_ua = false;
    uint8_t sense[SCSI_SENSE_BUF_SIZE] = {};
    uint32_t sense_len = 0;
    ZuvoMutex requests_lock = {};
    ZTAILQ_HEAD(, SCSIRequest) requests = {};
    uint32_t channel = 0;
    uint32_t lun = 0;
    int blocksize = 0;
    int type = 0;
    uint64_t max_lba = 0;
    uint64_t wwn = 0;
    uint64_t port_wwn = 0;
    int scsi_version = 0;
    int default_scsi_version = 0;
    uint32_t io_timeout = 0;
    bool needs_vpd_bl_emulation = false;
    bool hba_supports_iothread = false;
    bool migrate_pr = false;
    SCSIPRState pr_state = {};
    // Set while loading once the long part of the stored sense arrived.
    bool sense_long_loaded = false;
};

extern const VMStateDescription vmstate_scsi_device;

#define VMSTATE_SCSI_DEVICE(_field, _state)                                                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #_field, .offset = vmstate_offset_value(_state, _field, SCSIDevice),               \
        .size = sizeof(SCSIDevice), .flags = VMS_STRUCT, .vmsd = &vmstate_scsi_device,             \
        .version_id = 0,                                                                           \
    }

// The operation table of a request kind; SIZE is the request's whole size,
// so device models append their own fields after the SCSIRequest.
struct SCSIReqOps {
    size_t size = 0;
    void (*init_req)(SCSIRequest *req) = nullptr;
    void (*free_req)(SCSIRequest *req) = nullptr;
    int32_t (*send_command)(SCSIRequest *req, uint8_t *buf) = nullptr;
    void (*read_data)(SCSIRequest *req) = nullptr;
    void (*write_data)(SCSIRequest *req) = nullptr;
    uint8_t *(*get_buf)(SCSIRequest *req) = nullptr;
    void (*save_request)(ZUVOFile *f, SCSIRequest *req) = nullptr;
    void (*load_request)(ZUVOFile *f, SCSIRequest *req) = nullptr;
    // The size of the buffer get_buf returns (0: none).
    size_t (*get_buf_len)(SCSIRequest *req) = nullptr;
};

// What the host adapter supplies: its limits and callbacks.
struct SCSIBusInfo {
    int tcq = 0;
    int max_channel = 0, max_target = 0, max_lun = 0;
    int (*parse_cdb)(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, size_t buf_len,
                     void *hba_private) = nullptr;
    void (*transfer_data)(SCSIRequest *req, uint32_t arg) = nullptr;
    void (*fail)(SCSIRequest *req) = nullptr;
    void (*complete)(SCSIRequest *req, size_t residual) = nullptr;
    void (*cancel)(SCSIRequest *req) = nullptr;
    void (*change)(SCSIBus *bus, SCSIDevice *dev, SCSISense sense) = nullptr;
    ZUVOSGList *(*get_sg_list)(SCSIRequest *req) = nullptr;
    void (*save_request)(ZUVOFile *f, SCSIRequest *req) = nullptr;
    void *(*load_request)(ZUVOFile *f, SCSIRequest *req) = nullptr;
    void (*free_request)(SCSIBus *bus, void *priv) = nullptr;
    void (*drained_begin)(SCSIBus *bus) = nullptr;
    void (*drained_end)(SCSIBus *bus) = nullptr;
};

#define TYPE_SCSI_BUS "SCSI"
OBJECT_DECLARE_SIMPLE_TYPE(SCSIBus, SCSI_BUS)

struct SCSIBus {
    BusState zbus = {};
    int busnr = 0;
    SCSISense unit_attention = {};
    const SCSIBusInfo *info = nullptr;
    int drain_count = 0;
};

// ---- Bus and devices -------------------------------------------------------------

void scsi_bus_init_named(SCSIBus *bus, size_t bus_size, DeviceState *host,
                         const SCSIBusInfo *info, const char *bus_name);
static inline void scsi_bus_init(SCSIBus *bus, size_t bus_size, DeviceState *host,
                                 const SCSIBusInfo *info)
{
    scsi_bus_init_named(bus, bus_size, host, info, nullptr);
}

// The bus of a device (its bus type makes it a SCSI bus; no checked cast
// on the request paths).
static inline SCSIBus *scsi_bus_from_device(SCSIDevice *d)
{
    static_assert(offsetof(SCSIBus, zbus) == 0);
    return reinterpret_cast<SCSIBus *>(d->zdev.parent_bus);
}

SCSIDevice *scsi_bus_legacy_add_drive(SCSIBus *bus, BlockBackend *blk, int unit, bool removable,
                                      BlockConf *conf, const char *serial, Error **errp);
void scsi_bus_set_ua(SCSIBus *bus, SCSISense sense);
void scsi_bus_legacy_handle_cmdline(SCSIBus *bus);

SCSIDevice *scsi_device_find(SCSIBus *bus, int channel, int target, int lun);
SCSIDevice *scsi_device_get(SCSIBus *bus, int channel, int target, int lun);

// ---- Requests --------------------------------------------------------------------

SCSIRequest *scsi_req_alloc(const SCSIReqOps *reqops, SCSIDevice *d, uint32_t tag, uint32_t lun,
                            void *hba_private);
SCSIRequest *scsi_req_new(SCSIDevice *d, uint32_t tag, uint32_t lun, const uint8_t *buf,
                          size_t buf_len, void *hba_private);
int32_t scsi_req_enqueue(SCSIRequest *req);
SCSIRequest *scsi_req_ref(SCSIRequest *req);
void scsi_req_unref(SCSIRequest *req);
// Clears hba_private first, so the adapter's free_request is not called.
void scsi_req_unref_detach_hba(SCSIRequest *req);

int scsi_bus_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, size_t buf_len,
                       void *hba_private);
int scsi_req_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, const uint8_t *buf, size_t buf_len);
void scsi_req_build_sense(SCSIRequest *req, SCSISense sense);
void scsi_req_print(SCSIRequest *req);
void scsi_req_continue(SCSIRequest *req);
void scsi_req_data(SCSIRequest *req, int len);
void scsi_req_complete(SCSIRequest *req, int status);
void scsi_req_complete_failed(SCSIRequest *req, int host_status);
uint8_t *scsi_req_get_buf(SCSIRequest *req);
// The size of that buffer, for an adapter checking a loaded position in it;
// 0 for a request kind that does not tell.
size_t scsi_req_get_buf_len(SCSIRequest *req);
int scsi_req_get_sense(SCSIRequest *req, uint8_t *buf, int len);
void scsi_req_cancel_complete(SCSIRequest *req);
void scsi_req_cancel(SCSIRequest *req);
void scsi_req_cancel_async(SCSIRequest *req, Notifier *notifier);
void scsi_req_retry(SCSIRequest *req);

// ---- Device helpers --------------------------------------------------------------

void scsi_device_drained_begin(SCSIDevice *sdev);
void scsi_device_drained_end(SCSIDevice *sdev);
void scsi_device_purge_requests(SCSIDevice *sdev, SCSISense sense);
void scsi_device_set_ua(SCSIDevice *sdev, SCSISense sense);
void scsi_device_report_change(SCSIDevice *dev, SCSISense sense);
void scsi_device_unit_attention_reported(SCSIDevice *dev);
int scsi_device_get_sense(SCSIDevice *dev, uint8_t *buf, int len, bool fixed);
// Runs FN for every request of SDEV from a bottom half of the request's
// context, each with a reference held (main thread only).
void scsi_device_for_each_req_async(SCSIDevice *sdev, void (*fn)(SCSIRequest *, void *),
                                    void *opaque);

// The precedence of a unit attention: the lower value wins (INT32_MAX for
// a sense that is not one).
int scsi_ua_precedence(SCSISense sense);

// The request kinds of the bus itself.
extern const SCSIReqOps reqops_invalid_field;
extern const SCSIReqOps reqops_invalid_opcode;
extern const SCSIReqOps reqops_unit_attention;
extern const SCSIReqOps reqops_target_command;
