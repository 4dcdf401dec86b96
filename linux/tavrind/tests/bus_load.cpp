// tavrind-bus-load: keeps the daemon's TimeLeft busy from many connections
// of one account, for tests only (never installed).
//
//   tavrind-bus-load CONNECTIONS IN_FLIGHT READY_FILE STOP_FILE MAX_SECONDS
//
// Opens CONNECTIONS connections (at most 256, a system bus's limit per
// user) and keeps IN_FLIGHT calls (at most 128, its limit of replies per
// connection) waiting on each: every answer is followed at once by another
// call. Creates READY_FILE once every connection has all its calls sent,
// stops when STOP_FILE exists or MAX_SECONDS (at most 600) have passed,
// and prints one line:
//   connections=C answered=A failed=F fallback=B
// where B counts the answers that were the fail-safe view (locked for an
// unknown reason), what a call turned away gets.
// Exits 1 when it cannot connect.
//
//   tavrind-bus-load submit|get BYTES CALLS AT_ONCE
//
// Makes CALLS SubmitRequest calls ("time.extend" with a params_json of
// BYTES bytes), or with "get" calls of the properties interface's Get (an
// interface name of BYTES bytes), each from a fresh connection, AT_ONCE of
// them waiting at a time, and prints one line once all are answered:
//   calls=N invalid=I failed=F
// where I counts the InvalidArgs refusals among the F errors.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "die_with_parent.hpp"

namespace {

struct Load {
  long answered = 0;
  long failed = 0;
  long fallback = 0;
  bool sending = true;
};

struct Conn {
  sd_bus* bus = nullptr;
  Load* load = nullptr;
};

int send_one(Conn& c);

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Conn*>(userdata);
  const char* view = nullptr;
  if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "s", &view) < 0) {
    ++c->load->failed;
  } else {
    ++c->load->answered;
    if (std::strstr(view, "\"reason\":\"unknown\"")) ++c->load->fallback;
  }
  if (c->load->sending && send_one(*c) < 0) ++c->load->failed;
  return 0;
}

int send_one(Conn& c) {
  return sd_bus_call_method_async(c.bus, nullptr, "org.quorvel.tavrind", "/org/quorvel/tavrind", "org.quorvel.Tavrin1",
                                  "TimeLeft", on_reply, &c, "");
}

long arg(const char* text, long most) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return *end == '\0' && v > 0 && v <= most ? v : -1;
}

struct Submissions {
  bool property = false;  // Get, else SubmitRequest
  std::string params;
  long left = 0;     // calls not sent yet
  long waiting = 0;  // sent, not answered
  long calls = 0, invalid = 0, failed = 0;
  std::vector<sd_bus*> done;  // answered, closed once the loop is out of their callbacks
};

int start_submission(Submissions& s, sd_event* loop);

int on_submitted(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Submissions*>(userdata);
  ++s->calls;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    ++s->failed;
    if (sd_bus_message_is_method_error(m, "org.freedesktop.DBus.Error.InvalidArgs"))
      ++s->invalid;
    else if (s->failed - s->invalid == 1)
      std::fprintf(stderr, "tavrind-bus-load: first other error: %s: %s\n", sd_bus_message_get_error(m)->name,
                   sd_bus_message_get_error(m)->message);
  }
  --s->waiting;
  // The connection goes with its only call, once sd-bus is done with it
  // (closing it inside its own callback trips sd-bus's state checks); the
  // next call comes from a new one.
  sd_bus* bus = sd_bus_message_get_bus(m);
  s->done.push_back(bus);
  if (s->left > 0 && start_submission(*s, sd_bus_get_event(bus)) < 0) ++s->failed;
  return 0;
}

