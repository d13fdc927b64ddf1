# Locking the user's graphical session through logind.
list(APPEND QX_SOURCES
  SessionLockLogind.cpp)
