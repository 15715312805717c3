// The ELF loader (32 and 64 bit, either byte order): load segments into the
// ROM list or straight into guest memory, notes, and function symbols for
// address lookups.  The file is untrusted: it is mapped privately (byte
// swaps never reach it) and every offset and size taken from it is checked
// against the mapping, with overflow-safe sums, before anything is read.
#include "util/osdep.h"
#include "hw/loader.h"
#include "hw/elf.h"
#include "system/memory-access.h"
#include "system/address-spaces.h"
#include "util/error.h"
#include "loader-internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

const char *load_elf_strerror(ssize_t error)
{
    switch (error) {
    case 0:
        return "No error";
    case ELF_LOAD_FAILED:
        return "Failed to load ELF";
    case ELF_LOAD_NOT_ELF:
        return "The image is not ELF";
    case ELF_LOAD_WRONG_ARCH:
        return "The image is from incompatible architecture";
    case ELF_LOAD_WRONG_ENDIAN:
        return "The image has incorrect endianness";
    case ELF_LOAD_TOO_BIG:
        return "The image segments are too big to load";
    default:
        return "Unknown error";
    }
}

namespace
{

// True when [off, off + size) lies inside a file of LEN bytes.
bool in_file(uint64_t off, uint64_t size, uint64_t len)
{
    return off <= len && size <= len - off;
}

template <typename T> void swab(T &v, bool must)
{
    if (!must) {
        return;
    }
    if constexpr (sizeof(T) == 2) {
        v = GUINT16_SWAP_LE_BE(v);
    } else if constexpr (sizeof(T) == 4) {
        v = GUINT32_SWAP_LE_BE(v);
    } else if constexpr (sizeof(T) == 8) {
        v = GUINT64_SWAP_LE_BE(v);
    }
}

template <typename Ehdr> void swab_ehdr(Ehdr &h, bool s)
{
    swab(h.e_type, s), swab(h.e_machine, s), swab(h.e_version, s), swab(h.e_entry, s);
    swab(h.e_phoff, s), swab(h.e_shoff, s), swab(h.e_flags, s), swab(h.e_ehsize, s);
    swab(h.e_phentsize, s), swab(h.e_phnum, s), swab(h.e_shentsize, s), swab(h.e_shnum, s);
    swab(h.e_shstrndx, s);
}

template <typename Phdr> void swab_phdr(Phdr &p, bool s)
{
    swab(p.p_type, s), swab(p.p_offset, s), swab(p.p_vaddr, s), swab(p.p_paddr, s);
    swab(p.p_filesz, s), swab(p.p_memsz, s), swab(p.p_flags, s), swab(p.p_align, s);
}

template <typename Shdr> void swab_shdr(Shdr &h, bool s)
{
    swab(h.sh_name, s), swab(h.sh_type, s), swab(h.sh_flags, s), swab(h.sh_addr, s);
    swab(h.sh_offset, s), swab(h.sh_size, s), swab(h.sh_link, s), swab(h.sh_info, s);
    swab(h.sh_addralign, s), swab(h.sh_entsize, s);
}

template <typename Sym> void swab_sym(Sym &y, bool s)
{
    swab(y.st_name, s), swab(y.st_value, s), swab(y.st_size, s), swab(y.st_shndx, s);
}

bool machine_accepted(int file_machine, int elf_machine)
{
    if (elf_machine <= 0 || file_machine == elf_machine) {
        return true;
    }
    switch (elf_machine) {
    case EM_X86_64:
        return file_machine == EM_386;
    case EM_PPC64:
        return file_machine == EM_PPC;
    case EM_MIPS:
        return file_machine == EM_NANOMIPS;
    case EM_NANOMIPS:
        return file_machine == EM_MIPS;
    case EM_MICROBLAZE:
        return file_machine == EM_MICROBLAZE_OLD;
    default:
        return false;
    }
}

// Function symbols of the loaded files, for address lookups.
struct ElfSymbol {
    uint64_t value = 0;
    uint64_t size = 0;
    std::string name;
};
std::vector<std::vector<ElfSymbol>> &syminfos()
{
    static std::vector<std::vector<ElfSymbol>> *all = new std::vector<std::vector<ElfSymbol>>;
    return *all;
}

template <typename Ehdr, typename Shdr, typename Sym>
void load_symbols(const uint8_t *file, uint64_t len, const Ehdr &eh, bool must_swab, int clear_lsb,
                  symbol_fn_t sym_cb)
{
    uint64_t shnum = eh.e_shnum;
    if (shnum == 0 || !in_file(eh.e_shoff, shnum * sizeof(Shdr), len)) {
        return;
    }
    std::vector<Shdr> sh(shnum);
    memcpy(sh.data(), file + eh.e_shoff, shnum * sizeof(Shdr));
    for (Shdr &s : sh) {
        swab_shdr(s, must_swab);
    }
    const Shdr *symtab = nullptr;
    for (const Shdr &s : sh) {
        if (s.sh_type == SHT_SYMTAB) {
            symtab = &s;
            break;
        }
    }
    if (!symtab || symtab->sh_link >= shnum) {
        return;
    }
    const Shdr &strtab = sh[symtab->sh_link];
    if (!in_file(symtab->sh_offset, symtab->sh_size, len) ||
        !in_file(strtab.sh_offset, strtab.sh_size, len)) {
        return;
    }
    const char *str = reinterpret_cast<const char *>(file + strtab.sh_offset);
    uint64_t strsize = strtab.sh_size;
    uint64_t nsyms = symtab->sh_size / sizeof(Sym);

    std::vector<ElfSymbol> kept;
    for (uint64_t i = 0; i < nsyms; i++) {
        Sym y;
        memcpy(&y, file + symtab->sh_offset + i * sizeof(Sym), sizeof(Sym));
        swab_sym(y, must_swab);
        // A name must start and end inside the string table; others are skipped.
        if (y.st_name >= strsize || !memchr(str + y.st_name, '\0', strsize - y.st_name)) {
            continue;
        }
        const char *name = str + y.st_name;
        if (sym_cb) {
            sym_cb(name, y.st_info, y.st_value, y.st_size);
        }
        if ((y.st_info & 0xf) != STT_FUNC || y.st_shndx == SHN_UNDEF ||
            y.st_shndx >= SHN_LORESERVE) {
            continue;
        }
        uint64_t value = y.st_value;
        if (clear_lsb) {
            value &= ~UINT64_C(1);
        }
        kept.push_back({value, y.st_size, name});
    }
    if (kept.empty()) {
        return;
    }
    std::sort(kept.begin(), kept.end(),
              [](const ElfSymbol &a, const ElfSymbol &b) { return a.value < b.value; });
    for (size_t i = 0; i + 1 < kept.size(); i++) {
        if (kept[i].size == 0) {
            kept[i].size = kept[i + 1].value - kept[i].value;
        }
    }
    syminfos().push_back(std::move(kept));
}

// Whether [a, a + alen) and [b, b + blen) overlap, for ranges that may reach
// the top of the address space.
bool ranges_overlap64(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
    if (alen == 0 || blen == 0) {
        return false;
    }
    uint64_t alast = a + MIN(alen - 1, UINT64_MAX - a);
    uint64_t blast = b + MIN(blen - 1, UINT64_MAX - b);
    return a <= blast && b <= alast;
}

void swab_data(uint8_t *data, uint64_t size, int data_swab)
{
    unsigned unit = data_swab == 1 ? 2 : data_swab == 2 ? 4 : data_swab == 3 ? 8 : 0;
    if (!unit) {
        return;
    }
    for (uint64_t j = 0; j + unit <= size; j += unit) {
        std::reverse(data + j, data + j + unit);
    }
}

template <typename Ehdr, typename Phdr, typename Shdr, typename Sym, bool is64>
ssize_t load_elf_class(const char *filename, GMappedFile *mapped, elf_note_fn_t elf_note_fn,
                       translate_fn_t translate_fn, void *translate_opaque, uint64_t *pentry,
                       uint64_t *lowaddr, uint64_t *highaddr, uint32_t *pflags, bool must_swab,
                       int elf_machine, int clear_lsb, int data_swab, AddressSpace *as,
                       bool load_rom, symbol_fn_t sym_cb)
{
    uint8_t *file = reinterpret_cast<uint8_t *>(g_mapped_file_get_contents(mapped));
    uint64_t len = g_mapped_file_get_length(mapped);

    if (len < sizeof(Ehdr)) {
        return ELF_LOAD_FAILED;
    }
    Ehdr eh;
    memcpy(&eh, file, sizeof(eh));
    swab_ehdr(eh, must_swab);
    if (!machine_accepted(eh.e_machine, elf_machine)) {
        return ELF_LOAD_WRONG_ARCH;
    }
    if (pflags) {
        *pflags = eh.e_flags;
    }
    if (pentry) {
        *pentry = eh.e_entry;
    }

    load_symbols<Ehdr, Shdr, Sym>(file, len, eh, must_swab, clear_lsb, sym_cb);

    uint64_t phnum = eh.e_phnum;
    if (!in_file(eh.e_phoff, phnum * sizeof(Phdr), len)) {
        return ELF_LOAD_FAILED;
    }
    std::vector<Phdr> ph(phnum);
    if (phnum) {
        memcpy(ph.data(), file + eh.e_phoff, phnum * sizeof(Phdr));
    }
    for (Phdr &p : ph) {
        swab_phdr(p, must_swab);
    }

    uint64_t low = UINT64_MAX, high = 0, total = 0;
    for (uint64_t i = 0; i < phnum; i++) {
        const Phdr &p = ph[i];
        if (p.p_type != PT_LOAD) {
            continue;
        }
        uint64_t mem = p.p_memsz, filesz = p.p_filesz;
        if (mem < filesz) {
            return ELF_LOAD_TOO_BIG;
        }
        uint8_t *data = nullptr;
        if (filesz > 0) {
            if (!in_file(p.p_offset, filesz, len)) {
                return ELF_LOAD_FAILED;
            }
            data = file + p.p_offset;
        }
        // A zero-filled tail that would cover another segment is not loaded.
        if (filesz < mem) {
            uint64_t tail = (uint64_t)p.p_paddr + filesz;
            for (uint64_t j = 0; j < phnum; j++) {
                if (j == i || ph[j].p_type != PT_LOAD) {
                    continue;
                }
                if (ranges_overlap64(tail, mem - filesz, ph[j].p_paddr, ph[j].p_memsz)) {
                    mem = filesz;
                    break;
                }
            }
        }
        if (mem > (uint64_t)INT64_MAX - total) {
            return ELF_LOAD_TOO_BIG;
        }
        uint64_t addr = translate_fn ? translate_fn(translate_opaque, p.p_paddr) : p.p_paddr;
        if (data) {
            swab_data(data, filesz, data_swab);
        }
        if (pentry && !translate_fn && p.p_vaddr != p.p_paddr && (p.p_flags & PF_X) &&
            eh.e_entry >= p.p_vaddr && eh.e_entry - p.p_vaddr < filesz) {
            *pentry = eh.e_entry - p.p_vaddr + p.p_paddr;
        }
        if (mem > 0) {
            if (load_rom) {
                char *label =
                    g_strdup_printf("%s ELF program header segment %u", filename, (unsigned)i);
                rom_add_elf_program(label, mapped, data, filesz, mem, addr, as);
                g_free(label);
            } else {
                AddressSpace *target = as ? as : &address_space_memory;
                if (address_space_write(target, addr, MEMTXATTRS_UNSPECIFIED, data, filesz) !=
                        MEMTX_OK ||
                    address_space_set(target, addr + filesz, 0, mem - filesz,
                                      MEMTXATTRS_UNSPECIFIED) != MEMTX_OK) {
                    return ELF_LOAD_FAILED;
                }
            }
        }
        total += mem;
        low = MIN(low, addr);
        high = MAX(high, addr + mem);
    }

    if (elf_note_fn) {
        assert(translate_opaque != nullptr);
        uint64_t wanted = *static_cast<uint64_t *>(translate_opaque);
        for (const Phdr &p : ph) {
            if (p.p_type != PT_NOTE) {
                continue;
            }
            if (p.p_filesz > 0 && !in_file(p.p_offset, p.p_filesz, len)) {
                return ELF_LOAD_FAILED;
            }
            uint64_t align = p.p_align ? p.p_align : 1;
            uint64_t off = 0;
            while (off + sizeof(Elf32_Nhdr) <= p.p_filesz) {
                Elf32_Nhdr *note = reinterpret_cast<Elf32_Nhdr *>(file + p.p_offset + off);
                Elf32_Nhdr nh = *note;
                swab(nh.n_namesz, must_swab), swab(nh.n_descsz, must_swab);
                swab(nh.n_type, must_swab);
                uint64_t step = sizeof(Elf32_Nhdr) + ROUND_UP_ANY((uint64_t)nh.n_namesz, align) +
                                ROUND_UP_ANY((uint64_t)nh.n_descsz, align);
                // The callback reads the name and descriptor: only a note
                // that lies whole in its segment is handed to it.
                bool whole = align <= p.p_filesz && step <= p.p_filesz - off;
                if (nh.n_type == wanted) {
                    uint64_t p_align = p.p_align;
                    if (whole) {
                        elf_note_fn(note, &p_align, is64);
                    }
                    break;
                }
                if (!whole) {
                    break;
                }
                off += step;
            }
        }
    }

    if (lowaddr) {
        *lowaddr = low;
    }
    if (highaddr) {
        *highaddr = high;
    }
    return total;
}

} // namespace

