# Makes the one file of the status page: page.html with page.css, history.css and
# page.js put in place of their markers (history.js inside page.js, so it shares
# its helpers), so the page needs no other request.
#   cmake -DSOURCE_DIR=... -DOUTPUT=.../index.html -P inline.cmake
file(READ ${SOURCE_DIR}/page.html html)
foreach(part page.css history.css page.js history.js)
  set(marker "/* ${part} */\n")
  string(FIND "${html}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the page has no ${marker}")
  endif()
  file(READ ${SOURCE_DIR}/${part} content)
  string(REPLACE "${marker}" "${content}" html "${html}")
endforeach()
file(WRITE ${OUTPUT} "${html}")
