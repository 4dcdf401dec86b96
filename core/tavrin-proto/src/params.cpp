/*
 * Reads and writes the parameter records of the five grant operations, and checks package names.
 * Each reader opens the record with its full key list, then takes each key as required (req) or
 * optional (opt). Each writer emits the same keys in the same order, and opt leaves an unset key
 * out. GrantParams::parse chooses the record by OpType and reads it from a generic value through
 * read_params, then applies the check that operation needs at parse time. The minutes bound of
 * TimeExtend is left to a later validate call.
 */
#include "tavrin/proto/params.hpp"

#include "internal.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrin::proto {

namespace text = primitives::text;

json::Result<InstallFlatpakParams> InstallFlatpakParams::read_json(const json::Value& v, const json::Ctx& ctx) {
  // The key list passed to open names every field the record may carry. Later req/opt calls take
  // their keys from it.
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "InstallFlatpakParams", {"ref", "remote"}));
  TAVRIN_TRY(auto ref, r.req<std::string>("ref"));
  TAVRIN_TRY(auto remote, r.req<Remote>("remote"));
  return InstallFlatpakParams{std::move(ref), remote};
}
json::Ordered InstallFlatpakParams::write_json() const {
  json::ObjectWriter w;
  w.field("ref", ref).field("remote", remote);
  return w.take();
}

json::Result<InstallApkGrantParams> InstallApkGrantParams::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "InstallApkGrantParams",
                                               {"packageName", "versionCode", "signerCertSha256", "source"}));
  TAVRIN_TRY(auto name, r.req<std::string>("packageName"));
  // versionCode may be absent or null. The writer's opt call then leaves it out, so a missing
  // value stays missing on the round trip.
  TAVRIN_TRY(auto version, r.opt<std::uint64_t>("versionCode"));
  // signerCertSha256 is parsed into the Sha256Hex type here, so a badly formed digest fails in the
  // reader rather than later.
  TAVRIN_TRY(auto cert, r.req<primitives::Sha256Hex>("signerCertSha256"));
  TAVRIN_TRY(auto source, r.req<ApkSource>("source"));
  return InstallApkGrantParams{std::move(name), version, cert, source};
}
json::Ordered InstallApkGrantParams::write_json() const {
  json::ObjectWriter w;
  w.field("packageName", package_name)
      .opt("versionCode", version_code)
      .field("signerCertSha256", signer_cert_sha256)
      .field("source", source);
  return w.take();
}

json::Result<ExecAllowParams> ExecAllowParams::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "ExecAllowParams", {"name", "sha256", "size", "origin"}));
  TAVRIN_TRY(auto name, r.req<std::string>("name"));
  TAVRIN_TRY(auto sha, r.req<primitives::Sha256Hex>("sha256"));
  TAVRIN_TRY(auto size, r.req<std::uint64_t>("size"));
  // origin is optional and is moved into the result along with name, so neither string is copied.
  TAVRIN_TRY(auto origin, r.opt<std::string>("origin"));
  return ExecAllowParams{std::move(name), sha, size, std::move(origin)};
}
json::Ordered ExecAllowParams::write_json() const {
  json::ObjectWriter w;
  w.field("name", name).field("sha256", sha256).field("size", size).opt("origin", origin);
  return w.take();
}
// Gives the record as a generic json::Value, the same kind of value GrantParams::parse takes as
// params.
json::Value ExecAllowParams::to_value() const { return json::to_generic(write_json()); }

json::Result<TimeExtendGrantParams> TimeExtendGrantParams::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "TimeExtendGrantParams",
                                               {"minutesGranted", "limitHit", "bucketId"}));
  // The reader only bounds minutesGranted to the uint16 range. The tighter bound is applied by
  // validate, not here.
  TAVRIN_TRY(auto minutes, r.req<std::uint16_t>("minutesGranted"));
  TAVRIN_TRY(auto hit, r.req<LimitHit>("limitHit"));
  TAVRIN_TRY(auto bucket, r.opt<std::string>("bucketId"));
  return TimeExtendGrantParams{minutes, hit, std::move(bucket)};
}
json::Ordered TimeExtendGrantParams::write_json() const {
  json::ObjectWriter w;
  w.field("minutesGranted", minutes_granted).field("limitHit", limit_hit).opt("bucketId", bucket_id);
  return w.take();
}

