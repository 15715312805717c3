// The buffered, one-directional byte stream through which device state
// travels, on top of any byte channel (an in-memory buffer channel for
// tests and codec checks).  Output gathers up to 64 pieces (copied bytes
// and caller memory referenced in place) into one vectored write.  Errors
// are sticky: after the first one, writes are dropped and reads yield
// zeros and short counts.
#pragma once

#include "util/osdep.h"

typedef struct ZUVOFile ZUVOFile;
typedef struct ZIOChannel ZIOChannel;
typedef struct Error Error;

// A stream on IOC (a reference is taken) for writing or for reading.
ZUVOFile *zuvo_file_new_output(ZIOChannel *ioc);
ZUVOFile *zuvo_file_new_input(ZIOChannel *ioc);
// An input stream on the socket channel IOC that a thread of its own
// ("mig/dst/read") reads ahead into a few bounded buffers.  The socket stays
// non-blocking for the channel's other users; the end of the stream or a
// read failure reaches the reader only after the bytes before it.  A reader
// in a coroutine yields while nothing has come, and the thread wakes it.
ZUVOFile *zuvo_file_new_input_read_ahead(ZIOChannel *ioc);
// Ends F's read-ahead thread, if it has one, and waits for it; what it read
// stays readable, and then the stream fails.  Call it before anything else
// closes F's channel (a return path on it); zuvo_fclose does it too.
void zuvo_file_end_read_ahead(ZUVOFile *f);
// A new stream on F's channel in the opposite direction.
ZUVOFile *zuvo_file_get_return_path(ZUVOFile *f);
ZIOChannel *zuvo_file_get_ioc(ZUVOFile *f);
// A read-ahead stream keeps its socket non-blocking: its readers wait
// either way.
bool zuvo_file_set_blocking(ZUVOFile *f, bool block, Error **errp);
// Fails F with -EIO and shuts its channel down (callable from another
// thread to end a blocked transfer); 0, -ENOSYS or -EIO.
int zuvo_file_shutdown(ZUVOFile *f);
// Flushes (output), closes the channel, frees the stream; the stream's error.
int zuvo_fclose(ZUVOFile *f);
int zuvo_fflush(ZUVOFile *f);
// Output: from here on, flushes copy what F has into memory instead of
// writing the channel, so that a writer holding a lock does not wait there
// for a slow reader.  Positioned transfers and a close still write what is
// held first, in order.  At most ZUVO_FILE_HOLD_LIMIT bytes are kept: a
// flush that reaches it writes them out (and waits for the reader).
void zuvo_file_hold_output(ZUVOFile *f);
inline constexpr size_t ZUVO_FILE_HOLD_LIMIT = 64 * 1024 * 1024;
// Ends the hold: writes everything held and buffered to the channel (this
// waits for the reader; a shutdown from another thread ends the wait).
// The stream's error.
int zuvo_file_send_held(ZUVOFile *f);
// Ends the hold, throwing away what is held and buffered (a stream that
// has failed anyway).
void zuvo_file_drop_held(ZUVOFile *f);

// Set while a device-state load on F has kept the state it would put back
// on failure: the loads nested in it (codecs that load a further
// description from the same stream) are covered by that one.
bool zuvo_file_load_kept(ZUVOFile *f);
void zuvo_file_set_load_kept(ZUVOFile *f, bool kept);
// The device-state engine's note of what the outermost load on F
// overwrites (its own type; null outside such a load).
void *zuvo_file_load_undo(ZUVOFile *f);
void zuvo_file_set_load_undo(ZUVOFile *f, void *undo);
// Marks input F as a state this process saved a moment ago, loaded to put
// it back after a failed load: checks of an incoming value against the
// current one (which the failed load may have changed) do not apply.
bool zuvo_file_state_restore(ZUVOFile *f);
void zuvo_file_set_state_restore(ZUVOFile *f);

int zuvo_file_get_error(ZUVOFile *f);
// The error, with a copy of its description in ERRP when there is one.
int zuvo_file_get_error_obj(ZUVOFile *f, Error **errp);
// The same for the first of F1 and F2 (either may be null) that has failed.
int zuvo_file_get_error_obj_any(ZUVOFile *f1, ZUVOFile *f2, Error **errp);
void zuvo_file_set_error(ZUVOFile *f, int ret);
void zuvo_file_set_error_obj(ZUVOFile *f, int ret, Error *err);

