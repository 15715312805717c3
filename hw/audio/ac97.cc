// "AC97": an Intel 82801AA AC'97 audio function with its codec.  The mixer
// (NAM) sits in I/O BAR 0, the bus masters of PCM in, PCM out and mic in
// (NABM) in BAR 1; each channel walks a 32-entry descriptor list in guest
// memory, moving data only when its voice's callback asks.
// Quirks kept on purpose: GLOB_STA always reads with the primary codec
// ready and keeps bits 16-17 once set; GLOB_CNT writes asking for a cold or
// warm reset are ignored; CAS reads 0 then 1 until a mixer access; clearing
// a channel's status lowers the shared line whatever the others hold (the
// guest's handler reads GLOB_STA and serves every channel); DMA results are
// not checked.  Descriptor indexes only form guest addresses and every host
// copy is bounded by the 4096-byte chunk.
#include "util/osdep.h"
#include "audio/audio.h"
#include "hw/audio/model.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev-properties.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "system/memory-access.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/module.h"
#include "util/timer.h"

#define TYPE_AC97 "AC97"

// Byte offsets into mixer_data; each register is 16 bits wide, which is why the listed offsets are
// even. The rate registers hold plain sample rates in Hz, and reset_voices opens the host voices
// at those values.
enum {
    AC97_RESET = 0x00,
    AC97_MASTER_VOLUME = 0x02,
    AC97_PCM_OUT_VOLUME = 0x18,
    AC97_RECORD_SELECT = 0x1A,
    AC97_RECORD_GAIN = 0x1C,
    AC97_POWERDOWN = 0x26,
    AC97_EXT_AUDIO_ID = 0x28,
    AC97_EXT_AUDIO_CTRL = 0x2A,
    AC97_PCM_FRONT_RATE = 0x2C,
    AC97_PCM_SURROUND_RATE = 0x2E,
    AC97_PCM_LFE_RATE = 0x30,
    AC97_PCM_LR_ADC_RATE = 0x32,
    AC97_MIC_ADC_RATE = 0x34,
    AC97_VENDOR_ID1 = 0x7C,
    AC97_VENDOR_ID2 = 0x7E,
};

// Bits of AC97_EXT_AUDIO_CTRL that unlock the rate registers: VRA the front and stereo ADC rates,
// VRM the microphone rate. While a bit is clear nam_store drops writes to its rates, and a control
// write that leaves it clear puts them back to 48000.
enum {
    EACS_VRA = 1,
    EACS_VRM = 8,
};

// Channel status. DCH means the bus master is halted, CELV that it ended on the last valid buffer;
// the guest cannot write either. The WCLEAR bits latch events and drop when the guest writes a 1
// to them.
enum {
    SR_DCH = 1,
    SR_CELV = 2,
    SR_LVBCI = 4,
    SR_BCIS = 8,
    SR_FIFOE = 16,
    SR_VALID_MASK = (1 << 5) - 1,
    SR_WCLEAR_MASK = SR_FIFOE | SR_BCIS | SR_LVBCI,
    SR_RO_MASK = SR_DCH | SR_CELV,
    SR_INT_MASK = SR_FIFOE | SR_BCIS | SR_LVBCI,
};

// Channel control: RPBM runs the bus master, RR resets the channel, the rest enable interrupts.
// The enables are in CR_DONT_CLEAR_MASK, so a channel reset stops the channel but keeps them.
enum {
    CR_RPBM = 1,
    CR_RR = 2,
    CR_LVBIE = 4,
    CR_FEIE = 8,
    CR_IOCE = 16,
    CR_VALID_MASK = (1 << 5) - 1,
    CR_DONT_CLEAR_MASK = CR_IOCE | CR_FEIE | CR_LVBIE,
};

enum {
    GC_WR = 4,
    GC_CR = 2,
    GC_VALID_MASK = (1 << 6) - 1,
    GS_MINT = 0x80,
    GS_POINT = 0x40,
    GS_PIINT = 0x20,
    GS_S0CR = 0x100,
    GS_WCLEAR_MASK = 0x8C01,  // RCS, S1R1, S0R1, GSCI
    GS_STICKY_MASK = 0x30000, // S1CR... the two bits that stay once set
};

// Flags at the top of a descriptor's second word, whose low 16 bits count samples. A word of
// 0x80000400 asks for an interrupt on completion of 1024 samples, that is 2048 bytes.
enum { BD_IOC = 1u << 31, BD_BUP = 1u << 30 };

// The order follows the register layout: each channel owns 16 bytes of BAR 1, so an address
// shifted right by 4 gives the index (0x16 is playback).
enum { PI_INDEX = 0, PO_INDEX = 1, MC_INDEX = 2, LAST_INDEX };

constexpr int chunk_bytes = 4096;
// Must stay a multiple of 4, since write_bup fills the block with whole stereo frames.
constexpr int silence_bytes = 128;
// Played samples waiting for the host voice: several host ticks at 48000 Hz.
constexpr uint32_t po_fifo_bytes = 1 << 15;
// The host voice is fed once this much has played (and whenever the bus
// master stops), so that host ticks a little late or early find samples.
constexpr uint32_t po_fifo_prime = po_fifo_bytes / 4;
// Longest a completion waits for the guest to acknowledge the last one.
constexpr int64_t po_ack_wait_ns = 20 * SCALE_MS;

// Working copy of the current descriptor. addr moves on as samples are transferred, so it points
// at the next byte to move and not at the start of the buffer; ctl_len keeps the word as fetched.
struct BD {
    uint32_t addr = 0;
    uint32_t ctl_len = 0;
};

// Registers of one channel. civ is the descriptor in use, piv the one to take next, lvi the last
// the guest has filled. picb counts the 16-bit samples left, not bytes, so each transfer of n
// bytes lowers it by n / 2. bd may be used only while bd_valid is set; otherwise fetch_bd has to
// run first.
struct AC97BusMasterRegs {
    uint32_t bdbar = 0;
    uint8_t civ = 0;
    uint8_t lvi = 0;
    uint16_t sr = 0;
    uint16_t picb = 0;
    uint8_t piv = 0;
    uint8_t cr = 0;
    uint32_t bd_valid = 0;
    BD bd = {};
};