const char *lookup_symbol(uint64_t addr)
{
    for (const auto &table : syminfos()) {
        auto it = std::upper_bound(table.begin(), table.end(), addr,
                                   [](uint64_t a, const ElfSymbol &s) { return a < s.value; });
        if (it == table.begin()) {
            continue;
        }
        --it;
        if (addr - it->value < it->size) {
            return it->name.c_str();
        }
    }
    return "";
}

ssize_t load_elf_ram_sym(const char *filename, elf_note_fn_t elf_note_fn,
                         translate_fn_t translate_fn, void *translate_opaque, uint64_t *pentry,
                         uint64_t *lowaddr, uint64_t *highaddr, uint32_t *pflags,
                         int elf_data_order, int elf_machine, int clear_lsb, int data_swab,
                         AddressSpace *as, bool load_rom, symbol_fn_t sym_cb)
{
    GError *gerr = nullptr;
    // Private and writable: byte swaps change our copy only.
    GMappedFile *mapped = g_mapped_file_new(filename, true, &gerr);
    if (!mapped) {
        fprintf(stderr, "%s: %s\n", filename, gerr->message);
        g_error_free(gerr);
        return ELF_LOAD_FAILED;
    }
    ssize_t ret;
    const uint8_t *ident = reinterpret_cast<uint8_t *>(g_mapped_file_get_contents(mapped));
    if (g_mapped_file_get_length(mapped) < EI_NIDENT) {
        ret = ELF_LOAD_FAILED;
    } else if (memcmp(ident,
                      "\x7f"
                      "ELF",
                      4) != 0) {
        ret = ELF_LOAD_NOT_ELF;
    } else if (elf_data_order && elf_data_order != ident[EI_DATA]) {
        ret = ELF_LOAD_WRONG_ENDIAN;
    } else {
        bool must_swab = ident[EI_DATA] != ELFDATA2LSB;
        if (ident[EI_CLASS] == ELFCLASS64) {
            ret = load_elf_class<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym, true>(
                filename, mapped, elf_note_fn, translate_fn, translate_opaque, pentry, lowaddr,
                highaddr, pflags, must_swab, elf_machine, clear_lsb, data_swab, as, load_rom,
                sym_cb);
        } else if (ident[EI_CLASS] == ELFCLASS32) {
            ret = load_elf_class<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym, false>(
                filename, mapped, elf_note_fn, translate_fn, translate_opaque, pentry, lowaddr,
                highaddr, pflags, must_swab, elf_machine, clear_lsb, data_swab, as, load_rom,
                sym_cb);
        } else {
            ret = ELF_LOAD_FAILED;
        }
    }
    // ROMs that point into the mapping hold their own reference.
    g_mapped_file_unref(mapped);
    return ret;
}

