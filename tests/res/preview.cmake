# Turns the generated art (and any dialog pictures the module test left) into PNG files under the
# artifacts folder, for a person to look at, and checks each picture's size on the way.
# -DCONVERT=<convert> -DASSETS=<asset folder> -DOUT=<artifacts folder>
file(MAKE_DIRECTORY ${OUT})

# to_png(<png> <expected WxH or "">  <convert input and options...>)
function(to_png target expect)
  execute_process(COMMAND ${CONVERT} ${ARGN} ${target} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "convert ${ARGN} failed: ${err}")
  endif()
  execute_process(COMMAND ${CONVERT} ${target} -format "%wx%h" info: OUTPUT_VARIABLE size RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR (expect AND NOT size STREQUAL expect))
    message(FATAL_ERROR "${target} is '${size}', expected '${expect}'")
  endif()
  message(STATUS "${target} (${size})")
endfunction()

to_png(${OUT}/adstrip.png 468x480 ${ASSETS}/adstrip.bmp)
to_png(${OUT}/adstrip_2x.png 936x960 ${ASSETS}/adstrip.bmp -scale 200%)
to_png(${OUT}/banner.png 468x60 ${ASSETS}/banner.bmp)
to_png(${OUT}/icon32.png 32x32 ${ASSETS}/app.ico[0])
to_png(${OUT}/icon16.png 16x16 ${ASSETS}/app.ico[1])
file(GLOB dialog_pictures ${OUT}/dialog_*.bmp)
foreach(picture ${dialog_pictures})
  string(REGEX REPLACE "\\.bmp$" ".png" png ${picture})
  to_png(${png} "" ${picture})
endforeach()