struct AC97LinkState {
    PCIDevice dev = {};
    AudioBackend *audio_be = nullptr;
    uint32_t glob_cnt = 0;
    uint32_t glob_sta = 0;
    uint32_t cas = 0;
    // The last four bytes played, one stereo frame; write_bup repeats them when the final buffer
    // asked for that.
    uint32_t last_samp = 0;
    AC97BusMasterRegs bm_regs[LAST_INDEX] = {};
    uint8_t mixer_data[256] = {};
    SWVoiceIn *voice_pi = nullptr;
    SWVoiceOut *voice_po = nullptr;
    SWVoiceIn *voice_mc = nullptr;
    uint8_t silence[silence_bytes] = {};
    // Underrun fill state: BUP_LAST picks repeating last_samp over zeros, BUP_SET records that
    // silence already holds the chosen fill. Each halt in po_pump assigns the flag anew, which
    // forces a rebuild.
    int bup_flag = 0;
    MemoryRegion io_nam = {};
    MemoryRegion io_nabm = {};
    // The playback bus master runs on the virtual clock: it takes a
    // buffer's samples from guest memory as they play (from PO_START_NS on,
    // PO_BYTES so far) and completes the buffer when its last sample has
    // played, so the guest's handler runs between buffers as on the chip.
    // The host voice drains the played samples from the FIFO.
    ZUVOTimer *po_timer = nullptr;
    int64_t po_start_ns = 0;
    uint64_t po_bytes = 0;
    // A completion that interrupted waits (until PO_ACK_DEADLINE at most)
    // for the guest to acknowledge it before the next buffer completes: a
    // driver counting buffers per interrupt then sees each one.
    bool po_wait_ack = false;
    int64_t po_ack_deadline = 0;
    // While false, po_callback hands nothing to the host voice, so that the FIFO can build up a
    // cushion first.
    bool po_primed = false;
    // Offset of the oldest byte. The write position is not stored but derived as (head + len) %
    // po_fifo_bytes, so a full FIFO and an empty one stay distinct.
    uint32_t po_fifo_head = 0;
    uint32_t po_fifo_len = 0;
    uint8_t po_fifo[po_fifo_bytes] = {};
};
// The migration tables below take offsetof of members of both structs, which is only sure to work
// on standard-layout types.
static_assert(std::is_standard_layout_v<AC97LinkState>);
static_assert(std::is_standard_layout_v<AC97BusMasterRegs>);

DECLARE_INSTANCE_CHECKER(AC97LinkState, AC97, TYPE_AC97)

enum { BUP_SET = 1, BUP_LAST = 2 };

// The GLOB_STA bit that reports each channel's interrupt, indexed by channel; the order must match
// PI_INDEX, PO_INDEX, MC_INDEX.
static const uint32_t glob_sta_intr[LAST_INDEX] = {GS_PIINT, GS_POINT, GS_MINT};

// ---- Mixer ------------------------------------------------------------------------

static uint16_t mixer_load(AC97LinkState *s, uint32_t i)
{
    // Registers are kept as little-endian bytes whatever the host, so the array can migrate as a
    // raw buffer. Vendor word 0x8384 sits as 0x84 at 0x7C and 0x83 at 0x7D.
    return uint16_t(s->mixer_data[i] | (s->mixer_data[i + 1] << 8));
}

static void mixer_store(AC97LinkState *s, uint32_t i, uint16_t v)
{
    s->mixer_data[i] = uint8_t(v);
    s->mixer_data[i + 1] = uint8_t(v >> 8);
}

static void po_callback(void *opaque, int free);
static void po_restart(AC97LinkState *s);
static bool po_feed(AC97LinkState *s, int free);
static void pi_callback(void *opaque, int avail);
static void mc_callback(void *opaque, int avail);

// Opens or reopens one host voice at FREQ, passing the old voice in and keeping whatever pointer
// comes back. The format is fixed at stereo signed 16-bit little-endian, which the 4-byte frame
// arithmetic elsewhere relies on.
static void open_voice(AC97LinkState *s, int index, int freq)
{
    audsettings as = {.freq = freq, .nchannels = 2, .fmt = AUDIO_FORMAT_S16, .big_endian = false};
    // The guest can write 0 to an unlocked rate register; the voice is then closed rather than
    // opened at no rate.
    if (freq <= 0) {
        switch (index) {
        case PI_INDEX:
            audio_be_close_in(s->audio_be, s->voice_pi);
            s->voice_pi = nullptr;
            break;
        case PO_INDEX:
            audio_be_close_out(s->audio_be, s->voice_po);
            s->voice_po = nullptr;
            break;
        case MC_INDEX:
            audio_be_close_in(s->audio_be, s->voice_mc);
            s->voice_mc = nullptr;
            break;
        }
        return;
    }
    switch (index) {
    case PI_INDEX:
        s->voice_pi = audio_be_open_in(s->audio_be, s->voice_pi, "ac97.pi", s, pi_callback, &as);
        break;
    case PO_INDEX:
        s->voice_po = audio_be_open_out(s->audio_be, s->voice_po, "ac97.po", s, po_callback, &as);
        // Play time is computed from po_start_ns at the current rate, so a new rate needs a new
        // start. After one second at 48000 Hz po_bytes is 192000; at 24000 Hz the same start would
        // make only 96000 due, and playback would stall for a second.
        po_restart(s);
        break;
    case MC_INDEX:
        s->voice_mc = audio_be_open_in(s->audio_be, s->voice_mc, "ac97.mc", s, mc_callback, &as);
        break;
    }
}

static void set_voice_active(AC97LinkState *s, int index, bool on)
{
    switch (index) {
    case PI_INDEX:
        audio_be_set_active_in(s->audio_be, s->voice_pi, on);
        break;
    case PO_INDEX:
        audio_be_set_active_out(s->audio_be, s->voice_po, on);
        break;
    case MC_INDEX:
        audio_be_set_active_in(s->audio_be, s->voice_mc, on);
        break;
    }
}

// Reopens all three voices at the rates held in mixer_data, so those registers must be in place
// before the call: mixer_reset stores them first, and ac97_post_load runs on migrated ones.
static void reset_voices(AC97LinkState *s, const bool active[LAST_INDEX])
{
    open_voice(s, PI_INDEX, mixer_load(s, AC97_PCM_LR_ADC_RATE));
    set_voice_active(s, PI_INDEX, active[PI_INDEX]);
    open_voice(s, PO_INDEX, mixer_load(s, AC97_PCM_FRONT_RATE));
    set_voice_active(s, PO_INDEX, active[PO_INDEX]);
    open_voice(s, MC_INDEX, mixer_load(s, AC97_MIC_ADC_RATE));
    set_voice_active(s, MC_INDEX, active[MC_INDEX]);
}

// Level 0-255 from master attenuation M (0-63) and PCM attenuation P (0-31).
static uint8_t combined_level(unsigned m, unsigned p)
{
    // Each attenuation becomes a 0-255 level, and the two are multiplied. M = 0 and P = 8 give 255
    // * (255 - 65) / 255 = 190; M = 63 or P = 31 gives 0. The division truncates.
    return uint8_t(((255 - m * 255 / 63) * (255 - p * 255 / 31)) / 255);
}

