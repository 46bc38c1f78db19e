// The compute devices of this machine that the layer can run a model on, and
// the layer's version text.
#include <unistd.h>

#include "velkora/coreml/coreml.hpp"

namespace velkora::coreml {

std::vector<MLComputeDevice> MLAllComputeDevices() {
  std::vector<MLComputeDevice> devices;
  // The CPU is there when the kernel reports a processor online.
  if (::sysconf(_SC_NPROCESSORS_ONLN) >= 1) devices.push_back(MLComputeDevice::CPU);
  // Never a GPU or a Neural Engine: every operation of this layer runs on the
  // CPU model runtime, which drives no other device. A device the layer
  // cannot run a model on is not one it offers, whatever else the machine
  // holds (a render node of a graphics card included).
  return devices;
}

std::string version() { return "velkora-coreml-layer 1 (CPU runtime, CPU only)"; }

}  // namespace velkora::coreml
