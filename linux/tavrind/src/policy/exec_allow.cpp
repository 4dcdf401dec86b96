#include "tavrind/policy/exec_allow.hpp"

#include <locale.h>
#include <wchar.h>

#include <cstring>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/proto/params.hpp"

namespace tavrind::policy::exec_allow {

namespace json = tavrin::primitives::json;
namespace text = tavrin::primitives::text;

namespace {

constexpr std::size_t kMaxNameChars = 128;
constexpr std::size_t kMaxNameBytes = 128;

// UTF-8 decoding through the C library; programs run in the "C" locale,
// where the plain forms know only ASCII.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

struct Scalar {
  wchar_t c;
  std::size_t len;
};

// The code points of a valid UTF-8 text, in order.
std::vector<Scalar> scalars(std::string_view s) {
  std::vector<Scalar> out;
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return out;
  const locale_t old = uselocale(loc);
  std::mbstate_t st{};
  std::size_t i = 0;
  while (i < s.size()) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &st);
    if (n == 0) n = 1;  // an embedded NUL
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) break;
    out.push_back({wc, n});
    i += n;
  }
  uselocale(old);
  return out;
}

}  // namespace

std::string sanitize_name_from_path(std::string_view path) {
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (auto dot = base.find('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  if (!text::is_valid_utf8(base)) base = {};

  std::string kept;
  std::size_t pos = 0;
  for (const auto& sc : scalars(base)) {
    const bool ok = sc.c == L'-' || sc.c == L'_' || sc.c == L' ' || text::is_alphanumeric(static_cast<char32_t>(sc.c));
    if (ok) kept.append(base.substr(pos, sc.len));
    pos += sc.len;
  }
  const std::string_view trimmed = text::trim(kept);
  if (trimmed.empty()) return "app";

  std::string out;
  std::size_t chars = 0;
  pos = 0;
  for (const auto& sc : scalars(trimmed)) {
    if (chars == kMaxNameChars || out.size() + sc.len > kMaxNameBytes) break;
    out.append(trimmed.substr(pos, sc.len));
    pos += sc.len;
    ++chars;
  }
  return out;
}

ExecResult plan_exec_allow(const json::Value& params, std::string_view home, std::uint32_t uid,
                           policy::exec_guard::ProbeExec& probe) {
  const json::Value* path = nullptr;
  if (params.is_object())
    if (auto it = params.find("path"); it != params.end() && it->is_string()) path = &*it;
  if (!path) return std::unexpected(std::string("no file path in the exec.allow request"));
  return build_exec_allow_request(path->get<std::string>(), home, uid, probe);
}

ExecResult build_exec_allow_request(const std::string& path, std::string_view home, std::uint32_t uid,
                                    policy::exec_guard::ProbeExec& probe) {
  if (auto ok = policy::exec_guard::validate_exec_candidate(path, home, uid, probe); !ok)
    return std::unexpected("can't approve this file: " + std::string(policy::exec_guard::rejection_text(ok.error())));
  auto inspected = probe.inspect(path);
  if (!inspected) return std::unexpected(std::string("the file could not be read"));
  const std::string name = sanitize_name_from_path(path);
  auto digest = tavrin::primitives::Sha256Hex::from_hex(inspected->hash);
  if (!digest) return std::unexpected(std::string("the file could not be hashed"));

  tavrin::proto::ExecAllowParams p;
  p.name = name;
  p.sha256 = *digest;
  p.size = inspected->size;
  try {
    return ExecRequest{p.to_value(), path};
  } catch (...) {
    return std::unexpected(std::string("the file could not be hashed"));
  }
}

}  // namespace tavrind::policy::exec_allow
