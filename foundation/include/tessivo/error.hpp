/// @file
/// Errors as values: a message and an optional cause, compared by identity for sentinels.
/// Shared by the client libraries and the programs built on them.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tessivo/export.hpp"

namespace tessivo {

/// An error value: a message and an optional cause. Copies are the same error (SameAs); two errors
/// made apart are different, whatever their text. Immutable, so any thread may read one at once.
class TESSIVO_EXPORT Error {
 public:
  /// Where a sentinel's identity and message live: one per sentinel, at namespace scope, beside
  /// it. Both are constant-initialised, so the sentinel is usable (copied, compared, its message
  /// read) before any dynamic initialisation, from a static of any translation unit:
  ///   constinit Error::Sentinel kNotFoundNode("pkg: not found");
  ///   constinit const Error ErrNotFound(kNotFoundNode);
  /// Nothing is counted or freed: copies of the sentinel point at the node. The message's
  /// std::string is made on first use and kept for the life of the process.
  class TESSIVO_EXPORT Sentinel {
   public:
    /// `message` must outlive the program's use of the sentinel: a string literal.
    constexpr explicit Sentinel(std::string_view message) noexcept : text_(message) {}
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;

    /// The message as a std::string, made once; any thread.
    const std::string& Message() const;

   private:
    std::string_view text_;  // a literal: outlives every copy
    mutable std::atomic<const std::string*> message_{nullptr};
  };

  /// A sentinel: a constant expression, so a `constinit` error.
  constexpr explicit Error(const Sentinel& sentinel) noexcept : sentinel_(&sentinel) {}

  /// A new error with its own identity.
  explicit Error(std::string message);

  /// An error whose message is `message` and which keeps `cause` retrievable.
  Error(std::string message, const Error& cause);

  /// "prefix: cause's message", keeping the cause: the "%s: %w" wrapping.
  static Error Wrap(std::string_view prefix, const Error& cause);

  /// The whole message, the causes' messages included when it wraps them.
  const std::string& Message() const {
    return sentinel_ != nullptr ? sentinel_->Message() : node_->message;
  }
  /// The wrapped error, or nullptr.
  const Error* Cause() const {
    return sentinel_ == nullptr && node_->cause ? node_->cause.get() : nullptr;
  }

  /// Same error value (not merely the same text).
  bool SameAs(const Error& other) const {
    return node_ == other.node_ && sentinel_ == other.sentinel_;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  // Exactly one of the two is set: the node of an error made at run time, or a sentinel's.
  std::shared_ptr<const Node> node_;
  const Sentinel* sentinel_ = nullptr;
};

/// True when `err` or anything in its cause chain is the very value `target`.
TESSIVO_EXPORT bool Is(const Error& err, const Error& target);

/// A value or the error that stands in its place. Marked [[nodiscard]]: a result ignored is an
/// error lost, so dropping one on purpose says so with a cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  /// Takes over a std::expected of the same types.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
/// The result of a call that has no value to give: success, or an error.
using Status = Result<void>;

/// The failure holding `err` unchanged, to return as a Result: `return tessivo::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
/// The failure holding a new error of `message`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tessivo
