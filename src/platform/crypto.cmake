# Files written atomically (and whole: FdWrite), the per-user secret protector, random bytes, SHA-256, base64.
list(APPEND QX_SOURCES AtomicFile.cpp FdWrite.cpp Base64.cpp SecureRandom.cpp Sha256.cpp
     UserSecretProtectorAesGcm.cpp)
list(APPEND QX_PRIVATE_LIBS OpenSSL::Crypto)
# Streamed SHA-256 and Ed25519 checks of update offers.
list(APPEND QX_SOURCES
  Sha256Stream.cpp
)
# HMAC-SHA256: the host's UDP hello proves it knows the session's secret.
list(APPEND QX_SOURCES HmacSha256.cpp)
