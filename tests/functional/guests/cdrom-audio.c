/* What the CD-ROM ioctls of the guest's cdrom driver say about a disc:
 *   cdrom-audio DEVICE [LBA...]
 * prints the TOC (CDROMREADTOCHDR, then CDROMREADTOCENTRY of each track
 * and the lead-out, in LBA form), a CRC-32 of each audio track's frames
 * from its start to the next track (CDROMREADAUDIO, 2352 bytes a frame),
 * and for each LBA given the sub-channel's current position (CDROMSUBCHNL
 * in MSF form) after reading that one frame:
 *   ZUVO-CD-TOCHDR first=F last=L
 *   ZUVO-CD-TRACK track=T ctrl=C adr=A lba=N       (T 170 is the lead-out)
 *   ZUVO-CD-AUDIO track=T frames=N crc=XXXXXXXX
 *   ZUVO-CD-SUBCHNL at=N status=S track=T index=I abs=M:S:F rel=M:S:F
 *   ZUVO-CD-DONE
 * A failing call prints ZUVO-CD-ERROR with its name and errno and ends
 * with status 1. */
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>

#include "guest-util.h"

#define CHUNK 32

static unsigned char frames[CHUNK * CD_FRAMESIZE_RAW];

static void fail(const char *what)
{
    marker("ZUVO-CD-ERROR %s errno=%d (%s)", what, errno, strerror(errno));
    exit(1);
}

static void read_audio(int fd, int lba, int n, unsigned char *buf)
{
    struct cdrom_read_audio ra;
    memset(&ra, 0, sizeof(ra));
    ra.addr_format = CDROM_LBA;
    ra.addr.lba = lba;
    ra.nframes = n;
    ra.buf = buf;
    if (ioctl(fd, CDROMREADAUDIO, &ra) < 0)
        fail("CDROMREADAUDIO");
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cdrom-audio DEVICE [LBA...]\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        fail("open");
    struct cdrom_tochdr hdr;
    if (ioctl(fd, CDROMREADTOCHDR, &hdr) < 0)
        fail("CDROMREADTOCHDR");
    marker("ZUVO-CD-TOCHDR first=%d last=%d", hdr.cdth_trk0, hdr.cdth_trk1);
    int ntracks = hdr.cdth_trk1 - hdr.cdth_trk0 + 1;
    if (ntracks < 1 || ntracks > 99) {
        errno = ERANGE;
        fail("CDROMREADTOCHDR track range");
    }
    int lba[100], ctrl[100];
    for (int i = 0; i <= ntracks; i++) {
        struct cdrom_tocentry e;
        memset(&e, 0, sizeof(e));
        e.cdte_track = i < ntracks ? hdr.cdth_trk0 + i : CDROM_LEADOUT;
        e.cdte_format = CDROM_LBA;
        if (ioctl(fd, CDROMREADTOCENTRY, &e) < 0)
            fail("CDROMREADTOCENTRY");
        lba[i] = e.cdte_addr.lba;
        ctrl[i] = e.cdte_ctrl;
        marker("ZUVO-CD-TRACK track=%d ctrl=%d adr=%d lba=%d", e.cdte_track, e.cdte_ctrl,
               e.cdte_adr, e.cdte_addr.lba);
    }
    for (int i = 0; i < ntracks; i++) {
        if (ctrl[i] & CDROM_DATA_TRACK)
            continue;
        uint32_t crc = 0;
        int n = lba[i + 1] - lba[i];
        for (int at = lba[i]; at < lba[i + 1]; at += CHUNK) {
            int k = lba[i + 1] - at < CHUNK ? lba[i + 1] - at : CHUNK;
            read_audio(fd, at, k, frames);
            crc = crc32_update(crc, frames, (size_t)k * CD_FRAMESIZE_RAW);
        }
        marker("ZUVO-CD-AUDIO track=%d frames=%d crc=%08x", hdr.cdth_trk0 + i, n, crc);
    }
    for (int a = 2; a < argc; a++) {
        int at = atoi(argv[a]);
        read_audio(fd, at, 1, frames);
        struct cdrom_subchnl sc;
        memset(&sc, 0, sizeof(sc));
        sc.cdsc_format = CDROM_MSF;
        if (ioctl(fd, CDROMSUBCHNL, &sc) < 0)
            fail("CDROMSUBCHNL");
        marker("ZUVO-CD-SUBCHNL at=%d status=%d track=%d index=%d abs=%d:%d:%d rel=%d:%d:%d",
               at, sc.cdsc_audiostatus, sc.cdsc_trk, sc.cdsc_ind, sc.cdsc_absaddr.msf.minute,
               sc.cdsc_absaddr.msf.second, sc.cdsc_absaddr.msf.frame,
               sc.cdsc_reladdr.msf.minute, sc.cdsc_reladdr.msf.second,
               sc.cdsc_reladdr.msf.frame);
    }
    marker("ZUVO-CD-DONE");
    close(fd);
    return 0;
}
