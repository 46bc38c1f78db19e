/*
 * Implements sysctlbyname over the Linux facts. A name is looked up first and gives a 32-bit
 * integer, a 64-bit integer, a text or nothing; the bytes of that answer are then handed out by
 * the usual size-and-copy protocol. Failures return -1 with errno set. sysctlText wraps the two
 * calls this takes for text values.
 */
#include "velkora/macos/sysctl.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "linux_facts.hpp"

namespace velkora::macos {
namespace {

using Answer = std::variant<std::monostate, std::int32_t, std::int64_t, std::string>;

template <class T>
Answer orNothing(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return *v;
}

Answer lookup(std::string_view name) {
  const facts::Root root("/");
  if (name == "hw.ncpu" || name == "hw.logicalcpu") return orNothing(facts::logicalCpus(root));
  if (name == "hw.physicalcpu") return orNothing(facts::physicalCores(root));
  if (name == "hw.perflevel0.physicalcpu") return orNothing(facts::hybridCores(root, 0));
  if (name == "hw.perflevel1.physicalcpu") return orNothing(facts::hybridCores(root, 1));
  if (name == "hw.memsize") return orNothing(facts::memoryBytes(root));
  if (name == "hw.model") return orNothing(facts::productName(root));
  if (name == "hw.machine") return orNothing(facts::uname(facts::UnameField::Machine));
  if (name == "machdep.cpu.brand_string") return orNothing(facts::cpuBrand(root));
  if (name == "kern.ostype") return orNothing(facts::uname(facts::UnameField::SystemName));
  if (name == "kern.osrelease" || name == "kern.osversion") return orNothing(facts::uname(facts::UnameField::Release));
  if (name == "kern.version") return orNothing(facts::uname(facts::UnameField::Version));
  if (name == "kern.osproductversion") return orNothing(facts::osReleaseValue(root, "VERSION_ID"));
  // An unknown name and a known one whose fact cannot be read give the same empty answer, and both
  // become ENOENT.
  return std::monostate{};
}

int fail(int code) {
  errno = code;
  return -1;
}

}  // namespace

int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t newlen) {
  if (name == nullptr) return fail(EINVAL);
  Answer answer = lookup(name);
  if (std::holds_alternative<std::monostate>(answer)) return fail(ENOENT);
  // Checked after the lookup, so writing to an unknown name reports ENOENT and writing to a known
  // one EPERM.
  if (newp != nullptr || newlen != 0) return fail(EPERM);
  if (oldlenp == nullptr) return fail(EINVAL);

  // Points into answer, which must stay alive and unchanged until the copy below.
  const void* bytes = nullptr;
  std::size_t size = 0;
  if (const auto* i32 = std::get_if<std::int32_t>(&answer)) {
    bytes = i32;
    size = sizeof *i32;
  } else if (const auto* i64 = std::get_if<std::int64_t>(&answer)) {
    bytes = i64;
    size = sizeof *i64;
  } else {
    const auto& s = std::get<std::string>(answer);
    bytes = s.c_str();
    // The terminator is part of the size, so "12" takes 3 bytes.
    size = s.size() + 1;
  }
  // A null buffer asks for the size alone.
  if (oldp == nullptr) {
    *oldlenp = size;
    return 0;
  }
  // Nothing is copied into a buffer that is too small; the caller gets the size needed and can try
  // again.
  if (*oldlenp < size) {
    *oldlenp = size;
    return fail(ENOMEM);
  }
  std::memcpy(oldp, bytes, size);
  *oldlenp = size;
  return 0;
}

// Asks for the size, then for the value. The type of the answer is not checked, so the name must
// be one with a text value.
std::optional<std::string> sysctlText(const char* name) {
  std::size_t size = 0;
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  std::string buffer(size, '\0');
  // The fact is read anew here. If it has grown since the first call, the buffer is too small and
  // the result is none.
  if (sysctlbyname(name, buffer.data(), &size, nullptr, 0) != 0) return std::nullopt;
  // Cuts the terminator that the reported size includes.
  buffer.resize(strnlen(buffer.data(), size));
  return buffer;
}

}  // namespace velkora::macos
