#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/InstallerLauncher.h"
#include "platform/Sha256Stream.h"

namespace quendix::platform {
namespace {

// Kernels from 6.3 on may refuse to execute a memory file not created executable; older ones
// do not know the flag and answer EINVAL.
constexpr unsigned kMfdExec = 0x0010U;
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
constexpr size_t kBlockBytes = 65536;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<SealedInstaller> SealedInstaller::copyOf(const std::string& path, int64_t maxBytes,
                                                         int* error) {
  const auto failWith = [error](int code) {
    if (error != nullptr) *error = code;
    return std::unique_ptr<SealedInstaller>();
  };
  // Non-blocking so that a FIFO put in the file's place cannot hang the open.
  Descriptor source(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (source.get() < 0) return failWith(errno);
  struct stat info {};
  if (fstat(source.get(), &info) != 0) return failWith(errno);
  if (!S_ISREG(info.st_mode)) return failWith(EINVAL);

  int memory = memfd_create("quendix-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  if (memory < 0 && errno == EINVAL) {
    memory = memfd_create("quendix-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  }
  if (memory >= 0 && memory <= 2) {
    // The launcher puts /dev/null on 0-2 in the helper; the copy must live above them.
    const int moved = fcntl(memory, F_DUPFD_CLOEXEC, 3);
    close(memory);
    memory = moved;
  }
  Descriptor copy(memory);
  if (copy.get() < 0) return failWith(errno);

  char block[kBlockBytes];
  int64_t total = 0;
  while (true) {
    const ssize_t n = read(source.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(errno);
    }
    if (n == 0) break;
    total += n;
    if (total > maxBytes) return failWith(EFBIG);
    if (!writeAll(copy.get(), block, static_cast<size_t>(n))) return failWith(errno);
  }
  // From here on the bytes are fixed for every holder of the file, this process included.
  if (fcntl(copy.get(), F_ADD_SEALS, kSeals) != 0) return failWith(errno);
  const int seals = fcntl(copy.get(), F_GET_SEALS);
  if (seals < 0) return failWith(errno);
  if ((static_cast<unsigned>(seals) & kSeals) != kSeals) return failWith(EPERM);
  return std::unique_ptr<SealedInstaller>(new SealedInstaller(copy.release()));
}

SealedInstaller::~SealedInstaller() { close(fd_); }

std::string SealedInstaller::sha256Hex() const {
  Sha256Stream digest;
  char block[kBlockBytes];
  off_t offset = 0;
  while (true) {
    const ssize_t n = pread(fd_, block, sizeof block, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string();
    }
    if (n == 0) break;
    digest.update(std::string_view(block, static_cast<size_t>(n)));
    offset += n;
  }
  return toHexLower(digest.finish());
}

std::string SealedInstaller::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace quendix::platform
