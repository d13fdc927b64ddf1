// A stand-in for the elevation helper: marks every descriptor above 2 close-on-exec, as the
// real helper does before it starts the program, then execs its arguments in this process.
// Exits 127 when the program cannot be started.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  std::vector<int> open;
  if (DIR* folder = opendir("/proc/self/fd")) {
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) open.push_back(fd);
    }
    closedir(folder);
  }
  for (int fd : open) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  execv(argv[1], argv + 1);
  return 127;
}
