/* Stand-ins for libvelkora_native with scripted answers, built several times
 * with different FAKE_* definitions. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#ifndef FAKE_ABI
#define FAKE_ABI 1
#endif

static int32_t key_result = 32;
static int64_t free_bytes_result = 0;

/* Scripting hooks, not part of the helper interface. */
EXPORT void fake_set_key_result(int32_t result) { key_result = result; }
EXPORT void fake_set_free_bytes(int64_t result) { free_bytes_result = result; }
EXPORT int32_t fake_id(void) { return FAKE_ID; }

EXPORT int32_t vkn_abi_version(void) { return FAKE_ABI; }

/* Fails for paths ending in "missing"; otherwise 64 digits of the fake id's
 * last digit followed by junk where a terminator would be. */
EXPORT int32_t vkn_sha256_file(const char* path, char out[65]) {
  size_t n = strlen(path);
  if (n >= 7 && strcmp(path + n - 7, "missing") == 0) return -1;
  memset(out, '0' + FAKE_ID % 10, 64);
  out[64] = 'X';
  return 0;
}

EXPORT void vkn_sha256_bytes(const uint8_t* data, size_t len, char out[65]) {
  (void)data;
  (void)len;
  memset(out, '0', 64);
  out[64] = '\0';
}

#ifndef FAKE_OMIT_MONOTONIC
EXPORT int64_t vkn_monotonic_ns(void) { return 0; }
#endif

EXPORT int32_t vkn_kill_with_parent(int64_t signal) {
  (void)signal;
  return -1;
}

#ifndef FAKE_OMIT_OPTIONAL
EXPORT int64_t vkn_free_bytes(const char* path) {
  (void)path;
  return free_bytes_result;
}

/* Writes 0, 1, 2, ... whatever it answers. */
EXPORT int32_t vkn_build_key(uint8_t out[32]) {
  for (int i = 0; i < 32; ++i) out[i] = (uint8_t)i;
  return key_result;
}
#endif

#ifdef FAKE_PROBE
EXPORT int32_t vk_test_probe(void) { return FAKE_ID; }
#endif