// Must run after a change to either volume register, since the host voice has a single volume
// built from both. The mute bit of either one mutes the output. Channel 0 comes from the high
// byte, channel 1 from the low byte.
static void update_combined_volume_out(AC97LinkState *s)
{
    uint16_t master = mixer_load(s, AC97_MASTER_VOLUME);
    uint16_t pcm = mixer_load(s, AC97_PCM_OUT_VOLUME);
    Volume vol = {.mute = ((master | pcm) & 0x8000) != 0, .channels = 2};
    vol.vol[0] = combined_level((master >> 8) & 0x3F, (pcm >> 8) & 0x1F);
    vol.vol[1] = combined_level(master & 0x3F, pcm & 0x1F);
    audio_be_set_volume_out(s->audio_be, s->voice_po, &vol);
}

static void update_volume_in(AC97LinkState *s)
{
    uint16_t gain = mixer_load(s, AC97_RECORD_GAIN);
    Volume vol = {.mute = (gain & 0x8000) != 0, .channels = 2};
    // Multiplying by 17 spreads the 4-bit gain over the whole range: 0 stays 0, 8 becomes 136, 15
    // becomes 255.
    vol.vol[0] = uint8_t(((gain >> 8) & 0xF) * 17);
    vol.vol[1] = uint8_t((gain & 0xF) * 17);
    audio_be_set_volume_in(s->audio_be, s->voice_pi, &vol);
}

// Puts the codec registers at their defaults and brings the host side in line. The rates are
// stored before reset_voices reads them. All voices end up open but inactive; a write to a
// channel's control register activates its voice again.
static void mixer_reset(AC97LinkState *s)
{
    memset(s->mixer_data, 0, sizeof(s->mixer_data));
    mixer_store(s, AC97_VENDOR_ID1, 0x8384);
    mixer_store(s, AC97_VENDOR_ID2, 0x7600);
    mixer_store(s, AC97_POWERDOWN, 0x000F);
    for (uint32_t reg : {AC97_PCM_FRONT_RATE, AC97_PCM_SURROUND_RATE, AC97_PCM_LFE_RATE,
                         AC97_PCM_LR_ADC_RATE, AC97_MIC_ADC_RATE}) {
        mixer_store(s, reg, 48000);
    }
    mixer_store(s, AC97_EXT_AUDIO_ID, 0x0809);
    // This is EACS_VRA | EACS_VRM, so after a reset the guest may set the rates without enabling
    // them first.
    mixer_store(s, AC97_EXT_AUDIO_CTRL, 0x0009);
    mixer_store(s, AC97_MASTER_VOLUME, 0x8000);
    update_combined_volume_out(s);
    mixer_store(s, AC97_PCM_OUT_VOLUME, 0x8808);
    update_combined_volume_out(s);
    mixer_store(s, AC97_RECORD_GAIN, 0x8808);
    // The result update_volume_in would compute from the 0x8808 just stored: muted, with 8 * 17 =
    // 136 on both channels.
    Volume vol = {.mute = true, .channels = 2, .vol = {136, 136}};
    audio_be_set_volume_in(s->audio_be, s->voice_pi, &vol);
    const bool inactive[LAST_INDEX] = {false, false, false};
    reset_voices(s, inactive);
}

// Applies a 16-bit codec write: each case masks the value to the bits that register has, stores
// it, then passes the effect on to the host voice. A change to how a register is masked may also
// belong in ac97_post_load, which repeats the volume and record select masks.
static void nam_store(AC97LinkState *s, uint32_t addr, uint16_t val)
{
    switch (addr) {
    case AC97_RESET:
        mixer_reset(s);
        break;
    case AC97_MASTER_VOLUME:
        // Keeps the mute bit and two 6-bit attenuations, the ranges combined_level expects; 0xFFFF
        // is stored as 0xBF3F.
        mixer_store(s, addr, val & 0xBF3F);
        update_combined_volume_out(s);
        break;
    case AC97_PCM_OUT_VOLUME:
        // Here the attenuations have 5 bits each, so 0xFFFF is stored as 0x9F1F.
        mixer_store(s, addr, val & 0x9F1F);
        update_combined_volume_out(s);
        break;
    case AC97_RECORD_SELECT:
        mixer_store(s, addr, uint16_t((val & 7) | (((val >> 8) & 7) << 8)));
        break;
    case AC97_RECORD_GAIN:
        mixer_store(s, addr, val & 0x8F0F);
        update_volume_in(s);
        break;
    case AC97_POWERDOWN:
        // The low four bits are kept from the stored value and bit 15 is dropped. With 0x000F in
        // place after a reset, writing 0xFF00 leaves 0x7F0F.
        mixer_store(s, addr, uint16_t((mixer_load(s, addr) & 0xF) | (val & 0x7FF0)));
        break;
    case AC97_EXT_AUDIO_CTRL:
        // Without variable rate the two stereo streams run at 48000, so both the registers and the
        // open voices go back to it. Reopening the playback voice also restarts its play clock.
        if (!(val & EACS_VRA)) {
            mixer_store(s, AC97_PCM_FRONT_RATE, 48000);
            mixer_store(s, AC97_PCM_LR_ADC_RATE, 48000);
            open_voice(s, PI_INDEX, 48000);
            open_voice(s, PO_INDEX, 48000);
        }
        if (!(val & EACS_VRM)) {
            mixer_store(s, AC97_MIC_ADC_RATE, 48000);
            open_voice(s, MC_INDEX, 48000);
        }
        mixer_store(s, addr, val);
        break;
    case AC97_PCM_FRONT_RATE:
        // The bit is tested in the stored control register, so the guest has to enable variable
        // rate before it writes a rate; otherwise the write is lost and the old rate reads back.
        if (mixer_load(s, AC97_EXT_AUDIO_CTRL) & EACS_VRA) {
            mixer_store(s, addr, val);
            open_voice(s, PO_INDEX, val);
        }
        break;
    case AC97_PCM_LR_ADC_RATE:
        if (mixer_load(s, AC97_EXT_AUDIO_CTRL) & EACS_VRA) {
            mixer_store(s, addr, val);
            open_voice(s, PI_INDEX, val);
        }
        break;
    case AC97_MIC_ADC_RATE:
        if (mixer_load(s, AC97_EXT_AUDIO_CTRL) & EACS_VRM) {
            mixer_store(s, addr, val);
            open_voice(s, MC_INDEX, val);
        }
        break;
    default:
        // Read-only volumes and the vendor and capability registers keep
        // their values; the rest stores without effect.
        if ((addr >= 0x04 && addr <= 0x16) || addr == 0x1E || addr == 0x20 || addr == 0x22 ||
            addr == AC97_EXT_AUDIO_ID || addr == 0x6C || addr == 0x6E || addr == AC97_VENDOR_ID1 ||
            addr == AC97_VENDOR_ID2) {
            break;
        }
        mixer_store(s, addr, val);
        break;
    }
}

