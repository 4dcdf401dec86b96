#pragma once
// tavrin-settings: changes one child's limits or learning apps in the
// limits directory, from the command line (for the console) or through a
// few zenity dialogs (for an administrator at the screen).

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/proto/error.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrind/helpers/helper_io.hpp"

namespace tavrind::helpers::settings {

namespace fs = std::filesystem;

struct Paths {
  fs::path limits_dir = "/etc/tavrin/limits.d";
  fs::path timezone = "/etc/timezone";
  fs::path passwd = "/etc/passwd";  // a child named on the command line must have an account
  fs::path group = "/etc/group";    // whether the limits saved will apply

  static Paths production() { return {}; }
  static Paths under(const fs::path& root) {
    return {root / "etc/tavrin/limits.d", root / "etc/timezone", root / "etc/passwd", root / "etc/group"};
  }
};

// Standard input, read on demand; none when it cannot be read.
using ReadInput = std::function<std::optional<std::string>()>;

struct Outcome {
  int status = 0;
  std::string err;  // lines for standard error, each with its line break
};

// What --help prints.
inline constexpr std::string_view kUsage =
    "usage: tavrin-settings --set <user> --wake HH:MM --bedtime HH:MM --daily N\n"
    "usage: tavrin-settings --set-learning <user>  (GrantLearning JSON on stdin)\n"
    "usage: tavrin-settings --clear-learning <user>\n"
    "usage: tavrin-settings  (no options: the limits form, for an administrator at the screen)\n";

// Where the values a form starts from come from: the child's limits file,
// or the starting values (the file cannot be read, or holds no limits yet),
// which a blank field then takes.
enum class FormStart { FromFile, Unreadable, NoLimitsYet };

// The nine arguments of the limits form for `user` with the values it
// starts from.
std::vector<std::string> form_args(std::string_view user, const tavrin::spine::DeviceLimits& current,
                                   FormStart start = FormStart::FromFile);

// The command that gives `user` limits again, for a message about a limits
// file that cannot be read: the times and minutes the file still holds
// when they read, else the defaults ("sudo tavrin-settings --set kid --wake
// 07:00 --bedtime 20:00 --daily 120").
std::string repair_command(std::string_view user, const fs::path& limits_dir);

// "Json(\"...\")", "BadVersion(3)", "BadParams(\"...\")".
std::string proto_error_debug(const tavrin::proto::ProtoError& e);

// One run over the arguments after the program name; dialogs go through
// `dialogs` ("zenity" on the search path, as the account at the display).
Outcome run(std::span<const std::string> args, const Paths& paths, const helpers::helper_io::Dialogs& dialogs,
            const ReadInput& read_input);

}  // namespace tavrind::helpers::settings
