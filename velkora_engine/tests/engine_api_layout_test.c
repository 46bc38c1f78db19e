/* Compiles the engine header as C11 and checks the layout an engine built by
 * any compiler sees: C and C++ agree on every offset, the bytes of a table
 * sit where a loader reads them, and the slot list follows table order. */
#include "velkora/engine_api.h"

#include <stdio.h>
#include <string.h>

/* Offsets measured by the C++ compiler (engine_api_layout_cxx.cpp). */
size_t vk_layout_cxx(size_t index);

/* Checks add to this count instead of aborting, so one run shows all mismatches; main turns it
   into the exit status. */
static int failures = 0;

/* The do/while (0) makes the macro a single statement, so it takes a semicolon and works in an
   unbraced if. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,     \
              __LINE__, #cond);                                  \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* Entries are compared by index, so their order must match kLayout in the C++ file. The slot macro
   adds one offset per table slot. */
static const size_t c_layout[] = {
    sizeof(vk_tensor),
    offsetof(vk_tensor, name),
    offsetof(vk_tensor, dtype),
    offsetof(vk_tensor, ndim),
    offsetof(vk_tensor, shape),
    offsetof(vk_tensor, data),
    offsetof(vk_tensor, nbytes),
    sizeof(vk_tensors),
    offsetof(vk_tensors, items),
    offsetof(vk_tensors, count),
    sizeof(vk_backend_api),
#define OFFSET_OF_SLOT(slot, symbol) offsetof(vk_backend_api, slot),
    VK_BACKEND_API_SLOTS(OFFSET_OF_SLOT)
#undef OFFSET_OF_SLOT
};

static void check_c_and_cxx_agree(void) {
  size_t n = sizeof c_layout / sizeof c_layout[0];
  /* The 11 fixed entries are 7 for vk_tensor, 3 for vk_tensors and the size of the table; 16 slots
     bring it to 27. */
  CHECK(n == 11 + VK_BACKEND_API_SLOT_COUNT);
  for (size_t i = 0; i < n; ++i) {
    if (c_layout[i] != vk_layout_cxx(i)) {
      fprintf(stderr, "layout entry %zu: C %zu, C++ %zu\n", i, c_layout[i], vk_layout_cxx(i));
      ++failures;
    }
  }
  /* Asking one past the end shows that the C++ list isn't longer. A shorter one fails in the loop,
     where -1 meets a real offset. */
  CHECK(vk_layout_cxx(n) == (size_t)-1);
}

/* A function whose address is looked for in the raw bytes of a table. */
static int32_t slot_marker(void) { return 0; }

static void check_table_bytes(void) {
  vk_backend_api api;
  unsigned char raw[sizeof api];
  /* Zeroes padding and unset slots, so that copying out the raw bytes reads nothing indeterminate. */
  memset(&api, 0, sizeof api);
  api.version = VK_BACKEND_API_TABLE_VERSION;
  api.abi = slot_marker;
  memcpy(raw, &api, sizeof api);

  /* Reads as a loader would, 8 bytes from offset 0, with memcpy because raw has no alignment
     guarantee. */
  uint64_t version = 0;
  memcpy(&version, raw, 8);
  CHECK(version == 2);

  vk_abi_fn abi = NULL;
  memcpy(&abi, raw + 8, sizeof abi);
  CHECK(abi == slot_marker);

  /* Every slot named by the slot list lies at 8 + 8 * its position. */
  size_t position = 0;
/* Expands to a check and an increment for each slot, in list order. The 13th slot has position 12
   and must lie at 8 + 96 = 104. */
#define CHECK_SLOT_POSITION(slot, symbol)                          \
  CHECK(offsetof(vk_backend_api, slot) == 8 + 8 * position);       \
  ++position;
  VK_BACKEND_API_SLOTS(CHECK_SLOT_POSITION)
#undef CHECK_SLOT_POSITION
  CHECK(position == VK_BACKEND_API_SLOT_COUNT);
}

static void check_generic_symbols(void) {
  /* Written out by hand, while the list below is generated from the header, so a renamed or
     reordered slot shows up as a difference. */
  static const char* const expected[] = {
      "vk_abi_version",       "vk_backend_name",
      "vk_backend_available", "vk_backend_targets",
      "vk_backend_versions",  "vk_session_open",
      "vk_session_io_spec",   "vk_session_predict",
      "vk_session_predict_batch", "vk_session_timed_loop",
      "vk_session_concurrency_probe", "vk_session_contention_probe",
      "vk_session_placement", "vk_session_close",
      "vk_free",              "vk_tensors_free",
  };
  static const char* const listed[] = {
#define SYMBOL_NAME(slot, symbol) #symbol,
      VK_BACKEND_API_SLOTS(SYMBOL_NAME)
#undef SYMBOL_NAME
  };
  CHECK(sizeof listed / sizeof listed[0] == sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    if (strcmp(listed[i], expected[i]) != 0) {
      fprintf(stderr, "slot %zu: listed %s, expected %s\n", i, listed[i], expected[i]);
      ++failures;
    }
  }
}

