# The session menu: model building, commands, rebuild coalescing, the strip and its popups.
list(APPEND QX_SOURCES
  SessionMenu.cpp
  MenuCommands.cpp
  MenuControllerAdapter.cpp
  MenuRebuild.cpp
  SessionMenuView.cpp
)
