// Sealed memory files on memfd.
#include "compat/win32/sealed-memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Makes an anonymous memory file, maps it writable for the creator and only then seals it, handing
// back both the view and the descriptor. The mapping survives a close of the descriptor, so the
// two are released separately.
void *zuvo_sealed_memory_new(size_t size, int *fd)
{
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    int f = memfd_create("zuvo-shared-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (f < 0) {
        return nullptr;
    }
    void *view = MAP_FAILED;
    if (ftruncate(f, off_t(size)) == 0) {
        view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    }
    // Our writable view exists before the seal, which forbids only new
    // writable mappings.
    if (view == MAP_FAILED ||
        fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) !=
            0) {
        // munmap and close may overwrite errno, so the cause of the failure is kept aside for the
        // caller.
        int saved = errno;
        if (view != MAP_FAILED) {
            munmap(view, size);
        }
        close(f);
        errno = saved;
        return nullptr;
    }
    *fd = f;
    return view;
}

void zuvo_sealed_memory_unmap(void *view, size_t size)
{
    if (view) {
        munmap(view, size);
    }
}
