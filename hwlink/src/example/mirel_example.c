/* The mobile base in a 1 kHz torque loop: one power-management board and four KELO wheel drives
 * on the EtherCAT bus of "eno1". Drive 0 gets opposite torques on its two wheels; every cycle
 * prints the drives' wheel velocities and pivot positions and the battery's state, or "no frame
 * came back: no readings" when its frame was lost.
 *
 * Cycles are released on a 1000 us grid of the monotonic clock, so the loop runs at 1 kHz over
 * seconds whatever each cycle's work takes; a cycle that cannot start in time is skipped, not
 * caught up.
 *
 * Returns -1 (exit status 255) after the first failing hwlink call, whose line the wrapper has
 * written to standard error; the calls of the stop below count too. A bus that configure
 * brought up is shut down before such a return.
 *
 * One stop for every way the run can end once the bus runs: the drives get the stop command,
 * one more cycle sends it, the bus goes to SAFE-OP and is shut down. A cycle whose exchange
 * fails (from the first one after start-up on) takes that stop as well, since its frame has
 * left: the bus never goes from OPERATIONAL to INIT with the loop's last torques on the
 * wheels; the program then exits with 255. A signal whose default
 * would end the program from outside (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
 * SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT, the real-time
 * signals) ends the loop; when the stop succeeded the program prints "<n> cycles run, <m>
 * releases skipped" (the loop's cycles and the grid points it could not start in time:
 * together they count the grid's milliseconds), followed by ", <k> cycle prints dropped" when
 * output was dropped (below), and exits with 0. The handler is in place, and the signals
 * unblocked whatever the program inherited, before the bus is touched; a signal that arrives
 * during start-up is kept: start-up completes and the loop runs no cycle. A signal inherited
 * as ignored is caught all the same, except SIGHUP (nohup's request to outlive the terminal).
 *
 * A device gone ends the run by itself, drives and board alike: a slave the master reports
 * lost, a frame that came back without every slave's answer (working counter below the mapped
 * bus's), or 100 cycles in a row without any frame (a cable out; single lost frames only show
 * as such). The program names it on standard error ("Drive <i> at bus position <p> has left
 * the bus", "Power board at bus position <p> has left the bus", "A slave stopped answering:
 * working counter <w> of <e>", "No frame came back for 100 cycles"), takes the stop above
 * (whose SAFE-OP fails for a device gone) and exits with 255.
 *
 * Output never holds or kills the loop: everything written to standard output goes into a pipe
 * of the program's own (256 KiB where the system allows) that never blocks, and one thread
 * passes it on to the real standard output. A cycle's print that does not fit is dropped whole
 * and counted. A reader that leaves (`| head`, a pager quit) is a stop: the loop ends, the stop
 * above runs, and after it succeeded the program writes "Standard output closed by its reader:
 * drives stopped, bus shut down" to standard error and exits with 74 (EX_IOERR). SIGPIPE is
 * ignored. Once the bus is down, the output still on its way, the summary included, gets at
 * most 2 s to reach the reader; the rest is dropped, so a stalled reader never holds the exit.
 * Where standard error is the same pipe (2>&1 into a pager), the cycle prints leave 16 KiB of
 * it free, so that the failure lines written there do not wait for a stalled reader either.
 * Where the pipe or the thread cannot be set up, the program exits with -1 before it touches the
 * bus. Standard error never holds the stop either: while the bus is up, a failure line that a
 * terminal or a pipe cannot take at once (its output stopped with Ctrl-S, a stalled reader) is
 * dropped, except what names the device lost, which follows once the bus is down.
 */
#define _GNU_SOURCE /* pipe2, F_SETPIPE_SZ, pthread_tryjoin_np */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <hwlink/functions/cycle_clock.h>
#include <hwlink/functions/ethercat.h>
#include <hwlink/functions/kelo_drive.h>
#include <hwlink/functions/mirel_power_board.h>

#define NUM_DRIVES 4
#define NUM_SLAVES (NUM_DRIVES + 1) /* the power-management board, then the drives */

