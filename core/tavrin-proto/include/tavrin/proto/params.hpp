#pragma once
// The parameters of each operation as a grant carries them, and the writer
// of the "exec.allow" parameters that a request carries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/error.hpp"
#include "tavrin/proto/op.hpp"

namespace tavrin::proto {

enum class Remote { Flathub };
enum class ApkSource { Staged };

}  // namespace tavrin::proto

namespace tavrin::primitives::json {
template <>
struct EnumWords<proto::Remote> {
  static constexpr std::array<std::pair<proto::Remote, std::string_view>, 1> words{{{proto::Remote::Flathub, "flathub"}}};
};
template <>
struct EnumWords<proto::ApkSource> {
  static constexpr std::array<std::pair<proto::ApkSource, std::string_view>, 1> words{{{proto::ApkSource::Staged, "staged"}}};
};
}  // namespace tavrin::primitives::json

namespace tavrin::proto {

namespace json = primitives::json;

inline constexpr std::uint16_t kMaxGrantedMinutes = 1440;

// "install.flatpak"
struct InstallFlatpakParams {
  std::string ref;  // checked with FlatpakRef::parse when enacted
  Remote remote = Remote::Flathub;

  static json::Result<InstallFlatpakParams> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  friend bool operator==(const InstallFlatpakParams&, const InstallFlatpakParams&) = default;
};

// "install.apk"
struct InstallApkGrantParams {
  std::string package_name;                 // "packageName"
  std::optional<std::uint64_t> version_code;  // "versionCode"
  primitives::Sha256Hex signer_cert_sha256;  // "signerCertSha256"
  ApkSource source = ApkSource::Staged;      // "source"

  static json::Result<InstallApkGrantParams> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  friend bool operator==(const InstallApkGrantParams&, const InstallApkGrantParams&) = default;
};

// "exec.allow"; also the params of an "exec.allow" request.
struct ExecAllowParams {
  std::string name;
  primitives::Sha256Hex sha256;
  std::uint64_t size = 0;
  std::optional<std::string> origin;  // the program file's path

  static json::Result<ExecAllowParams> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  // Generic value: name, origin (only when present), sha256, size.
  json::Value to_value() const;
  friend bool operator==(const ExecAllowParams&, const ExecAllowParams&) = default;
};

// "time.extend"
struct TimeExtendGrantParams {
  std::uint16_t minutes_granted = 0;  // "minutesGranted"
  LimitHit limit_hit = LimitHit::Budget;  // "limitHit"
  std::optional<std::string> bucket_id;  // "bucketId"

  // BadParams "minutesGranted exceeds 1440" above 1440.
  ProtoResult<void> validate() const;

  static json::Result<TimeExtendGrantParams> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  friend bool operator==(const TimeExtendGrantParams&, const TimeExtendGrantParams&) = default;
};

// "app.open"
struct AppOpenGrantParams {
  std::string pkg;
  std::uint16_t minutes_granted = 0;  // "minutesGranted"

  // BadParams "minutesGranted exceeds 1440" above 1440.
  ProtoResult<void> validate() const;

  static json::Result<AppOpenGrantParams> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  friend bool operator==(const AppOpenGrantParams&, const AppOpenGrantParams&) = default;
};

// A grant's params read for its op; the alternatives follow the order of OpType.
struct GrantParams {
  using Variant = std::variant<InstallFlatpakParams, InstallApkGrantParams, ExecAllowParams, TimeExtendGrantParams,
                               AppOpenGrantParams>;
  Variant value;

  // Reads a copy of `params` as the record of `op` and applies the op's
  // checks. Every fault is BadParams.
  static ProtoResult<GrantParams> parse(OpType op, const json::Value& params);

  OpType op() const { return static_cast<OpType>(value.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const GrantParams&, const GrantParams&) = default;
};

namespace params {
// Android package name: at most 256 bytes, at least two "."-separated
// segments, each an ASCII letter followed by ASCII letters, digits or "_".
bool valid_package_name(std::string_view name);
}  // namespace params

}  // namespace tavrin::proto
