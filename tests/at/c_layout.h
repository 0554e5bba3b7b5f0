/* Shared by the C interface check and its C++ side. */
#ifndef KVAT_C_LAYOUT_H
#define KVAT_C_LAYOUT_H

#include <stddef.h>

#define KVAT_LAYOUT_FIELDS 17

#ifdef __cplusplus
extern "C" {
#endif

int kvat_c_interface_smoke(void);
void kvat_c_layout(size_t out[KVAT_LAYOUT_FIELDS]);

#ifdef __cplusplus
}
#endif

#endif
