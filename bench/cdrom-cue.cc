// CUE image sector reads against their host references in the same run:
// user data from a MODE1/2048 BIN against a host pread of the same sectors
// (goal: at least 0.8 of its rate), and raw sectors synthesised from it
// (sync, header, EDC, P and Q parity) against a host memcpy of the same
// bytes (goal: at least 1/20 of its rate).
#include "util/osdep.h"
#include "util/error.h"
#include "bench-tmpdir.h"
#include "hw/ide/cdrom-cue-int.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace
{

constexpr uint32_t kSectors = 4096; // 8 MiB, in the page cache after the first pass

struct Disc {
    std::string bin;
    CdromCueImage *img = nullptr;
};

Disc &disc()
{
    static Disc d = [] {
        Disc d;
        d.bin = bench_tmpdir() + "/data.bin";
        std::string cue = bench_tmpdir() + "/data.cue";
        FILE *f = fopen(d.bin.c_str(), "wb");
        std::string sector(2048, '\0');
        for (uint32_t i = 0; i < kSectors; i++) {
            for (size_t j = 0; j < sector.size(); j++) {
                sector[j] = (char)(i * 7 + j);
            }
            fwrite(sector.data(), 1, sector.size(), f);
        }
        fclose(f);
        f = fopen(cue.c_str(), "w");
        fputs("FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n", f);
        fclose(f);
        d.img = cdrom_cue_open(cue.c_str(), &error_abort);
        return d;
    }();
    return d;
}

void BM_CueReadDataSector(benchmark::State &state)
{
    Disc &d = disc();
    uint8_t buf[2048];
    uint32_t lba = 0;
    for (auto _ : state) {
        int r = cdrom_cue_read_data_sector(d.img, lba, buf);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(buf);
        lba = (lba + 1) % kSectors;
    }
    state.SetBytesProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_CueReadDataSector);

void BM_HostPreadSector(benchmark::State &state)
{
    Disc &d = disc();
    int fd = open(d.bin.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t buf[2048];
    uint32_t lba = 0;
    for (auto _ : state) {
        ssize_t r = pread(fd, buf, sizeof(buf), (off_t)lba * 2048);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(buf);
        lba = (lba + 1) % kSectors;
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_HostPreadSector);

// The whole raw read: positioned read of the user data, then synthesis.
void BM_CueRawSectorFromMode1_2048(benchmark::State &state)
{
    Disc &d = disc();
    uint8_t raw[2352];
    uint32_t lba = 0;
    for (auto _ : state) {
        int r = cdrom_cue_read_raw_sector(d.img, lba, raw);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(raw);
        lba = (lba + 1) % kSectors;
    }
    state.SetBytesProcessed(state.iterations() * 2352);
}
BENCHMARK(BM_CueRawSectorFromMode1_2048);

// Synthesis alone: sync, header, EDC and both parity blocks of one sector.
void BM_CueMode1Synthesis(benchmark::State &state)
{
    uint8_t raw[2352];
    for (size_t i = 0; i < sizeof(raw); i++) {
        raw[i] = (uint8_t)(i * 13);
    }
    uint32_t lba = 0;
    for (auto _ : state) {
        cue_write_sync_header(raw, lba++, 1);
        cue_generate_mode1_edc_ecc(raw);
        benchmark::DoNotOptimize(raw);
    }
    state.SetBytesProcessed(state.iterations() * 2352);
}
BENCHMARK(BM_CueMode1Synthesis);

void BM_HostMemcpySector(benchmark::State &state)
{
    static uint8_t src[kSectors][2352], dst[2352];
    uint32_t i = 0;
    for (auto _ : state) {
        memcpy(dst, src[i], sizeof(dst));
        benchmark::DoNotOptimize(dst);
        i = (i + 1) % kSectors;
    }
    state.SetBytesProcessed(state.iterations() * 2352);
}
BENCHMARK(BM_HostMemcpySector);

} // namespace
