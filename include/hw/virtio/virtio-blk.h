// The virtio block device: "virtio-blk-device" on the virtio device core,
// its request path (parsing, merging, error policy, restart of held
// requests) and its PCI family "virtio-blk-pci".
#pragma once

#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/block/block.h"
#include "block/accounting.h"
#include "util/iov.h"
#include "util/thread.h"
#include "system/runstate.h"

#define TYPE_VIRTIO_BLK "virtio-blk-device"
#define TYPE_VIRTIO_BLK_PCI "virtio-blk-pci"
#define TYPE_VIRTIO_BLK_PCI_BASE "virtio-blk-pci-base"
#define TYPE_VIRTIO_BLK_PCI_TRANSITIONAL "virtio-blk-pci-transitional"
#define TYPE_VIRTIO_BLK_PCI_NON_TRANSITIONAL "virtio-blk-pci-non-transitional"

#define VIRTIO_ID_BLOCK 2
#define VIRTIO_BLK_SECTOR_BITS 9

// Feature bits.
#define VIRTIO_BLK_F_SIZE_MAX 1
#define VIRTIO_BLK_F_SEG_MAX 2
#define VIRTIO_BLK_F_GEOMETRY 4
#define VIRTIO_BLK_F_RO 5
#define VIRTIO_BLK_F_BLK_SIZE 6
#define VIRTIO_BLK_F_SCSI 7
#define VIRTIO_BLK_F_FLUSH 9
#define VIRTIO_BLK_F_TOPOLOGY 10
#define VIRTIO_BLK_F_CONFIG_WCE 11
#define VIRTIO_BLK_F_MQ 12
#define VIRTIO_BLK_F_DISCARD 13
#define VIRTIO_BLK_F_WRITE_ZEROES 14
#define VIRTIO_BLK_F_ZONED 17
#define VIRTIO_BLK_F_REQ_FLAGS 18
#define VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA 19

// Request types.
#define VIRTIO_BLK_T_IN 0
#define VIRTIO_BLK_T_OUT 1
#define VIRTIO_BLK_T_SCSI_CMD 2
#define VIRTIO_BLK_T_FLUSH 4
#define VIRTIO_BLK_T_GET_ID 8
#define VIRTIO_BLK_T_DISCARD 11
#define VIRTIO_BLK_T_WRITE_ZEROES 13
#define VIRTIO_BLK_T_ZONE_APPEND 15
#define VIRTIO_BLK_T_ZONE_REPORT 16
#define VIRTIO_BLK_T_ZONE_OPEN 18
#define VIRTIO_BLK_T_ZONE_CLOSE 20
#define VIRTIO_BLK_T_ZONE_FINISH 22
#define VIRTIO_BLK_T_ZONE_RESET 24
#define VIRTIO_BLK_T_ZONE_RESET_ALL 26
#define VIRTIO_BLK_T_BARRIER 0x80000000u

// Status bytes.
#define VIRTIO_BLK_S_OK 0
#define VIRTIO_BLK_S_IOERR 1
#define VIRTIO_BLK_S_UNSUPP 2
#define VIRTIO_BLK_S_ZONE_INVALID_CMD 3
#define VIRTIO_BLK_S_ZONE_UNALIGNED_WP 4

#define VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP 1
#define VIRTIO_BLK_ID_BYTES 20
#define VIRTIO_BLK_MAX_DISCARD_SECTORS 0x3fffffu
#define VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS 0x3fffffu
#define VIRTIO_BLK_MAX_APPEND_SECTORS 0x3fffffu
#define VIRTIO_BLK_MAX_MERGE_REQS 32
#define VIRTIO_BLK_CONFIG_SIZE 96
#define VIRTIO_BLK_MAX_QUEUE_SIZE 1024
#define VIRTIO_BLK_AUTO_NUM_QUEUES UINT16_MAX

// The request header, in the virtio byte order.
struct virtio_blk_outhdr {
    uint32_t type;
    uint32_t ioprio;
    uint64_t sector;
};
static_assert(sizeof(virtio_blk_outhdr) == 16);

struct virtio_blk_inhdr {
    unsigned char status;
};

struct virtio_blk_discard_write_zeroes {
    uint64_t sector;
    uint32_t num_sectors;
    uint32_t flags;
};
static_assert(sizeof(virtio_blk_discard_write_zeroes) == 16);

