// The "luks" format on a host file (aes-xts-plain64, 512-bit key), each
// measurement against a reference doing the same cipher work without the
// block layer, interleaved in the same run so both see the same load:
//  - sequential 1 MiB reads and writes of 64 MiB against libgcrypt
//    decrypting (encrypting) the same bytes in 512-byte sectors in a loop
//    (goal: ratio >= 0.8); raw reads of the same file as a counter;
//  - random 4 KiB reads at depth 8 against the same library loop over as
//    many bytes (goal >= 0.7);
//  - PBKDF2 calibration: creating a header with iter-time 2000 (its CPU
//    seconds as "create_cpu_s", goal 1.8-2.6 s) and opening it with the
//    iterations chosen ("open_s").
// "ratio" is the reference's time over the driver's; for reads also
// "ratio_raw_then_library", raw reads and the library loop together over
// the driver's time.
#include "block-bench.h"
#include "file-bench.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/crypto.h"
#include "util/host-facts.h"
#include "util/option.h"
#include "zom/object_interfaces.h"

#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{

constexpr int64_t volume_size = 64 << 20;

void setup()
{
    block_bench_setup();
    static bool done;
    if (!done) {
        bench_register_raw_over_file();
        bdrv_register(&bdrv_crypto_luks);
        if (!user_creatable_add_from_str("secret,id=bsec,data=bench passphrase", &error_abort)) {
            abort();
        }
        done = true;
    }
}

const std::string &volume()
{
    static std::string path;
    if (path.empty()) {
        setup();
        path = bench_tmpdir() + "/vol.luks";
        ZuvoOpts *opts =
            zuvo_opts_create(bdrv_crypto_luks.create_opts, nullptr, false, &error_abort);
        std::string o = "size=" + std::to_string(volume_size) + ",key-secret=bsec,iter-time=10";
        zuvo_opts_do_parse(opts, o.c_str(), nullptr, &error_abort);
        if (bdrv_create(&bdrv_crypto_luks, path.c_str(), opts, &error_abort) < 0) {
            abort();
        }
        zuvo_opts_del(opts);
    }
    return path;
}

BlockBackend *open_luks()
{
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "luks");
    zdict_put_str(d, "key-secret", "bsec");
    zdict_put_str(d, "file.driver", "file");
    zdict_put_str(d, "file.filename", volume().c_str());
    zdict_put_str(d, "file.locking", "off"); // the raw reference reads it too
    return blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
}

BlockBackend *open_raw()
{
    ZDict *d = bench_raw_over_file(volume(), false);
    zdict_put_str(d, "file.locking", "off");
    return blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
}

