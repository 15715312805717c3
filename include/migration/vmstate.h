// Device-state descriptions: the static tables in which a device declares
// which members of its state structure travel with a snapshot and how each
// is encoded, the generic field kinds, and the engine that saves and loads
// one description on a stream.
#pragma once

#include "util/osdep.h"

struct Error;
typedef struct ZUVOFile ZUVOFile;
typedef struct ZUVOTimer ZUVOTimer;
typedef struct JSONWriter JSONWriter;
typedef struct VMStateField VMStateField;
typedef struct VMStateDescription VMStateDescription;

// Order among stream sections; 0 is the default priority.  Higher
// priorities are saved, and therefore loaded, first.
enum MigrationPriority : int {
    MIG_PRI_UNINITIALIZED = 0,
    MIG_PRI_LOW,
    MIG_PRI_DEFAULT,
    MIG_PRI_BACKEND,
    MIG_PRI_IOMMU,
    MIG_PRI_PCI_BUS,
    MIG_PRI_VIRTIO_MEM,
    MIG_PRI_APIC,
    MIG_PRI_GICV3_ITS,
    MIG_PRI_GICV3,
    MIG_PRI_MAX,
};

// Where the opaque holds a variable size or count.
typedef struct VMStateStructMember {
    uint32_t offset = 0;
    uint8_t size = 0; // 1, 2, 4 or 8; read unsigned
} VMStateStructMember;

// Codec of one field kind: either load/save or the older get/put pair.
typedef struct VMStateInfo {
    const char *name = nullptr;
    int (*get)(ZUVOFile *f, void *pv, size_t size, const VMStateField *field) = nullptr;
    int (*put)(ZUVOFile *f, void *pv, size_t size, const VMStateField *field,
               JSONWriter *vmdesc) = nullptr;
    bool (*load)(ZUVOFile *f, void *pv, size_t size, const VMStateField *field,
                 struct Error **errp) = nullptr;
    bool (*save)(ZUVOFile *f, void *pv, size_t size, const VMStateField *field, JSONWriter *vmdesc,
                 struct Error **errp) = nullptr;
} VMStateInfo;

enum VMStateFlags : uint32_t {
    VMS_SINGLE = 0x1,
    VMS_POINTER = 0x2,
    VMS_ARRAY = 0x4,
    VMS_STRUCT = 0x8,
    VMS_VARRAY = 0x10,
    VMS_BUFFER = 0x20,
    VMS_ARRAY_OF_POINTER = 0x40,
    VMS_NO_STATE = 0x80,
    VMS_VBUFFER = 0x100,
    VMS_MULTIPLY = 0x200,
    VMS_MUST_EXIST = 0x1000,
    VMS_ALLOC = 0x2000,
    VMS_VSTRUCT = 0x8000,
    VMS_ARRAY_OF_POINTER_AUTO_ALLOC = 0x10000,
    VMS_END = 0x20000,
};

