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
  set_property(GLOBAL APPEND PROPERTY QUENDIX_FOLDER_LIBRARIES ${target})
endfunction()

# quendix_hand_on_private_links()
# Called once every library is defined. A shared library does not hand its private links on as a
# static one does, so a test that calls into a folder its library reaches privately would not
# link: each shared folder library hands its private links on link-only, as a static one would.
function(quendix_hand_on_private_links)
  if(NOT QUENDIX_LIBRARY_TYPE STREQUAL "SHARED")
    return()
  endif()
  get_property(targets GLOBAL PROPERTY QUENDIX_FOLDER_LIBRARIES)
  foreach(target ${targets} quendix_service_core quendix_signal_core)
    get_target_property(linked ${target} LINK_LIBRARIES)
    get_target_property(handed ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT handed)
      set(handed)
    endif()
    foreach(lib ${linked})
      if(NOT lib IN_LIST handed)
        set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:${lib}>")
      endif()
    endforeach()
  endforeach()
endfunction()
