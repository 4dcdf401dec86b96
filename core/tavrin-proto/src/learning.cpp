/*
 * Reads and writes the guardian's grant of learning apps and checks each app. read_json reads only
 * the shape. from_value adds the version check and the per-app rules: ids must be slugs, Native
 * apps need exec, and every other kind needs a url and domains. defined_apps then picks which apps
 * apply, depending on whether the grant is paused.
 */
#include "tavrin/proto/learning.hpp"

#include "internal.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrin::proto {

namespace text = primitives::text;

json::Result<LearningApp> LearningApp::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "LearningApp",
                                               {"id", "label", "kind", "domains", "url", "exec", "trusted", "free"}));
  LearningApp a;
  TAVRIN_TRY(auto id, r.req<std::string>("id"));
  TAVRIN_TRY(auto label, r.req<std::string>("label"));
  TAVRIN_TRY(auto kind, r.req<LearningAppKind>("kind"));
  TAVRIN_TRY(auto domains, r.def<std::vector<std::string>>("domains", {}));
  TAVRIN_TRY(auto url, r.opt<std::string>("url"));
  TAVRIN_TRY(auto exec, r.opt<std::string>("exec"));
  // trusted falls back to false and is always written. free stays three-state because defined_apps
  // treats an unset free differently from true.
  TAVRIN_TRY(auto trusted, r.def<bool>("trusted", false));
  TAVRIN_TRY(auto free, r.opt<bool>("free"));
  a.id = std::move(id);
  a.label = std::move(label);
  a.kind = kind;
  a.domains = std::move(domains);
  a.url = std::move(url);
  a.exec = std::move(exec);
  a.trusted = trusted;
  a.free = free;
  return a;
}

json::Ordered LearningApp::write_json() const {
  json::ObjectWriter w;
  w.field("id", id)
      .field("label", label)
      .field("kind", kind)
      .field("domains", domains)
      .opt("url", url)
      .opt("exec", exec)
      .field("trusted", trusted)
      .opt("free", free);
  return w.take();
}

json::Result<GrantLearning> GrantLearning::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "GrantLearning",
                                               {"v", "apps", "capMinutes", "paused", "issuedAt"}));
  GrantLearning g;
  TAVRIN_TRY(auto ver, r.req<std::uint32_t>("v"));
  TAVRIN_TRY(auto apps, r.req<std::vector<LearningApp>>("apps"));
  TAVRIN_TRY(auto cap, r.opt<std::uint32_t>("capMinutes"));
  TAVRIN_TRY(auto paused, r.opt<bool>("paused"));
  TAVRIN_TRY(auto issued, r.req<std::uint64_t>("issuedAt"));
  g.v = ver;
  g.apps = std::move(apps);
  g.cap_minutes = cap;
  g.paused = paused;
  g.issued_at = issued;
  return g;
}

json::Ordered GrantLearning::write_json() const {
  json::ObjectWriter w;
  w.field("v", v).field("apps", apps).opt("capMinutes", cap_minutes).opt("paused", paused).field("issuedAt", issued_at);
  return w.take();
}

// Non-empty, only lowercase ASCII letters, digits and '-', and not starting with '-'. "math-1" and
// "x-" pass; "-x" and "Math" fail.
bool is_slug(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  for (char c : id)
    if (!text::is_ascii_lower(c) && !text::is_ascii_digit(c) && c != '-') return false;
  return true;
}

ProtoResult<GrantLearning> GrantLearning::from_value(const json::Value& v) {
  auto rec = json::read<GrantLearning>(v, json::Ctx{});
  // Reader faults become BadParams, and v is judged only after a clean read. The first app that
  // breaks a rule ends the check.
  if (!rec) return std::unexpected(ProtoError::bad_params(rec.error().message));
  if (rec->v != 1) return std::unexpected(ProtoError::bad_version(rec->v));
  for (const auto& app : rec->apps) {
    const auto quoted = text::debug_quote(app.id);
    if (!is_slug(app.id))
      return std::unexpected(ProtoError::bad_params("learning app id " + quoted + " is not a [a-z0-9-] slug"));
    // Every kind other than Native is checked as a site app.
    if (app.kind == LearningAppKind::Native) {
      if (!app.exec || app.exec->empty())
        return std::unexpected(ProtoError::bad_params("native learning app " + quoted + " needs exec"));
    } else {
      if (!app.url || app.url->empty() || app.domains.empty())
        return std::unexpected(
            ProtoError::bad_params("site learning app " + quoted + " needs url + non-empty domains"));
    }
  }
  return std::move(*rec);
}

// When not paused (unset counts as not paused), every app applies. When paused, only apps whose
// free is explicitly false are kept. Example: apps a (free unset), b (free false) and c (free
// true), paused, give [b].
std::vector<LearningApp> GrantLearning::defined_apps() const {
  if (!paused.value_or(false)) return apps;
  std::vector<LearningApp> out;
  for (const auto& a : apps)
    if (a.free.has_value() && !*a.free) out.push_back(a);
  return out;
}

}  // namespace tavrin::proto
