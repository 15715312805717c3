// COM objects as C++ abstract classes: IUnknown, and the method-list macros
// from which each Direct3D-shaped interface, its slot numbers and the
// "not implemented" entries of unused methods are all expanded, so the three
// can never disagree.
//
// An interface's methods are listed once as X(return type, name, (parameters)).
// Single inheritance without a virtual destructor puts the methods in the
// object's method table in that order, after those of the base interfaces:
// the slot numbers callers use to call by index.
#pragma once

#include <type_traits>

#include "compat/win32/com.h"

#define ZUVO_COM_PURE(ret, name, params) virtual ret name params = 0;
#define ZUVO_COM_SLOT(ret, name, params) name,

// Slot numbers: zuvo_slot::IDirect3DDevice9::Clear is the index of Clear in
// a device's method table.
#define ZUVO_COM_SLOTS(name, ...)                                                                  \
    namespace zuvo_slot::name                                                                      \
    {                                                                                              \
    enum : unsigned { __VA_ARGS__ count };                                                         \
    }

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void **object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
#define ZUVO_IUnknown_METHODS(X)                                                                   \
    X(HRESULT, QueryInterface, (REFIID iid, void **object))                                        \
    X(ULONG, AddRef, ())                                                                           \
    X(ULONG, Release, ())

// Logs the first call of an unimplemented method of INTERFACE (once per
// method) and gives the method's failure value: FAILURE for an HRESULT, zero
// otherwise.
void zuvo_com_log_unimplemented(const char *interface, const char *method);
template <typename T>
T zuvo_com_unimplemented(const char *interface, const char *method, HRESULT failure)
{
    zuvo_com_log_unimplemented(interface, method);
    if constexpr (std::is_void_v<T>) {
        return;
    } else if constexpr (std::is_same_v<T, HRESULT>) {
        return failure;
    } else {
        return T{};
    }
}

// The method table of OBJECT, and its entry INDEX (null when either is).
inline void *zuvo_com_method(const void *object, unsigned index)
{
    if (!object) {
        return nullptr;
    }
    void *const *table = *static_cast<void *const *const *>(object);
    return table ? table[index] : nullptr;
}