// Codec registers answer 16-bit reads only; other widths, and addresses past the register array,
// read as all ones.
static uint64_t nam_read(void *opaque, hwaddr addr, unsigned size)
{
    AC97LinkState *s = static_cast<AC97LinkState *>(opaque);
    // Done before the width check, so an access of an unsupported width still releases the
    // semaphore that nabm_read takes.
    if (addr / size <= 256) {
        s->cas = 0;
    }
    if (size != 2) {
        return size == 1 ? 0xFF : 0xFFFFFFFF;
    }
    if (addr >= sizeof(s->mixer_data)) {
        return 0xFFFF;
    }
    return mixer_load(s, uint32_t(addr));
}

static void nam_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    AC97LinkState *s = static_cast<AC97LinkState *>(opaque);
    if (addr / size <= 256) {
        s->cas = 0;
    }
    if (size != 2 || addr >= sizeof(s->mixer_data)) {
        return;
    }
    nam_store(s, uint32_t(addr), uint16_t(val));
}

// ---- Bus masters ------------------------------------------------------------------

static void dma_read(AC97LinkState *s, uint32_t addr, void *buf, size_t len)
{
    (void)address_space_read(pci_get_address_space(&s->dev), addr, MEMTXATTRS_UNSPECIFIED, buf,
                             len);
}

static void dma_write(AC97LinkState *s, uint32_t addr, const void *buf, size_t len)
{
    (void)address_space_write(pci_get_address_space(&s->dev), addr, MEMTXATTRS_UNSPECIFIED, buf,
                              len);
}

// Loads descriptor civ from the guest's list into bd and picb. Entries are 8 bytes, so with bdbar
// 0x1000 and civ 3 it reads at 0x1018. The guest may rewrite an entry until this point; later
// changes are not seen until the entry is fetched again.
static void fetch_bd(AC97LinkState *s, AC97BusMasterRegs *r)
{
    uint8_t b[8];
    dma_read(s, r->bdbar + 8 * r->civ, b, sizeof(b));
    // Assembled byte by byte so that the host's byte order does not matter. The top byte is
    // widened to uint32_t before its shift, because a set bit 7 would otherwise be shifted into
    // the sign bit of an int.
    uint32_t addr = uint32_t(b[0] | b[1] << 8 | b[2] << 16) | uint32_t(b[3]) << 24;
    uint32_t ctl = uint32_t(b[4] | b[5] << 8 | b[6] << 16) | uint32_t(b[7]) << 24;
    r->bd_valid = 1;
    r->bd.addr = addr & ~3u;
    r->bd.ctl_len = ctl;
    r->picb = uint16_t(ctl & 0xFFFF);
}

// Stores a new status and brings GLOB_STA and the interrupt line in line with it. R must point
// into bm_regs, as the channel is found by pointer difference. Code that sets or clears an
// interrupt bit has to come through here; changes to DCH or CELV alone do not touch the line and
// may be made directly.
static void update_sr(AC97LinkState *s, AC97BusMasterRegs *r, uint32_t new_sr)
{
    int index = int(r - s->bm_regs);
    uint32_t old = r->sr & SR_INT_MASK;
    uint32_t bits = new_sr & SR_INT_MASK;
    r->sr = uint16_t(new_sr);
    // Compared on interrupt bits only: a second completion while BCIS is still set changes nothing
    // and raises nothing new. po_pump's wait for an acknowledgement exists for this case.
    if (old == bits) {
        return;
    }
    if (!bits) {
        s->glob_sta &= ~glob_sta_intr[index];
        pci_set_irq(&s->dev, 0);
        return;
    }
    if (((bits & SR_LVBCI) && (r->cr & CR_LVBIE)) || ((bits & SR_BCIS) && (r->cr & CR_IOCE))) {
        s->glob_sta |= glob_sta_intr[index];
        pci_set_irq(&s->dev, 1);
    }
}

// Moves to the prefetched index and fetches that descriptor. With civ 5 and piv 6 the channel goes
// to 6 and 7; from 31 the list wraps to 0. After a channel reset both are 0, so the first start
// uses entry 0 and leaves piv at 1.
static void advance_bd(AC97LinkState *s, AC97BusMasterRegs *r)
{
    r->civ = r->piv;
    r->piv = (r->piv + 1) % 32;
    fetch_bd(s, r);
}

// Resets one channel, for the guest's RR bit as well as for a device reset. Passing SR_DCH alone
// to update_sr marks the channel halted and also withdraws an interrupt it had pending.
static void reset_bm_regs(AC97LinkState *s, AC97BusMasterRegs *r)
{
    r->bdbar = 0;
    r->civ = 0;
    r->lvi = 0;
    update_sr(s, r, SR_DCH);
    r->picb = 0;
    r->piv = 0;
    r->cr = r->cr & CR_DONT_CLEAR_MASK;
    r->bd_valid = 0;
    set_voice_active(s, int(r - s->bm_regs), false);
    memset(s->silence, 0, sizeof(s->silence));
    if (r == &s->bm_regs[PO_INDEX]) {
        // Emptied before po_restart, which would otherwise push the old samples to the host voice,
        // since a stopped channel flushes its FIFO there.
        s->po_fifo_head = s->po_fifo_len = 0;
        po_restart(s);
    }
}

// Serves channel registers below 0x2C and the global ones from there on. The switch key joins the
// offset within the channel and the access width: a 2-byte read at 0x16 is channel 1, key 0x6 | (2
// << 4), its status. Combinations not listed read as all ones.
static uint64_t nabm_read(void *opaque, hwaddr addr, unsigned size)
{
    AC97LinkState *s = static_cast<AC97LinkState *>(opaque);
    uint32_t index = uint32_t(addr) >> 4;
    if (addr >= 0x2C || index >= LAST_INDEX) {
        if (addr == 0x2C && size == 4) {
            return s->glob_cnt;
        }
        if (addr == 0x30 && size == 4) {
            return s->glob_sta | GS_S0CR;
        }
        if (addr == 0x34 && size == 1) {
            uint32_t v = s->cas;
            s->cas = 1;
            return v;
        }
        return size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF;
    }
    AC97BusMasterRegs *r = &s->bm_regs[index];
    switch ((addr & 0xF) | (size << 4)) {
    case 0x0 | (4 << 4):
        return r->bdbar;
    case 0x4 | (1 << 4):
        return r->civ;
    case 0x4 | (4 << 4):
        // One 32-bit read returns three registers: civ 3, lvi 5 and sr 1 come back as 0x00010503.
        return r->civ | (r->lvi << 8) | (uint32_t(r->sr) << 16);
    case 0x5 | (1 << 4):
        return r->lvi;
    case 0x6 | (1 << 4):
        return r->sr & 0xFF;
    case 0x6 | (2 << 4):
        return r->sr;
    case 0x8 | (2 << 4):
        return r->picb;
    case 0x8 | (4 << 4):
        return r->picb | (r->piv << 16) | (uint32_t(r->cr) << 24);
    case 0xA | (1 << 4):
        return r->piv;
    case 0xB | (1 << 4):
        return r->cr;
    default:
        return size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF;
    }
}

