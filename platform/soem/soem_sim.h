/* The simulated bus behind soem_standin: slaves read from a bus file, their device models, and
 * the frame in flight. Internal to the stand-in.
 */
#ifndef PLATFORM_SOEM_SOEM_SIM_H
#define PLATFORM_SOEM_SOEM_SIM_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "soem_standin.h"

typedef struct soem_sim_bus soem_sim_bus;
typedef struct soem_sim_slave soem_sim_slave;

enum { SOEM_SIM_MAX_SLAVES = 199, SOEM_SIM_MODEL_STATE = 8 };

/* Readings a model reports; NaN where the bus file leaves the model's default. */
typedef enum soem_sim_reading {
    SOEM_SIM_VOLTAGE,
    SOEM_SIM_CURRENT,
    SOEM_SIM_POWER,
    SOEM_SIM_SOC,
    SOEM_SIM_STATUS,
    SOEM_SIM_READINGS
} soem_sim_reading;

/* A device model: its defaults and what it does with one frame. `out` holds the slave's
 * output bytes (out_bytes of them), `in` receives its input bytes (in_bytes, zeroed before).
 * Either is null when the slave has no such bytes; a model touches only the bytes there are. */
typedef struct soem_sim_model {
    const char* kind;
    const char* name;
    uint32_t product;
    uint32_t in_bytes;
    uint32_t out_bytes;
    void (*exchange)(soem_sim_bus* bus, soem_sim_slave* slave, const uint8_t* out, uint8_t* in);
} soem_sim_model;

struct soem_sim_slave {
    int position; /* 1 = first on the wire */
    const soem_sim_model* model;
    char name[EC_MAXNAME + 1];
    uint32_t product;
    uint32_t in_bytes, out_bytes;
    uint16_t ibits, obits;
    uint8_t istart, ostart;
    uint16_t max_state;  /* highest state reached */
    uint16_t flag_state; /* error flag at or above this state; 0: never */
    uint16_t hold_state; /* once at or above this state, never below it; 0: never */
    uint16_t al_code;
    int64_t lost_frame; /* -1: never lost */
    double reading[SOEM_SIM_READINGS];

    uint16_t state;  /* AL state with the error flag */
    uint16_t status; /* AL status code */
    bool lost;
    bool in_frame;     /* took part in the frame on its way back */
    uint8_t* answer;   /* inputs of the last frame it answered (in_bytes) */
    uint8_t* last_out; /* outputs last recorded (out_bytes), for change detection */
    bool recorded;
    double x[SOEM_SIM_MODEL_STATE]; /* model state */
};

typedef struct soem_sim_drop {
    int64_t first;
    int64_t count;
} soem_sim_drop;

struct soem_sim_bus {
    char interface[64]; /* empty: any */
    soem_sim_slave slave[SOEM_SIM_MAX_SLAVES];
    int count;
    soem_sim_drop drop[32];
    int drops;
    int64_t error_frame[32];
    int errors;
    FILE* trace;
    FILE* record;
    int raise_signal; /* raised right after API call number raise_call; 0: none */
    int64_t raise_call;
    int64_t calls; /* API calls made so far */

    int64_t frames_sent;
    bool pending; /* a frame is on its way back */
    int pending_wkc;
    soem_sim_bus* next_open;
};

const soem_sim_model* soem_sim_find_model(const char* kind);

/* Reads a bus file. On failure returns null and writes the reason into `why`. */
soem_sim_bus* soem_sim_bus_read(const char* path, char* why, size_t why_size);
void soem_sim_bus_free(soem_sim_bus* bus);

/* Simulated time of the frame being exchanged, in microseconds. */
uint64_t soem_sim_time_us(const soem_sim_bus* bus);
/* soem_sim_trace marks one API call: it appends the call's line to the trace file (when the bus
 * file named one), then raises the bus file's signal when this is its call. soem_sim_record
 * appends one line to the record file (when named). */
void soem_sim_trace(soem_sim_bus* bus, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void soem_sim_record(soem_sim_bus* bus, const soem_sim_slave* slave, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* A reading of the bus file, or `fallback` where it gives none. */
double soem_sim_reading_or(const soem_sim_slave* slave, soem_sim_reading which, double fallback);

#endif
