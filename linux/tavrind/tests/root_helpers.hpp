#pragma once
// The helpers that run as root and show dialogs, for tests that try every
// one (the test target defines the programs' paths).

namespace tavrind::testing {

struct RootHelper {
  const char* name;
  const char* exe;
};

inline constexpr RootHelper kRootHelpers[] = {{"tavrin-recovery", TAVRIN_RECOVERY_EXE},
                                              {"tavrin-settings", TAVRIN_SETTINGS_EXE},
                                              {"tavrin-pair", TAVRIN_PAIR_EXE}};

}  // namespace tavrind::testing
