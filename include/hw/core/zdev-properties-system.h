// Property kinds whose values name or describe things outside the device:
// block, network and audio back ends, MAC and PCI addresses, UUIDs,
// reserved regions, block sizes, shared enumerations and schema lists.
#pragma once

#include "hw/core/zdev-properties.h"
#include "util/range.h"
#include "util/uuid.h"

typedef struct BlockBackend BlockBackend;
typedef struct Chardev Chardev;
typedef struct CharFrontend CharFrontend;
typedef struct NetClientState NetClientState;
typedef struct NICInfo NICInfo;

typedef struct PCIHostDeviceAddress {
    unsigned int domain = 0;
    unsigned int bus = 0;
    unsigned int slot = 0;
    unsigned int function = 0;
} PCIHostDeviceAddress;

typedef struct ReservedRegion {
    Range range = {};
    unsigned type = 0;
} ReservedRegion;

extern const PropertyInfo zdev_prop_drive;
extern const PropertyInfo zdev_prop_drive_iothread;
extern const PropertyInfo zdev_prop_chr;
extern const PropertyInfo zdev_prop_macaddr;
extern const PropertyInfo zdev_prop_netdev;
extern const PropertyInfo zdev_prop_audiodev;
extern const PropertyInfo zdev_prop_blocksize;
extern const PropertyInfo zdev_prop_reserved_region;
extern const PropertyInfo zdev_prop_pci_devfn;
extern const PropertyInfo zdev_prop_pci_host_devaddr;
extern const PropertyInfo zdev_prop_off_auto_pcibar;
extern const PropertyInfo zdev_prop_pcie_link_speed;
extern const PropertyInfo zdev_prop_pcie_link_width;
extern const PropertyInfo zdev_prop_uuid;
extern const PropertyInfo zdev_prop_endian_mode;
extern const PropertyInfo zdev_prop_losttickpolicy;
extern const PropertyInfo zdev_prop_blockdev_on_error;
extern const PropertyInfo zdev_prop_bios_chs_trans;
extern const PropertyInfo zdev_prop_fdc_drive_type;
extern const PropertyInfo zdev_prop_cpus390entitlement;
extern const PropertyInfo zdev_prop_granule_mode;
extern const PropertyInfo zdev_prop_ssidsize_mode;
extern const PropertyInfo zdev_prop_oas_mode;
extern const PropertyInfo zdev_prop_vmapple_virtio_blk_variant;
extern const PropertyInfo zdev_prop_multifd_compression;
extern const PropertyInfo zdev_prop_mig_mode;
extern const PropertyInfo zdev_prop_zero_page_detection;
extern const PropertyInfo zdev_prop_iothread_vq_mapping_list;
extern const PropertyInfo zdev_prop_virtio_gpu_output_list;

#define DEFINE_PROP_DRIVE(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_drive, BlockBackend *)
#define DEFINE_PROP_DRIVE_IOTHREAD(_n, _s, _f)                                                     \
    DEFINE_PROP(_n, _s, _f, zdev_prop_drive_iothread, BlockBackend *)
#define DEFINE_PROP_CHR(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_chr, CharFrontend)
#define DEFINE_PROP_MACADDR(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_macaddr, MACAddr)
#define DEFINE_PROP_NETDEV(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_netdev, NICPeers)
#define DEFINE_PROP_AUDIODEV(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_audiodev, AudioBackend *)
#define DEFINE_PROP_BLOCKSIZE(_n, _s, _f)                                                          \
    DEFINE_PROP_UNSIGNED(_n, _s, _f, 0, zdev_prop_blocksize, uint32_t)
#define DEFINE_PROP_RESERVED_REGION(_n, _s, _f)                                                    \
    DEFINE_PROP(_n, _s, _f, zdev_prop_reserved_region, ReservedRegion)
#define DEFINE_PROP_PCI_DEVFN(_n, _s, _f, _d)                                                      \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_pci_devfn, int32_t)
#define DEFINE_PROP_PCI_HOST_DEVADDR(_n, _s, _f)                                                   \
    DEFINE_PROP(_n, _s, _f, zdev_prop_pci_host_devaddr, PCIHostDeviceAddress)
#define DEFINE_PROP_OFF_AUTO_PCIBAR(_n, _s, _f, _d)                                                \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_off_auto_pcibar, OffAutoPCIBAR)
#define DEFINE_PROP_PCIE_LINK_SPEED(_n, _s, _f, _d)                                                \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_pcie_link_speed, PCIExpLinkSpeed)
#define DEFINE_PROP_PCIE_LINK_WIDTH(_n, _s, _f, _d)                                                \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_pcie_link_width, PCIExpLinkWidth)
#define DEFINE_PROP_UUID(_name, _state, _field)                                                    \
    DEFINE_PROP(_name, _state, _field, zdev_prop_uuid, ZuvoUUID, .set_default = true)
#define DEFINE_PROP_ENDIAN(_n, _s, _f, _d)                                                         \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_endian_mode, EndianMode)
#define DEFINE_PROP_LOSTTICKPOLICY(_n, _s, _f, _d)                                                 \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_losttickpolicy, LostTickPolicy)
#define DEFINE_PROP_BLOCKDEV_ON_ERROR(_n, _s, _f, _d)                                              \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_blockdev_on_error, BlockdevOnError)
#define DEFINE_PROP_BIOS_CHS_TRANS(_n, _s, _f, _d)                                                 \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_bios_chs_trans, int)
#define DEFINE_PROP_FDC_DRIVE_TYPE(_n, _s, _f, _d)                                                 \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_fdc_drive_type, FloppyDriveType)
#define DEFINE_PROP_CPUS390ENTITLEMENT(_n, _s, _f, _d)                                             \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_cpus390entitlement, S390CpuEntitlement)

// Link-speed codes and lane counts as the PCIe link registers hold them.
typedef enum PCIExpLinkSpeed {
    ZUVO_PCI_EXP_LNK_2_5GT = 1,
    ZUVO_PCI_EXP_LNK_5GT,
    ZUVO_PCI_EXP_LNK_8GT,
    ZUVO_PCI_EXP_LNK_16GT,
    ZUVO_PCI_EXP_LNK_32GT,
    ZUVO_PCI_EXP_LNK_64GT,
} PCIExpLinkSpeed;

typedef enum PCIExpLinkWidth {
    ZUVO_PCI_EXP_LNK_X1 = 1,
    ZUVO_PCI_EXP_LNK_X2 = 2,
    ZUVO_PCI_EXP_LNK_X4 = 4,
    ZUVO_PCI_EXP_LNK_X8 = 8,
    ZUVO_PCI_EXP_LNK_X12 = 12,
    ZUVO_PCI_EXP_LNK_X16 = 16,
    ZUVO_PCI_EXP_LNK_X32 = 32,
} PCIExpLinkWidth;

bool zdev_prop_set_drive_err(DeviceState *dev, const char *name, BlockBackend *value, Error **errp);
void zdev_prop_set_drive(DeviceState *dev, const char *name, BlockBackend *value);
void zdev_prop_set_chr(DeviceState *dev, const char *name, Chardev *value);
void zdev_prop_set_netdev(DeviceState *dev, const char *name, NetClientState *value);
void zdev_prop_set_macaddr(DeviceState *dev, const char *name, const uint8_t *value);
void zdev_set_nic_properties(DeviceState *dev, NICInfo *nd);
bool zdev_prop_sanitize_s390x_loadparm(uint8_t *loadparm, const char *str, Error **errp);
