#include <gtest/gtest.h>

#include "platform/capture/DisplayEnumerator.h"
#include "platform/capture/ScreenDuplication.h"

namespace quendix::platform {
namespace {}  // namespace
}  // namespace quendix::platform
