#include "daemon.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/approved.hpp"
#include "tavrin/transport/nip44.hpp"
#include "tavrind/dbus_service/event_sink.hpp"
#include "tavrind/dbus_service/signal_pump.hpp"
#include "tavrind/policy/enactors.hpp"

namespace tavrind::runtime {

namespace text = tavrin::primitives::text;
using tavrin::primitives::PubKey;

namespace {

std::string read_text(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<void, std::string> Daemon::start() {
  const auto& paths = seams_.paths;
  // One daemon at a time, decided before any file is read or written. A
  // lock that cannot be tried at all (a broken runtime directory) does not
  // stop the daemon: enforcing beside a possible twin is better than not
  // enforcing.
  // A refused daemon says only that: it never started.
  auto claim = InstanceLock::take(paths.run_dir, ::getpid());
  if (auto* held = std::get_if<InstanceLock::Held>(&claim)) return std::unexpected(instance_held_line(*held));
  log_line("tavrind: starting — broker spine for org.quorvel.tavrind");
  if (auto* broken = std::get_if<InstanceLock::Broken>(&claim)) {
    log_line(fmt::format("tavrind: cannot take the one-daemon lock in {} ({}); carrying on", paths.run_dir.string(),
                         text::os_error(broken->err)));
  } else {
    instance_.emplace(std::move(std::get<InstanceLock>(claim)));
  }

  // The machine key: the one fatal failure.
  auto secret = sys::RealMachineSigner::load_or_create_secret(config_.machine_key_path);
  if (!secret) return std::unexpected("machine key: " + secret.error().to_string());
  secret_ = *secret;

  // The device code, replaced at every start: a kill mid-write leaves
  // the old file whole. A failed write is not reported.
  if (auto code = spine::device_code::device_pairing_code(secret_.bytes)) {
    (void)sys::fsutil::atomic_write(paths.device_pub(), *code + "\n");
    log_line("tavrind: device pairing code (enter in MyTavrin): " + *code);
  }

  // The system layer and the mode. Nothing writes the stores yet:
  // what a kill left half-written in them goes first.
  sys::remove_leftover_tmps(paths.state_root);
  remove_leftover_ledger_tmps(paths.children_dir());
  system_ = seams_.make_system();
  mode_ = spine::enforce_mode::from_env();
  log_line(fmt::format("tavrind: enforce mode = {}", spine::enforce_mode_word(mode_)));

  proc::use_block_devices(paths.block_devices);
  acting_ = std::make_unique<ActingSetup>(*seams_.runner);
  acting_->sessions.proc = paths.proc;
  acting_->sessions.tty_active = paths.tty0_active;
  acting_->sessions.scan = &x_scan_;
  acting_->sessions.notes = &display_notes_;
  acting_->random_source = paths.urandom;
  acting_->lock_bin = paths.lock_bin.string();

  // The first inventory scan, over the managed users' homes.
  {
    const std::string passwd = read_text(paths.passwd);
    const std::string group = read_text(paths.group);
    const auto roster = ManagedRoster::from_system(passwd, group);
    refresh_inventory(passwd, roster, system_->clock().now_utc(), /*at_startup=*/true);
  }

  // A stored content clause is locked down before anything else runs.
  web_.on_startup(*system_, mode_);

  // Paired or not, for the process's life.
  pairing_ = load_pairing(*system_);
  if (pairing_) {
    subject_hex_ = pairing_->subject_pubkey.to_hex();
    loop_facade_ = seams_.make_facade(secret_.bytes, pairing_->guardian_pubkey, pairing_->relays);
    if (auto key = tavrin::transport::nip44::conversation_key(secret_.bytes, pairing_->guardian_pubkey.bytes))
      conversation_key_ = key->bytes;
    auto runtime = spine::make_shared_runtime(spine::EnforcerRuntime::create(*system_, "UTC"));
    if (auto text = sys::fsutil::read_file(held_file())) {
      auto grants = held_grants_from_json(*text);
      held_ = std::move(grants.held);
      applied_grants_ = std::move(grants.given);
      lapsed_grants_ = std::move(grants.lapsed);
    }
    auto broker_facade = seams_.make_facade(secret_.bytes, pairing_->guardian_pubkey, pairing_->relays);
    auto broker_system = seams_.make_system();
    spine::EnactorRegistry registry;
    registry.register_enactor(
        std::make_unique<policy::enactors::InstallFlatpakEnactor>(std::make_unique<sys::effects::RealFlatpakOps>()));
    registry.register_enactor(std::make_unique<policy::enactors::ExecAllowEnactor>(
        std::make_unique<sys::effects::RealApprovedExecStore>(paths.state_root),
        std::make_unique<sys::effects::RealTrustDb>()));
    auto time_extend = std::make_unique<spine::TimeExtendEnactor>(runtime);
    time_extend->with_inbox(inbox_);
    registry.register_enactor(std::move(time_extend));
    registry.register_enactor(std::make_unique<spine::AppOpenEnactor>());
    auto channel = dbus_service::make_id_channel();
    updates_.emplace(std::move(channel.receiver));
    broker_ = std::make_shared<spine::Broker>(std::move(broker_system), std::move(broker_facade),
                                              std::make_unique<tavrin::transport::RealEntropy>(paths.urandom.string()),
                                              std::move(registry),
                                              std::make_unique<dbus_service::ChannelEventSink>(std::move(channel.sender)),
                                              pairing_->subject_pubkey);
    broker_->hold_time_with(hold_);
    worker_ = std::make_unique<GuardianWorker>();
    log_line("tavrind: paired — guardian grants + per-child limits enforced");
  } else {
    log_line(fmt::format("tavrind: not paired — per-child device-only enforcement (limits in {})",
                         config_.limits_dir.string()));
  }
  // The listener answers an invite minted while paired too ("connect a
  // different phone"); it queries only while a token is current.
  pair_listener_due_ = seams_.start_pair_listener;
  start_side_tasks();

  // The bus service; without a bus the daemon enforces all the same.
  auto bus = dbus_service::serve(broker_, snapshots_, dbus_service::ServiceFiles{paths.passwd, paths.group});
  if (!bus) {
    log_line(fmt::format("tavrind: D-Bus serve unavailable ({}); enforcing headless", bus.error()));
    updates_.reset();
  } else {
    bus_ = std::move(*bus);
    log_line("tavrind: serving org.quorvel.Tavrin1 on the system bus");
  }
  start_side_tasks();

  // Enforcement starts from a thawed, unlocked machine.
  {
    const auto roster = ManagedRoster::from_system(read_text(paths.passwd), read_text(paths.group));
    thaw_all(*system_, roster, lock_);
    // A child frozen by an earlier daemon who has left the managed group
    // since: no pass would thaw them.
    thaw_unmanaged_slices(*system_, paths.cgroup_root, roster);
  }

  // Loop timing.
  timing_.emplace(config_.tick_secs);
  charge_.emplace(config_.tick_secs);
  return {};
}

void Daemon::start_side_tasks() {
  if (pair_listener_due_) pair_listener_due_ = !spawn_pair_listener(secret_.bytes, config_.limits_dir);
  // The notices wait in the channel until the signal task takes them.
  if (bus_ && broker_ && updates_) {
    auto rx = std::make_shared<dbus_service::IdReceiver>(std::move(*updates_));
    updates_.reset();
    auto pump = tavrin::primitives::threads::start_detached("request-update signals", [bus = bus_, broker = broker_, rx] {
      try {
        dbus_service::signal_pump(*bus, broker, std::move(*rx));
      } catch (const std::exception& e) {
        log_line(fmt::format("tavrind: request-update signals stopped ({})", e.what()));
      } catch (...) {
        log_line("tavrind: request-update signals stopped (unknown failure)");
      }
    });
    if (!pump) updates_.emplace(std::move(*rx));
  }
}

std::optional<tavrin::transport::Pairing> load_pairing(sys::SystemLayer& system) {
  auto text = system.pairing_store().load();
  if (!text || !*text) return std::nullopt;
  auto p = tavrin::transport::Pairing::from_text(**text);
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace tavrind::runtime
