/*
 * Keeps a copy of five sentinel errors, each beside the text its Message() gave at that moment,
 * both taken by dynamic initialisation in declaration order, for a test to compare later.
 */
#include "sentinel_copies.hpp"

#include "acceleration/http.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/socket.hpp"

namespace sentinel_copies {

const Copy kNoCredential{quorvex::ErrNoCredential, quorvex::ErrNoCredential.Message()};
const Copy kSocketClosed{quorvex::ErrSocketClosed, quorvex::ErrSocketClosed.Message()};
const Copy kCanceled{acceleration::ErrCanceled, acceleration::ErrCanceled.Message()};
const Copy kDeadlineExceeded{acceleration::ErrDeadlineExceeded,
                             acceleration::ErrDeadlineExceeded.Message()};
const Copy kForked{acceleration::ErrForked, acceleration::ErrForked.Message()};

}  // namespace sentinel_copies
