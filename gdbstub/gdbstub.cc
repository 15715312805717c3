// The remote debugger protocol: the receive state machine (framing,
// escapes, run-length counts, checksums, acknowledgements), sending with
// retransmission, and the command tables with their handlers.
//
// A memory write ("M") must carry two hex digits for every byte it claims:
// a shorter payload is answered with E22 instead of being decoded past the
// end of the packet.
#include "util/osdep.h"
#include "internals.h"
#include "util/cutils.h"
#include "util/error.h"
#include "trace/trace-gdbstub.h"

// Turns bytes from a debugger connection into commands on the guest CPUs and sends back framed
// replies. gdb_read_byte rebuilds a packet in line_buf, gdb_handle_packet picks a table entry by
// its first character, cmd_parse_params converts the text into values, and the handler answers
// through gdb_put_packet_binary, which keeps the frame in last_packet until it is acknowledged.
// Handlers share this one state object, including the scratch buffers str_buf and mem_buf and the
// selected CPUs: c_cpu for running and breakpoints, g_cpu for registers and memory.
// gdb_init_gdbserver_state has to run before any byte is read or sent.
GDBState gdbserver_state;

// ---- Encodings -----------------------------------------------------------------------

void gdb_memtohex(GString *buf, const uint8_t *mem, int len)
{
    static const char hex[] = "0123456789abcdef";
    // Appends two lowercase digits per byte, high half first, so 0x5a becomes "5a". Text already
    // in buf stays in front, which is why callers that want only the hex start from an empty
    // string.
    for (int i = 0; i < len; i++) {
        g_string_append_c(buf, hex[mem[i] >> 4]);
        g_string_append_c(buf, hex[mem[i] & 0xf]);
    }
    g_string_append_c(buf, '\0');
    // The terminator is not part of the text.
    g_string_truncate(buf, buf->len - 1);
}

// A character that is not a hex digit counts as 0 instead of failing, so "g1" decodes to 0x01 and
// callers get no sign of malformed input.
static int hexdigit_value(int c)
{
    return g_ascii_isxdigit(c) ? g_ascii_xdigit_value(c) : 0;
}

// LEN counts bytes, not digits: 2 * LEN characters are read from buf without looking for its end,
// so the caller has to know they are there. The bytes are appended to mem, which the command path
// relies on run_cmd_parser to have emptied.
void gdb_hextomem(GByteArray *mem, const char *buf, int len)
{
    for (int i = 0; i < len; i++) {
        uint8_t byte = (uint8_t)(hexdigit_value(buf[0]) << 4 | hexdigit_value(buf[1]));
        g_byte_array_append(mem, &byte, 1);
        buf += 2;
    }
}

// Escapes the four characters that have a meaning in the framing: each becomes a closing brace
// followed by the character XOR 0x20, so '#' (0x23) is sent as 0x7d 0x03. The result can be twice
// as long as the input, and callers have to size their chunks for that.
void gdb_memtox(GString *buf, const char *mem, int len)
{
    for (int i = 0; i < len; i++) {
        char c = mem[i];
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            g_string_append_c(buf, '}');
            g_string_append_c(buf, c ^ 0x20);
        } else {
            g_string_append_c(buf, c);
        }
    }
}

// ---- Sending -------------------------------------------------------------------------

static void hexdump_payload(const char *buf, int len)
{
    // Traces the payload in rows of 16 bytes, each with the offset of its first byte: 20 bytes
    // give a row at 0 and a row of four at 16.
    for (int offset = 0; offset < len; offset += 16) {
        g_autoptr(GString) line = g_string_new(nullptr);
        for (int i = offset; i < len && i < offset + 16; i++) {
            g_string_append_printf(line, "%02x ", (uint8_t)buf[i]);
        }
        trace_gdbstub_io_binaryreply((size_t)offset, line->str);
    }
}

// BUF has to be escaped already, because it is framed as it stands. The frame stays in last_packet
// after sending; its non-zero length is what tells gdb_read_byte that an acknowledgement is due,
// and its contents are what gets resent.
void gdb_put_packet_binary(const char *buf, int len, bool dump)
{
    if (dump && trace_event_get_state_gdbstub_io_binaryreply()) {
        hexdump_payload(buf, len);
    }
    do {
        // The frame is rebuilt on each pass, so a repeat after a missing immediate acknowledgement
        // sends the same bytes again.
        g_byte_array_set_size(gdbserver_state.last_packet, 0);
        g_byte_array_append(gdbserver_state.last_packet, (const uint8_t *)"$", 1);
        g_byte_array_append(gdbserver_state.last_packet, (const uint8_t *)buf, len);
        // The checksum is the sum of the payload bytes modulo 256, without the '$' and '#'. For
        // "OK" it is 0x4f + 0x4b = 0x9a, which makes the frame "$OK#9a"; an empty payload gives
        // "$#00". The cast keeps bytes above 0x7f from being added as negative numbers.
        int csum = 0;
        for (int i = 0; i < len; i++) {
            csum += (uint8_t)buf[i];
        }
        // Three characters with no terminator, so the append below has to pass the length.
        char footer[3] = {'#'};
        static const char hex[] = "0123456789abcdef";
        footer[1] = hex[(csum >> 4) & 0xf];
        footer[2] = hex[csum & 0xf];
        g_byte_array_append(gdbserver_state.last_packet, (const uint8_t *)footer, 3);
        gdb_put_buffer(gdbserver_state.last_packet->data, gdbserver_state.last_packet->len);
    } while (!gdb_got_immediate_ack());
}

// The length comes from strlen, so this suits text replies alone: a zero byte would cut the
// payload short, and nothing is escaped on the way.
void gdb_put_packet(const char *buf)
{
    trace_gdbstub_io_reply(buf);
    gdb_put_packet_binary(buf, (int)strlen(buf), false);
}

void gdb_put_strbuf(void)
{
    gdb_put_packet(gdbserver_state.str_buf->str);
}

// ---- Receiving -----------------------------------------------------------------------

void gdb_init_gdbserver_state(void)
{
    // Initialising twice would overwrite the buffer pointers without freeing the buffers, hence
    // the assertion. The assignment below also resets the process list, the selected CPUs and the
    // receive state.
    g_assert(!gdbserver_state.init);
    gdbserver_state = GDBState{};
    gdbserver_state.init = true;
    gdbserver_state.str_buf = g_string_new(nullptr);
    gdbserver_state.mem_buf = g_byte_array_sized_new(MAX_PACKET_LENGTH);
    // The four extra bytes are for the '$', the '#' and the two checksum digits around a payload
    // of full size.
    gdbserver_state.last_packet = g_byte_array_sized_new(MAX_PACKET_LENGTH + 4);
    // The accelerator's stepping modes; with none (tests driving CPUs by
    // hand) every mode is on offer.
    AccelState *accel = current_accel();
    gdbserver_state.accel_config.sstep_flags =
        accel ? accel->gdbstub.sstep_flags : (SSTEP_ENABLE | SSTEP_NOIRQ | SSTEP_NOTIMER);
    gdbserver_state.accel_config.can_reverse = gdb_can_reverse();
    // Stepping starts with the supported modes found in the low three bits; the debugger can
    // narrow or restore them later through handle_set_zuvo_sstep.
    gdbserver_state.sstep_flags = gdbserver_state.accel_config.sstep_flags & 7;
}

// The last byte of the body RS_GETLINE may store; one more is an overrun.
static constexpr int LINE_LIMIT = MAX_PACKET_LENGTH - 1;

// Gives up on the packet without sending '+' or '-'. Back in RS_IDLE, the rest of its bytes are
// traced as garbage until the next '$' starts a new one.
static void line_overrun(void)
{
    trace_gdbstub_err_overrun();
    gdbserver_state.state = RS_IDLE;
}

// STORED is the decoded byte and SUMMED the byte as it came over the wire, because the checksum
// covers the encoded form. For an escaped '#', 0x23 is stored while 0x03 is added to the sum, the
// brace having been added earlier. At most LINE_LIMIT bytes are stored, so the terminator written
// in RS_CHKSUM1 lands at index MAX_PACKET_LENGTH - 1 at the latest.
static void line_store(uint8_t stored, uint8_t summed)
{
    GDBState *s = &gdbserver_state;
    if (s->line_buf_index < LINE_LIMIT) {
        s->line_sum += summed;
        s->line_buf[s->line_buf_index++] = (char)stored;
        s->state = RS_GETLINE;
    } else {
        line_overrun();
    }
}

// Runs once both checksum digits are in. The state returns to RS_IDLE first, so either outcome
// leaves the receiver ready for a new '$'. A mismatch is answered with '-', which asks the sender
// to repeat the packet, and the command is not run.
static void line_checksum_done(void)
{
    GDBState *s = &gdbserver_state;
    s->state = RS_IDLE;
    if (s->line_csum != (s->line_sum & 0xff)) {
        trace_gdbstub_err_checksum_incorrect(s->line_sum & 0xff, s->line_csum);
        uint8_t reply = '-';
        gdb_put_buffer(&reply, 1);
        return;
    }
    // The acknowledgement goes out before the command is handled, so it precedes any reply the
    // handler sends; the debugger expects them in that order.
    uint8_t reply = '+';
    gdb_put_buffer(&reply, 1);
    trace_gdbstub_io_command(s->line_buf);
    gdb_handle_packet(s->line_buf);
}