static struct {
    int num_drives;
    struct {
        long cycle_time_exp; /* us: the cycle period */
        hwlink_cycle_clock releases;
        long cycles;  /* cycles run in the loop */
        long skipped; /* releases skipped because a cycle could not start in time */
    } time;
    struct {
        hwlink_kelo_drive_api_msr_pdo drv_msr_pdo[NUM_DRIVES];
        hwlink_kelo_drive_api_cmd_pdo drv_cmd_pdo[NUM_DRIVES];
        hwlink_mirel_power_board_api_msr_pdo pb_msr_pdo;
        hwlink_mirel_power_board_api_cmd_pdo pb_cmd_pdo;
    } ecat_comm;
    struct {
        const char* ethernet_if;
        int error_code;
        int num_exposed_slaves;
        int num_found_slaves;
        int num_active_slaves;
        int slave_idx[NUM_SLAVES];
        const char* name[NUM_SLAVES];
        unsigned int prod_code[NUM_SLAVES];
        size_t input_size[NUM_SLAVES];
        size_t output_size[NUM_SLAVES];
        bool is_connected[NUM_SLAVES];
    } ecat;
    struct {
        double pvt_off[NUM_DRIVES];
        double pvt_pos[NUM_DRIVES];
        double pvt_vel[NUM_DRIVES];
        double whl_pos[2 * NUM_DRIVES];
        double whl_vel[2 * NUM_DRIVES];
        double imu_ang_vel[3 * NUM_DRIVES];
        double imu_lin_acc[3 * NUM_DRIVES];
        double bat_volt;
        double bat_cur;
        double bat_pwr;
        uint64_t time_stamp;
        uint16_t status;
    } kelo_msr;
    struct {
        hwlink_ctrl_mode ctrl_mode[NUM_DRIVES];
        double vel[2 * NUM_DRIVES];
        double trq[2 * NUM_DRIVES];
        double cur[2 * NUM_DRIVES];
        double max_current[2 * NUM_DRIVES];
        double trq_const[2 * NUM_DRIVES];
    } kelo_cmd;
} state;

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

/* ---- stop signals ------------------------------------------------------------------------
 * Every signal whose default action ends the program and that comes from outside it asks for
 * the one orderly stop. Left at their default: the faults of the program itself (SIGSEGV,
 * SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), where going on would run on broken state. */

static void stop_signal_set(sigset_t* set) {
    static const int stops[] = {
        SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
        SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
#ifdef SIGPWR
        SIGPWR,
#endif
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
    };
    sigemptyset(set);
    for (size_t i = 0; i < sizeof stops / sizeof stops[0]; i++) sigaddset(set, stops[i]);
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++) sigaddset(set, s);
}

/* Catches every stop signal and unblocks them all: the mask is inherited from whatever started
 * the program, and a stop it blocked never came. A signal inherited as ignored is caught too
 * (a shell ignores SIGINT and SIGQUIT for a job it runs in the background), except SIGHUP:
 * ignoring it is nohup's request to outlive the terminal. */