// The library alone: BYTES through AES-256-XTS in 512-byte sectors, each
// with its own plain64 tweak.
double library_seconds(int64_t bytes, bool encrypt)
{
    static std::vector<uint8_t> buf(1 << 20, 0x5a);
    static gcry_cipher_hd_t h;
    if (!h) {
        uint8_t key[64];
        for (int i = 0; i < 64; i++) {
            key[i] = uint8_t(i * 7 + 1);
        }
        if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_XTS, 0) ||
            gcry_cipher_setkey(h, key, sizeof(key))) {
            abort();
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sector = 0;
    for (int64_t done = 0; done < bytes; done += 512, sector++) {
        uint8_t iv[16] = {};
        memcpy(iv, &sector, 8);
        gcry_cipher_setiv(h, iv, 16);
        uint8_t *p = buf.data() + (done % buf.size());
        if (encrypt) {
            gcry_cipher_encrypt(h, p, 512, nullptr, 0);
        } else {
            gcry_cipher_decrypt(h, p, 512, nullptr, 0);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool luks_read(BenchSlot *s, int64_t offset)
{
    blk_aio_preadv(static_cast<BlockBackend *>(s->run->target), offset, &s->qiov,
                   BdrvRequestFlags(0), bench_slot_done, s);
    return true;
}

bool luks_write(BenchSlot *s, int64_t offset)
{
    blk_aio_pwritev(static_cast<BlockBackend *>(s->run->target), offset, &s->qiov,
                    BdrvRequestFlags(0), bench_slot_done, s);
    return true;
}

// The run's seconds: TOTAL requests of BS bytes at DEPTH over BLK.
double chain_seconds(BlockBackend *blk, int64_t size, int64_t bs, int depth, bool random,
                     bool write, int *errors)
{
    std::vector<BenchSlot> slots(depth);
    for (BenchSlot &s : slots) {
        s.buf = static_cast<uint8_t *>(zuvo_memalign(4096, bs));
        memset(s.buf, 0x33, bs);
    }
    BenchRun r;
    r.file_size = size;
    r.target = blk;
    r.issue = write ? luks_write : luks_read;
    r.bs_len = bs;
    r.random = random;
    r.total = volume_size / bs;
    auto t0 = std::chrono::steady_clock::now();
    bench_run_chain(r, slots);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *errors += r.errors;
    for (BenchSlot &s : slots) {
        zuvo_vfree(s.buf);
    }
    return t;
}

// Args: 0 read / 1 write, block size, depth, 0 sequential / 1 random.
void BM_LuksIo(benchmark::State &state)
{
    setup();
    bool write = state.range(0);
    int64_t bs = state.range(1);
    int depth = int(state.range(2));
    bool random = state.range(3);
    BlockBackend *blk = open_luks();
    BlockBackend *raw = open_raw();
    double t_luks = 0, t_lib = 0, t_raw = 0;
    int errors = 0;
    for (auto _ : state) {
        t_luks += chain_seconds(blk, volume_size, bs, depth, random, write, &errors);
        t_lib += library_seconds(volume_size, write);
        if (!write) {
            t_raw += chain_seconds(raw, volume_size, bs, depth, random, false, &errors);
        }
    }
    blk_unref(raw);
    blk_unref(blk);
    if (errors) {
        state.SkipWithError("requests failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * volume_size);
    state.counters["ratio"] = t_lib / t_luks;
    state.counters["goal"] = random ? 0.7 : 0.8;
    state.counters["library_bytes_per_second"] = double(state.iterations() * volume_size) / t_lib;
    if (!write) {
        state.counters["raw_bytes_per_second"] = double(state.iterations() * volume_size) / t_raw;
        // Against reading raw and then running the library loop, one after
        // the other: what the driver adds beyond those two.
        state.counters["ratio_raw_then_library"] = (t_raw + t_lib) / t_luks;
    }
}
BENCHMARK(BM_LuksIo)
    ->Args({0, 1 << 20, 1, 0})
    ->Args({1, 1 << 20, 1, 0})
    ->Args({0, 4096, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_LuksPbkdfCalibration(benchmark::State &state)
{
    setup();
    std::string path = bench_tmpdir() + "/calib.luks";
    double create_cpu = 0, open_s = 0;
    for (auto _ : state) {
        ZuvoOpts *opts =
            zuvo_opts_create(bdrv_crypto_luks.create_opts, nullptr, false, &error_abort);
        zuvo_opts_do_parse(opts, "size=1M,key-secret=bsec,iter-time=2000", nullptr, &error_abort);
        double c0 = cpu_seconds();
        if (bdrv_create(&bdrv_crypto_luks, path.c_str(), opts, &error_abort) < 0) {
            abort();
        }
        create_cpu += cpu_seconds() - c0;
        zuvo_opts_del(opts);
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "luks");
        zdict_put_str(d, "key-secret", "bsec");
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", path.c_str());
        auto t0 = std::chrono::steady_clock::now();
        BlockBackend *blk = blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
        open_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        blk_unref(blk);
    }
    state.counters["create_cpu_s"] = create_cpu / double(state.iterations());
    state.counters["open_s"] = open_s / double(state.iterations());
}
BENCHMARK(BM_LuksPbkdfCalibration)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
