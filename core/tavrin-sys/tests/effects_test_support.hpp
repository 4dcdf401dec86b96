#pragma once
// Scratch directories and fake programs for the effect and process tests.
//
// A FakeBin is a directory of small shell scripts standing in for outside
// programs. Each one appends its argv (NUL-separated), and whether its last
// argument names an existing path, to one shared log, then answers as the
// scenario files beside it say: <name>.out and <name>.err are printed,
// <name>.code is the exit status, <name>.hang makes it sleep for good.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/sys/process.hpp"
#include "sys_temp_dir.hpp"

namespace tavrin::sys::effects_testing {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::slurp;
using testing::spit;


struct FakeCall {
  std::vector<std::string> argv;  // argv[0] is the program's name
  bool last_arg_exists = false;
};

class FakeBin {
 public:
  explicit FakeBin(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }

  // Installs a fake program under this name.
  void add(const std::string& name) {
    const fs::path script = dir_ / name;
    spit(script,
         "#!/bin/sh\n"
         "d='" + dir_.string() + "'\n"
         "n='" + name + "'\n"
         "last=''\n"
         "for a in \"$@\"; do last=\"$a\"; done\n"
         "if [ -n \"$last\" ] && [ -e \"$last\" ]; then ex=1; else ex=0; fi\n"
         "{ printf '%s\\0' \"$ex\" \"$n\" \"$@\"; printf '\\n'; } >> \"$d/calls.log\"\n"
         "[ -f \"$d/$n.out\" ] && cat \"$d/$n.out\"\n"
         "[ -f \"$d/$n.err\" ] && cat \"$d/$n.err\" >&2\n"
         "[ -f \"$d/$n.hang\" ] && exec sleep 1000\n"
         "code=0\n"
         "[ -f \"$d/$n.code\" ] && code=$(cat \"$d/$n.code\")\n"
         "exit \"$code\"\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  void set_out(const std::string& name, const std::string& s) { spit(dir_ / (name + ".out"), s); }
  void set_err(const std::string& name, const std::string& s) { spit(dir_ / (name + ".err"), s); }
  void set_code(const std::string& name, int code) { spit(dir_ / (name + ".code"), std::to_string(code)); }
  void set_hang(const std::string& name) { spit(dir_ / (name + ".hang"), ""); }

  std::vector<FakeCall> calls() const {
    std::vector<FakeCall> out;
    const std::string log = slurp(dir_ / "calls.log");
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find("\0\n", start, 2);
      if (end == std::string::npos) break;
      std::string rec = log.substr(start, end - start);
      FakeCall c;
      std::size_t p = 0;
      std::vector<std::string> fields;
      for (;;) {
        std::size_t z = rec.find('\0', p);
        fields.push_back(rec.substr(p, z == std::string::npos ? std::string::npos : z - p));
        if (z == std::string::npos) break;
        p = z + 1;
      }
      c.last_arg_exists = !fields.empty() && fields[0] == "1";
      c.argv.assign(fields.begin() + 1, fields.end());
      out.push_back(std::move(c));
      start = end + 2;
    }
    return out;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> v;
    for (auto& c : calls()) v.push_back(c.argv);
    return v;
  }

  // A runner whose children find these fakes first on their PATH.
  process::RealProcessRunner runner() const { return process::RealProcessRunner(process::env_with_path_first(dir_)); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

}  // namespace tavrin::sys::effects_testing
