/* The SOEM functions of soem_standin.h over the simulated bus of soem_sim.h. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "soem_sim.h"

/* Every open bus, so that one a program never closes is still reachable at exit. Contexts on
 * different threads share the list, so it is locked; a bus itself belongs to its context. */
static soem_sim_bus* open_buses;
static pthread_mutex_t open_buses_lock = PTHREAD_MUTEX_INITIALIZER;

/* Pushes the bus at the head of the list under the lock, so the newest open bus comes first. The
   list only links buses; it never frees them. */
static void link_bus(soem_sim_bus* bus) {
    pthread_mutex_lock(&open_buses_lock);
    bus->next_open = open_buses;
    open_buses = bus;
    pthread_mutex_unlock(&open_buses_lock);
}

/* Walks the address of each link rather than each node, so removing the head and removing a later
   bus take the same path. A bus not in the list leaves the list unchanged, and the bus is not
   freed here. */
static void unlink_bus(soem_sim_bus* bus) {
    pthread_mutex_lock(&open_buses_lock);
    for (soem_sim_bus** link = &open_buses; *link; link = &(*link)->next_open) {
        if (*link == bus) {
            *link = bus->next_open;
            break;
        }
    }
    pthread_mutex_unlock(&open_buses_lock);
}

/* Compares pointers only and never reads through `bus`. This lets bus_of refuse a port whose bus
   pointer was never set or was already closed. */
static bool is_open(const soem_sim_bus* bus) {
    pthread_mutex_lock(&open_buses_lock);
    const soem_sim_bus* b = open_buses;
    while (b && b != bus) b = b->next_open;
    pthread_mutex_unlock(&open_buses_lock);
    return b != NULL;
}

/* Every API call below gets its bus through here. A null context, a null port or a bus not in the
   open list all read as no bus, and the call then fails or does nothing. */
static soem_sim_bus* bus_of(const ecx_contextt* context) {
    if (!context || !context->port || !is_open(context->port->bus)) return NULL;
    return context->port->bus;
}

/* The slave record of simulated slave `s`, or null when the context has no room for it. */
static ec_slavet* record_of(ecx_contextt* context, const soem_sim_slave* s) {
    /* A slave's position indexes the table directly, because record 0 stands for the whole bus.
       With maxslave 3 the records are 0..2, so a slave at position 3 gets null. */
    if (!context->slavelist || s->position >= context->maxslave) return NULL;
    return &context->slavelist[s->position];
}

int ecx_init(ecx_contextt* context, const char* ifname) {
    if (!ifname) ifname = "";
    const char* path = getenv("HWLINK_SIM_BUS");
    if (!path || !*path) {
        fprintf(stderr, "soem_standin: HWLINK_SIM_BUS names no bus file, so %s is not simulated\n",
                ifname);
        return 0;
    }
    /* soem_sim_bus_read fills this with the reason when it returns null; that reason is printed on
       the next line. */
    char why[512];
    soem_sim_bus* bus = soem_sim_bus_read(path, why, sizeof why);
    if (!bus) {
        fprintf(stderr, "soem_standin: %s\n", why);
        return 0;
    }
    /* An empty interface in the file accepts any name. The check runs after the file is read, so a
       refusal can still be traced into the bus's own trace file before the bus is freed. */
    if ((bus->interface[0] && strcmp(bus->interface, ifname) != 0) || !context || !context->port) {
        fprintf(stderr, "soem_standin: the simulated bus of %s is on %s, not on %s\n", path,
                bus->interface, ifname);
        soem_sim_trace(bus, "ecx_init %s -> 0", ifname);
        soem_sim_bus_free(bus);
        return 0;
    }
    /* A context that is opened again drops its earlier bus, but only once the new bus has been
       read and accepted. A failing ecx_init therefore leaves the old bus in place. */
    soem_sim_bus* previous = bus_of(context);
    if (previous) {
        unlink_bus(previous);
        soem_sim_bus_free(previous);
    }
    snprintf(context->port->ifname, sizeof context->port->ifname, "%s", ifname);
    context->port->bus = bus;
    link_bus(bus);
    soem_sim_trace(bus, "ecx_init %s -> 1", ifname);
    return 1;
}

/* Does nothing for a context without an open bus. Clearing port->bus makes later calls on this
   context fail until ecx_init succeeds again. */
void ecx_close(ecx_contextt* context) {
    soem_sim_bus* bus = bus_of(context);
    if (!bus) return;
    soem_sim_trace(bus, "ecx_close");
    unlink_bus(bus);
    soem_sim_bus_free(bus);
    context->port->bus = NULL;
}

