/*
 * Asks the system directly for single facts and turns a failed call or an unexpected type into an
 * empty optional. Kernel values are copied into local buffers, while the UUID and the power source
 * arrive as CoreFoundation objects, which CFHolder releases and cfToString copies out as text. No
 * state is kept between calls.
 */
#include "velkora/macos_ffi.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include "velkora/formats/scope_guard.hpp"
#include "velkora/macos/corefoundation.hpp"
#include "velkora/macos/foundation.hpp"
#include "velkora/macos/iokit.hpp"
#include "velkora/macos/sysctl.hpp"

namespace velkora {
namespace {

namespace mac = velkora::macos;

// Only for references the caller owns, as Create and Copy functions return them. A result of a Get
// function must not go in, or it would be released once too often.
struct CFReleaser {
  void operator()(const void* p) const {
    if (p) mac::CFRelease(p);
  }
};
using CFHolder = std::unique_ptr<const void, CFReleaser>;

std::optional<std::string> cfToString(mac::CFTypeRef value) {
  if (!value || mac::CFGetTypeID(value) != mac::CFStringGetTypeID()) return std::nullopt;
  // The 512 bytes include the closing NUL. A longer text makes the conversion fail and answers
  // none; it is not cut short.
  std::vector<char> buf(512, '\0');
  if (!mac::CFStringGetCString(static_cast<mac::CFStringRef>(value), buf.data(), static_cast<mac::CFIndex>(buf.size()),
                               mac::kCFStringEncodingUTF8))
    return std::nullopt;
  return std::string(buf.data());
}

}  // namespace

std::optional<std::int64_t> sysctlInt(const std::string& name) {
  unsigned char buf[8] = {};
  // size goes in as the buffer's capacity and comes back as the number of bytes written; a value
  // over 8 bytes makes the call fail.
  std::size_t size = sizeof buf;
  if (mac::sysctlbyname(name.c_str(), buf, &size, nullptr, 0) != 0) return std::nullopt;
  // Reading four bytes as signed keeps the sign: FFFFFFFF gives -1, where the zero-filled 8-byte
  // buffer would give 4294967295.
  if (size == 4) {
    std::int32_t v;
    std::memcpy(&v, buf, 4);
    return v;
  }
  std::int64_t v;
  std::memcpy(&v, buf, 8);
  return v;
}

std::optional<std::string> sysctlString(const std::string& name) {
  std::size_t size = 0;
  // The first call passes no buffer and only learns the length. If the value grows before the
  // second call, that call fails and the answer is none.
  if (mac::sysctlbyname(name.c_str(), nullptr, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  std::vector<char> buf(size, '\0');
  if (mac::sysctlbyname(name.c_str(), buf.data(), &size, nullptr, 0) != 0) return std::nullopt;
  // The value may have shrunk between the calls; never read past the buffer.
  std::size_t len = strnlen(buf.data(), std::min(size, buf.size()));
  if (len == 0) return std::nullopt;
  return std::string(buf.data(), len);
}

// The matching dictionary is consumed by the lookup and needs no release here, unlike the service,
// the key and the property.
std::optional<std::string> platformUuid() {
  mac::io_service_t service =
      mac::IOServiceGetMatchingService(mac::kIOMainPortDefault, mac::IOServiceMatching("IOPlatformExpertDevice"));
  if (service == 0) return std::nullopt;
  ScopeGuard release([service] { mac::IOObjectRelease(service); });
  CFHolder key(mac::CFStringCreateWithCString(mac::kCFAllocatorDefault, "IOPlatformUUID", mac::kCFStringEncodingUTF8));
  CFHolder property(key ? mac::IORegistryEntryCreateCFProperty(service, static_cast<mac::CFStringRef>(key.get()),
                                                               mac::kCFAllocatorDefault, 0)
                        : nullptr);
  key.reset();
  if (!property) return std::nullopt;
  return cfToString(property.get());
}

std::optional<std::string> providingPowerSource() {
  // The text is copied in the return expression, before this holder releases the snapshot.
  CFHolder info(mac::IOPSCopyPowerSourcesInfo());
  if (!info) return std::nullopt;
  // The type belongs to the snapshot and goes with it.
  return cfToString(mac::IOPSGetProvidingPowerSourceType(info.get()));
}

std::optional<bool> lowPowerModeEnabled() {
  try {
    const auto* info = mac::NSProcessInfo::processInfo();
    if (!info) return std::nullopt;
    return info->isLowPowerModeEnabled();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velkora
