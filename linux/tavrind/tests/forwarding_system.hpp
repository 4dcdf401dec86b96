#pragma once
// The daemon tests' name for the shared forwarding system layer.

#include "sys_forwarding_system.hpp"

namespace tavrind::testing {

using tavrin::sys::testing::ForwardingSystem;

}  // namespace tavrind::testing
