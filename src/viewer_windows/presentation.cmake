# The main display's presentation in the viewer window and its present bookkeeping.
list(APPEND QX_SOURCES PrimaryPresentation.cpp)
