// A record operation of the error-record store through its registers and
// exchange buffer, against a memcpy of the record's 8 KiB measured in the
// same run (goal: a write or a read within 8 times the copy).
#include "util/osdep.h"
#include "device-setup.h"
#include "hw/acpi/erst.h"
#include "hw/pci/pci.h"
#include "hw_piix/piix-chipset.h"
#include "system/hostmem.h"
#include "util/main-loop.h"
#include "zom/object_interfaces.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{

constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kRegs = 0xe0000000, kExchange = 0xe0010000, kRecord = 8192;

PiixChipset *chipset;
AddressSpace pci_as;

void reg_write(uint32_t addr, uint64_t v, unsigned len)
{
    address_space_write(&pci_as, addr, MEMTXATTRS_UNSPECIFIED, &v, len);
}

uint64_t reg_read(uint32_t addr)
{
    uint64_t v = 0;
    address_space_read(&pci_as, addr, MEMTXATTRS_UNSPECIFIED, &v, 8);
    return v;
}

void cfg_write(int reg, uint32_t v, unsigned len)
{
    uint32_t a = 0x80000000u | (kDevfn << 8) | (reg & 0xfc);
    address_space_write(&chipset->io_as, 0xcf8, MEMTXATTRS_UNSPECIFIED, &a, 4);
    address_space_write(&chipset->io_as, 0xcfc + (reg & 3), MEMTXATTRS_UNSPECIFIED, &v, len);
}

void setup()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    zuvo_init_main_loop(&error_abort); // the chipset's RTC needs the host clock's timers
    bench_device_machine_init();
    PiixChipsetOptions o{PCI_DEVFN(1, 0), false, false, 0};
    chipset = piix_chipset_create("erst-bench", o, &error_abort);
    address_space_init(&pci_as, &chipset->pci, "erst-bench-pci");
    Object *mem = object_new(TYPE_MEMORY_BACKEND_RAM);
    object_property_add_child(object_get_objects_root(), "erstnvram", mem);
    object_property_set_uint(mem, "size", 64 * KiB, &error_abort);
    user_creatable_complete(USER_CREATABLE(mem), &error_abort);
    DeviceState *d = zdev_new(TYPE_ACPI_ERST);
    zdev_prop_set_int32(d, "addr", kDevfn);
    object_property_set_link(OBJECT(d), "memdev", mem, &error_abort);
    zdev_realize_and_unref(d, BUS(chipset->bus), &error_abort);
    cfg_write(PCI_BASE_ADDRESS_0, kRegs, 4);
    cfg_write(PCI_BASE_ADDRESS_0 + 4, kExchange, 4);
    cfg_write(PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    // A whole-slot record with identifier 7 in the exchange buffer.
    std::vector<uint8_t> rec(kRecord, 0x5a);
    uint32_t len = kRecord;
    uint64_t id = 7;
    memcpy(&rec[20], &len, 4);
    memcpy(&rec[96], &id, 8);
    address_space_write(&pci_as, kExchange, MEMTXATTRS_UNSPECIFIED, rec.data(), rec.size());
}

// One operation as the table's instructions run it: begin, offset,
// identifier, execute with the magic value, busy and status checks, end.
uint64_t operation(uint32_t begin)
{
    reg_write(kRegs + ERST_REG_ACTION, begin, 4);
    reg_write(kRegs + ERST_REG_VALUE, 0, 4);
    reg_write(kRegs + ERST_REG_ACTION, ERST_ACTION_SET_RECORD_OFFSET, 4);
    reg_write(kRegs + ERST_REG_VALUE, 7, 8);
    reg_write(kRegs + ERST_REG_ACTION, ERST_ACTION_SET_RECORD_IDENTIFIER, 4);
    reg_write(kRegs + ERST_REG_VALUE, ERST_EXECUTE_MAGIC, 4);
    reg_write(kRegs + ERST_REG_ACTION, ERST_ACTION_EXECUTE, 4);
    reg_write(kRegs + ERST_REG_ACTION, ERST_ACTION_CHECK_BUSY, 4);
    reg_read(kRegs + ERST_REG_VALUE);
    reg_write(kRegs + ERST_REG_ACTION, ERST_ACTION_GET_COMMAND_STATUS, 4);
    uint64_t status = reg_read(kRegs + ERST_REG_VALUE);
    reg_write(kRegs + ERST_REG_ACTION, ERST_ACTION_END, 4);
    return status;
}

void BM_ErstWriteRecord(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        if (operation(ERST_ACTION_BEGIN_WRITE) != ERST_STATUS_SUCCESS) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_ErstWriteRecord);

void BM_ErstReadRecord(benchmark::State &state)
{
    setup();
    operation(ERST_ACTION_BEGIN_WRITE);
    for (auto _ : state) {
        if (operation(ERST_ACTION_BEGIN_READ) != ERST_STATUS_SUCCESS) {
            state.SkipWithError("the read failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_ErstReadRecord);

void BM_Memcpy8KiB(benchmark::State &state)
{
    std::vector<uint8_t> src(kRecord, 0x5a), dst(kRecord);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kRecord);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_Memcpy8KiB);

} // namespace
