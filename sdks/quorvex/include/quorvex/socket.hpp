/// @file
/// One WebSocket connection to the router: JSON messages in text frames, raw audio in binary
/// frames. Several threads may write at once, one thread reads, and any thread may close.
///
/// Threads: a Socket's connection stays for its life on one of the library's event loops (one per
/// CPU, shared by the whole process), which dials, reads and closes it; messages are written by
/// the calling thread itself. Frame is a plain value and not thread-safe: copies share their
/// entries, so a frame and its copies belong to one thread at a time.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acceleration/http.hpp"
#include "acceleration/json.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/export.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"
#include "tessivo/log.hpp"

namespace quorvex {

/// One JSON message: a map from keys to JSON values. Copies share the map, so an entry set through
/// one copy shows through all. A frame with no entries reads like an absent one. Not thread-safe:
/// a frame and its copies are used by one thread at a time. Nothing here blocks.
class QUORVEX_EXPORT Frame {
 public:
  /// A frame with no entries yet, whose copies share the entries set later through any of them.
  Frame();

  /// The frame one text message holds: a JSON object, or null for a frame with no entries. Any
  /// other value, invalid JSON, text after the value, or nesting deeper than
  /// acceleration::kMaxJsonDepth fails. An escaped lone surrogate reads as U+FFFD.
  static tessivo::Result<Frame> Parse(std::string_view text);

  /// The entry under "type" if it is a JSON string, else empty text.
  std::string Type() const { return String("type"); }
  /// The entry under `key` if it is a JSON string, else empty text.
  std::string String(std::string_view key) const;
  /// The entry under `key` if it is a JSON boolean, else false.
  bool Bool(std::string_view key) const;
  /// The entry under `key` as JSON text; none when absent or when it is a record set for sending.
  std::optional<acceleration::RawJson> Raw(std::string_view key) const;

  /// Whether the frame holds an entry under `key`, of any type.
  bool Has(std::string_view key) const;
  /// The number of entries.
  std::size_t Size() const { return entries_ ? entries_->size() : 0; }
  /// The keys of the entries, in ascending order.
  std::vector<std::string> Keys() const;

  /// Sets the entry under `key`, replacing any entry of that key, in every copy of this frame: JSON
  /// text as it is, a text, a boolean, a number, a map of texts (a JSON object of strings) or a
  /// frame (a nested object).
  ///@{
  void Set(std::string key, acceleration::RawJson value);
  void Set(std::string key, std::string_view text);
  void Set(std::string key, const char* text) { Set(std::move(key), std::string_view(text)); }
  void Set(std::string key, bool value);
  void Set(std::string key, double value);
  void Set(std::string key, const std::map<std::string, std::string>& texts);
  void Set(std::string key, Frame value);
  ///@}
  /// Copies every entry of `other` into this frame, replacing entries of the same key.
  void Merge(const Frame& other);
  /// Any record the JSON writer encodes (an option record, say); encoded when the frame is.
  template <class T>
  void Set(std::string key, T record) {
    SetRecord(std::move(key), std::any(std::move(record)), [](const std::any& held) {
      return acceleration::EncodeJson(*std::any_cast<T>(&held));
    });
  }

  /// The record of type T set under `key`, or nullptr when that entry holds something else.
  template <class T>
  const T* Record(std::string_view key) const;

  /// The compact JSON text: keys in ascending order, <, > and & escaped. Fails when a record
  /// cannot be encoded.
  tessivo::Result<std::string> Encode() const;

 private:
  struct Held {
    std::any value;
    tessivo::Result<std::string> (*encode)(const std::any&);
  };
  struct Entry;
  using Entries = std::map<std::string, Entry, std::less<>>;

  const Entry* Find(std::string_view key) const;
  Entries& Mutable();
  void SetRecord(std::string key, std::any record,
                 tessivo::Result<std::string> (*encode)(const std::any&));
  tessivo::Status AppendTo(std::string& out) const;

