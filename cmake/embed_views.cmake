# Turns the views under assets/ui/ into one C++ source: each view a raw
# string literal, with its `/* @include NAME */` lines replaced by the text of
# assets/ui/NAME (the parts every view shares). Run as
#   cmake -DSRC=<assets/ui> -DOUT=<file.cpp> -DVIEWS=a.html,b.html -P embed_views.cmake
string(REPLACE "," ";" VIEWS "${VIEWS}")
set(delimiter "uiview")
set(body "")
foreach(view IN LISTS VIEWS)
  file(READ "${SRC}/${view}" text)
  string(REGEX MATCHALL "/\\* @include [A-Za-z0-9_.-]+ \\*/" includes "${text}")
  list(REMOVE_DUPLICATES includes)
  foreach(marker IN LISTS includes)
    string(REGEX REPLACE "/\\* @include ([A-Za-z0-9_.-]+) \\*/" "\\1" part "${marker}")
    if(NOT EXISTS "${SRC}/${part}")
      message(FATAL_ERROR "${view} includes ${part}, which is not in ${SRC}")
    endif()
    file(READ "${SRC}/${part}" partText)
    string(REPLACE "${marker}" "${partText}" text "${text}")
  endforeach()
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${view} contains the literal's end marker )${delimiter}\"")
  endif()
  string(APPEND body "    {\"${view}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
set(content "// Generated from assets/ui/ by cmake/embed_views.cmake; do not edit.
#include \"ui/embedded.hpp\"

namespace velloran::ui {

const std::vector<EmbeddedFile>& embeddedViews() {
  static const std::vector<EmbeddedFile> files{
${body}  };
  return files;
}

}  // namespace velloran::ui
")
# Rewritten only when changed, so an unchanged view recompiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
