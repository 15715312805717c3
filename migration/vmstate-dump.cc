// The "-dump-vmstate" file: every device class's state description as
// hand-indented JSON, for comparing the formats of two builds.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "hw/core/zdev.h"
#include "migration/misc.h"
#include "migration/vmstate.h"

#include <string>

namespace
{

// Members separated by a comma and a line break, two spaces per level.
class DumpWriter
{
  public:
    explicit DumpWriter(FILE *out) : out_(out) {}

    // A null name writes the bracket alone, as the root object and array elements need. Setting
    // first_ afterwards lets the first member inside go without a comma.
    void open(const char *name, char bracket)
    {
        member_start(name);
        fputc(bracket, out_);
        first_ = true;
        depth_++;
    }
    // The depth drops before the indent, so the bracket lines up with the line that opened it.
    // first_ becomes false because the closed container is itself a member of its parent, and the
    // next sibling needs a comma.
    void close(char bracket)
    {
        depth_--;
        fputc('\n', out_);
        indent();
        fputc(bracket, out_);
        first_ = false;
    }
    void str(const char *name, const char *value)
    {
        member_start(name);
        fprintf(out_, "\"%s\"", value);
    }
    void num(const char *name, long long value)
    {
        member_start(name);
        fprintf(out_, "%lld", value);
    }
    void boolean(const char *name, bool value)
    {
        member_start(name);
        fputs(value ? "true" : "false", out_);
    }

  private:
    void indent()
    {
        for (int i = 0; i < depth_; i++) {
            fputs("  ", out_);
        }
    }
    // Ends the previous member and starts a new line, except at depth 0, where the root begins the
    // output. A second member at depth 2 gets a comma, a line break, four spaces and then its
    // quoted name.
    void member_start(const char *name)
    {
        if (depth_ > 0) {
            fputs(first_ ? "\n" : ",\n", out_);
            indent();
        }
        first_ = false;
        if (name) {
            fprintf(out_, "\"%s\": ", name);
        }
    }

    FILE *out_;
    int depth_ = 0;
    bool first_ = true;
};

void dump_description(DumpWriter &w, const char *member, const VMStateDescription *vmsd);

void dump_field(DumpWriter &w, const VMStateField *field)
{
    w.open(nullptr, '{');
    w.str("field", field->name);
    w.num("version_id", field->version_id);
    w.boolean("field_exists", field->field_exists != nullptr);
    if (field->flags & VMS_ARRAY) {
        w.num("num", field->num);
    }
    w.num("size", (long long)field->size);
    if (field->vmsd) {
        dump_description(w, "Description", field->vmsd);
    }
    w.close('}');
}

// Recurses through dump_field for nested descriptions and directly for subsections, which are
// array elements and so pass a null member.
void dump_description(DumpWriter &w, const char *member, const VMStateDescription *vmsd)
{
    w.open(member, '{');
    w.str("name", vmsd->name);
    w.num("version_id", vmsd->version_id);
    w.num("minimum_version_id", vmsd->minimum_version_id);
    if (vmsd->fields && vmsd->fields->name) {
        w.open("Fields", '[');
        for (const VMStateField *field = vmsd->fields; field->name; field++) {
            // Validation rows are left out, so a description made only of them still writes an
            // empty Fields list.
            if (!(field->flags & VMS_MUST_EXIST)) {
                dump_field(w, field);
            }
        }
        w.close(']');
    }
    if (vmsd->subsections && vmsd->subsections[0]) {
        w.open("Subsections", '[');
        for (const VMStateDescription *const *sub = vmsd->subsections; *sub; sub++) {
            dump_description(w, nullptr, *sub);
        }
        w.close(']');
    }
    w.close('}');
}

// Ordering by class name keeps the output independent of the order in which the class list is
// returned.
gint class_name_cmp(gconstpointer a, gconstpointer b)
{
    return strcmp(object_class_get_name(OBJECT_CLASS(const_cast<void *>(a))),
                  object_class_get_name(OBJECT_CLASS(const_cast<void *>(b))));
}

} // namespace

// Takes over the stream and closes it at the end, so the caller must not use it afterwards.
void dump_vmstate_json_to_file(FILE *out)
{
    DumpWriter w(out);
    w.open(nullptr, '{');
    w.open("vmschkmachine", '{');
    w.str("Name", current_machine ? MACHINE_GET_CLASS(current_machine)->name : "none");
    w.close('}');
    GSList *classes = g_slist_sort(object_class_get_list(TYPE_DEVICE, false), class_name_cmp);
    for (GSList *l = classes; l; l = l->next) {
        auto *dc = DEVICE_CLASS(static_cast<ObjectClass *>(l->data));
        if (!dc->vmsd) {
            continue;
        }
        const char *name = object_class_get_name(OBJECT_CLASS(dc));
        w.open(name, '{');
        w.str("Name", name);
        w.num("version_id", dc->vmsd->version_id);
        w.num("minimum_version_id", dc->vmsd->minimum_version_id);
        dump_description(w, "Description", dc->vmsd);
        w.close('}');
    }
    // Frees the list cells only; the classes they point to are not owned here.
    g_slist_free(classes);
    w.close('}');
    fputc('\n', out);
    fclose(out);
}
