// The VirtIO PCI transport: a PCI function that owns a virtio bus with one
// device, its legacy I/O block and modern capability windows, MSI-X
// vectors, INTx, and guest and host notifiers.
#pragma once

#include "hw/pci/pci.h"
#include "hw/virtio/virtio-bus.h"
#include "zapi/zapi-types-common.h"

// Presents a virtio device as a PCI function with two register layouts: a legacy block in I/O
// space and modern windows that capabilities describe. VirtIOPCIProxy is the centre, embedding the
// PCI device, the bus the virtio device plugs into, the windows and a shadow of each queue's
// registers. Several registers work in pairs, where the guest first writes a selector and then
// accesses the feature word or queue it chose. A device family describes itself in a
// VirtioPCIDeviceTypeInfo and passes that to virtio_pci_types_register.
#define TYPE_VIRTIO_PCI "virtio-pci"
#define TYPE_VIRTIO_PCI_BUS "virtio-pci-bus"

#define PCI_VENDOR_ID_REDHAT_QUMRANET 0x1af4
// A modern device id is this base plus the virtio id: network (1) gives 0x1041, block (2) gives
// 0x1042.
#define PCI_DEVICE_ID_VIRTIO_10_BASE 0x1040
#define PCI_SUBSYSTEM_ID_VIRTIO_DEFAULT 0x1100

// Values count up from 0, so a name inserted in the middle renumbers those after it, and the masks
// below follow. ATS is bit 4, mask 0x10.
enum {
    VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT,
    VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT,
    VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT,
    VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT,
    VIRTIO_PCI_FLAG_ATS_BIT,
    VIRTIO_PCI_FLAG_INIT_FLR_BIT,
    VIRTIO_PCI_FLAG_AER_BIT,
    VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED_BIT,
    VIRTIO_PCI_FLAG_PM_NO_SOFT_RESET_BIT,
};

#define VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION                                                   \
    (1u << VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT)
#define VIRTIO_PCI_FLAG_USE_IOEVENTFD (1u << VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT)
#define VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY (1u << VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT)
#define VIRTIO_PCI_FLAG_PAGE_PER_VQ (1u << VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT)
#define VIRTIO_PCI_FLAG_ATS (1u << VIRTIO_PCI_FLAG_ATS_BIT)
#define VIRTIO_PCI_FLAG_INIT_FLR (1u << VIRTIO_PCI_FLAG_INIT_FLR_BIT)
#define VIRTIO_PCI_FLAG_AER (1u << VIRTIO_PCI_FLAG_AER_BIT)
#define VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED (1u << VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED_BIT)
#define VIRTIO_PCI_FLAG_PM_NO_SOFT_RESET (1u << VIRTIO_PCI_FLAG_PM_NO_SOFT_RESET_BIT)

// Capability types.
#define VIRTIO_PCI_CAP_COMMON_CFG 1
#define VIRTIO_PCI_CAP_NOTIFY_CFG 2
#define VIRTIO_PCI_CAP_ISR_CFG 3
#define VIRTIO_PCI_CAP_DEVICE_CFG 4
#define VIRTIO_PCI_CAP_PCI_CFG 5
#define VIRTIO_PCI_CAP_SHARED_MEMORY_CFG 8

// Legacy register block offsets.
#define VIRTIO_PCI_HOST_FEATURES 0
#define VIRTIO_PCI_GUEST_FEATURES 4
#define VIRTIO_PCI_QUEUE_PFN 8
#define VIRTIO_PCI_QUEUE_NUM 12
#define VIRTIO_PCI_QUEUE_SEL 14
#define VIRTIO_PCI_QUEUE_NOTIFY 16
#define VIRTIO_PCI_STATUS 18
// Reading this byte also clears it and lowers INTx, so a stray read can lose an interrupt.
#define VIRTIO_PCI_ISR 19
// The two vector registers exist only while MSI-X is enabled; device configuration then starts at
// 20 + 2 + 2 = 24, otherwise at 20.
#define VIRTIO_MSI_CONFIG_VECTOR 20
#define VIRTIO_MSI_QUEUE_VECTOR 22
// The legacy driver writes a page number, not an address: 0x12345 stands for a ring at 0x12345000.
#define VIRTIO_PCI_QUEUE_ADDR_SHIFT 12

