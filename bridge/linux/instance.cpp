#include "bridge/linux/instance.h"

namespace bridge {

std::unique_ptr<Instance> Instance::create(const InstanceSpec& spec, std::string* error) {
  if (error) *error = spec.label + ": the bridge cannot run plug-ins yet (its audio path is not built)";
  return nullptr;
}

}  // namespace bridge
