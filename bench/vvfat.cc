// The vvfat driver against the host doing the same work, files in the
// page cache: reading a 64 MiB host file through the node in 1 MiB
// requests against pread of the file ("pread_bytes_per_second"); opening
// a directory of 10000 names, 2000 of them colliding in 8.3, against a
// readdir+lstat walk of the same tree ("walk_ns_per_1000_names"); and a
// guest-style copy of 20 MiB into an rw volume with its commit against
// writing the same bytes to a host file ("cp_bytes_per_second").
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "block-bench.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/vvfat.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{

// Both sizes must stay whole multiples of request, because the read and copy loops issue full
// requests only: 64 for the read and 20 for the copy.
constexpr int64_t read_size = 64 << 20;
constexpr int64_t copy_size = 20 << 20;
constexpr int64_t request = 1 << 20;

// Writes in request-sized pieces, the last one cut to what remains. A failed write just ends the
// loop, so callers get no error back.
void write_file(const std::string &path, int64_t size, char fill)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(request, fill);
    for (int64_t done = 0; done < size; done += request) {
        if (write(fd, buf.data(), (size_t)std::min(request, size - done)) < 0) {
            break;
        }
    }
    close(fd);
}

// The static initializer builds the tree on the first call; later calls return the same path.
// big.bin must stay the only entry, since BM_VvfatRead computes its position on the volume instead
// of looking it up.
const std::string &read_tree()
{
    static const std::string dir = [] {
        std::string d = bench_tmpdir() + "/read";
        mkdir(d.c_str(), 0755);
        write_file(d + "/big.bin", read_size, 'r');
        return d;
    }();
    return dir;
}

// Built once, like read_tree(). The files are empty, so opening the volume measures the handling
// of names and not of contents.
const std::string &names_tree()
{
    static const std::string dir = [] {
        std::string d = bench_tmpdir() + "/names";
        mkdir(d.c_str(), 0755);
        mkdir((d + "/many").c_str(), 0755);
        for (int i = 0; i < 10000; i++) {
            // 2000 names that all shorten to COLLID~N.TXT, the rest distinct.
            std::string name = i < 2000 ? "collide name " + std::to_string(i) + ".txt"
                                        : "F" + std::to_string(i) + ".TXT";
            close(open((d + "/many/" + name).c_str(), O_WRONLY | O_CREAT, 0644));
        }
        return d;
    }();
    return dir;
}

void setup()
{
    block_bench_setup();
    // The static's initializer makes bdrv_init() run once, however many benchmarks call setup().
    static bool registered = [] {
        bdrv_init();
        return true;
    }();
    (void)registered;
}

// Opens dir as a vvfat node with no format layer above it, which is what lets state() cast the
// node's opaque pointer. The caller releases the volume with blk_unref().
BlockBackend *open_volume(const std::string &dir, bool rw)
{
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "vvfat");
    zdict_put_str(d, "dir", dir.c_str());
    zdict_put_str(d, rw ? "rw" : "read-only", "on");
    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr, d, rw ? BDRV_OPEN_READ_WRITE : 0, &error_abort);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | (rw ? BLK_PERM_WRITE : 0),
                                        BLK_PERM_ALL, &error_abort);
    // The backend holds its own reference, so dropping this one leaves blk as the node's owner.
    bdrv_unref(bs);
    return blk;
}

BDRVVVFATState *state(BlockBackend *blk)
{
    return static_cast<BDRVVVFATState *>(blk_bs(blk)->opaque);
}

