#include "tavrind/helpers/tavrin_device_code.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/audit.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/helpers/helper_io.hpp"

namespace tavrind::helpers::tavrin_device_code {

namespace process = tavrin::sys::process;
namespace fsutil = tavrin::sys::fsutil;
namespace device_code = tavrin::spine::device_code;

namespace {

constexpr std::string_view kNotReady =
    "--text=This computer has no pairing code yet. Tavrin's background service, tavrind, creates it the first "
    "time it starts.\n\nStart tavrind as root, then try again.";

constexpr std::string_view kBrowserLead =
    "A big scannable code has just opened in your browser.\nIn MyTavrin on your phone: add your child, choose "
    "\"Set up a\ncomputer\", and point the phone at it — or type the code below.\n\n";

constexpr std::string_view kTextLead = "In MyTavrin on your phone: add this device, then scan this code\nor type it in.\n\n";

process::Command command(std::string program, std::vector<std::string> args,
                         process::Stdio out = process::Stdio::Inherit) {
  process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.out = out;
  c.err = process::Stdio::Inherit;
  return c;
}

// A dialog in the caller's own session, with a locale zenity accepts; its
// error lines are read to tell a dialog that could not be shown.
process::Command dialog_command(std::vector<std::string> args) {
  process::Command c = command("zenity", std::move(args), process::Stdio::Null);
  c.err = process::Stdio::Capture;
  c.env = helpers::helper_io::with_dialog_locale(process::current_environment());
  return c;
}

// Why a dialog could not be shown; none when it was answered or closed.
std::optional<std::string> failed(const process::RunResult<process::Output>& ran) {
  if (!ran) return helpers::helper_io::dialog_failure(ran.error());
  return helpers::helper_io::dialog_failure(*ran);
}

std::optional<std::string> read_code(const fs::path& path) {
  auto text = fsutil::read_opt(path);
  if (!text || !*text) return std::nullopt;
  return device_code::parse_device_pub(**text);
}

// Asks until the key file holds a code; none when the parent closes the
// question, the reason when the question could not be shown.
std::expected<std::optional<std::string>, std::string> wait_for_code(const Paths& paths,
                                                                    const process::ProcessRunner& runner) {
  for (;;) {
    if (auto code = read_code(paths.device_pub)) return code;
    auto answer = runner.run(dialog_command(
        {"--question", std::string(kTitle), "--ok-label=Try again", "--cancel-label=Close", std::string(kNotReady)}));
    if (auto why = failed(answer)) return std::unexpected(*why);
    if (!answer->status.success()) return std::nullopt;
  }
}

// XDG_RUNTIME_DIR, or this user's own directory under the temporary
// directory, the same for every run: nothing piles up there, and the page
// stays for the browser however late it reads it (xdg-open may return before
// the browser has read the page, or only once the browser has closed). Only
// a real directory of ours that nobody else may enter is used: the
// temporary directory is sticky, so nobody else can replace it afterwards,
// and no other account can plant a link at the names written in it. A
// link, or a directory another account made at that name, leaves the text
// code.
std::optional<fs::path> output_dir(const Paths& paths, const std::optional<std::string>& runtime_dir) {
  if (runtime_dir && !runtime_dir->empty()) return fs::path(*runtime_dir);
  const uid_t uid = ::geteuid();
  const fs::path dir = paths.tmp / ("tavrin-device-code-" + std::to_string(uid));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return std::nullopt;
  return dir;
}

// Whether xdg-open showed the page: it ended with status 0, or it still runs
// after `wait` because it runs the browser itself until that closes (as it
// does on a desktop it does not know). A failed start or any other end is
// no browser.
bool opened_in_browser(const fs::path& html, const process::ProcessRunner& runner, std::chrono::milliseconds wait) {
  auto child = runner.spawn(command("xdg-open", {html.string()}));
  if (!child) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if ((*child)->try_wait() == process::Child::State::Exited) {
      const auto status = (*child)->exit_status();
      return status && status->success();
    }
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Writes the picture and the page and opens the page; false when any of
// that fails, so the caller falls back to the text QR code.
bool show_in_browser(const fs::path& dir, const std::string& code, const std::string& grouped,
                     const process::ProcessRunner& runner, std::chrono::milliseconds wait) {
  const auto png = dir / kPngName;
  const auto html = dir / kHtmlName;
  auto made = runner.run(command("qrencode", {"-t", "PNG", "-s", "16", "-m", "2", "-o", png.string(), "--", code}));
  if (!made || !made->status.success()) return false;
  if (!fsutil::write_in_place(html, page_html(grouped))) return false;
  return opened_in_browser(html, runner, wait);
}

}  // namespace

Paths Paths::under(const fs::path& root) {
  const Paths p;
  return {root / p.device_pub.relative_path(), root / p.tmp.relative_path()};
}

std::string page_html(std::string_view grouped) {
  return fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Tavrin — This Device's Code</title><style>"
      "body{{font-family:system-ui,sans-serif;background:#f9f8f4;color:#1d1a17;display:grid;place-items:center;"
      "min-height:96vh;margin:0;text-align:center}}"
      "img{{width:min(86vmin,560px);image-rendering:pixelated;background:#fff;padding:12px;border-radius:14px;"
      "box-shadow:0 8px 30px rgba(0,0,0,.10)}}"
      "code{{font-size:1.05rem;letter-spacing:.04em;background:#fff;padding:.5em .8em;border-radius:8px;"
      "display:inline-block}}"
      "p{{color:#4c463f;max-width:34rem;margin:.9rem auto}}"
      "</style></head><body><div>"
      "<h1 style=\"font-family:Georgia,serif\">This computer's Tavrin code</h1>"
      "<p>In MyTavrin on your phone: add your child, choose<b> Set up a computer</b>, and point the phone at "
      "this code.</p>"
      "<img src=\"tavrin-device-code.png\" alt=\"Device pairing QR code\">"
      "<p>Or type it in:</p>"
      "<code>{}</code>"
      "<p style=\"font-size:.85rem\">This code is public — it only names the computer; it can't control "
      "anything.</p>"
      "</div></body></html>",
      grouped);
}

int main(const Paths& paths, const std::optional<std::string>& runtime_dir, const process::ProcessRunner& runner,
         std::ostream& err, std::chrono::milliseconds browser_wait) {
  const auto waited = wait_for_code(paths, runner);
  if (!waited) {
    err << helpers::helper_io::failed_dialog_line("tavrin-device-code", waited.error());
    return 1;
  }
  const auto& code = *waited;
  if (!code) return 0;
  const auto grouped = device_code::grouped_for_display(*code);

  std::string text;
  const auto dir = output_dir(paths, runtime_dir);
  if (dir && show_in_browser(*dir, *code, grouped, runner, browser_wait)) {
    text = kBrowserLead;
  } else {
    text = kTextLead;
    auto qr_cmd = command("qrencode", {"-t", "UTF8", "-m", "2", "--", *code}, process::Stdio::Capture);
    qr_cmd.err = process::Stdio::Capture;
    auto qr = runner.run(qr_cmd);
    if (qr && qr->status.success())
      text += tavrin::primitives::text::from_utf8_lossy(qr->out) + "\n";
    else
      text += "(Install 'qrencode' to show a scannable QR.)\n\n";
  }
  text += fmt::format("Code:  {}\n\n{}\n", grouped, *code);

  // Whether the dialog was closed with OK or Cancel does not matter; only a
  // dialog that could not be shown is an error.
  auto dialog =
      dialog_command({"--text-info", std::string(kTitle), "--font=Monospace 11", "--width=620", "--height=560"});
  dialog.input = std::move(text);
  if (auto why = failed(runner.run(dialog))) {
    err << helpers::helper_io::failed_dialog_line("tavrin-device-code", *why);
    return 1;
  }
  return 0;
}

}  // namespace tavrind::helpers::tavrin_device_code
