// How an engine library offers the interface: its function table or its
// generic symbols.
#include <cstddef>
#include <cstring>
#include <string>

#include "velkora/engine_bindings.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

// One row per function of the engine interface: the generic symbol a caller asks for, and the byte
// offset of its pointer inside vk_backend_api.
struct Slot {
  const char* symbol;
  const char* slot;
  std::size_t offset;
};

constexpr Slot kSlots[] = {
#define VK_SLOT(slot, symbol) {#symbol, #slot, offsetof(vk_backend_api, slot)},
    VK_BACKEND_API_SLOTS(VK_SLOT)
#undef VK_SLOT
};
// Stops the build when the slot list and the declared slot count drift apart.
static_assert(sizeof kSlots / sizeof kSlots[0] == VK_BACKEND_API_SLOT_COUNT);

}  // namespace

// Linear scan by symbol name; an unknown name throws instead of yielding a usable-looking offset.
std::size_t tableOffsetOf(std::string_view symbol) {
  for (const auto& s : kSlots)
    if (symbol == s.symbol) return s.offset;
  throw ArgumentError("no table entry for " + std::string(symbol));
}

VelkoraEngineBindings bindingsFor(const NativeLibrary& library, std::string_view engineName) {
  const std::string entry = VK_GET_API_PREFIX + std::string(engineName);
  if (void* address = library.symbol(entry)) {
    vk_get_api_fn get;
    static_assert(sizeof get == sizeof address);
    // Copies the address bytes into a function pointer, since void* has no portable cast to one.
    std::memcpy(&get, &address, sizeof get);
    const vk_backend_api* table = get();
    if (table == nullptr) throw ArgumentError(entry + " returned no function table");
    auto lookup = [table](std::string_view symbol) -> void* {
      void* fn;
      // Reads the pointer stored in the slot, so an empty slot comes back as null.
      std::memcpy(&fn, reinterpret_cast<const unsigned char*>(table) + tableOffsetOf(symbol), sizeof fn);
      return fn;
    };
    return VelkoraEngineBindings(library, lookup, true);
  }
  // Without the entry, each lookup asks the library itself, through the lambda's own copy of the
  // handle.
  return VelkoraEngineBindings(
      library, [library](std::string_view symbol) { return library.symbol(std::string(symbol)); }, false);
}

}  // namespace velkora
