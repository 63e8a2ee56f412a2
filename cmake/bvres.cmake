# Building resource-only modules like bvres.dll with the mingw-w64 tools, from any build (native or cross).
#
# bv_res_tools()            finds windres and gcc of the Windows target (x86_64 on a native build)
# bv_res_generate_assets()  builds the host art and sound generator and runs it into BVRES_ASSET_DIR
# bv_add_resource_module(<target> <rc file> <output dir>)
#                           compiles <rc file> against the generated assets and links <output dir>/bvres.dll

# The tools: the cross toolchain's own in a Windows build, the x86_64 ones found on PATH otherwise.
function(bv_res_tools)
  if(DEFINED BV_MINGW_TRIPLE)
    set(triple ${BV_MINGW_TRIPLE})
  else()
    set(triple x86_64-w64-mingw32)
  endif()
  find_program(BVRES_WINDRES NAMES ${triple}-windres)
  find_program(BVRES_LINKER NAMES ${triple}-gcc ${triple}-gcc-posix)
  find_program(BVRES_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH)
  set(ok TRUE)
  if(NOT BVRES_WINDRES OR NOT BVRES_LINKER OR NOT BVRES_HOST_CXX)
    message(WARNING "bvres.dll is not built: ${triple}-windres, ${triple}-gcc or a host c++ is missing")
    set(ok FALSE)
  endif()
  set(BVRES_TOOLS_FOUND ${ok} PARENT_SCOPE)
endfunction()

# The generator is a host program even in a cross build, so it is compiled by hand with the host compiler.
function(bv_res_generate_assets)
  set(src ${PROJECT_SOURCE_DIR}/res)
  set(gen_sources ${src}/gen_assets.cpp ${src}/media.cpp ${src}/sound.cpp ${src}/canvas.cpp
                  ${src}/glyphs.cpp ${src}/text.cpp ${src}/ad_parts.cpp ${src}/ads.cpp
                  ${src}/icon_art.cpp)
  set(gen_headers ${src}/media.h ${src}/sound.h ${src}/canvas.h ${src}/glyphs.h ${src}/text.h ${src}/art.h
                  ${src}/ad_parts.h)
  set(gen_exe ${CMAKE_BINARY_DIR}/host/bvres_gen_assets)
  set(out ${CMAKE_BINARY_DIR}/res/assets)
  add_custom_command(
    OUTPUT ${gen_exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${BVRES_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Wshadow -Wformat=2 -Werror
            -o ${gen_exe} ${gen_sources}
    DEPENDS ${gen_sources} ${gen_headers}
    COMMENT "Building the host art and sound generator"
    VERBATIM)
  set(assets ${out}/app.ico ${out}/banner.bmp ${out}/adstrip.bmp
             ${out}/dial.wav ${out}/connect.wav ${out}/newmail.wav)
  add_custom_command(
    OUTPUT ${assets}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${gen_exe} ${out}
    DEPENDS ${gen_exe}
    COMMENT "Drawing the art and synthesising the sounds of bvres.dll"
    VERBATIM)
  add_custom_target(bvres_assets DEPENDS ${assets})
  set(BVRES_ASSET_DIR ${out} CACHE INTERNAL "Where the generated art and sounds of bvres.dll land")
  set(BVRES_ASSET_FILES ${assets} CACHE INTERNAL "The generated art and sound files of bvres.dll")
endfunction()

# One resource module: <rc file> compiled with the ids, the deployment header and the generated assets in
# reach, linked as a DLL without code or entry point, written as <output dir>/bvres.dll.
function(bv_add_resource_module target rc_file output_dir)
  get_filename_component(rc_abs ${rc_file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(rc_dir ${rc_abs} DIRECTORY)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir)
  set(object ${work}/bvres.res.o)
  set(dll ${output_dir}/bvres.dll)
  file(GLOB rc_siblings ${rc_dir}/*.rc)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND ${BVRES_WINDRES} -O coff -I ${rc_dir} -I ${PROJECT_SOURCE_DIR}/include
            -I ${CMAKE_BINARY_DIR}/generated -I ${BVRES_ASSET_DIR} -i ${rc_abs} -o ${object}
    DEPENDS ${rc_abs} ${rc_siblings} ${PROJECT_SOURCE_DIR}/include/bvres_ids.h
            ${CMAKE_BINARY_DIR}/generated/bv_deploy.h ${BVRES_ASSET_FILES}
    COMMENT "Compiling resources of ${target}"
    VERBATIM)
  # No code and no C runtime: AddressOfEntryPoint stays 0, which the loader accepts for a DLL.
  add_custom_command(
    OUTPUT ${dll}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${BVRES_LINKER} -shared -nostdlib -nostartfiles -Wl,-e,0 -Wl,--subsystem,windows -s
            -o ${dll} ${object}
    DEPENDS ${object}
    COMMENT "Linking resource module ${dll}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${dll})
  add_dependencies(${target} bvres_assets)
  set_target_properties(${target} PROPERTIES BVRES_FILE ${dll})
endfunction()
