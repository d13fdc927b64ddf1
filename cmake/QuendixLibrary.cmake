# quendix_library(<target> <fragment>...)
# A subsystem folder is one library whose sources come from small fragments, one per
# area, so that the areas of a folder can grow side by side. A fragment appends to
# QX_SOURCES, QX_PUBLIC_LIBS and QX_PRIVATE_LIBS.
# A link is public only when the folder's headers include that library's headers; everything
# else is private (a static library still hands private links on to the final link, so the
# difference is whose compile the usage requirements reach). All folders share the src/ include
# root, so which folder may include which is checked by scripts/check-includes.
function(quendix_library target)
  set(QX_SOURCES)
  set(QX_PUBLIC_LIBS)
  set(QX_PRIVATE_LIBS)
  foreach(fragment ${ARGN})
    include(${CMAKE_CURRENT_SOURCE_DIR}/${fragment}.cmake)
  endforeach()
  if(NOT QX_SOURCES)
    # A folder whose areas hold only headers so far still links as a library.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${empty} "namespace {}\n")
    set(QX_SOURCES ${empty})
  endif()
  add_library(${target} ${QUENDIX_LIBRARY_TYPE} ${QX_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # Threads stays public: the folders' headers hold std::thread and std::jthread members.
  target_link_libraries(${target} PUBLIC ${QX_PUBLIC_LIBS} Threads::Threads PRIVATE ${QX_PRIVATE_LIBS})
endfunction()