static void check_tensor_bytes(void) {
  int64_t shape[2] = {2, 3};
  float data[6] = {0};
  vk_tensor t;
  memset(&t, 0, sizeof t);
  t.name = "x";
  t.dtype = VK_DTYPE_INT64;
  t.ndim = 2;
  t.shape = shape;
  t.data = data;
  t.nbytes = (int64_t)sizeof data;

  /* The size and the offsets below spell out the tensor layout: name at 0, dtype at 8, ndim at 12,
     shape at 16, data at 24, nbytes at 32, 40 bytes in all. */
  unsigned char raw[40];
  memcpy(raw, &t, sizeof raw);
  int32_t dtype = 0, ndim = 0;
  int64_t nbytes = 0;
  void* p = NULL;
  memcpy(&dtype, raw + 8, 4);
  memcpy(&ndim, raw + 12, 4);
  memcpy(&p, raw + 16, 8);
  CHECK(p == (void*)shape);
  memcpy(&p, raw + 24, 8);
  CHECK(p == (void*)data);
  memcpy(&nbytes, raw + 32, 8);
  CHECK(dtype == 7);
  CHECK(ndim == 2);
  /* Six floats of 4 bytes. The dtype says INT64, which doesn't matter here: only the position of
     the fields is tested. */
  CHECK(nbytes == 24);

  /* Several sets back to back: set s of m tensors starts at s * m. */
  vk_tensor items[6];
  memset(items, 0, sizeof items);
  vk_tensors list = {items, 6, 0};
  /* Six tensors in three sets make m = 2, so the third set (s = 2) starts at item 4, 160 bytes in. */
  vk_tensor* const third_set = list.items + 2 * (list.count / 3);
  CHECK((unsigned char*)third_set - (unsigned char*)items == 4 * 40);
}

static void check_codes(void) {
  /* Covers every code plus one on each side: -1 and 9 are unknown and have size 0, as does code 2,
     VK_DTYPE_NONE. */
  static const struct {
    int32_t code;
    int32_t size;
  } dtypes[] = {
      {0, 4}, {1, 2}, {2, 0}, {3, 1}, {4, 1}, {5, 2}, {6, 4}, {7, 8}, {8, 1}, {9, 0}, {-1, 0},
  };
  for (size_t i = 0; i < sizeof dtypes / sizeof dtypes[0]; ++i) {
    if (vk_dtype_size(dtypes[i].code) != dtypes[i].size) {
      fprintf(stderr, "dtype %d: size %d, expected %d\n", (int)dtypes[i].code,
              (int)vk_dtype_size(dtypes[i].code), (int)dtypes[i].size);
      ++failures;
    }
  }
  /* Engines are compiled separately and exchange bare numbers, so renumbering a constant would
     still compile but change its meaning for engines already built. */
  CHECK(VK_DTYPE_FLOAT32 == 0 && VK_DTYPE_FLOAT16 == 1 && VK_DTYPE_NONE == 2 &&
        VK_DTYPE_INT8 == 3 && VK_DTYPE_UINT8 == 4 && VK_DTYPE_INT16 == 5 &&
        VK_DTYPE_INT32 == 6 && VK_DTYPE_INT64 == 7 && VK_DTYPE_BOOL == 8);
  CHECK(VK_STATUS_OK == 0 && VK_STATUS_ERROR == 1 && VK_STATUS_UNSUPPORTED == 2 &&
        VK_STATUS_STOPPED == 3 && VK_STATUS_NO_INPUT_SETS == 4);
  CHECK(VK_ABI_VERSION == 2);
  /* Works by joining adjacent literals, so the prefix must stay a string literal. */
  CHECK(strcmp(VK_GET_API_PREFIX "mlx", "vk_get_api_mlx") == 0);
}

/* A null flag means no stop can be requested; any value other than 0 counts as a stop, negative
   ones too. */
static void check_stop_flag(void) {
  int32_t flag = 0;
  CHECK(!vk_stop_requested(NULL));
  CHECK(!vk_stop_requested(&flag));
  flag = 1;
  CHECK(vk_stop_requested(&flag));
  flag = -7;
  CHECK(vk_stop_requested(&flag));
}

int main(void) {
  check_c_and_cxx_agree();
  check_table_bytes();
  check_generic_symbols();
  check_tensor_bytes();
  check_codes();
  check_stop_flag();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("engine_api layout: all checks passed");
  return 0;
}
