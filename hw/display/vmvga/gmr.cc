// Guest memory regions: the 8192-slot table, the descriptor chains of the
// register interface, DEFINE_GMR2 and REMAP_GMR2, and the byte copies every
// user of a GMR goes through. Guest memory is reached only through the
// function's bus-master address space, one DMA access per page or run span.
//
// The page lists come from the guest: every walk is bounded (entries, pages
// per GMR, pages of all GMRs together) and a bad list is a logged refusal
// that leaves the slot as it was.
//
// Kept on purpose: one GMR holds at most 0xFFFFF pages, one below the
// advertised value; a chain may cost 0xFFFFF DMA reads in one register
// write; bytes copied before a failed transfer stay copied.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "system/memory-access.h"
#include "util/atomic.h"
#include "util/log.h"

// Turns guest page lists into slot records and serves byte copies through them. A record maps its
// pages in one of two forms: merged runs, built by the register interface, or one address per
// page, built by a remap, which drops the runs. Both builders finish the new list before they
// touch the slot, and gmr_total_pages changes with the slot so that the shared budget stays exact.
// This all-zero record marks a slot that is defined but has no pages. Several slots may point at
// it, so it is recognised by address and must not be written or freed.
vmsvga_gmr_s vmsvga_gmr_empty = {};

namespace
{
constexpr uint64_t kPage = 4096;
constexpr uint32_t kMaxDescriptors = 0xFFFFF;

AddressSpace *dma_as(vmsvga_state_s *s)
{
    return pci_get_address_space(&vmsvga_pci_of(s)->parent_obj);
}

bool dma_rw(vmsvga_state_s *s, uint64_t gpa, void *buf, uint64_t len, bool is_write)
{
    // Orders the transfer after the memory accesses that came before it, since the guest's
    // processors run at the same time and share this memory.
    smp_mb();
    return address_space_rw(dma_as(s), gpa, MEMTXATTRS_UNSPECIFIED, buf, len, is_write) ==
           MEMTX_OK;
}

uint64_t record_pages(const vmsvga_gmr_s *g)
{
    return g ? g->num_pages : 0;
}

void record_free(vmsvga_gmr_s *g)
{
    // The shared empty record is static storage, so passing it to g_free would corrupt the heap.
    if (!g || g == &vmsvga_gmr_empty) {
        return;
    }
    g_free(g->runs);
    g_free(g->page_gpas);
    g_free(g);
}

// Puts G into slot ID, freeing what was there, and keeps the page total.
void slot_replace(vmsvga_state_s *s, uint32_t id, vmsvga_gmr_s *g)
{
    vmsvga_gmr_s *old = s->gmrs[id];
    // The old pages leave the total before the record is freed, because record_pages reads the
    // record. G must not be the record already in the slot, or it would be stored again after
    // being freed.
    s->gmr_total_pages -= record_pages(old);
    record_free(old);
    s->gmrs[id] = g;
    s->gmr_total_pages += record_pages(g);
}

// Whether slot ID may hold PAGES pages in place of what it holds now.
bool budget_allows(vmsvga_state_s *s, uint32_t id, uint64_t pages)
{
    // The slot's present pages are credited first, because they go away when the new list takes
    // over. With 100 pages in use, 30 of them in this slot, a list of 50 is judged as 120.
    return s->gmr_total_pages - record_pages(s->gmrs[id]) + pages <= VMSVGA_GMR_TOTAL_PAGES;
}

// One word of the ring at byte position POS, wrapping at its end.
uint32_t fifo_word_at(vmsvga_state_s *s, uint64_t pos)
{
    uint32_t data = s->fifo_max - s->fifo_min;
    // POS counts from the read position, not from the start of the ring. With fifo_min 4096,
    // fifo_max 8192 and fifo_stop 8188, POS 4 gives 8192, which wraps to 4096. The read position
    // itself does not move.
    pos = s->fifo_stop + pos % data;
    if (pos >= s->fifo_max) {
        pos -= data;
    }
    return __atomic_load_n(&s->fifo[pos / 4], __ATOMIC_ACQUIRE);
}

struct walk_failure {
    const char *reason;
    uint64_t page_gpa;
    uint32_t offset, ppn, pages;
};

} // namespace