// Modern common configuration offsets.
#define VIRTIO_PCI_COMMON_DFSELECT 0x00
// Shows the 32 bits that the selector picks: feature 65 is bit 1 of word 2, since 65 = 2 * 32 + 1.
#define VIRTIO_PCI_COMMON_DF 0x04
#define VIRTIO_PCI_COMMON_GFSELECT 0x08
#define VIRTIO_PCI_COMMON_GF 0x0c
#define VIRTIO_PCI_COMMON_MSIX 0x10
#define VIRTIO_PCI_COMMON_NUMQ 0x12
#define VIRTIO_PCI_COMMON_STATUS 0x14
// A driver reads this before and after a multi-part configuration read and retries if it changed,
// so it must change whenever the configuration does.
#define VIRTIO_PCI_COMMON_CFGGENERATION 0x15
#define VIRTIO_PCI_COMMON_Q_SELECT 0x16
#define VIRTIO_PCI_COMMON_Q_SIZE 0x18
#define VIRTIO_PCI_COMMON_Q_MSIX 0x1a
#define VIRTIO_PCI_COMMON_Q_ENABLE 0x1c
#define VIRTIO_PCI_COMMON_Q_NOFF 0x1e
#define VIRTIO_PCI_COMMON_Q_DESCLO 0x20
#define VIRTIO_PCI_COMMON_Q_DESCHI 0x24
#define VIRTIO_PCI_COMMON_Q_AVAILLO 0x28
#define VIRTIO_PCI_COMMON_Q_AVAILHI 0x2c
#define VIRTIO_PCI_COMMON_Q_USEDLO 0x30
#define VIRTIO_PCI_COMMON_Q_USEDHI 0x34
#define VIRTIO_PCI_COMMON_Q_NDATA 0x38
#define VIRTIO_PCI_COMMON_Q_RESET 0x3a

// The capabilities in configuration space.
typedef struct __attribute__((packed)) virtio_pci_cap {
    uint8_t cap_vndr;
    uint8_t cap_next;
    // Length of the whole capability, extra fields included: 16 for the plain form, 20 with the
    // notify multiplier, 24 for the 64-bit form.
    uint8_t cap_len;
    uint8_t cfg_type;
    uint8_t bar;
    uint8_t id;
    uint8_t padding[2];
    uint32_t offset;
    uint32_t length;
} virtio_pci_cap;
static_assert(sizeof(virtio_pci_cap) == 16);

typedef struct __attribute__((packed)) virtio_pci_notify_cap {
    virtio_pci_cap cap;
    // A queue's doorbell lies at its notify offset times this, from the window's start: offset 3
    // gives byte 12 with a multiplier of 4, and byte 12288 with 4096.
    uint32_t notify_off_multiplier;
} virtio_pci_notify_cap;
static_assert(sizeof(virtio_pci_notify_cap) == 20);

typedef struct __attribute__((packed)) virtio_pci_cfg_cap {
    virtio_pci_cap cap;
    // A window for guests that cannot map the BAR: an access here is carried out at the bar,
    // offset and length the guest wrote into cap.
    uint8_t pci_cfg_data[4];
} virtio_pci_cfg_cap;
static_assert(sizeof(virtio_pci_cfg_cap) == 20);

typedef struct __attribute__((packed)) virtio_pci_cap64 {
    virtio_pci_cap cap;
    // Upper half of cap.offset: 0x180000000 is stored as offset_hi 1 and offset 0x80000000.
    uint32_t offset_hi;
    uint32_t length_hi;
} virtio_pci_cap64;
static_assert(sizeof(virtio_pci_cap64) == 24);

typedef struct VirtIOPCIRegion {
    MemoryRegion mr = {};
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t type = 0;
} VirtIOPCIRegion;

typedef struct VirtIOPCIQueue {
    uint16_t num = 0;
    bool enabled = false;
    bool reset = false;
    // The guest writes each 64-bit address as two halves, low word first in the array: {0x1000,
    // 0x1} means 0x100001000. Widen the high word before shifting it.
    uint32_t desc[2] = {};
    uint32_t avail[2] = {};
    uint32_t used[2] = {};
} VirtIOPCIQueue;

typedef struct VirtIOIRQFD {
    MSIMessage msg = {};
    int virq = 0;
    // Queues may share a vector, so its interrupt route can be released only when the last user is
    // gone.
    unsigned int users = 0;
} VirtIOIRQFD;

