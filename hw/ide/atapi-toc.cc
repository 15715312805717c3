// What a CD holds, as the guest asks for it: the table of contents, the
// Q sub-channel position, track and disc information and sector headers,
// for a plain image (one data track) and for a CUE sheet's real tracks.
#include "util/osdep.h"
#include "hw/ide/atapi.h"

void cd_lba_to_msf(uint8_t *buf, int64_t lba, bool clamp)
{
    int64_t f = lba + 150;
    if (f < 0) {
        f = 0;
    }
    int64_t m = f / (75 * 60);
    buf[0] = (clamp && f > CD_MSF_MAX_FRAMES) ? 0xff : (uint8_t)m;
    buf[1] = (uint8_t)((f / 75) % 60);
    buf[2] = (uint8_t)(f % 75);
}

namespace
{
// A 4-byte address field: LBA, or 0 and the MSF.
uint8_t *put_addr(uint8_t *q, int64_t lba, int msf, bool clamp)
{
    if (msf) {
        q[0] = 0;
        cd_lba_to_msf(q + 1, lba, clamp);
    } else {
        cd_stl_be(q, (uint32_t)lba);
    }
    return q + 4;
}

uint8_t cue_disc_type(const CdromCueImage *img)
{
    switch (img->tracks[0].mode) {
    case CDROM_TRACK_CDI_2336:
    case CDROM_TRACK_CDI_2352:
        return 0x10;
    case CDROM_TRACK_MODE2_2048:
    case CDROM_TRACK_MODE2_2324:
    case CDROM_TRACK_MODE2_2336:
    case CDROM_TRACK_MODE2_2352:
        return 0x20;
    default:
        return 0x00;
    }
}

uint32_t track_size(const CdromCueImage *img, int i)
{
    uint32_t next = i + 1 < img->nb_tracks ? img->tracks[i + 1].index1_lba : img->total_sectors;
    return next - img->tracks[i].index1_lba;
}
} // namespace

int cdrom_read_toc(int nb_sectors, uint8_t *buf, int msf, int start_track)
{
    if (start_track > 1 && start_track != 0xaa) {
        return -1;
    }
    uint8_t *q = buf + 2;
    *q++ = 1; // first track
    *q++ = 1; // last track
    if (start_track <= 1) {
        *q++ = 0;
        *q++ = 0x14; // ADR, control
        *q++ = 1;    // track number
        *q++ = 0;
        q = put_addr(q, 0, msf, false);
    }
    *q++ = 0;
    *q++ = 0x16;
    *q++ = 0xaa; // lead-out
    *q++ = 0;
    q = put_addr(q, nb_sectors, msf, false);
    int len = (int)(q - buf);
    cd_stw_be(buf, (uint16_t)(len - 2));
    return len;
}

int cdrom_read_toc_raw(int nb_sectors, uint8_t *buf, int msf)
{
    static const uint8_t head[] = {0x00, 0x2e, 0x01, 0x01};
    memset(buf, 0, 48);
    memcpy(buf, head, 4);
    uint8_t *q = buf + 4;
    for (uint8_t point : {0xa0, 0xa1, 0xa2, 0x01}) {
        q[0] = 1;    // session
        q[1] = 0x14; // ADR, control
        q[3] = point;
        q += 11;
    }
    buf[4 + 8] = 1;  // A0: first track 1
    buf[15 + 8] = 1; // A1: last track 1
    if (msf) {
        buf[26 + 7] = 0;
        cd_lba_to_msf(buf + 26 + 8, nb_sectors, false);
        buf[37 + 9] = 2; // track 1 at 00:02:00
    } else {
        cd_stl_be(buf + 33, (uint32_t)nb_sectors);
    }
    return 48;
}

int cdrom_cue_read_toc(const CdromCueImage *img, uint8_t *buf, int msf, int start_track)
{
    if (!img || img->nb_tracks <= 0) {
        return -1;
    }
    const CdromCueTrack *first = &img->tracks[0];
    const CdromCueTrack *last = &img->tracks[img->nb_tracks - 1];
    if (start_track > last->number && start_track != 0xaa) {
        return -1;
    }
    uint8_t *q = buf + 2;
    *q++ = first->number;
    *q++ = last->number;
    if (start_track != 0xaa) {
        for (int i = 0; i < img->nb_tracks; i++) {
            const CdromCueTrack *t = &img->tracks[i];
            if (t->number < start_track) {
                continue;
            }
            *q++ = 0;
            *q++ = t->control;
            *q++ = t->number;
            *q++ = 0;
            q = put_addr(q, t->index1_lba, msf, true);
        }
    }
    *q++ = 0;
    *q++ = last->control;
    *q++ = 0xaa;
    *q++ = 0;
    q = put_addr(q, img->total_sectors, msf, true);
    int len = (int)(q - buf);
    cd_stw_be(buf, (uint16_t)(len - 2));
    return len;
}

