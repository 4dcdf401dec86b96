#include "tavrind/proc/script_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>

#include "tavrin/sys/fd.hpp"
#include "tavrind/proc/path_lookup.hpp"

namespace tavrind::proc {

namespace {

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "<pid>/<rest>" under the proc root, or "<pid>/task/<via>/<rest>".
std::string under_pid(std::uint32_t pid, std::string_view rest, proc::Via via) {
  std::string out = std::to_string(pid);
  if (via != 0) out += "/task/" + std::to_string(via);
  if (!rest.empty()) {
    out += '/';
    out += rest;
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The descriptor a word names as the process's own ("/proc/self/fd/3",
// "/dev/fd/3", "/dev/stdin"), by number.
std::optional<std::string_view> own_descriptor(std::string_view word) {
  for (std::string_view prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"})
    if (word.starts_with(prefix) && all_digits(word.substr(prefix.size()))) return word.substr(prefix.size());
  if (word == "/dev/stdin") return "0";
  return std::nullopt;
}

// The file below `dir` (`dir` itself with an empty `path`), links followed,
// when it is a regular one: by proc::cached_status, so that a file
// system the child serves is never asked.
std::optional<proc::FileId> regular_file(int dir, const char* path) {
  const auto st = proc::cached_status(dir, path, STATX_TYPE | STATX_INO);
  if (!st || !S_ISREG(st->stx_mode)) return std::nullopt;
  return proc::FileId::of(*st);
}

// `rest` below the directory `dir`, no magic link followed, within `dir`
// as the root when `in_root`, looked up for `owner` (PathLookups).
std::optional<proc::FileId> resolve_below(const proc::ProcRoot& root, std::uint32_t owner, int dir,
                                              std::string_view rest, bool in_root, bool* unknown) {
  const auto answer = root.path_lookups().find(owner, dir, rest.empty() ? std::string_view(".") : rest,
                                               RESOLVE_NO_MAGICLINKS | (in_root ? RESOLVE_IN_ROOT : 0));
  if (answer.held && unknown) *unknown = true;
  if (!answer.file || !S_ISREG(answer.file->mode)) return std::nullopt;
  return answer.file->id;
}


using namespace std::string_view_literals;

// A word kept whole: at most PATH_MAX bytes, so that a longer one, which
// names no file the interpreter could open, is known as such.
constexpr std::size_t kKeep = PATH_MAX;
// A longer option word is no option anyone's table names.
constexpr std::size_t kOptionName = 64;

struct Named {
  std::string_view name;
  Grammar grammar;
};
constexpr std::array<Named, 30> kInterpreters = {{
    {"sh", Grammar::Shell},      {"ash", Grammar::Shell},     {"dash", Grammar::Shell},   {"bash", Grammar::Shell},
    {"zsh", Grammar::Shell},     {"ksh", Grammar::Shell},     {"mksh", Grammar::Shell},   {"pdksh", Grammar::Shell},
    {"yash", Grammar::Shell},    {"posh", Grammar::Shell},    {"fish", Grammar::Other},   {"csh", Grammar::Other},
    {"tcsh", Grammar::Other},    {"rc", Grammar::Other},      {"perl", Grammar::Perl},    {"python", Grammar::Python},
    {"pypy", Grammar::Python},   {"ruby", Grammar::Ruby},     {"node", Grammar::Node},    {"nodejs", Grammar::Node},
    {"php", Grammar::Other},     {"lua", Grammar::Other},     {"luajit", Grammar::Other}, {"tclsh", Grammar::Other},
    {"wish", Grammar::Other},    {"expect", Grammar::Other},  {"awk", Grammar::Other},    {"gawk", Grammar::Other},
    {"mawk", Grammar::Other},    {"nawk", Grammar::Other},
}};

bool among(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// bash's long options, given with "--" or "-" alike: those that take the
// next word, and the rest.
bool bash_long_with_value(std::string_view name) { return among(name, {"rcfile", "init-file"}); }
bool bash_long(std::string_view name) {
  return among(name, {"debug", "debugger", "dump-po-strings", "dump-strings", "help", "login", "noediting",
                      "noprofile", "norc", "posix", "pretty-print", "protected", "restricted", "verbose", "version",
                      "wordexp"});
}
// Python's (and PyPy's) long options that take the next word.
bool python_long_with_value(std::string_view name) { return among(name, {"check-hash-based-pycs", "jit"}); }
// Ruby's long options that take the next word when not given "=value".
bool ruby_long_with_value(std::string_view name) {
  return among(name, {"enable", "disable", "encoding", "internal-encoding", "external-encoding", "source-encoding",
                      "dump", "backtrace-limit", "crash-report", "parser"});
}
// Node's options that take a value, by the names its aliases lead to:
// given without "=", the next word unless that begins with "-". Node
// hands every name it does not know to V8, which takes no next word.
bool node_with_value(std::string_view name) {
  return among(name,
               {"--allow-fs-read", "--allow-fs-write", "--allow-net", "--build-snapshot-config", "--conditions",
                "--cpu-prof-dir", "--cpu-prof-interval", "--cpu-prof-name", "--diagnostic-dir", "--disable-proto",
                "--disable-warning", "--dns-result-order", "--env-file", "--env-file-if-exists",
                "--experimental-config-file", "--experimental-default-type", "--experimental-loader",
                "--experimental-policy", "--experimental-sea-config", "--experimental-specifier-resolution",
                "--heap-prof-dir", "--heap-prof-interval", "--heap-prof-name", "--heapsnapshot-near-heap-limit",
                "--heapsnapshot-signal", "--icu-data-dir", "--import", "--input-type", "--inspect-port",
                "--inspect-publish-uid", "--localstorage-file", "--max-http-header-size",
                "--network-family-autoselection-attempt-timeout", "--openssl-config", "--policy-integrity",
                "--redirect-warnings", "--report-dir", "--report-filename", "--report-signal", "--require", "--run",
                "--secure-heap", "--secure-heap-min", "--security-revert", "--snapshot-blob", "--stack-trace-limit",
                "--test-concurrency", "--test-coverage-branches", "--test-coverage-exclude",
                "--test-coverage-functions", "--test-coverage-include", "--test-coverage-lines",
                "--test-global-setup", "--test-isolation", "--experimental-test-isolation", "--test-name-pattern",
                "--test-reporter", "--test-reporter-destination", "--test-shard", "--test-skip-pattern",
                "--test-timeout", "--title", "--tls-cipher-list", "--tls-keylog", "--trace-event-categories",
                "--trace-event-file-pattern", "--trace-require-module", "--unhandled-rejections",
                "--use-largepages", "--v8-pool-size", "--watch-path", "--watch-kill-signal"});
}
std::string_view node_alias(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAliases = {{
      {"-e", "--eval"},
      {"-p", "--print"},
      {"-r", "--require"},
      {"-C", "--conditions"},
      {"--loader", "--experimental-loader"},
      {"--debug-port", "--inspect-port"},
      {"--report-directory", "--report-dir"},
      {"--es-module-specifier-resolution", "--experimental-specifier-resolution"},
  }};
  for (const auto& [alias, to] : kAliases)
    if (alias == name) return to;
  return name;
}

bool octal(char c) { return c >= '0' && c <= '7'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Grammar> grammar_of(std::string_view exe) {
  auto name = last_component(exe);
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.remove_suffix(1);
  for (const auto& n : kInterpreters)
    if (n.name == name) return n.grammar;
  return std::nullopt;
}

bool is_interpreter(std::string_view exe) { return grammar_of(exe).has_value(); }

void ScriptArgs::take(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size() && !decided_; ++i) {
    const char c = bytes[i];
    if (c == '\0') {
      end_word();
      continue;
    }
    if (!in_word_) start_word(c);
    if (len_ < kKeep) word_.push_back(c);
    ++len_;
    if (word_kind_ == Word::Option && len_ > 1) cluster(c);
  }
}

void ScriptArgs::end() {
  if (in_word_ && !decided_) end_word();
  if (!decided_) decide(std::nullopt);
}

void ScriptArgs::decide(std::optional<std::string> script) {
  decided_ = true;
  if (script && !script->empty()) script_ = std::move(script);
}

// `c`: the word's first byte, NUL for an empty word.
void ScriptArgs::start_word(char c) {
  in_word_ = true;
  word_.clear();
  len_ = 0;
  rest_ = want_value_ = word_code_ = word_stop_ = false;
  word_values_ = 0;
  sub_ = Sub::None;
  sub_left_ = 0;
  if (index_ == 0) {
    word_kind_ = Word::Own;
    return;
  }
  if (values_ > 0) {
    word_kind_ = Word::Value;
    return;
  }
  if (value_unless_dash_ || print_pending_) {
    const bool pending_print = print_pending_;
    value_unless_dash_ = print_pending_ = false;
    if (c != '-' && !(pending_print && c == '\0')) {
      // Node's "-p" given a word that is no option evaluates that word.
      if (pending_print) decide(std::nullopt);
      word_kind_ = Word::Value;
      return;
    }
  }
  if (options_over_) {
    word_kind_ = Word::Operand;
    return;
  }
  const bool option = c == '-' || (g_ == Grammar::Shell && c == '+');
  word_kind_ = option ? Word::Option : Word::Operand;
  // Node reads whole words only.
  if (option && g_ == Grammar::Node) rest_ = true;
}

// One byte past an option word's first, as the interpreter reads a run of
// one-letter options: which take a value (the rest of the word, else the
// next word), which give code, which end the options.
void ScriptArgs::cluster(char c) {
  if (rest_) return;
  if (g_ == Grammar::Shell) {
    // "-c" gives code, "-s" standard input; "-o" and "-O" each take the
    // next word, however many there are in one word.
    if (c == 'c' || c == 's') word_code_ = true;
    if (c == 'o' || c == 'O') ++word_values_;
    return;
  }
  if (g_ == Grammar::Other) return;
  if (len_ == 2 && c == '-') {
    rest_ = true;  // a long option, read whole at its end
    return;
  }
  if (want_value_) {
    rest_ = true;  // the value, attached
    want_value_ = false;
    return;
  }
  switch (sub_) {
    case Sub::None:
      break;
    case Sub::AfterD:  // perl -d[t][:MOD]
      if (c == 't') return;
      if (c == ':' || c == '=') {
        rest_ = true;
        return;
      }
      sub_ = Sub::None;
      break;
    case Sub::WordChars:  // perl -D flags
      if (word_char(c)) return;
      sub_ = Sub::None;
      break;
    case Sub::Octal:
      if (octal(c) && (g_ != Grammar::Ruby || sub_left_-- > 0)) return;
      sub_ = Sub::None;
      break;
    case Sub::AfterZero:  // perl -0[octal], -0x[hex]
      if (c == 'x' || c == 'X') {
        sub_ = Sub::Hex;
        return;
      }
      if (octal(c)) {
        sub_ = Sub::Octal;
        return;
      }
      sub_ = Sub::None;
      break;
    case Sub::Hex:
      if (std::isxdigit(static_cast<unsigned char>(c))) return;
      sub_ = Sub::None;
      break;
    case Sub::OneChar:  // ruby -K<c>
      sub_ = Sub::None;
      return;
    case Sub::AfterW:  // ruby -W[level], -W:category
      sub_ = Sub::None;
      if (c == ':') {
        rest_ = true;
        return;
      }
      if (octal(c)) return;
      break;
  }
  switch (g_) {
    case Grammar::Python:
      // -c code and -m module end the options; -W and -X take a value.
      if (c == 'c' || c == 'm') word_stop_ = want_value_ = true;
      if (c == 'W' || c == 'X') want_value_ = true;
      return;
    case Grammar::Perl:
      if (c == 'e' || c == 'E') word_code_ = want_value_ = true;
      else if (c == 'I') want_value_ = true;
      // Their values are attached, or they end the word.
      else if (among(std::string_view(&c, 1), {"x", "i", "F", "m", "M", "V", "C"}) || blank(c)) rest_ = true;
      else if (c == 'd') sub_ = Sub::AfterD;
      else if (c == 'D') sub_ = Sub::WordChars;
      else if (c == 'l') sub_ = Sub::Octal;
      else if (c == '0') sub_ = Sub::AfterZero;
      return;
    case Grammar::Ruby:
      if (c == 'e') word_code_ = want_value_ = true;
      else if (c == 'r' || c == 'C' || c == 'X' || c == 'E' || c == 'I') want_value_ = true;
      else if (c == 'i' || c == 'x' || c == 'F' || c == 'h') rest_ = true;
      else if (c == 'K') sub_ = Sub::OneChar;
      else if (c == 'W') sub_ = Sub::AfterW;
      else if (c == '0') {
        sub_ = Sub::Octal;
        sub_left_ = 3;
      }
      return;
    case Grammar::Shell:
    case Grammar::Node:
    case Grammar::Other:
      return;
  }
}

void ScriptArgs::end_word() {
  if (!in_word_) start_word('\0');
  if (!decided_) {
    switch (word_kind_) {
      case Word::Own:
        break;
      case Word::Value:
        if (values_ > 0) --values_;
        break;
      case Word::Operand:
        if (g_ == Grammar::Other) {
          if (len_ > 0) decide(len_ < kKeep ? std::optional(word_) : std::nullopt);
        } else if (code_ || len_ >= kKeep || (word_ == "-" && g_ != Grammar::Shell)) {
          // Code, standard input, or a name no file can have.
          decide(std::nullopt);
        } else {
          decide(word_);
        }
        break;
      case Word::Option:
        end_option();
        break;
    }
  }
  ++index_;
  in_word_ = false;
}

void ScriptArgs::end_option() {
  const std::string_view w = std::string_view(word_).substr(0, std::min(len_, kKeep));
  const bool whole = len_ <= kOptionName;
  const bool long_option = w.size() >= 2 && w[1] == '-';
  if (w == "-" && g_ != Grammar::Shell && g_ != Grammar::Other) {
    decide(std::nullopt);  // the script on standard input
    return;
  }
  switch (g_) {
    case Grammar::Other:
      // The first argument, or the second when the first is an option.
      if (++others_seen_ >= 2) decide(std::nullopt);
      return;
    case Grammar::Shell: {
      if (w == "-" || w == "--") {
        options_over_ = true;
        long_phase_ = false;
        return;
      }
      if (long_phase_ && w[0] == '-' && whole) {
        const auto name = long_option ? w.substr(2) : w.substr(1);
        if (bash_long_with_value(name)) {
          ++values_;
          return;
        }
        if (bash_long(name) || long_option) return;
      }
      if (long_phase_ && w[0] == '-' && long_option) return;
      long_phase_ = false;
      if (word_code_) {
        decide(std::nullopt);
        return;
      }
      values_ += word_values_;
      return;
    }
    case Grammar::Python:
      if (long_option) {
        if (w == "--")
          options_over_ = true;
        else if (whole && python_long_with_value(w.substr(2)))
          ++values_;
        return;
      }
      if (word_stop_) {
        decide(std::nullopt);
        return;
      }
      if (want_value_) ++values_;
      return;
    case Grammar::Perl:
      if (long_option) {
        if (w == "--" || (w.size() > 2 && blank(w[2]))) options_over_ = true;
        return;
      }
      if (word_code_) {
        decide(std::nullopt);
        return;
      }
      if (want_value_) ++values_;
      return;
    case Grammar::Ruby:
      if (long_option) {
        if (w == "--" || w == "--\r")
          options_over_ = true;
        else if (whole && ruby_long_with_value(w.substr(2)))
          ++values_;
        return;
      }
      if (word_code_) {
        decide(std::nullopt);
        return;
      }
      if (want_value_) ++values_;
      return;
    case Grammar::Node: {
      if (w == "--") {
        options_over_ = true;
        return;
      }
      if (!whole) return;
      std::string name(w);
      const auto eq = long_option ? name.find('=') : std::string::npos;
      if (eq != std::string::npos) name.resize(eq);
      for (std::size_t i = 2; i < name.size(); ++i)
        if (name[i] == '_') name[i] = '-';
      if (name.starts_with("--no-")) return;
      const auto real = node_alias(name);
      if (real == "--eval" || name == "-pe" || real == "--prof-process") {
        // Code, or the profile reader: the words after it are no script.
        decide(std::nullopt);
      } else if (real == "--print") {
        if (eq == std::string::npos) print_pending_ = true;
      } else if (eq == std::string::npos && node_with_value(real)) {
        value_unless_dash_ = true;
      }
      return;
    }
  }
}

std::vector<std::string_view> script_words(std::span<const std::string> argv) {
  std::vector<std::string_view> out;
  if (argv.empty()) return out;
  ScriptArgs args(grammar_of(argv.front()).value_or(Grammar::Other));
  for (const auto& w : argv) {
    args.take(w);
    args.take("\0"sv);
  }
  args.end();
  if (!args.script()) return out;
  for (const auto& w : argv.subspan(1))
    if (w == *args.script()) {
      out.push_back(w);
      break;
    }
  return out;
}

std::optional<proc::FileId> resolve_word(const proc::ProcRoot& root, std::uint32_t pid, std::string_view word,
                                             proc::Via via, bool* unknown) {
  if (word.empty() || root.fd() < 0) return std::nullopt;
  if (const auto fd = own_descriptor(word)) {
    // The process's own descriptor: the one magic link followed, to the
    // file it holds open.
    const auto path = under_pid(pid, std::string("fd/") + std::string(*fd), via);
    return regular_file(root.fd(), path.c_str());
  }
  const bool absolute = word.front() == '/';
  const auto base_path = under_pid(pid, absolute ? "root" : "cwd", via);
  tavrin::sys::Fd base(::openat(root.fd(), base_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.open()) return std::nullopt;
  if (absolute) word.remove_prefix(word.find_first_not_of('/') == std::string_view::npos ? word.size()
                                                                                           : word.find_first_not_of('/'));
  return resolve_below(root, proc::owner_of(root, pid).value_or(0), base.get(), word, absolute, unknown);
}


namespace {

// The number a descriptor's entry names; none for "." and "..".
std::optional<std::uint32_t> descriptor_number(const char* name) {
  const std::string_view s(name);
  if (!all_digits(s) || s.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : s) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  return n;
}

// The command line of `pid` as far as its script word, read from the start
// (`head`, the file's first bytes, when given; then the file itself on from
// them) through a fixed buffer; the bytes past kCmdlineCap are taken from
// `allowance`.
ScriptWord read_script_word(const proc::ProcRoot& root, std::uint32_t pid, Grammar grammar, bool loader,
                            const proc::CmdlineHead* head, proc::Via via, std::size_t* allowance) {
  ScriptArgs args(grammar, loader);
  std::optional<proc::LoaderWords> ld;
  if (loader) ld.emplace();
  bool runs_none = false;
  // The loader's words first, one by one, until its program word ends:
  // the interpreter reads its own from there.
  auto feed = [&](std::string_view bytes) {
    while (!bytes.empty() && !args.decided() && !runs_none) {
      if (!ld || ld->decided()) {
        args.take(bytes);
        return;
      }
      const auto nul = bytes.find('\0');
      ld->take(bytes.substr(0, nul));
      if (nul == std::string_view::npos) return;
      ld->take("\0"sv);
      bytes.remove_prefix(nul + 1);
      if (ld->decided() && !ld->runs_program()) runs_none = true;
    }
  };
  auto done = [&] { return runs_none || args.decided(); };
  auto result = [&](bool unknown) {
    ScriptWord out;
    if (unknown) {
      out.unknown = true;
      return out;
    }
    if (!runs_none && (!ld || ld->decided())) {
      args.end();
      out.word = args.script();
    }
    return out;
  };
  std::size_t total = 0;
  tavrin::sys::Fd fd;
  if (head && head->kept && via == 0) {
    feed(head->bytes);
    total = head->bytes.size();
    if (done() || !head->cut()) return result(false);
    fd = root.open(pid, "cmdline");
    if (fd.get() >= 0 && ::lseek(fd.get(), static_cast<off_t>(total), SEEK_SET) < 0) fd = tavrin::sys::Fd();
  } else {
    fd = root.open(pid, "cmdline", via);
  }
  if (fd.get() < 0) return ScriptWord{};
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (total + size > proc::kCmdlineScanCap) return result(true);
    const std::size_t past = total + size > proc::kCmdlineCap
                                 ? total + size - std::max(total, proc::kCmdlineCap)
                                 : 0;
    if (allowance && past > 0) {
      if (*allowance < past) {
        *allowance = 0;
        return result(true);
      }
      *allowance -= past;
    }
    total += size;
    feed(std::string_view(piece, size));
    if (done()) break;
  }
  if (ld && !ld->decided()) ld->end();
  if (ld && ld->decided() && !ld->runs_program()) runs_none = true;
  return result(false);
}

}  // namespace

std::optional<std::uint32_t> DescriptorReads::first(std::uint32_t owner, std::uint32_t pid,
                                                    std::optional<std::uint64_t> start_time, std::uint32_t after) {
  auto& o = of(owner);
  finish(o);
  o.pid = pid;
  o.start_time = start_time;
  o.pid_left = 0;
  o.takes = o.round = o.span = 0;
  o.stopped = o.come_since = false;
  o.pid_bulk = marks_ && o.bulk_left > 0 && pid >= o.bulk_from;
  const std::size_t bulk = o.pid_bulk ? o.bulk_left : 0;
  auto keep = [&](const DescriptorMark& m) {
    if (o.next.size() < kMarksPerOwner || o.next.contains(pid)) o.next[pid] = m;
  };
  const DescriptorMark* known = nullptr;
  if (marks_)
    if (const auto m = marks_->find(owner); m != marks_->end())
      if (const auto it = m->second.marks.find(pid); it != m->second.marks.end() && it->second.start_time == start_time)
        known = &it->second;
  if (known) {
    const bool served = std::binary_search(o.served.begin(), o.served.end(), pid);
    if (served) o.owed -= std::min(o.owed, reserve(o, *known));
    // Its slice when served, and whatever the others served need not.
    const std::size_t extra = o.left > o.owed + o.kept_new ? o.left - o.owed - o.kept_new : 0;
    o.pid_fair = std::min(o.left, std::max(served ? o.slice : 0, extra));
    o.pid_left = o.pid_fair + bulk;
    if (o.pid_left == 0) {
      keep({start_time, known->fd, 0, known->round, known->span});
      return std::nullopt;
    }
    o.reading = true;
    o.round = known->fd == 0 ? 0 : known->round;
    o.span = known->span;
    keep({start_time, 0, 0, 0, known->span});
    return std::max(after, known->fd);
  }
  // Not known from before: a least slice, of the part kept for such and
  // what the known leave; without marks, as much as is left.
  keep({start_time, 0, 0, 0, 0});
  const std::size_t spare = o.left > o.owed ? o.left - o.owed : 0;
  o.pid_fair = marks_ ? std::min(o.least, spare) : spare;
  o.pid_left = o.pid_fair + bulk;
  if (o.pid_left == 0) return std::nullopt;
  o.reading = true;
  o.come_since = true;
  return after;
}

bool DescriptorReads::take(std::uint32_t owner, std::uint32_t pid, std::optional<std::uint64_t> start_time,
                           std::uint32_t fd) {
  auto& o = of(owner);
  const bool fair = o.pid_fair > 0 && o.left > 0;
  const bool bulk = o.pid_bulk && o.bulk_left > 0;
  if (o.pid != pid || o.pid_left == 0 || (!fair && !bulk)) {
    if (o.pid == pid && o.pid_bulk && o.bulk_left == 0 && !o.bulk_stop) o.bulk_stop = pid;
    if (o.pid == pid && o.reading && !o.stopped)
      if (const auto it = o.next.find(pid); it != o.next.end())
        it->second = {start_time, fd, 0, o.round + o.takes, o.span};
    if (o.pid == pid) o.stopped = true;
    o.pid_left = 0;
    return false;
  }
  --o.pid_left;
  ++o.takes;
  if (fair) {
    --o.pid_fair;
    --o.left;
    if (o.come_since && o.kept_new > 0) --o.kept_new;
  } else {
    --o.bulk_left;
  }
  return true;
}

void DescriptorReads::finish(Owner& o) {
  // Read to its end: its next read starts afresh, and what it held is known.
  if (o.reading && !o.stopped)
    if (const auto it = o.next.find(o.pid); it != o.next.end()) it->second = {o.start_time, 0, 0, 0, o.round + o.takes};
  o.reading = false;
}

std::size_t DescriptorReads::reserve(const Owner& o, const DescriptorMark& m) const {
  if (m.span == 0) return o.slice;
  return std::min<std::size_t>(o.slice, m.span > m.round ? m.span - m.round : 1);
}

void DescriptorReads::settle(std::span<const std::uint32_t> pids) {
  if (!marks_) return;
  const auto listed = [&](std::uint32_t pid) { return std::binary_search(pids.begin(), pids.end(), pid); };
  DescriptorMarks after;
  for (auto& [owner, o] : owners_) {
    finish(o);
    auto& kept = after[owner];
    std::erase_if(o.next, [&](const auto& entry) { return !listed(entry.first); });
    kept.marks = std::move(o.next);
    kept.turn = o.turn;
    // Ran out at a process: on from it; else the round is over.
    kept.bulk = o.bulk_stop.value_or(0);
  }
  // Those not reached this sweep keep their place while they are listed,
  // for kMarkSweeps sweeps at most.
  for (auto& [owner, before] : *marks_) {
    auto& kept = after[owner];
    if (!owners_.contains(owner)) {
      kept.turn = before.turn;
      kept.bulk = before.bulk;
    }
    for (auto& [pid, m] : before.marks) {
      if (kept.marks.size() >= kMarksPerOwner) break;
      if (kept.marks.contains(pid) || !listed(pid) || m.sweeps + 1 >= kMarkSweeps) continue;
      auto aged = m;
      ++aged.sweeps;
      kept.marks.emplace(pid, aged);
    }
  }
  std::erase_if(after, [](const auto& entry) { return entry.second.marks.empty(); });
  *marks_ = std::move(after);
}

DescriptorReads::Owner& DescriptorReads::of(std::uint32_t owner) {
  auto [it, fresh] = owners_.try_emplace(owner);
  auto& o = it->second;
  if (!fresh) return o;
  o.left = per_owner_;
  o.least = std::max<std::size_t>(1, per_owner_ / kSlicesPerOwner);
  o.slice = o.least;
  if (!marks_) return o;
  // A part is kept for the processes come since, so that one just started
  // is read in its first sweep unless many came with it.
  o.bulk_left = (per_owner_ - per_owner_ / kNewShare) / kBulkShare;
  o.left = per_owner_ - o.bulk_left;
  const auto m = marks_->find(owner);
  if (m == marks_->end() || m->second.marks.empty()) return o;
  o.bulk_from = m->second.bulk;
  const auto& known = m->second.marks;
  o.kept_new = per_owner_ / kNewShare;
  const std::size_t for_known = o.left - o.kept_new;
  o.slice = std::max(o.least, for_known / known.size());
  // Served in turn by pid from where the last sweep's turns ended, while
  // what they need fits; a process whose rest is known to be small needs
  // only that, and leaves the rest to the others.
  auto at = known.lower_bound(m->second.turn);
  std::size_t i = 0;
  for (; i < known.size(); ++i, ++at) {
    if (at == known.end()) at = known.begin();
    const std::size_t need = reserve(o, at->second);
    if (!o.served.empty() && o.owed + need > for_known) break;
    o.owed += need;
    o.served.push_back(at->first);
  }
  o.turn = i == known.size() ? m->second.turn : at->first;
  std::sort(o.served.begin(), o.served.end());
  return o;
}

std::vector<bool> held_open(const proc::ProcRoot& root, std::uint32_t pid, std::span<const proc::FileId> files,
                            proc::Via via, DescriptorReads* reads, std::uint32_t owner,
                            std::optional<std::uint64_t> start_time) {
  std::vector<bool> held(files.size(), false);
  if (files.empty() || root.fd() < 0) return held;
  const auto dir_path = under_pid(pid, "fd", via);
  const tavrin::sys::Fd dir(::openat(root.fd(), dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return held;
  // Followed to the open file itself, which is never opened here: only a
  // regular file is compared, by its device and inode.
  auto check = [&](const char* name) {
    const auto id = regular_file(dir.get(), name);
    if (!id) return;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i] == *id) held[i] = true;
  };
  alignas(dirent64) char buf[8192];
  std::size_t checked = 0;
  bool past = false;
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bool moved = false;
    for (ssize_t off = 0; off < n && !moved;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      const auto number = descriptor_number(e->d_name);
      if (!number) continue;
      if (checked < kOpenFilesChecked || !reads) {
        ++checked;
        check(e->d_name);
        continue;
      }
      if (!past) {
        past = true;
        const auto from = reads->first(owner, pid, start_time, *number);
        if (!from) return held;
        if (*from > *number) {
          // The directory's offset of a descriptor is its number plus 2.
          if (::lseek(dir.get(), static_cast<off_t>(*from) + 2, SEEK_SET) < 0) return held;
          moved = true;
          continue;
        }
      }
      if (!reads->take(owner, pid, start_time, *number)) return held;
      check(e->d_name);
    }
  }
  return held;
}

bool Scripts::runs(std::size_t i, const proc::FileId& file) const {
  if (!interpreter) return false;
  if (unknown || (i < held.size() && held[i])) return true;
  return std::find(named.begin(), named.end(), file) != named.end();
}


std::optional<Grammar> interpreter_of(const proc::ProcId& p) {
  if (!p.exe) return std::nullopt;
  if (!proc::is_dynamic_loader(*p.exe)) return grammar_of(*p.exe);
  if (p.program)
    if (const auto g = grammar_of(*p.program)) return g;
  // The program as the loader loaded it, under whatever word it was given.
  for (const auto& m : p.mapped.files)
    if (const auto g = grammar_of(m.path)) return g;
  return std::nullopt;
}

Scripts read_scripts(const proc::ProcRoot& root, std::uint32_t pid, const proc::ProcId& p,
                     std::span<const proc::FileId> files, const ScriptReads& reads) {
  Scripts out;
  const auto grammar = interpreter_of(p);
  if (!grammar) return out;
  out.interpreter = true;
  const bool loader = proc::is_dynamic_loader(*p.exe);
  const auto word = read_script_word(root, pid, *grammar, loader, reads.head, p.via, reads.allowance);
  out.unknown = word.unknown;
  if (word.word)
    if (auto id = resolve_word(root, pid, *word.word, p.via, &out.unknown)) out.named.push_back(*id);
  out.held = held_open(root, pid, files, p.via, reads.descriptors, p.owner.value_or(0), p.start_time);
  return out;
}

}  // namespace tavrind::proc
