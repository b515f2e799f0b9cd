/* SOEM's explicit-context API as hwlink uses it: the installed SOEM master when the build found
 * one (HWLINK_HAVE_SOEM), otherwise soem_standin, which declares the same names over a
 * simulated bus. Code that talks to SOEM includes this header and nothing else of SOEM's.
 */
#ifndef HWLINK_TYPES_SOEM_H
#define HWLINK_TYPES_SOEM_H

#ifdef HWLINK_HAVE_SOEM
#include <ethercat.h>
#else
#include <soem_standin.h>
#endif

#endif
