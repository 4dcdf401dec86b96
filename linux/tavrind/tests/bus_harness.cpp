// tavrind-bus-harness: the daemon's bus service over a real broker on a
// scratch system, for tests only (never installed).
//
//   tavrind-bus-harness --root DIR [--unpaired] [--publish-delay-ms N]
//                       [--passwd FILE] [--group FILE] [--snapshot UID:SECONDS]...
//
// The relays are an in-memory fake whose publications take the given
// delay; each request payload is also appended to <root>/published.jsonl. Each --snapshot seeds a time-left view for the uid with that many
// effective and budget seconds and no schedule limit. Prints "ready" once
// the name is held. Standard input takes one command per line:
//   update ID   tells the event sink that request ID changed
//   signal MEMBER<TAB>ARG...
//               sends one of the interface's signals, its arguments (TAB
//               before each) read by the types the introspection document
//               declares for it: "s" as is, "b" from "true" or "false"
//   ping        prints "pong"
//   quit        ends the harness
// At the end of standard input it goes on serving until killed.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "broker_fakes.hpp"
#include "die_with_parent.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrind/dbus_service/event_sink.hpp"
#include "tavrind/dbus_service/interface.hpp"
#include "tavrind/dbus_service/signal_pump.hpp"

namespace ds = tavrind::dbus_service;
namespace st = tavrin::spine::testing;

