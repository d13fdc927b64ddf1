# Tests of this area
