// tavrind-bus-timer: times the daemon's TimeLeft over one connection of
// its own, for tests only (never installed).
//
//   tavrind-bus-timer STOP_FILE MAX_SECONDS [fresh|bus]
//
// Calls TimeLeft once, and again and again (50 ms apart) until STOP_FILE
// exists or MAX_SECONDS have passed, then prints one line:
//   calls=N failed=F max_ms=M [error=NAME]
// where M is the longest call and NAME the first failure's error name. Exits 1 when it cannot connect. With
// "fresh" each call comes from a new connection, its connecting timed with
// it (what a client run once per call, as busctl, waits); with "bus" the
// call is the bus daemon's own GetId instead, to tell the bus daemon's
// delay from the service's.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "die_with_parent.hpp"

int main(int argc, char** argv) {
  tavrin::ipc::testing::die_with_parent();
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  const std::string mode = argc == 4 ? argv[3] : "";
  if ((argc != 3 && argc != 4) || (argc == 4 && mode != "fresh" && mode != "bus")) {
    std::fprintf(stderr, "usage: tavrind-bus-timer STOP_FILE MAX_SECONDS [fresh|bus]\n");
    return 2;
  }
  const char* stop = argv[1];
  const auto until = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    std::fprintf(stderr, "tavrind-bus-timer: no system bus\n");
    return 1;
  }
  long calls = 0, failed = 0;
  std::string first_error;
  Clock::duration longest{};
  // At least one call, however late the timer started: its figure is a
  // test's reference.
  for (bool first = true; first || (Clock::now() < until && ::access(stop, F_OK) != 0); first = false) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const auto t0 = Clock::now();
    int r = 0;
    if (mode == "fresh") {
      sd_bus_flush_close_unref(bus);
      bus = nullptr;
      r = sd_bus_open_system(&bus);
    }
    if (r >= 0)
      r = mode == "bus" ? sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", &err, &reply, "")
                        : sd_bus_call_method(bus, "org.quorvel.tavrind", "/org/quorvel/tavrind",
                                             "org.quorvel.Tavrin1", "TimeLeft", &err, &reply, "");
    const auto took = Clock::now() - t0;
    if (took > longest) longest = took;
    ++calls;
    if (r < 0 && ++failed == 1) first_error = err.name ? err.name : std::strerror(-r);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    std::this_thread::sleep_for(50ms);
  }
  std::printf("calls=%ld failed=%ld max_ms=%lld%s%s\n", calls, failed,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()),
              first_error.empty() ? "" : " error=", first_error.c_str());
  sd_bus_flush_close_unref(bus);
  return 0;
}
