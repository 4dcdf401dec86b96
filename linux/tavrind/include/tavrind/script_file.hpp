#pragma once
// Which file an interpreter runs: a script is not its process's executable
// (that is the interpreter's, for "#!" programs too), so a rule naming the
// script by its path is matched against what the interpreter was given.
//
// The kernel starts a "#!" program as its interpreter with the line's one
// optional argument, then the path the program was started by, then the
// rest of its arguments; an interpreter run by hand is given the script
// the same way ("sh link", "python3 -u game.py"). Two facts name the file,
// each read through the process's own view of the file system and never
// through the daemon's:
//  - that path word, resolved in the process's root (an absolute one) or
//    its working directory (a relative one), "/proc/self" and "/dev/fd"
//    read as the process's own, and no other magic link followed on the
//    way, so a link the child made to "/proc/self/..." reaches nothing
//    rather than the daemon's own descriptors;
//  - the files the process holds open, which a shell keeps its script
//    among however it changes its working directory or its command line.
// A script fed on standard input or given with "-c" names no file and
// stays outside.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrind/ancestry.hpp"

namespace tavrind::script_file {

// Whether an executable (its path) is a script interpreter: a shell, perl,
// python, ruby, node, php, lua, tcl, awk; a version suffix is allowed
// ("python3.11", "lua5.4").
bool is_interpreter(std::string_view exe);

// The words of a command line that may name the script: the first
// argument, and the second when the first is an option (the "#!" line's
// optional argument, or one given by hand). Options are never candidates.
std::vector<std::string_view> script_words(std::span<const std::string> argv);

// The file `word` names as process `pid` sees it (see above); none when it
// cannot be followed. `via`: the live thread to look through when the main
// thread has exited (its working directory and descriptors are gone). The
// path is looked up by the root's PathLookups, for the process's owner: a
// look-up held (PathAnswer::held), with no answer known from before, sets
// `unknown`; one merely slow leaves the word unresolved this time, until
// its answer lands.
std::optional<ancestry::FileId> resolve_word(const ancestry::ProcRoot& root, std::uint32_t pid, std::string_view word,
                                             ancestry::Via via = 0, bool* unknown = nullptr);

// Every open descriptor of the process checked is at most this many; past
// it the process counts as holding every file (a bound never clears one).
inline constexpr std::size_t kOpenFilesChecked = 256;

// Which of `files` the process holds open: held[i] for files[i]; every one
// when it holds more descriptors than kOpenFilesChecked.
std::vector<bool> held_open(const ancestry::ProcRoot& root, std::uint32_t pid, std::span<const ancestry::FileId> files,
                            ancestry::Via via = 0);

// What one process's interpreter runs, looked up once for all rules: the
// files its script words name, and whether it holds each rule's file open.
struct Scripts {
  bool interpreter = false;
  std::vector<ancestry::FileId> named;  // the files its script words name
  std::vector<bool> held;               // held[i]: it holds files[i] open
  // A script word's file is kept from the daemon (its look-up is held):
  // the interpreter may run any of the files, which counts against its
  // owner's processes alone, until the look-up lands.
  bool unknown = false;
  bool runs(std::size_t i, const ancestry::FileId& file) const;
};

// For the process whose executable is `exe`, against the rules' files,
// looking through thread `via` as its other facts were read.
// Nothing is read unless it is an interpreter and `files` is not empty.
Scripts read_scripts(const ancestry::ProcRoot& root, std::uint32_t pid, const std::optional<std::string>& exe,
                     std::span<const std::string> argv, std::span<const ancestry::FileId> files,
                     ancestry::Via via = 0);

}  // namespace tavrind::script_file