static void catch_stop_signals(void) {
    struct sigaction on_stop;
    memset(&on_stop, 0, sizeof on_stop);
    on_stop.sa_handler = request_stop;
    sigemptyset(&on_stop.sa_mask);
    sigset_t stops;
    stop_signal_set(&stops);
    for (int s = 1; s <= SIGRTMAX; s++) {
        if (sigismember(&stops, s) != 1) continue;
        struct sigaction inherited;
        if (s == SIGHUP && sigaction(s, NULL, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &on_stop, NULL);
    }
    pthread_sigmask(SIG_UNBLOCK, &stops, NULL);
}

/* ---- output ------------------------------------------------------------------------------
 * Standard output (descriptor 1) is the write end of a pipe the program owns, set to never
 * block; the forwarding thread copies the pipe to the real standard output, blocking there as
 * long as its reader makes it. When the real output fails (its reader left), the thread closes
 * the pipe, so the program's next write fails with EPIPE: that is how the loop learns of it.
 * The two threads share descriptors only. */

enum {
    OUTPUT_PIPE_BYTES = 256 * 1024,
    ERROR_ROOM_BYTES = 16 * 1024, /* kept free in an output pipe that standard error shares */
    ROOM_POLL_MS = 10,
    OUTPUT_DRAIN_MS = 2000,  /* once the bus is down, for what is left to reach the reader */
    CYCLE_PRINT_BYTES = 1024 /* at most PIPE_BUF, so that a print goes in whole or not at all */
};

static struct {
    pthread_t forwarder;
    int from;     /* the pipe's read end, the forwarder's */
    int to;       /* the real standard output */
    int capacity; /* of `to` when standard error shares that pipe, else 0 */
    long dropped; /* cycle prints that did not fit */
    bool reader_gone;
} stdout_pipe;

/* The bytes the forwarder may add to the real standard output now. Where standard error shares
 * that pipe (2>&1 into a pager), ERROR_ROOM_BYTES stay free, so that the wrapper's failure
 * lines never block the program behind cycle prints its reader has not taken. */
static size_t room_for_prints(size_t wanted) {
    int queued = 0;
    if (stdout_pipe.capacity == 0 || ioctl(stdout_pipe.to, FIONREAD, &queued) != 0) return wanted;
    long room = (long)stdout_pipe.capacity - queued - ERROR_ROOM_BYTES;
    if (room <= 0) {
        /* Full up to the room kept: wait a little, or go on at once when the reader left (the
         * write then fails). */
        struct pollfd gone = {.fd = stdout_pipe.to, .events = 0};
        return poll(&gone, 1, ROOM_POLL_MS) > 0 ? wanted : 0;
    }
    return (size_t)room < wanted ? (size_t)room : wanted;
}

/* Writes all of `size` bytes to `fd`, waiting as long as it takes; false when `fd` fails. */
static bool write_all(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        size_t piece = room_for_prints(size);
        if (piece == 0) continue;
        ssize_t n = write(fd, bytes, piece);
        if (n > 0) {
            bytes += n;
            size -= (size_t)n;
        } else if (n < 0 && errno == EAGAIN) { /* someone else made it non-blocking */
            struct pollfd ready = {.fd = fd, .events = POLLOUT};
            poll(&ready, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

static void* forward_output(void* unused) {
    (void)unused;
    char chunk[16384];
    for (;;) {
        ssize_t n = read(stdout_pipe.from, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; /* the program closed its end: everything went on */
        if (!write_all(stdout_pipe.to, chunk, (size_t)n)) break;
    }
    close(stdout_pipe.from);
    return NULL;
}

/* Puts the pipe in place of standard output and starts the forwarder, which takes no stop
 * signal. False on failure, with the reason on standard error. */
static bool output_start(void) {
    int ends[2];
    stdout_pipe.to = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stdout_pipe.to < 0 || pipe2(ends, O_CLOEXEC) != 0) {
        perror("Cannot set up standard output");
        return false;
    }
    fcntl(ends[1], F_SETPIPE_SZ, OUTPUT_PIPE_BYTES); /* the default 64 KiB where refused */
    struct stat out, err;
    if (fstat(stdout_pipe.to, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
        S_ISFIFO(out.st_mode) && out.st_dev == err.st_dev && out.st_ino == err.st_ino) {
        int capacity = fcntl(stdout_pipe.to, F_GETPIPE_SZ);
        stdout_pipe.capacity = capacity > 2 * ERROR_ROOM_BYTES ? capacity : 0;
    }
    if (fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
        perror("Cannot set up standard output");
        return false;
    }
    close(ends[1]);
    stdout_pipe.from = ends[0];
    sigset_t stops, previous;
    stop_signal_set(&stops);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    int failed = pthread_create(&stdout_pipe.forwarder, NULL, forward_output, NULL);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (failed) {
        fprintf(stderr, "Cannot set up standard output: %s\n", strerror(failed));
        return false;
    }
    return true;
}

/* Hands `text` to the forwarder whole, or not at all: waits for room until `deadline_ns` on
 * the monotonic clock (0: not at all). False when it was not written; a reader gone is noted. */
static bool output_put(const char* text, size_t size, int64_t deadline_ns) {
    for (;;) {
        ssize_t n = write(STDOUT_FILENO, text, size);
        if (n == (ssize_t)size) return true;
        if (n >= 0) return false; /* not for a pipe: up to PIPE_BUF bytes go whole or not */
        if (errno == EPIPE) stdout_pipe.reader_gone = true;
        if (errno != EAGAIN && errno != EINTR) return false;
        int64_t left_ms = (deadline_ns - hwlink_monotonic_ns()) / 1000000;
        if (left_ms <= 0) return false;
        struct pollfd ready = {.fd = STDOUT_FILENO, .events = POLLOUT};
        poll(&ready, 1, (int)left_ms);
    }
}

/* Ends the output: what is on its way has until `deadline_ns` to reach the reader. */
static void output_finish(int64_t deadline_ns) {
    fflush(stdout); /* the wrapper's lines, should any still be buffered */
    close(STDOUT_FILENO);
    const struct timespec poll_interval = {.tv_nsec = 10 * 1000000};
    while (pthread_tryjoin_np(stdout_pipe.forwarder, NULL) != 0) {
        if (hwlink_monotonic_ns() >= deadline_ns) {
            pthread_detach(stdout_pipe.forwarder); /* the reader stalls: the exit ends it */
            return;
        }
        nanosleep(&poll_interval, NULL);
    }
}

/* ---- standard error while the bus is up ------------------------------------------------
 * The failure lines of a run (the wrapper's, the lost device's) are written while the drives
 * still wait for their stop command. A terminal or a pipe may take nothing at that moment (a
 * terminal stopped with Ctrl-S or behind an ssh link that stalls, a reader that stalls), and a
 * write would wait for it with the bus up. So from before configure until the bus is down,
 * standard error is a non-blocking description of the same terminal or pipe, of the program's
 * own (the shell's keeps its mode): a line that cannot go in at once is dropped, except the
 * part of the lost device's line, which is written once the bus is down. */
static struct {
    int saved;         /* the real standard error while it is replaced, else -1 */
    char pending[128]; /* what of the lost device's line did not go in */
} stderr_run = {.saved = -1};

static void stderr_never_waits(void) {
    struct stat err;
    if (fstat(STDERR_FILENO, &err) != 0 || !(isatty(STDERR_FILENO) || S_ISFIFO(err.st_mode)))
        return; /* a file or /dev/null takes its lines at once */
    int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return; /* a socket, or no /proc: standard error stays as it is */
    stderr_run.saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stderr_run.saved >= 0 && dup2(own, STDERR_FILENO) < 0) {
        close(stderr_run.saved);
        stderr_run.saved = -1;
    }
    close(own);
}

/* Writes `text` to standard error, waiting for room until `deadline_ns` on the monotonic clock
 * at most: once the bus is down, a terminal that stays stopped does not hold the exit. */
static void stderr_put(const char* text, int64_t deadline_ns) {
    size_t size = strlen(text);
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, text, size);
        if (n > 0) {
            text += n;
            size -= (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        int64_t left_ms = (deadline_ns - hwlink_monotonic_ns()) / 1000000;
        if (left_ms <= 0) return;
        struct pollfd ready = {.fd = STDERR_FILENO, .events = POLLOUT};
        poll(&ready, 1, (int)left_ms);
    }
}

/* Once the bus is down: what of the lost device's line is left and `last` (or null) go out
 * until `deadline_ns`, then the real standard error is put back. */
static void stderr_waits_again(const char* last, int64_t deadline_ns) {
    stderr_put(stderr_run.pending, deadline_ns);
    if (last) stderr_put(last, deadline_ns);
    if (stderr_run.saved >= 0) {
        dup2(stderr_run.saved, STDERR_FILENO);
        close(stderr_run.saved);
        stderr_run.saved = -1;
    }
    clearerr(stderr);
}

/* Names what was lost on standard error; what does not go in now waits for the bus to be
 * down. */
static void say_lost(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void say_lost(const char* format, ...) {
    char line[sizeof stderr_run.pending];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    size_t size = strlen(line);
    ssize_t written = write(STDERR_FILENO, line, size);
    size_t done = written > 0 ? (size_t)written : 0;
    memcpy(stderr_run.pending, line + done, size - done + 1);
}

static void fill_state(void) {
    static const char pmu_name[] = "KELO_ECAT_FRD2_PMU1.0";
    static const char drive_name[] = "KELOD105";
    static const int bus_position[NUM_SLAVES] = {1, 3, 4, 6, 7};

    state.num_drives = NUM_DRIVES;
    state.time.cycle_time_exp = 1000;

    state.ecat.ethernet_if = "eno1";
    state.ecat.num_exposed_slaves = NUM_SLAVES;
    for (int i = 0; i < NUM_SLAVES; i++) {
        bool pmu = i == 0;
        state.ecat.slave_idx[i] = bus_position[i];
        state.ecat.name[i] = pmu ? pmu_name : drive_name;
        state.ecat.prod_code[i] = pmu ? 0x90001001u : 0x02001001u;
        state.ecat.input_size[i] = pmu ? sizeof(hwlink_mirel_power_board_api_msr_pdo)
                                       : sizeof(hwlink_kelo_drive_api_msr_pdo);
        state.ecat.output_size[i] = pmu ? sizeof(hwlink_mirel_power_board_api_cmd_pdo)
                                        : sizeof(hwlink_kelo_drive_api_cmd_pdo);
    }

    for (int i = 0; i < NUM_DRIVES; i++) state.kelo_cmd.ctrl_mode[i] = HWLINK_CTRL_MODE_FORCE;
    for (int i = 0; i < 2 * NUM_DRIVES; i++) {
        state.kelo_cmd.max_current[i] = 10.0;
        state.kelo_cmd.trq_const[i] = 0.29;
    }
}

/* Appends to text[*used], within `size` bytes (a print that does not fit is cut). */
static void append(char* text, size_t size, size_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

static void append(char* text, size_t size, size_t* used, const char* format, ...) {
    if (*used >= size - 1) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + *used, size - *used, format, args);
    va_end(args);
    if (n > 0) *used = *used + (size_t)n < size - 1 ? *used + (size_t)n : size - 1;
}

/* One cycle's print, written without waiting or dropped and counted. */
static void print_state(void) {
    char text[CYCLE_PRINT_BYTES];
    size_t used = 0;
    if (state.ecat.num_active_slaves < 0) { /* the images are those of an earlier frame */
        static const char no_frame[] = "no frame came back: no readings\n\n";
        if (!output_put(no_frame, sizeof no_frame - 1, 0)) stdout_pipe.dropped++;
        return;
    }
    for (int i = 0; i < NUM_DRIVES; i++) {
        append(text, sizeof text, &used,
               "drive [id=%i, conn=%i]: w_vel[0]=%5.2f - w_vel[1]=%5.2f - p_pos=%5.2f\n", i,
               state.ecat.is_connected[i + 1], state.kelo_msr.whl_vel[2 * i],
               state.kelo_msr.whl_vel[2 * i + 1], state.kelo_msr.pvt_pos[i]);
    }
    append(text, sizeof text, &used,
           "power board conn=%i: b_volt=%5.2f - b_cur[1]=%5.2f - b_pwr=%5.2f\n\n",
           state.ecat.is_connected[0], state.kelo_msr.bat_volt, state.kelo_msr.bat_cur,
           state.kelo_msr.bat_pwr);
    if (!output_put(text, used, 0)) stdout_pipe.dropped++;
}

/* The summary of a clean stop, given until `deadline_ns` to go in. */
static void print_summary(int64_t deadline_ns) {
    char summary[128];
    int size = stdout_pipe.dropped == 0
                   ? snprintf(summary, sizeof summary, "%ld cycles run, %ld releases skipped\n",
                              state.time.cycles, state.time.skipped)
                   : snprintf(summary, sizeof summary,
                              "%ld cycles run, %ld releases skipped, %ld cycle prints dropped\n",
                              state.time.cycles, state.time.skipped, stdout_pipe.dropped);
    output_put(summary, (size_t)size, deadline_ns);
}

/* The end of a run whose hwlink call failed after configure: the bus goes down first. */
static int fail_configured(hwlink_ethercat* ecat) {
    hwlink_ethercat_shutdown(ecat);
    return -1;
}

/* ---- devices lost ------------------------------------------------------------------------
 * One rule for every device of the bus, drives and board alike: the run ends as soon as the
 * master reports an exposed device lost, or a frame comes back that not every slave answered
 * (its working counter below the one the mapped bus gives), and when no frame at all has come
 * back for FRAMES_MISSED_LIMIT cycles in a row (a cable out). A single frame that does not come
 * back says nothing about the devices and is shown as such; after 100 ms the drives' own
 * watchdogs have stopped them, and the run stops too. */

enum { FRAMES_MISSED_LIMIT = 100 };

/* Whether the last cycle showed the bus or one of its devices gone; if so, says which on
 * standard error. `frames_missed` counts the cycles in a row without a frame. */
static bool bus_lost(const hwlink_ethercat* ecat, int* frames_missed) {
    for (int i = 0; i < NUM_SLAVES; i++) {
        if (state.ecat.is_connected[i]) continue;
        if (i == 0)
            say_lost("Power board at bus position %d has left the bus\n", state.ecat.slave_idx[i]);
        else
            say_lost("Drive %d at bus position %d has left the bus\n", i - 1,
                     state.ecat.slave_idx[i]);
        return true;
    }
    const int wkc = state.ecat.num_active_slaves;
    if (wkc < 0) {
        if (++*frames_missed < FRAMES_MISSED_LIMIT) return false;
        say_lost("No frame came back for %d cycles\n", *frames_missed);
        return true;
    }
    *frames_missed = 0;
    const int expected = ecat->comm->group[0].expectedWKC; /* the wrapper's one group */
    if (wkc >= expected) return false;
    say_lost("A slave stopped answering: working counter %d of %d\n", wkc, expected);
    return true;
}

/* The run from configure to shutdown; main's return value (0: a clean stop by a signal). */
static int run(void) {
    fill_state();

    void* input[NUM_SLAVES] = {&state.ecat_comm.pb_msr_pdo};
    const void* output[NUM_SLAVES] = {&state.ecat_comm.pb_cmd_pdo};
    for (int i = 0; i < NUM_DRIVES; i++) {
        input[i + 1] = &state.ecat_comm.drv_msr_pdo[i];
        output[i + 1] = &state.ecat_comm.drv_cmd_pdo[i];
    }
    hwlink_ethercat ecat = {
        .ethernet_if = state.ecat.ethernet_if,
        .num_exposed_slaves = &state.ecat.num_exposed_slaves,
        .slave_idx = state.ecat.slave_idx,
        .name = state.ecat.name,
        .product_code = state.ecat.prod_code,
        .input_size = state.ecat.input_size,
        .output_size = state.ecat.output_size,
        .error_code = &state.ecat.error_code,
        .num_initial_slaves = &state.ecat.num_found_slaves,
        .num_current_slaves = &state.ecat.num_active_slaves,
        .input = input,
        .output = output,
        .is_connected = state.ecat.is_connected,
        .comm = NULL,
    };
    hwlink_kelo_drive_encoder drive_enc = {
        .num_drives = &state.num_drives,
        .msr_pdo = state.ecat_comm.drv_msr_pdo,
        .wheel_pos_msr = state.kelo_msr.whl_pos,
        .wheel_vel_msr = state.kelo_msr.whl_vel,
        .pivot_pos_off = state.kelo_msr.pvt_off,
        .pivot_pos_msr = state.kelo_msr.pvt_pos,
        .pivot_vel_msr = state.kelo_msr.pvt_vel,
    };
    hwlink_kelo_drive_imu imu = {
        .num_drives = &state.num_drives,
        .msr_pdo = state.ecat_comm.drv_msr_pdo,
        .imu_ang_vel_msr = state.kelo_msr.imu_ang_vel,
        .imu_lin_acc_msr = state.kelo_msr.imu_lin_acc,
    };
    hwlink_kelo_drive_actuator wheel_act = {
        .num_drives = &state.num_drives,
        .cmd_pdo = state.ecat_comm.drv_cmd_pdo,
        .ctrl_mode = state.kelo_cmd.ctrl_mode,
        .act_vel_cmd = state.kelo_cmd.vel,
        .act_trq_cmd = state.kelo_cmd.trq,
        .act_cur_cmd = state.kelo_cmd.cur,
        .max_current = state.kelo_cmd.max_current,
        .trq_const = state.kelo_cmd.trq_const,
    };
    hwlink_mirel_power_board power_board = {
        .msr_pdo = &state.ecat_comm.pb_msr_pdo,
        .cmd_pdo = &state.ecat_comm.pb_cmd_pdo,
        .time_stamp = &state.kelo_msr.time_stamp,
        .status = &state.kelo_msr.status,
        .voltage_msr = &state.kelo_msr.bat_volt,
        .current_msr = &state.kelo_msr.bat_cur,
        .power_msr = &state.kelo_msr.bat_pwr,
    };

    hwlink_ethercat_configure(&ecat);
    if (state.ecat.error_code < 0) return -1;
    hwlink_ethercat_start(&ecat);
    if (state.ecat.error_code < 0) return fail_configured(&ecat);

    /* Base on, torso on. */
    state.ecat_comm.pb_cmd_pdo.shutdown = 0;
    state.ecat_comm.pb_cmd_pdo.command = 32;
    hwlink_mirel_power_board_update(&power_board);
    /* An update that fails has sent its frame all the same: the stop below still reaches the
     * drives. */
    hwlink_ethercat_update(&ecat);
    bool failed = state.ecat.error_code < 0;

    hwlink_cycle_clock_start(&state.time.releases, state.time.cycle_time_exp * 1000);
    bool lost = false;
    int frames_missed = 0;
    while (!failed && !stop_requested && !stdout_pipe.reader_gone) {
        /* Opposite torques on the two wheels of drive 0. */
        state.kelo_cmd.trq[0] = 1.0;
        state.kelo_cmd.trq[1] = -1.0;

        hwlink_ethercat_update(&ecat);
        if ((failed = state.ecat.error_code < 0)) break;
        if ((lost = bus_lost(&ecat, &frames_missed))) break;

        hwlink_kelo_drive_encoder_update(&drive_enc);
        hwlink_kelo_drive_imu_update(&imu);
        hwlink_kelo_drive_actuator_update(&wheel_act);
        hwlink_mirel_power_board_update(&power_board);

        print_state();

        state.time.cycles++;
        state.time.skipped += hwlink_cycle_clock_wait(&state.time.releases);
    }

    /* Stopped by a signal, by the reader leaving, by a device lost or by a failed cycle: the
     * drives' stop command leaves with one more cycle (whether or not that update reports a
     * failure), then the bus goes down in order. */
    hwlink_kelo_drive_actuator_stop(&wheel_act);
    hwlink_ethercat_update(&ecat);
    failed = failed || state.ecat.error_code < 0;
    hwlink_ethercat_stop(&ecat);
    if (state.ecat.error_code < 0) return fail_configured(&ecat);
    hwlink_ethercat_shutdown(&ecat);
    if (state.ecat.error_code < 0 || lost || failed) return -1;
    return stdout_pipe.reader_gone ? EX_IOERR : 0;
}

int main(void) {
    catch_stop_signals();
    signal(SIGPIPE, SIG_IGN); /* a reader that leaves is seen as EPIPE */

    stderr_never_waits(); /* first: output_start may take a descriptor 2 that was closed */
    if (!output_start()) return -1;
    int code = run();
    const int64_t drained = hwlink_monotonic_ns() + (int64_t)OUTPUT_DRAIN_MS * 1000000;
    stderr_waits_again(code == EX_IOERR ? "Standard output closed by its reader: drives "
                                          "stopped, bus shut down\n"
                                        : NULL,
                       drained);
    if (code == 0) print_summary(drained);
    output_finish(drained);
    return code;
}