bool vmsvga_gmr_size(vmsvga_state_s *s, uint32_t gmr_id, uint64_t *size)
{
    if (gmr_id == VMSVGA_GMR_FRAMEBUFFER) {
        *size = s->vga.vram_size;
        return true;
    }
    // A null slot fails, while the shared empty record succeeds with size 0.
    if (gmr_id >= VMSVGA_MAX_GMRS || !s->gmrs[gmr_id]) {
        return false;
    }
    *size = s->gmrs[gmr_id]->num_pages * kPage;
    return true;
}

bool vmsvga_gmr_validate_range(vmsvga_state_s *s, uint32_t gmr_id, uint32_t offset, size_t size)
{
    uint64_t total;
    // Subtracting once offset is known to be at most total avoids the wrap that offset + size
    // could have. In a GMR of two pages, 8192 bytes, offset 8000 accepts size 192 and refuses 193.
    return vmsvga_gmr_size(s, gmr_id, &total) && offset <= total && size <= total - offset;
}

// VALUE is the page number of the first descriptor page; the slot was chosen earlier through
// gmrid. Each descriptor is a little-endian pair of page number and page count. A non-zero count
// adds a run, a zero count with a non-zero page number moves the walk to another descriptor page,
// and two zeros end it.
void vmsvga_gmr_descriptor_write(vmsvga_state_s *s, uint32_t value)
{
    s->gmrdesc = value;
    uint32_t id = s->gmrid;
    if (id >= VMSVGA_MAX_GMRS) {
        return;
    }
    if (value == 0) {
        slot_replace(s, id, nullptr);
        vmsvga_trace_line("VMVGA-GMR-DIAG unmap id=%u\n", id);
        return;
    }
    uint64_t page = uint64_t(value) * kPage;
    uint32_t offset = 0, count = 0, num_runs = 0, capacity = 0;
    uint64_t total = 0;
    vmsvga_gmr_run_s *runs = nullptr;
    uint32_t ppn = 0, pages = 0;
    const char *reason = nullptr;
    for (;;) {
        uint32_t entry[2];
        if (!dma_rw(s, page + offset, entry, sizeof(entry), false)) {
            reason = "dma-read";
            break;
        }
        ppn = GUINT32_FROM_LE(entry[0]);
        pages = GUINT32_FROM_LE(entry[1]);
        if (pages == 0 && ppn == 0) {
            break;
        }
        if (pages != 0) {
            // Checked before the run is stored, against the running total, so the walk stops at
            // the first run that would pass a limit.
            if (pages > VMSVGA_GMR_MAX_PAGES || total + pages > VMSVGA_GMR_MAX_PAGES ||
                !budget_allows(s, id, total + pages)) {
                reason = "page-limit";
                break;
            }
            uint64_t gpa = uint64_t(ppn) * kPage;
            // A run that starts where the last one ended is folded into it, so later copies need
            // fewer DMA accesses. After 2 pages at 0x10000, a run of 3 pages at 0x12000 makes one
            // run of 5.
            if (num_runs &&
                runs[num_runs - 1].gpa + uint64_t(runs[num_runs - 1].num_pages) * kPage == gpa) {
                runs[num_runs - 1].num_pages += pages;
            } else {
                if (num_runs == capacity) {
                    uint32_t grown = capacity ? capacity * 2 : 16;
                    // On failure the old array stays valid and still belongs to runs, which the
                    // refusal path below frees.
                    auto *bigger = g_try_renew(vmsvga_gmr_run_s, runs, grown);
                    if (!bigger) {
                        reason = "page-limit";
                        break;
                    }
                    runs = bigger;
                    capacity = grown;
                }
                runs[num_runs++] = {gpa, pages};
            }
            total += pages;
            offset += 8;
            if (count++ == kMaxDescriptors) {
                reason = "descriptor-limit";
                break;
            }
            // A descriptor page has room for 512 entries, at offsets 0 to 4088. A run in the last
            // place leads to offset 4096 and a refusal, so that place must hold a link or the end
            // pair.
            if (offset > kPage - 8) {
                reason = "descriptor-crosses-page";
                break;
            }
            continue;
        }
        // Links count towards the same limit as runs, so a chain of links that leads back to
        // itself also ends.
        if (count++ == kMaxDescriptors) {
            reason = "descriptor-limit";
            break;
        }
        page = uint64_t(ppn) * kPage;
        offset = 0;
    }
    if (reason) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: GMR %u descriptor chain refused (%s)\n", id,
                      reason);
        vmsvga_trace_line("VMVGA-GMR-DIAG parse-fail id=%u root_ppn=0x%08x reason=%s "
                          "descriptor=%u page_gpa=0x%llx offset=%u ppn=0x%08x pages=%u runs=%u "
                          "total_pages=%llu max_pages=%u\n",
                          id, value, reason, count, (unsigned long long)page, offset, ppn, pages,
                          num_runs, (unsigned long long)total, VMSVGA_GMR_MAX_PAGES);
        g_free(runs);
        return;
    }
    // A chain without runs still defines the slot, with size 0, whereas writing 0 to the register
    // clears it.
    if (total == 0) {
        g_free(runs);
        slot_replace(s, id, &vmsvga_gmr_empty);
        return;
    }
    auto *g = g_try_new0(vmsvga_gmr_s, 1);
    if (!g) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: GMR %u: out of memory\n", id);
        g_free(runs);
        return;
    }
    g->runs = runs;
    g->num_runs = num_runs;
    g->num_pages = total;
    // From here the slot owns g and, through it, runs. max_pages is still 0 from the zeroed
    // allocation, so vmsvga_gmr_remap2 refuses this GMR until vmsvga_gmr_define2 sets a limit.
    slot_replace(s, id, g);
    vmsvga_trace_line("VMVGA-GMR-DIAG map id=%u descriptor_ppn=0x%08x runs=%u pages=%llu "
                      "first_gpa=0x%llx first_pages=%u\n",
                      id, value, num_runs, (unsigned long long)total,
                      (unsigned long long)runs[0].gpa, runs[0].num_pages);
}

