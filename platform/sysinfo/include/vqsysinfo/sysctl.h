/* sysctlbyname for Linux: the system values the host logs at start-up.
 *
 * Known names: "kern.osproductversion" (VERSION_ID of /etc/os-release) and
 * "machdep.cpu.brand_string" (the first "model name" of /proc/cpuinfo). Values are
 * NUL-terminated strings; the reported size counts the NUL. Errors follow the BSD
 * call: -1 with errno ENOENT (unknown name or value not available), ENOMEM (buffer
 * too small), EPERM (setting a value). */
#ifndef VQSYSINFO_SYSCTL_H
#define VQSYSINFO_SYSCTL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif

#endif
