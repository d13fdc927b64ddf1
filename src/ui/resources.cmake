# The fonts and the logo, built into the library: an assembler file with one .incbin per file
# (fast to build, unlike a C array of a megabyte and a half).
find_file(QX_FONT_INTER_REGULAR Inter-Regular.otf PATHS /usr/share/fonts/opentype/inter
          NO_DEFAULT_PATH REQUIRED)
find_file(QX_FONT_INTER_SEMIBOLD Inter-SemiBold.otf PATHS /usr/share/fonts/opentype/inter
          NO_DEFAULT_PATH REQUIRED)
find_file(QX_FONT_INTER_BOLD Inter-Bold.otf PATHS /usr/share/fonts/opentype/inter
          NO_DEFAULT_PATH REQUIRED)
find_file(QX_FONT_JETBRAINS_BOLD JetBrainsMono-Bold.ttf
          PATHS /usr/share/fonts/truetype/jetbrains-mono NO_DEFAULT_PATH REQUIRED)
find_file(QX_FONT_MATERIAL_ICONS MaterialIcons-Regular.ttf
          PATHS /usr/share/fonts/truetype/material-design-icons-iconfont NO_DEFAULT_PATH REQUIRED)
set(qx_resource_files
  interRegular ${QX_FONT_INTER_REGULAR}
  interSemiBold ${QX_FONT_INTER_SEMIBOLD}
  interBold ${QX_FONT_INTER_BOLD}
  jetBrainsMonoBold ${QX_FONT_JETBRAINS_BOLD}
  materialIcons ${QX_FONT_MATERIAL_ICONS}
  logoPng ${PROJECT_SOURCE_DIR}/src/resources/logo.png)
set(qx_asm "\t.section .rodata\n")
set(qx_inputs)
list(LENGTH qx_resource_files qx_count)
math(EXPR qx_last "${qx_count} - 1")
foreach(i RANGE 0 ${qx_last} 2)
  math(EXPR j "${i} + 1")
  list(GET qx_resource_files ${i} qx_name)
  list(GET qx_resource_files ${j} qx_file)
  list(APPEND qx_inputs ${qx_file})
  string(APPEND qx_asm "\t.balign 16\n\t.global qx_res_${qx_name}\nqx_res_${qx_name}:\n"
         "\t.incbin \"${qx_file}\"\n\t.global qx_res_${qx_name}_end\nqx_res_${qx_name}_end:\n"
         "\t.byte 0\n")
endforeach()
string(APPEND qx_asm "\t.section .note.GNU-stack,\"\",@progbits\n")
set(qx_asm_file ${CMAKE_CURRENT_BINARY_DIR}/EmbeddedResources.S)
file(CONFIGURE OUTPUT ${qx_asm_file} CONTENT "${qx_asm}" @ONLY)
# Compiled by the C driver as assembler (enable_language(ASM) is not allowed inside the
# library function that includes this fragment).
set_source_files_properties(${qx_asm_file} PROPERTIES LANGUAGE C OBJECT_DEPENDS "${qx_inputs}"
                            COMPILE_OPTIONS "-x;assembler-with-cpp")
list(APPEND QX_SOURCES EmbeddedResources.cpp ${qx_asm_file})
