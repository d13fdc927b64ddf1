# Tests of this area: quendix_add_test(<Name> LABEL <folder> SOURCES ... LIBS ...)
