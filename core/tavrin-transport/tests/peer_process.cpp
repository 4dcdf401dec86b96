#include "peer_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrin::transport::testpeer {

namespace fs = std::filesystem;

namespace {

fs::path peer_dir() { return fs::path(TAVRIN_SOURCE_DIR) / "core/tavrin-transport/tests/peer"; }

std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty()) {
      fs::path candidate = dir / "node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unavailable_reason() {
  if (!find_node()) return "Node.js (node) is not on PATH: the nostr-tools interoperability test cannot run";
  if (!fs::exists(peer_dir() / "node_modules/nostr-tools/package.json"))
    return "the test peer's packages are not installed: run `npm ci` in " + peer_dir().string();
  return std::nullopt;
}

PeerRun run(const primitives::json::Value& requests) {
  PeerRun out;
  auto node = find_node();
  if (!node) {
    out.failure = "node not found";
    return out;
  }
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    out.failure = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, peer_dir().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_set);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string prog = node->string();
  std::string script = "peer.mjs";
  char* argv[] = {prog.data(), script.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    out.failure = std::string("spawn node: ") + std::strerror(rc);
    return out;
  }

  // Write the requests and read the answers at the same time: either side
  // may fill its pipe first.
  signal(SIGPIPE, SIG_IGN);
  const std::string input = requests.dump();
  std::size_t written = 0;
  std::string output;
  int wfd = in_pipe[1];
  int rfd = out_pipe[0];
  fcntl(wfd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(wfd);
    wfd = -1;
  }
  while (rfd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {rfd, POLLIN, 0};
    if (wfd >= 0) fds[n++] = {wfd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      char buf[65536];
      ssize_t got = ::read(rfd, buf, sizeof buf);
      if (got > 0) output.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) {
        ::close(rfd);
        rfd = -1;
      }
    }
    if (wfd >= 0 && n == 2 && fds[1].revents) {
      ssize_t put = ::write(wfd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(wfd);
        wfd = -1;
      }
    }
  }
  if (wfd >= 0) ::close(wfd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.failure = "node peer failed (status " + std::to_string(status) + ")";
    return out;
  }
  auto parsed = primitives::json::parse_value(output);
  if (!parsed) {
    out.failure = "peer output is not JSON: " + parsed.error().message;
    return out;
  }
  out.answers = std::move(*parsed);
  if (!out.answers.is_array() || out.answers.size() != requests.size())
    out.failure = "peer gave " + std::to_string(out.answers.size()) + " answers for " +
                  std::to_string(requests.size()) + " requests";
  return out;
}

}  // namespace tavrin::transport::testpeer
