# Sources of this area: list(APPEND QX_SOURCES ...)
