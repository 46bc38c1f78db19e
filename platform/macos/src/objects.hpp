// The object model behind the Core Foundation and IOKit surface: every
// CFTypeRef points at a CFObject, whose concrete kind its type id names.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "velkora/macos/corefoundation.hpp"

namespace velkora::macos {

enum : CFTypeID { kStringTypeID = 7, kDictionaryTypeID = 18, kPowerSnapshotTypeID = 42 };

struct CFObject {
  explicit CFObject(CFTypeID id) : typeId(id) {}
  virtual ~CFObject() = default;
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

  const CFTypeID typeId;
  mutable std::atomic<long> refs{1};
};

struct CFStringObject final : CFObject {
  explicit CFStringObject(std::string t) : CFObject(kStringTypeID), text(std::move(t)) {}
  const std::string text;
};

// A matching dictionary: only the service class is ever matched on.
struct CFMatchingObject final : CFObject {
  explicit CFMatchingObject(std::string c) : CFObject(kDictionaryTypeID), serviceClass(std::move(c)) {}
  const std::string serviceClass;
};

struct PowerSnapshotObject final : CFObject {
  explicit PowerSnapshotObject(std::optional<std::string> providing)
      : CFObject(kPowerSnapshotTypeID),
        providingType(providing ? new CFStringObject(std::move(*providing)) : nullptr) {}
  ~PowerSnapshotObject() override { delete providingType; }
  CFStringObject* const providingType;
};

}  // namespace velkora::macos