int cdrom_cue_read_toc_session(const CdromCueImage *img, uint8_t *buf, int msf)
{
    if (!img || img->nb_tracks <= 0) {
        return -1;
    }
    const CdromCueTrack *t = &img->tracks[0];
    memset(buf, 0, 12);
    buf[1] = 0x0a;
    buf[2] = 1;
    buf[3] = 1;
    buf[5] = t->control;
    buf[6] = t->number;
    put_addr(buf + 8, t->index1_lba, msf, true);
    return 12;
}

int cdrom_cue_read_toc_raw(const CdromCueImage *img, uint8_t *buf, int, int session_num)
{
    if (!img || img->nb_tracks <= 0 || session_num > 1) {
        return -1;
    }
    const CdromCueTrack *first = &img->tracks[0];
    const CdromCueTrack *last = &img->tracks[img->nb_tracks - 1];
    int len = 4 + 11 * (3 + img->nb_tracks);
    memset(buf, 0, (size_t)len);
    buf[2] = 1;
    buf[3] = 1;
    uint8_t *q = buf + 4;
    auto desc = [&q](uint8_t control, uint8_t point) {
        q[0] = 1;
        q[1] = control;
        q[3] = point;
        uint8_t *p = q + 8;
        q += 11;
        return p;
    };
    uint8_t *p = desc(first->control, 0xa0);
    p[0] = first->number;
    p[1] = cue_disc_type(img);
    p = desc(last->control, 0xa1);
    p[0] = last->number;
    p = desc(last->control, 0xa2);
    cd_lba_to_msf(p, img->total_sectors, true);
    for (int i = 0; i < img->nb_tracks; i++) {
        const CdromCueTrack *t = &img->tracks[i];
        p = desc(t->control, t->number);
        cd_lba_to_msf(p, t->index1_lba, true);
    }
    cd_stw_be(buf, (uint16_t)(len - 2));
    return len;
}

int cdrom_cue_read_track_info(const CdromCueImage *img, uint8_t addr_type, uint32_t addr,
                              uint8_t *buf)
{
    if (!img || img->nb_tracks <= 0) {
        return -1;
    }
    int idx = -1;
    switch (addr_type) {
    case 0:
        for (int i = 0; i < img->nb_tracks; i++) {
            if (img->tracks[i].start_lba <= addr && addr < img->tracks[i].end_lba) {
                idx = i;
                break;
            }
        }
        break;
    case 1:
        for (int i = 0; i < img->nb_tracks; i++) {
            if (img->tracks[i].number == addr) {
                idx = i;
                break;
            }
        }
        break;
    case 2:
        if (addr == 1) {
            idx = 0;
        }
        break;
    default:
        break;
    }
    if (idx < 0) {
        return -1;
    }
    const CdromCueTrack *t = &img->tracks[idx];
    memset(buf, 0, 36);
    buf[1] = 0x22;
    buf[2] = t->number;
    buf[3] = 1;
    buf[5] = t->control & 0x0f;
    buf[6] = cdrom_cue_track_data_mode(t->mode);
    cd_stl_be(buf + 8, t->index1_lba);
    cd_stl_be(buf + 24, track_size(img, idx));
    return 36;
}

int cdrom_cue_read_subchannel(const CdromCueImage *img, uint8_t *buf, int msf, int subq,
                              int format, uint8_t track_num, uint32_t cur_lba)
{
    memset(buf, 0, 24);
    buf[1] = 0x15; // no current audio status
    if (!subq) {
        return 4;
    }
    switch (format) {
    case 1: {
        uint8_t control = 0x14, number = 1, index = 1;
        int64_t rel = cur_lba;
        const CdromCueTrack *t = img ? cdrom_cue_find_track(img, cur_lba) : nullptr;
        if (t) {
            control = t->control;
            number = t->number;
            rel = (int64_t)cur_lba - t->index1_lba;
            const CdromCueExtent *e = cdrom_cue_find_extent(img, cur_lba);
            index = e ? e->index_num : 1;
        }
        buf[3] = 0x0c;
        buf[4] = 1;
        buf[5] = control;
        buf[6] = number;
        buf[7] = index;
        if (msf) {
            buf[8] = 0;
            cd_lba_to_msf(buf + 9, cur_lba, true);
            int64_t mag = rel < 0 ? -rel : rel;
            buf[12] = 0;
            int64_t m = mag / 4500;
            buf[13] = m > 0xff ? 0xff : (uint8_t)m;
            buf[14] = (uint8_t)((mag / 75) % 60);
            buf[15] = (uint8_t)(mag % 75);
        } else {
            cd_stl_be(buf + 8, cur_lba);
            cd_stl_be(buf + 12, (uint32_t)(int32_t)rel);
        }
        return 16;
    }
    case 2:
        buf[3] = 0x14;
        buf[4] = 2;
        if (img && img->has_catalog) {
            buf[8] = 0x80;
            memcpy(buf + 9, img->catalog, 13);
        }
        return 24;
    case 3:
        if (img) {
            const CdromCueTrack *t = cdrom_cue_find_track_by_number(img, track_num);
            if (!t) {
                return -1;
            }
            buf[3] = 0x14;
            buf[4] = 3;
            buf[5] = t->control;
            buf[6] = t->number;
            if (t->has_isrc) {
                buf[8] = 0x80;
                memcpy(buf + 9, t->isrc, 12);
            }
            return 24;
        }
        if (track_num != 1) {
            return -1;
        }
        buf[3] = 0x14;
        buf[4] = 3;
        buf[5] = 0x14;
        buf[6] = 1;
        return 24;
    default:
        return -1;
    }
}

