#pragma once

#include <string>

// The stable random name of this computer for diagnostic reports: 64 lower-case hex digits in
// "device_identity.bin" (exactly 64 bytes, no newline) in the machine's data folder, the same
// for every user. Nothing is cached; nothing is logged.
namespace quendix {

// "QuendixViewer" in the machine's program-data folder.
std::string deviceIdentityDir();

// Reads the identity, making it on first use: taken over once from an older per-user file, or
// 32 random bytes as hex. Two processes starting at once agree on one identity. When the
// machine folder cannot be written the identity lives in the per-user data folder instead;
// when nothing can be written it is a fresh identity stored nowhere. Blocks on disk I/O.
std::string loadOrCreateDeviceId();

}  // namespace quendix
