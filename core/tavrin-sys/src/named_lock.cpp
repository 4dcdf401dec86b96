/*
 * Writes the lock name and reason to stderr as one line, then ends the process with status 101.
 * _Exit runs no exit handlers or destructors.
 */
#include "tavrin/sys/named_lock.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavrin::sys {

void lock_poisoned(std::string_view name, std::string_view why) {
  std::string line = std::string(name) + " (" + std::string(why) + ")\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace tavrin::sys