constexpr VMStateFlags operator|(VMStateFlags a, VMStateFlags b)
{
    return static_cast<VMStateFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

struct VMStateField {
    const char *name = nullptr;
    size_t offset = 0;
    size_t size = 0;
    VMStateStructMember size_indirect = {};
    VMStateStructMember num_indirect = {};
    size_t start = 0;
    int num = 0;
    const VMStateInfo *info = nullptr;
    VMStateFlags flags = VMStateFlags{};
    const VMStateDescription *vmsd = nullptr;
    int version_id = 0;
    int struct_version_id = 0;
    bool (*field_exists)(void *opaque, int version_id) = nullptr;
};

struct VMStateDescription {
    const char *name = nullptr;
    bool unmigratable = false;
    bool early_setup = false;
    int version_id = 0;
    int minimum_version_id = 0;
    MigrationPriority priority = MigrationPriority{};
    int (*pre_load)(void *opaque) = nullptr;
    bool (*pre_load_errp)(void *opaque, struct Error **errp) = nullptr;
    int (*post_load)(void *opaque, int version_id) = nullptr;
    bool (*post_load_errp)(void *opaque, int version_id, struct Error **errp) = nullptr;
    int (*pre_save)(void *opaque) = nullptr;
    bool (*pre_save_errp)(void *opaque, struct Error **errp) = nullptr;
    int (*post_save)(void *opaque) = nullptr;
    bool (*needed)(void *opaque) = nullptr;
    bool (*dev_unplug_pending)(void *opaque) = nullptr;
    const VMStateField *fields = nullptr;
    const VMStateDescription *const *subsections = nullptr;
};

// Kind tables referenced from field rows.  Integers travel big-endian.
extern const VMStateInfo vmstate_info_bool;
extern const VMStateInfo vmstate_info_int8;
extern const VMStateInfo vmstate_info_int16;
extern const VMStateInfo vmstate_info_int32;
extern const VMStateInfo vmstate_info_int64;
extern const VMStateInfo vmstate_info_uint8;
extern const VMStateInfo vmstate_info_uint16;
extern const VMStateInfo vmstate_info_uint32;
extern const VMStateInfo vmstate_info_uint64;
// Loaded only when equal to the value already held ("%x != %x" otherwise).
extern const VMStateInfo vmstate_info_int32_equal;
extern const VMStateInfo vmstate_info_uint8_equal;
extern const VMStateInfo vmstate_info_uint16_equal;
extern const VMStateInfo vmstate_info_uint32_equal;
extern const VMStateInfo vmstate_info_uint64_equal;
// Loaded only when 0 <= value <= the value already held.
extern const VMStateInfo vmstate_info_int32_le;
extern const VMStateInfo vmstate_info_buffer;
extern const VMStateInfo vmstate_info_unused_buffer;
// A timer, saved as its expiry time (-1 when not pending).
extern const VMStateInfo vmstate_info_timer;
// A migration capability by its schema name (one length byte, the name).
extern const VMStateInfo vmstate_info_capability;
// A double by its bit pattern.
extern const VMStateInfo vmstate_info_cpudouble;
// A bitmap of the element size in bits, in 32-bit words (util/bitmap.h).
extern const VMStateInfo vmstate_info_bitmap;
// A GByteArray pointer: 4-byte length, then the bytes.
extern const VMStateInfo vmstate_info_g_byte_array;
// A host descriptor.
extern const VMStateInfo vmstate_info_fd;
// The presence byte of a pointer slot (written by the engine only).
extern const VMStateInfo vmstate_info_ptr_marker;
// A temporary structure described by the row's vmsd (see VMSTATE_WITH_TMP).
extern const VMStateInfo vmstate_info_tmp;
// Intrusive tail queues and lists: 0x01 and an element per entry, then 0x00.
extern const VMStateInfo vmstate_info_ztailq;
extern const VMStateInfo vmstate_info_zlist;
// A GTree pointer: node count, then 0x01, key and value per node, then 0x00.
extern const VMStateInfo vmstate_info_gtree;

#define VMS_SUBSECTION_MARKER 0x05
#define VMS_NULLPTR_MARKER 0x30
#define VMS_PTR_MARKER 0x31

void timer_put(ZUVOFile *f, ZUVOTimer *ts);
void timer_get(ZUVOFile *f, ZUVOTimer *ts);

// Saves VMSD at its own version; 0 or -EINVAL with ERRP set.  VMDESC (the
// machine-readable description) must be null: it comes with the section
// writer.
int vmstate_save_state(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque,
                       JSONWriter *vmdesc, struct Error **errp);
bool vmstate_save_vmsd(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque,
                       JSONWriter *vmdesc, struct Error **errp);
bool vmstate_save_vmsd_v(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque,
                         JSONWriter *vmdesc, int version_id, struct Error **errp);
// Loads VMSD as written at VERSION_ID; 0 or -EINVAL with ERRP set.  A load
// that fails leaves OPAQUE as it was: what it would have saved before is
// loaded back (loads nested in it on the same stream are covered by it).
// vmstate_load_vmsd is the plain engine, which keeps what it read.
int vmstate_load_state(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque, int version_id,
                       struct Error **errp);
bool vmstate_load_vmsd(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque, int version_id,
                       struct Error **errp);
bool vmstate_section_needed(const VMStateDescription *vmsd, void *opaque);
// Asserts that VMSD and everything nested in it is well formed.
void vmstate_check(const VMStateDescription *vmsd);

// Row helpers for the field kinds in use.
// A bool member: its byte in the stream; any non-zero byte loads as true.
#define VMSTATE_BOOL(field_, state_)                                                               \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(bool),                 \
        .info = &vmstate_info_bool, .flags = VMS_SINGLE,                                           \
    }

#define VMSTATE_UINT8(field_, state_)                                                              \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(uint8_t),              \
        .info = &vmstate_info_uint8, .flags = VMS_SINGLE,                                          \
    }