// A byte passes three stages in a fixed order: it may settle an outstanding acknowledgement, then
// it may stop a running guest, and only if neither consumes it does it reach the packet state
// machine.
void gdb_read_byte(uint8_t ch)
{
    GDBState *s = &gdbserver_state;

    // Permission to send a stop reply is withdrawn with each byte. It comes back through an
    // interrupt byte below or through the table entry of the command being run, so a stop nobody
    // asked about stays unreported.
    s->allow_stop_reply = false;
    if (s->last_packet->len) {
        // Waiting for the acknowledgement of the last packet sent.
        if (ch == '-') {
            trace_gdbstub_err_got_nack();
            // The resent frame stays in last_packet, so another '-' can ask for it again.
            gdb_put_buffer(s->last_packet->data, s->last_packet->len);
            return;
        }
        if (ch == '+') {
            trace_gdbstub_io_got_ack();
            g_byte_array_set_size(s->last_packet, 0);
            return;
        }
        trace_gdbstub_io_got_unexpected(ch);
        if (ch != '$') {
            return;
        }
        // A '$' in place of the acknowledgement means the debugger has moved on. The old frame is
        // dropped and the byte goes on to start a new packet, provided the guest is stopped.
        g_byte_array_set_size(s->last_packet, 0);
    }
    if (gdb_machine_running()) {
        // Any byte stops the guest; only an interrupt request earns a reply.
        if (ch == 0x03) {
            s->allow_stop_reply = true;
        } else {
            trace_gdbstub_err_unexpected_runpkt(ch);
        }
        // The byte is used up by the stop. Even a '$' does not open a packet here, so a command
        // sent while the guest runs has to be sent again.
        gdb_stop_machine_paused();
        return;
    }

    switch (s->state) {
    case RS_INACTIVE:
        // Bytes arrive only over a connection.
        abort();
    case RS_IDLE:
        // The '$' is not part of the sum. Resetting index and sum here is what separates one
        // packet from the next, including one that was abandoned halfway.
        if (ch == '$') {
            s->line_buf_index = 0;
            s->line_sum = 0;
            s->state = RS_GETLINE;
        } else if (ch != '+') {
            trace_gdbstub_err_garbage(ch);
        }
        break;
    case RS_GETLINE:
        // The escape and repeat markers count towards the checksum but are not stored; what they
        // stand for is stored when the next byte arrives.
        if (ch == '}') {
            s->line_sum += ch;
            s->state = RS_GETLINE_ESC;
        } else if (ch == '*') {
            s->line_sum += ch;
            s->state = RS_GETLINE_RLE;
        } else if (ch == '#') {
            s->state = RS_CHKSUM1;
        } else {
            line_store(ch, ch);
        }
        break;
    case RS_GETLINE_ESC:
        if (ch == '#') {
            // The escape is dropped.
            s->state = RS_CHKSUM1;
        } else {
            // Undoes gdb_memtox: 0x03 after the brace becomes 0x03 ^ 0x20 = 0x23, a literal '#'.
            line_store(ch ^ 0x20, ch);
        }
        break;
    case RS_GETLINE_RLE:
        // A repeat count has to be a printable character other than the two framing ones. A
        // refused byte is not added to the sum, so if it is non-zero and the sender did count it,
        // the checksum will differ and the packet is asked for again.
        if (ch < ' ' || ch == '#' || ch == '$' || ch > 126) {
            trace_gdbstub_err_invalid_repeat(ch);
            s->state = RS_GETLINE;
        } else {
            // The count is biased by 29, so a space means 3 further copies and '~' (126) means 97.
            // The text '0', '*', space therefore expands to "0000": the zero already stored plus
            // three.
            int repeat = ch - ' ' + 3;
            // The room is checked before the memset, which would otherwise run past the buffer,
            // since one byte can add up to 97.
            if (s->line_buf_index + repeat >= LINE_LIMIT) {
                // The whole packet is dropped here, not just the run, because a body with a part
                // missing must not reach a handler.
                line_overrun();
            } else if (s->line_buf_index < 1) {
                // A run repeats the character stored before it, so one at the very start of a
                // packet has nothing to copy and is skipped.
                trace_gdbstub_err_invalid_rle();
                s->state = RS_GETLINE;
            } else {
                memset(s->line_buf + s->line_buf_index, s->line_buf[s->line_buf_index - 1], repeat);
                s->line_buf_index += repeat;
                s->line_sum += ch;
                s->state = RS_GETLINE;
            }
        }
        break;
    case RS_CHKSUM1:
        if (!g_ascii_isxdigit(ch)) {
            trace_gdbstub_err_checksum_invalid(ch);
            s->state = RS_GETLINE;
            break;
        }
        // Handlers treat the body as a C string, so it is terminated as soon as its length is
        // settled. The buffer is reused by later packets, and without this the tail of a longer
        // one would show through.
        s->line_buf[s->line_buf_index] = '\0';
        // The digits come high half first: for "9a" this stores 0x90 and the next state adds 0x0a.
        s->line_csum = g_ascii_xdigit_value(ch) << 4;
        s->state = RS_CHKSUM2;
        break;
    case RS_CHKSUM2:
        if (!g_ascii_isxdigit(ch)) {
            trace_gdbstub_err_checksum_invalid(ch);
            s->state = RS_GETLINE;
            break;
        }
        s->line_csum |= g_ascii_xdigit_value(ch);
        line_checksum_done();
        break;
    }
}

// ---- Processes and threads -----------------------------------------------------------

static GDBProcess *gdb_get_process(uint32_t pid)
{
    // Needs at least one process to exist when pid is 0. The result points into an array that
    // gdb_create_default_process may move, so it must not be kept across that call.
    if (!pid) {
        // 0 means any process: the first.
        return &gdbserver_state.processes[0];
    }
    for (int i = 0; i < gdbserver_state.process_num; i++) {
        if (gdbserver_state.processes[i].pid == pid) {
            return &gdbserver_state.processes[i];
        }
    }
    return nullptr;
}

// Clusters map to process ids by adding one, because 0 is taken to mean "any": cluster 0 is
// process 1. A CPU outside any cluster needs the process list to be filled already.
uint32_t gdb_get_cpu_pid(CPUState *cpu)
{
    if (cpu->cluster_index == -1) {
        // No cluster: the last process, the default one.
        return gdbserver_state.processes[gdbserver_state.process_num - 1].pid;
    }
    return (uint32_t)cpu->cluster_index + 1;
}

GDBProcess *gdb_get_cpu_process(CPUState *cpu)
{
    return gdb_get_process(gdb_get_cpu_pid(cpu));
}

// Matches the thread number the debugger sees, from gdb_get_cpu_index, and not cpu_index, which
// other places here use for arrays and traces.
static CPUState *find_cpu(uint32_t thread_id)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if ((uint32_t)gdb_get_cpu_index(cpu) == thread_id) {
            return cpu;
        }
    }
    return nullptr;
}

static CPUState *get_first_cpu_in_process(GDBProcess *process)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (gdb_get_cpu_pid(cpu) == process->pid) {
            return cpu;
        }
    }
    return nullptr;
}

// The process id is read before the loop because cpu is reused as the cursor. Running off the end
// of the queue leaves it null, which ends the callers' loops.
static CPUState *gdb_next_cpu_in_process(CPUState *cpu)
{
    uint32_t pid = gdb_get_cpu_pid(cpu);
    for (cpu = CPU_NEXT(cpu); cpu; cpu = CPU_NEXT(cpu)) {
        if (gdb_get_cpu_pid(cpu) == pid) {
            break;
        }
    }
    return cpu;
}

// Skips CPUs of detached processes, so thread lists and vCont actions without a thread leave them
// alone.
static CPUState *gdb_next_attached_cpu(CPUState *cpu)
{
    for (cpu = CPU_NEXT(cpu); cpu; cpu = CPU_NEXT(cpu)) {
        if (gdb_get_cpu_process(cpu)->attached) {
            break;
        }
    }
    return cpu;
}

// Null means that there is no CPU or that no process is attached; handle_detach uses this to find
// out that debugging is over.
CPUState *gdb_first_attached_cpu(void)
{
    CPUState *cpu = ZTAILQ_FIRST(&cpus_queue);
    if (cpu && !gdb_get_cpu_process(cpu)->attached) {
        cpu = gdb_next_attached_cpu(cpu);
    }
    return cpu;
}

// Zero is a wildcard in either position. Both zero gives the first attached CPU; a thread alone is
// looked up in all processes; a process alone gives its first CPU; with both, the thread has to
// belong to that process. A CPU of a detached process is reported as null, just like an unknown
// one.
static CPUState *gdb_get_cpu(uint32_t pid, uint32_t tid)
{
    if (!pid && !tid) {
        return gdb_first_attached_cpu();
    }
    if (tid) {
        CPUState *cpu = find_cpu(tid);
        if (!cpu) {
            return nullptr;
        }
        GDBProcess *process = gdb_get_cpu_process(cpu);
        if (pid && process->pid != pid) {
            return nullptr;
        }
        return process->attached ? cpu : nullptr;
    }
    GDBProcess *process = gdb_get_process(pid);
    if (!process || !process->attached) {
        return nullptr;
    }
    return get_first_cpu_in_process(process);
}

