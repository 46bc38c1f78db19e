/* Builds the library's internals into the test program under private names,
 * so the hash can be fed in arbitrary pieces (the exports only ever see one
 * piece, or 4 MiB chunks). */
#define VKN_EXPORT
#define vkn_abi_version shim_vkn_abi_version
#define vkn_sha256_bytes shim_vkn_sha256_bytes
#define vkn_sha256_file shim_vkn_sha256_file
#define vkn_free_bytes shim_vkn_free_bytes
#define vkn_monotonic_ns shim_vkn_monotonic_ns
#define vkn_kill_with_parent shim_vkn_kill_with_parent
#define vkn_build_key shim_vkn_build_key
#include "../src/vkn.c"

#include "sha256_shim.h"

void shim_sha256_pieces(const uint8_t* data, const size_t* piece_lengths, size_t n_pieces,
                        char out[65]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  for (size_t i = 0; i < n_pieces; ++i) {
    sha256_update(&ctx, data, piece_lengths[i]);
    if (data != NULL) data += piece_lengths[i];
  }
  sha256_hex(&ctx, out);
}
