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

// Order among stream sections; 0 is the default priority.
enum MigrationPriority : int;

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
// Loads VMSD as written at VERSION_ID; 0 or -EINVAL with ERRP set.
int vmstate_load_state(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque, int version_id,
                       struct Error **errp);
bool vmstate_load_vmsd(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque, int version_id,
                       struct Error **errp);
bool vmstate_section_needed(const VMStateDescription *vmsd, void *opaque);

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
#define VMSTATE_UINT8_ARRAY(field_, state_, num_)                                                  \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(uint8_t),              \
        .num = (num_), .info = &vmstate_info_uint8, .flags = VMS_ARRAY,                            \
    }
#define VMSTATE_UINT16_ARRAY(field_, state_, num_)                                                 \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(uint16_t),             \
        .num = (num_), .info = &vmstate_info_uint16, .flags = VMS_ARRAY,                           \
    }
// A byte that must arrive equal to the value already held.
#define VMSTATE_UINT8_EQUAL(field_, state_)                                                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(uint8_t),              \
        .info = &vmstate_info_uint8_equal, .flags = VMS_SINGLE,                                    \
    }
#define VMSTATE_INT32_POSITIVE_LE(field_, state_)                                                  \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(int32_t),              \
        .info = &vmstate_info_int32_le, .flags = VMS_SINGLE,                                       \
    }

#define VMSTATE_END_OF_LIST()                                                                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = nullptr, .flags = VMS_END,                                                         \
    }
