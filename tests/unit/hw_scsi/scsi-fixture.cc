// Peers of the SCSI tests: sg3-utils' decoders, run without a shell.
#include "scsi-fixture.h"

#include <glib.h>

bool scsi_test_run_peer(const std::vector<std::string> &argv, std::string *out)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        // The array borrows the strings' buffers, so argv must stay alive and unchanged until the
        // child has been spawned. The cast is there because g_spawn_sync() takes non-const
        // pointers.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    // g_spawn_sync() finds the end of the arguments by this null.
    args.push_back(nullptr);
    gchar *sout = nullptr;
    gint status = 0;
    GError *err = nullptr;
    bool ok = g_spawn_sync(nullptr, args.data(), nullptr,
                           (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                           &sout, nullptr, &status, &err);
    if (err) {
        g_error_free(err);
    }
    // When the spawn fails, sout is still null and the caller gets an empty string.
    if (out) {
        *out = sout ? sout : "";
    }
    g_free(sout);
    return ok && g_spawn_check_wait_status(status, nullptr);
}

bool scsi_test_have(const char *tool)
{
    g_autofree char *p = g_find_program_in_path(tool);
    if (!p) {
        // ADD_FAILURE() marks the test failed but does not stop it, so the caller must check the
        // result and return.
        ADD_FAILURE() << tool << " is not installed (Debian package sg3-utils)";
    }
    return p != nullptr;
}

std::string scsi_test_hex_file(const Bytes &bytes, const std::string &name)
{
    std::string text;
    // Two digits, a space and the terminating NUL fill the four bytes exactly.
    char b[4];
    for (uint8_t x : bytes) {
        snprintf(b, sizeof(b), "%02x ", x);
        text += b;
    }
    text += "\n";
    std::string path = zuvo_test_tmpdir() + "/" + name;
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.data(), (gssize)text.size(), nullptr));
    return path;
}

std::string scsi_test_decode_sense(const Bytes &bytes)
{
    std::vector<std::string> argv = {"sg_decode_sense"};
    char b[4];
    // Each byte becomes its own argument: 0x70, 0x00 is passed as "70" "00".
    for (uint8_t x : bytes) {
        snprintf(b, sizeof(b), "%02x", x);
        argv.push_back(b);
    }
    std::string out;
    EXPECT_TRUE(scsi_test_run_peer(argv, &out));
    return out;
}
