#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/FdWrite.h"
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

// What decides whether the kernel can start an ELF file here.
struct ImageHeader {
  unsigned char elfClass = ELFCLASSNONE;
  unsigned char byteOrder = ELFDATANONE;
  uint16_t type = ET_NONE;
  uint16_t machine = EM_NONE;
};

// The header of the ELF file open as `fd`, or nothing when the file starts otherwise or is
// shorter than its class's header.
std::optional<ImageHeader> readImageHeader(int fd) {
  unsigned char bytes[sizeof(Elf64_Ehdr)] = {};
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = pread(fd, bytes + have, sizeof bytes - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have < EI_NIDENT || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return std::nullopt;
  ImageHeader header;
  header.elfClass = bytes[EI_CLASS];
  header.byteOrder = bytes[EI_DATA];
  const size_t needed = header.elfClass == ELFCLASS64   ? sizeof(Elf64_Ehdr)
                        : header.elfClass == ELFCLASS32 ? sizeof(Elf32_Ehdr)
                                                        : 0;
  if (needed == 0 || have < needed || bytes[EI_VERSION] != EV_CURRENT) return std::nullopt;
  // e_type and e_machine sit at the same offsets in both classes, in the file's byte order.
  const auto half = [&](size_t offset) -> uint16_t {
    const unsigned lo = bytes[offset];
    const unsigned hi = bytes[offset + 1];
    return static_cast<uint16_t>(header.byteOrder == ELFDATA2MSB ? (lo << 8) | hi : (hi << 8) | lo);
  };
  header.type = half(offsetof(Elf64_Ehdr, e_type));
  header.machine = half(offsetof(Elf64_Ehdr, e_machine));
  return header;
}

// This process's own image: what the installer must match to start here.
std::optional<ImageHeader> ownImageHeader() {
  Descriptor self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (self.get() < 0) return std::nullopt;
  return readImageHeader(self.get());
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
    if (!writeAll(copy.get(), std::string_view(block, static_cast<size_t>(n)))) {
      return failWith(errno);
    }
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

std::string SealedInstaller::executableImageProblem() const {
  const std::optional<ImageHeader> image = readImageHeader(fd_);
  if (!image) return "not an ELF image";
  if (image->type != ET_EXEC && image->type != ET_DYN) {
    return "ELF type " + std::to_string(image->type) + ", not an executable";
  }
  const std::optional<ImageHeader> own = ownImageHeader();
  const unsigned char ownClass =
      own ? own->elfClass : (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
  if (image->elfClass != ownClass) {
    return image->elfClass == ELFCLASS64 ? "a 64-bit image" : "a 32-bit image";
  }
  if (own && image->byteOrder != own->byteOrder) return "another byte order";
  if (own && image->machine != own->machine) {
    return "built for machine " + std::to_string(image->machine);
  }
  return std::string();
}

}  // namespace quendix::platform