// The form follows what the debugger agreed to in its Supported query: process 1, thread 2 is
// "p01.02" with multiprocess and "02" without. read_thread_id parses either form.
void gdb_append_thread_id(CPUState *cpu, GString *buf)
{
    if (gdbserver_state.multiprocess) {
        g_string_append_printf(buf, "p%02x.%02x", gdb_get_cpu_pid(cpu), gdb_get_cpu_index(cpu));
    } else {
        g_string_append_printf(buf, "%02x", gdb_get_cpu_index(cpu));
    }
}

// Ids rise along the list, the first being 1 and each later one the last plus one. The assertion
// stops the id from wrapping to 0, which means "any". The process starts detached, so its CPUs
// stay out of the lookups until it is attached.
void gdb_create_default_process(GDBState *s)
{
    uint32_t pid = 1;
    if (s->process_num) {
        uint32_t last = s->processes[s->process_num - 1].pid;
        g_assert(last != UINT32_MAX);
        pid = last + 1;
    }
    // Growing the array may move it, so pointers to existing processes are stale after this line.
    s->processes = g_renew(GDBProcess, s->processes, ++s->process_num);
    GDBProcess *process = &s->processes[s->process_num - 1];
    process->pid = pid;
    process->attached = false;
    process->target_xml = nullptr;
}

// ---- Register features ---------------------------------------------------------------

static GDBRegisterState *gdb_regs_at(CPUState *cpu, guint i)
{
    // Points into the array's storage; registering another feature may move it.
    return &g_array_index(cpu->gdb_regs, GDBRegisterState, i);
}

// Only records the feature. The callers update gdb_num_regs, and they have to choose base_reg so
// that ranges do not overlap, since lookups take the first range that matches.
static void gdb_register_feature(CPUState *cpu, int base_reg, gdb_get_reg_cb get_reg,
                                 gdb_set_reg_cb set_reg, const GDBFeature *feature)
{
    GDBRegisterState s = {base_reg, get_reg, set_reg, feature};
    g_array_append_val(cpu->gdb_regs, s);
    trace_gdbxml_register_feature(feature->name, feature->xmlname, base_reg, feature->num_regs);
}

// The class callback, when set, wins over the fixed file name. A null result means that the CPU
// has no description, which also turns off the features query.
static const char *gdb_core_xml(CPUState *cpu)
{
    CPUClass *cc = cpu->cc;
    return cc->gdb_get_core_xml_file ? cc->gdb_get_core_xml_file(cpu) : cc->gdb_core_xml_file;
}

// Sets up the register numbering of one CPU and has to run before coprocessor features are added,
// because their base follows from the counts set here. The array belongs to the CPU until
// gdb_unregister_coprocessor_all frees it.
void gdb_init_cpu(CPUState *cpu)
{
    CPUClass *cc = cpu->cc;
    const char *xmlfile = gdb_core_xml(cpu);

    cpu->gdb_regs = g_array_new(false, false, sizeof(GDBRegisterState));
    if (xmlfile) {
        // The description carries the core registers; the class gives no count.
        assert(!cc->gdb_num_core_regs);
        const GDBFeature *feature = gdb_find_static_feature(xmlfile);
        assert(feature->base_reg == 0);
        gdb_register_feature(cpu, 0, cc->gdb_read_register, cc->gdb_write_register, feature);
        // Both counts start equal, 50 for the i386 core. Later features raise gdb_num_regs alone,
        // so their registers can be read one by one but do not change the size of the g packet.
        cpu->gdb_num_regs = cpu->gdb_num_g_regs = feature->num_regs;
    } else {
        cpu->gdb_num_regs = cpu->gdb_num_g_regs = cc->gdb_num_core_regs;
    }
    trace_gdbxml_init_cpu(cpu->cpu_index, xmlfile ? xmlfile : "", cpu->gdb_num_regs,
                          cpu->gdb_num_g_regs, cc->gdb_num_core_regs);
}

// Registering the same feature object twice does nothing; the comparison is by pointer, not by
// name.
void gdb_register_coprocessor(CPUState *cpu, gdb_get_reg_cb get_reg, gdb_set_reg_cb set_reg,
                              const GDBFeature *feature)
{
    for (guint i = 0; i < cpu->gdb_regs->len; i++) {
        if (gdb_regs_at(cpu, i)->feature == feature) {
            return;
        }
    }
    int base_reg = cpu->gdb_num_regs;
    // A feature may ask for a base above the next free number but not below it. With 50 registers
    // present, a base_reg of 60 is used as it is and leaves 50 to 59 unassigned, while a base_reg
    // of 0 is placed at 50.
    if (feature->base_reg > base_reg) {
        trace_gdbxml_register_coprocessor_gap(base_reg, feature->base_reg);
        base_reg = feature->base_reg;
    }
    gdb_register_feature(cpu, base_reg, get_reg, set_reg, feature);
    cpu->gdb_num_regs = base_reg + feature->num_regs;
}

// Clearing the pointer matters as much as freeing the array: the register lookups test it for
// null, and with the counts at 0 a full read or write visits no register.
void gdb_unregister_coprocessor_all(CPUState *cpu)
{
    if (cpu->gdb_regs) {
        g_array_free(cpu->gdb_regs, true);
    }
    cpu->gdb_regs = nullptr;
    cpu->gdb_num_regs = 0;
    cpu->gdb_num_g_regs = 0;
}

// Appends the register to buf and returns its size in bytes. Callbacks of a feature get the number
// relative to its base: with a feature at 50, register 52 is passed on as 2. A number in a gap or
// past the end returns 0 and appends nothing, which handle_get_reg reports as E14.
int gdb_read_register(CPUState *cpu, GByteArray *buf, int reg)
{
    CPUClass *cc = cpu->cc;
    if (reg < cc->gdb_num_core_regs) {
        return cc->gdb_read_register(cpu, buf, reg);
    }
    for (guint i = 0; cpu->gdb_regs && i < cpu->gdb_regs->len; i++) {
        GDBRegisterState *r = gdb_regs_at(cpu, i);
        if (r->base_reg <= reg && reg < r->base_reg + r->feature->num_regs) {
            return r->get_reg(cpu, buf, reg - r->base_reg);
        }
    }
    return 0;
}

// Mirrors gdb_read_register. The result is the number of bytes taken from mem_buf, by which
// handle_write_all_regs steps to the next register; an unknown number takes none.
int gdb_write_register(CPUState *cpu, uint8_t *mem_buf, int reg)
{
    CPUClass *cc = cpu->cc;
    if (reg < cc->gdb_num_core_regs) {
        return cc->gdb_write_register(cpu, mem_buf, reg);
    }
    for (guint i = 0; cpu->gdb_regs && i < cpu->gdb_regs->len; i++) {
        GDBRegisterState *r = gdb_regs_at(cpu, i);
        if (r->base_reg <= reg && reg < r->base_reg + r->feature->num_regs) {
            return r->set_reg(cpu, mem_buf, reg - r->base_reg);
        }
    }
    return 0;
}

// The caller frees the returned array, while the name strings still belong to the features. A name
// can be null, because a feature made with the builder may leave register numbers unused.
GArray *gdb_get_register_list(CPUState *cpu)
{
    GArray *results = g_array_new(true, true, sizeof(GDBRegDesc));
    for (guint f = 0; f < cpu->gdb_regs->len; f++) {
        GDBRegisterState *r = gdb_regs_at(cpu, f);
        const GDBFeature *feature = r->feature;
        g_autoptr(GString) names = g_string_new(nullptr);
        for (int i = 0; i < feature->num_regs; i++) {
            const char *name = feature->regs[i];
            GDBRegDesc desc = {r->base_reg + i, name, feature->name};
            g_array_append_val(results, desc);
            g_string_append_printf(names, " %s", name ? name : "?");
        }
        trace_gdbxml_get_register_list(feature->name, feature->xmlname, r->base_reg,
                                       r->base_reg + feature->num_regs, names->str);
    }
    return results;
}

// ---- Feature builder -----------------------------------------------------------------

void gdb_feature_builder_init(GDBFeatureBuilder *builder, GDBFeature *feature, const char *name,
                              const char *xmlname, int base_reg)
{
    // Starts the text and keeps the pointers to name and xmlname in the feature without copying
    // them, so both have to outlive it. The feature's text, register names and count are filled in
    // by gdb_feature_builder_end.
    char *header = g_markup_printf_escaped("<?xml version=\"1.0\"?>"
                                           "<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">"
                                           "<feature name=\"%s\">",
                                           name);
    builder->feature = feature;
    builder->xml = g_ptr_array_new();
    g_ptr_array_add(builder->xml, header);
    builder->regs = g_ptr_array_new();
    builder->base_reg = base_reg;
    feature->xmlname = xmlname;
    feature->name = name;
}

