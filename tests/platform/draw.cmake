quendix_add_test(DrawTest LABEL platform SOURCES platform/DrawTest.cpp LIBS quendix_platform)