/* Moves a slave towards `requested`: it stops at its highest state, stays at or above its hold
 * state once there, and raises its error flag at or above its flag state. */
static void move_to(soem_sim_slave* s, uint16_t requested) {
    /* Only the low four bits count, so an error flag in the request is ignored. Example: requested
       8 (OP) with max_state 4 reaches 4, and since 4 differs from 8 the status becomes al_code.
       With hold_state 4, a slave at 8 asked for 2 stays at 8. */
    uint16_t target = requested & 0x0f;
    uint16_t current = s->state & 0x0f;
    uint16_t reached = target > s->max_state ? s->max_state : target;
    if (s->hold_state != 0 && current >= s->hold_state && reached < s->hold_state)
        reached = current;
    bool flagged = s->flag_state != 0 && reached >= s->flag_state;
    s->state = (uint16_t)(reached | (flagged ? EC_STATE_ERROR : 0));
    s->status = (flagged || reached != target) ? s->al_code : 0;
}

/* Lost slaves are skipped and keep the state they had when lost. */
static void request_all(soem_sim_bus* bus, uint16_t state) {
    for (int i = 0; i < bus->count; ++i)
        if (!bus->slave[i].lost) move_to(&bus->slave[i], state);
}

int ecx_config_init(ecx_contextt* context, uint8 usetable) {
    soem_sim_bus* bus = bus_of(context);
    if (!bus) return 0;
    /* The table must be longer than the bus by one because record 0 is the bus. For example, 3
       slaves need maxslave 4. */
    if (!context->slavelist || bus->count >= context->maxslave) {
        soem_sim_trace(bus, "ecx_config_init usetable=%u -> 0 (slave table too small)", usetable);
        return 0;
    }
    memset(&context->slavelist[0], 0, sizeof context->slavelist[0]);
    for (int i = 0; i < bus->count; ++i) {
        soem_sim_slave* s = &bus->slave[i];
        move_to(s, EC_STATE_PRE_OP);
        ec_slavet* r = record_of(context, s);
        if (!r) continue; /* cannot happen: the table was checked above */
        memset(r, 0, sizeof *r);
        strcpy(r->name, s->name);
        r->eep_id = s->product;
        r->state = s->state;
        r->ALstatuscode = s->status;
    }
    /* The slave counter is optional; without it, the count is given only by the return value. */
    if (context->slavecount) *context->slavecount = bus->count;
    soem_sim_trace(bus, "ecx_config_init usetable=%u -> %d", usetable, bus->count);
    return bus->count;
}

int ecx_config_map_group(ecx_contextt* context, void* pIOmap, uint8 group) {
    soem_sim_bus* bus = bus_of(context);
    if (!bus) return 0;
    if (group != 0 || !pIOmap || !context->slavelist) {
        soem_sim_trace(bus, "ecx_config_map_group group=%u -> 0", group);
        return 0;
    }
    uint8* map = pIOmap;
    size_t used = 0;
    /* Example: two slaves with 36/6 output bytes and 172/30 input bytes get outputs at 0 and 36
       and inputs at 42 and 214, so 244 bytes are used. */
    for (int pass = 0; pass < 2; ++pass) { /* all outputs first, then all inputs */
        for (int i = 0; i < bus->count; ++i) {
            soem_sim_slave* s = &bus->slave[i];
            ec_slavet* r = record_of(context, s);
            if (!r) continue;
            if (pass == 0) {
                r->Obytes = s->out_bytes;
                r->Obits = s->obits;
                r->Ostartbit = s->ostart;
                r->outputs = s->out_bytes ? map + used : NULL;
                used += s->out_bytes;
            } else {
                r->Ibytes = s->in_bytes;
                r->Ibits = s->ibits;
                r->Istartbit = s->istart;
                r->inputs = s->in_bytes ? map + used : NULL;
                used += s->in_bytes;
            }
        }
        /* The group's output size is fixed after the first pass, so that the inputs below can
           start right after it. */
        if (pass == 0 && context->grouplist) {
            context->grouplist[0].outputs = map;
            context->grouplist[0].Obytes = (uint32)used;
        }
    }
    if (context->grouplist) {
        ec_groupt* g = &context->grouplist[0];
        g->inputs = map + g->Obytes;
        g->Ibytes = (uint32)(used - g->Obytes);
        /* Counts 2 for a slave with outputs and 1 for one with inputs. This matches what
           ecx_send_processdata adds when every slave takes part. */
        g->expectedWKC = 0;
        for (int i = 0; i < bus->count; ++i)
            g->expectedWKC += (bus->slave[i].out_bytes ? 2 : 0) + (bus->slave[i].in_bytes ? 1 : 0);
    }
    request_all(bus, EC_STATE_SAFE_OP);
    soem_sim_trace(bus, "ecx_config_map_group group=%u -> %zu", group, used);
    return (int)used;
}