typedef struct VirtIOPCIProxy {
    PCIDevice pci_dev = {};
    MemoryRegion bar = {};
    // The register windows; virtio_pci_regs lists them in this order.
    VirtIOPCIRegion common = {};
    VirtIOPCIRegion isr = {};
    VirtIOPCIRegion device = {};
    VirtIOPCIRegion notify = {};
    VirtIOPCIRegion notify_pio = {};
    MemoryRegion modern_bar = {};
    MemoryRegion io_bar = {};
    AddressSpace modern_cfg_mem_as = {};
    AddressSpace modern_cfg_io_as = {};
    uint32_t legacy_io_bar_idx = 0;
    uint32_t msix_bar_idx = 0;
    uint32_t modern_io_bar_idx = 0;
    uint32_t modern_mem_bar_idx = 0;
    // Configuration-space offset of the PCI_CFG capability; 0 cannot be a real one, as the
    // standard header lies there.
    int config_cap = 0;
    uint16_t last_pcie_cap_offset = 0;
    uint32_t flags = 0;
    bool disable_modern = false;
    // Three states, so that a choice left open can be told from an explicit off.
    OnOffAuto disable_legacy = ON_OFF_AUTO_AUTO;
    uint16_t trans_devid = 0;
    uint32_t class_code = 0;
    uint32_t nvectors = 0;
    uint32_t dfselect = 0;
    // Written by the guest, while guest_features has four words: only 0 to 3 may be used as an
    // index.
    uint32_t gfselect = 0;
    uint32_t guest_features[4] = {};
    VirtIOPCIQueue vqs[VIRTIO_QUEUE_MAX] = {};
    VirtIOIRQFD *vector_irqfd = nullptr;
    int nvqs_with_notifiers = 0;
    VirtioBusState bus = {};
} VirtIOPCIProxy;

// The five register windows in their search order.
inline constexpr VirtIOPCIRegion VirtIOPCIProxy::*virtio_pci_regs[5] = {
    &VirtIOPCIProxy::common, &VirtIOPCIProxy::isr,        &VirtIOPCIProxy::device,
    &VirtIOPCIProxy::notify, &VirtIOPCIProxy::notify_pio,
};

typedef struct VirtioPCIClass {
    PCIDeviceClass parent_class = {};
    // Keeps the realize function that this class's own one replaces, so the parent's part of the
    // setup can still be run.
    DeviceRealize parent_dc_realize = nullptr;
    void (*realize)(VirtIOPCIProxy *vpci_dev, Error **errp) = nullptr;
} VirtioPCIClass;

DECLARE_OBJ_CHECKERS(VirtIOPCIProxy, VirtioPCIClass, VIRTIO_PCI, TYPE_VIRTIO_PCI)

typedef struct VirtioPCIDeviceTypeInfo {
    // Names default to null, so a family can leave out the variants it does not offer.
    const char *base_name = nullptr;
    const char *generic_name = nullptr;
    const char *transitional_name = nullptr;
    const char *non_transitional_name = nullptr;
    const char *parent = nullptr;
    size_t instance_size = 0;
    size_t class_size = 0;
    void (*instance_init)(Object *obj) = nullptr;
    void (*instance_finalize)(Object *obj) = nullptr;
    void (*class_init)(ObjectClass *klass, const void *data) = nullptr;
    const InterfaceInfo *interfaces = nullptr;
} VirtioPCIDeviceTypeInfo;

typedef struct VirtIOPCIIDInfo {
    uint16_t vdev_id = 0;
    // Transitional ids do not follow the 0x1040 rule and need a column of their own: network is
    // 0x1000, block 0x1001.
    uint16_t trans_devid = 0;
    uint16_t class_id = 0;
} VirtIOPCIIDInfo;

void virtio_pci_types_register(const VirtioPCIDeviceTypeInfo *t);
uint16_t virtio_pci_get_trans_devid(uint16_t device_id);
uint16_t virtio_pci_get_class_id(uint16_t device_id);
unsigned virtio_pci_optimal_num_queues(unsigned fixed_queues);
// Offset and length are 64 bits wide, which is why this needs the virtio_pci_cap64 layout.
int virtio_pci_add_shm_cap(VirtIOPCIProxy *proxy, uint8_t bar, uint64_t offset, uint64_t length,
                           uint8_t id);
// This and virtio_pci_legacy can both be true, for a transitional device, so neither is the
// negation of the other.
bool virtio_pci_modern(VirtIOPCIProxy *proxy);
bool virtio_pci_legacy(VirtIOPCIProxy *proxy);
// The queue-notify address multiplier: 4, or 4096 with "page-per-vq".
uint32_t virtio_pci_queue_mem_mult(VirtIOPCIProxy *proxy);
// Takes both vectors because the old one loses a user and the new one gains it; 0xffff means no
// vector.
void virtio_pci_set_vector(VirtIODevice *vdev, VirtIOPCIProxy *proxy, int queue_no,
                           uint16_t old_vector, uint16_t new_vector);
void virtio_pci_reset(DeviceState *zdev);
