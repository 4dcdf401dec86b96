#pragma once
// Fake programs first on PATH. Each fake appends its name and arguments to
// <dir>/<name>.log (every word NUL-terminated, each call ended by "\x1e")
// and then runs the shell text it was given.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrind::testing {

namespace fs = std::filesystem;

// A fake's log: calls ended by "\x1e", each a run of NUL-terminated words.
inline std::vector<std::vector<std::string>> split_fake_log(const std::string& log) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> call;
  std::string word;
  for (char c : log) {
    if (c == '\0') {
      call.push_back(word);
      word.clear();
    } else if (c == '\x1e') {
      out.push_back(call);
      call.clear();
    } else {
      word.push_back(c);
    }
  }
  return out;
}

class FakeBin {
 public:
  FakeBin() { fs::create_directories(bin()); }
  fs::path dir() const { return dir_.path(); }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path log_of(const std::string& name) const { return dir_ / (name + ".log"); }

  // A fake that logs its call, then runs `body` (sh).
  void add(const std::string& name, const std::string& body) {
    const fs::path p = bin() / name;
    tavrin::sys::testing::spit(p, "#!/bin/sh\nprintf '%s\\0' \"" + name + "\" \"$@\" >> '" + log_of(name).string() +
                                      "'\nprintf '\\036' >> '" + log_of(name).string() + "'\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // A fake that answers by its whole argument text ("$*"), nothing for
  // other calls.
  void add_answers(const std::string& name, const std::map<std::string, std::string>& answers,
                   const std::string& before = "") {
    std::string body = before + "case \"$*\" in\n";
    for (const auto& [args, out] : answers) body += "  '" + args + "') printf '%s' '" + out + "';;\n";
    body += "esac";
    add(name, body);
  }

  // Every logged call of the fake, its words in order (the name first).
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    return split_fake_log(tavrin::sys::testing::slurp(log_of(name)));
  }

  // This process's environment with bin/ first on PATH, plus `extra`.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    auto e = tavrin::sys::process::env_with_path_first(bin().string());
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

 private:
  tavrin::sys::testing::TempDir dir_;
};

}  // namespace tavrind::testing
