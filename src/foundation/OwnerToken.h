#pragma once

#include <string>

// The secret that ties this device's room code to it on the signaling server: 64 lower-case
// hex digits in "owner_token.bin" (mode 0600) beside the device identity. The server keeps only
// a hash of it. Never logged or shown.
namespace quendix {

// Reads the token, making it on first use (32 random bytes as hex, written atomically). Two
// processes starting at once agree on one token. A file that holds no token is set aside as
// "owner_token.bin.bad" and replaced. When the identity folder cannot be written the token lives
// in the per-user data folder; empty when no strong random source answered or nothing can be
// written (a token stored nowhere would tie the code to this run only). Blocks on disk I/O.
std::string loadOrCreateOwnerToken();

// The same in a given folder (tests).
std::string loadOrCreateOwnerTokenIn(const std::string& dir);

}  // namespace quendix
