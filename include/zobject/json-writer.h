// Incremental JSON writer, compact or pretty; the output is plain ASCII.
#pragma once

#include "zobject/zobject.h"

#include <string>
#include <string_view>

typedef struct JSONWriter JSONWriter;

JSONWriter *json_writer_new(bool pretty);
// Lent; every container must be closed.
const char *json_writer_get(JSONWriter *writer);
// The text passes to the caller and the writer is freed.
GString *json_writer_get_and_free(JSONWriter *writer);
void json_writer_free(JSONWriter *writer);

// `name` is used only inside an object; elsewhere callers pass null.
void json_writer_start_object(JSONWriter *writer, const char *name);
void json_writer_end_object(JSONWriter *writer);
void json_writer_start_array(JSONWriter *writer, const char *name);
void json_writer_end_array(JSONWriter *writer);
void json_writer_bool(JSONWriter *writer, const char *name, bool val);
void json_writer_null(JSONWriter *writer, const char *name);
void json_writer_int64(JSONWriter *writer, const char *name, int64_t val);
void json_writer_uint64(JSONWriter *writer, const char *name, uint64_t val);
void json_writer_double(JSONWriter *writer, const char *name, double val);
void json_writer_str(JSONWriter *writer, const char *name, const char *str);

// For writers of the same members over and over: MEMBER is the text of one
// member of an object as json_writer_quote_member wrote it ("name": value,
// compact), appended as the next member of the object being written.
// False, with nothing written, on a pretty writer or outside an object.
bool json_writer_member_raw(JSONWriter *writer, std::string_view member);
// The compact text of the member NAME with the string value STR.
std::string json_writer_quote_member(const char *name, const char *str);
// Opens an object as the next element of the array being written (or at
// the top) with MEMBERS, members as json_writer_quote_member writes them
// joined by ", ", as its first members.  False, with nothing written, on a
// pretty writer or inside an object.
bool json_writer_start_object_raw(JSONWriter *writer, std::string_view members);
// The next member of the object being written, named by NAME_COLON (the
// quoted name and ": ", as json_writer_quote_member writes them), with
// the number VAL.  False, with nothing written, on a pretty writer or
// outside an object.
bool json_writer_int64_member_raw(JSONWriter *writer, std::string_view name_colon, int64_t val);
bool json_writer_uint64_member_raw(JSONWriter *writer, std::string_view name_colon, uint64_t val);
// Opens an array (IS_ARRAY) or object as such a member.
bool json_writer_start_member_raw(JSONWriter *writer, std::string_view name_colon, bool is_array);

// For arrays of identical elements: a mark before the next element of the
// array being written, or SIZE_MAX on a pretty writer or outside an array.
size_t json_writer_element_mark(JSONWriter *writer);
// Writes the one whole element written since MARK TIMES more times.
void json_writer_repeat_element(JSONWriter *writer, size_t mark, uint64_t times);

GString *zobject_to_json(const ZObject *obj);
GString *zobject_to_json_pretty(const ZObject *obj, bool pretty);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(JSONWriter, json_writer_free)
