// Keeps the Vulkan driver library named by an ICD file mapped after the
// loader closes it: its once-only start-up tables then stay reachable from
// its statics, instead of showing as leaks from an unknown module under
// LeakSanitizer.
#pragma once

#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>

inline void keep_vulkan_driver_loaded(const char *icd_file)
{
    std::ifstream f(icd_file);
    std::stringstream text;
    text << f.rdbuf();
    std::string json = text.str();
    size_t key = json.find("\"library_path\"");
    size_t open = key == std::string::npos ? key : json.find('"', json.find(':', key));
    size_t close = open == std::string::npos ? open : json.find('"', open + 1);
    if (close != std::string::npos) {
        dlopen(json.substr(open + 1, close - open - 1).c_str(), RTLD_NOW | RTLD_NODELETE);
    }
}
