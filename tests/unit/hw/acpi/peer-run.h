// Running the host tools that check our firmware blobs (iasl, dmidecode,
// as, ld, objcopy, srec_cat, mkimage, gzip, zstd) from the test's private
// temporary directory, and small file helpers around them.
#pragma once

#include "util/osdep.h"

#include <string>
#include <unistd.h>
#include <vector>

struct PeerResult {
    bool ran = false; // the program could be started
    int status = -1;  // exit status
    std::string out;  // standard output and standard error together
};

// PROGRAM, to be found on PATH; one that is not there but in a system
// directory, which a user's PATH often leaves out although dmidecode lives
// there, by its path.
inline std::string peer_program(const std::string &program)
{
    g_autofree char *found = g_find_program_in_path(program.c_str());
    if (!found && program.find('/') == std::string::npos) {
        for (const char *dir : {"/usr/sbin", "/sbin"}) {
            std::string path = std::string(dir) + "/" + program;
            if (access(path.c_str(), X_OK) == 0) {
                return path;
            }
        }
    }
    return program;
}

inline PeerResult peer_run(const std::vector<std::string> &args)
{
    PeerResult r;
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    const std::string program = args.empty() ? std::string() : peer_program(args[0]);
    if (!args.empty()) {
        argv[0] = const_cast<char *>(program.c_str());
    }
    char *out = nullptr;
    char *err = nullptr;
    int wait_status = 0;
    GError *error = nullptr;
    r.ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                         &err, &wait_status, &error);
    if (!r.ran) {
        r.out = error->message;
        g_error_free(error);
        return r;
    }
    r.out = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    if (g_spawn_check_wait_status(wait_status, &error)) {
        r.status = 0;
    } else {
        r.status = error->domain == G_SPAWN_EXIT_ERROR ? error->code : -1;
        g_error_free(error);
    }
    return r;
}

inline void peer_write_file(const std::string &path, const void *data, size_t len)
{
    GError *error = nullptr;
    gboolean ok =
        g_file_set_contents(path.c_str(), static_cast<const char *>(data), (gssize)len, &error);
    if (!ok) {
        g_error_free(error);
        abort();
    }
}

inline std::vector<uint8_t> peer_read_file(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return {};
    }
    std::vector<uint8_t> v(data, data + len);
    g_free(data);
    return v;
}
