/* Descriptor of the EtherCAT master wrapper (hwlink/functions/ethercat.h) and the context it
 * allocates.
 *
 * Every member of hwlink_ethercat points into storage the caller owns; n below is
 * *num_exposed_slaves and every per-slave array has n entries, entry i for the i-th exposed
 * slave. The caller exposes the slaves it exchanges images with; the bus may hold more.
 */
#ifndef HWLINK_TYPES_ETHERCAT_H
#define HWLINK_TYPES_ETHERCAT_H

#include <stdbool.h>
#include <stddef.h>

#include <hwlink/types/soem.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HWLINK_ETHERCAT_MAX_SLAVES = 200, /* slave records, record 0 standing for the whole bus */
    HWLINK_ETHERCAT_MAX_GROUPS = 2,
    HWLINK_ETHERCAT_ESIBUF_SIZE = 4096,
    HWLINK_ETHERCAT_ESIMAP_SIZE = 128,
    HWLINK_ETHERCAT_IO_MAP_SIZE = 4096, /* the process image a bus may use */
    /* Room behind the process image, so that a master mapping a bus too large for it writes
     * into the block, not past it, before configure rejects the bus. */
    HWLINK_ETHERCAT_IO_MAP_SLACK = 4096
};

/* Everything SOEM's explicit context points to, in one zeroed block. Owned by the wrapper:
 * allocated by configure, freed by shutdown or by a failed configure. */
typedef struct hwlink_ethercat_comm {
    ec_slavet slave[HWLINK_ETHERCAT_MAX_SLAVES];
    ec_groupt group[HWLINK_ETHERCAT_MAX_GROUPS];
    uint8 esibuf[HWLINK_ETHERCAT_ESIBUF_SIZE];
    uint32 esimap[HWLINK_ETHERCAT_ESIMAP_SIZE];
    ec_eringt elist;
    ec_idxstackT idxstack;
    ec_SMcommtypet sm_commtype;
    ec_PDOassignt pdo_assign;
    ec_PDOdesct pdo_desc;
    ec_eepromSMt eep_sm;
    ec_eepromFMMUt eep_fmmu;
    boolean error;
    int64 dc_time;
    int slave_count; /* SOEM's slave counter */
    ecx_portt port;
    ecx_contextt context;
    uint8 io_map[HWLINK_ETHERCAT_IO_MAP_SIZE + HWLINK_ETHERCAT_IO_MAP_SLACK];
} hwlink_ethercat_comm;

typedef struct hwlink_ethercat {
    const char* ethernet_if;          /* network interface of the bus, e.g. "eno1" */
    const int* num_exposed_slaves;    /* n */
    const int* slave_idx;             /* [n] bus position, 1 = first slave on the wire */
    const char** name;                /* [n] expected device name (exact match) */
    const unsigned int* product_code; /* [n] expected product code (EEPROM id) */
    const size_t* input_size;         /* [n] bytes of each input image (slave to master) */
    const size_t* output_size;        /* [n] bytes of each output image (master to slave) */
    int* error_code;                  /* 0 or the negative code of the last operation */
    int* num_initial_slaves;          /* slaves found by configure */
    int* num_current_slaves;          /* after configure: slaves found; after update: the
                                         working counter of the frame (negative: no frame) */
    void** input;                     /* [n] the caller's input images */
    const void** output;              /* [n] the caller's output images */
    bool* is_connected;               /* [n] optional: whether each slave is present (not
                                         lost by the last frame; configure and update set it) */
    hwlink_ethercat_comm* comm;       /* the context; null while there is none */
} hwlink_ethercat;

#ifdef __cplusplus
}
#endif

#endif