void BM_VvfatRead(benchmark::State &st)
{
    setup();
    BlockBackend *blk = open_volume(read_tree(), false);
    BDRVVVFATState *s = state(blk);
    // big.bin is the first file: cluster 2, right after the root.
    int64_t start = ((int64_t)s->offset_to_root_dir + 2 * 16) * 512;
    std::vector<uint8_t> buf(request);
    for (auto _ : st) {
        for (int64_t off = 0; off < read_size; off += request) {
            if (blk_pread(blk, start + off, request, buf.data(), (BdrvRequestFlags)0) < 0) {
                st.SkipWithError("read failed");
            }
        }
    }
    st.SetBytesProcessed(st.iterations() * read_size);
    // The host's figure: pread of the same file in the same requests.
    int fd = open((read_tree() + "/big.bin").c_str(), O_RDONLY);
    // Four passes over the file, hence the factor 4.0 in the rate below.
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 4; k++) {
        for (int64_t off = 0; off < read_size; off += request) {
            if (pread(fd, buf.data(), request, off) < 0) {
                break;
            }
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    st.counters["pread_bytes_per_second"] = 4.0 * read_size / secs;
    blk_unref(blk);
}
// Real time makes the reported rate comparable with the pread figure, which is also taken from a
// wall clock.
BENCHMARK(BM_VvfatRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Returns the number of entries below dir, subdirectories included: 10001 for names_tree(), the
// files plus "many".
int walk(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Without this skip the recursion would re-enter the same directory through "." and climb
        // out of the tree through "..".
        if (name == "." || name == "..") {
            continue;
        }
        struct stat sb;
        // lstat does not follow symbolic links, so a link to a directory is counted but not
        // entered.
        lstat((dir + "/" + name).c_str(), &sb);
        n++;
        if (S_ISDIR(sb.st_mode)) {
            n += walk(dir + "/" + name);
        }
    }
    closedir(d);
    return n;
}

void BM_VvfatOpenManyNames(benchmark::State &st)
{
    setup();
    const std::string &dir = names_tree();
    double total = 0;
    for (auto _ : st) {
        auto start = std::chrono::steady_clock::now();
        // The timed span covers closing the volume as well as opening it.
        blk_unref(open_volume(dir, false));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The tree has ten thousands of names, hence the division by 10: an open of 50 ms gives
    // 5,000,000 ns per 1000 names.
    st.counters["ns_per_1000_names"] = total / (double)st.iterations() * 1e9 / 10.0;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 5; k++) {
        benchmark::DoNotOptimize(walk(dir));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.counters["walk_ns_per_1000_names"] = secs / 5 * 1e9 / 10.0;
}
BENCHMARK(BM_VvfatOpenManyNames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The guest's copy: the data clusters, then the FAT chain, then the root
// entry that makes them reachable, which commits the new host file.
void BM_VvfatGuestCopy(benchmark::State &st)
{
    setup();
    std::vector<uint8_t> data(request, 'g');
    // 8192 bytes is one cluster of 16 sectors, so 20 MiB takes 2560 clusters, numbered 2 to 2561.
    int64_t clusters = copy_size / 8192;
    for (auto _ : st) {
        st.PauseTiming();
        std::string dir = bench_tmpdir() + "/copy";
        // Each iteration needs an empty directory, or the previous copy.bin would already occupy
        // the clusters and the name. FTW_DEPTH removes contents before their directory; on the
        // first pass there may be nothing to remove, and the result is ignored.
        nftw(dir.c_str(), bench_tmpdir_detail::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        mkdir(dir.c_str(), 0755);
        BlockBackend *blk = open_volume(dir, true);
        BDRVVVFATState *s = state(blk);
        st.ResumeTiming();
        int64_t start = ((int64_t)s->offset_to_root_dir + 2 * 16) * 512;
        for (int64_t off = 0; off < copy_size; off += request) {
            blk_pwrite(blk, start + off, request, data.data(), (BdrvRequestFlags)0);
        }
        // A 512-byte sector holds 256 FAT entries of 16 bits. The table is read first so that
        // entries 0 and 1, and those after the chain, go back unchanged.
        std::vector<uint16_t> fat(s->sectors_per_fat * 256);
        blk_pread(blk, (int64_t)s->offset_to_fat * 512, (int64_t)fat.size() * 2, fat.data(),
                  (BdrvRequestFlags)0);
        for (int64_t c = 2; c < 2 + clusters; c++) {
            // Each entry names the next cluster and the last one ends the chain: entry 2 holds 3,
            // entry 2561 holds 0xffff.
            fat[c] = (uint16_t)(c + 1 < 2 + clusters ? c + 1 : 0xffff);
        }
        // Only the sectors the chain touches are written: 2562 entries take 5124 bytes, rounded up
        // to 5632, or 11 sectors.
        int64_t fat_bytes = ROUND_UP((2 + clusters) * 2, 512);
        blk_pwrite(blk, (int64_t)s->offset_to_fat * 512, fat_bytes, fat.data(),
                   (BdrvRequestFlags)0);
        std::vector<uint8_t> root(512);
        blk_pread(blk, (int64_t)s->offset_to_root_dir * 512, 512, root.data(), (BdrvRequestFlags)0);
        direntry_t e = {};
        // A short name is 8 plus 3 characters padded with spaces, with no dot and no terminator;
        // the host file appears as copy.bin.
        memcpy(e.name, "COPY    BIN", 11);
        e.attributes = 0x20;
        set_begin_of_direntry(&e, 2);
        // The size has to agree with the chain: 2560 clusters of 8192 bytes are exactly 20 MiB.
        e.size = (uint32_t)copy_size;
        // The entry goes into the second 32-byte slot, so the first keeps what was read from the
        // volume.
        memcpy(&root[32], &e, 32);
        blk_pwrite(blk, (int64_t)s->offset_to_root_dir * 512, 512, root.data(),
                   (BdrvRequestFlags)0);
        st.PauseTiming();
        struct stat sb;
        // Checked before the volume is closed, so the host file must already be complete after the
        // root write, inside the timed part.
        if (stat((dir + "/copy.bin").c_str(), &sb) || sb.st_size != copy_size) {
            st.SkipWithError("the copy did not reach the host");
        }
        blk_unref(blk);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(st.iterations() * copy_size);
    std::string target = bench_tmpdir() + "/cp.bin";
    auto t0 = std::chrono::steady_clock::now();
    // The host's figure comes from a single run, which includes creating and closing the file.
    write_file(target, copy_size, 'g');
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.counters["cp_bytes_per_second"] = copy_size / secs;
}
BENCHMARK(BM_VvfatGuestCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
