#include "tavrind/dbus_service/caller.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace tavrind::dbus_service {

namespace {

struct Pending {
  CallerAnswer answer;
  void finish(std::optional<std::uint32_t> uid) {
    if (!answer) return;
    auto once = std::move(answer);
    answer = nullptr;
    try {
      once(uid);
    } catch (...) {
      // Nothing may leave a callback of the bus library.
    }
  }
};

// Reads a{sv} and keeps the "UnixUserID" entry when it is a "u".
std::optional<std::uint32_t> read_unix_user_id(sd_bus_message* m) {
  std::optional<std::uint32_t> uid;
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return std::nullopt;
  for (;;) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return std::nullopt;
    if (std::strcmp(key, "UnixUserID") == 0 && sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "u") > 0) {
      std::uint32_t v = 0;
      if (sd_bus_message_read(m, "u", &v) < 0) return std::nullopt;
      uid = v;
      if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return std::nullopt;
    }
    if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
  }
  return uid;
}

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  p->finish(sd_bus_message_is_method_error(m, nullptr) ? std::nullopt : read_unix_user_id(m));
  return 0;
}

void on_destroy(void* userdata) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(userdata));
  p->finish(std::nullopt);
}

}  // namespace

void caller_uid(sd_bus* bus, const std::string& sender, CallerAnswer done) {
  auto p = std::make_unique<Pending>();
  p->answer = std::move(done);
  if (!bus || sender.empty()) {
    p->finish(std::nullopt);
    return;
  }
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_method_async(bus, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionCredentials", on_reply, p.get(), "s", sender.c_str());
  if (r < 0) {
    p->finish(std::nullopt);
    return;
  }
  // The slot now owns the record: the destroy callback answers a question
  // that never got its reply (the bus went away first).
  sd_bus_slot_set_destroy_callback(slot, on_destroy);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  p.release();
}

// ---------------------------------------------------------------- the book

CallerBook::CallerBook(Limits limits, Ask ask) : limits_(limits), ask_(std::move(ask)) {
  if (limits_.asking == 0) limits_.asking = 1;
  if (limits_.held == 0) limits_.held = 1;
}

void CallerBook::name(const std::string& sender, CallerAnswer deliver, std::size_t bytes, bool answered) {
  if (sender.empty()) {
    deliver(std::nullopt);
    return;
  }
  auto [it, fresh] = entries_.try_emplace(sender);
  if (it->second.uid) {
    deliver(it->second.uid);
    return;
  }
  it->second.calls.push_back(std::move(deliver));
  it->second.bytes += bytes;
  if (!answered) {
    ++it->second.held;
    ++held_;
  }
  held_bytes_ += bytes;
  most_held_bytes_ = std::max(most_held_bytes_, held_bytes_);
  Entry& e = it->second;
  if (e.asked) return;
  // A sender with a call still to run is asked about ahead of those whose
  // calls are all answered (once, even if listed for both).
  if (!answered && !e.listed_to_run) {
    e.listed_to_run = true;
    to_run_.push_back(sender);
  } else if (fresh) {
    answered_only_.push_back(sender);
  }
  ask_next();
}

void CallerBook::forget(const std::string& sender) {
  auto it = entries_.find(sender);
  if (it == entries_.end()) return;
  if (it->second.uid) {
    entries_.erase(it);
    return;
  }
  it->second.gone = true;
  // Not asked about yet and nothing to run: its replies go out now, to a
  // name that can no longer take them, rather than wait for a question.
  if (!it->second.asked && it->second.held == 0) settle(it, std::nullopt);
}

void CallerBook::settle(std::unordered_map<std::string, Entry>::iterator it, std::optional<std::uint32_t> uid) {
  std::deque<CallerAnswer> calls;
  calls.swap(it->second.calls);
  held_ -= std::exchange(it->second.held, 0);
  held_bytes_ -= std::exchange(it->second.bytes, 0);
  if (uid && !it->second.gone) {
    it->second.uid = uid;
    it->second.asked = false;
  } else {
    entries_.erase(it);
  }
  for (auto& deliver : calls) {
    try {
      deliver(uid);
    } catch (...) {
      // One call's failure is its own; the sender's other calls go on.
    }
  }
}

std::size_t CallerBook::known() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.uid.has_value(); }));
}

void CallerBook::ask_next() {
  if (asking_now_) return;
  asking_now_ = true;
  // Senders whose calls are all answered take at most half the questions,
  // so that a caller with a call to run is asked about at once however many
  // refused ones wait.
  const std::size_t for_answered = std::max<std::size_t>(limits_.asking / 2, 1);
  while (asking_ < limits_.asking) {
    const bool to_run = !to_run_.empty();
    if (!to_run && (answered_only_.empty() || asking_answered_ >= for_answered)) break;
    auto& from = to_run ? to_run_ : answered_only_;
    const std::string sender = std::move(from.front());
    from.pop_front();
    auto it = entries_.find(sender);
    if (it == entries_.end() || it->second.asked || it->second.uid) continue;  // listed twice, or settled
    it->second.asked = true;
    ++asking_;
    if (!to_run) ++asking_answered_;
    ask_(sender, [this, sender, answered_only = !to_run](std::optional<std::uint32_t> uid) {
      answered(sender, answered_only, uid);
    });
  }
  asking_now_ = false;
}

void CallerBook::answered(const std::string& sender, bool answered_only, std::optional<std::uint32_t> uid) {
  --asking_;
  if (answered_only) --asking_answered_;
  if (auto it = entries_.find(sender); it != entries_.end()) settle(it, uid);
  ask_next();
}

}  // namespace tavrind::dbus_service
