/* EtherCAT master wrapper over SOEM's explicit context (contract in hwlink/functions/ethercat.h).
 */
#include <hwlink/functions/ethercat.h>

#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hwlink/src/nbx/ethercat/ethercat_alloc.h"
#include "hwlink/src/nbx/hwlink_assert.h"

void* (*hwlink_ethercat_calloc)(size_t count, size_t size) = calloc;

enum {
    GROUP = 0,                  /* the one process-data group mapped and exchanged */
    USE_CONFIG_TABLE = 1,       /* usetable argument of ecx_config_init */
    STATE_TIMEOUT_US = 2000000, /* wait for a requested state */
    RECEIVE_TIMEOUT_US = 2000   /* wait for a process-data frame */
};

/* Writes the fixed line of a failure and stores its code. */
static void fail(hwlink_ethercat* e, int code, const char* line) {
    fputs(line, stderr);
    *e->error_code = code;
}

/* Whether slave record `s` stands in `state` (the error flag clear). A slave that did not
 * answer the last read holds state 0, so it never stands in a requested state. */
static bool in_state(const ec_slavet* s, unsigned state) {
    return s->state == state;
}

/* The number of slaves found by configure whose record, as the last ecx_readstate left it, is
 * not in `state`. With `print`, lists each on standard output with its AL status code and
 * SOEM's text for it (state 0: the slave did not answer the read). */
static int slaves_not_in_state(const hwlink_ethercat* e, unsigned state, bool print) {
    HWLINK_ASSERT(e);
    HWLINK_ASSERT(e->comm);
    HWLINK_ASSERT(e->num_initial_slaves);
    const hwlink_ethercat_comm* c = e->comm;
    int count = 0;
    for (int i = 1; i <= *e->num_initial_slaves && i < HWLINK_ETHERCAT_MAX_SLAVES; ++i) {
        const ec_slavet* s = &c->slave[i];
        if (in_state(s, state)) continue;
        ++count;
        if (print)
            printf("Slave %i State=%i StatusCode=%i : %s\n", i, s->state, s->ALstatuscode,
                   ec_ALstatuscode2string(s->ALstatuscode));
    }
    if (print) fflush(stdout);
    return count;
}

/* Waits for the bus to stand in `state`, then reads each slave's own: the bus-wide state of
 * record 0 is made only from the slaves that answer, so it cannot speak for a silent one.
 * Whether every slave configure found stands in `state`; if not, they are listed. */
static bool reached_state(hwlink_ethercat* e, uint16 state) {
    hwlink_ethercat_comm* c = e->comm;
    ecx_statecheck(&c->context, 0, state, STATE_TIMEOUT_US);
    const bool bus_in_state = c->slave[0].state == state;
    ecx_readstate(&c->context);
    if (bus_in_state && slaves_not_in_state(e, state, false) == 0) return true;
    slaves_not_in_state(e, state, true);
    return false;
}

static void set_connected(hwlink_ethercat* e, int n, bool value) {
    if (!e->is_connected) return;
    for (int i = 0; i < n; ++i) e->is_connected[i] = value;
}

/* Each exposed slave's flag from the last frame: connected unless the master lost it. */
static void flag_connected_from_frame(hwlink_ethercat* e, int n) {
    if (!e->is_connected) return;
    for (int i = 0; i < n; ++i) e->is_connected[i] = !e->comm->slave[e->slave_idx[i]].islost;
}

void hwlink_ethercat_comm_wire(hwlink_ethercat_comm* c) {
    HWLINK_ASSERT(c);
    c->error = FALSE;
    c->context = (ecx_contextt){
        .port = &c->port,
        .slavelist = c->slave,
        .slavecount = &c->slave_count,
        .maxslave = HWLINK_ETHERCAT_MAX_SLAVES,
        .grouplist = c->group,
        .maxgroup = HWLINK_ETHERCAT_MAX_GROUPS,
        .esibuf = c->esibuf,
        .esimap = c->esimap,
        .esislave = 0,
        .elist = &c->elist,
        .idxstack = &c->idxstack,
        .ecaterror = &c->error,
        .DCtime = &c->dc_time,
        .SMcommtype = &c->sm_commtype,
        .PDOassign = &c->pdo_assign,
        .PDOdesc = &c->pdo_desc,
        .eepSM = &c->eep_sm,
        .eepFMMU = &c->eep_fmmu,
    };
}

