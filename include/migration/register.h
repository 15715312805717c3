// Sections without a description (live sections such as RAM, or custom
// encodings): the handler table the stream writer calls.
#pragma once

#include "util/osdep.h"

typedef struct ZUVOFile ZUVOFile;
typedef struct Error Error;

typedef struct MigPendingData {
    uint64_t precopy_bytes = 0;
    uint64_t postcopy_bytes = 0;
    uint64_t stopcopy_bytes = 0;
    uint32_t switchover_ack_pending = 0;
    uint64_t total_bytes = 0;
} MigPendingData;

// What a section's save thread is given: its handler, a copy of the
// section's id, its instance and the handler's opaque.
typedef struct SaveCompletePrecopyThreadData {
    bool (*hdlr)(void *thread_data, Error **errp) = nullptr;
    char *idstr = nullptr;
    uint32_t instance_id = 0;
    void *handler_opaque = nullptr;
} SaveCompletePrecopyThreadData;

typedef struct SaveVMHandlers {
    void (*save_state)(ZUVOFile *f, void *opaque) = nullptr;
    int (*save_prepare)(void *opaque, Error **errp) = nullptr;
    int (*save_setup)(ZUVOFile *f, void *opaque, Error **errp) = nullptr;
    void (*save_cleanup)(void *opaque) = nullptr;
    int (*save_complete)(ZUVOFile *f, void *opaque) = nullptr;
    // Runs on a save thread of its own (THREAD_DATA a
    // SaveCompletePrecopyThreadData) where device state goes over the
    // multifd channels; false with ERRP set fails the migration.
    bool (*save_complete_precopy_thread)(void *thread_data, Error **errp) = nullptr;
    bool (*is_active)(void *opaque) = nullptr;
    bool (*has_postcopy)(void *opaque) = nullptr;
    bool (*is_active_iterate)(void *opaque) = nullptr;
    void (*save_query_pending)(void *opaque, MigPendingData *pending, bool exact,
                               bool final) = nullptr;
    // Negative: error; 0: more to send; positive: done for now.
    int (*save_live_iterate)(ZUVOFile *f, void *opaque) = nullptr;
    bool (*save_postcopy_prepare)(ZUVOFile *f, void *opaque, Error **errp) = nullptr;
    int (*load_state)(ZUVOFile *f, void *opaque, int version_id) = nullptr;
    bool (*load_state_buffer)(void *opaque, char *buf, size_t len, Error **errp) = nullptr;
    int (*load_setup)(ZUVOFile *f, void *opaque, Error **errp) = nullptr;
    int (*load_cleanup)(void *opaque) = nullptr;
    int (*resume_prepare)(void *migration_state, void *opaque) = nullptr;
    int (*switchover_start)(void *opaque) = nullptr;
} SaveVMHandlers;

// Registers a live section under IDSTR; INSTANCE_ID -1 numbers it
// automatically.  0.
int register_savevm_live(const char *idstr, uint32_t instance_id, int version_id,
                         const SaveVMHandlers *ops, void *opaque);
// Removes the sections named OBJ's path + "/" + IDSTR (or IDSTR) with OPAQUE.
void unregister_savevm(struct VMStateIf *obj, const char *idstr, void *opaque);
