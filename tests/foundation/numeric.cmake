# The shared numeric, hex, JSON-integer and environment-flag helpers (header only).
quendix_add_test(NumericTest LABEL foundation SOURCES foundation/NumericTest.cpp
                 LIBS quendix_foundation)