static void nabm_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    AC97LinkState *s = static_cast<AC97LinkState *>(opaque);
    uint32_t index = uint32_t(addr) >> 4;
    if (addr >= 0x2C || index >= LAST_INDEX) {
        if (addr == 0x2C && size == 4) {
            if (!(val & (GC_WR | GC_CR))) {
                s->glob_cnt = uint32_t(val) & GC_VALID_MASK;
            }
        } else if (addr == 0x30 && size == 4) {
            // Written ones clear these bits. The channel interrupt bits are not in the mask; they
            // fall only when update_sr sees the channel's own status cleared.
            s->glob_sta &= ~(uint32_t(val) & GS_WCLEAR_MASK);
            s->glob_sta |= uint32_t(val) & GS_STICKY_MASK;
        }
        return;
    }
    AC97BusMasterRegs *r = &s->bm_regs[index];
    switch ((addr & 0xF) | (size << 4)) {
    case 0x0 | (4 << 4):
        r->bdbar = uint32_t(val) & ~3u;
        break;
    case 0x5 | (1 << 4):
        // A channel that ran out of buffers still has its run bit set, and a new last valid index
        // sets it going again. Halted at civ = lvi = 3, a write of 5 continues with entry 4, not
        // with 3 again. The halt left the voice active, so it need not be switched on here.
        if ((r->cr & CR_RPBM) && (r->sr & SR_DCH)) {
            r->sr &= ~(SR_DCH | SR_CELV);
            advance_bd(s, r);
            if (index == PO_INDEX) {
                po_restart(s);
            }
        }
        r->lvi = uint8_t(val) % 32;
        break;
    case 0x6 | (1 << 4):
    case 0x6 | (2 << 4):
        r->sr |= uint16_t(val) & ~(SR_RO_MASK | SR_WCLEAR_MASK) & 0xFFE0;
        // Written ones clear: with status 0x0C, writing 0x08 leaves 0x04. Going through update_sr
        // lowers the line once no interrupt bit remains.
        update_sr(s, r, r->sr & ~(uint32_t(val) & SR_WCLEAR_MASK));
        // The wait ends only when every interrupt bit is clear, the same condition po_pump tests.
        // Setting the timer to the current time lets the next completion happen in po_timer_cb
        // rather than inside this register write.
        if (index == PO_INDEX && s->po_wait_ack && !(r->sr & SR_INT_MASK) && s->po_timer) {
            // Acknowledged: the next completion may come when it is due.
            timer_mod(s->po_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
        }
        break;
    case 0xB | (1 << 4):
        // Reset wins: the other bits of the same write are not stored, and the enables that
        // survive are those set earlier.
        if (val & CR_RR) {
            reset_bm_regs(s, r);
            break;
        }
        r->cr = uint8_t(val) & CR_VALID_MASK;
        if (r->cr & CR_RPBM) {
            advance_bd(s, r);
            r->sr &= ~SR_DCH;
            set_voice_active(s, int(index), true);
        } else {
            set_voice_active(s, int(index), false);
            // Pausing marks the channel halted but keeps civ, piv and picb readable. The run bit
            // is off as well, which tells a pause from running out of buffers.
            r->sr |= SR_DCH;
        }
        // Comes last because po_restart asks po_running, which needs both the new cr and the new
        // sr.
        if (index == PO_INDEX) {
            po_restart(s);
        }
        break;
    default:
        break;
    }
}

// ---- Transfers --------------------------------------------------------------------

static int read_audio(AC97LinkState *s, AC97BusMasterRegs *r, int max_bytes, bool *stop)
{
    uint8_t tmpbuf[chunk_bytes];
    uint32_t addr = r->bd.addr;
    // picb counts 2-byte samples: with 100 left and room for 512 bytes, 200 bytes are copied.
    int to_copy = MIN(int(r->picb) * 2, max_bytes);
    int nread = 0;
    SWVoiceIn *voice = (r - s->bm_regs) == MC_INDEX ? s->voice_mc : s->voice_pi;
    if (!to_copy) {
        *stop = true;
        return 0;
    }
    while (to_copy) {
        int chunk = MIN(to_copy, chunk_bytes);
        int acquired = int(audio_be_read(s->audio_be, voice, tmpbuf, chunk));
        if (!acquired) {
            *stop = true;
            break;
        }
        // Stores just what the voice delivered, which may be less than the chunk asked for; the
        // loop then asks for the rest until the voice has nothing more.
        dma_write(s, addr, tmpbuf, acquired);
        to_copy -= acquired;
        addr += acquired;
        nread += acquired;
    }
    // Saved so that the next callback carries on in the middle of the buffer.
    r->bd.addr = addr;
    return nread;
}

// Feeds the host voice up to ELAPSED bytes of fill while playback is halted on its last buffer.
// The fill block is built once per halt and then reused: copies of the last frame if the final
// descriptor had BD_BUP set, zeros otherwise.
static void write_bup(AC97LinkState *s, int elapsed)
{
    if (!(s->bup_flag & BUP_SET)) {
        if (s->bup_flag & BUP_LAST) {
            for (int i = 0; i < silence_bytes / 4; i++) {
                memcpy(s->silence + 4 * i, &s->last_samp, 4);
            }
        } else {
            memset(s->silence, 0, sizeof(s->silence));
        }
        s->bup_flag |= BUP_SET;
    }
    // Sent in blocks: 300 bytes go out as 128, 128 and 44. A voice that takes nothing ends the
    // fill at once, so a full voice cannot keep this loop spinning.
    while (elapsed > 0) {
        int temp = MIN(elapsed, silence_bytes);
        while (temp) {
            int copied = int(audio_be_write(s->audio_be, s->voice_po, s->silence, temp));
            if (!copied) {
                return;
            }
            temp -= copied;
            elapsed -= copied;
        }
    }
}

