// The firmware configuration device: numbered items and a sorted file
// directory that the firmware reads through a selector and a data register
// or in bulk through DMA descriptors.
#pragma once

#include "util/osdep.h"
#include "system/memory.h"
#include "zom/object.h"
#include "hw/core/sysbus.h"
#include "util/notify.h"

#define FW_CFG_SIGNATURE 0x00
#define FW_CFG_ID 0x01
#define FW_CFG_UUID 0x02
#define FW_CFG_RAM_SIZE 0x03
#define FW_CFG_NOGRAPHIC 0x04
#define FW_CFG_NB_CPUS 0x05
#define FW_CFG_MACHINE_ID 0x06
#define FW_CFG_KERNEL_ADDR 0x07
#define FW_CFG_KERNEL_SIZE 0x08
#define FW_CFG_KERNEL_CMDLINE 0x09
#define FW_CFG_INITRD_ADDR 0x0a
#define FW_CFG_INITRD_SIZE 0x0b
#define FW_CFG_BOOT_DEVICE 0x0c
#define FW_CFG_NUMA 0x0d
#define FW_CFG_BOOT_MENU 0x0e
#define FW_CFG_MAX_CPUS 0x0f
#define FW_CFG_KERNEL_ENTRY 0x10
#define FW_CFG_KERNEL_DATA 0x11
#define FW_CFG_INITRD_DATA 0x12
#define FW_CFG_CMDLINE_ADDR 0x13
#define FW_CFG_CMDLINE_SIZE 0x14
#define FW_CFG_CMDLINE_DATA 0x15
#define FW_CFG_SETUP_ADDR 0x16
#define FW_CFG_SETUP_SIZE 0x17
#define FW_CFG_SETUP_DATA 0x18
#define FW_CFG_FILE_DIR 0x19

#define FW_CFG_FILE_FIRST 0x20
#define FW_CFG_FILE_SLOTS_MIN 0x10
#define FW_CFG_FILE_SLOTS_DFLT 0x20
#define FW_CFG_FILE_SLOTS_MAX 0x3fe0

#define FW_CFG_WRITE_CHANNEL 0x4000
#define FW_CFG_ARCH_LOCAL 0x8000
#define FW_CFG_ENTRY_MASK (~(FW_CFG_WRITE_CHANNEL | FW_CFG_ARCH_LOCAL))

#define FW_CFG_INVALID 0xffff

#define FW_CFG_MAX_FILE_PATH 56

// Feature bits of key 0x01.
#define FW_CFG_VERSION 0x01
#define FW_CFG_VERSION_DMA 0x02

// DMA control bits.
#define FW_CFG_DMA_CTL_ERROR 0x01
#define FW_CFG_DMA_CTL_READ 0x02
#define FW_CFG_DMA_CTL_SKIP 0x04
#define FW_CFG_DMA_CTL_SELECT 0x08
#define FW_CFG_DMA_CTL_WRITE 0x10

// What the DMA register reads back: "ZUVO CFG", big-endian.
#define FW_CFG_DMA_SIGNATURE 0x5a55564f20434647ULL

struct [[gnu::packed]] FWCfgFile {
    uint32_t size;   // big-endian
    uint16_t select; // big-endian
    uint16_t reserved;
    char name[FW_CFG_MAX_FILE_PATH];
};
typedef struct FWCfgFile FWCfgFile;
static_assert(sizeof(FWCfgFile) == 64);

struct [[gnu::packed]] FWCfgFiles {
    uint32_t count; // big-endian
    FWCfgFile f[];
};
typedef struct FWCfgFiles FWCfgFiles;

struct [[gnu::packed]] FWCfgDmaAccess {
    uint32_t control;
    uint32_t length;
    uint64_t address;
};
typedef struct FWCfgDmaAccess FWCfgDmaAccess;
static_assert(sizeof(FWCfgDmaAccess) == 16);

typedef void (*FWCfgCallback)(void *opaque);
typedef void (*FWCfgWriteCallback)(void *opaque, off_t start, size_t len);

struct FWCfgEntry {
    uint32_t len = 0;
    bool allow_write = false;
    uint8_t *data = nullptr;
    void *callback_opaque = nullptr;
    FWCfgCallback select_cb = nullptr;
    FWCfgWriteCallback write_cb = nullptr;
};
typedef struct FWCfgEntry FWCfgEntry;

#define TYPE_FW_CFG "fw_cfg"
#define TYPE_FW_CFG_IO "fw_cfg_io"
#define TYPE_FW_CFG_MEM "fw_cfg_mem"