void vmsvga_gmrs_free(vmsvga_state_s *s)
{
    for (uint32_t i = 0; i < VMSVGA_MAX_GMRS; i++) {
        record_free(s->gmrs[i]);
        s->gmrs[i] = nullptr;
    }
    // The loop bypasses slot_replace, so the total has to be reset by hand.
    s->gmr_total_pages = 0;
}

// Sets the page limit that later remaps must respect; it maps nothing itself. A record that
// already has pages keeps them, and zero pages clears the slot.
bool vmsvga_gmr_define2(vmsvga_state_s *s, uint32_t gmr_id, uint32_t pages)
{
    bool accepted = gmr_id < VMSVGA_MAX_GMRS && pages <= VMSVGA_GMR_MAX_PAGES;
    if (accepted && pages == 0) {
        slot_replace(s, gmr_id, nullptr);
    } else if (accepted) {
        vmsvga_gmr_s *g = s->gmrs[gmr_id];
        // The shared empty record is swapped for a private one before max_pages is written, or the
        // limit would appear in each slot that points at it.
        if (!g || g == &vmsvga_gmr_empty) {
            g = g_try_new0(vmsvga_gmr_s, 1);
            if (!g) {
                zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: GMR2 %u: out of memory\n", gmr_id);
                accepted = false;
            } else {
                slot_replace(s, gmr_id, g);
            }
        }
        if (g) {
            g->max_pages = pages;
        }
    }
    vmsvga_trace_line("VMVGA-GMR2-DIAG define id=%u pages=%u max-ids=%u max-pages=0x%x "
                      "advertised=1 accepted=%u shared-namespace=1\n",
                      gmr_id, pages, VMSVGA_MAX_GMRS, VMSVGA_GMR_TOTAL_PAGES, accepted ? 1u : 0u);
    vmsvga_trace_gmr2_define(s, gmr_id, pages);
    return accepted;
}

