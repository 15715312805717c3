// A byte channel for stream tests: it logs every vectored write with its
// entries, can be told to fail writes, and serves preset input (with
// descriptors attached to chosen reads when it passes descriptors).
#pragma once

#include "util/osdep.h"
#include "io/channel.h"
#include "util/error.h"
#include "util/module.h"
#include "migration-object.h"
#include "zom/zom-test-util.h"

#include <deque>
#include <vector>

#define TYPE_TEST_RECORDING_CHANNEL "test-recording-channel"

// One element of the log stands for one call of recording_writev, so a test sees both what was
// written and how the caller split it: the lengths in entries add up to bytes.size().
struct RecordedWrite {
    std::vector<size_t> entries; // length of each vector entry
    std::vector<uint8_t> bytes;
};

struct RecordingInput {
    std::vector<uint8_t> bytes;
    std::vector<int> fds; // handed over with this read
};

// parent has to stay the first member, because the callbacks cast the ZIOChannel or Object pointer
// straight to this type. The containers are held by pointer since object_new builds the object
// from its instance_size and runs no C++ constructor.
struct TestRecordingChannel {
    ZIOChannel parent;
    std::vector<RecordedWrite> *writes;
    std::deque<RecordingInput> *input;
    bool fail_writes;
    size_t reads; // read calls that returned bytes
};

inline ssize_t recording_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                size_t, int, Error **errp)
{
    auto *c = reinterpret_cast<TestRecordingChannel *>(ioc);
    // A failing write leaves no trace in the log. A successful one takes all entries whole, so a
    // caller never sees a short write from this channel.
    if (c->fail_writes) {
        error_setg_errno(errp, EPIPE, "Unable to write to test channel");
        return -1;
    }
    RecordedWrite w;
    for (size_t i = 0; i < niov; i++) {
        w.entries.push_back(iov[i].iov_len);
        auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
        w.bytes.insert(w.bytes.end(), p, p + iov[i].iov_len);
    }
    c->writes->push_back(w);
    return (ssize_t)w.bytes.size();
}

inline ssize_t recording_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, int, Error **)
{
    auto *c = reinterpret_cast<TestRecordingChannel *>(ioc);
    if (nfds) {
        *nfds = 0;
        *fds = nullptr;
    }
    if (c->input->empty() || niov == 0) {
        return 0;
    }
    RecordingInput &in = c->input->front();
    // One read fills the first vector entry at most and never crosses into the next preset input.
    // With 5 bytes queued and a 3-byte entry the calls return 3, then 2, and then the input is
    // popped.
    size_t n = MIN(in.bytes.size(), iov[0].iov_len);
    memcpy(iov[0].iov_base, in.bytes.data(), n);
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + (ssize_t)n);
    if (nfds && !in.fds.empty()) {
        *nfds = in.fds.size();
        *fds = g_new(int, in.fds.size());
        memcpy(*fds, in.fds.data(), in.fds.size() * sizeof(int));
        // The descriptors go out once, with the first read of this input that asks for them. The
        // array comes from g_new and the channel keeps no pointer to it.
        in.fds.clear();
    }
    if (in.bytes.empty()) {
        c->input->pop_front();
    }
    c->reads += n > 0;
    return (ssize_t)n;
}

inline int recording_close(ZIOChannel *, Error **)
{
    return 0;
}

inline void recording_finalize(Object *obj)
{
    auto *c = reinterpret_cast<TestRecordingChannel *>(obj);
    delete c->writes;
    delete c->input;
}

inline void recording_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *k = ZIO_CHANNEL_CLASS(klass);
    k->io_writev = recording_writev;
    k->io_readv = recording_readv;
    k->io_close = recording_close;
}

inline TestRecordingChannel *recording_channel_new(bool fd_pass = false)
{
    static bool types_ready = [] {
        zuvo_test_migration_object();
        return true;
    }();
    (void)types_ready;
    static const TypeInfo info = {
        .name = TYPE_TEST_RECORDING_CHANNEL,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(TestRecordingChannel),
        .instance_finalize = recording_finalize,
        .class_size = sizeof(ZIOChannelClass),
        .class_init = recording_class_init,
    };
    zom_test_register_static_once(&info);
    auto *c = reinterpret_cast<TestRecordingChannel *>(object_new(TYPE_TEST_RECORDING_CHANNEL));
    // Both callbacks use these containers unchecked, so they must exist before the first read or
    // write; recording_finalize deletes them with the object.
    c->writes = new std::vector<RecordedWrite>;
    c->input = new std::deque<RecordingInput>;
    c->fail_writes = false;
    c->reads = 0;
    if (fd_pass) {
        zio_channel_set_feature(ZIO_CHANNEL(c), ZIO_CHANNEL_FEATURE_FD_PASS);
    }
    return c;
}