#define VMSTATE_UINT16(field_, state_)                                                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(uint16_t),             \
        .info = &vmstate_info_uint16, .flags = VMS_SINGLE,                                         \
    }

#define VMSTATE_INT32(field_, state_)                                                              \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(int32_t),              \
        .info = &vmstate_info_int32, .flags = VMS_SINGLE,                                          \
    }

#define VMSTATE_UINT32(field_, state_)                                                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(uint32_t),             \
        .info = &vmstate_info_uint32, .flags = VMS_SINGLE,                                         \
    }

#define VMSTATE_UINT64(field_, state_)                                                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(uint64_t),             \
        .info = &vmstate_info_uint64, .flags = VMS_SINGLE,                                         \
    }

// A byte buffer reached through a pointer member, its length the 32-bit
// member SIZE_FIELD_ of the same structure (not itself transmitted).
#define VMSTATE_VBUFFER_UINT32(field_, state_, version_, size_field_)                              \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = 0,                            \
        .size_indirect = {.offset = offsetof(state_, size_field_), .size = 4},                     \
        .info = &vmstate_info_buffer, .flags = VMS_VBUFFER | VMS_POINTER,                          \
        .version_id = (version_),                                                                  \
    }

// A signed field present from stream version VERSION_ on (0: always).
#define VMSTATE_INT64_V(field_, state_, version_)                                                  \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(int64_t),              \
        .info = &vmstate_info_int64, .flags = VMS_SINGLE, .version_id = (version_),                \
    }
#define VMSTATE_INT64(field_, state_) VMSTATE_INT64_V(field_, state_, 0)
#define VMSTATE_INT16(field_, state_)                                                              \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(int16_t),              \
        .info = &vmstate_info_int16, .flags = VMS_SINGLE,                                          \
    }
// SIZE_ bytes written as zeros and skipped when loading.
#define VMSTATE_UNUSED(size_)                                                                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "unused", .size = (size_), .info = &vmstate_info_unused_buffer,                    \
        .flags = VMS_BUFFER,                                                                       \
    }
// A pointer to a timer.
#define VMSTATE_TIMER_PTR(field_, state_)                                                          \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(void *),               \
        .info = &vmstate_info_timer, .flags = VMS_SINGLE | VMS_POINTER,                            \
    }

// A structure member described by its own description.
#define VMSTATE_STRUCT(field_, state_, version_, vmsd_, type_)                                     \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .flags = VMS_STRUCT, .vmsd = &(vmsd_), .version_id = (version_),                           \
    }
#define VMSTATE_UINT32_ARRAY(field_, state_, num_)                                                 \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(uint32_t),             \
        .num = (num_), .info = &vmstate_info_uint32, .flags = VMS_ARRAY,                           \
    }
#define VMSTATE_INT32_POSITIVE_LE(field_, state_)                                                  \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(int32_t),              \
        .info = &vmstate_info_int32_le, .flags = VMS_SINGLE,                                       \
    }

// ---- General row helpers ----------------------------------------------------------
// Every combination of kinds and flags, on which the named helpers below sit.
// Members are checked for their type where the row names one.
#define vmstate_offset_value(state_, field_, type_)                                                \
    (offsetof(state_, field_) +                                                                    \
     0 * sizeof(static_cast<type_ *>(&(static_cast<state_ *>(nullptr)->field_))))
#define vmstate_offset_array(state_, field_, type_, num_)                                          \
    (offsetof(state_, field_) +                                                                    \
     0 * sizeof(static_cast<type_(*)[num_]>(&(static_cast<state_ *>(nullptr)->field_))))

#define VMSTATE_SINGLE_TEST(field_, state_, test_, version_, info_, type_)                         \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, type_),                    \
        .size = sizeof(type_), .info = &(info_), .flags = VMS_SINGLE, .version_id = (version_),    \
        .field_exists = (test_),                                                                   \
    }
#define VMSTATE_SINGLE(field_, state_, version_, info_, type_)                                     \
    VMSTATE_SINGLE_TEST(field_, state_, nullptr, version_, info_, type_)
// A member that holds a pointer to one element.
#define VMSTATE_POINTER(field_, state_, version_, info_, type_)                                    \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .info = &(info_), .flags = VMS_SINGLE | VMS_POINTER, .version_id = (version_),             \
    }
