// System-control values by name, answered from what Linux tells about this
// machine. The calling convention is the BSD one: a value that the kernel does
// not know fails with ENOENT; a NULL `oldp` asks for the size; a buffer that
// is too small fails with ENOMEM. Values are never set (EPERM).
//
// Names answered, when Linux can tell:
//   hw.ncpu, hw.logicalcpu        int32  online logical processors
//   hw.physicalcpu                int32  distinct (package, core) pairs
//   hw.perflevel0.physicalcpu     int32  performance cores (hybrid processors only)
//   hw.perflevel1.physicalcpu     int32  efficiency cores (hybrid processors only)
//   hw.memsize                    int64  bytes of memory the kernel manages
//   hw.model                      text   DMI product name
//   hw.machine                    text   uname machine ("x86_64")
//   machdep.cpu.brand_string      text   /proc/cpuinfo "model name"
//   kern.ostype                   text   uname sysname ("Linux")
//   kern.osrelease                text   uname release
//   kern.osversion                text   uname release: the build of the running kernel
//   kern.version                  text   uname version
//   kern.osproductversion         text   /etc/os-release VERSION_ID
// Texts come back NUL-terminated, the size counting the NUL.
// Everything else, sysctl.proc_translated included, is ENOENT: no process
// runs translated on Linux.
//
// Thread-safe; nothing is cached.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velkora::macos {

int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t newlen);

// A text value read whole (size first, then the bytes), without its NUL;
// none when the name is not answered. Meant for the text names above.
std::optional<std::string> sysctlText(const char* name);

}  // namespace velkora::macos
