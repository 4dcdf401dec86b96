// tavrin-lock: the full-screen panel on a locked child's display, or, with
// TAVRIN_LOCK_RENDER_TO, one panel rendered into a raw frame file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "tavrin/lock/panel.hpp"
#include "tavrin/primitives/command_line.hpp"
#include "tavrin/lock/render.hpp"
#include "tavrin/lock/text.hpp"
#include "tavrin/lock/x11.hpp"

namespace tavrin::lock {
namespace {

// Writes only the raw pixel bytes, with no header, and truncates any existing file. It loops over
// short writes, retries on EINTR and also reports an error from close.
std::expected<void, std::string> write_frame(const std::string& path, const render::Canvas& frame) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  const auto& px = frame.pixels;
  while (done < px.size()) {
    const ssize_t n = ::write(fd, px.data() + done, px.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

// The title and detail are free text; a dashed one follows "--", so that a
// mistyped option is refused rather than put up as a full-screen title.
constexpr primitives::command_line::Grammar kGrammar{
    "tavrin-lock",
    "usage: tavrin-lock [title [detail]]  (the lock panel that tavrind starts on a locked child's display)\n"
    "       tavrin-lock [title] -- [dashed title or detail]\n",
    {},
    {},
    primitives::command_line::Grammar::kAny,
    true};

// Renders at a fixed 1920x1200 with no snapshot, so the plain background is used. The bold face
// loads first, and a failure of either face or of the write gives exit code 1.
int preview(Host& host, const std::string& path, const LockText& text) {
  constexpr std::uint16_t W = 1920, H = 1200;
  const EnvLookup env = [&host](const char* n) { return host.env(n); };
  const auto logger = [&host](const std::string& l) { host.log(l); };
  auto bold = load_font("TAVRIN_LOCK_FONT_BOLD", builtin_bold_face(), env, logger);
  if (!bold) {
    host.log("tavrin-lock: preview: " + bold.error());
    return 1;
  }
  auto regular = load_font("TAVRIN_LOCK_FONT", builtin_regular_face(), env, logger);
  if (!regular) {
    host.log("tavrin-lock: preview: " + regular.error());
    return 1;
  }
  // The ask button depends here only on the switch, not on TAVRIN_LOCK_USER, so a preview can show
  // it without a user name.
  const auto buttons = lock_ui::button_layout(W, H, text.lines.size(), env_on(env, "TAVRIN_LOCK_CAN_ASK"));
  const render::Canvas frame = render::render_panel(W, H, text, buttons, *bold, *regular, nullptr);
  if (auto r = write_frame(path, frame); !r) {
    host.log("tavrin-lock: preview: " + r.error());
    return 1;
  }
  host.log(fmt::format("tavrin-lock: preview {}x{} BGRX -> {}", W, H, path));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // answer returns a code only when the grammar has already dealt with the arguments, for example
  // usage text or a refused option, and the process should stop.
  if (auto done = primitives::command_line::answer(primitives::command_line::arguments(argc, argv), kGrammar))
    return *done;
  ::signal(SIGPIPE, SIG_IGN);
  RealHost host;
  std::vector<std::optional<std::string>> args;
  bool options_ended = false;
  // Only the first "--" is dropped, and any later one is kept as text. An argument with invalid
  // UTF-8 still takes its slot as nullopt, so a bad title does not move the detail into the
  // title's place.
  for (int i = 1; i < argc; ++i) {
    if (!options_ended && std::string_view(argv[i]) == "--") {
      options_ended = true;
    } else if (utf8_valid(argv[i])) {
      args.emplace_back(argv[i]);
    } else {
      args.emplace_back(std::nullopt);
    }
  }
  const LockText text = startup_text([&host](const char* n) { return host.env(n); }, args);
  // TAVRIN_LOCK_RENDER_TO switches to preview, which decides the exit code. Otherwise whatever
  // run_lock returns is logged as a failure and the exit code is 1.
  if (auto path = host.env("TAVRIN_LOCK_RENDER_TO")) return preview(host, *path, text);
  const std::string err = run_lock(text);
  host.log("tavrin-lock: " + err);
  return 1;
}

}  // namespace tavrin::lock

// An exception that escapes is reported on stderr and gives exit code 1.
int main(int argc, char** argv) {
  try {
    return tavrin::lock::main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrin-lock: %s\n", e.what());
  } catch (...) {
    std::fputs("tavrin-lock: unexpected failure\n", stderr);
  }
  return 1;
}