  std::shared_ptr<Entries> entries_;
};

/// @cond
struct Frame::Entry {
  std::variant<acceleration::RawJson, Frame, Held> value;
};
/// @endcond

template <class T>
const T* Frame::Record(std::string_view key) const {
  const Entry* entry = Find(key);
  if (entry == nullptr) return nullptr;
  const auto* record = std::get_if<Held>(&entry->value);
  return record == nullptr ? nullptr : std::any_cast<T>(&record->value);
}

class Socket;

namespace detail {
/// The library's event loops and their threads (defined in the library's sources).
class Runtime;

/// NewSocket on a runtime the socket shares with its Client; the library's own.
std::unique_ptr<Socket> NewSocketOn(std::shared_ptr<Runtime> runtime, std::string url,
                                    Header headers,
                                    std::shared_ptr<acceleration::HttpRequestDoer> http_client,
                                    std::shared_ptr<tessivo::log::Logger> logger);
}  // namespace detail

/// Before Open and after Close. Returned unwrapped.
QUORVEX_EXPORT extern constinit const tessivo::Error ErrSocketClosed;

/// The largest message a socket takes from the router: 256 KiB, the text of hours of speech in
/// one transcript. A larger message ends reading with "websocket: read: message too big (over
/// 262144 bytes)"; a
/// transcriber's channel so holds at most `events` times this much.
inline constexpr std::size_t kMaxMessageSize = 256 * 1024;

/// How long a socket waits, once the router's Close frame and the reply to it have crossed, for
/// the router to end the TCP connection; then the library drops it.
inline constexpr std::chrono::seconds kCloseWait{2};

/// Why a socket stopped reading.
struct QUORVEX_EXPORT Ending {
  int CloseCode = 0;        ///< the code of the router's Close frame (1000, 1011...); 0 without one
  std::string CloseReason;  ///< the reason the router gave with its close code
  /// ErrSocketClosed when Close came first; else what ended reading ("websocket: close 1011:
  /// router overloaded", "websocket: read: message too big (...)", a network error).
  tessivo::Error Error = ErrSocketClosed;
};

/// One message read from the socket: a frame for a text message, bytes for a binary one.
struct QUORVEX_EXPORT Message {
  std::optional<Frame> frame;    ///< the JSON object of a text message; none for a binary one
  std::vector<std::byte> bytes;  ///< the payload of a binary message; empty for a text one
};

namespace detail {
/// @cond
/// Where a socket's reading on its loop puts what it reads (a transcriber's channel). Its calls
/// run on the loop and must not block.
class Sink {
 public:
  enum class Taken { kYes, kFull, kNoMore };
  virtual ~Sink() = default;
  /// Takes `message` if there is room, without waiting; on kFull it leaves it as it was, and on
  /// kNoMore reading stops.
  virtual Taken Take(Message& message) = 0;
  /// Calls `wake` once, from any thread, when Take may succeed again or will take no more.
  virtual void WhenRoom(std::function<void()> wake) = 0;
  /// Reading has ended with `why`; the last call, once.
  virtual void Ended(const tessivo::Error& why) = 0;
};
/// @endcond
}  // namespace detail

/// The connection belongs to one event loop of the library's runtime, for its life: that loop
/// dials it, reads it, answers the router's control frames and closes the descriptor, exactly
/// once. The runtime (one loop per CPU, shared by every Client, Router and socket of the
/// process) is kept running for as long as the socket lives, so the Client may go first.
///
/// What blocks: Open until the handshake ends (bounded by the context and the handshake
/// time-out). Send and SendAudio write the message on the calling thread, straight to the
/// connection, and return once the kernel has taken all of it: at once while the connection's
/// buffers have room; when they are full, the caller waits (for the loop to report the socket
/// writable) until the router has read enough, without time limit. Nothing is queued inside the
/// socket. Read waits until a message arrives or the connection ends (no time limit); Close
/// until the loop has dropped the connection (a moment).
///
/// Send, SendAudio, Close, IsOpen and Ended may be called from any thread, at once (whole
/// messages, one writer at a time under the write lock); Read from one thread at a time; Open
/// from one thread, before the others. Once reading has ended (the router's Close, a failed read)
/// or a write has found the connection gone, Send and SendAudio fail at once with
/// ErrSocketClosed; Ended says why. The Socket owns its connection; Close (or destruction)
/// releases it exactly once, on the loop. Destroy a socket from a thread of the caller (not while
/// another thread is still in one of its calls); the destructor closes the connection, and stops
/// and joins the loops' threads when the socket held the last reference to the runtime.
class QUORVEX_EXPORT Socket {
 public:
  /// Closes the connection if it is open; see above for what else it may wait for.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  /// Dials and performs the opening handshake. The context bounds these only, the name lookup
  /// included (a lookup still waiting for its answer at the deadline is left to end on its own).
  /// A handshake answered with an HTTP status fails with "quorvex: the router refused the socket
  /// with STATUS: ERROR", where ERROR is the "error" of a JSON answer, else "websocket: bad
  /// handshake"; any other failure with "quorvex: dialling URL: ..." (for a certificate that
  /// fails verification, with OpenSSL's reason: "certificate has expired", "hostname mismatch").
  tessivo::Status Open(const tessivo::Context& ctx);

