/* EtherCAT master wrapper: brings up one bus through SOEM's explicit context, checks that the
 * expected devices sit at the expected positions, maps the process data of all slaves into one
 * I/O map of HWLINK_ETHERCAT_IO_MAP_SIZE bytes and exchanges, once per cycle, one input and one
 * output image per exposed slave with the caller's buffers. The images are opaque here.
 *
 * Calling order: configure, start, update once per cycle, stop, shutdown. A descriptor starts
 * with comm null; a configure on one that still holds a context (a start or stop failed)
 * starts over: it first brings that bus down as shutdown does. Each operation stores 0 or a
 * negative code through e->error_code; on failure it also writes one fixed line to standard
 * error (for -11, -12 and -14 after a "Slave %i State=%i StatusCode=%i : %s" line on standard
 * output per slave not in the wanted state):
 *   configure -1 "Failed to allocate memory for SOEM state"   (no context; comm null)
 *             -2 "Failed to initialize EtherCAT device"        (no context; comm null; also
 *                for a name of IFNAMSIZ bytes or more, which the master is never given)
 *             -3 "Failed to discover or configure slaves"
 *             -4 "Found less slaves than expected"
 *             -5 "I/O map is too small"
 *             -6 "Found slave with an invalid index"
 *            -16 "Found slave exposed more than once" (a bus position in slave_idx twice)
 *             -7 "Found slave with incorrect name"
 *             -8 "Found slave with incorrect EEPROM ID"
 *             -9 "Found slave with incorrect input size"
 *            -10 "Found slave with incorrect output size"
 *            -15 "Found slave with unaligned process data"
 *            -11 "Not all EtherCAT slaves reached Safe-Operational state"
 *             (-3 .. -11, -15 and -16: the bus was asked for INIT, the interface closed, comm
 *             null)
 *   start    -12 "Not all EtherCAT slaves reached Operational state"     (context kept)
 *   update   -13 "General SOEM error"                                     (context kept)
 *   stop     -14 "Not all EtherCAT slaves reached Safe-Operational state" (context kept)
 *
 * configure (SAFE-OP), start, stop: succeed only when every slave configure found (exposed or
 * not) answers in the requested state. The bus-wide state a broadcast read gives is made only
 * from the slaves that answer, so each slave's own state is read as well; one that does not
 * answer is listed with State=0.
 *
 * is_connected: after configure and after each update, entry i is false when the master lost
 * that slave by the last frame sent (configure's own frame, or the previous update's).
 *
 * update: the inputs read after update k answer the frame sent by update k-1 (or by
 * configure); the outputs written before update k leave with update k. It allocates nothing
 * and waits at most 2 ms for the frame; state changes wait up to 2 s.
 *
 * A null required pointer is a programming error: an assertion naming the member stops the
 * program, in every build type. So is a descriptor changed after configure: update stops on a
 * slave_idx outside the bus found and on an image size other than that slave's, before it
 * receives, copies or sends anything. Not thread-safe: one descriptor, one thread, one bus.
 */
#ifndef HWLINK_FUNCTIONS_ETHERCAT_H
#define HWLINK_FUNCTIONS_ETHERCAT_H

#include <hwlink/types/ethercat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the context, opens e->ethernet_if, discovers and checks the slaves, maps the process
 * data, waits for SAFE-OP and exchanges one frame. */
void hwlink_ethercat_configure(hwlink_ethercat* e);
/* Requests OPERATIONAL and waits for it. */
void hwlink_ethercat_start(hwlink_ethercat* e);
/* One process-data cycle: receive, copy images both ways, send, check SOEM's error queue. */
void hwlink_ethercat_update(hwlink_ethercat* e);
/* Requests SAFE-OP and waits for it. */
void hwlink_ethercat_stop(hwlink_ethercat* e);
/* Requests INIT without waiting, closes the interface and frees the context. */
void hwlink_ethercat_shutdown(hwlink_ethercat* e);

/* Wires c->context as configure does: SOEM's explicit context over the block's slave table
 * (HWLINK_ETHERCAT_MAX_SLAVES records), groups, ESI buffers, error list and flag (set false), DC
 * time, slave counter and port; hooks and user data null. Nothing else of the block changes.
 * For programs that talk to SOEM directly over a block of their own. */
void hwlink_ethercat_comm_wire(hwlink_ethercat_comm* c);

#ifdef __cplusplus
}
#endif

#endif
