#include "judge.hpp"

namespace tavrind::runtime::judge {

bool full_match(std::string_view pkg, const proc::ProcId& p) {
  return policy::app_rules::matches_pkg(pkg, p.exe, p.program, p.argv, "", p.cgroup, false);
}

// A path or a command name that names one of the files the process has
// mapped executable: the program the dynamic loader loaded, however its
// command line reads.
bool names_mapped(std::string_view pkg, const proc::ProcId& p) {
  return std::any_of(p.mapped.files.begin(), p.mapped.files.end(), [&](const proc::MappedFile& m) {
    return policy::app_rules::matches_pkg(pkg, m.path, std::nullopt, {}, "", std::nullopt, false);
  });
}

bool is_runtime(const proc::ProcId& p) {
  if (policy::site_app::is_runtime_process(p.argv, p.exe)) return true;
  // Started through the dynamic loader: the program it was given runs.
  if (!p.exe || !p.program || !proc::is_dynamic_loader(*p.exe)) return false;
  const std::vector<std::string> program{*p.program};
  return policy::site_app::is_runtime_process(program, *p.program);
}

// The file a rule's absolute path leads to, by PathLookups: while its
// look-up is out, the file known from before. `out`: none is known yet;
// `held`: besides, the look-up is held past any disk's time.
std::optional<proc::FileId> rule_file(std::uint32_t uid, const std::string& pkg, bool* out, bool* held) {
  const auto answer = proc::PathLookups::shared().find(uid, AT_FDCWD, pkg);
  *out = !answer.known && !answer.file;
  *held = answer.held && !answer.file;
  return answer.file ? std::optional(answer.file->id) : std::nullopt;
}

// Whether the file a rule's path leads to may be run as a script: any but
// an ELF program, which no interpreter runs (and which a program may well
// hold open to read it), as its header tells (ExeHeaders, off this
// thread). A path the kernel cannot follow from its cache alone, or a
// header not read in time, counts as one that may.
bool may_be_script(std::uint32_t uid, const std::string& pkg, const proc::FileId& file) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  tavrin::sys::Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, pkg.c_str(), &how, sizeof how)));
  if (!fd.open()) return true;
  const auto stamp = proc::cached_stamp(fd.get(), "");
  if (!stamp || proc::FileId::of(*stamp) != file) return true;
  return proc::ExeHeaders::shared().may_load_programs(uid, *stamp, std::move(fd));
}

// The process and the ancestors the walk reaches, each judged once for
// every test of this sweep.
std::vector<const Seen*> lineage(std::uint32_t pid, const Seen& self, SeenTable& table) {
  std::vector<const Seen*> chain{&self};
  proc::walk_up(pid, [&](std::uint32_t step) -> std::optional<std::uint32_t> {
    if (step == pid) return self.ppid;
    const auto& seen = table.get(step);
    if (!seen) return std::nullopt;
    chain.push_back(&*seen);
    return seen->ppid;
  });
  return chain;
}

bool any_meets(const std::vector<const Seen*>& chain, std::size_t test) {
  return std::any_of(chain.begin(), chain.end(), [&](const Seen* s) { return s->meets[test]; });
}

// Whether one of the chain meets the test by what was read of it.
bool surely_meets(const std::vector<const Seen*>& chain, std::size_t test) {
  return std::any_of(chain.begin(), chain.end(),
                     [&](const Seen* s) { return s->meets[test] && (s->surely.empty() || s->surely[test]); });
}

}  // namespace tavrind::runtime::judge