/* Asks every slave for `state` through slave record 0. */
static void request_state(hwlink_ethercat_comm* c, uint16 state) {
    c->slave[0].state = state;
    ecx_writestate(&c->context, 0);
}

/* Brings the bus down, closes the interface and frees the context. */
static void release_comm(hwlink_ethercat* e) {
    hwlink_ethercat_comm* c = e->comm;
    request_state(c, EC_STATE_INIT);
    ecx_close(&c->context);
    free(c);
    e->comm = NULL;
}

/* Clean-up of a configure that failed after the interface was opened. */
static void fail_configure(hwlink_ethercat* e, int code, const char* line) {
    fail(e, code, line);
    release_comm(e);
}

static bool byte_aligned(const ec_slavet* s) {
    return s->Istartbit % 8 == 0 && s->Ostartbit % 8 == 0 && s->Ibits % 8 == 0 && s->Obits % 8 == 0;
}

/* Checks exposed slave i against the bus; 0 or the failure code, with its line in *line. */
static int check_slave(const hwlink_ethercat* e, int i, const char** line) {
    const hwlink_ethercat_comm* c = e->comm;
    const int idx = e->slave_idx[i];
    if (idx < 1 || idx > *e->num_initial_slaves || idx >= HWLINK_ETHERCAT_MAX_SLAVES) {
        *line = "Found slave with an invalid index\n";
        return -6;
    }
    for (int j = 0; j < i; ++j) {
        if (e->slave_idx[j] == idx) { /* update would copy both images to and from one slave */
            *line = "Found slave exposed more than once\n";
            return -16;
        }
    }
    const ec_slavet* s = &c->slave[idx];
    if (strcmp(s->name, e->name[i]) != 0) {
        *line = "Found slave with incorrect name\n";
        return -7;
    }
    if (s->eep_id != e->product_code[i]) {
        *line = "Found slave with incorrect EEPROM ID\n";
        return -8;
    }
    if (s->Ibytes != e->input_size[i]) {
        *line = "Found slave with incorrect input size\n";
        return -9;
    }
    if (s->Obytes != e->output_size[i]) {
        *line = "Found slave with incorrect output size\n";
        return -10;
    }
    if (!byte_aligned(s)) {
        *line = "Found slave with unaligned process data\n";
        return -15;
    }
    return 0;
}

void hwlink_ethercat_configure(hwlink_ethercat* e) {
    HWLINK_ASSERT(e);
    HWLINK_ASSERT(e->error_code);
    HWLINK_ASSERT(e->ethernet_if);
    HWLINK_ASSERT(e->num_exposed_slaves);
    HWLINK_ASSERT(e->slave_idx);
    HWLINK_ASSERT(e->name);
    HWLINK_ASSERT(e->input_size);
    HWLINK_ASSERT(e->output_size);
    HWLINK_ASSERT(e->num_initial_slaves);
    HWLINK_ASSERT(e->num_current_slaves);
    HWLINK_ASSERT(e->input);
    HWLINK_ASSERT(e->output);
    const int n = *e->num_exposed_slaves;

    /* Starting over (after a failed start or stop): the bus held so far goes down first. */
    if (e->comm) release_comm(e);

    hwlink_ethercat_comm* c = hwlink_ethercat_calloc(1, sizeof *c);
    if (!c) {
        fail(e, -1, "Failed to allocate memory for SOEM state\n");
        return;
    }
    e->comm = c;
    hwlink_ethercat_comm_wire(c);
    set_connected(e, n, false);

    /* SOEM copies the name into a struct ifreq unchecked: one that no interface can have is
     * refused here, as an interface that does not open. */
    if (strnlen(e->ethernet_if, IFNAMSIZ) >= IFNAMSIZ ||
        ecx_init(&c->context, e->ethernet_if) <= 0) {
        fail(e, -2, "Failed to initialize EtherCAT device\n");
        free(c);
        e->comm = NULL;
        return;
    }

    *e->num_initial_slaves = ecx_config_init(&c->context, USE_CONFIG_TABLE);
    *e->num_current_slaves = c->slave_count;
    if (*e->num_initial_slaves <= 0) {
        fail_configure(e, -3, "Failed to discover or configure slaves\n");
        return;
    }
    if (*e->num_initial_slaves < n) {
        fail_configure(e, -4, "Found less slaves than expected\n");
        return;
    }

    if ((unsigned)ecx_config_map_group(&c->context, c->io_map, GROUP) >
        HWLINK_ETHERCAT_IO_MAP_SIZE) {
        fail_configure(e, -5, "I/O map is too small\n");
        return;
    }

    if (n > 0) HWLINK_ASSERT(e->product_code);
    for (int i = 0; i < n; ++i) {
        const char* line = NULL;
        int code = check_slave(e, i, &line);
        if (code != 0) {
            fail_configure(e, code, line);
            return;
        }
    }

    /* Mapping the group requested SAFE-OP. */
    if (!reached_state(e, EC_STATE_SAFE_OP)) {
        fail_configure(e, -11, "Not all EtherCAT slaves reached Safe-Operational state\n");
        return;
    }

    ecx_send_processdata(&c->context);
    ecx_receive_processdata(&c->context, RECEIVE_TIMEOUT_US);
    flag_connected_from_frame(e, n);
    *e->error_code = 0;
}

