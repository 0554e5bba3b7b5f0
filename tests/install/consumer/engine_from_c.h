#ifndef ENGINE_FROM_C_H
#define ENGINE_FROM_C_H

#ifdef __cplusplus
extern "C" {
#endif

int consumer_transaction_from_c(void);

#ifdef __cplusplus
}
#endif

#endif