// Maps a range of pages from page numbers held in the ring or in a source GMR named there. The new
// list is built aside and swapped in last, so a refusal leaves the mapping as it was. Ring words
// are only peeked at, not consumed.
bool vmsvga_gmr_remap2(vmsvga_state_s *s, uint32_t gmr_id, uint32_t flags, uint32_t offset_pages,
                       uint32_t num_pages)
{
    // Step 1.
    if (gmr_id >= VMSVGA_MAX_GMRS || !s->gmrs[gmr_id]) {
        return false;
    }
    vmsvga_gmr_s *g = s->gmrs[gmr_id];
    // Widened before adding, so a large offset plus a large count cannot wrap and pass the limit.
    uint64_t end = uint64_t(offset_pages) + num_pages;
    if (g->max_pages == 0 || end > MIN(g->max_pages, VMSVGA_GMR_MAX_PAGES)) {
        return false;
    }
    // Step 2.
    if (num_pages == 0) {
        return true;
    }
    // Step 3.
    bool via_gmr = flags & SVGA_REMAP_GMR2_VIA_GMR;
    bool wide = flags & SVGA_REMAP_GMR2_PPN64;
    bool single = flags & SVGA_REMAP_GMR2_SINGLE_PPN;
    uint32_t e = wide ? 8 : 4;
    // Step 4.
    uint32_t src_id = VMSVGA_GMR_NONE, src_offset = 0;
    // Here the ring holds no page numbers, only the source: its id at byte 0 and a byte offset at
    // byte 4. The whole list is range-checked now, before anything is allocated.
    if (via_gmr) {
        src_id = fifo_word_at(s, 0);
        src_offset = fifo_word_at(s, 4);
        uint64_t k = single ? 1 : num_pages;
        uint64_t src_size;
        if (!vmsvga_gmr_size(s, src_id, &src_size) || src_offset > src_size ||
            k * e > src_size - src_offset) {
            return false;
        }
    }
    // Step 5.
    uint64_t c = MAX(g->num_pages, end);
    // c is the page count afterwards, and a remap does not shrink it. A GMR of 4 pages remapped at
    // offset 6 for 2 pages grows to 8, with pages 4 and 5 left unmapped.
    if (c > VMSVGA_GMR_MAX_PAGES || !budget_allows(s, gmr_id, c)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: GMR2 %u remap to %llu pages refused\n", gmr_id,
                      (unsigned long long)c);
        return false;
    }
    // Step 6.
    auto *gpas = g_try_new(uint64_t, c);
    if (!gpas) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: GMR2 %u: out of memory\n", gmr_id);
        return false;
    }
    for (uint64_t i = 0; i < c; i++) {
        gpas[i] = VMSVGA_GMR_PAGE_UNMAPPED;
    }
    uint64_t keep = MIN(g->num_pages, c);
    if (g->page_gpas) {
        memcpy(gpas, g->page_gpas, keep * sizeof(*gpas));
    } else {
        uint64_t p = 0;
        // Runs are flattened to one address per page, because a remap may change single pages in
        // the middle of a run.
        for (uint32_t r = 0; r < g->num_runs && p < keep; r++) {
            for (uint32_t i = 0; i < g->runs[r].num_pages && p < keep; i++) {
                gpas[p++] = g->runs[r].gpa + uint64_t(i) * kPage;
            }
        }
        if (p < keep) {
            g_free(gpas);
            return false;
        }
    }
    // Step 7.
    uint32_t mapped = 0;
    for (uint64_t p = offset_pages; p < end; p++) {
        // With a single page number, each page of the range reads entry 0 and so maps to the same
        // guest page.
        uint64_t src = single ? 0 : (p - offset_pages) * e;
        uint64_t number;
        if (via_gmr) {
            uint64_t raw = 0;
            // The source may be this same GMR. Its record keeps the old list until step 8, so the
            // entries are still read through the old mapping.
            if (!vmsvga_gmr_transfer(s, src_id, uint32_t(src_offset + src), nullptr, &raw, e,
                                     false)) {
                g_free(gpas);
                return false;
            }
            number = GUINT64_FROM_LE(raw);
        } else {
            number = fifo_word_at(s, src);
            if (wide) {
                number |= uint64_t(fifo_word_at(s, src + 4)) << 32;
            }
        }
        // A 64-bit page number of 2^52 or more would overflow when multiplied by 4096, so it
        // counts as unmapped. In the 32-bit form only 0xFFFFFFFF does.
        bool unmapped = wide ? number >= (uint64_t(1) << 52) : number == 0xFFFFFFFFu;
        gpas[p] = unmapped ? VMSVGA_GMR_PAGE_UNMAPPED : number * kPage;
        mapped += !unmapped;
    }
    // Step 8.
    s->gmr_total_pages += c - g->num_pages;
    // The runs must go, since they no longer describe the mapping. max_pages is kept for the next
    // remap.
    g_free(g->runs);
    g_free(g->page_gpas);
    g->runs = nullptr;
    g->num_runs = 0;
    g->page_gpas = gpas;
    g->num_pages = c;
    vmsvga_trace_line("VMVGA-GMR2-STATE remap id=%u flags=0x%08x offset=%u pages=%u "
                      "total-pages=%u mapped=%u invalid=%u via-gmr=%u ppn-source=%u:0x%08x "
                      "shared-namespace=1\n",
                      gmr_id, flags, offset_pages, num_pages, uint32_t(c), mapped,
                      num_pages - mapped, via_gmr ? 1u : 0u, src_id, src_offset);
    return true;
}