// Moves up to ELAPSED captured bytes into guest buffers, crossing from one descriptor to the next
// as they fill. Used for PCM in and microphone only; playback goes through po_pump, which follows
// the virtual clock instead of the host voice.
static void transfer_audio(AC97LinkState *s, int index, int elapsed)
{
    AC97BusMasterRegs *r = &s->bm_regs[index];
    if (r->sr & SR_DCH) {
        return;
    }
    bool stop = false;
    // Continues only while a whole 16-bit sample is left and the voice still delivers; read_audio
    // sets stop when it does not.
    while (elapsed >> 1 && !stop) {
        if (!r->bd_valid) {
            fetch_bd(s, r);
        }
        // An empty descriptor: the last valid one halts the channel without an interrupt, any
        // other is skipped and the transfer resumes at the next callback.
        if (!r->picb) {
            if (r->civ == r->lvi) {
                r->sr |= SR_DCH;
                s->bup_flag = 0;
                break;
            }
            r->sr &= ~SR_CELV;
            advance_bd(s, r);
            return;
        }
        int moved = read_audio(s, r, elapsed, &stop);
        elapsed -= moved;
        r->picb = uint16_t(r->picb - moved / 2);
        if (!r->picb) {
            uint32_t new_sr = r->sr & ~SR_CELV;
            if (r->bd.ctl_len & BD_IOC) {
                new_sr |= SR_BCIS;
            }
            if (r->civ == r->lvi) {
                new_sr |= SR_LVBCI | SR_DCH | SR_CELV;
                stop = true;
                s->bup_flag = (r->bd.ctl_len & BD_BUP) ? BUP_LAST : 0;
            } else {
                // The channel moves on before update_sr raises the interrupt, so the guest's
                // handler already finds civ at the next buffer.
                advance_bd(s, r);
            }
            update_sr(s, r, new_sr);
        }
    }
}

static void pi_callback(void *opaque, int avail)
{
    transfer_audio(static_cast<AC97LinkState *>(opaque), PI_INDEX, avail);
}

static void mc_callback(void *opaque, int avail)
{
    transfer_audio(static_cast<AC97LinkState *>(opaque), MC_INDEX, avail);
}

// ---- Playback on the virtual clock -------------------------------------------------

static uint32_t po_rate(AC97LinkState *s)
{
    uint32_t rate = mixer_load(s, AC97_PCM_FRONT_RATE);
    // A rate of 0 closes the voice, but the play clock goes on at 48000: it still needs a divisor,
    // and the guest still expects its buffers to complete.
    return rate ? rate : 48000;
}

// Both bits count: after the last valid buffer RPBM stays set while DCH says halted, and a channel
// in that state must not advance.
static bool po_running(AC97LinkState *s)
{
    AC97BusMasterRegs *r = &s->bm_regs[PO_INDEX];
    return (r->cr & CR_RPBM) && !(r->sr & SR_DCH);
}

// The virtual time at which the first BYTES of the run have played.
static int64_t po_time_of(AC97LinkState *s, uint64_t bytes)
{
    // Rounded up so that the timer does not fire just short of a frame. At 48000 Hz, 4096 bytes
    // take 21333333.3 ns; at 21333334 po_pump counts 1024 frames, while one nanosecond earlier it
    // would count 1023 and leave the buffer unfinished.
    uint64_t per = uint64_t(po_rate(s)) * 4; // stereo 16-bit frames
    return s->po_start_ns + int64_t((uint64_t(bytes) * NANOSECONDS_PER_SECOND + per - 1) / per);
}

// Appends played samples for the host voice; what does not fit is lost,
// as it would be on a card whose output nobody listens to.
static void po_fifo_put(AC97LinkState *s, const uint8_t *buf, uint32_t len)
{
    while (len && s->po_fifo_len < po_fifo_bytes) {
        // A write that crosses the end of the array takes two passes. With head 30000 and 2000
        // bytes held, the tail is 32000; 1000 new bytes go in as 768 there and 232 at offset 0.
        uint32_t tail = (s->po_fifo_head + s->po_fifo_len) % po_fifo_bytes;
        uint32_t n = MIN(len, MIN(po_fifo_bytes - tail, po_fifo_bytes - s->po_fifo_len));
        memcpy(s->po_fifo + tail, buf, n);
        s->po_fifo_len += n;
        buf += n;
        len -= n;
    }
}

// Moves the bus master forward to NOW: the samples that have played go to
// the FIFO, and a buffer whose last sample has played completes. It stops
// after a completion that interrupts, so the guest sees each one.
static void po_pump(AC97LinkState *s, int64_t now)
{
    AC97BusMasterRegs *r = &s->bm_regs[PO_INDEX];
    uint8_t tmpbuf[chunk_bytes];
    // Empty buffers take no time; a list of them ends at the last valid.
    for (int empty = 0; po_running(s) && empty <= 32;) {
        if (s->po_wait_ack) {
            // Only the completion is held back, not the clock: po_start_ns stays, so samples that
            // fall due during the wait are taken in one go afterwards and the stream does not
            // drift. The deadline covers guests that never acknowledge.
            if ((r->sr & SR_INT_MASK) && now < s->po_ack_deadline) {
                break;
            }
            s->po_wait_ack = false;
        }
        if (!r->bd_valid) {
            fetch_bd(s, r);
        }
        if (!r->picb) {
            if (r->civ == r->lvi) {
                r->sr |= SR_DCH;
                s->bup_flag = 0;
                break;
            }
            r->sr &= ~SR_CELV;
            advance_bd(s, r);
            empty++;
            continue;
        }
        // Bytes that should have played since the start, in whole frames: 10 ms at 44100 Hz is 441
        // frames, or 1764 bytes. The MAX keeps a time before the start from turning into a huge
        // unsigned number.
        uint64_t due = muldiv64(uint64_t(MAX(now - s->po_start_ns, int64_t{0})), po_rate(s),
                                NANOSECONDS_PER_SECOND) *
                       4;
        if (due <= s->po_bytes) {
            break;
        }
        // The smallest of what is left in the buffer, what is due and what tmpbuf holds. Longer
        // stretches simply take more turns of the loop.
        uint32_t n =
            uint32_t(MIN(uint64_t(r->picb) * 2, MIN(due - s->po_bytes, uint64_t(chunk_bytes))));
        n &= ~1u;
        dma_read(s, r->bd.addr, tmpbuf, n);
        po_fifo_put(s, tmpbuf, n);
        // A piece of a single 2-byte sample leaves the earlier frame in place, as there is no full
        // frame to take from it.
        if (n >= 4) {
            memcpy(&s->last_samp, tmpbuf + n - 4, 4);
        }
        r->bd.addr += n;
        r->picb = uint16_t(r->picb - n / 2);
        s->po_bytes += n;
        if (r->picb) {
            continue;
        }
        uint32_t new_sr = r->sr & ~SR_CELV;
        if (r->bd.ctl_len & BD_IOC) {
            new_sr |= SR_BCIS;
        }
        bool last = r->civ == r->lvi;
        // Running out of buffers halts the channel but leaves RPBM set. That pair is what
        // po_callback takes as the sign to play the underrun fill, and what lets a later LVI write
        // resume.
        if (last) {
            new_sr |= SR_LVBCI | SR_DCH | SR_CELV;
            s->bup_flag = (r->bd.ctl_len & BD_BUP) ? BUP_LAST : 0;
        } else {
            advance_bd(s, r);
        }
        // The same condition under which update_sr raises the line; the two must change together,
        // or the pump would wait for an acknowledgement of an interrupt that was not sent, or run
        // past one that was.
        bool interrupts = (((new_sr & SR_LVBCI) && (r->cr & CR_LVBIE)) ||
                           ((new_sr & SR_BCIS) && (r->cr & CR_IOCE)));
        update_sr(s, r, new_sr);
        // No wait is set up here, since a halted channel has no next buffer to complete.
        if (last) {
            break;
        }
        if (interrupts) {
            s->po_wait_ack = true;
            s->po_ack_deadline = now + po_ack_wait_ns;
            break;
        }
    }
}