void zuvo_put_byte(ZUVOFile *f, int v);
void zuvo_put_be16(ZUVOFile *f, unsigned int v);
void zuvo_put_be32(ZUVOFile *f, unsigned int v);
void zuvo_put_be64(ZUVOFile *f, uint64_t v);
void zuvo_put_buffer(ZUVOFile *f, const uint8_t *buf, size_t size);
// References BUF in place: it must stay unchanged until the next flush.
// MAY_FREE: the memory is handed back to the host once written.
void zuvo_put_buffer_async(ZUVOFile *f, const uint8_t *buf, size_t size, bool may_free);
// STR is below 256 bytes (a longer one aborts).
void zuvo_put_counted_string(ZUVOFile *f, const char *str);
// The service byte 0x20 with FD attached; 0 or -1 (the stream then failed).
int zuvo_file_put_fd(ZUVOFile *f, int fd);
// Positioned write and read on a seekable channel.
void zuvo_put_buffer_at(ZUVOFile *f, const uint8_t *buf, size_t len, off_t pos);
// Whole positioned transfers on IOC: the kind's own where it has them, else
// (a seekable file) a seek there and back around a plain transfer.  0 or -1.
int migration_channel_pwritev_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                  off_t pos, Error **errp);
int migration_channel_preadv_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                 off_t pos, Error **errp);
size_t zuvo_get_buffer_at(ZUVOFile *f, uint8_t *buf, size_t len, off_t pos, Error **errp);
bool zuvo_file_is_seekable(ZUVOFile *f);
void zuvo_set_offset(ZUVOFile *f, off_t off, int whence);
off_t zuvo_get_offset(ZUVOFile *f);
// Bytes put on this output stream and not yet written to its channel (the
// held ones too).
uint64_t zuvo_file_pending(ZUVOFile *f);
// Bytes this output stream has produced: written plus pending.
uint64_t zuvo_file_transferred(ZUVOFile *f);

int zuvo_get_byte(ZUVOFile *f);
unsigned int zuvo_get_be16(ZUVOFile *f);
unsigned int zuvo_get_be32(ZUVOFile *f);
uint64_t zuvo_get_be64(ZUVOFile *f);
size_t zuvo_get_buffer(ZUVOFile *f, uint8_t *buf, size_t size);
// Points *BUF into the stream buffer when SIZE is below 32768 and all of
// it is buffered (valid until the next read); else copies into *BUF.
size_t zuvo_get_buffer_in_place(ZUVOFile *f, uint8_t **buf, size_t size);
// Makes up to SIZE bytes from OFFSET beyond the read position visible in
// *BUF without consuming them; the number available.
size_t zuvo_peek_buffer(ZUVOFile *f, uint8_t **buf, size_t size, size_t offset);
int zuvo_peek_byte(ZUVOFile *f, int offset);
// Bytes buffered beyond the read position: what a peek of at most that
// many sees without reading the channel.
size_t zuvo_file_buffered(ZUVOFile *f);
// True when the stream ends cleanly at the read position. Finding the end
// this way is not an error: optional trailing records may be absent.
bool zuvo_file_at_end(ZUVOFile *f);
void zuvo_file_skip(ZUVOFile *f, int size);
size_t zuvo_get_counted_string(ZUVOFile *f, char buf[256]);
// Takes the descriptor sent with the next service byte; 0 or -1.
int zuvo_file_get_fd(ZUVOFile *f, int *fd);
// Copies SIZE stream bytes into the host descriptor FD; 0 or a negative
// errno value.
int zuvo_file_get_to_fd(ZUVOFile *f, int fd, size_t size);

static inline void zuvo_put_8s(ZUVOFile *f, const uint8_t *pv)
{
    zuvo_put_byte(f, *pv);
}
static inline void zuvo_get_8s(ZUVOFile *f, uint8_t *pv)
{
    *pv = (uint8_t)zuvo_get_byte(f);
}
