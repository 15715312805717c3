// A file whose host-cache pages are only its first bytes: for tests of
// reads that take only what the cache holds.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

// Drops FD's SIZE bytes from the host cache and reads its first CACHED
// bytes back without read-ahead.  False when the file system kept pages it
// was asked to drop (then nothing can be shown).
inline bool zuvo_test_cache_only_first(int fd, size_t size, size_t cached)
{
    if (fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0 ||
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) != 0) {
        return false;
    }
    std::vector<char> first(cached);
    if (pread(fd, first.data(), cached, 0) != (ssize_t)cached) {
        return false;
    }
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    std::vector<unsigned char> resident((size + 4095) / 4096);
    bool ok = mincore(map, size, resident.data()) == 0;
    munmap(map, size);
    return ok && (resident[0] & 1) && !(resident[cached / 4096 + 1] & 1);
}
