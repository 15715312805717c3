// ACPI Machine Language builder: nodes that own their encoded bytes and are
// closed into their parents bottom-up, the low-level encoders the table
// writers share, resource descriptors and host-bridge range sets.
#pragma once

#include "util/osdep.h"

typedef enum {
    AML_NO_OPCODE = 0,
    AML_OPCODE = 1,
    AML_PACKAGE = 2,
    AML_EXT_PACKAGE = 3,
    AML_BUFFER = 4,
    AML_RES_TEMPLATE = 5,
} AmlBlockFlags;

struct Aml {
    GArray *buf = nullptr;
    uint8_t op = 0;
    AmlBlockFlags block_flags = AML_NO_OPCODE;
};
typedef struct Aml Aml;

typedef enum {
    AML_ANY_ACC = 0,
    AML_BYTE_ACC = 1,
    AML_WORD_ACC = 2,
    AML_DWORD_ACC = 3,
    AML_QWORD_ACC = 4,
    AML_BUFFER_ACC = 5,
} AmlAccessType;

typedef enum { AML_NOLOCK = 0, AML_LOCK = 1 } AmlLockRule;
typedef enum { AML_PRESERVE = 0, AML_WRITE_AS_ONES = 1, AML_WRITE_AS_ZEROS = 2 } AmlUpdateRule;
typedef enum { AML_SYSTEM_MEMORY = 0, AML_SYSTEM_IO = 1, AML_PCI_CONFIG = 2 } AmlRegionSpace;

typedef enum {
    AML_AS_SYSTEM_MEMORY = 0,
    AML_AS_SYSTEM_IO = 1,
    AML_AS_PCI_CONFIG = 2,
    AML_AS_EMBEDDED_CTRL = 3,
    AML_AS_SMBUS = 4,
    AML_AS_FFH = 127,
} AmlAddressSpace;

typedef enum { AML_MEMORY_RANGE = 0, AML_IO_RANGE = 1, AML_BUS_NUMBER_RANGE = 2 } AmlResourceType;
typedef enum { AML_POS_DECODE = 0, AML_SUB_DECODE = 2 } AmlDecode;
typedef enum { AML_MIN_NOT_FIXED = 0, AML_MIN_FIXED = 4 } AmlMinFixed;
typedef enum { AML_MAX_NOT_FIXED = 0, AML_MAX_FIXED = 8 } AmlMaxFixed;
typedef enum { AML_ISA_ONLY = 1, AML_NON_ISA_ONLY = 2, AML_ENTIRE_RANGE = 3 } AmlISARanges;

typedef enum {
    AML_NON_CACHEABLE = 0,
    AML_CACHEABLE = 1,
    AML_WRITE_COMBINING = 2,
    AML_PREFETCHABLE = 3,
} AmlCacheable;

typedef enum { AML_READ_ONLY = 0, AML_READ_WRITE = 1 } AmlReadAndWrite;
typedef enum { AML_CONSUMER_PRODUCER = 0, AML_CONSUMER = 1 } AmlConsumerAndProducer;
typedef enum { AML_LEVEL = 0, AML_EDGE = 1 } AmlLevelAndEdge;
typedef enum { AML_ACTIVE_HIGH = 0, AML_ACTIVE_LOW = 1 } AmlActiveHighAndLow;

typedef enum {
    AML_EXCLUSIVE = 0,
    AML_SHARED = 1,
    AML_EXCLUSIVE_AND_WAKE = 2,
    AML_SHARED_AND_WAKE = 3,
} AmlShared;

typedef enum { AML_NOTSERIALIZED = 0, AML_SERIALIZED = 1 } AmlSerializeFlag;
typedef enum { AML_DECODE10 = 0, AML_DECODE16 = 1 } AmlIODecode;
typedef enum { AML_COMPATIBILITY = 0, AML_TYPEA = 1, AML_TYPEB = 2, AML_TYPEF = 3 } AmlDmaType;
typedef enum { AML_NOTBUSMASTER = 0, AML_BUSMASTER = 1 } AmlDmaBusMaster;
typedef enum { AML_TRANSFER8 = 0, AML_TRANSFER8_16 = 1, AML_TRANSFER16 = 2 } AmlTransferSize;

typedef enum {
    AML_PULL_DEFAULT = 0,
    AML_PULL_UP = 1,
    AML_PULL_DOWN = 2,
    AML_PULL_NONE = 3,
} AmlPinConfig;

// Allocation and appending: one build at a time; every node made in between
// belongs to the build and is freed by free_aml_allocator.
Aml *init_aml_allocator(void);
void free_aml_allocator(void);
void aml_append(Aml *parent_ctx, Aml *child);

