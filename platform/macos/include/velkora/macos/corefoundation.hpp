// The few Core Foundation objects this system reads: reference-counted
// values with a type id, and immutable UTF-8 strings. Objects returned by a
// Create or Copy function belong to the caller, who releases them with
// CFRelease; objects returned by a Get function belong to their container.
//
// Thread-safe: reference counts are atomic; strings never change.
#pragma once

#include <cstdint>

namespace velkora::macos {

struct CFObject;
using CFTypeRef = const void*;
using CFStringRef = const CFObject*;
using CFDictionaryRef = const CFObject*;
using CFMutableDictionaryRef = CFObject*;
using CFAllocatorRef = const void*;
using CFTypeID = unsigned long;
using CFIndex = long;
using CFStringEncoding = std::uint32_t;
using Boolean = bool;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFStringGetTypeID();
CFTypeID CFDictionaryGetTypeID();
CFTypeRef CFRetain(CFTypeRef object);
// Releases one reference; the object goes when the last one does. NULL is a
// caller error, as on the platform, and is ignored here.
void CFRelease(CFTypeRef object);

// NULL for an encoding other than UTF-8 or bytes that are not valid UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// Copies the string and a NUL into `buffer`; false when it does not fit in
// `size` bytes or the encoding is not UTF-8.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);

}  // namespace velkora::macos
