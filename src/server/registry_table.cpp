// The registry table: the one list of the server's tools, in registration
// order. Each row names its registry key and builds its tool.
#include "server/registry.hpp"

namespace velloran::server {

std::span<const RegistryEntry> registryTable() {
  static const std::vector<RegistryEntry> table = {};
  return table;
}

}  // namespace velloran::server
