/// @file
/// Sessions with the router: a Router names the configuration to work under and where the router
/// is; from it the client opens a socket for one kind of work. Realtime speech-to-text wraps that
/// socket in a Transcriber: audio goes in, transcripts come out on a channel.
///
/// Threads: every Router, socket and Transcriber shares the library's runtime (one event loop per
/// CPU, one thread each, for the whole process); a Transcriber's reading runs on its socket's
/// loop, not on a thread of its own. The socket keeps the runtime alive, so a Transcriber may
/// outlive the Client and the Router it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "acceleration/models.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/channel.hpp"
#include "quorvex/export.hpp"
#include "quorvex/socket.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"
#include "tessivo/log.hpp"

namespace quorvex {

/// Room in a transcriber's channel: past this many untaken transcripts the reader waits.
inline constexpr std::size_t events = 64;

/// One message from the router as the caller sees it. Texts are empty and Final false when the
/// frame's entry is missing or of another JSON type.
struct QUORVEX_EXPORT Transcript {
  std::string Text;      ///< "text"
  bool Final = false;    ///< "final"
  std::string Speaker;   ///< "speaker"
  std::string Language;  ///< "language"
  std::string Provider;  ///< "provider"
  std::string Model;     ///< "model"
  std::string Error;     ///< "error": the router reports a failure
  quorvex::Frame Frame;  ///< the whole message
};

/// One realtime transcription in progress. Send audio from any thread; take transcripts from
/// Transcripts() until the stream ends, which happens after Close, when the router closes the
/// socket (at the latest kCloseWait after its Close frame) or when the network fails; Ended then
/// says which. Send fails with ErrSocketClosed from then on.
///
/// The transcriber owns the socket. Its reader runs on the socket's loop (one of the library's,
/// shared with other sessions), reads the socket and fills the channel, which only it writes and
/// closes; while the channel is full it reads nothing more and holds no thread. Send writes on the
/// calling thread (see Socket::SendAudio). Send, Close and Transcripts may be called from any
/// thread, at once. Destroy the transcriber from a thread of the caller, once no other thread is
/// in one of its calls; the channel may outlive it.
///
/// After fork(), a transcriber made in the parent is of no use in the child: Send fails at once
/// with acceleration::ErrForked, Transcripts gives what was queued and then ends, and destroying
/// it leaves the parent's connection alone.
class QUORVEX_EXPORT Transcriber {
 public:
  /// Closes the socket if it is still open (the router sees the connection drop), makes the
  /// reader give up waiting for room in the channel, and blocks until the reader has ended on
  /// its loop (a moment); then releases the socket, and with it the runtime when this was its
  /// last holder (the runtime's threads are joined then).
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  /// Sends the bytes (16 kHz mono PCM16) as one binary frame; ErrSocketClosed after Close.
  /// Writes on the calling thread and returns once the kernel has taken the frame: at once while
  /// the connection has room, else when the router has read enough (no time limit: a router
  /// that reads nothing holds it once the kernel's buffers are full).
  tessivo::Status Send(std::span<const std::byte> audio);

  /// Every typed message of the router in arrival order; the stream ends when reading ends. The
  /// receiving side only: the transcriber's reader is the one sender. Every call views the same
  /// stream, which may outlive the transcriber.
  Receiver<Transcript> Transcripts() const;

  /// Drops the connection; the reader ends on its own and then closes the channel. Transcripts
  /// already queued stay readable. Blocks only until the loop has dropped the connection, not
  /// for the reader.
  tessivo::Status Close();

  /// Why the transcripts ended, or are about to: the router's close code and reason, or the
  /// error that ended reading (ErrSocketClosed after Close). None while reading goes on; always
  /// set once the channel has ended. Does not block.
  std::optional<Ending> Ended() const { return socket_->Ended(); }

 private:
  friend class Transcribing;
  Transcriber(std::unique_ptr<Socket> socket, std::shared_ptr<tessivo::log::Logger> logger);
  // Starts the reader on the socket's loop.
  void read(std::shared_ptr<tessivo::log::Logger> logger);

  // Whether this is a child of fork() and the transcriber the parent's.
  bool Inherited() const;

  std::unique_ptr<Socket> socket_;
  std::shared_ptr<Channel<Transcript>> transcripts_;
  std::future<void> read_end_;  // ready once the reader has closed the channel
  std::uint64_t generation_;    // the process that made it (tessivo::ForkGeneration)
};

class Router;

/// The speech-to-text side of a router. Holds a copy of the router (and so its runtime); a plain
/// value, usable from any thread, since Realtime only reads it.
class QUORVEX_EXPORT Transcribing {
 public:
  /// Opens the speech-to-text socket under the router's configuration and starts reading it.
  /// The context bounds the dial and the handshake only. The options, when given, go in the start
  /// message's "stt" entry. Blocks until the handshake has ended and the start message is handed
  /// to the connection.
  tessivo::Result<std::unique_ptr<Transcriber>> Realtime(
      const tessivo::Context& ctx, const std::optional<acceleration::SttOptions>& options) const;

 private:
  friend class Router;
  explicit Transcribing(const Router& router);
  std::shared_ptr<const Router> router;
};

/// What the client wants from the router: the configuration to work under, optional tags, where
/// the router is and the credentials to present. Resolved again at every opening. A plain value:
/// not thread-safe while its fields are being set, safe to open sockets from on several threads
/// at once once they are not. Copies share the runtime of the Client that made the first.
class QUORVEX_EXPORT Router {
 public:
  std::string Config;  ///< "config_id"; may be empty when options name a target
  std::map<std::string, std::string> Tags;  ///< "tags", sent when not empty
  quorvex::Backend Backend;  ///< where the router is and the credentials; resolved at every opening
  std::shared_ptr<tessivo::log::Logger> Logger;  ///< none: the default logger

  /// The speech-to-text side of this router. Nothing is checked or sent.
  Transcribing STT() const { return Transcribing(*this); }

  /// Logger, or the default logger.
  std::shared_ptr<tessivo::log::Logger> logger() const;

 private:
  friend class Client;
  friend class Transcribing;

  /// Opens the socket of modality `modality` and sends the start message: "type", "config_id",
  /// "tags" when there are any, then each entry of `options`. Blocks as Socket::Open and
  /// Socket::Send do.
  tessivo::Result<std::unique_ptr<Socket>> open(const tessivo::Context& ctx,
                                                const std::string& modality,
                                                const Frame& options) const;

  /// The Client's runtime; none for a router built by hand, whose sockets get one each.
  std::shared_ptr<detail::Runtime> runtime_;
};

}  // namespace quorvex
