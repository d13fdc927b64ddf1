# Rate-control configuration shared by the host governor and the viewer.
list(APPEND QX_SOURCES CongCtrlConfig.cpp)
