#include "tavrind/helpers/tavrin_pair.hpp"

#include <algorithm>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/policy/device_limits.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/pairing/pair_listener.hpp"
#include "tavrind/pairing/pairing_setup.hpp"

namespace tavrind::helpers::tavrin_pair {

namespace process = tavrin::sys::process;
namespace text = tavrin::primitives::text;
using tavrin::primitives::PubKey;
using tavrin::transport::PinError;

namespace {

constexpr std::string_view kTitle = "--title=Tavrin — Pair Guardian";

// Both flows show these sentences; a value outside the listed cases yields an empty message.
std::string_view link_message(PinError e) {
  switch (e) {
    case PinError::NotConnectLink:
      return "That's not a pairing link. In MyTavrin, copy the link that starts with \"bunker://\".";
    case PinError::BadGuardianKey: return "That pairing link looks corrupted. Copy it again from MyTavrin.";
    case PinError::NoSecureRelay:
      return "That pairing link is missing a secure relay (wss://). Copy the whole link from MyTavrin.";
    case PinError::WrongKind:
      return "That isn't a Tavrin pairing link. In MyTavrin choose \"Pair Tavrin\", not a regular app.";
  }
  return {};
}

// The argument after the first occurrence of `name`.
std::optional<std::string> option(std::span<const std::string> args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  // A name given as the last argument has no value and gives none, so "--link" alone ends in the
  // usage message.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

// The subject as typed, lowered; none when it fails either check.
std::optional<PubKey> subject_key(const std::string& subject) {
  if (!tavrin::spine::local_limits::valid_subject_hex(subject)) return std::nullopt;
  auto key = PubKey::from_hex(subject);
  if (!key) return std::nullopt;
  return *key;
}

// With try-restart, systemctl restarts the unit only if it is running. The result is ignored, so
// pairing counts as done whether or not the restart worked.
void restart_service(const process::ProcessRunner& runner) {
  process::Command c;
  c.program = "systemctl";
  c.args = {"try-restart", "tavrind.service"};
  c.out = process::Stdio::Inherit;
  c.err = process::Stdio::Inherit;
  (void)runner.run(c);
}

using helpers::helper_io::Dialogs;
using helpers::helper_io::zenity;

// Both callers treat none as the user backing out and stop with status 0.
std::optional<std::string> entry(const Dialogs& runner, std::string_view prompt) {
  return zenity(runner, {"--entry", std::string(kTitle), "--text=" + std::string(prompt)});
}

// Returns the status it was given, so callers can end a step with `return error_dialog(...)`.
int error_dialog(const Dialogs& runner, std::string_view message, int status) {
  (void)zenity(runner, {"--error", std::string(kTitle), "--text=" + std::string(message)});
  return status;
}

}  // namespace

Paths Paths::under(const fs::path& root) {
  const Paths p;
  auto in = [&](const fs::path& x) { return root / x.relative_path(); };
  return {in(p.device_pub), in(p.pairing), in(p.limits_dir), in(p.urandom)};
}

// Draws the subject bytes from the given device, normally the urandom path, and hex-encodes them;
// none when the draw fails.
std::optional<std::string> mint_local_subject(const fs::path& device) {
  auto bytes = pairing::pair_listener::draw_subject(device);
  if (!bytes) return std::nullopt;
  return tavrin::primitives::ids::to_hex(*bytes);
}

tavrin::sys::SysResult<void> write_pairing(const fs::path& path, const std::string& text) {
  return tavrin::sys::fsutil::replace_file(path, text, {.mode = 0644});
}

// Returns 2 for a missing link, a bad child ID or a bad link, and 1 for anything missing or
// failing on this computer.
int headless_pair(const Context& cx, std::span<const std::string> args) {
  const auto link = option(args, "--link");
  if (!link) {
    cx.err << "usage: tavrin-pair --link <bunker://…> [--subject <hex>]\n";
    return 2;
  }
  std::string subject;
  // " ABCD… " becomes "abcd…"; an absent or blank subject leads to a minted one.
  if (auto given = option(args, "--subject")) subject = text::ascii_lower(text::trim(*given));
  if (subject.empty()) {
    auto minted = mint_local_subject(cx.paths.urandom);
    if (!minted) {
      cx.err << "tavrin-pair: no entropy available to create a child ID.\n";
      return 1;
    }
    subject = *minted;
  }
  // The device key is checked before the subject, so a missing key is reported first.
  const auto device = pairing::pairing_setup::read_device_pub(cx.paths.device_pub);
  if (!device) {
    cx.err << "tavrin-pair: this computer has no device key yet; " << helpers::helper_io::kNoDeviceKeyHint << ".\n";
    return 1;
  }
  const auto key = subject_key(subject);
  if (!key) {
    cx.err << "tavrin-pair: the child ID must be 64 hex characters.\n";
    return 2;
  }
  auto pairing = pairing::pairing_setup::build_pairing_json(*link, *device, *key, cx.now);
  if (!pairing) {
    cx.err << "tavrin-pair: " << link_message(pairing.error()) << '\n';
    return 2;
  }
  const auto children = policy::device_limits::load_child_configs(cx.paths.limits_dir);
  if (children.empty()) {
    cx.err << "tavrin-pair: no child has limits on this computer yet; " << helpers::helper_io::kFirstChildHint << ".\n";
    return 1;
  }
  if (children.size() > 1) {
    cx.err << "tavrin-pair: more than one child on this computer — run tavrin-pair without --link to choose "
              "which one.\n";
    return 1;
  }
  const auto& user = children.front().first;
  // The child's limits get the subject first, and the pairing file is written only if that worked.
  if (auto set = policy::device_limits::set_child_subject(cx.paths.limits_dir, user, subject); !set) {
    cx.err << "tavrin-pair: could not link " << user << ": " << text::plain_os_words(set.error().to_string()) << '\n';
    return 1;
  }
  if (auto saved = write_pairing(cx.paths.pairing, *pairing); !saved) {
    cx.err << "tavrin-pair: could not save the pairing: " << text::plain_os_words(saved.error().message()) << '\n';
    return 1;
  }
  // The restart comes only after both the subject and the pairing are saved.
  restart_service(cx.runner);
  return 0;
}

namespace {

// Cancelling any prompt returns 0 before anything is written.
int pair_by_dialogs(const Context& cx) {
  const auto& runner = cx.dialogs;
  if (!runner.available()) {
    cx.err << helpers::helper_io::no_dialog_line("tavrin-pair");
    return 1;
  }
  const auto device = pairing::pairing_setup::read_device_pub(cx.paths.device_pub);
  if (!device)
    return error_dialog(
        runner,
        "This computer has no device key yet. Tavrin's background service, tavrind, writes it the first time it "
        "starts: start tavrind as root, then pair.",
        1);
  std::error_code ec;
  // An error from the check counts as no pairing, so no replace question is asked.
  if (fs::exists(cx.paths.pairing, ec)) {
    // Declining the question leaves the existing pairing untouched.
    if (!zenity(runner, {"--question", std::string(kTitle),
                         "--text=This computer is already connected to a guardian.\n\nReplace it with a new one?"}))
      return 0;
  }
  const auto link =
      entry(runner, "Paste the pairing link from MyTavrin on your phone\n(it starts with bunker://):");
  if (!link) return 0;
  auto subject_text = entry(runner,
                            "If MyTavrin gave you a child ID, paste it here.\nMost parents can leave this blank — "
                            "Tavrin will create one.");
  if (!subject_text) return 0;
  std::string subject = text::ascii_lower(text::trim(*subject_text));
  if (subject.empty()) {
    auto minted = mint_local_subject(cx.paths.urandom);
    if (!minted) return error_dialog(runner, "Couldn't create a child ID on this computer. Please try again.", 1);
    subject = *minted;
  }
  const auto key = subject_key(subject);
  if (!key)
    return error_dialog(runner,
                        "That child ID doesn't look right — it should be 64 letters and numbers. Leave it blank "
                        "and Tavrin will create one for you.",
                        2);
  auto pairing = pairing::pairing_setup::build_pairing_json(*link, *device, *key, cx.now);
  if (!pairing) return error_dialog(runner, link_message(pairing.error()), 2);
  const auto children = policy::device_limits::load_child_configs(cx.paths.limits_dir);
  if (children.empty())
    return error_dialog(runner,
                        "No child has limits on this computer yet. Give your child's account limits first — in "
                        "Tavrin's console (The rules) or, as root, with tavrin-settings --set NAME --wake 07:00 "
                        "--bedtime 20:00 --daily 120 — then pair.",
                        1);
  std::string user = children.front().first;
  // The list appears only with several children; a single child is used without asking, and an
  // empty choice counts as cancel.
  if (children.size() > 1) {
    std::vector<std::string> list{"--list", std::string(kTitle), "--text=Which child is this guardian for?",
                                  "--column=Child"};
    for (const auto& c : children) list.push_back(c.first);
    auto chosen = zenity(runner, std::move(list));
    if (!chosen || chosen->empty()) return 0;
    user = *chosen;
  }
  if (auto set = policy::device_limits::set_child_subject(cx.paths.limits_dir, user, subject); !set)
    return error_dialog(runner, "Could not link " + user + " to this guardian: " + text::plain_os_words(set.error().to_string()), 1);
  if (auto saved = write_pairing(cx.paths.pairing, *pairing); !saved)
    return error_dialog(runner, "Could not save the pairing: " + text::plain_os_words(saved.error().message()), 1);
  // The success notice is shown after the restart has been attempted.
  restart_service(cx.runner);
  (void)zenity(runner, {"--info", std::string(kTitle),
                        "--text=Paired with your guardian. Tavrin will now accept limits and approvals from your "
                        "phone."});
  return 0;
}

}  // namespace

int main(const Context& cx, std::span<const std::string> args) {
  // --link anywhere selects the headless way, even without a value, which then ends in the usage
  // message with 2.
  if (std::find(args.begin(), args.end(), "--link") != args.end()) return headless_pair(cx, args);
  const int status = pair_by_dialogs(cx);
  // A dialog failure recorded during the flow replaces its status with 1.
  if (const auto& why = cx.dialogs.failure()) {
    cx.err << helpers::helper_io::failed_dialog_line("tavrin-pair", *why);
    return 1;
  }
  return status;
}

}  // namespace tavrind::helpers::tavrin_pair
