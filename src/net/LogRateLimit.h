#pragma once
// The net layer's names for the shared log-line limit (foundation/LogLimit.h).

#include "foundation/LogLimit.h"

namespace quendix::net {

using LogRateLimit = ::quendix::LogLimit;
using ::quendix::heldBackSuffix;

}  // namespace quendix::net
