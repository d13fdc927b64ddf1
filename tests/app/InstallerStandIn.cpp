// A stand-in installer: a real executable image that says which copy of it ran. The test
// appends "\nQUENDIX-TEST-TAG:<file>\t<name>\n" to a copy of this program (bytes after the
// image change nothing the kernel loads); the copy writes "<name> <arguments...>\n" to <file>.
// It reads itself through /proc/self/exe, which names the image even when it was started from
// a memory file. Exits 3 when it carries no tag.
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(self), {});
  const std::string key = "\nQUENDIX-TEST-TAG:";
  const size_t at = bytes.rfind(key);
  if (at == std::string::npos) return 3;
  const size_t tab = bytes.find('\t', at);
  const size_t end = bytes.find('\n', at + key.size());
  if (tab == std::string::npos || end == std::string::npos || tab > end) return 3;
  std::string line = bytes.substr(tab + 1, end - tab - 1);
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  std::ofstream(bytes.substr(at + key.size(), tab - at - key.size())) << line << "\n";
  return 0;
}
