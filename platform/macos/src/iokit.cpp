/*
 * Answers a small set of IOKit calls from Linux facts. A matching object leads to the one service
 * handle, the handle and a key lead to the machine's UUID, and a power snapshot leads to its
 * source name. A fact that cannot be read comes back as null.
 */
#include "velkora/macos/iokit.hpp"

#include <string>

#include "linux_facts.hpp"
#include "objects.hpp"

namespace velkora::macos {
namespace {

// The one service of the registry this layer knows.
constexpr io_service_t kPlatformExpert = 1;

}  // namespace

CFMutableDictionaryRef IOServiceMatching(const char* className) {
  if (!className) return nullptr;
  return new CFMatchingObject(className);
}

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  if (!matching || matching->typeId != kDictionaryTypeID) return 0;
  bool platform = static_cast<const CFMatchingObject*>(matching)->serviceClass == "IOPlatformExpertDevice";
  // A matching object that gets this far is consumed, so its class is compared before the release.
  CFRelease(matching);
  return platform ? kPlatformExpert : 0;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits) {
  if (entry != kPlatformExpert || !key || key->typeId != kStringTypeID) return nullptr;
  if (static_cast<const CFStringObject*>(key)->text != "IOPlatformUUID") return nullptr;
  auto uuid = facts::platformUuid("/");
  if (!uuid) return nullptr;
  return new CFStringObject(*uuid);
}

kern_return_t IOObjectRelease(io_object_t object) {
  return object == kPlatformExpert ? KERN_SUCCESS : KERN_INVALID_ARGUMENT;
}

// Null means no supply is listed; supplies that give no clear source still make a snapshot, with a
// null type.
CFTypeRef IOPSCopyPowerSourcesInfo() {
  auto sources = facts::powerSources("/");
  if (!sources) return nullptr;
  return new PowerSnapshotObject(sources->providing);
}

CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef snapshot) {
  const auto* o = static_cast<const CFObject*>(snapshot);
  if (!o || o->typeId != kPowerSnapshotTypeID) return nullptr;
  // The string belongs to the snapshot and is deleted with it, so the caller must not release it.
  return static_cast<const PowerSnapshotObject*>(o)->providingType;
}

}  // namespace velkora::macos