/* The state a broadcast read answers: the OR of the states of the slaves present. */
static uint16 bus_state(const soem_sim_bus* bus) {
    /* Example: slaves at 0x04 and 0x18 give 0x1C, so one flagged slave sets the error bit for the
       whole bus. */
    uint16 state = 0;
    for (int i = 0; i < bus->count; ++i)
        if (!bus->slave[i].lost) state |= bus->slave[i].state;
    return state;
}

static soem_sim_slave* slave_at(soem_sim_bus* bus, uint16 position) {
    /* Bus positions start at 1, while the slave array starts at 0. */
    return position >= 1 && position <= bus->count ? &bus->slave[position - 1] : NULL;
}

uint16 ecx_statecheck(ecx_contextt* context, uint16 slave, uint16 reqstate, int timeout) {
    soem_sim_bus* bus = bus_of(context);
    /* The check against maxslave comes before any record is indexed. reqstate and timeout only
       appear in the trace. */
    if (!bus || !context->slavelist || slave >= context->maxslave) return 0;
    uint16 state = 0;
    if (slave == 0) {
        state = bus_state(bus);
    } else if (slave_at(bus, slave) && !slave_at(bus, slave)->lost) {
        state = slave_at(bus, slave)->state;
        context->slavelist[slave].ALstatuscode = slave_at(bus, slave)->status;
    }
    context->slavelist[slave].state = state;
    soem_sim_trace(bus, "ecx_statecheck slave=%u state=%u timeout=%d -> %u", slave, reqstate,
                   timeout, state);
    return state;
}

int ecx_writestate(ecx_contextt* context, uint16 slave) {
    soem_sim_bus* bus = bus_of(context);
    if (!bus || !context->slavelist || slave >= context->maxslave) return 0;
    /* The request comes from the record, so the caller writes the wanted state into
       slavelist[slave].state first. The result is 1 even when no slave is at that position. */
    uint16 requested = context->slavelist[slave].state;
    if (slave == 0) {
        request_all(bus, requested);
    } else if (slave_at(bus, slave) && !slave_at(bus, slave)->lost) {
        move_to(slave_at(bus, slave), requested);
    }
    soem_sim_trace(bus, "ecx_writestate slave=%u state=%u", slave, requested);
    return 1;
}

int ecx_readstate(ecx_contextt* context) {
    soem_sim_bus* bus = bus_of(context);
    if (!bus || !context->slavelist) return 0;
    /* Starting at 0xff lets any slave lower it, while an empty bus reports 0. A lost slave counts
       as NONE and pulls the result to 0. Unlike ecx_statecheck, record 0 gets the lowest state,
       not the OR. */
    int lowest = bus->count ? 0xff : 0;
    for (int i = 0; i < bus->count; ++i) {
        soem_sim_slave* s = &bus->slave[i];
        ec_slavet* r = record_of(context, s);
        if (!r) continue;
        r->state = s->lost ? EC_STATE_NONE : s->state;
        r->ALstatuscode = s->lost ? 0 : s->status;
        if ((r->state & 0x0f) < lowest) lowest = r->state & 0x0f;
    }
    context->slavelist[0].state = (uint16)lowest;
    soem_sim_trace(bus, "ecx_readstate -> %d", lowest);
    return lowest;
}

static bool frame_dropped(const soem_sim_bus* bus, int64_t frame) {
    /* Example: first 10 with count 3 drops frames 10, 11 and 12. Comparing the difference keeps
       the test from adding to first. */
    for (int i = 0; i < bus->drops; ++i)
        if (frame >= bus->drop[i].first && frame - bus->drop[i].first < bus->drop[i].count)
            return true;
    return false;
}

static void queue_errors(soem_sim_bus* bus, ecx_contextt* context, int64_t frame) {
    for (int i = 0; i < bus->errors; ++i) {
        if (bus->error_frame[i] != frame) continue;
        if (context->ecaterror) *context->ecaterror = TRUE;
        ec_eringt* ring = context->elist;
        if (!ring) continue;
        /* The ring has EC_MAXELIST + 1 slots and keeps one empty, so at most 64 errors are queued.
           ecaterror is still set when the ring is absent or full. */
        int16 next = (int16)((ring->head + 1) % (EC_MAXELIST + 1));
        if (next == ring->tail) continue; /* full: the error is lost, as on a busy master */
        ring->error[ring->head] = (ec_errort){.time_us = (int64)soem_sim_time_us(bus)};
        ring->head = next;
    }
}

