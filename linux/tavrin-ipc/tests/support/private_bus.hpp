#pragma once
// A private system bus for one test: a dbus-daemon with a system-type
// configuration written into a scratch directory, its address exported as
// DBUS_SYSTEM_BUS_ADDRESS for this process and the programs it starts, and
// stopped by its pid (never by name), and ended by the kernel should this
// process end first. Shared by every test that needs the
// system bus (the client library's, the trays').

#include <memory>
#include <string>

#include "owned_child.hpp"
#include "sys_temp_dir.hpp"

namespace tavrin::ipc::testing {

enum class BusKind { System, Session };

class PrivateBus {
 public:
  // Starts the bus and waits until it accepts connections; throws on failure.
  // A session bus exports DBUS_SESSION_BUS_ADDRESS instead.
  explicit PrivateBus(BusKind kind = BusKind::System);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // SIGKILL the bus daemon (the bus is lost for every client).
  void kill();

 private:
  sys::testing::TempDir dir_;
  std::string address_;
  OwnedChild daemon_;
};

}  // namespace tavrin::ipc::testing