#define VMSTATE_ARRAY_TEST(field_, state_, num_, test_, version_, info_, type_)                    \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_array(state_, field_, type_, num_),              \
        .size = sizeof(type_), .num = (num_), .info = &(info_), .flags = VMS_ARRAY,                \
        .version_id = (version_), .field_exists = (test_),                                         \
    }
#define VMSTATE_ARRAY(field_, state_, num_, version_, info_, type_)                                \
    VMSTATE_ARRAY_TEST(field_, state_, num_, nullptr, version_, info_, type_)
// NUM_ elements of a larger array inside the structure, from element START_.
#define vmstate_offset_sub_array(state_, field_, type_, start_)                                    \
    (offsetof(state_, field_) + sizeof(type_) * (start_) +                                         \
     0 * sizeof(static_cast<type_ *>(&(static_cast<state_ *>(nullptr)->field_)[0])))
#define VMSTATE_SUB_ARRAY(field_, state_, start_, num_, version_, info_, type_)                    \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_sub_array(state_, field_, type_, start_),        \
        .size = sizeof(type_), .num = (num_), .info = &(info_), .flags = VMS_ARRAY,                \
        .version_id = (version_),                                                                  \
    }
#define VMSTATE_UINT8_SUB_ARRAY(f_, s_, start_, n_)                                                \
    VMSTATE_SUB_ARRAY(f_, s_, start_, n_, 0, vmstate_info_uint8, uint8_t)
// An array inside the structure whose used length is the member COUNT_
// (1, 2, 4 or 8 bytes wide); a loaded count above the array's size fails.
#define VMSTATE_VARRAY_INSIDE(field_, state_, count_, version_, info_, type_)                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .num_indirect = {.offset = offsetof(state_, count_),                                       \
                         .size = sizeof((static_cast<state_ *>(nullptr))->count_)},                \
        .num = (int)(sizeof((static_cast<state_ *>(nullptr))->field_) / sizeof(type_)),            \
        .info = &(info_), .flags = VMS_VARRAY, .version_id = (version_),                           \
    }
// An array behind a pointer member, COUNT_ elements (width as above).
#define VMSTATE_VARRAY(field_, state_, count_, version_, info_, type_)                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .num_indirect = {.offset = offsetof(state_, count_),                                       \
                         .size = sizeof((static_cast<state_ *>(nullptr))->count_)},                \
        .info = &(info_), .flags = VMS_VARRAY | VMS_POINTER, .version_id = (version_),             \
    }
// As VMSTATE_VARRAY, the loader allocating the array first.
#define VMSTATE_VARRAY_ALLOC(field_, state_, count_, version_, info_, type_)                       \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .num_indirect = {.offset = offsetof(state_, count_),                                       \
                         .size = sizeof((static_cast<state_ *>(nullptr))->count_)},                \
        .info = &(info_), .flags = VMS_VARRAY | VMS_POINTER | VMS_ALLOC, .version_id = (version_), \
    }
// NUM_ pointer slots; present elements must exist before a load.
#define VMSTATE_ARRAY_OF_POINTER(field_, state_, num_, version_, info_, type_)                     \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .num = (num_), .info = &(info_),      \
        .flags = VMS_ARRAY | VMS_ARRAY_OF_POINTER, .version_id = (version_),                       \
    }
// NUM_ pointer slots with a marker each; the loader allocates ELEM_SIZE_
// zeroed bytes for every present element.
#define VMSTATE_ARRAY_OF_POINTER_AUTO_ALLOC(field_, state_, num_, version_, info_, elem_type_)     \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(elem_type_),           \
        .num = (num_), .info = &(info_),                                                           \
        .flags = VMS_ARRAY | VMS_ARRAY_OF_POINTER | VMS_ARRAY_OF_POINTER_AUTO_ALLOC,               \
        .version_id = (version_),                                                                  \
    }
#define VMSTATE_ARRAY_OF_POINTER_TO_STRUCT(field_, state_, num_, version_, vmsd_)                  \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .num = (num_),                        \
        .flags = VMS_ARRAY | VMS_ARRAY_OF_POINTER | VMS_STRUCT, .vmsd = &(vmsd_),                  \
        .version_id = (version_),                                                                  \
    }
#define VMSTATE_STRUCT_TEST(field_, state_, test_, version_, vmsd_, type_)                         \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, type_),                    \
        .size = sizeof(type_), .flags = VMS_STRUCT, .vmsd = &(vmsd_), .version_id = (version_),    \
        .field_exists = (test_),                                                                   \
    }
