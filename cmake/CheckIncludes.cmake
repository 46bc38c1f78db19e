# cmake -DSOURCE_DIR=<root> -P CheckIncludes.cmake
# Headers reserved for one folder: Qt headers only in velkora_app (and not in
# its state library, velkora_app/src/state, which is tested headless),
# libcurl's only in velkora_net. Fails naming every file that includes one
# elsewhere.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.c")
set(problems "")
foreach(file IN LISTS sources)
  if(file MATCHES "^(build|out)/")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<(Q[A-Za-z]+|Qt[A-Za-z]+/[A-Za-z]+|curl/[a-z]+\\.h)>")
  foreach(line IN LISTS lines)
    if(line MATCHES "<curl/" AND NOT file MATCHES "^velkora_net/")
      list(APPEND problems "${file}: ${line} (only velkora_net may include libcurl)")
    elseif(line MATCHES "<Q" AND NOT file MATCHES "^velkora_app/")
      list(APPEND problems "${file}: ${line} (only velkora_app may include Qt)")
    elseif(line MATCHES "<Q" AND file MATCHES "^velkora_app/src/state/")
      list(APPEND problems "${file}: ${line} (the application's state includes no Qt)")
    endif()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Reserved headers included outside their folder:\n  ${text}")
endif()
