#include "xserver.hpp"

#include <cstdlib>

namespace tavrin::xapp_tray::testing {

void XServer::export_env() const {
  for (const auto& e : env()) {
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace tavrin::xapp_tray::testing
