// The same layout seen by the C++ compiler; the C test compares the two.
#include "velkora/engine_api.h"

#include <cstddef>

namespace {

constexpr std::size_t kLayout[] = {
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

}  // namespace

// Entry `index` of the layout, or (size_t)-1 past the end.
extern "C" std::size_t vk_layout_cxx(std::size_t index) {
  constexpr std::size_t n = sizeof kLayout / sizeof kLayout[0];
  return index < n ? kLayout[index] : static_cast<std::size_t>(-1);
}