// Shared low-level encoders over byte arrays.
void build_append_int_noprefix(GArray *table, uint64_t value, int size);
void build_append_int(GArray *table, uint64_t value);
void build_prepend_package_length(GArray *package, unsigned length, bool incl_self);
void build_append_nameseg(GArray *array, const char *seg);
void build_append_namestringv(GArray *array, const char *format, va_list ap)
    G_GNUC_PRINTF_CHECK(2, 0);
void build_append_namestring(GArray *array, const char *format, ...) G_GNUC_PRINTF_CHECK(2, 3);
void build_append_padded_str(GArray *array, const char *str, size_t maxlen, char pad);
int build_append_named_dword(GArray *array, const char *name_format, ...) G_GNUC_PRINTF_CHECK(2, 3);
void build_append_gas(GArray *table, AmlAddressSpace as, uint8_t bit_width, uint8_t bit_offset,
                      uint8_t access_width, uint64_t address);
uint8_t Hex2Byte(const char *src);

// Terms and expressions.
Aml *aml_int(uint64_t val);
Aml *aml_string(const char *format, ...) G_GNUC_PRINTF_CHECK(1, 2);
Aml *aml_name(const char *format, ...) G_GNUC_PRINTF_CHECK(1, 2);
Aml *aml_name_decl(const char *name, Aml *val);
Aml *aml_arg(int pos);
Aml *aml_local(int num);
Aml *aml_debug(void);
Aml *aml_return(Aml *val);
Aml *aml_break(void);
Aml *aml_store(Aml *val, Aml *target);
Aml *aml_add(Aml *arg1, Aml *arg2, Aml *dst);
Aml *aml_subtract(Aml *arg1, Aml *arg2, Aml *dst);
Aml *aml_and(Aml *arg1, Aml *arg2, Aml *dst);
Aml *aml_or(Aml *arg1, Aml *arg2, Aml *dst);
Aml *aml_shiftright(Aml *arg1, Aml *count, Aml *dst);
Aml *aml_concatenate(Aml *source1, Aml *source2, Aml *target);
Aml *aml_shiftleft(Aml *arg1, Aml *count);
Aml *aml_index(Aml *arg1, Aml *idx);
Aml *aml_to_integer(Aml *arg);
Aml *aml_to_hexstring(Aml *src, Aml *dst);
Aml *aml_to_buffer(Aml *src, Aml *dst);
Aml *aml_to_decimalstring(Aml *src, Aml *dst);
Aml *aml_increment(Aml *arg);
Aml *aml_decrement(Aml *arg);
Aml *aml_land(Aml *arg1, Aml *arg2);
Aml *aml_lor(Aml *arg1, Aml *arg2);
Aml *aml_equal(Aml *arg1, Aml *arg2);
Aml *aml_lless(Aml *arg1, Aml *arg2);
Aml *aml_lgreater(Aml *arg1, Aml *arg2);
Aml *aml_lgreater_equal(Aml *arg1, Aml *arg2);
Aml *aml_lnot(Aml *arg);
Aml *aml_notify(Aml *arg1, Aml *arg2);
Aml *aml_refof(Aml *arg);
Aml *aml_derefof(Aml *arg);
Aml *aml_sizeof(Aml *arg);
Aml *aml_object_type(Aml *object);
Aml *aml_call0(const char *method);
Aml *aml_call1(const char *method, Aml *arg1);
Aml *aml_call2(const char *method, Aml *arg1, Aml *arg2);
Aml *aml_call3(const char *method, Aml *arg1, Aml *arg2, Aml *arg3);
Aml *aml_call4(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4);
Aml *aml_call5(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4, Aml *arg5);
Aml *aml_call6(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4, Aml *arg5,
               Aml *arg6);
Aml *aml_alias(const char *source_object, const char *alias_object);
Aml *aml_sleep(uint64_t msec);
Aml *aml_mutex(const char *name, uint8_t sync_level);
Aml *aml_acquire(Aml *mutex, uint16_t timeout);
Aml *aml_release(Aml *mutex);

// Blocks.
Aml *aml_scope(const char *name_format, ...) G_GNUC_PRINTF_CHECK(1, 2);
Aml *aml_device(const char *name_format, ...) G_GNUC_PRINTF_CHECK(1, 2);
Aml *aml_processor(uint8_t proc_id, uint32_t pblk_addr, uint8_t pblk_len, const char *name_format,
                   ...) G_GNUC_PRINTF_CHECK(4, 5);
