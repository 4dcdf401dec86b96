#pragma once
// The walk up a process's parents, and down to its children, that lets a
// rule naming a program also catch what that program started.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrind/proc/facts.hpp"

namespace tavrind::proc {

namespace fs = std::filesystem;

using ProcTest = std::function<bool(const ProcId&)>;

// The walk up a process's parents: the process itself, then its parents,
// at most 12 processes in all; pid 0 and 1 are never visited, and a pid met
// again (a cycle) ends the walk. `visit` answers each pid with the parent to
// go on to, or none to stop there.
void walk_up(std::uint32_t pid, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& visit);

// The pids the process's threads have as children now, as the kernel lists
// them (<pid>/task/<tid>/children of every thread: a child belongs to the
// thread that forked it), each once; empty when it has none or is gone.
// What the kernel lists is its own, whatever the process shows; the
// process may fork again at any moment after.
std::vector<std::uint32_t> read_children(const ProcRoot& root, std::uint32_t pid);

// Tests the process itself, then its parents, by walk_up; stops at a
// process that cannot be read. True as soon as the test accepts one.
bool has_ancestor_matching(std::uint32_t pid, const ProcTest& test, const fs::path& proc = kProcRoot);

}  // namespace tavrind::proc
