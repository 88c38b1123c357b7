/*
 * Stores each error as an immutable shared node, so copying an Error copies only a pointer and
 * several errors can share one cause. Is and FindApp walk the chain from the outermost error
 * inwards through Cause.
 */
#include "base/error.h"

namespace qm::base {

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::optional<AppData> app;
};

const std::string& Error::Text() const { return node_->text; }
const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }
const AppData* Error::App() const { return node_->app ? &*node_->app : nullptr; }

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), std::nullopt, std::nullopt})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::nullopt})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  // The 2 is for the ": " separator: context "open" and cause "denied" need 4 + 2 + 6 = 12 bytes.
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::move(text), cause);
}

Error Error::WithApp(std::string text, const Error* cause, AppData app) {
  std::optional<Error> c;
  if (cause != nullptr) c = *cause;
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(c), std::move(app)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares node pointers, not texts: two errors built separately from the same text differ,
    // while a copy of a sentinel matches it.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error* Error::FindApp() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->App() != nullptr) return e;
  }
  return nullptr;
}

}  // namespace qm::base
