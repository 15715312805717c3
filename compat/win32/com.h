// The least of COM the sound stand-in needs: per-thread initialisation,
// object creation by class id, and the desktop window handle.
#pragma once

#include "compat/win32/thread.h"
#include "compat/win32/win32.h"

typedef void *HWND;
typedef void *LPUNKNOWN;

typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID CLSID, IID;
typedef const GUID *LPCGUID;
typedef const GUID &REFCLSID;
typedef const GUID &REFIID;

#define S_FALSE ((HRESULT)1)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_FAIL ((HRESULT)0x80004005)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_ALL 0x17u

// S_OK the first time on a thread, S_FALSE after.
HRESULT CoInitialize(void *reserved);
// The sound objects of sound-buffers.h; other classes are not registered.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, void **ppv);
HWND GetDesktopWindow(void);
bool IsEqualGUID(const GUID &a, const GUID &b);
