/*
 * libvelkora_native: small helpers written against the C library alone.
 *
 * Exactly these seven functions are exported, with C linkage. Every one may be
 * called from any thread at the same time as any other: all working state is
 * on the caller's stack (or in the one heap buffer of a file hash), and
 * nothing outlives a call. No export checks its pointers; callers pass valid
 * buffers of the sizes shown. Paths are NUL-terminated UTF-8.
 */
#ifndef VELKORA_VKN_H
#define VELKORA_VKN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Always 1; a binding accepts the library only when this is 1. */
int32_t vkn_abi_version(void);

/* Lowercase hexadecimal SHA-256 of `len` bytes at `data` into `out`
 * (64 digits and a NUL). `data` may be NULL when `len` is 0. */
void vkn_sha256_bytes(const uint8_t* data, size_t len, char out[65]);

/* 0 with the digest text of the file's bytes in `out`; -1 when the file
 * cannot be opened or read, `out` then unchanged. */
int32_t vkn_sha256_file(const char* path, char out[65]);

/* Bytes available to an unprivileged user on the volume holding `path`,
 * clamped to INT64_MAX; -1 when the volume cannot be queried. */
int64_t vkn_free_bytes(const char* path);

/* CLOCK_MONOTONIC in nanoseconds. */
int64_t vkn_monotonic_ns(void);

/* Not supported in this build: always -1, the argument is never read. */
int32_t vkn_kill_with_parent(int64_t signal);

/* Writes the 32-byte build key into `out` and returns 32; returns 0 and
 * leaves `out` alone in a build made without one. The caller copies the key
 * and wipes `out`. */
int32_t vkn_build_key(uint8_t out[32]);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_VKN_H */