// A nested structure loaded and saved at STRUCT_VERSION_.
#define VMSTATE_VSTRUCT(field_, state_, version_, vmsd_, type_, struct_version_)                   \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, type_),                    \
        .size = sizeof(type_), .flags = VMS_VSTRUCT, .vmsd = &(vmsd_), .version_id = (version_),   \
        .struct_version_id = (struct_version_),                                                    \
    }
#define VMSTATE_STRUCT_POINTER(field_, state_, version_, vmsd_, type_)                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .flags = VMS_STRUCT | VMS_POINTER, .vmsd = &(vmsd_), .version_id = (version_),             \
    }
#define VMSTATE_STRUCT_ARRAY_TEST(field_, state_, num_, test_, version_, vmsd_, type_)             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_array(state_, field_, type_, num_),              \
        .size = sizeof(type_), .num = (num_), .flags = VMS_STRUCT | VMS_ARRAY, .vmsd = &(vmsd_),   \
        .version_id = (version_), .field_exists = (test_),                                         \
    }
#define VMSTATE_STRUCT_ARRAY(field_, state_, num_, version_, vmsd_, type_)                         \
    VMSTATE_STRUCT_ARRAY_TEST(field_, state_, num_, nullptr, version_, vmsd_, type_)
// A structure array inside the structure, its used length the member COUNT_.
#define VMSTATE_STRUCT_VARRAY_INSIDE(field_, state_, count_, version_, vmsd_, type_)               \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .num_indirect = {.offset = offsetof(state_, count_),                                       \
                         .size = sizeof((static_cast<state_ *>(nullptr))->count_)},                \
        .num = (int)(sizeof((static_cast<state_ *>(nullptr))->field_) / sizeof(type_)),            \
        .flags = VMS_STRUCT | VMS_VARRAY, .vmsd = &(vmsd_), .version_id = (version_),              \
    }
// A structure array behind a pointer member, COUNT_ elements.
#define VMSTATE_STRUCT_VARRAY_POINTER(field_, state_, count_, version_, vmsd_, type_)              \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .num_indirect = {.offset = offsetof(state_, count_),                                       \
                         .size = sizeof((static_cast<state_ *>(nullptr))->count_)},                \
        .flags = VMS_STRUCT | VMS_VARRAY | VMS_POINTER, .vmsd = &(vmsd_),                          \
        .version_id = (version_),                                                                  \
    }
#define VMSTATE_STRUCT_VARRAY_ALLOC(field_, state_, count_, version_, vmsd_, type_)                \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .num_indirect = {.offset = offsetof(state_, count_),                                       \
                         .size = sizeof((static_cast<state_ *>(nullptr))->count_)},                \
        .flags = VMS_STRUCT | VMS_VARRAY | VMS_POINTER | VMS_ALLOC, .vmsd = &(vmsd_),              \
        .version_id = (version_),                                                                  \
    }
// Bytes of a member array or buffer, as they are.
#define VMSTATE_BUFFER_V(field_, state_, version_)                                                 \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_),                                       \
        .size = sizeof((static_cast<state_ *>(nullptr))->field_), .info = &vmstate_info_buffer,    \
        .flags = VMS_BUFFER, .version_id = (version_),                                             \
    }
#define VMSTATE_BUFFER(field_, state_) VMSTATE_BUFFER_V(field_, state_, 0)
// A buffer behind a pointer member of SIZE_ bytes.
#define VMSTATE_BUFFER_POINTER_UNSAFE(field_, state_, version_, size_)                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = (size_),                      \
        .info = &vmstate_info_buffer, .flags = VMS_BUFFER | VMS_POINTER, .version_id = (version_), \
    }
// A buffer behind a pointer member, SIZE_FIELD_ elements of MULTIPLY_ bytes,
// allocated by the loader.
#define VMSTATE_VBUFFER_MULTIPLY_ALLOC(field_, state_, version_, size_field_, multiply_)           \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = (multiply_),                  \
        .size_indirect = {.offset = offsetof(state_, size_field_),                                 \
                          .size = sizeof((static_cast<state_ *>(nullptr))->size_field_)},          \
        .info = &vmstate_info_buffer,                                                              \
        .flags = VMS_VBUFFER | VMS_POINTER | VMS_MULTIPLY | VMS_ALLOC, .version_id = (version_),   \
    }
