/* Reading a bus file into a simulated bus (format in soem_standin.h). */
#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "soem_sim.h"

/* Parses a bus file line by line into a zeroed soem_sim_bus, and supplies the time, trace, record
   and reading helpers the rest of the simulation calls. soem_sim_bus_read takes each line from
   read_line, refuses zero bytes and over-long lines, and passes the rest to parse_line, which acts
   on the first word. Slave lines go through parse_slave and parse_slave_key, which fill one
   soem_sim_slave from its model's defaults and then from key=value tokens. Every error goes
   through fail, which writes "path:line: reason" into the caller's buffer. The first error stops
   reading, and the partly built bus is freed. */
enum { LINE_MAX_BYTES = 1024 };

/* Carries what every parse step needs: the bus being filled, plus the file name, the current line
   number and the caller's buffer for error texts. */
typedef struct parse_state {
    soem_sim_bus* bus;
    const char* path;
    int line;
    char* why;
    size_t why_size;
} parse_state;

static bool fail(parse_state* p, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Always returns false, so a caller can write return fail(...). The path:line prefix goes first;
   when that alone fills the buffer, the text is left as the cut prefix. */
static bool fail(parse_state* p, const char* format, ...) {
    int used = snprintf(p->why, p->why_size, "%s:%d: ", p->path, p->line);
    if (used < 0 || (size_t)used >= p->why_size) return false;
    va_list args;
    va_start(args, format);
    vsnprintf(p->why + used, p->why_size - (size_t)used, format, args);
    va_end(args);
    return false;
}

/* Whole-token unsigned number, decimal or 0x-hex, at most `max`. */
static bool parse_number(const char* text, uint64_t max, uint64_t* value) {
    int base = 10;
    /* A 0x or 0X prefix switches to hex, so "0x1F" gives 31. "0x" alone fails, because the
       character after it is the terminating zero. */
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    unsigned char first = (unsigned char)*text;
    /* strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge value,
       so the first character must already be a digit. */
    if (!(base == 16 ? isxdigit(first) : isdigit(first))) return false; /* no sign, no blank */
    char* end = NULL;
    errno = 0;
    unsigned long long v = strtoull(text, &end, base);
    /* The whole token must be used and be within max: "12ab" fails, and so does "300" against a
       max of 255. */
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

static bool parse_real(const char* text, double* value) {
    char* end = NULL;
    errno = 0;
    double v = strtod(text, &end);
    /* Refuses empty text, trailing characters, results out of range (errno set) and inf or nan
       written as text. */
    if (errno != 0 || end == text || *end != '\0' || !isfinite(v)) return false;
    *value = v;
    return true;
}

static bool open_output(parse_state* p, FILE** file, const char* path) {
    /* The slot being filled decides which word the text names. trace and record may each be given
       once per bus file, and both are opened for appending. */
    if (*file) return fail(p, "a second %s file", file == &p->bus->trace ? "trace" : "record");
    *file = fopen(path, "a");
    if (!*file) return fail(p, "cannot open %s: %s", path, strerror(errno));
    return true;
}

static bool set_state_key(parse_state* p, const char* key, const char* value, uint16_t* out) {
    uint64_t v = 0;
    if (!parse_number(value, 0x0f, &v)) return fail(p, "%s= wants an AL state 0..15", key);
    *out = (uint16_t)v;
    return true;
}

/* Describes one numeric slave key by its largest value and its field's offset and width in
   soem_sim_slave, so that one loop can parse and store them all. */
typedef struct number_key {
    const char* key;
    uint64_t max;
    size_t offset;
    size_t size;
} number_key;

#define SLAVE_FIELD(key, max, field) \
    { key, max, offsetof(soem_sim_slave, field), sizeof(((soem_sim_slave*)0)->field) }

/* Order matters here. parse_slave_key sets bit i of given for entry i, and GIVEN_IN, GIVEN_OUT,
   GIVEN_IBITS and GIVEN_OBITS are bits 1 to 4, matching in, out, ibits and obits. */
static const number_key number_keys[] = {
    SLAVE_FIELD("product", UINT32_MAX, product),
    SLAVE_FIELD("in", 65535, in_bytes),
    SLAVE_FIELD("out", 65535, out_bytes),
    SLAVE_FIELD("ibits", 65535, ibits),
    SLAVE_FIELD("obits", 65535, obits),
    SLAVE_FIELD("istart", 7, istart),
    SLAVE_FIELD("ostart", 7, ostart),
    SLAVE_FIELD("al", 0xffff, al_code),
};

/* The readings; soc and status fill 16-bit fields of the boards' images, the others floats. */
static const struct {
    /* Entries follow soem_sim_reading's order, because parse_slave_key stores entry i into
       reading[i]. */
    const char* key;
    bool u16; /* a whole number up to 65535 */
} reading_keys[SOEM_SIM_READINGS] = {
    {"voltage", false}, {"current", false}, {"power", false}, {"soc", true}, {"status", true},
};

/* The value of key=value as a whole number up to `max`, or a failure naming the key. */
static bool parse_key_number(parse_state* p, const char* key, const char* value, uint64_t max,
                             uint64_t* v) {
    if (parse_number(value, max, v)) return true;
    return fail(p, "%s= wants a number up to %llu", key, (unsigned long long)max);
}

static void store_number(soem_sim_slave* s, const number_key* k, uint64_t v) {
    /* Writes v at the field's own width, chosen from its recorded size: 4 bytes for product, in
       and out, 2 for ibits, obits and al, and 1 for istart and ostart. The table's max already
       keeps v within that width. */
    unsigned char* field = (unsigned char*)s + k->offset;
    if (k->size == sizeof(uint32_t)) {
        uint32_t n = (uint32_t)v;
        memcpy(field, &n, sizeof n);
    } else if (k->size == sizeof(uint16_t)) {
        uint16_t n = (uint16_t)v;
        memcpy(field, &n, sizeof n);
    } else {
        uint8_t n = (uint8_t)v;
        memcpy(field, &n, sizeof n);
    }
}

/* One key=value of a slave line; `given` notes which sizes the file set. */
static bool parse_slave_key(parse_state* p, soem_sim_slave* s, char* token, unsigned* given) {
    /* Splits at the first '=', so a value may itself contain '='. A token with no '=' or an empty
       key, as in "=5", is refused. */
    char* eq = strchr(token, '=');
    if (!eq || eq == token) return fail(p, "expected key=value, got \"%s\"", token);
    *eq = '\0';
    const char* key = token;
    const char* value = eq + 1;
    if (strcmp(key, "name") == 0) {
        /* name holds EC_MAXNAME bytes plus the terminating zero, so a name of exactly EC_MAXNAME
           bytes still fits. */
        if (strlen(value) > EC_MAXNAME) return fail(p, "name longer than %d bytes", EC_MAXNAME);
        strcpy(s->name, value);
        return true;
    }
    if (strcmp(key, "max") == 0) return set_state_key(p, key, value, &s->max_state);
    if (strcmp(key, "flag") == 0) return set_state_key(p, key, value, &s->flag_state);
    if (strcmp(key, "hold") == 0) return set_state_key(p, key, value, &s->hold_state);
    if (strcmp(key, "lost") == 0) {
        uint64_t v = 0;
        if (!parse_number(value, INT64_MAX, &v)) return fail(p, "lost= wants a frame number");
        s->lost_frame = (int64_t)v;
        return true;
    }
    for (size_t i = 0; i < sizeof number_keys / sizeof number_keys[0]; ++i) {
        if (strcmp(key, number_keys[i].key) != 0) continue;
        uint64_t v = 0;
        if (!parse_key_number(p, key, value, number_keys[i].max, &v)) return false;
        store_number(s, &number_keys[i], v);
        *given |= 1u << i;
        return true;
    }
    for (int i = 0; i < SOEM_SIM_READINGS; ++i) {
        if (strcmp(key, reading_keys[i].key) != 0) continue;
        /* soc and status take whole numbers up to 65535, stored as doubles like the other
           readings. */
        if (reading_keys[i].u16) {
            uint64_t v = 0;
            if (!parse_key_number(p, key, value, UINT16_MAX, &v)) return false;
            s->reading[i] = (double)v;
            return true;
        }
        double v = 0;
        /* Real readings must fit a float, so 1e39 is refused. */
        if (!parse_real(value, &v) || !(fabs(v) <= FLT_MAX))
            return fail(p, "%s= wants a number within a float's range", key);
        s->reading[i] = v;
        return true;
    }
    return fail(p, "unknown slave key \"%s\"", key);
}

enum { GIVEN_IN = 1u << 1, GIVEN_OUT = 1u << 2, GIVEN_IBITS = 1u << 3, GIVEN_OBITS = 1u << 4 };

static bool parse_slave(parse_state* p, char** save) {
    soem_sim_bus* bus = p->bus;
    /* Goes on from the strtok_r position that parse_line left just after the word slave. */
    const char* kind = strtok_r(NULL, " \t", save);
    if (!kind) return fail(p, "slave without a model");
    const soem_sim_model* model = soem_sim_find_model(kind);
    if (!model) return fail(p, "unknown model \"%s\"", kind);
    if (bus->count == SOEM_SIM_MAX_SLAVES)
        return fail(p, "more than %d slaves", SOEM_SIM_MAX_SLAVES);

    soem_sim_slave* s = &bus->slave[bus->count];
    /* The slot is cleared and set to the model's defaults before any key is read, so keys override
       them. Readings start as NaN, so soem_sim_reading_or falls back to the model's value. */
    memset(s, 0, sizeof *s);
    s->position = bus->count + 1;
    s->model = model;
    strcpy(s->name, model->name);
    s->product = model->product;
    s->in_bytes = model->in_bytes;
    s->out_bytes = model->out_bytes;
    s->max_state = EC_STATE_OPERATIONAL;
    s->lost_frame = -1;
    for (int i = 0; i < SOEM_SIM_READINGS; ++i) s->reading[i] = NAN;

    unsigned given = 0;
    for (char* token; (token = strtok_r(NULL, " \t", save)) != NULL;)
        if (!parse_slave_key(p, s, token, &given)) return false;
    /* Bit counts follow the byte counts unless given, and the other way round. */
    if ((given & GIVEN_IBITS) && !(given & GIVEN_IN)) s->in_bytes = (s->ibits + 7u) / 8u;
    if ((given & GIVEN_OBITS) && !(given & GIVEN_OUT)) s->out_bytes = (s->obits + 7u) / 8u;
    if (!(given & GIVEN_IBITS)) {
        /* 8191 bytes make 65528 bits, the most that fits the 16-bit count; 8192 would wrap to 0. */
        if (s->in_bytes > 8191) return fail(p, "in= too large for a bit count");
        s->ibits = (uint16_t)(s->in_bytes * 8u);
    }
    if (!(given & GIVEN_OBITS)) {
        if (s->out_bytes > 8191) return fail(p, "out= too large for a bit count");
        s->obits = (uint16_t)(s->out_bytes * 8u);
    }
    /* At least one byte is asked for, so a slave with no inputs or outputs still gets a pointer,
       and null here can only mean memory ran out. */
    s->answer = calloc(s->in_bytes ? s->in_bytes : 1, 1);
    s->last_out = calloc(s->out_bytes ? s->out_bytes : 1, 1);
    /* count rises before the null check so that soem_sim_bus_free, which frees both buffers of the
       first count slaves, also frees whichever one was allocated when the other failed. */
    ++bus->count; /* owns the two buffers from here on */
    if (!s->answer || !s->last_out) return fail(p, "out of memory");
    return true;
}

static bool parse_frame_arg(parse_state* p, const char* text, const char* what, int64_t* frame) {
    uint64_t v = 0;
    /* A null text means the frame word is missing from the line. */
    if (!text || !parse_number(text, INT64_MAX, &v))
        return fail(p, "%s wants a frame number", what);
    *frame = (int64_t)v;
    return true;
}

static bool parse_line(parse_state* p, char* line) {
    /* Text after '#' is a comment, and the CR or LF that read_line kept is cut, so blank and
       comment-only lines end at the !word check. */
    char* hash = strchr(line, '#');
    if (hash) *hash = '\0';
    line[strcspn(line, "\r\n")] = '\0';
    char* save = NULL;
    const char* word = strtok_r(line, " \t", &save);
    if (!word) return true;
    soem_sim_bus* bus = p->bus;
    if (strcmp(word, "slave") == 0) return parse_slave(p, &save);
    if (strcmp(word, "drop") == 0) {
        if (bus->drops == (int)(sizeof bus->drop / sizeof bus->drop[0]))
            return fail(p, "too many drop lines");
        soem_sim_drop* d = &bus->drop[bus->drops];
        if (!parse_frame_arg(p, strtok_r(NULL, " \t", &save), "drop", &d->first)) return false;
        /* "drop F" covers the single frame F; "drop F N" covers N frames starting at F. At most 32
           drop lines and 32 error lines are held. */
        d->count = 1;
        const char* count = strtok_r(NULL, " \t", &save);
        if (count && !parse_frame_arg(p, count, "drop count", &d->count)) return false;
        ++bus->drops;
    } else if (strcmp(word, "error") == 0) {
        if (bus->errors == (int)(sizeof bus->error_frame / sizeof bus->error_frame[0]))
            return fail(p, "too many error lines");
        if (!parse_frame_arg(p, strtok_r(NULL, " \t", &save), "error",
                             &bus->error_frame[bus->errors]))
            return false;
        ++bus->errors;
    } else if (strcmp(word, "raise") == 0) {
        const char* signal_text = strtok_r(NULL, " \t", &save);
        const char* call_text = strtok_r(NULL, " \t", &save);
        uint64_t signal_number = 0;
        uint64_t call = 0;
        /* raise_signal stays 0 until a raise line sets it, since the bus is calloc'd. The call
           number must be 1 or more, because calls counts the first traced call as 1. */
        if (bus->raise_signal) return fail(p, "a second raise line");
        if (!signal_text || !parse_number(signal_text, 64, &signal_number) || signal_number == 0)
            return fail(p, "raise wants a signal number 1..64");
        if (!call_text || !parse_number(call_text, INT64_MAX, &call))
            return fail(p, "raise wants a call number");
        if (call == 0) return fail(p, "raise wants a call number of 1 or more");
        bus->raise_signal = (int)signal_number;
        bus->raise_call = (int64_t)call;
    } else if (strcmp(word, "interface") == 0) {
        const char* name = strtok_r(NULL, " \t", &save);
        /* The 64-byte field keeps room for the terminating zero, so a name may have at most 63
           characters. */
        if (!name || strlen(name) >= sizeof bus->interface) return fail(p, "bad interface name");
        strcpy(bus->interface, name);
    } else if (strcmp(word, "trace") == 0 || strcmp(word, "record") == 0) {
        const char* path = strtok_r(NULL, " \t", &save);
        if (!path) return fail(p, "%s without a path", word);
        /* The first letter tells trace from record. This returns straight away, so no check for
           extra words follows. */
        return open_output(p, word[0] == 't' ? &bus->trace : &bus->record, path);
    } else {
        return fail(p, "unknown directive \"%s\"", word);
    }
    /* drop, error, raise and interface lines all end here, and any further word is refused. */
    if (strtok_r(NULL, " \t", &save)) return fail(p, "extra words after %s", word);
    return true;
}

/* One line into `line`: at most size - 1 bytes, the newline kept, then a zero. Returns the bytes
 * read, zero bytes included (so a line holding one is told from a long one), 0 at the end. */
static size_t read_line(FILE* file, char* line, size_t size) {
    size_t n = 0;
    int c;
    /* Stops one byte short of size to keep room for the terminating zero; with 1024 bytes at most
       1023 are read. */
    while (n + 1 < size && (c = getc(file)) != EOF) {
        line[n++] = (char)c;
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

soem_sim_bus* soem_sim_bus_read(const char* path, char* why, size_t why_size) {
    parse_state p = {.path = path, .why = why, .why_size = why_size};
    FILE* file = fopen(path, "r");
    if (!file) {
        snprintf(why, why_size, "cannot open %s: %s", path, strerror(errno));
        return NULL;
    }
    /* calloc leaves count, drops, errors, calls and raise_signal at 0, both files null and the
       interface empty. The parse steps and soem_sim_bus_free depend on that. */
    p.bus = calloc(1, sizeof *p.bus);
    bool ok = p.bus != NULL;
    if (!ok) snprintf(why, why_size, "out of memory");
    char line[LINE_MAX_BYTES];
    size_t n;
    while (ok && (n = read_line(file, line, sizeof line)) > 0) {
        ++p.line;
        /* A zero byte within the counted bytes would end the string early. A line without a final
           newline counts as too long unless the file has ended, which lets the last line lack one. */
        if (memchr(line, '\0', n))
            ok = fail(&p, "line holds a zero byte");
        else if (line[n - 1] != '\n' && !feof(file))
            ok = fail(&p, "line longer than %d bytes", LINE_MAX_BYTES - 2);
        else
            ok = parse_line(&p, line);
    }
    /* A loop that stopped on a read error rather than end of file is reported as a failure. */
    if (ok && ferror(file)) ok = fail(&p, "read error");
    fclose(file);
    if (!ok) {
        /* Also closes any trace or record file already opened and frees the buffers of the slaves
           parsed so far. */
        soem_sim_bus_free(p.bus);
        return NULL;
    }
    return p.bus;
}

void soem_sim_bus_free(soem_sim_bus* bus) {
    if (!bus) return;
    for (int i = 0; i < bus->count; ++i) {
        free(bus->slave[i].answer);
        free(bus->slave[i].last_out);
    }
    if (bus->trace) fclose(bus->trace);
    if (bus->record) fclose(bus->record);
    free(bus);
}

uint64_t soem_sim_time_us(const soem_sim_bus* bus) {
    /* Each frame sent counts one millisecond, so after 5 frames the time is 5000 us. */
    return (uint64_t)bus->frames_sent * 1000u;
}

static void append_line(FILE* file, const char* prefix, const char* format, va_list args) {
    if (!file) return;
    fputs(prefix, file);
    vfprintf(file, format, args);
    fputc('\n', file);
    /* Each line is flushed at once, so it is in the file even if the signal raised right after
       ends the process. */
    fflush(file);
}

void soem_sim_trace(soem_sim_bus* bus, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_line(bus->trace, "", format, args);
    va_end(args);
    /* calls counts every traced call, whether or not a trace file is open. With a raise line
       naming call 3, the signal is raised right after the third call's line is written. */
    if (++bus->calls == bus->raise_call && bus->raise_signal) raise(bus->raise_signal);
}

void soem_sim_record(soem_sim_bus* bus, const soem_sim_slave* slave, const char* format, ...) {
    if (!bus->record) return;
    /* A record line starts with the frame count and the slave's position and name, followed by the
       caller's text on the same line. */
    fprintf(bus->record, "frame=%lld slave=%d name=%s ", (long long)bus->frames_sent,
            slave->position, slave->name);
    va_list args;
    va_start(args, format);
    append_line(bus->record, "", format, args);
    va_end(args);
}

double soem_sim_reading_or(const soem_sim_slave* slave, soem_sim_reading which, double fallback) {
    double v = slave->reading[which];
    /* NaN marks a reading the bus file left out, because parse_slave presets every reading to NaN. */
    return isnan(v) ? fallback : v;
}
