// A private temporary folder for the files and sockets of one benchmark
// program, made on first use and removed with everything in it when the
// program exits.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace bench_tmpdir_detail {

inline std::string &made()
{
    static std::string dir;
    return dir;
}

inline int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    remove(p);
    return 0;
}

inline void remove_made()
{
    nftw(made().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace bench_tmpdir_detail

inline const std::string &bench_tmpdir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zuvo-bench-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d) {
            return std::string("/tmp");
        }
        bench_tmpdir_detail::made() = d;
        atexit(bench_tmpdir_detail::remove_made);
        return std::string(d);
    }();
    return dir;
}