#define VMSTATE_VBUFFER_ALLOC_UINT32(field_, state_, version_, size_field_)                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = 0,                            \
        .size_indirect = {.offset = offsetof(state_, size_field_), .size = 4},                     \
        .info = &vmstate_info_buffer, .flags = VMS_VBUFFER | VMS_POINTER | VMS_ALLOC,              \
        .version_id = (version_),                                                                  \
    }
// A row that carries no data: the load fails unless TEST_ holds.
#define VMSTATE_VALIDATE(name_, test_)                                                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = (name_), .flags = VMS_MUST_EXIST | VMS_NO_STATE, .field_exists = (test_),          \
    }
// A field that must be present in every stream version.
#define VMSTATE_SINGLE_MUST_EXIST(field_, state_, test_, info_, type_)                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(type_),                \
        .info = &(info_), .flags = VMS_SINGLE | VMS_MUST_EXIST, .field_exists = (test_),           \
    }
// State moved through a temporary TMP_TYPE_ whose first member points at
// the owner; VMSD_'s pre_save and post_load copy between the two.  The
// temporary loads at the row's version, 0.
#define VMSTATE_WITH_TMP(state_, tmp_type_, vmsd_)                                                 \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "tmp", .size = sizeof(tmp_type_), .info = &vmstate_info_tmp, .flags = VMS_SINGLE,  \
        .vmsd = &(vmsd_),                                                                          \
    }
// A tail queue HEAD_ of ELEM_TYPE_ elements linked through LINK_.
#define VMSTATE_ZTAILQ_V(head_, state_, version_, vmsd_, elem_type_, link_)                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #head_, .offset = offsetof(state_, head_), .size = sizeof(elem_type_),             \
        .start = offsetof(elem_type_, link_), .info = &vmstate_info_ztailq, .flags = VMS_SINGLE,   \
        .vmsd = &(vmsd_), .version_id = (version_),                                                \
    }
#define VMSTATE_ZLIST_V(head_, state_, version_, vmsd_, elem_type_, link_)                         \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #head_, .offset = offsetof(state_, head_), .size = sizeof(elem_type_),             \
        .start = offsetof(elem_type_, link_), .info = &vmstate_info_zlist, .flags = VMS_SINGLE,    \
        .vmsd = &(vmsd_), .version_id = (version_),                                                \
    }
// A GTree pointer member; VMSD_ is an array: the value's description, then
// the key's.  KEY_SIZE_ 0: keys held in the pointer itself.
#define VMSTATE_GTREE_V(field_, state_, version_, vmsd_, key_size_, val_type_)                     \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(val_type_),            \
        .start = (key_size_), .info = &vmstate_info_gtree, .flags = VMS_SINGLE, .vmsd = (vmsd_),   \
        .version_id = (version_),                                                                  \
    }
#define VMSTATE_GTREE_DIRECT_KEY_V(field_, state_, version_, vmsd_, val_type_)                     \
    VMSTATE_GTREE_V(field_, state_, version_, vmsd_, 0, val_type_)
#define VMSTATE_BITMAP(field_, state_, version_, bits_)                                            \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = (bits_),                      \
        .info = &vmstate_info_bitmap, .flags = VMS_SINGLE, .version_id = (version_),               \
    }
#define VMSTATE_GBYTEARRAY(field_, state_, version_)                                               \
    VMSTATE_SINGLE(field_, state_, version_, vmstate_info_g_byte_array, GByteArray *)
#define VMSTATE_FD(field_, state_) VMSTATE_SINGLE(field_, state_, 0, vmstate_info_fd, int32_t)
#define VMSTATE_CPUDOUBLE(field_, state_)                                                          \
    VMSTATE_SINGLE(field_, state_, 0, vmstate_info_cpudouble, double)
#define VMSTATE_CPUDOUBLE_ARRAY(field_, state_, num_)                                              \
    VMSTATE_ARRAY(field_, state_, num_, 0, vmstate_info_cpudouble, double)
#define VMSTATE_TIMER_PTR_ARRAY(field_, state_, num_)                                              \
    VMSTATE_ARRAY_OF_POINTER(field_, state_, num_, 0, vmstate_info_timer, ZUVOTimer *)

