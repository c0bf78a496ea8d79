// The stand-in router's speech-to-text socket, /v1/stt/stream.
//
// After the upgrade the client sends a start message, one JSON text frame:
//   {"type":"start","config_id":"<id or name of one of its configs>","stt":{...},"tags":{...}}
// ("stt" and "tags" optional; an empty config_id needs a non-empty "stt"."target"), then audio
// as binary frames of 16 kHz mono 16-bit little-endian PCM. Utterances are found by energy
// (utterances.hpp); the router answers with JSON text frames:
//   {"type":"transcription","text":"i would like a table","final":false|true,"utterance":1,
//    "speaker":"speaker_1","language":"en","provider":"pocketsphinx","model":"en-us"}
// an interim one per second of speech in an utterance carrying the recogniser's partial
// hypothesis (when it has one, and a new one), and a final one with its best hypothesis when the
// utterance ends (none when nothing was recognised). Without a recogniser loader the text describes
// the utterance instead ("utterance 1 (1.2 s)", provider "standin", model "energy", language
// "und"). {"type":"error","error":"..."} answers a start message it cannot use, or a failure of
// the recogniser, after which it closes the socket. The client need not close: a dropped
// connection just ends the session.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tessivo::test {

class RecogniserLoader;

// Whether the caller has a configuration with this id or name.
using ConfigLookup = std::function<bool(std::string_view config)>;

// What the request log line says about one socket session.
struct StreamSummary {
  unsigned status = 0;  // 101, or the status of a failed handshake
  std::size_t audio_frames = 0;
  int utterances = 0;  // found by energy, recognised or not
};

// Accepts the upgrade `req` on `socket` (the caller has already checked the credentials) and
// serves the session until either side drops it. Words are recognised with recognisers from
// `loader`; a null loader describes utterances instead.
boost::asio::awaitable<StreamSummary> ServeSttStream(
    boost::asio::ip::tcp::socket socket,
    const boost::beast::http::request<boost::beast::http::string_body>& req, ConfigLookup known,
    RecogniserLoader* loader);

}  // namespace tessivo::test
