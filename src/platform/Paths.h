#pragma once

#include <string>

// The folders the program keeps its files in. Tests isolate themselves by pointing HOME and
// the XDG variables at a temporary folder; every function reads them at each call.
namespace quendix::platform {

// The folder of the running executable (from /proc/self/exe), without a final "/"; "." when
// it cannot be read.
std::string exeDirectory();

// $XDG_CONFIG_HOME, else $HOME/.config: the user's application-data folder.
std::string userConfigDirectory();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::string userDataDirectory();
// $XDG_STATE_HOME, else $HOME/.local/state.
std::string userStateDirectory();
// The machine's program-data folder: "/var/lib" when this process may write there (or
// $QUENDIX_MACHINE_DATA_DIR when set, for tests), else userDataDirectory().
std::string machineDataDirectory();

// A private 0700 folder for temporary files, created on first use ($TMPDIR or /tmp).
std::string privateTempDirectory();

// True when `path` is a folder this process may create files in.
bool isWritableDirectory(const std::string& path);
// Creates `path` and any missing parents with `mode`; true when it exists afterwards.
bool makeDirectories(const std::string& path, unsigned mode = 0700);

// Joins two path pieces with one "/".
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace quendix::platform
