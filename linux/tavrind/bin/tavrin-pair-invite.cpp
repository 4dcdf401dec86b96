#include <iostream>

#include "tavrin/sys/clock.hpp"
#include "tavrind/tavrin_pair_invite.hpp"

int main() {
  return tavrind::tavrin_pair_invite::main({}, tavrin::sys::RealClock{}.now_utc(), std::cout, std::cerr);
}