struct FWCfgState {
    SysBusDevice parent_obj = {};
    uint16_t file_slots = 0;
    FWCfgEntry *entries[2] = {};
    FWCfgFiles *files = nullptr;
    uint16_t cur_entry = 0;
    uint32_t cur_offset = 0;
    // Registers the reset handler that rebuilds "bootorder" and "bios-geometry".
    Notifier machine_ready = {};
    bool dma_enabled = false;
    uint64_t dma_addr = 0;
    AddressSpace *dma_as = nullptr;
    MemoryRegion dma_iomem = {};
    bool acpi_mr_restore = false;
    uint64_t table_mr_size = 0;
    uint64_t linker_mr_size = 0;
    uint64_t rsdp_mr_size = 0;
    // The I/O variant's selector/data pair; the memory variant's three windows.
    MemoryRegion comb_iomem = {};
    MemoryRegion ctl_iomem = {};
    MemoryRegion data_iomem = {};
    uint32_t data_width = 0;
    MemoryRegionOps wide_data_ops = {};
    // The splash picture's bytes, served as "bootsplash.jpg" or "bootsplash.bmp".
    uint8_t *boot_splash_filedata = nullptr;
};
typedef struct FWCfgState FWCfgState;
DECLARE_INSTANCE_CHECKER(FWCfgState, FW_CFG, TYPE_FW_CFG)

// Creating the device: the PC's I/O variant with DMA, the memory variants.
FWCfgState *fw_cfg_init_io_dma(uint32_t iobase, AddressSpace *dma_as);
FWCfgState *fw_cfg_init_mem_dma(hwaddr addr, AddressSpace *dma_as);
FWCfgState *fw_cfg_init_mem_nodma(hwaddr ctl_addr, hwaddr data_addr, unsigned data_width);
FWCfgState *fw_cfg_find(void);
// The board's names of its architecture-local keys (bit 15 set), or null.
const char *fw_cfg_arch_key_name(uint16_t key);
bool fw_cfg_dma_enabled(void *opaque);

void fw_cfg_add_bytes(FWCfgState *s, uint16_t key, void *data, size_t len);
void fw_cfg_add_string(FWCfgState *s, uint16_t key, const char *value);
void fw_cfg_modify_string(FWCfgState *s, uint16_t key, const char *value);
void fw_cfg_add_i16(FWCfgState *s, uint16_t key, uint16_t value);
void fw_cfg_modify_i16(FWCfgState *s, uint16_t key, uint16_t value);
void fw_cfg_add_i32(FWCfgState *s, uint16_t key, uint32_t value);
void fw_cfg_modify_i32(FWCfgState *s, uint16_t key, uint32_t value);
void fw_cfg_add_i64(FWCfgState *s, uint16_t key, uint64_t value);
void fw_cfg_modify_i64(FWCfgState *s, uint16_t key, uint64_t value);
void fw_cfg_add_file(FWCfgState *s, const char *filename, void *data, size_t len);
void fw_cfg_add_file_callback(FWCfgState *s, const char *filename, FWCfgCallback select_cb,
                              FWCfgWriteCallback write_cb, void *callback_opaque, void *data,
                              size_t len, bool read_only);
void *fw_cfg_modify_file(FWCfgState *s, const char *filename, void *data, size_t len);

// Objects that supply a file's contents ("-fw_cfg name=...,gen_id=...").
#define TYPE_FW_CFG_DATA_GENERATOR_INTERFACE "fw_cfg-data-generator"
typedef struct Object Object;
typedef struct Error Error;
struct FWCfgDataGeneratorClass {
    InterfaceClass parent_class = {};
    // A new byte array with the contents, or null with ERRP set.
    GByteArray *(*get_data)(Object *obj, Error **errp) = nullptr;
};
typedef struct FWCfgDataGeneratorClass FWCfgDataGeneratorClass;
bool fw_cfg_add_file_from_generator(FWCfgState *s, Object *parent, const char *part,
                                    const char *filename, Error **errp);

void load_image_to_fw_cfg(FWCfgState *s, uint16_t size_key, uint16_t data_key,
                          const char *image_name, bool try_decompress);
void load_image_to_fw_cfg_file(FWCfgState *s, const char *fw_cfg_name, const char *image_name);
typedef struct Aml Aml;
// The memory-mapped variant's ACPI device, with its register window.
void fw_cfg_acpi_dsdt_add(Aml *scope, hwaddr base, hwaddr size);

// Device reset: selects the signature.
void fw_cfg_reset(FWCfgState *s);
// The device's saved state: selection, offset, DMA address and the table
// blob sizes.
typedef struct VMStateDescription VMStateDescription;
extern const VMStateDescription vmstate_fw_cfg;
// Whether a selection restored from a stream names an existing slot (or none).
bool fw_cfg_post_load_check(const FWCfgState *s);
// The I/O variant with a chosen directory size ("x-file-slots"); null with
// ERRP set when the size is out of range or a device already exists.
typedef struct Error Error;
FWCfgState *fw_cfg_init_io_dma_slots(uint32_t iobase, AddressSpace *dma_as, uint16_t file_slots,
                                     Error **errp);
