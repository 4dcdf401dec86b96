#include "tavrin/spine/enactor.hpp"

#include <exception>

namespace tavrin::spine {

std::string EnactError::to_string() const {
  switch (kind_) {
    case Kind::NoEnactor: return "no enactor for op";
    case Kind::Terminal: return "terminal: " + message_;
    case Kind::Transient: return "transient: " + message_;
  }
  return {};
}

void EnactorRegistry::register_enactor(std::unique_ptr<Enactor> enactor) {
  if (enactor) enactors_.push_back(std::move(enactor));
}

Enactor* EnactorRegistry::find(proto::OpType op) const {
  for (auto it = enactors_.rbegin(); it != enactors_.rend(); ++it)
    if ((*it)->op() == op) return it->get();
  return nullptr;
}

EnactResult EnactorRegistry::enact(const verify::VerifiedGrant& grant, const EnactContext& ctx) const {
  Enactor* e = find(grant.op);
  if (!e) return std::unexpected(EnactError::no_enactor());
  // An enactor reads files and runs programs for outside input; whatever it
  // throws ends this request as failed instead of leaving the poll pass (and
  // the record "enacting").
  try {
    return e->enact(grant, ctx);
  } catch (const std::exception& ex) {
    return std::unexpected(EnactError::terminal(std::string("unexpected failure: ") + ex.what()));
  } catch (...) {
    return std::unexpected(EnactError::terminal("unexpected failure"));
  }
}

}  // namespace tavrin::spine
