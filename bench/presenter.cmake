# The OpenGL presenter on Mesa's software rasteriser, beside a plain copy of the planes.
list(APPEND QX_BENCH_SOURCES presenter/PresenterBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_platform)
