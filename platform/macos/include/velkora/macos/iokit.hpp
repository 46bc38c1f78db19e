// The IOKit registry and power-source queries this system reads.
//
// Registry: one service, "IOPlatformExpertDevice", whose "IOPlatformUUID"
// property is this machine's identity: /sys/class/dmi/id/product_uuid when
// readable, else /etc/machine-id written as a UUID (upper case, 8-4-4-4-12).
// Without either the property is absent.
//
// Power sources: /sys/class/power_supply. A machine without entries there
// has no power-source information (IOPSCopyPowerSourcesInfo answers NULL);
// otherwise the providing type is "AC Power" while a mains, USB or wireless
// supply is online, "Battery Power" while only batteries are present, and
// absent when neither can be told.
//
// Thread-safe; nothing is cached between calls.
#pragma once

#include <cstdint>

#include "velkora/macos/corefoundation.hpp"

namespace velkora::macos {

using mach_port_t = std::uint32_t;
using io_object_t = std::uint32_t;
using io_service_t = io_object_t;
using io_registry_entry_t = io_object_t;
using kern_return_t = std::int32_t;
using IOOptionBits = std::uint32_t;

inline constexpr mach_port_t kIOMainPortDefault = 0;
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;

// A matching dictionary for services of the class; the caller owns it.
CFMutableDictionaryRef IOServiceMatching(const char* className);
// The first matching service, or 0. Consumes one reference of `matching`.
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);
// A new reference to the property's value, or NULL when absent.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
kern_return_t IOObjectRelease(io_object_t object);

// A snapshot of the power sources, owned by the caller; NULL when the
// machine reports none.
CFTypeRef IOPSCopyPowerSourcesInfo();
// "AC Power", "Battery Power" or NULL; owned by the snapshot.
CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef snapshot);

}  // namespace velkora::macos