ssize_t load_elf_as(const char *filename, elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                    void *translate_opaque, uint64_t *pentry, uint64_t *lowaddr, uint64_t *highaddr,
                    uint32_t *pflags, int elf_data_order, int elf_machine, int clear_lsb,
                    int data_swab, AddressSpace *as)
{
    return load_elf_ram_sym(filename, elf_note_fn, translate_fn, translate_opaque, pentry, lowaddr,
                            highaddr, pflags, elf_data_order, elf_machine, clear_lsb, data_swab, as,
                            true, nullptr);
}

ssize_t load_elf(const char *filename, elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                 void *translate_opaque, uint64_t *pentry, uint64_t *lowaddr, uint64_t *highaddr,
                 uint32_t *pflags, int elf_data_order, int elf_machine, int clear_lsb,
                 int data_swab)
{
    return load_elf_as(filename, elf_note_fn, translate_fn, translate_opaque, pentry, lowaddr,
                       highaddr, pflags, elf_data_order, elf_machine, clear_lsb, data_swab,
                       nullptr);
}

bool load_elf_hdr(const char *filename, void *hdr, bool *is64, Error **errp)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_setg_file_open(errp, errno, filename);
        return false;
    }
    uint8_t ident[EI_NIDENT];
    bool ok = false;
    ssize_t n = loader_read_full(fd, ident, sizeof(ident));
    if (n != (ssize_t)sizeof(ident)) {
        error_setg_errno(errp, errno, "Failed to read file: %s", filename);
    } else if (memcmp(ident,
                      "\x7f"
                      "ELF",
                      4) != 0) {
        error_setg(errp, "Bad ELF magic");
    } else {
        bool wide = ident[EI_CLASS] == ELFCLASS64;
        if (is64) {
            *is64 = wide;
        }
        ok = true;
        if (hdr) {
            size_t hdr_size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
            memcpy(hdr, ident, sizeof(ident));
            n = loader_read_full(fd, static_cast<uint8_t *>(hdr) + sizeof(ident),
                                 hdr_size - sizeof(ident));
            if (n < 0) {
                error_setg_errno(errp, errno, "Failed to read file: %s", filename);
                ok = false;
            } else if ((size_t)n != hdr_size - sizeof(ident)) {
                error_setg(errp, "File too short: %s", filename);
                ok = false;
            }
        }
    }
    close(fd);
    return ok;
}
