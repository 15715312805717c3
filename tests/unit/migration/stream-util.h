// Device state written to and read back from an in-memory buffer channel.
#pragma once

#include "util/osdep.h"
#include "io/channel-buffer.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "util/module.h"
#include "migration-object.h"

#include <functional>
#include <string>
#include <vector>

// Registers the object types once, so that channels can be made.
inline void zuvo_test_stream_types()
{
    static bool types_ready = [] {
        zuvo_test_migration_object();
        return true;
    }();
    (void)types_ready;
}

inline ZIOChannelBuffer *zuvo_test_buffer_channel(size_t capacity)
{
    zuvo_test_stream_types();
    return zio_channel_buffer_new(capacity);
}

// The bytes SAVE writes on an output stream.
inline std::vector<uint8_t> zuvo_test_save_bytes(const std::function<void(ZUVOFile *)> &save)
{
    ZIOChannelBuffer *b = zuvo_test_buffer_channel(0);
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(b));
    save(f);
    zuvo_fflush(f);
    std::vector<uint8_t> bytes(b->data, b->data + b->usage);
    zuvo_fclose(f);
    object_unref(OBJECT(b));
    return bytes;
}

// An input stream that yields BYTES and then ends; zuvo_fclose it.
inline ZUVOFile *zuvo_test_input(const std::vector<uint8_t> &bytes)
{
    ZIOChannelBuffer *b = zuvo_test_buffer_channel(bytes.size() + 1);
    if (!bytes.empty()) {
        memcpy(b->data, bytes.data(), bytes.size());
    }
    b->usage = bytes.size();
    ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(b));
    object_unref(OBJECT(b));
    return f;
}

// The description of F's error; empty while it has none.
inline std::string zuvo_test_error_text(ZUVOFile *f)
{
    Error *err = nullptr;
    zuvo_file_get_error_obj(f, &err);
    if (!err) {
        return "";
    }
    std::string s = error_get_pretty(err);
    error_free(err);
    return s;
}
