/* Stand-in for the explicit-context API of the SOEM EtherCAT master, over a simulated bus.
 *
 * hwlink builds against an installed SOEM when there is one; otherwise it builds against this
 * library, which declares the SOEM types and functions hwlink uses (same names, same argument
 * types) and answers them from a bus described in a text file. No network traffic happens.
 *
 * ecx_init(context, ifname) reads the file named by the environment variable HWLINK_SIM_BUS.
 * Without the variable, or with a file that does not read, ecx_init fails (returns 0) and says
 * why on standard error, so an interface is only ever simulated on request.
 *
 * Bus file: one directive per line, '#' starts a comment, numbers are decimal or 0x-hex.
 *   interface <name>           ecx_init succeeds only for this interface name (default: any)
 *   slave <model> [key=value]  the next slave on the wire; positions 1, 2, ... in file order
 *                              (at most 199 slaves; a file with more does not read)
 *   drop <frame> [<count>]     frames <frame> .. <frame>+<count>-1 never come back (count 1)
 *   error <frame>              SOEM queues an error when frame <frame> is sent; it stays queued
 *   trace <path>               appends one line per API call to <path>
 *   record <path>              appends the commands the power-board models receive to <path>
 *   raise <signal> <call>      the process raises signal number <signal> right after API call
 *                              <call> (calls counted from 1, one per trace line)
 * Frames are numbered by ecx_send_processdata calls from 0.
 *
 * Models (defaults: name, product code, input bytes / output bytes):
 *   kelo_drive  "KELOD105" 0x02001001 172/36: two wheels on a pivot; command word 3 drives the
 *               wheels by current, 11 by velocity; the wheels turn the pivot.
 *   mirel_pmu   "KELO_ECAT_FRD2_PMU1.0" 0x90001001 30/6: fixed readings, commands recorded.
 *   kelo_power  "KELO_POWER_BOARD" 0x90002001 68/12: fixed battery readings, commands recorded.
 *   echo        "ECHO" 0x1 8/8: its inputs are the outputs of the same frame (rest zero).
 *   plain       "PLAIN" 0x2 0/0: inputs stay zero, outputs are ignored.
 * Slave keys:
 *   name=<text> product=<n> in=<bytes> out=<bytes>
 *   ibits=<n> obits=<n> istart=<bit> ostart=<bit>   bit fields as the master reports them
 *   max=<state>     highest AL state the slave reaches (1 INIT, 2 PRE-OP, 4 SAFE-OP, 8 OP)
 *   flag=<state>    the slave raises its error flag (0x10) whenever it stands at or above <state>
 *   hold=<state>    once at or above <state>, the slave refuses to go below it
 *   al=<code>       AL status code while flagged or away from the requested state
 *   lost=<frame>    the slave drops off the bus from frame <frame> on (islost set, inputs stale)
 *   voltage= current= power=  readings of the power-board models (numbers a float holds)
 *   soc= status=              readings of the power-board models (whole numbers up to 65535)
 *
 * Behaviour: ecx_config_init brings every slave to PRE-OP, ecx_config_map_group lays out all
 * outputs, then all inputs, from the start of the map and requests SAFE-OP; state requests
 * through slave 0 reach every slave; ecx_statecheck never waits (simulated time) and stores the
 * OR of the states of the slaves present into record 0, as a broadcast read would. A frame is
 * exchanged by one send and the next receive; slaves in SAFE-OP or OP take part and add 3 to
 * the working counter (2 with outputs only, 1 with inputs only). A receive without a frame
 * returns EC_NOFRAME and leaves the map as it was. Each frame is 1 ms of simulated time.
 *
 * Thread rules: one context is used from one thread; several contexts may be open, each on a
 * thread of its own.
 */
#ifndef PLATFORM_SOEM_SOEM_STANDIN_H
#define PLATFORM_SOEM_SOEM_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t boolean;
typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define EC_MAXNAME 40
#define EC_MAXELIST 64
#define EC_MAXBUF 16
#define EC_MAXPDOASSIGN 256
#define EC_NOFRAME (-1)

enum ec_state {
    EC_STATE_NONE = 0x00,
    EC_STATE_INIT = 0x01,
    EC_STATE_PRE_OP = 0x02,
    EC_STATE_BOOT = 0x03,
    EC_STATE_SAFE_OP = 0x04,
    EC_STATE_OPERATIONAL = 0x08,
    EC_STATE_ACK = 0x10,
    EC_STATE_ERROR = 0x10
};