  /// Writes one text frame: the frame's JSON and a line feed. Returns once the message is handed
  /// to the connection.
  tessivo::Status Send(const Frame& frame);
  /// Writes one binary frame of these bytes, unchanged.
  tessivo::Status SendAudio(std::span<const std::byte> audio);

  /// Waits for the next data message. Text that is not a JSON object is dropped: the first with
  /// a warning, later ones counted, with a warning at most every 10 seconds and one when reading
  /// ends. When the router closes, the error reads "websocket: close CODE: REASON", also when it
  /// leaves the TCP connection open (reading then ends kCloseWait after the Close frames crossed).
  /// One reading thread at a time.
  tessivo::Result<Message> Read();

  /// Why reading ended: none while the connection is open and no Read has failed.
  std::optional<Ending> Ended() const;

  /// Drops the connection at once, without a closing handshake; a waiting Read wakes with an
  /// error. Any thread, any number of times.
  tessivo::Status Close();

  /// Whether Open has succeeded and Close has not been called since; a connection the router or
  /// the network ended stays "open" until Close. Does not block.
  bool IsOpen() const;

 private:
  struct Dialer {
    std::chrono::nanoseconds handshake_timeout;
    std::shared_ptr<acceleration::CookieJar> jar;
    // The HTTP client's trusted authorities and client certificate (their fields only), and
    // what checking its files found.
    acceleration::HttpClientOptions tls;
    tessivo::Status files;
  };
  class Connection;
  struct Reading;
  friend class Transcriber;
  friend std::unique_ptr<Socket> detail::NewSocketOn(std::shared_ptr<detail::Runtime>, std::string,
                                                     Header,
                                                     std::shared_ptr<acceleration::HttpRequestDoer>,
                                                     std::shared_ptr<tessivo::log::Logger>);
  Socket(std::shared_ptr<detail::Runtime> runtime, std::string url, Header headers, Dialer dialer,
         std::shared_ptr<tessivo::log::Logger> logger);

  std::shared_ptr<Connection> Current() const;

  /// Reads every message into `sink` on the connection's loop, until reading ends (then
  /// sink->Ended, after which the socket is not touched by it). Instead of Read, never beside it.
  void ReadInto(std::shared_ptr<detail::Sink> sink);

  /// First, so that it goes last: the loop outlives the connection.
  const std::shared_ptr<detail::Runtime> runtime_;
  const std::string url_;
  const Header headers_;
  const Dialer dialer_;
  const std::shared_ptr<tessivo::log::Logger> logger_;
  std::mutex writes_;
  mutable std::mutex mu_;
  std::shared_ptr<Connection> connection_;  ///< guarded by mu_
  std::optional<Ending> ending_;            ///< guarded by mu_; the first end wins
  // The reading side's (a Read's caller, or the loop for ReadInto): frames dropped since the last
  // warning, and when that was.
  std::size_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_drop_warning_{};

  void End(Ending ending);
  // A frame dropped for `why`; without one, reading has ended: the count of those not yet told.
  void WarnDropped(const tessivo::Error& why);
  void WarnDropped();
};

/// The handshake time-out when the HTTP client sets none.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{45};

/// A closed socket for `url` (ws:// or wss://), sending `headers` with its handshake. The HTTP
/// client, when it is the library's HttpClient, lends its time-out to the handshake, its cookie
/// jar, and its trusted authorities and client certificate to TLS (a client whose files failed
/// their check fails Open with that error); proxies come from the environment. Without a logger,
/// the default logger takes warnings. The socket gets a runtime of its own, whose thread starts at
/// Open and is joined when the socket is destroyed. Does not block; any thread.
QUORVEX_EXPORT std::unique_ptr<Socket> NewSocket(
    std::string url, Header headers, std::shared_ptr<acceleration::HttpRequestDoer> http_client,
    std::shared_ptr<tessivo::log::Logger> logger);

}  // namespace quorvex
