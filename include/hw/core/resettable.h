// Three-phase reset: the "resettable" interface, the phase walk over a
// tree of resettable objects, the root container and the legacy reset list.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"

#define TYPE_RESETTABLE_INTERFACE "resettable"
#define TYPE_RESETTABLE_CONTAINER "resettable-container"
#define TYPE_LEGACY_RESET "legacy-reset"

typedef struct ResettableState {
    unsigned int count = 0;
    bool hold_phase_pending = false;
    bool exit_phase_in_progress = false;
} ResettableState;

typedef enum ResetType {
    RESET_TYPE_COLD,
    RESET_TYPE_SNAPSHOT_LOAD,
    RESET_TYPE_WAKEUP,
    RESET_TYPE_S390_CPU_INITIAL,
    RESET_TYPE_S390_CPU_NORMAL,
} ResetType;

typedef void (*ResettableEnterPhase)(Object *obj, ResetType type);
typedef void (*ResettableHoldPhase)(Object *obj, ResetType type);
typedef void (*ResettableExitPhase)(Object *obj, ResetType type);
typedef ResettableState *(*ResettableGetState)(Object *obj);
typedef void (*ResettableChildCallback)(Object *obj, void *opaque, ResetType type);
typedef void (*ResettableChildForeach)(Object *obj, ResettableChildCallback cb, void *opaque,
                                       ResetType type);

typedef struct ResettablePhases {
    ResettableEnterPhase enter = nullptr;
    ResettableHoldPhase hold = nullptr;
    ResettableExitPhase exit = nullptr;
} ResettablePhases;

typedef struct ResettableClass {
    InterfaceClass parent_class = {};
    ResettablePhases phases = {};
    ResettableGetState get_state = nullptr;
    ResettableChildForeach child_foreach = nullptr;
} ResettableClass;

typedef struct Resettable Resettable;
DECLARE_CLASS_CHECKERS(ResettableClass, RESETTABLE, TYPE_RESETTABLE_INTERFACE)

typedef struct ResettableContainer {
    Object parent = {};
    ResettableState reset_state = {};
    // Not referenced: the container holds no references to its children.
    GPtrArray *children = nullptr;
} ResettableContainer;
DECLARE_INSTANCE_CHECKER(ResettableContainer, RESETTABLE_CONTAINER, TYPE_RESETTABLE_CONTAINER)

typedef void ZUVOResetHandler(void *opaque);

void resettable_reset(Object *obj, ResetType type);
void resettable_cold_reset_fn(void *opaque);
void resettable_assert_reset(Object *obj, ResetType type);
void resettable_release_reset(Object *obj, ResetType type);
bool resettable_is_in_reset(Object *obj);
void resettable_change_parent(Object *obj, Object *newp, Object *oldp);
void resettable_class_set_parent_phases(ResettableClass *rc, ResettableEnterPhase enter,
                                        ResettableHoldPhase hold, ResettableExitPhase exit,
                                        ResettablePhases *parent_phases);

void resettable_container_add(ResettableContainer *rc, Object *obj);
void resettable_container_remove(ResettableContainer *rc, Object *obj);

void zuvo_register_reset(ZUVOResetHandler *func, void *opaque);
void zuvo_register_reset_nosnapshotload(ZUVOResetHandler *func, void *opaque);
void zuvo_unregister_reset(ZUVOResetHandler *func, void *opaque);
void zuvo_register_resettable(Object *obj);
void zuvo_unregister_resettable(Object *obj);
void zuvo_devices_reset(ResetType type);