/* One slave as the master knows it. Record 0 of a slave table stands for the whole bus. */
typedef struct ec_slave {
    uint16 state;        /* AL state, with EC_STATE_ERROR when the slave flags an error */
    uint16 ALstatuscode; /* AL status code of the last state read */
    uint32 eep_id;       /* product code from the slave's EEPROM */
    uint16 Obits;        /* output bits and bytes, first output bit in the first byte */
    uint32 Obytes;
    uint8* outputs; /* into the I/O map; null without outputs */
    uint8 Ostartbit;
    uint16 Ibits;
    uint32 Ibytes;
    uint8* inputs; /* into the I/O map; null without inputs */
    uint8 Istartbit;
    boolean islost;
    char name[EC_MAXNAME + 1];
} ec_slavet;

typedef struct ec_group {
    uint32 logstartaddr;
    uint32 Obytes;
    uint8* outputs;
    uint32 Ibytes;
    uint8* inputs;
    uint16 expectedWKC;
} ec_groupt;

typedef struct ec_error {
    int64 time_us;
    uint16 slave;
    uint16 code;
} ec_errort;

/* Error ring: an error is queued while head differs from tail. */
typedef struct ec_ering {
    int16 head;
    int16 tail;
    ec_errort error[EC_MAXELIST + 1];
} ec_eringt;

typedef struct ec_idxstack {
    uint8 pushed;
    uint8 pulled;
    uint8 idx[EC_MAXBUF];
    void* data[EC_MAXBUF];
    uint16 length[EC_MAXBUF];
} ec_idxstackT;

typedef struct ec_smcommtype {
    uint8 n;
    uint8 sm_type[8];
} ec_SMcommtypet;

typedef struct ec_pdoassign {
    uint8 n;
    uint16 index[EC_MAXPDOASSIGN];
} ec_PDOassignt;

typedef struct ec_pdodesc {
    uint8 n;
    uint32 pdo[EC_MAXPDOASSIGN];
} ec_PDOdesct;

typedef struct ec_eepromsm {
    uint16 start;
    uint8 count;
    uint16 phys_start;
    uint16 length;
} ec_eepromSMt;

typedef struct ec_eepromfmmu {
    uint16 start;
    uint8 count;
    uint8 fmmu[4];
} ec_eepromFMMUt;

struct soem_sim_bus;

/* The network port: the interface name and the simulated bus behind it. */
typedef struct ecx_port {
    char ifname[64];
    struct soem_sim_bus* bus;
} ecx_portt;

typedef struct ecx_context ecx_contextt;

/* Everything the master works on; the caller owns every record the pointers reach. */
struct ecx_context {
    ecx_portt* port;
    ec_slavet* slavelist;
    int* slavecount;
    int maxslave;
    ec_groupt* grouplist;
    int maxgroup;
    uint8* esibuf;
    uint32* esimap;
    uint16 esislave;
    ec_eringt* elist;
    ec_idxstackT* idxstack;
    boolean* ecaterror;
    int64* DCtime;
    ec_SMcommtypet* SMcommtype;
    ec_PDOassignt* PDOassign;
    ec_PDOdesct* PDOdesc;
    ec_eepromSMt* eepSM;
    ec_eepromFMMUt* eepFMMU;
    int (*FOEhook)(uint16 slave, int packetnumber, int datasize);
    int (*EOEhook)(ecx_contextt* context, uint16 slave, void* eoembx);
    int manualstatechange;
    void* userdata;
};

/* Opens the interface; > 0 on success. */
int ecx_init(ecx_contextt* context, const char* ifname);
/* Closes the interface; the context may be opened again. */
void ecx_close(ecx_contextt* context);
/* Discovers the slaves into the slave table (1..count) and the counter; count, or 0. */
int ecx_config_init(ecx_contextt* context, uint8 usetable);
/* Maps the process data of the group into pIOmap; the number of bytes used. */
int ecx_config_map_group(ecx_contextt* context, void* pIOmap, uint8 group);
/* Reads the state of `slave` (0: the whole bus) into its record and returns it. */
uint16 ecx_statecheck(ecx_contextt* context, uint16 slave, uint16 reqstate, int timeout);
/* Requests the state written in the record of `slave` (0: every slave). */
int ecx_writestate(ecx_contextt* context, uint16 slave);
/* Refreshes state and AL status code of every slave record; the lowest state. */
int ecx_readstate(ecx_contextt* context);
/* Sends the outputs of the map. */
int ecx_send_processdata(ecx_contextt* context);
/* Receives the last frame sent into the map: its working counter, or EC_NOFRAME. */
int ecx_receive_processdata(ecx_contextt* context, int timeout);
/* True while an error is queued. */
boolean ecx_iserror(ecx_contextt* context);
/* A text for an AL status code (static storage). */
char* ec_ALstatuscode2string(uint16 ALstatuscode);

#ifdef __cplusplus
}
#endif

#endif
