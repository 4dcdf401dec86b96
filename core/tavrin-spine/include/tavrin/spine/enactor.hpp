#pragma once
// The things that carry out an allowed grant, one per operation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/proto/op.hpp"
#include "tavrin/verify/verify.hpp"

namespace tavrin::spine {

// What an enactor is given beside the grant.
struct EnactContext {
  std::optional<std::uint64_t> now;         // when the grant is handled
  std::optional<std::int64_t> eod;          // end of the enforcement day ("time.extend" only)
  std::optional<std::string> source_path;   // the record's bound file path
  // Why granted time cannot take effect now ("time.extend" only); none
  // while it can.
  std::optional<std::string> hold;
};

// The start of a success detail for a grant that is recorded but cannot
// take effect yet; the rest says why.
inline constexpr std::string_view kKeptPrefix = "kept: ";

class EnactError {
 public:
  enum class Kind { NoEnactor, Terminal, Transient };
  static EnactError no_enactor() { return EnactError(Kind::NoEnactor, {}); }
  static EnactError terminal(std::string m) { return EnactError(Kind::Terminal, std::move(m)); }
  static EnactError transient(std::string m) { return EnactError(Kind::Transient, std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "no enactor for op", "terminal: {}", "transient: {}"
  std::string to_string() const;
  friend bool operator==(const EnactError&, const EnactError&) = default;

 private:
  EnactError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

// A detail text on success.
using EnactResult = std::expected<std::string, EnactError>;

class Enactor {
 public:
  virtual ~Enactor() = default;
  virtual proto::OpType op() const = 0;
  virtual EnactResult enact(const verify::VerifiedGrant& grant, const EnactContext& ctx) = 0;
};

class EnactorRegistry {
 public:
  // Appends an enactor.
  void register_enactor(std::unique_ptr<Enactor> enactor);
  // The last registered enactor for the operation; none without one.
  Enactor* find(proto::OpType op) const;
  // One attempt: NoEnactor when none serves the grant's operation. An
  // exception out of the enactor is a Terminal error ("unexpected failure:
  // {what}"); nothing is thrown from here.
  EnactResult enact(const verify::VerifiedGrant& grant, const EnactContext& ctx) const;
  std::size_t size() const { return enactors_.size(); }

 private:
  std::vector<std::unique_ptr<Enactor>> enactors_;
};

}  // namespace tavrin::spine
