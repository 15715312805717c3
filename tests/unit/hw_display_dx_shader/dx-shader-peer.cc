// Peer checks of built containers (see dx-shader-asm.h).
#include "hw_display_dx_shader/dx-shader-asm.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test-util.h"

#ifdef ZUVO_HAVE_D3D
#include "compat/d3d/dxbc-validate.h"
#endif

namespace dxs
{

namespace
{

// A file that can't be opened reads as an empty string, so a missing log only shortens the message
// built from it.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs ARGV with standard output and error into LOG; the exit status.
int run(const std::vector<std::string> &argv, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        // If the log can't be opened, the child keeps the inherited output and still runs the
        // tool.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> a;
        for (const std::string &s : argv) {
            a.push_back(const_cast<char *>(s.c_str()));
        }
        // execvp finds the end of the arguments by this null pointer.
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // Death by signal maps above 128, so an abort (signal 6) returns 134 and counts as a failure
    // like any nonzero exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

bool have_peer()
{
    return access("/usr/bin/vkd3d-compiler", X_OK) == 0 && access("/usr/bin/spirv-val", X_OK) == 0;
}

std::string compile_with_peer(const std::vector<uint8_t> &dxbc, std::string *disassembly)
{
    static int serial;
    std::string base = zuvo_test_tmpdir() + "/peer" + std::to_string(serial++);
    {
        // The inner scope closes the stream, so the bytes are on file before the compiler opens
        // it.
        std::ofstream f(base + ".dxbc", std::ios::binary);
        f.write(reinterpret_cast<const char *>(dxbc.data()), std::streamsize(dxbc.size()));
    }
    std::string result;
    int rc = run({"vkd3d-compiler", "-x", "dxbc-tpf", "-b", "spirv-binary", "-o", base + ".spv",
                  base + ".dxbc"},
                 base + ".log");
    if (rc != 0) {
        result = "vkd3d-compiler exit " + std::to_string(rc) + ": " + slurp(base + ".log");
    } else if ((rc = run({"spirv-val", base + ".spv"}, base + ".val")) != 0) {
        result = "spirv-val exit " + std::to_string(rc) + ": " + slurp(base + ".val");
    } else if (disassembly) {
        // spirv-dis prints to standard output, so its log is the disassembly itself.
        run({"spirv-dis", base + ".spv"}, base + ".dis");
        *disassembly = slurp(base + ".dis");
    }
    // Runs after success and failure alike; unlink just fails for files a skipped step never made.
    for (const char *ext : {".dxbc", ".spv", ".log", ".val", ".dis"}) {
        unlink((base + ext).c_str());
    }
    return result;
}

std::string layer_validate(const std::vector<uint8_t> &dxbc, uint32_t program_type)
{
#ifdef ZUVO_HAVE_D3D
    zuvo_d3d::DxbcProgram prog;
    zuvo_d3d::DxbcVerdict v = zuvo_d3d::dxbc_validate(dxbc.data(), dxbc.size(),
                                                      zuvo_d3d::ShaderStage(program_type), &prog);
    if (v.ok()) {
        return "";
    }
    return std::string(zuvo_d3d::dxbc_reason_name(v.reason)) + " at " + std::to_string(v.offset) +
           (v.in_program ? " (token)" : " (byte)");
#else
    (void)dxbc;
    (void)program_type;
    // Without the D3D layer built in, every container counts as accepted.
    return "";
#endif
}

} // namespace dxs