namespace {

// Forwards to the fake relays and appends each request payload, one line
// each, to <root>/published.jsonl, so a test can read what the guardian
// would have received.
class LoggingFacade final : public tavrin::spine::TransportFacade {
 public:
  LoggingFacade(std::unique_ptr<st::FakeFacade> inner, std::filesystem::path log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  tavrin::spine::RequestSent publish_request(std::string_view payload_json, std::uint64_t created_at) override {
    const auto sent = inner_->publish_request(payload_json, created_at);
    if (sent != tavrin::spine::RequestSent::Sent) return sent;
    std::lock_guard g(m_);
    std::ofstream(log_, std::ios::app) << payload_json << "\n";
    return sent;
  }
  tavrin::transport::InnerEvents poll_grants(std::uint64_t since, std::uint64_t now) override {
    return inner_->poll_grants(since, now);
  }
  tavrin::transport::InnerEvents poll_clauses(std::uint64_t since, std::uint64_t now) override {
    return inner_->poll_clauses(since, now);
  }
  tavrin::transport::InnerEvents poll_usage_syncs(std::uint64_t since, std::uint64_t now) override {
    return inner_->poll_usage_syncs(since, now);
  }
  tavrin::transport::InnerEvents poll_releases(std::uint64_t since, std::uint64_t now) override {
    return inner_->poll_releases(since, now);
  }
  std::vector<tavrin::transport::FetchedCuratorList> poll_curator_lists(
      const std::vector<tavrin::primitives::PubKey>& curators, std::uint64_t since) override {
    return inner_->poll_curator_lists(curators, since);
  }
  void emit_audit(const tavrin::primitives::Tags& tags, std::uint64_t created_at) override {
    inner_->emit_audit(tags, created_at);
  }
  tavrin::primitives::PubKey guardian_pubkey() const override { return inner_->guardian_pubkey(); }
  tavrin::primitives::PubKey machine_pubkey() const override { return inner_->machine_pubkey(); }

 private:
  std::unique_ptr<st::FakeFacade> inner_;
  std::filesystem::path log_;
  std::mutex m_;
};

// The argument types that the introspection document declares for one of
// the interface's signals; none when it declares no such signal.
std::optional<std::string> declared_signature(const std::string& member) {
  const std::string_view xml = ds::introspection_xml();
  const auto at = xml.find("<signal name=\"" + member + "\">");
  if (at == std::string_view::npos) return std::nullopt;
  const auto end = xml.find("</signal>", at);
  std::string types;
  for (auto p = xml.find("type=\"", at); p < end; p = xml.find("type=\"", p + 1)) types += xml[p + 6];
  return types;
}

// Runs on the bus thread. Fails on an argument that the declared type
// cannot take.
int emit_declared(sd_bus* bus, const std::string& member, const std::string& types,
                  const std::vector<std::string>& args) {
  if (types.size() != args.size()) return -EINVAL;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus, &m, ds::kObjectPath, ds::kInterface, member.c_str());
  for (std::size_t i = 0; r >= 0 && i < args.size(); ++i) {
    if (types[i] == 's') {
      r = sd_bus_message_append_basic(m, 's', args[i].c_str());
    } else if (types[i] == 'b' && (args[i] == "true" || args[i] == "false")) {
      const int b = args[i] == "true";
      r = sd_bus_message_append_basic(m, 'b', &b);
    } else {
      r = -EINVAL;
    }
  }
  if (r >= 0) r = sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  return r;
}

// "signal MEMBER\tARG..." as the harness's input gives it.
void send_signal(ds::BusConnection& bus, const std::string& rest) {
  std::vector<std::string> fields;
  for (std::size_t from = 0;;) {
    const auto tab = rest.find('\t', from);
    fields.push_back(rest.substr(from, tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  const std::string member = fields.front();
  fields.erase(fields.begin());
  const auto types = declared_signature(member);
  if (!types) {
    std::fprintf(stderr, "tavrind-bus-harness: no signal %s\n", member.c_str());
    return;
  }
  std::promise<int> sent;
  auto done = sent.get_future();
  bus.post([&](sd_bus* b) { sent.set_value(b ? emit_declared(b, member, *types, fields) : -ENOTCONN); });
  if (const int r = done.get(); r < 0)
    std::fprintf(stderr, "tavrind-bus-harness: signal %s not sent: %s\n", member.c_str(), std::strerror(-r));
}

int usage() {
  std::fprintf(stderr,
               "usage: tavrind-bus-harness --root DIR [--unpaired] [--publish-delay-ms N] [--passwd FILE] "
               "[--group FILE] [--snapshot UID:SECONDS]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::ipc::testing::die_with_parent();
  ::signal(SIGPIPE, SIG_IGN);
  std::string root;
  bool paired = true;
  int delay_ms = 0;
  ds::ServiceFiles files;
  auto snapshots = ds::make_snapshots();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--unpaired") {
      paired = false;
    } else if (a == "--root" || a == "--passwd" || a == "--group" || a == "--publish-delay-ms" || a == "--snapshot") {
      auto v = value();
      if (!v) return usage();
      if (a == "--root") root = *v;
      else if (a == "--passwd") files.passwd = *v;
      else if (a == "--group") files.group = *v;
      else if (a == "--publish-delay-ms") {
        auto n = tavrin::primitives::text::parse_u64(*v);
        if (!n || *n > 600000) return usage();
        delay_ms = static_cast<int>(*n);
      } else {
        const auto colon = v->find(':');
        if (colon == std::string::npos) return usage();
        auto uid = tavrin::primitives::text::parse_u64(v->substr(0, colon));
        auto secs = tavrin::primitives::text::parse_i64(v->substr(colon + 1));
        if (!uid || *uid > UINT32_MAX || !secs) return usage();
        tavrin::ipc::dto::TimeLeftView view;
        view.effective_seconds = *secs;
        view.schedule_seconds = -1;
        view.budget_seconds = *secs;
        view.budget_day_seconds = *secs;
        snapshots->with([&](ds::SnapshotMap& m) { m[static_cast<std::uint32_t>(*uid)] = view; });
      }
    } else {
      return usage();
    }
  }
  if (root.empty()) return usage();

  st::Journal journal;
  std::shared_ptr<tavrin::spine::Broker> broker;
  std::optional<ds::IdReceiver> receiver;
  std::optional<ds::IdSender> poke;
  if (paired) {
    auto system = std::make_unique<st::TestSystem>(root, journal);
    system->clock_.now = 1797328800;
    const auto machine = st::secret_for("machine");
    auto facade = std::make_unique<st::FakeFacade>(machine, st::pub_of(st::secret_for("guardian")), journal);
    facade->publish_delay_ms = delay_ms;
    auto channel = ds::make_id_channel();
    poke.emplace(channel.sender);
    receiver.emplace(std::move(channel.receiver));
    broker = std::make_shared<tavrin::spine::Broker>(
        std::move(system), std::make_unique<LoggingFacade>(std::move(facade), std::filesystem::path(root) / "published.jsonl"), std::make_unique<tavrin::transport::RealEntropy>(),
        tavrin::spine::EnactorRegistry{}, std::make_unique<ds::ChannelEventSink>(std::move(channel.sender)),
        st::pub_of(st::secret_for("child")));
  }

  auto served = ds::serve(broker, snapshots, files);
  if (!served) {
    std::fprintf(stderr, "tavrind: D-Bus serve unavailable (%s); enforcing headless\n", served.error().c_str());
    return 1;
  }
  std::shared_ptr<ds::BusConnection> bus = *served;
  std::thread pump;
  if (broker) pump = std::thread([&] { ds::signal_pump(*bus, broker, std::move(*receiver)); });
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") std::_Exit(0);
    if (line == "ping") std::cout << "pong" << std::endl;
    if (line.rfind("update ", 0) == 0 && poke) poke->send(line.substr(7));
    if (line.rfind("signal ", 0) == 0) send_signal(*bus, line.substr(7));
  }
  for (;;) ::pause();
}
