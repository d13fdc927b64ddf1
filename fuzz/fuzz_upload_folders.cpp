// The host's list of folders that upload temporaries were made in, as read back at start: the
// input is the file's text. No folder it yields may lead outside the transfer root, and each
// stands once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "channels/UploadFolders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quendix::channels::UploadFolders;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto folders = UploadFolders::parseJournal(text);
  QX_FUZZ_CHECK(folders.size() <= UploadFolders::kMaxFolders);
  for (const auto& folder : folders) {
    QX_FUZZ_CHECK(!folder.empty() && folder.front() != '/');
    QX_FUZZ_CHECK(folder.find('\n') == std::string_view::npos);
    QX_FUZZ_CHECK(folder != ".." && !folder.starts_with("../") && !folder.ends_with("/..") &&
                  folder.find("/../") == std::string_view::npos);
    QX_FUZZ_CHECK(std::count(folders.begin(), folders.end(), folder) == 1);
  }
  (void)UploadFolders::isUploadTemporary(text);
  return 0;
}