bool vmsvga_gmr_transfer(vmsvga_state_s *s, uint32_t gmr_id, uint32_t offset,
                         const void *src_buffer, void *dst_buffer, size_t size, bool write_to_gmr)
{
    // Step 1.
    if (!vmsvga_gmr_validate_range(s, gmr_id, offset, size)) {
        return false;
    }
    // An empty copy needs no buffer, but its id and offset must still have passed the check above.
    if (size == 0) {
        return true;
    }
    if (write_to_gmr ? !src_buffer : !dst_buffer) {
        return false;
    }
    // The host buffer as DMA sees it: read from when writing the GMR.
    uint8_t *host = write_to_gmr ? static_cast<uint8_t *>(const_cast<void *>(src_buffer))
                                 : static_cast<uint8_t *>(dst_buffer);
    // Step 2.
    if (gmr_id == VMSVGA_GMR_FRAMEBUFFER) {
        if (!s->vga.vram_ptr || uint64_t(offset) + size > s->vga.vram_ptr_size) {
            return false;
        }
        if (write_to_gmr) {
            memcpy(s->vga.vram_ptr + offset, host, size);
            // This write goes straight to host memory, so the dirty mark has to be set by hand. It
            // is cut to the part that lies inside the memory region.
            uint64_t limit = MIN(uint64_t(s->vga.vram_size), memory_region_size(&s->vga.vram));
            if (offset < limit) {
                memory_region_set_dirty(&s->vga.vram, offset, MIN(uint64_t(size), limit - offset));
            }
        } else {
            memcpy(host, s->vga.vram_ptr + offset, size);
        }
        return true;
    }
    vmsvga_gmr_s *g = s->gmrs[gmr_id];
    uint64_t pos = offset;
    size_t left = size;
    // Step 3.
    if (g->page_gpas) {
        while (left) {
            uint64_t gpa = g->page_gpas[pos / kPage];
            if (gpa == VMSVGA_GMR_PAGE_UNMAPPED) {
                return false;
            }
            // Neighbouring pages may lie anywhere in guest memory, so a span stops at the page
            // end. Offset 4000 with size 200 copies 96 bytes from page 0, then 104 from page 1.
            uint64_t span = MIN(uint64_t(left), kPage - pos % kPage);
            if (!dma_rw(s, gpa + pos % kPage, host, span, write_to_gmr)) {
                return false;
            }
            host += span;
            pos += span;
            left -= span;
        }
        return true;
    }
    // Step 4.
    uint64_t run_start = 0;
    for (uint32_t r = 0; r < g->num_runs && left; r++) {
        uint64_t run_bytes = uint64_t(g->runs[r].num_pages) * kPage;
        // run_start is the GMR offset at which run r begins. With runs of 2 and 3 pages, offset
        // 8000 and size 400 take 192 bytes from the end of the first run and 208 from the start of
        // the second.
        if (pos < run_start + run_bytes) {
            uint64_t span = MIN(uint64_t(left), run_start + run_bytes - pos);
            if (!dma_rw(s, g->runs[r].gpa + (pos - run_start), host, span, write_to_gmr)) {
                return false;
            }
            host += span;
            pos += span;
            left -= span;
        }
        run_start += run_bytes;
    }
    return left == 0;
}

bool vmsvga_gmr_read(vmsvga_state_s *s, uint32_t gmr_id, uint32_t offset, void *buffer, size_t size)
{
    return vmsvga_gmr_transfer(s, gmr_id, offset, nullptr, buffer, size, false);
}

bool vmsvga_gmr_write(vmsvga_state_s *s, uint32_t gmr_id, uint32_t offset, const void *buffer,
                      size_t size)
{
    return vmsvga_gmr_transfer(s, gmr_id, offset, buffer, nullptr, size, true);
}