int ecx_send_processdata(ecx_contextt* context) {
    soem_sim_bus* bus = bus_of(context);
    if (!bus) return 0;
    /* The frame number is the number of sends before this one, so the first send is frame 0. Drops
       and errors are keyed to this number. */
    int64_t frame = bus->frames_sent;
    queue_errors(bus, context, frame);
    int wkc = 0;
    bool dropped = frame_dropped(bus, frame);
    for (int i = 0; i < bus->count; ++i) {
        soem_sim_slave* s = &bus->slave[i];
        ec_slavet* r = record_of(context, s);
        /* Once lost_frame is reached the slave stays lost; a negative lost_frame never triggers. */
        if (s->lost_frame >= 0 && frame >= s->lost_frame) s->lost = true;
        if (r) r->islost = s->lost;
        /* A slave below SAFE-OP, lost, without a record, or in a dropped frame is skipped. Its
           answer keeps the last frame's bytes, and those bytes are not copied on receive. */
        s->in_frame = !dropped && !s->lost && r && (s->state & 0x0f) >= EC_STATE_SAFE_OP;
        if (!s->in_frame) continue;
        /* The answer is cleared so that bytes a model leaves unwritten read as zero. */
        memset(s->answer, 0, s->in_bytes);
        s->model->exchange(bus, s, r->outputs, s->in_bytes ? s->answer : NULL);
        wkc += (s->out_bytes ? 2 : 0) + (s->in_bytes ? 1 : 0);
    }
    /* A dropped frame leaves nothing pending, so the next receive returns EC_NOFRAME. The counter
       still advances, so frame numbers count sends. */
    bus->pending = !dropped;
    bus->pending_wkc = wkc;
    ++bus->frames_sent;
    soem_sim_trace(bus, "ecx_send_processdata frame=%lld%s", (long long)frame,
                   dropped ? " (dropped)" : "");
    return 1;
}

int ecx_receive_processdata(ecx_contextt* context, int timeout) {
    soem_sim_bus* bus = bus_of(context);
    if (!bus) return EC_NOFRAME;
    int wkc = EC_NOFRAME;
    /* The pending frame is consumed, so a second receive without a send returns EC_NOFRAME. Inputs
       of slaves that did not take part keep their old contents in the map. */
    if (bus->pending) {
        for (int i = 0; i < bus->count; ++i) {
            soem_sim_slave* s = &bus->slave[i];
            ec_slavet* r = record_of(context, s);
            if (s->in_frame && r && r->inputs) memcpy(r->inputs, s->answer, s->in_bytes);
        }
        wkc = bus->pending_wkc;
        bus->pending = false;
    }
    soem_sim_trace(bus, "ecx_receive_processdata timeout=%d -> %d", timeout, wkc);
    return wkc;
}

boolean ecx_iserror(ecx_contextt* context) {
    soem_sim_bus* bus = bus_of(context);
    /* Looks only at the error ring, so it works without an open bus. Nothing is dequeued here, so
       it stays true until the caller moves the tail. */
    boolean queued = context && context->elist && context->elist->head != context->elist->tail;
    if (bus) soem_sim_trace(bus, "ecx_iserror -> %d", queued);
    return queued;
}

typedef struct al_text {
    uint16 code;
    const char* text;
} al_text;

static const al_text al_texts[] = {
    {0x0000, "No error"},
    {0x0001, "Unspecified error"},
    {0x0002, "No memory"},
    {0x0011, "Invalid requested state change"},
    {0x0012, "Unknown requested state"},
    {0x0013, "Bootstrap not supported"},
    {0x0014, "No valid firmware"},
    {0x0016, "Invalid mailbox configuration"},
    {0x0017, "Invalid sync manager configuration"},
    {0x0018, "No valid inputs available"},
    {0x0019, "No valid outputs"},
    {0x001A, "Synchronization error"},
    {0x001B, "Sync manager watchdog"},
    {0x001D, "Invalid output configuration"},
    {0x001E, "Invalid input configuration"},
    {0x0020, "Slave needs cold start"},
    {0x0021, "Slave needs INIT"},
    {0x0022, "Slave needs PREOP"},
    {0x0023, "Slave needs SAFEOP"},
    {0x002C, "Fatal sync error"},
    {0x0030, "Invalid DC sync configuration"},
};

/* The texts are literals returned as char* to match the signature. Any code not listed gets the
   same static text. */
char* ec_ALstatuscode2string(uint16 ALstatuscode) {
    static char unknown[] = "Unknown AL status code";
    for (size_t i = 0; i < sizeof al_texts / sizeof al_texts[0]; ++i)
        if (al_texts[i].code == ALstatuscode) return (char*)al_texts[i].text;
    return unknown;
}