/* Requests `state` from every slave and waits for it; on failure stores `code` after the list
 * of the slaves that did not follow. The context stays either way. */
static void change_state(hwlink_ethercat* e, uint16 state, int code, const char* line) {
    request_state(e->comm, state);
    if (reached_state(e, state))
        *e->error_code = 0;
    else
        fail(e, code, line);
}

void hwlink_ethercat_start(hwlink_ethercat* e) {
    HWLINK_ASSERT(e);
    HWLINK_ASSERT(e->comm);
    HWLINK_ASSERT(e->error_code);
    change_state(e, EC_STATE_OPERATIONAL, -12,
                 "Not all EtherCAT slaves reached Operational state\n");
}

/* The descriptor must still be the one configure checked: a position off the bus or a size
 * other than the slave's would copy outside the I/O map. All entries are checked before the
 * cycle starts, so a stopped update has touched neither the caller's buffers nor the bus. */
static void assert_descriptor_unchanged(const hwlink_ethercat* e, int n) {
    const hwlink_ethercat_comm* c = e->comm;
    for (int i = 0; i < n; ++i) {
        const int idx = e->slave_idx[i];
        HWLINK_ASSERT(idx >= 1 && idx <= c->slave_count && idx < HWLINK_ETHERCAT_MAX_SLAVES);
        const ec_slavet* s = &c->slave[idx];
        HWLINK_ASSERT(e->input_size[i] == s->Ibytes);
        HWLINK_ASSERT(e->output_size[i] == s->Obytes);
    }
}

void hwlink_ethercat_update(hwlink_ethercat* e) {
    HWLINK_ASSERT(e);
    HWLINK_ASSERT(e->comm);
    HWLINK_ASSERT(e->error_code);
    HWLINK_ASSERT(e->num_exposed_slaves);
    HWLINK_ASSERT(e->slave_idx);
    HWLINK_ASSERT(e->num_current_slaves);
    HWLINK_ASSERT(e->input_size);
    HWLINK_ASSERT(e->output_size);
    HWLINK_ASSERT(e->input);
    HWLINK_ASSERT(e->output);
    hwlink_ethercat_comm* c = e->comm;
    const int n = *e->num_exposed_slaves;
    assert_descriptor_unchanged(e, n);

    *e->num_current_slaves = ecx_receive_processdata(&c->context, RECEIVE_TIMEOUT_US);

    for (int i = 0; i < n; ++i) {
        const ec_slavet* s = &c->slave[e->slave_idx[i]];
        /* Inputs are copied even without a frame: they then hold the previous values. */
        if (e->input_size[i] > 0) memcpy(e->input[i], s->inputs, e->input_size[i]);
        if (e->output_size[i] > 0) memcpy(s->outputs, e->output[i], e->output_size[i]);
    }
    flag_connected_from_frame(e, n);

    ecx_send_processdata(&c->context);

    if (ecx_iserror(&c->context))
        fail(e, -13, "General SOEM error\n");
    else
        *e->error_code = 0;
}

void hwlink_ethercat_stop(hwlink_ethercat* e) {
    HWLINK_ASSERT(e);
    HWLINK_ASSERT(e->comm);
    HWLINK_ASSERT(e->error_code);
    change_state(e, EC_STATE_SAFE_OP, -14,
                 "Not all EtherCAT slaves reached Safe-Operational state\n");
}

void hwlink_ethercat_shutdown(hwlink_ethercat* e) {
    HWLINK_ASSERT(e);
    HWLINK_ASSERT(e->comm);
    HWLINK_ASSERT(e->error_code);
    release_comm(e);
    *e->error_code = 0;
}
