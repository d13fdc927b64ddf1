# The Connection Request dialog and its advertisements.
list(APPEND QX_SOURCES
  AdService.cpp
  ApprovalDialog.cpp
)