// The arguments are escaped for XML but the format is not, so markup belongs in the format and
// outside text in the arguments. The pieces are owned by the builder until gdb_feature_builder_end
// joins them.
void gdb_feature_builder_append_tag(const GDBFeatureBuilder *builder, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    g_ptr_array_add(builder->xml, g_markup_vprintf_escaped(format, ap));
    va_end(ap);
}

// REGNUM is relative to the feature, while the XML gets the absolute number: with base 50,
// register 2 is written as regnum 52. The name is stored as a pointer, so it has to live as long
// as the feature.
void gdb_feature_builder_append_reg(const GDBFeatureBuilder *builder, const char *name, int bitsize,
                                    int regnum, const char *type, const char *group)
{
    if (builder->regs->len <= (guint)regnum) {
        // Registers may be added in any order. Growing the array fills the new slots with null, so
        // adding number 5 to four entries leaves slot 4 empty until it is named.
        g_ptr_array_set_size(builder->regs, regnum + 1);
    }
    builder->regs->pdata[regnum] = (gpointer)name;
    if (group) {
        gdb_feature_builder_append_tag(
            builder, "<reg name=\"%s\" bitsize=\"%d\" regnum=\"%d\" type=\"%s\" group=\"%s\"/>",
            name, bitsize, builder->base_reg + regnum, type, group);
    } else {
        gdb_feature_builder_append_tag(
            builder, "<reg name=\"%s\" bitsize=\"%d\" regnum=\"%d\" type=\"%s\"/>", name, bitsize,
            builder->base_reg + regnum, type);
    }
}

// Has to be the last call on a builder, as both of its arrays are gone afterwards. The joined text
// and the name array then belong to the feature.
void gdb_feature_builder_end(const GDBFeatureBuilder *builder)
{
    g_ptr_array_add(builder->xml, g_strdup("</feature>"));
    // g_strjoinv stops at a null pointer, so one has to close the list. The loop below also passes
    // it to g_free, which accepts null.
    g_ptr_array_add(builder->xml, nullptr);
    builder->feature->xml = g_strjoinv(nullptr, (char **)builder->xml->pdata);
    for (guint i = 0; i < builder->xml->len; i++) {
        g_free(g_ptr_array_index(builder->xml, i));
    }
    g_ptr_array_free(builder->xml, true);
    // The count is taken before the array is released, because freeing with false hands back the
    // bare pointers and discards the length.
    builder->feature->num_regs = (int)builder->regs->len;
    builder->feature->regs = (const char *const *)g_ptr_array_free(builder->regs, false);
    trace_gdbxml_feature_builder_header(builder->feature->name, builder->feature->xmlname,
                                        builder->feature->num_regs);
    trace_gdbxml_feature_builder_content(builder->feature->xml);
}

// Aborts when the name is unknown, so it is meant for names fixed by a CPU class and not for names
// sent by the debugger, which go through get_feature_xml.
const GDBFeature *gdb_find_static_feature(const char *xmlname)
{
    for (const GDBFeature *feature = gdb_static_features; feature->xmlname; feature++) {
        if (!strcmp(feature->xmlname, xmlname)) {
            return feature;
        }
    }
    g_assert_not_reached();
}

// ---- Target description --------------------------------------------------------------