// Re-arms the timer for the moment the current buffer's last sample plays.
static void po_schedule(AC97LinkState *s)
{
    AC97BusMasterRegs *r = &s->bm_regs[PO_INDEX];
    if (!s->po_timer) {
        return;
    }
    if (!po_running(s)) {
        timer_del(s->po_timer);
        return;
    }
    // With 1024 samples left the end is 2048 bytes on, about 10.7 ms at 48000 Hz. Without a valid
    // descriptor the end is what has already played, so the timer fires at once and po_pump does
    // the fetch.
    uint64_t end = s->po_bytes + (r->bd_valid ? uint64_t(r->picb) * 2 : 0);
    int64_t when = po_time_of(s, end);
    if (s->po_wait_ack) {
        // Woken early by the acknowledgement (see the status write).
        when = MAX(when, s->po_ack_deadline);
    }
    timer_mod(s->po_timer, when);
}

// Starts counting play time from now (the bus master started, resumed, or
// its rate changed).
static void po_restart(AC97LinkState *s)
{
    // Without a timer there is no clock to restart; this is the state after ac97_exit.
    if (!s->po_timer) {
        return;
    }
    if (!po_running(s)) {
        po_feed(s, INT_MAX); // stopped: the played samples need no cushion
    }
    // Start time and byte count are set together, as one only has meaning relative to the other.
    // po_schedule comes last because it works from both and from po_wait_ack.
    s->po_start_ns = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    s->po_bytes = 0;
    s->po_wait_ack = false;
    s->po_primed = false;
    po_schedule(s);
}

