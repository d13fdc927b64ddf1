#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace quendix::testing {

// While it lives, every write of this process to a regular file fails (EFBIG), as on a full
// disk, whoever runs the test (root ignores permissions): the file-size limit drops to 0 and
// SIGXFSZ is ignored.
class FailingFileWrites {
 public:
  FailingFileWrites() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FailingFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FailingFileWrites(const FailingFileWrites&) = delete;
  FailingFileWrites& operator=(const FailingFileWrites&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace quendix::testing
