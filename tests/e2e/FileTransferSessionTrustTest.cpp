// The built quendix-service's file end under a hostile viewer that offers uploads and never
// sends them: the host keeps answering, and the temporaries of the uploads left open go with
// the session, whether the viewer leaves or the service stops under it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/FileTransferSessionSupport.h"

namespace quendix::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FileTapLink;
using test::partFiles;

class FileTransferSessionTrustTest : public test::LiveFileSession {
 protected:
  // Offers uploads h0..h{n-1} into the host's home and waits until each is accepted.
  void leaveUploadsOpen(int n) {
    auto channel = tap->channel();
    ASSERT_NE(channel, nullptr);
    for (int i = 0; i < n; ++i) {
      channel->sendText(json{{"type", "file-offer"},
                             {"transferId", "h" + std::to_string(i)},
                             {"name", "h" + std::to_string(i) + ".bin"},
                             {"size", 100},
                             {"mimeType", "application/octet-stream"},
                             {"totalChunks", 1}});
    }
    ASSERT_TRUE(eventually(
        [&] { return tap->received("file-accept").size() == static_cast<size_t>(n); }, kWait))
        << tap->received("file-accept").size() << " of " << n << " accepted";
    ASSERT_EQ(partFiles(hostHome).size(), static_cast<size_t>(n));
  }
  // A listing request is still answered.
  void stillAnswers() {
    tap->channel()->sendText(json{{"type", "dir-request"}, {"requestId", "still"}, {"path", ""}});
    EXPECT_TRUE(eventually(
        [&] {
          for (const json& m : tap->received("dir-response")) {
            if (m.value("requestId", "") == "still") return true;
          }
          return false;
        },
        kWait));
  }

  FileTapLink* tap = nullptr;
};

TEST_F(FileTransferSessionTrustTest, UploadsLeftOpenGoWhenTheViewerLeaves) {
  ASSERT_NO_FATAL_FAILURE(connect(&tap));
  ASSERT_NO_FATAL_FAILURE(leaveUploadsOpen(8));
  // A ninth is answered (refused while the eight are fresh), and listings still are.
  tap->channel()->sendText(json{{"type", "file-offer"},
                                {"transferId", "h8"},
                                {"name", "h8.bin"},
                                {"size", 100},
                                {"totalChunks", 1}});
  EXPECT_TRUE(eventually([&] { return !tap->received("file-reject").empty(); }, kWait));
  stillAnswers();

  controller->disconnect();
  EXPECT_TRUE(eventually([&] { return partFiles(hostHome).empty(); }, kWait))
      << partFiles(hostHome).size() << " temporaries left after the session ended";
}

TEST_F(FileTransferSessionTrustTest, UploadsLeftOpenGoWhenTheServiceStops) {
  ASSERT_NO_FATAL_FAILURE(connect(&tap));
  ASSERT_NO_FATAL_FAILURE(leaveUploadsOpen(8));
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service->terminate(test::kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
  service.reset();
  EXPECT_TRUE(partFiles(hostHome).empty())
      << partFiles(hostHome).size() << " temporaries left after the service stopped";
}

}  // namespace
}  // namespace quendix::service