Aml *aml_method(const char *name, int arg_count, AmlSerializeFlag sflag);
Aml *aml_if(Aml *predicate);
Aml *aml_else(void);
Aml *aml_while(Aml *predicate);
Aml *aml_package(uint8_t num_elements);
Aml *aml_varpackage(uint32_t num_elements);
Aml *aml_buffer(int buffer_size, const uint8_t *byte_list);
Aml *aml_resource_template(void);
Aml *aml_touuid(const char *uuid);
Aml *aml_unicode(const char *str);
Aml *aml_eisaid(const char *str);
Aml *aml_operation_region(const char *name, AmlRegionSpace rs, Aml *offset, uint32_t len);
Aml *aml_field(const char *name, AmlAccessType type, AmlLockRule lock, AmlUpdateRule rule);
Aml *aml_named_field(const char *name, unsigned length);
Aml *aml_reserved_field(unsigned length);
Aml *aml_create_field(Aml *srcbuf, Aml *bit_index, Aml *num_bits, const char *name);
Aml *aml_create_dword_field(Aml *srcbuf, Aml *index, const char *name);
Aml *aml_create_qword_field(Aml *srcbuf, Aml *index, const char *name);

// Resource-template descriptors.
Aml *aml_io(AmlIODecode dec, uint16_t min_base, uint16_t max_base, uint8_t aln, uint8_t len);
Aml *aml_irq_no_flags(uint8_t irq);
Aml *aml_irq(uint8_t irq, AmlLevelAndEdge level_and_edge, AmlActiveHighAndLow high_and_low,
             AmlShared shared);
Aml *aml_dma(AmlDmaType typ, AmlDmaBusMaster bm, AmlTransferSize sz, uint8_t channel);
Aml *aml_memory32_fixed(uint32_t addr, uint32_t size, AmlReadAndWrite read_and_write);
Aml *aml_interrupt(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge level_and_edge,
                   AmlActiveHighAndLow high_and_low, AmlShared shared, uint32_t *irq_list,
                   uint8_t irq_count);
Aml *aml_word_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                 AmlISARanges isa_ranges, uint16_t addr_gran, uint16_t addr_min, uint16_t addr_max,
                 uint16_t addr_trans, uint16_t len);
Aml *aml_word_bus_number(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                         uint16_t addr_gran, uint16_t addr_min, uint16_t addr_max,
                         uint16_t addr_trans, uint16_t len);
Aml *aml_dword_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                  AmlISARanges isa_ranges, uint32_t addr_gran, uint32_t addr_min, uint32_t addr_max,
                  uint32_t addr_trans, uint32_t len);
Aml *aml_dword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                      AmlCacheable cacheable, AmlReadAndWrite read_and_write, uint32_t addr_gran,
                      uint32_t addr_min, uint32_t addr_max, uint32_t addr_trans, uint32_t len);
Aml *aml_qword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                      AmlCacheable cacheable, AmlReadAndWrite read_and_write, uint64_t addr_gran,
                      uint64_t addr_min, uint64_t addr_max, uint64_t addr_trans, uint64_t len);
Aml *aml_gpio_int(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge edge_level,
                  AmlActiveHighAndLow active_level, AmlShared shared, AmlPinConfig pin_config,
                  uint16_t debounce_timeout, const uint32_t pin_list[], uint32_t pin_count,
                  const char *resource_source_name, const uint8_t *vendor_data,
                  uint16_t vendor_data_len);
Aml *aml_i2c_serial_bus_device(uint16_t address, const char *resource_source);

// Composite.
Aml *aml_error_device(void);

// Host-bridge resource ranges.
struct CrsRangeEntry {
    uint64_t base = 0;
    uint64_t limit = 0;
};
typedef struct CrsRangeEntry CrsRangeEntry;

struct CrsRangeSet {
    GPtrArray *io_ranges = nullptr;
    GPtrArray *mem_ranges = nullptr;
    GPtrArray *mem_64bit_ranges = nullptr;
};
typedef struct CrsRangeSet CrsRangeSet;

void crs_range_set_init(CrsRangeSet *range_set);
void crs_range_set_free(CrsRangeSet *range_set);
void crs_range_insert(GPtrArray *ranges, uint64_t base, uint64_t limit);
gint crs_range_compare(gconstpointer a, gconstpointer b);
void crs_range_merge(GPtrArray *range);
void crs_replace_with_free_ranges(GPtrArray *ranges, uint64_t start, uint64_t end);

// Device AML: a device implementing "acpi-dev-aml-interface" appends its own
// objects to SCOPE; zbus_build_aml does so for each child of BUS in order.
typedef struct DeviceState DeviceState;
typedef struct BusState BusState;
typedef struct PCIHostState PCIHostState;
void call_dev_aml_func(DeviceState *dev, Aml *scope);
void zbus_build_aml(BusState *bus, Aml *scope);
// The _CRS template of a PCI host bridge: the merged I/O, 32-bit and 64-bit
// memory ranges of the functions on its bus and of the bridges' windows,
// then the bus-number range up to the highest subordinate bus.  Every
// emitted range is added to RANGE_SET too.
Aml *build_crs(PCIHostState *host, CrsRangeSet *range_set, uint32_t io_offset,
               uint32_t mmio32_offset, uint64_t mmio64_offset, uint16_t bus_nr_offset);
