/* libvelkora_native. Only the seven vkn_* functions are exported (the build
 * hides everything else); the rest of this file is internal. */
#include "velkora/vkn.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>

/* Generated at configure time from the build's key file (outside the source
 * tree): VKN_HAVE_BUILD_KEY, and when it is 1, VKN_KEY_A and VKN_KEY_B. */
#include "vkn_key_tables.h"

#ifndef VKN_EXPORT
/* The guard lets a source that includes this one define the macro first, as the test shim does
   with an empty definition. */
#define VKN_EXPORT __attribute__((visibility("default")))
#endif

/* ---- SHA-256 (FIPS 180-4) ------------------------------------------------ */

typedef struct {
  uint32_t state[8];
  uint64_t total;    /* bytes absorbed so far */
  /* Only the first `buffered` bytes mean anything; the rest is left over from earlier blocks or
     never set. */
  uint8_t buf[64];
  uint64_t buffered; /* bytes waiting in buf, 0..63 between calls */
} sha256_ctx;

static const uint32_t K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u,
};

static const uint32_t H0[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

/* `n` must stay within 1..31: with 0 the left shift would be by 32, which C leaves undefined. The
   callers pass constants from 2 to 25. */
static uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32u - n)); }

static void sha256_block(sha256_ctx* ctx, const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    /* Big-endian load: bytes 61 62 63 80 (hex) become 0x61626380. Going byte by byte works at any
       alignment, and the casts keep a high byte from being shifted into the sign bit of an int. */
    w[i] = ((uint32_t)p[4 * i] << 24) | ((uint32_t)p[4 * i + 1] << 16) |
           ((uint32_t)p[4 * i + 2] << 8) | (uint32_t)p[4 * i + 3];
  }
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    /* The shift runs from h up to a so that each variable takes its neighbour's old value; e must
       read d before d is overwritten. */
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  /* Adding to the old state, rather than replacing it, chains this block to those before it. */
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  ctx->state[5] += f;
  ctx->state[6] += g;
  ctx->state[7] += h;
}

static void sha256_init(sha256_ctx* ctx) {
  memcpy(ctx->state, H0, sizeof H0);
  ctx->total = 0;
  ctx->buffered = 0;
}

/* `data` may be NULL only when `len` is 0: nothing is copied then. */
static void sha256_update(sha256_ctx* ctx, const uint8_t* data, size_t len) {
  if (len == 0) return;
  ctx->total += len;
  if (ctx->buffered != 0) {
    /* Top up a partial block first. With 10 bytes buffered and 100 arriving, 54 complete the block
       and 46 remain for the code below. */
    size_t room = 64 - (size_t)ctx->buffered;
    size_t take = len < room ? len : room;
    memcpy(ctx->buf + ctx->buffered, data, take);
    ctx->buffered += take;
    data += take;
    len -= take;
    /* Leaving here also protects the count: the last line of the function would otherwise reset
       `buffered` to the remaining `len`, which is 0. */
    if (ctx->buffered < 64) return;
    sha256_block(ctx, ctx->buf);
    ctx->buffered = 0;
  }
  /* Whole blocks are hashed straight from the caller's memory, without passing through buf. */
  for (; len >= 64; data += 64, len -= 64) sha256_block(ctx, data);
  if (len != 0) memcpy(ctx->buf, data, len);
  /* The buffer is empty whenever this is reached, so the tail of 0..63 bytes starts at buf[0] and
     the count is assigned, not added. */
  ctx->buffered = len;
}

/* Pads the message, absorbs its length and writes the digest text. The padding alters the context,
   so it needs sha256_init before another use. */
static void sha256_hex(sha256_ctx* ctx, char out[65]) {
  static const char digits[] = "0123456789abcdef";
  static const uint8_t pad = 0x80, zero = 0x00;
  /* Taken before padding, because sha256_update counts the padding bytes in `total` too. For "abc"
     this is 24. */
  const uint64_t bits = ctx->total * 8u;
  /* A 55-byte message reaches 56 with this byte and needs no zeros; a 56-byte one reaches 57 and
     takes 63 zeros, running into a second block. */
  sha256_update(ctx, &pad, 1);
  while (ctx->buffered != 56) sha256_update(ctx, &zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = (uint8_t)(bits >> (56 - 8 * i));
  /* These eight bytes fill the buffer from 56 to 64, which makes sha256_update process the last
     block and completes the state. */
  sha256_update(ctx, length, 8);
  for (int i = 0; i < 8; ++i) {
    /* The highest four bits come first: a word 0xba7816bf gives 'b' at shift 28, then 'a' at shift
       24. */
    for (int j = 0; j < 8; ++j) out[8 * i + j] = digits[(ctx->state[i] >> (28 - 4 * j)) & 0xfu];
  }
  out[64] = '\0';
}

/* ---- exports -------------------------------------------------------------- */

VKN_EXPORT int32_t vkn_abi_version(void) { return 1; }

VKN_EXPORT void vkn_sha256_bytes(const uint8_t* data, size_t len, char out[65]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, len);
  sha256_hex(&ctx, out);
}

/* A multiple of 64, so full chunks go through sha256_update without leaving anything buffered. */
enum { kReadChunk = 4 * 1024 * 1024 };

VKN_EXPORT int32_t vkn_sha256_file(const char* path, char out[65]) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  uint8_t* chunk = malloc(kReadChunk);
  if (chunk == NULL) {
    fclose(f);
    return -1;
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  size_t n;
  while ((n = fread(chunk, 1, kReadChunk, f)) != 0) sha256_update(&ctx, chunk, n);
  /* fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
     asked before fclose ends the stream. `out` is written only after both checks pass. */
  int failed = ferror(f);
  free(chunk);
  if (fclose(f) != 0) failed = 1;
  if (failed) return -1;
  sha256_hex(&ctx, out);
  return 0;
}

VKN_EXPORT int64_t vkn_free_bytes(const char* path) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return -1;
  /* Both fields are 64-bit here; their product can exceed int64_t. */
  uint64_t bytes;
  /* f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000. */
  if (__builtin_mul_overflow((uint64_t)st.f_bavail, (uint64_t)st.f_frsize, &bytes) ||
      bytes > (uint64_t)INT64_MAX) {
    return INT64_MAX;
  }
  return (int64_t)bytes;
}

VKN_EXPORT int64_t vkn_monotonic_ns(void) {
  struct timespec ts = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  /* The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
     2000000005. */
  return (int64_t)ts.tv_sec * 1000000000 + (int64_t)ts.tv_nsec;
}

/* Not supported in this build; the argument is never read. */
VKN_EXPORT int32_t vkn_kill_with_parent(int64_t signal) {
  (void)signal;
  return -1;
}

VKN_EXPORT int32_t vkn_build_key(uint8_t out[32]) {
#if VKN_HAVE_BUILD_KEY
  /* Read the halves through volatile so the compiler can never fold them
   * into one constant holding the key: the whole key exists only in `out`. */
  const volatile uint8_t* a = VKN_KEY_A;
  const volatile uint8_t* b = VKN_KEY_B;
  /* Both tables must hold at least 32 bytes, since each output byte combines the two at the same
     index. */
  for (int i = 0; i < 32; ++i) out[i] = (uint8_t)(a[i] ^ b[i]);
  return 32;
#else
  (void)out;
  return 0;
#endif
}