typedef struct IOThread IOThread;
typedef struct VirtIOBlockReq VirtIOBlockReq;
typedef struct MultiReqBuffer MultiReqBuffer;

typedef struct VirtIOBlkConf {
    BlockConf conf = {};
    IOThread *iothread = nullptr;
    IOThreadVirtQueueMappingList *iothread_vq_mapping_list = nullptr;
    char *serial = nullptr;
    uint32_t request_merging = 1;
    uint16_t num_queues = VIRTIO_BLK_AUTO_NUM_QUEUES;
    uint16_t queue_size = 256;
    bool seg_max_adjust = true;
    bool report_discard_granularity = true;
    uint32_t max_discard_sectors = VIRTIO_BLK_MAX_DISCARD_SECTORS;
    uint32_t max_write_zeroes_sectors = VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS;
    uint32_t max_append_sectors = VIRTIO_BLK_MAX_APPEND_SECTORS;
    bool x_enable_wce_if_config_wce = true;
} VirtIOBlkConf;

typedef struct VirtIOBlock {
    VirtIODevice parent_obj = {};
    BlockBackend *blk = nullptr;
    ZuvoMutex rq_lock = {};
    VirtIOBlockReq *rq = nullptr;
    VirtIOBlkConf conf = {};
    uint16_t sector_mask = 0;
    bool original_wce = false;
    VMChangeStateEntry *change = nullptr;
    bool ioeventfd_disabled = false;
    bool ioeventfd_started = false;
    bool ioeventfd_starting = false;
    bool ioeventfd_stopping = false;
    AioContext **vq_aio_context = nullptr;
    uint64_t host_features = 0;
    size_t config_size = 0;
    // Guest RAM is not registered with the backend here: no driver of this
    // system takes registered buffers, so requests never carry the flag.
    bool blk_ram_registered = false;
} VirtIOBlock;

DECLARE_INSTANCE_CHECKER(VirtIOBlock, VIRTIO_BLK, TYPE_VIRTIO_BLK)

typedef struct VirtIOBlkClass {
    VirtioDeviceClass parent = {};
    bool (*handle_unknown_request)(VirtIOBlockReq *req, MultiReqBuffer *mrb, uint32_t type) =
        nullptr;
} VirtIOBlkClass;

struct VirtIOBlockReq {
    VirtQueueElement elem;
    int64_t sector_num;
    VirtIOBlock *dev;
    VirtQueue *vq;
    IOVDiscardUndo inhdr_undo;
    IOVDiscardUndo outhdr_undo;
    virtio_blk_inhdr *in;
    virtio_blk_outhdr out;
    ZUVOIOVector ziov;
    size_t in_len;
    VirtIOBlockReq *next;
    VirtIOBlockReq *mr_next;
    BlockAcctCookie acct;
};

struct MultiReqBuffer {
    VirtIOBlockReq *reqs[VIRTIO_BLK_MAX_MERGE_REQS];
    unsigned int num_reqs;
    bool is_write;
    bool is_fua;
    // The capacity in sectors as this run read it (-1: not read yet).
    int64_t total_sectors = -1;
    // The accounting clock at the start of the requests buffered since
    // the last submission (-1: not read yet); they start together.
    int64_t acct_start_ns = -1;
};

typedef struct VirtIOBlkPCI {
    VirtIOPCIProxy parent_obj = {};
    VirtIOBlock vdev = {};
} VirtIOBlkPCI;

// The request path, for the device's tests and benchmarks.
void virtio_blk_handle_vq(VirtIOBlock *s, VirtQueue *vq);
int virtio_blk_handle_request(VirtIOBlockReq *req, MultiReqBuffer *mrb);
void virtio_blk_submit_multireq(VirtIOBlock *s, MultiReqBuffer *mrb);
void virtio_blk_req_complete(VirtIOBlockReq *req, unsigned char status);
bool virtio_blk_handle_rw_error(VirtIOBlockReq *req, int error, bool is_read, bool acct_failed);
int virtio_blk_start_ioeventfd(VirtIODevice *vdev);
void virtio_blk_stop_ioeventfd(VirtIODevice *vdev);
void virtio_blk_handle_output(VirtIODevice *vdev, VirtQueue *vq);
// The run-state handler: re-issues the held requests when the machine runs.
void virtio_blk_dma_restart_cb(void *opaque, bool running, RunState state);