// ---- Handlers ------------------------------------------------------------------------

void cmd_read_toc_pma_atip(IDEState *s, uint8_t *buf)
{
    int msf = (buf[1] >> 1) & 1;
    int start_track = buf[6];
    int max_len = cd_lduw_be(buf + 7);
    int format = buf[2] & 0xf;
    if (!format) {
        format = buf[9] >> 6;
    }
    int len = -1;
    switch (format) {
    case 0:
        len = s->cue ? cdrom_cue_read_toc(s->cue, buf, msf, start_track)
                     : cdrom_read_toc(cd_capacity(s), buf, msf, start_track);
        break;
    case 1:
        if (s->cue) {
            len = cdrom_cue_read_toc_session(s->cue, buf, msf);
        } else {
            memset(buf, 0, 12);
            buf[1] = 0x0a;
            buf[2] = 0x01;
            buf[3] = 0x01;
            len = 12;
        }
        break;
    case 2:
        len = s->cue ? cdrom_cue_read_toc_raw(s->cue, buf, msf, start_track)
                     : cdrom_read_toc_raw(cd_capacity(s), buf, msf);
        break;
    default:
        break;
    }
    if (len < 0) {
        ide_atapi_invalid_field(s);
        return;
    }
    ide_atapi_cmd_reply(s, len, max_len);
}

void cmd_read_subchannel(IDEState *s, uint8_t *buf)
{
    int msf = (buf[1] >> 1) & 1;
    int subq = (buf[2] >> 6) & 1;
    int format = buf[3];
    uint8_t track = buf[6];
    int max_len = cd_lduw_be(buf + 7);
    int len = cdrom_cue_read_subchannel(s->cue, buf, msf, subq, format, track, s->cd_cur_lba);
    if (len < 0) {
        ide_atapi_invalid_field(s);
        return;
    }
    ide_atapi_cmd_reply(s, len, max_len);
}

void cmd_read_track_information(IDEState *s, uint8_t *buf)
{
    uint8_t type = buf[1] & 3;
    uint32_t addr = cd_ldl_be(buf + 2);
    int max_len = cd_lduw_be(buf + 7);
    int len = -1;
    if (s->cue) {
        len = cdrom_cue_read_track_info(s->cue, type, addr, buf);
    } else {
        uint32_t cap = (uint32_t)cd_capacity(s);
        if ((type == 0 && addr < cap) || ((type == 1 || type == 2) && addr == 1)) {
            memset(buf, 0, 36);
            buf[1] = 0x22;
            buf[2] = 1;
            buf[3] = 1;
            buf[5] = 0x04;
            buf[6] = 0x01;
            cd_stl_be(buf + 24, cap);
            len = 36;
        }
    }
    if (len < 0) {
        ide_atapi_invalid_field(s);
        return;
    }
    ide_atapi_cmd_reply(s, len, max_len);
}

void cmd_read_disc_information(IDEState *s, uint8_t *buf)
{
    uint8_t type = buf[1] & 7;
    int max_len = cd_lduw_be(buf + 7);
    if (type != 0) {
        ide_atapi_invalid_field(s);
        return;
    }
    uint8_t first = 1, last = 1;
    if (s->cue && s->cue->nb_tracks > 0) {
        first = s->cue->tracks[0].number;
        last = s->cue->tracks[s->cue->nb_tracks - 1].number;
    }
    memset(buf, 0, 34);
    buf[1] = 0x20;
    buf[2] = 0x0e;
    buf[3] = first;
    buf[4] = 1;
    buf[5] = first;
    buf[6] = last;
    buf[7] = 0x20;
    if (s->cue) {
        cd_lba_to_msf(buf + 17, s->cue->total_sectors, false);
    }
    ide_atapi_cmd_reply(s, 34, max_len);
}

void cmd_read_header(IDEState *s, uint8_t *buf)
{
    int msf = (buf[1] >> 1) & 1;
    uint32_t lba = cd_ldl_be(buf + 2);
    int max_len = cd_lduw_be(buf + 7);
    if (lba >= (uint32_t)cd_capacity(s)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    uint8_t mode = 1;
    if (s->cue) {
        const CdromCueTrack *t = cdrom_cue_find_track(s->cue, lba);
        if (t) {
            mode = cdrom_cue_track_data_mode(t->mode);
        }
    }
    memset(buf, 0, 8);
    buf[0] = mode;
    put_addr(buf + 4, lba, msf, false);
    ide_atapi_cmd_reply(s, 8, max_len);
}
