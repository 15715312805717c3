// "d3d9.dll" and "d3d11.dll" as in-process modules of the layer's
// LoadLibraryA, and the reason of the last failed device creation.
#include <mutex>
#include <string>

#include "compat/d3d/d3d.h"
#include "compat/win32/d3d11.h"
#include "compat/win32/d3d9.h"
#include "compat/win32/misc.h"

namespace zuvo_d3d
{

namespace
{

std::mutex &error_lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

std::string &error_text()
{
    static std::string *s = new std::string;
    return *s;
}

const ModuleExport d3d9_exports[] = {
    {"Direct3DCreate9", reinterpret_cast<FARPROC>(Direct3DCreate9)},
};
const ModuleExport d3d11_exports[] = {
    {"D3D11CreateDevice", reinterpret_cast<FARPROC>(D3D11CreateDevice)},
};

__attribute__((constructor)) void register_modules()
{
    zuvo_win32_register_module("d3d9", d3d9_exports, std::size(d3d9_exports));
    zuvo_win32_register_module("d3d11", d3d11_exports, std::size(d3d11_exports));
}

} // namespace

std::string last_creation_error()
{
    std::lock_guard<std::mutex> g(error_lock());
    return error_text();
}

void set_creation_error(const std::string &reason)
{
    std::lock_guard<std::mutex> g(error_lock());
    error_text() = reason;
}

} // namespace zuvo_d3d