static const char *get_feature_xml(const char *p, const char **newp, GDBProcess *process)
{
    // P still holds the rest of the query, as in "target.xml:0,ffb", since a string parameter is
    // not cut at its delimiter. The loop therefore finds the name's end itself, 10 characters
    // here.
    CPUState *cpu = get_first_cpu_in_process(process);
    size_t len = 0;
    while (p[len] && p[len] != ':') {
        len++;
    }
    *newp = p + len;

    if (strncmp(p, "target.xml", len) == 0 && len <= strlen("target.xml")) {
        // Built on the first request and kept with the process. Features registered after that do
        // not show up in it, so they have to be in place before a debugger asks.
        if (!process->target_xml) {
            g_autoptr(GPtrArray) xml = g_ptr_array_new_with_free_func(g_free);
            g_ptr_array_add(xml, g_strdup("<?xml version=\"1.0\"?>"
                                          "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                                          "<target>"));
            if (cpu->cc->gdb_arch_name) {
                g_ptr_array_add(xml, g_markup_printf_escaped("<architecture>%s</architecture>",
                                                             cpu->cc->gdb_arch_name(cpu)));
            }
            for (guint i = 0; i < cpu->gdb_regs->len; i++) {
                // Each href is the name the debugger requests next, which the loop further down
                // looks up in the same feature list.
                g_ptr_array_add(xml,
                                g_markup_printf_escaped("<xi:include href=\"%s\"/>",
                                                        gdb_regs_at(cpu, i)->feature->xmlname));
            }
            g_ptr_array_add(xml, g_strdup("</target>"));
            g_ptr_array_add(xml, nullptr);
            process->target_xml = g_strjoinv(nullptr, (char **)xml->pdata);
        }
        return process->target_xml;
    }
    for (guint i = 0; i < cpu->gdb_regs->len; i++) {
        const GDBFeature *feature = gdb_regs_at(cpu, i)->feature;
        // The equal length is needed because strncmp alone would also accept a name that is just
        // the beginning of another.
        if (strncmp(p, feature->xmlname, len) == 0 && strlen(feature->xmlname) == len) {
            return feature->xml;
        }
    }
    return nullptr;
}

// ---- Parameter parsing ---------------------------------------------------------------

static const char *cmd_next_param(const char *param, const char delimiter)
{
    // Moves past one parameter and its delimiter. '?' stops at any of the four listed characters,
    // '0' takes the rest of the text, '.' skips exactly one character, and any other delimiter
    // stands for itself: with ',' the text "1000,4" leaves "4". A delimiter that is absent leaves
    // the empty string, which ends parsing.
    static const char all_delimiters[] = ",;:=";
    char curr_delimiters[2] = {0};
    const char *delimiters;

    if (delimiter == '?') {
        delimiters = all_delimiters;
    } else if (delimiter == '0') {
        return strchr(param, '\0');
    } else if (delimiter == '.' && *param) {
        return param + 1;
    } else {
        curr_delimiters[0] = delimiter;
        delimiters = curr_delimiters;
    }
    param += strcspn(param, delimiters);
    if (*param) {
        param++;
    }
    return param;
}

// "p1.2" gives process 1 and thread 2, while "3" gives process 0, meaning any, and thread 3. The
// outputs are written only as far as the kind needs them: for all processes neither id is set, and
// for all threads tid is not, so callers initialise both.
static GDBThreadIdKind read_thread_id(const char *buf, const char **end_buf, uint32_t *pid,
                                      uint32_t *tid)
{
    uint32_t p = 0, t;
    if (*buf == 'p') {
        buf++;
        if (zuvo_strtoul(buf, &buf, 16, &p)) {
            return GDB_READ_THREAD_ERR;
        }
        // The separator.
        buf++;
    }
    if (zuvo_strtoul(buf, &buf, 16, &t)) {
        return GDB_READ_THREAD_ERR;
    }
    *end_buf = buf;
    if (p == UINT32_MAX) {
        return GDB_ALL_PROCESSES;
    }
    *pid = p;
    if (t == UINT32_MAX) {
        return GDB_ALL_THREADS;
    }
    *tid = t;
    return GDB_ONE_THREAD;
}

// The schema is a row of pairs, a type and the delimiter after it. "L,L:s0" applied to
// "1000,2:abcd" yields 0x1000, 2 and the text "abcd". Numbers are hexadecimal. Data that ends
// early is not an error here; parsing stops and the handler sees fewer parameters, which is why
// handlers test params->len.
static bool cmd_parse_params(const char *data, const char *schema, GArray *params)
{
    const char *curr_schema = schema;
    const char *curr_data = data;

    while (curr_schema[0] && curr_schema[1] && *curr_data) {
        GdbCmdVariant this_param = {};
        switch (curr_schema[0]) {
        case 'l':
            if (zuvo_strtoul(curr_data, &curr_data, 16, &this_param.val_ul)) {
                return false;
            }
            break;
        case 'L':
            if (zuvo_strtou64(curr_data, &curr_data, 16, &this_param.val_ull)) {
                return false;
            }
            break;
        case 's':
            // Points into the received packet and runs to its end, whatever delimiter follows in
            // the schema, so it must not be kept beyond the command.
            this_param.data = curr_data;
            break;
        case 'o':
            this_param.opcode = *(const uint8_t *)curr_data;
            break;
        case 't':
            // A malformed thread id does not fail the parse. The error is stored in the kind, and
            // the handlers turn it into E22.
            this_param.thread_id.kind = read_thread_id(
                curr_data, &curr_data, &this_param.thread_id.pid, &this_param.thread_id.tid);
            break;
        case '?':
            // As a type, '?' skips input without producing a parameter. In "?.l0" it steps over
            // the ';' of "D;1", so the process id is still parameter 0.
            curr_data = cmd_next_param(curr_data, curr_schema[1]);
            curr_schema += 2;
            continue;
        default:
            return false;
        }
        curr_data = cmd_next_param(curr_data, curr_schema[1]);
        g_array_append_val(params, this_param);
        curr_schema += 2;
    }
    return true;
}

#define get_param(p, i) (&g_array_index(p, GdbCmdVariant, i))

// The first entry that matches decides, so a longer command has to come before one that is its
// prefix. False means that no entry matched or that the parameters did not parse; in the second
// case the remaining entries are not tried.
static bool process_string_cmd(const char *data, const GdbCmdParseEntry *cmds, int num_cmds)
{
    g_autoptr(GArray) params = g_array_new(false, true, sizeof(GdbCmdVariant));
    for (int i = 0; i < num_cmds; i++) {
        const GdbCmdParseEntry *cmd = &cmds[i];
        g_assert(cmd->handler && cmd->cmd);
        if ((cmd->cmd_startswith && !g_str_has_prefix(data, cmd->cmd)) ||
            (!cmd->cmd_startswith && strcmp(cmd->cmd, data))) {
            continue;
        }
        if (cmd->schema && !cmd_parse_params(&data[strlen(cmd->cmd)], cmd->schema, params)) {
            return false;
        }
        // Set from the entry before the handler runs. For nested tables the inner entry has the
        // last word: "v" does not allow a stop reply, but "Cont" inside it does.
        gdbserver_state.allow_stop_reply = cmd->allow_stop_reply;
        cmd->handler(params, cmd->need_cpu_context ? gdbserver_state.g_cpu : nullptr);
        return true;
    }
    return false;
}

static void run_cmd_parser(const char *data, const GdbCmdParseEntry *cmd)
{
    if (!data) {
        return;
    }
    // Both scratch buffers are emptied before each command, because the handlers and the hex
    // helpers append to them. Without this a reply would begin with leftovers of the previous one.
    g_string_set_size(gdbserver_state.str_buf, 0);
    g_byte_array_set_size(gdbserver_state.mem_buf, 0);
    if (!process_string_cmd(data, cmd, 1)) {
        gdb_put_packet("");
    }
}

// ---- Handlers ------------------------------------------------------------------------

static void put_error(int code)
{
    // The code is printed in decimal, so put_error(22) sends "E22" and put_error(0) sends "E00".
    char buf[8];
    snprintf(buf, sizeof(buf), "E%02d", code);
    gdb_put_packet(buf);
}

// Without multiprocess there is no id to read and process 1 is meant. With it, a missing id is an
// error.
static void handle_detach(GArray *params, void *)
{
    GDBProcess *process;
    uint32_t pid = 1;

    if (gdbserver_state.multiprocess) {
        if (!params->len) {
            put_error(22);
            return;
        }
        pid = get_param(params, 0)->val_ul;
    }
    process = gdb_get_process(pid);
    if (!process) {
        put_error(22);
        return;
    }
    CPUState *cpu = get_first_cpu_in_process(process);
    for (; cpu; cpu = gdb_next_cpu_in_process(cpu)) {
        gdb_breakpoint_remove_all(cpu);
    }
    // Has to come before the reselection below: gdb_first_attached_cpu skips detached processes,
    // and otherwise it could return a CPU of the one being left.
    process->attached = false;
    if (gdbserver_state.c_cpu && gdb_get_cpu_pid(gdbserver_state.c_cpu) == process->pid) {
        gdbserver_state.c_cpu = gdb_first_attached_cpu();
    }
    if (gdbserver_state.g_cpu && gdb_get_cpu_pid(gdbserver_state.g_cpu) == process->pid) {
        gdbserver_state.g_cpu = gdb_first_attached_cpu();
    }
    // With no attached process remaining, the guest is set running again and not left stopped with
    // nobody to resume it. c_cpu stays null from here until a process is attached, a case
    // handle_stop_reason checks for.
    if (!gdbserver_state.c_cpu) {
        // No CPU left to debug.
        gdb_disable_syscalls();
        gdb_continue();
    }
    gdb_put_packet("OK");
}

static void handle_thread_alive(GArray *params, void *)
{
    if (!params->len) {
        put_error(22);
        return;
    }
    auto *t = &get_param(params, 0)->thread_id;
    if (t->kind == GDB_READ_THREAD_ERR || !gdb_get_cpu(t->pid, t->tid)) {
        put_error(22);
        return;
    }
    gdb_put_packet("OK");
}

// The address is optional: "c1000" resumes at 0x1000, while a plain "c" keeps the current program
// counter. The CPU state is synchronised before the counter is replaced.
static void set_pc_from_param(GArray *params)
{
    if (params->len) {
        CPUState *cpu = gdbserver_state.c_cpu;
        cpu_synchronize_state(cpu);
        if (cpu->cc->set_pc) {
            cpu->cc->set_pc(cpu, get_param(params, 0)->val_ull);
        }
    }
}

static void handle_continue(GArray *params, void *)
{
    set_pc_from_param(params);
    gdb_continue();
}

static void handle_cont_with_sig(GArray *, void *)
{
    // The signal has no effect on the guest.
    gdb_continue();
}

static void handle_step(GArray *params, void *)
{
    set_pc_from_param(params);
    CPUState *cpu = gdbserver_state.c_cpu;
    trace_gdbstub_op_stepping(cpu->cpu_index);
    // The step mode is set before the machine resumes, with the flags last chosen through
    // handle_set_zuvo_sstep.
    gdb_cpu_single_step(cpu, gdbserver_state.sstep_flags);
    gdb_continue();
}

// "bs" steps back and "bc" runs back. E22 means that reverse execution is not available, E14 that
// it could not be started, and the empty reply that the operation is unknown.
static void handle_backward(GArray *params, void *)
{
    if (!gdbserver_state.accel_config.can_reverse) {
        put_error(22);
        return;
    }
    if (params->len == 1) {
        char op = (char)get_param(params, 0)->opcode;
        // Once it starts, the machine runs and the stop reply comes when it
        // stops.
        if (op == 's' || op == 'c') {
            if (!(op == 's' ? gdb_reverse_step() : gdb_reverse_continue())) {
                put_error(14);
            }
            return;
        }
    }
    gdb_put_packet("");
}

static void handle_set_thread(GArray *params, void *)
{
    if (params->len != 2) {
        put_error(22);
        return;
    }
    auto *t = &get_param(params, 1)->thread_id;
    if (t->kind == GDB_READ_THREAD_ERR) {
        put_error(22);
        return;
    }
    // Selecting all threads or processes is acknowledged but changes nothing, since c_cpu and
    // g_cpu each hold a single CPU. Thread 0 is a different case: "Hg0" goes on to gdb_get_cpu,
    // which picks the first attached CPU.
    if (t->kind != GDB_ONE_THREAD) {
        gdb_put_packet("OK");
        return;
    }
    CPUState *cpu = gdb_get_cpu(t->pid, t->tid);
    if (!cpu) {
        put_error(22);
        return;
    }
    switch (get_param(params, 0)->opcode) {
    case 'c':
        gdbserver_state.c_cpu = cpu;
        gdb_put_packet("OK");
        break;
    case 'g':
        gdbserver_state.g_cpu = cpu;
        gdb_put_packet("OK");
        break;
    default:
        put_error(22);
        break;
    }
}

// "Z" and "z": "not supported" gets the empty reply, other failures E22.
static void handle_breakpoint(GArray *params,
                              int (*op)(CPUState *cs, int type, vaddr addr, vaddr len))
{
    // "Z0,1000,1" arrives as type 0, address 0x1000 and length 1. Insertion and removal differ
    // only in OP, so both follow the same rules for replies.
    if (params->len != 3) {
        put_error(22);
        return;
    }
    int res = op(gdbserver_state.c_cpu, get_param(params, 0)->val_ul, get_param(params, 1)->val_ull,
                 get_param(params, 2)->val_ull);
    if (res >= 0) {
        gdb_put_packet("OK");
    } else if (res == -ENOSYS) {
        gdb_put_packet("");
    } else {
        put_error(22);
    }
}

static void handle_insert_bp(GArray *params, void *)
{
    handle_breakpoint(params, gdb_breakpoint_insert);
}

static void handle_remove_bp(GArray *params, void *)
{
    handle_breakpoint(params, gdb_breakpoint_remove);
}

static void handle_set_reg(GArray *params, void *)
{
    if (params->len != 2) {
        put_error(22);
        return;
    }
    const char *hex = get_param(params, 1)->data;
    // The digits are in memory order, so for the little-endian "P8=78563412" the bytes 78 56 34 12
    // reach register 8, eip, as 0x12345678.
    gdb_hextomem(gdbserver_state.mem_buf, hex, (int)(strlen(hex) / 2));
    gdb_write_register(gdbserver_state.g_cpu, gdbserver_state.mem_buf->data,
                       (int)get_param(params, 0)->val_ull);
    gdb_put_packet("OK");
}

static void handle_get_reg(GArray *params, void *)
{
    if (!params->len) {
        put_error(14);
        return;
    }
    // mem_buf is empty at this point, so the register's bytes start at its beginning and reg_size
    // covers exactly what was appended.
    int reg_size = gdb_read_register(gdbserver_state.g_cpu, gdbserver_state.mem_buf,
                                     (int)get_param(params, 0)->val_ull);
    if (!reg_size) {
        put_error(14);
        return;
    }
    gdb_memtohex(gdbserver_state.str_buf, gdbserver_state.mem_buf->data, reg_size);
    gdb_put_strbuf();
}

static void handle_write_mem(GArray *params, void *)
{
    if (params->len != 3) {
        put_error(22);
        return;
    }
    uint64_t len = get_param(params, 1)->val_ull;
    const char *hex = get_param(params, 2)->data;
    // Two digits per byte, compared without doubling LEN (which may overflow).
    if (len > strlen(hex) / 2) {
        put_error(22);
        return;
    }
    // The check above bounds LEN by the packet's own length, so the cast cannot lose bits.
    // "M1000,2:abcd" has 4 / 2 = 2 bytes and passes, while a length of 3 with the same digits is
    // refused. Digits beyond LEN are ignored.
    gdb_hextomem(gdbserver_state.mem_buf, hex, (int)len);
    if (gdb_target_memory_rw_debug(gdbserver_state.g_cpu, get_param(params, 0)->val_ull,
                                   gdbserver_state.mem_buf->data, (int)gdbserver_state.mem_buf->len,
                                   true)) {
        put_error(14);
        return;
    }
    gdb_put_packet("OK");
}

static void handle_read_mem(GArray *params, void *)
{
    if (params->len != 2) {
        put_error(22);
        return;
    }
    uint64_t len = get_param(params, 1)->val_ull;
    // The reply must fit one packet.
    if (len > MAX_PACKET_LENGTH / 2) {
        put_error(22);
        return;
    }
    g_byte_array_set_size(gdbserver_state.mem_buf, (guint)len);
    if (gdb_target_memory_rw_debug(gdbserver_state.g_cpu, get_param(params, 0)->val_ull,
                                   gdbserver_state.mem_buf->data, (int)gdbserver_state.mem_buf->len,
                                   false)) {
        put_error(14);
        return;
    }
    gdb_memtohex(gdbserver_state.str_buf, gdbserver_state.mem_buf->data,
                 (int)gdbserver_state.mem_buf->len);
    gdb_put_strbuf();
}

// Takes the registers in number order from one block of bytes without separators, the layout that
// handle_read_all_regs produces. The loop ends when the bytes run out, so a payload that stops
// after some registers leaves the later ones unchanged.
static void handle_write_all_regs(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    CPUState *cpu = gdbserver_state.g_cpu;
    cpu_synchronize_state(cpu);
    const char *hex = get_param(params, 0)->data;
    int len = (int)(strlen(hex) / 2);
    gdb_hextomem(gdbserver_state.mem_buf, hex, len);
    uint8_t *registers = gdbserver_state.mem_buf->data;
    for (int reg = 0; reg < cpu->gdb_num_g_regs && len > 0; reg++) {
        int size = gdb_write_register(cpu, registers, reg);
        len -= size;
        registers += size;
    }
    gdb_put_packet("OK");
}

static void handle_read_all_regs(GArray *, void *)
{
    CPUState *cpu = gdbserver_state.g_cpu;
    cpu_synchronize_state(cpu);
    g_byte_array_set_size(gdbserver_state.mem_buf, 0);
    guint len = 0;
    for (int reg = 0; reg < cpu->gdb_num_g_regs; reg++) {
        // A register that reports size 0 adds nothing and moves the later ones forward. The
        // assertion catches a callback whose result differs from what it appended, which would
        // shift the values after it in the debugger's view.
        int size = gdb_read_register(cpu, gdbserver_state.mem_buf, reg);
        // Each reader appends exactly what it reports.
        assert((guint)size == gdbserver_state.mem_buf->len - len);
        len += size;
    }
    gdb_memtohex(gdbserver_state.str_buf, gdbserver_state.mem_buf->data, (int)len);
    gdb_put_strbuf();
}

static void handle_kill(void)
{
    fprintf(stderr, "\nZUVO: Terminated via GDBstub\n");
    gdb_exit(0);
    gdb_zuvo_exit(0);
}

static void handle_stop_reason(GArray *, void *)
{
    CPUState *cpu = gdbserver_state.c_cpu;
    if (!cpu) {
        // Every process detached: no CPU to report on; say so, without failing.
        put_error(22);
        return;
    }
    if (gdbserver_state.allow_stop_reply) {
        // Signal 5 is the trap signal, so thread index 1 gives "T05core:01;". Clearing the flag
        // afterwards means that one permission yields one stop reply.
        g_string_printf(gdbserver_state.str_buf, "T%02xcore:%02x;", 5, gdb_get_cpu_index(cpu));
        gdb_put_strbuf();
        gdbserver_state.allow_stop_reply = false;
    }
    // A client that asks why starts from a clean slate.
    gdb_breakpoint_remove_all(cpu);
}

// ---- "v" commands --------------------------------------------------------------------

static void handle_v_cont_query(GArray *, void *)
{
    gdb_put_packet("vCont;c;C;s;S");
}

// Returns a negative errno for E22, 1 for the empty reply, 0 when resumed.
static int gdb_handle_vcont(const char *p)
{
    // newstates has one slot per CPU: 0 where there is no CPU, 1 where no action has been given
    // yet, and then 'c' or 's'. For ";s:1;c" thread 1 gets 's' first, and the final "c" fills the
    // attached CPUs still at 1. Nothing resumes until the whole text has parsed.
    int max_cpus = gdb_get_max_cpus();
    g_autofree char *newstates = g_new0(char, max_cpus);
    CPUState *cpu;

    CPU_FOREACH(cpu)
    {
        if (cpu->cpu_index < max_cpus) {
            newstates[cpu->cpu_index] = 1;
        }
    }
    while (*p) {
        if (*p++ != ';') {
            return 1;
        }
        char cur_action = *p++;
        // The forms with a signal are reduced to plain continue and step. The number still has to
        // be parsed so that p reaches the thread part.
        if (cur_action == 'C' || cur_action == 'S') {
            cur_action = (char)g_ascii_tolower(cur_action);
            uint32_t signal;
            int res = zuvo_strtoul(p, &p, 16, &signal);
            if (res) {
                return res == -EINVAL || res == -ERANGE ? -EINVAL : 1;
            }
        } else if (cur_action != 'c' && cur_action != 's') {
            return 1;
        }
        if (*p == '\0' || *p == ';') {
            // No thread: every attached CPU.
            for (cpu = gdb_first_attached_cpu(); cpu; cpu = gdb_next_attached_cpu(cpu)) {
                if (newstates[cpu->cpu_index] == 1) {
                    newstates[cpu->cpu_index] = cur_action;
                    gdbserver_state.c_cpu = cpu;
                }
            }
            continue;
        }
        if (*p++ != ':') {
            return 1;
        }
        // Cleared first because read_thread_id leaves some ids unwritten, depending on the kind.
        uint32_t pid = 0, tid = 0;
        GDBThreadIdKind kind = read_thread_id(p, &p, &pid, &tid);
        if (kind == GDB_READ_THREAD_ERR) {
            return -EINVAL;
        }
        if (kind == GDB_ALL_PROCESSES) {
            for (cpu = gdb_first_attached_cpu(); cpu; cpu = gdb_next_attached_cpu(cpu)) {
                if (newstates[cpu->cpu_index] == 1) {
                    newstates[cpu->cpu_index] = cur_action;
                    gdbserver_state.c_cpu = cpu;
                }
            }
        } else if (kind == GDB_ALL_THREADS) {
            GDBProcess *process = gdb_get_process(pid);
            if (!process || !process->attached) {
                return -EINVAL;
            }
            for (cpu = get_first_cpu_in_process(process); cpu; cpu = gdb_next_cpu_in_process(cpu)) {
                if (newstates[cpu->cpu_index] == 1) {
                    newstates[cpu->cpu_index] = cur_action;
                    gdbserver_state.c_cpu = cpu;
                }
            }
        } else {
            cpu = gdb_get_cpu(pid, tid);
            if (!cpu) {
                return -EINVAL;
            }
            // The first action that names a CPU wins.
            if (newstates[cpu->cpu_index] == 1) {
                newstates[cpu->cpu_index] = cur_action;
                gdbserver_state.c_cpu = cpu;
            }
        }
    }
    gdb_continue_partial(newstates);
    return 0;
}

static void handle_v_cont(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    // Success sends nothing here: the answer to a resume is the stop reply that follows when the
    // guest halts.
    int res = gdb_handle_vcont(get_param(params, 0)->data);
    if (res < 0) {
        put_error(22);
    } else if (res > 0) {
        gdb_put_packet("");
    }
}

// The error text is put in place first and replaced once the attach succeeds, so an unknown
// process or one without CPUs ends in E22. Both selected CPUs move to the first CPU of the
// process, and the stop reply uses up the permission given by the table entry.
static void handle_v_attach(GArray *params, void *)
{
    g_string_assign(gdbserver_state.str_buf, "E22");
    if (params->len) {
        GDBProcess *process = gdb_get_process(get_param(params, 0)->val_ul);
        CPUState *cpu = process ? get_first_cpu_in_process(process) : nullptr;
        if (cpu) {
            process->attached = true;
            gdbserver_state.g_cpu = cpu;
            gdbserver_state.c_cpu = cpu;
            if (gdbserver_state.allow_stop_reply) {
                g_string_printf(gdbserver_state.str_buf, "T%02xcore:%02x;", 5,
                                gdb_get_cpu_index(cpu));
                gdbserver_state.allow_stop_reply = false;
            }
        }
    }
    gdb_put_strbuf();
}

static void handle_v_kill(GArray *, void *)
{
    // The reply has to go out before handle_kill, which ends the session.
    gdb_put_packet("OK");
    handle_kill();
}

// "Cont?" has to stay ahead of "Cont", which is a prefix of it and would otherwise take the query
// as an action list. The names lack the leading 'v', which the outer table has already consumed.
static const GdbCmdParseEntry gdb_v_commands_table[] = {
    {.handler = handle_v_cont_query, .cmd = "Cont?", .cmd_startswith = true},
    {.handler = handle_v_cont,
     .cmd = "Cont",
     .cmd_startswith = true,
     .schema = "s0",
     .allow_stop_reply = true},
    {.handler = handle_v_attach,
     .cmd = "Attach;",
     .cmd_startswith = true,
     .schema = "l0",
     .allow_stop_reply = true},
    {.handler = handle_v_kill, .cmd = "Kill;", .cmd_startswith = true},
};

static void handle_v_commands(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    if (!process_string_cmd(get_param(params, 0)->data, gdb_v_commands_table,
                            (int)ARRAY_SIZE(gdb_v_commands_table))) {
        gdb_put_packet("");
    }
}

// ---- Queries -------------------------------------------------------------------------

static void handle_query_zuvo_sstepbits(GArray *, void *)
{
    g_string_printf(gdbserver_state.str_buf, "ENABLE=%x", SSTEP_ENABLE);
    if (gdbserver_state.accel_config.sstep_flags & SSTEP_NOIRQ) {
        g_string_append_printf(gdbserver_state.str_buf, ",NOIRQ=%x", SSTEP_NOIRQ);
    }
    if (gdbserver_state.accel_config.sstep_flags & SSTEP_NOTIMER) {
        g_string_append_printf(gdbserver_state.str_buf, ",NOTIMER=%x", SSTEP_NOTIMER);
    }
    gdb_put_strbuf();
}

static void handle_set_zuvo_sstep(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    uint32_t new_sstep_flags = get_param(params, 0)->val_ul;
    // Refuses any bit the accelerator does not offer: with only bit 0 on offer, a request for 5
    // leaves 5 & ~1 = 4 and gets E22. The current flags stay as they were in that case.
    if (new_sstep_flags & ~gdbserver_state.accel_config.sstep_flags) {
        put_error(22);
        return;
    }
    gdbserver_state.sstep_flags = (int)new_sstep_flags;
    gdb_put_packet("OK");
}

static void handle_query_zuvo_sstep(GArray *, void *)
{
    g_string_printf(gdbserver_state.str_buf, "0x%x", gdbserver_state.sstep_flags);
    gdb_put_strbuf();
}

static void handle_query_curr_tid(GArray *, void *)
{
    // The first CPU of the register CPU's process.
    GDBProcess *process = gdb_get_cpu_process(gdbserver_state.g_cpu);
    CPUState *cpu = get_first_cpu_in_process(process);
    g_string_assign(gdbserver_state.str_buf, "QC");
    gdb_append_thread_id(cpu, gdbserver_state.str_buf);
    gdb_put_strbuf();
}

static void handle_query_threads(GArray *, void *)
{
    // Lists one thread per packet and moves the query_cpu cursor on after each. Two attached CPUs
    // give two replies starting with "m" and then "l", which tells the debugger to stop asking.
    // handle_query_first_threads rewinds the cursor.
    if (!gdbserver_state.query_cpu) {
        gdb_put_packet("l");
        return;
    }
    g_string_assign(gdbserver_state.str_buf, "m");
    gdb_append_thread_id(gdbserver_state.query_cpu, gdbserver_state.str_buf);
    gdb_put_strbuf();
    gdbserver_state.query_cpu = gdb_next_attached_cpu(gdbserver_state.query_cpu);
}

static void handle_query_gdb_server_version(GArray *, void *)
{
    gdb_put_packet("name:zuvo-system-i386;version:11.1.90;");
}

static void handle_query_first_threads(GArray *params, void *user_ctx)
{
    gdbserver_state.query_cpu = gdb_first_attached_cpu();
    handle_query_threads(params, user_ctx);
}

static void handle_query_thread_extra(GArray *params, void *)
{
    if (!params->len) {
        put_error(22);
        return;
    }
    auto *t = &get_param(params, 0)->thread_id;
    if (t->kind == GDB_READ_THREAD_ERR) {
        put_error(22);
        return;
    }
    CPUState *cpu = gdb_get_cpu(t->pid, t->tid);
    if (!cpu) {
        put_error(22);
        return;
    }
    cpu_synchronize_state(cpu);
    // Only cluster CPUs make more than one process, and this machine has no
    // clusters: the text is always the single-process form.
    g_autoptr(GString) rs = g_string_new(nullptr);
    // "halted " carries a trailing space to match the seven letters of "running". The protocol
    // wants this text in hex, hence the separate string that is encoded into str_buf.
    g_string_printf(rs, "CPU#%d [%s]", cpu->cpu_index, cpu->halted ? "halted " : "running");
    trace_gdbstub_op_extra_info(rs->str);
    gdb_memtohex(gdbserver_state.str_buf, (const uint8_t *)rs->str, (int)rs->len);
    gdb_put_strbuf();
}

// ---- Extension tables ------------------------------------------------------------------

static GPtrArray *extra_query_flags;     // of owned texts
// Both tables are null until something is added, and process_extended_table checks for that.
static GPtrArray *extended_query_table; // of const GdbCmdParseEntry *
static GPtrArray *extended_set_table;

// The text is added to the Supported reply as it stands, so it has to bring its own leading ';'. A
// copy is kept, and adding the same text again does nothing.
void gdb_extend_qsupported_features(const char *qflags)
{
    if (!extra_query_flags) {
        extra_query_flags = g_ptr_array_new_with_free_func(g_free);
    }
    for (guint i = 0; i < extra_query_flags->len; i++) {
        if (!strcmp(static_cast<const char *>(g_ptr_array_index(extra_query_flags, i)), qflags)) {
            return;
        }
    }
    g_ptr_array_add(extra_query_flags, g_strdup(qflags));
}

// Stores the entry pointers without copying what they point to, so the entries have to outlive the
// table. The same pointer is added once, which lets a caller register its list repeatedly.
static void extend_table(GPtrArray **table, GPtrArray *entries)
{
    if (!*table) {
        *table = g_ptr_array_new();
    }
    for (guint i = 0; i < entries->len; i++) {
        gpointer entry = g_ptr_array_index(entries, i);
        if (!g_ptr_array_find(*table, entry, nullptr)) {
            g_ptr_array_add(*table, entry);
        }
    }
}

void gdb_extend_query_table(GPtrArray *new_queries)
{
    extend_table(&extended_query_table, new_queries);
}

void gdb_extend_set_table(GPtrArray *new_sets)
{
    extend_table(&extended_set_table, new_sets);
}

// Whether one of the added entries of TABLE took DATA.
static bool process_extended_table(const char *data, GPtrArray *table)
{
    for (guint i = 0; table && i < table->len; i++) {
        auto *entry = static_cast<const GdbCmdParseEntry *>(g_ptr_array_index(table, i));
        // Entries are tried one at a time, so one whose parameters do not parse does not keep a
        // later one from being tried, unlike in the built-in tables.
        if (process_string_cmd(data, entry, 1)) {
            return true;
        }
    }
    return false;
}

static void handle_query_supported(GArray *params, void *)
{
    g_string_printf(gdbserver_state.str_buf, "PacketSize=%x", MAX_PACKET_LENGTH);
    CPUState *first = ZTAILQ_FIRST(&cpus_queue);
    if (first && gdb_core_xml(first)) {
        g_string_append(gdbserver_state.str_buf, ";qXfer:features:read+");
    }
    if (gdbserver_state.accel_config.can_reverse) {
        g_string_append(gdbserver_state.str_buf, ";ReverseStep+;ReverseContinue+");
    }
    // The reply offers multiprocess in any case, but the longer thread ids are used only once the
    // debugger has offered it too. From then on handle_detach also expects a process id.
    if (params->len && strstr(get_param(params, 0)->data, "multiprocess+")) {
        gdbserver_state.multiprocess = true;
    }
    g_string_append(gdbserver_state.str_buf, ";vContSupported+;multiprocess+");
    for (guint i = 0; extra_query_flags && i < extra_query_flags->len; i++) {
        g_string_append(gdbserver_state.str_buf,
                        static_cast<const char *>(g_ptr_array_index(extra_query_flags, i)));
    }
    gdb_put_strbuf();
}

// The longest chunk of a description one reply carries.
static constexpr unsigned long XFER_CHUNK_MAX = (MAX_PACKET_LENGTH / 2) - 3 - 13;

static void handle_query_xfer_features(GArray *params, void *)
{
    if (params->len < 3) {
        put_error(22);
        return;
    }
    GDBProcess *process = gdb_get_cpu_process(gdbserver_state.g_cpu);
    if (!gdb_core_xml(gdbserver_state.g_cpu)) {
        gdb_put_packet("");
        return;
    }
    const char *p = get_param(params, 0)->data;
    const char *xml = get_feature_xml(p, &p, process);
    unsigned long addr = get_param(params, 1)->val_ul;
    unsigned long len = get_param(params, 2)->val_ul;
    size_t total_len = xml ? strlen(xml) : 0;
    // An offset equal to the length is valid and produces an empty last chunk; one beyond it, or
    // an unknown name, gets E00.
    if (!xml || addr > total_len) {
        put_error(0);
        return;
    }
    // The limit is below half a packet because gdb_memtox may double each byte.
    len = MIN(len, XFER_CHUNK_MAX);
    // "m" announces that more follows and "l" marks the end. With a text of 10 bytes, offset 8 and
    // length 4, two bytes remain, so the reply is "l" and those two. A request for exactly the
    // rest also gets "l".
    if (len < total_len - addr) {
        g_string_assign(gdbserver_state.str_buf, "m");
        gdb_memtox(gdbserver_state.str_buf, xml + addr, (int)len);
    } else {
        g_string_assign(gdbserver_state.str_buf, "l");
        gdb_memtox(gdbserver_state.str_buf, xml + addr, (int)(total_len - addr));
    }
    // The payload is escaped already and is sent by its length; the last argument asks for a hex
    // trace.
    gdb_put_packet_binary(gdbserver_state.str_buf->str, (int)gdbserver_state.str_buf->len, true);
}

static void handle_query_zuvo_supported(GArray *, void *)
{
    g_string_printf(gdbserver_state.str_buf, "sstepbits;sstep");
    g_string_append(gdbserver_state.str_buf, ";PhyMemMode");
    gdb_put_strbuf();
}

// Tried for both "q" and "Q" packets. The names without cmd_startswith have to match in full, so
// "zuvo.sstep" does not catch "zuvo.sstep=1" or "zuvo.sstepbits".
static const GdbCmdParseEntry gdb_gen_query_set_common_table[] = {
    {.handler = handle_query_zuvo_sstepbits, .cmd = "zuvo.sstepbits"},
    {.handler = handle_query_zuvo_sstep, .cmd = "zuvo.sstep"},
    {.handler = handle_set_zuvo_sstep,
     .cmd = "zuvo.sstep=",
     .cmd_startswith = true,
     .schema = "l0"},
};

// Exact matching keeps the one-letter "C" from catching longer queries. "Supported" appears twice
// because the debugger's feature list is optional; without it the handler gets no parameters and
// checks for that.
static const GdbCmdParseEntry gdb_gen_query_table[] = {
    {.handler = handle_query_curr_tid, .cmd = "C"},
    {.handler = handle_query_threads, .cmd = "sThreadInfo"},
    {.handler = handle_query_gdb_server_version, .cmd = "GDBServerVersion"},
    {.handler = handle_query_first_threads, .cmd = "fThreadInfo"},
    {.handler = handle_query_thread_extra,
     .cmd = "ThreadExtraInfo,",
     .cmd_startswith = true,
     .schema = "t0"},
    {.handler = gdb_handle_query_rcmd, .cmd = "Rcmd,", .cmd_startswith = true, .schema = "s0"},
    {.handler = handle_query_supported,
     .cmd = "Supported:",
     .cmd_startswith = true,
     .schema = "s0"},
    {.handler = handle_query_supported, .cmd = "Supported", .schema = "s0"},
    {.handler = handle_query_xfer_features,
     .cmd = "Xfer:features:read:",
     .cmd_startswith = true,
     .schema = "s:l,l0"},
    {.handler = gdb_handle_query_attached, .cmd = "Attached:", .cmd_startswith = true},
    {.handler = gdb_handle_query_attached, .cmd = "Attached"},
    {.handler = handle_query_zuvo_supported, .cmd = "zuvo.Supported"},
    {.handler = gdb_handle_query_zuvo_phy_mem_mode, .cmd = "zuvo.PhyMemMode"},
};

// The separator is part of each name, so the parameter text begins directly at the value.
static const GdbCmdParseEntry gdb_gen_set_table[] = {
    {.handler = handle_set_zuvo_sstep,
     .cmd = "zuvo.sstep:",
     .cmd_startswith = true,
     .schema = "l0"},
    {.handler = gdb_handle_set_zuvo_phy_mem_mode,
     .cmd = "zuvo.PhyMemMode:",
     .cmd_startswith = true,
     .schema = "l0"},
};

static bool process_table(const char *data, const GdbCmdParseEntry *table, size_t n)
{
    return process_string_cmd(data, table, (int)n);
}

static void handle_gen_query(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    const char *data = get_param(params, 0)->data;
    // Built-in entries come before added ones, so an extension cannot replace a built-in query
    // that parses. A query whose parameters fail to parse falls through all three steps and is
    // answered like an unknown one.
    if (process_table(data, gdb_gen_query_set_common_table,
                      ARRAY_SIZE(gdb_gen_query_set_common_table)) ||
        process_table(data, gdb_gen_query_table, ARRAY_SIZE(gdb_gen_query_table)) ||
        process_extended_table(data, extended_query_table)) {
        return;
    }
    gdb_put_packet("");
}

static void handle_gen_set(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    const char *data = get_param(params, 0)->data;
    if (process_table(data, gdb_gen_query_set_common_table,
                      ARRAY_SIZE(gdb_gen_query_set_common_table)) ||
        process_table(data, gdb_gen_set_table, ARRAY_SIZE(gdb_gen_set_table)) ||
        process_extended_table(data, extended_set_table)) {
        return;
    }
    gdb_put_packet("");
}

// ---- Dispatch ------------------------------------------------------------------------

// One entry per first character; a null handler marks the special cases.
static constexpr GdbCmdParseEntry packet_table[] = {
    {.handler = handle_stop_reason, .cmd = "?", .cmd_startswith = true, .allow_stop_reply = true},
    {.handler = handle_cont_with_sig,
     .cmd = "C",
     .cmd_startswith = true,
     .schema = "l0",
     .allow_stop_reply = true},
    {.handler = handle_detach, .cmd = "D", .cmd_startswith = true, .schema = "?.l0"},
    {.handler = gdb_handle_file_io, .cmd = "F", .cmd_startswith = true, .schema = "L,L,o0"},
    {.handler = handle_write_all_regs, .cmd = "G", .cmd_startswith = true, .schema = "s0"},
    {.handler = handle_set_thread, .cmd = "H", .cmd_startswith = true, .schema = "o.t0"},
    {.handler = handle_write_mem, .cmd = "M", .cmd_startswith = true, .schema = "L,L:s0"},
    {.handler = handle_set_reg, .cmd = "P", .cmd_startswith = true, .schema = "L?s0"},
    {.handler = handle_gen_set, .cmd = "Q", .cmd_startswith = true, .schema = "s0"},
    {.handler = handle_thread_alive, .cmd = "T", .cmd_startswith = true, .schema = "t0"},
    {.handler = handle_insert_bp, .cmd = "Z", .cmd_startswith = true, .schema = "l?L?L0"},
    {.handler = handle_backward,
     .cmd = "b",
     .cmd_startswith = true,
     .schema = "o0",
     .allow_stop_reply = true},
    {.handler = handle_continue,
     .cmd = "c",
     .cmd_startswith = true,
     .schema = "L0",
     .allow_stop_reply = true},
    {.handler = handle_read_all_regs, .cmd = "g", .cmd_startswith = true},
    {.handler = handle_read_mem, .cmd = "m", .cmd_startswith = true, .schema = "L,L0"},
    {.handler = handle_get_reg, .cmd = "p", .cmd_startswith = true, .schema = "L0"},
    {.handler = handle_gen_query, .cmd = "q", .cmd_startswith = true, .schema = "s0"},
    {.handler = handle_step,
     .cmd = "s",
     .cmd_startswith = true,
     .schema = "L0",
     .allow_stop_reply = true},
    {.handler = handle_v_commands, .cmd = "v", .cmd_startswith = true, .schema = "s0"},
    {.handler = handle_remove_bp, .cmd = "z", .cmd_startswith = true, .schema = "l?L?L0"},
};

// Expects a terminated body whose checksum has been verified. '!' and 'k' take no parameters and
// are dealt with before the table; 'k' gets no reply.
void gdb_handle_packet(const char *line_buf)
{
    switch (line_buf[0]) {
    case '!':
        gdb_put_packet("OK");
        return;
    case 'k':
        handle_kill();
        return;
    default:
        break;
    }
    // The first character alone selects the entry, so packet_table can hold one command per
    // letter, and "q", "Q" and "v" branch further in their own tables. An empty packet starts with
    // the terminator, matches nothing and gets the empty reply.
    for (const GdbCmdParseEntry &entry : packet_table) {
        if (entry.cmd[0] == line_buf[0]) {
            run_cmd_parser(line_buf, &entry);
            return;
        }
    }
    // Unknown packets get the empty reply.
    gdb_put_packet("");
}
