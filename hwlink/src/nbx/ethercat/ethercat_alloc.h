/* Allocation seam of the EtherCAT wrapper, for tests: configure allocates its context through
 * hwlink_ethercat_calloc (calloc unless replaced). Not part of the public interface.
 */
#ifndef HWLINK_SRC_NBX_ETHERCAT_ETHERCAT_ALLOC_H
#define HWLINK_SRC_NBX_ETHERCAT_ETHERCAT_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern void* (*hwlink_ethercat_calloc)(size_t count, size_t size);

#ifdef __cplusplus
}
#endif

#endif