int start_submission(Submissions& s, sd_event* loop) {
  --s.left;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) r = sd_bus_attach_event(bus, loop, SD_EVENT_PRIORITY_NORMAL);
  if (r >= 0 && s.property)
    r = sd_bus_call_method_async(bus, nullptr, "org.quorvel.tavrind", "/org/quorvel/tavrind",
                                 "org.freedesktop.DBus.Properties", "Get", on_submitted, &s, "ss", s.params.c_str(),
                                 "TimeLeft");
  else if (r >= 0)
    r = sd_bus_call_method_async(bus, nullptr, "org.quorvel.tavrind", "/org/quorvel/tavrind", "org.quorvel.Tavrin1",
                                 "SubmitRequest", on_submitted, &s, "ss", "time.extend", s.params.c_str());
  if (r < 0) {
    sd_bus_unref(bus);
    return r;
  }
  ++s.waiting;
  return 0;
}

int submit_main(int argc, char** argv) {
  const long bytes = argc == 5 ? arg(argv[2], 128L << 20) : -1;
  const long calls = argc == 5 ? arg(argv[3], 100000) : -1;
  const long at_once = argc == 5 ? arg(argv[4], 256) : -1;
  if (bytes < 0 || calls < 0 || at_once < 0) {
    std::fprintf(stderr, "usage: tavrind-bus-load submit|get BYTES CALLS AT_ONCE\n");
    return 2;
  }
  sd_event* loop = nullptr;
  if (sd_event_default(&loop) < 0) return 1;
  Submissions s;
  s.property = std::strcmp(argv[1], "get") == 0;
  s.params.assign(static_cast<std::size_t>(bytes), 'x');
  s.left = calls;
  for (long i = 0; i < at_once && s.left > 0; ++i)
    if (start_submission(s, loop) < 0) {
      std::fprintf(stderr, "tavrind-bus-load: no system bus\n");
      return 1;
    }
  while (s.waiting > 0) {
    sd_event_run(loop, UINT64_MAX);
    for (sd_bus* bus : s.done) sd_bus_close_unref(bus);
    s.done.clear();
  }
  std::printf("calls=%ld invalid=%ld failed=%ld\n", s.calls, s.invalid, s.failed);
  sd_event_unref(loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::ipc::testing::die_with_parent();
  if (argc > 1 && (std::strcmp(argv[1], "submit") == 0 || std::strcmp(argv[1], "get") == 0))
    return submit_main(argc, argv);
  if (argc != 6) {
    std::fprintf(stderr, "usage: tavrind-bus-load CONNECTIONS IN_FLIGHT READY_FILE STOP_FILE MAX_SECONDS\n");
    return 2;
  }
  const long connections = arg(argv[1], 256), in_flight = arg(argv[2], 128), seconds = arg(argv[5], 600);
  if (connections < 0 || in_flight < 0 || seconds < 0) {
    std::fprintf(stderr, "tavrind-bus-load: bad numbers\n");
    return 2;
  }
  const std::string ready = argv[3], stop = argv[4];
  sd_event* loop = nullptr;
  if (sd_event_default(&loop) < 0) return 1;
  Load load;
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  for (auto& c : conns) {
    c.load = &load;
    if (sd_bus_open_system(&c.bus) < 0 || sd_bus_attach_event(c.bus, loop, SD_EVENT_PRIORITY_NORMAL) < 0) {
      std::fprintf(stderr, "tavrind-bus-load: no system bus\n");
      return 1;
    }
  }
  for (auto& c : conns) {
    for (long i = 0; i < in_flight; ++i)
      if (send_one(c) < 0) ++load.failed;
    sd_bus_flush(c.bus);
  }
  std::ofstream(ready).put('\n');

  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until && ::access(stop.c_str(), F_OK) != 0) sd_event_run(loop, 100'000);
  load.sending = false;
  std::printf("connections=%ld answered=%ld failed=%ld fallback=%ld\n", connections, load.answered, load.failed,
              load.fallback);
  std::fflush(stdout);
  // Calls still out are simply dropped with the connections.
  for (auto& c : conns) sd_bus_close_unref(c.bus);
  sd_event_unref(loop);
  return 0;
}