// Keeps buffers completing on time even if the host voice never calls back: samples then fill the
// FIFO and the surplus is dropped, while the guest's interrupts go on.
static void po_timer_cb(void *opaque)
{
    AC97LinkState *s = static_cast<AC97LinkState *>(opaque);
    po_pump(s, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    po_schedule(s);
    if (!po_running(s)) {
        po_feed(s, INT_MAX); // the last played samples need no cushion
    }
}

// Gives the host voice up to FREE bytes of what has played; false when it
// took less than it was offered.
static bool po_feed(AC97LinkState *s, int free)
{
    // A FIFO that wraps is offered in two pieces, since each write needs contiguous bytes. A
    // partial write is followed by another attempt, and only a write that takes nothing counts as
    // refusal. An empty FIFO is a success, so the caller may go on to the fill.
    while (free > 0 && s->po_fifo_len) {
        uint32_t n = MIN(uint32_t(free), MIN(s->po_fifo_len, po_fifo_bytes - s->po_fifo_head));
        int copied = int(audio_be_write(s->audio_be, s->voice_po, s->po_fifo + s->po_fifo_head, n));
        if (copied <= 0) {
            return false;
        }
        s->po_fifo_head = (s->po_fifo_head + uint32_t(copied)) % po_fifo_bytes;
        s->po_fifo_len -= uint32_t(copied);
        free -= copied;
    }
    return true;
}

// The host voice takes up to FREE bytes: what has played, then (with the
// bus master halted on its last buffer) the buffer-underrun policy's fill.
static void po_callback(void *opaque, int free)
{
    AC97LinkState *s = static_cast<AC97LinkState *>(opaque);
    AC97BusMasterRegs *r = &s->bm_regs[PO_INDEX];
    // Pumped first, so that samples played since the last timer tick can be handed over in this
    // same call.
    po_pump(s, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    po_schedule(s);
    // The threshold is 8192 bytes, about 43 ms at 48000 Hz. A halted or stopped channel adds no
    // more samples, so waiting for the threshold would strand the rest.
    if (s->po_fifo_len >= po_fifo_prime || !po_running(s)) {
        s->po_primed = true;
    }
    if (!s->po_primed) {
        return;
    }
    // Only po_feed runs between the two readings and it only removes bytes, so the difference is
    // exactly what the voice took.
    uint32_t before = s->po_fifo_len;
    if (!po_feed(s, free)) {
        return;
    }
    free -= int(before - s->po_fifo_len);
    if (free > 0 && !s->po_fifo_len) {
        // Fill is for a channel that ran out of buffers. One the guest has stopped has RPBM clear
        // and gets none.
        if ((r->sr & SR_DCH) && (r->cr & CR_RPBM)) {
            write_bup(s, free);
        } else if (po_running(s)) {
            s->po_primed = false; // ran dry: build the cushion again
        }
    }
}

// ---- The device -------------------------------------------------------------------

static const MemoryRegionOps ac97_io_nam_ops = {
    .read = nam_read,
    .write = nam_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

static const MemoryRegionOps ac97_io_nabm_ops = {
    .read = nabm_read,
    .write = nabm_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// Channels are halted before the unnumbered mixer step reopens the voices, so reopening playback
// finds nothing running and leaves its timer off. Called at realize as well as on a device reset.
static void ac97_on_reset(DeviceState *dev)
{
    AC97LinkState *s = AC97(dev);
    for (AC97BusMasterRegs &r : s->bm_regs) {
        reset_bm_regs(s, &r);
    }
    // glob_cnt, glob_sta and cas survive a reset.
    mixer_reset(s);
}

static void ac97_realize(PCIDevice *dev, Error **errp)
{
    AC97LinkState *s = AC97(dev);
    // Comes before anything is allocated or registered, so a failure has nothing to undo.
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    uint8_t *c = dev->config;
    // PCI status 0x0280, low byte first: fast back-to-back capable, medium DEVSEL timing.
    c[PCI_STATUS] = 0x80;
    c[PCI_STATUS + 1] = 0x02;
    c[PCI_CLASS_PROG] = 0x00;
    c[PCI_INTERRUPT_LINE] = 0x00;
    // Pin 1 is INTA#, the line pci_set_irq drives.
    c[PCI_INTERRUPT_PIN] = 0x01;
    // The region is larger than the 256 bytes of codec registers, so nam_read and nam_write have
    // to check the address against mixer_data themselves.
    memory_region_init_io(&s->io_nam, OBJECT(s), &ac97_io_nam_ops, s, "ac97-nam", 1024);
    memory_region_init_io(&s->io_nabm, OBJECT(s), &ac97_io_nabm_ops, s, "ac97-nabm", 256);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io_nam);
    pci_register_bar(dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io_nabm);
    // Created before the reset below, which already opens the voices and passes through
    // po_restart.
    s->po_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, po_timer_cb, s);
    ac97_on_reset(DEVICE(s));
}

static void ac97_exit(PCIDevice *dev)
{
    AC97LinkState *s = AC97(dev);
    // Voices are closed before the timer is freed, and the pointers are cleared so that later
    // calls to po_schedule or po_restart return early.
    audio_be_close_in(s->audio_be, s->voice_pi);
    audio_be_close_out(s->audio_be, s->voice_po);
    audio_be_close_in(s->audio_be, s->voice_mc);
    s->voice_pi = nullptr;
    s->voice_po = nullptr;
    s->voice_mc = nullptr;
    timer_free(s->po_timer);
    s->po_timer = nullptr;
}

// Rebuilds from the migrated registers what the stream does not carry: host volumes, voices, the
// FIFO and the play clock. The masks are applied again so that incoming values obey the same
// limits as guest writes.
static int ac97_post_load(void *opaque, int)
{
    AC97LinkState *s = static_cast<AC97LinkState *>(opaque);
    uint16_t sel = mixer_load(s, AC97_RECORD_SELECT);
    mixer_store(s, AC97_RECORD_SELECT, sel & 0x0707);
    mixer_store(s, AC97_MASTER_VOLUME, mixer_load(s, AC97_MASTER_VOLUME) & 0xBF3F);
    update_combined_volume_out(s);
    mixer_store(s, AC97_PCM_OUT_VOLUME, mixer_load(s, AC97_PCM_OUT_VOLUME) & 0x9F1F);
    update_combined_volume_out(s);
    mixer_store(s, AC97_RECORD_GAIN, mixer_load(s, AC97_RECORD_GAIN) & 0x8F0F);
    update_volume_in(s);
    bool active[LAST_INDEX];
    for (int i = 0; i < LAST_INDEX; i++) {
        // Taken from the run bit alone, so a channel halted on its last buffer gets an active
        // voice too and can play its underrun fill.
        active[i] = s->bm_regs[i].cr & CR_RPBM;
    }
    // Cleared before reset_voices, which goes through po_restart and could otherwise play samples
    // left from before the load. The clock starts afresh there, and the migrated picb and bd.addr
    // let the buffer continue where it stood.
    s->po_fifo_head = s->po_fifo_len = 0;
    reset_voices(s, active);
    s->bup_flag = 0;
    s->last_samp = 0;
    return 0;
}

// Version 2 streams carry three extra bytes at the end, which have to be read past; version 3
// dropped them.
static bool is_version_2(void *, int version_id)
{
    return version_id == 2;
}

// Order and widths define the migration stream, so a change here needs a version step. bd is
// included because its address moves with the transfer and could not be had back by fetching the
// descriptor again.
static const VMStateField vmstate_ac97_bm_regs_fields[] = {
    VMSTATE_UINT32(bdbar, AC97BusMasterRegs),
    VMSTATE_UINT8(civ, AC97BusMasterRegs),
    VMSTATE_UINT8(lvi, AC97BusMasterRegs),
    VMSTATE_UINT16(sr, AC97BusMasterRegs),
    VMSTATE_UINT16(picb, AC97BusMasterRegs),
    VMSTATE_UINT8(piv, AC97BusMasterRegs),
    VMSTATE_UINT8(cr, AC97BusMasterRegs),
    VMSTATE_UINT32(bd_valid, AC97BusMasterRegs),
    VMSTATE_UINT32(bd.addr, AC97BusMasterRegs),
    VMSTATE_UINT32(bd.ctl_len, AC97BusMasterRegs),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_ac97_bm_regs = {
    .name = "ac97_bm_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ac97_bm_regs_fields,
};

// The playback clock and FIFO fields are left out on purpose of the format: they depend on the
// local clock and voice, and ac97_post_load sets them up again.
static const VMStateField vmstate_ac97_fields[] = {
    VMSTATE_PCI_DEVICE(dev, AC97LinkState),
    VMSTATE_UINT32(glob_cnt, AC97LinkState),
    VMSTATE_UINT32(glob_sta, AC97LinkState),
    VMSTATE_UINT32(cas, AC97LinkState),
    VMStateField{.name = "bm_regs",
                 .offset = offsetof(AC97LinkState, bm_regs),
                 .size = sizeof(AC97BusMasterRegs),
                 .num = LAST_INDEX,
                 .flags = VMS_STRUCT | VMS_ARRAY,
                 .vmsd = &vmstate_ac97_bm_regs},
    VMStateField{.name = "mixer_data",
                 .offset = offsetof(AC97LinkState, mixer_data),
                 .size = sizeof(AC97LinkState::mixer_data),
                 .info = &vmstate_info_buffer,
                 .flags = VMS_BUFFER},
    VMStateField{.name = "unused",
                 .size = 3,
                 .info = &vmstate_info_unused_buffer,
                 .flags = VMS_BUFFER,
                 .field_exists = is_version_2},
    VMSTATE_END_OF_LIST(),
};

// Writes version 3 and still accepts 2, with is_version_2 covering the difference.
static const VMStateDescription vmstate_ac97 = {
    .name = "ac97",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = ac97_post_load,
    .fields = vmstate_ac97_fields,
};

// Fills in audio_be, which ac97_realize then checks before using it.
static const Property ac97_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", AC97LinkState, audio_be),
};

static void ac97_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = ac97_realize;
    k->exit = ac97_exit;
    // PCI identity the guest's driver matches on: vendor 0x8086 is Intel, and class 0x0401 is a
    // multimedia audio device.
    k->vendor_id = 0x8086;
    k->device_id = 0x2415;
    k->revision = 0x01;
    k->class_id = 0x0401;
    set_bit(DEVICE_CATEGORY_SOUND, dc->categories);
    dc->desc = "Intel 82801AA AC97 Audio";
    dc->vmsd = &vmstate_ac97;
    device_class_set_props(dc, ac97_properties);
    device_class_set_legacy_reset(dc, ac97_on_reset);
}

static void ac97_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo info = {
        .name = TYPE_AC97,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(AC97LinkState),
        .class_init = ac97_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
    audio_register_model("ac97", "Intel 82801AA AC97 Audio", TYPE_AC97);
}
type_init(ac97_register_types)
