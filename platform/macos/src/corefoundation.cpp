#include "velkora/macos/corefoundation.hpp"

#include <cstring>
#include <string_view>

#include "objects.hpp"

namespace velkora::macos {
namespace {

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

CFTypeID CFGetTypeID(CFTypeRef object) {
  return object ? static_cast<const CFObject*>(object)->typeId : 0;
}
CFTypeID CFStringGetTypeID() { return kStringTypeID; }
CFTypeID CFDictionaryGetTypeID() { return kDictionaryTypeID; }

CFTypeRef CFRetain(CFTypeRef object) {
  if (object) static_cast<const CFObject*>(object)->refs.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!object) return;
  const auto* o = static_cast<const CFObject*>(object);
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (!text || encoding != kCFStringEncodingUTF8 || !validUtf8(text)) return nullptr;
  return new CFStringObject(text);
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding) {
  if (!string || !buffer || size <= 0 || encoding != kCFStringEncodingUTF8) return false;
  if (string->typeId != kStringTypeID) return false;
  const auto& text = static_cast<const CFStringObject*>(string)->text;
  if (text.size() + 1 > static_cast<std::size_t>(size)) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace velkora::macos
