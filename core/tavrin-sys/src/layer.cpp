#include "tavrin/sys/layer.hpp"

namespace tavrin::sys {

RealSystem::RealSystem(const std::filesystem::path& state_root)
    : state_root_(state_root),
      clauses_(state_root),
      child_clauses_(state_root),
      curator_(state_root),
      consumed_(state_root),
      pending_(state_root),
      pairing_(state_root),
      usage_(state_root),
      extension_(state_root) {}

}  // namespace tavrin::sys
