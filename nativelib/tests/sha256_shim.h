#ifndef VELKORA_SHA256_SHIM_H
#define VELKORA_SHA256_SHIM_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
/* SHA-256 of data absorbed in n_pieces updates of the given lengths. */
void shim_sha256_pieces(const uint8_t* data, const size_t* piece_lengths, size_t n_pieces,
                        char out[65]);
#ifdef __cplusplus
}
#endif
#endif