// Named kinds, plain, versioned (_V), tested (_TEST), equal and arrays.
#define VMSTATE_INT8_V(f_, s_, v_) VMSTATE_SINGLE(f_, s_, v_, vmstate_info_int8, int8_t)
#define VMSTATE_INT16_V(f_, s_, v_) VMSTATE_SINGLE(f_, s_, v_, vmstate_info_int16, int16_t)
#define VMSTATE_INT32_V(f_, s_, v_) VMSTATE_SINGLE(f_, s_, v_, vmstate_info_int32, int32_t)
#define VMSTATE_UINT8_V(f_, s_, v_) VMSTATE_SINGLE(f_, s_, v_, vmstate_info_uint8, uint8_t)
#define VMSTATE_UINT16_V(f_, s_, v_) VMSTATE_SINGLE(f_, s_, v_, vmstate_info_uint16, uint16_t)
#define VMSTATE_UINT32_V(f_, s_, v_) VMSTATE_SINGLE(f_, s_, v_, vmstate_info_uint32, uint32_t)
#define VMSTATE_UINT64_V(f_, s_, v_) VMSTATE_SINGLE(f_, s_, v_, vmstate_info_uint64, uint64_t)
#define VMSTATE_BOOL_V(f_, s_, v_) VMSTATE_SINGLE(f_, s_, v_, vmstate_info_bool, bool)
#define VMSTATE_INT8(f_, s_) VMSTATE_INT8_V(f_, s_, 0)
#define VMSTATE_UINT8_TEST(f_, s_, t_)                                                             \
    VMSTATE_SINGLE_TEST(f_, s_, t_, 0, vmstate_info_uint8, uint8_t)
#define VMSTATE_UINT16_TEST(f_, s_, t_)                                                            \
    VMSTATE_SINGLE_TEST(f_, s_, t_, 0, vmstate_info_uint16, uint16_t)
#define VMSTATE_UINT32_TEST(f_, s_, t_)                                                            \
    VMSTATE_SINGLE_TEST(f_, s_, t_, 0, vmstate_info_uint32, uint32_t)
#define VMSTATE_INT32_EQUAL(f_, s_) VMSTATE_SINGLE(f_, s_, 0, vmstate_info_int32_equal, int32_t)
#define VMSTATE_UINT8_EQUAL(f_, s_) VMSTATE_SINGLE(f_, s_, 0, vmstate_info_uint8_equal, uint8_t)
#define VMSTATE_UINT16_EQUAL(f_, s_) VMSTATE_SINGLE(f_, s_, 0, vmstate_info_uint16_equal, uint16_t)
#define VMSTATE_UINT32_EQUAL(f_, s_) VMSTATE_SINGLE(f_, s_, 0, vmstate_info_uint32_equal, uint32_t)
#define VMSTATE_UINT64_EQUAL(f_, s_) VMSTATE_SINGLE(f_, s_, 0, vmstate_info_uint64_equal, uint64_t)
#define VMSTATE_BOOL_ARRAY(f_, s_, n_) VMSTATE_ARRAY(f_, s_, n_, 0, vmstate_info_bool, bool)
#define VMSTATE_INT8_ARRAY(f_, s_, n_) VMSTATE_ARRAY(f_, s_, n_, 0, vmstate_info_int8, int8_t)
#define VMSTATE_INT16_ARRAY(f_, s_, n_) VMSTATE_ARRAY(f_, s_, n_, 0, vmstate_info_int16, int16_t)
#define VMSTATE_INT32_ARRAY(f_, s_, n_) VMSTATE_ARRAY(f_, s_, n_, 0, vmstate_info_int32, int32_t)
#define VMSTATE_INT64_ARRAY(f_, s_, n_) VMSTATE_ARRAY(f_, s_, n_, 0, vmstate_info_int64, int64_t)
#define VMSTATE_UINT8_ARRAY(f_, s_, n_) VMSTATE_ARRAY(f_, s_, n_, 0, vmstate_info_uint8, uint8_t)
#define VMSTATE_UINT16_ARRAY(f_, s_, n_) VMSTATE_ARRAY(f_, s_, n_, 0, vmstate_info_uint16, uint16_t)
#define VMSTATE_UINT64_ARRAY(f_, s_, n_) VMSTATE_ARRAY(f_, s_, n_, 0, vmstate_info_uint64, uint64_t)

#define VMSTATE_END_OF_LIST()                                                                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = nullptr, .flags = VMS_END,                                                         \
    }
