/*
 * Runs FrameAnswer over a table that pairs the shape of an answer with the framing expected for
 * it, and one loop compares the two. Shape builds a plain answer, and With and Without switch
 * single flags of it on or off. Everything is passed by value, so no connection is opened.
 */
#include "reply.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace gateway {
namespace {

using F = Framing;

struct FramingCase {
  const char* name;
  AnswerShape shape;
  Framing::Kind kind;
  Framing::Body body;
  // Compared only for final answers and the 101 switch; in interim and skipped rows it is ignored,
  // since a final answer is still to come.
  bool keep_alive;
  bool say_chunked = false;
};

// Leaving out `length` means that none is known, which is not a length of 0: Shape(11, 200, 0)
// expects kLength, Shape(11, 200) expects kChunked.
AnswerShape Shape(unsigned version, unsigned status, std::optional<uint64_t> length = {},
                  bool chunked = false) {
  AnswerShape s;
  s.client_version = version;
  s.status = status;
  s.length = length;
  s.chunked = chunked;
  return s;
}

// Works on a copy, so calls nest: the "stopping, HEAD" row sets closing, then head_request.
AnswerShape With(AnswerShape s, bool AnswerShape::*flag) {
  s.*flag = true;
  return s;
}

// Needed for client_keeps_alive, the one flag that starts out true.
AnswerShape Without(AnswerShape s, bool AnswerShape::*flag) {
  s.*flag = false;
  return s;
}

TEST(FrameAnswer, EachShapeOfAnswerIsFramedAndEndsItsConnectionAsHttpSays) {
  // HTTP/1.0 has no chunked coding, so without a length only the close marks the end of a body:
  // Shape(10, 200) expects kUntilClose and no further request, while a HEAD of that shape has no
  // body and keeps the connection.
  const FramingCase cases[] = {
      {"known length", Shape(11, 200, 5), F::kFinal, F::kLength, true},
      {"known length, zero", Shape(11, 200, 0), F::kFinal, F::kLength, true},
      {"chunked from the router", Shape(11, 200, {}, true), F::kFinal, F::kChunked, true},
      {"until the router closes, to HTTP/1.1", Shape(11, 200), F::kFinal, F::kChunked, true},
      {"until the router closes, to HTTP/1.0", Shape(10, 200), F::kFinal, F::kUntilClose, false},
      {"chunked from the router, to HTTP/1.0", Shape(10, 200, {}, true), F::kFinal, F::kUntilClose,
       false},
      {"known length, to HTTP/1.0", Shape(10, 200, 5), F::kFinal, F::kLength, true},
      {"HEAD, known length", With(Shape(11, 200, 5), &AnswerShape::head_request), F::kFinal,
       F::kNone, true},
      {"HEAD, chunked", With(Shape(11, 200, {}, true), &AnswerShape::head_request), F::kFinal,
       F::kNone, true, /*say_chunked=*/true},
      {"HEAD, chunked, to HTTP/1.0", With(Shape(10, 200, {}, true), &AnswerShape::head_request),
       F::kFinal, F::kNone, true},
      {"HEAD, until close, to HTTP/1.0", With(Shape(10, 200), &AnswerShape::head_request),
       F::kFinal, F::kNone, true},
      {"204", Shape(11, 204), F::kFinal, F::kNone, true},
      {"304 with a length", Shape(11, 304, 10), F::kFinal, F::kNone, true},
      {"100 Continue", Shape(11, 100), F::kInterim, F::kNone, true},
      {"103 Early Hints", Shape(11, 103), F::kInterim, F::kNone, true},
      {"103 to HTTP/1.0", Shape(10, 103), F::kSkipped, F::kNone, true},
      {"101 Switching Protocols", Shape(11, 101), F::kSwitch, F::kNone, false},
      {"the client asked to close", Without(Shape(11, 200, 5), &AnswerShape::client_keeps_alive),
       F::kFinal, F::kLength, false},
      {"the server is stopping", With(Shape(11, 200, 5), &AnswerShape::closing), F::kFinal,
       F::kLength, false},
      {"the request body stays unread", With(Shape(11, 401, 5), &AnswerShape::request_unread),
       F::kFinal, F::kLength, false},
      {"stopping, HEAD",
       With(With(Shape(11, 200, 5), &AnswerShape::closing), &AnswerShape::head_request), F::kFinal,
       F::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Framing f = FrameAnswer(c.shape);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.body, c.body);
    if (c.kind == F::kFinal || c.kind == F::kSwitch) {
      EXPECT_EQ(f.keep_alive, c.keep_alive);
    }
    EXPECT_EQ(f.say_chunked, c.say_chunked);
  }
}

}  // namespace
}  // namespace gateway
