#include "tessivo/error.hpp"

namespace tessivo {

const std::string& Error::Sentinel::Message() const {
  const std::string* made = message_.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  // First use, perhaps on several threads at once: one string wins and is kept for good.
  auto* fresh = new std::string(text_);
  if (message_.compare_exchange_strong(made, fresh, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;
  return *made;
}

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(cause)})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.Message().size());
  message.append(prefix).append(": ").append(cause.Message());
  return Error(std::move(message), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace tessivo