namespace {
// Shared bound for TimeExtend and AppOpen grants. A value equal to kMaxGrantedMinutes passes, and
// anything above it is refused as bad params.
ProtoResult<void> check_minutes(std::uint16_t m) {
  if (m > kMaxGrantedMinutes) return std::unexpected(ProtoError::bad_params("minutesGranted exceeds 1440"));
  return {};
}
}  // namespace

ProtoResult<void> TimeExtendGrantParams::validate() const { return check_minutes(minutes_granted); }
ProtoResult<void> AppOpenGrantParams::validate() const { return check_minutes(minutes_granted); }

json::Result<AppOpenGrantParams> AppOpenGrantParams::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "AppOpenGrantParams", {"pkg", "minutesGranted"}));
  TAVRIN_TRY(auto pkg, r.req<std::string>("pkg"));
  TAVRIN_TRY(auto minutes, r.req<std::uint16_t>("minutesGranted"));
  return AppOpenGrantParams{std::move(pkg), minutes};
}
json::Ordered AppOpenGrantParams::write_json() const {
  json::ObjectWriter w;
  w.field("pkg", pkg).field("minutesGranted", minutes_granted);
  return w.take();
}

namespace {
// Turns a JSON read failure into a bad_params error that carries the reader's message unchanged.
template <class T>
ProtoResult<T> read_params(const json::Value& v) {
  // Params are generic values: read without any duplicate table, so a key
  // given twice inside them keeps its last value.
  auto r = json::read<T>(v, json::Ctx{});
  if (!r) return std::unexpected(ProtoError::bad_params(r.error().message));
  return std::move(*r);
}
}  // namespace

// Each OpType enumerator has its own case. A value outside them falls out of the switch and is
// refused as an unknown op.
ProtoResult<GrantParams> GrantParams::parse(OpType op, const json::Value& params) {
  switch (op) {
    case OpType::InstallFlatpak: {
      TAVRIN_TRY(auto p, read_params<InstallFlatpakParams>(params));
      return GrantParams{std::move(p)};
    }
    case OpType::InstallApk: {
      TAVRIN_TRY(auto p, read_params<InstallApkGrantParams>(params));
      // A package name is only judged after the record has read. A malformed record therefore
      // reports its JSON error first.
      if (!params::valid_package_name(p.package_name))
        return std::unexpected(ProtoError::bad_params("invalid packageName"));
      return GrantParams{std::move(p)};
    }
    case OpType::ExecAllow: {
      TAVRIN_TRY(auto p, read_params<ExecAllowParams>(params));
      return GrantParams{std::move(p)};
    }
    case OpType::TimeExtend: {
      // The bound is the enactor's check (validate), not the reader's.
      TAVRIN_TRY(auto p, read_params<TimeExtendGrantParams>(params));
      return GrantParams{std::move(p)};
    }
    case OpType::AppOpen: {
      TAVRIN_TRY(auto p, read_params<AppOpenGrantParams>(params));
      // Unlike TimeExtend, AppOpen checks its minutes bound while parsing, so an over-long grant
      // never becomes a GrantParams.
      if (auto ok = p.validate(); !ok) return std::unexpected(ok.error());
      return GrantParams{std::move(p)};
    }
  }
  return std::unexpected(ProtoError::bad_params("unknown op"));
}

namespace params {

// Splits on '.' and needs at least two segments, at most 256 characters in all. Each segment must
// start with an ASCII letter, followed by letters, digits or '_'. For example, "com.example_1"
// passes with 2 segments, "app" fails with 1, and "a..b" and "a.b." fail on an empty segment.
// "1a.b" fails on its leading digit.
bool valid_package_name(std::string_view name) {
  if (name.size() > 256) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    // With no dot left, npos as the length takes the rest of the string as the last segment.
    auto seg = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty() || !text::is_ascii_alpha(seg[0])) return false;
    for (char c : seg)
      if (!text::is_ascii_alnum(c) && c != '_') return false;
    ++segments;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single valid segment passes every per-segment test, so this count is what refuses it.
  return segments >= 2;
}

}  // namespace params

}  // namespace tavrin::proto
