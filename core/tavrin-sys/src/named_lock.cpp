#include "tavrin/sys/named_lock.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavrin::sys {

void NamedLock::poisoned(std::string_view why) const {
  std::string line = name_ + " (" + std::string(why) + ")\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace tavrin::sys
