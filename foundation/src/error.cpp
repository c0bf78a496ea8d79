#include "tessivo/error.hpp"

namespace tessivo {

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
