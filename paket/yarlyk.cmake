# Writes the menu entry of the installed client from the language files: the kind of program
# (GenericName, key menyu_vid) and what it does (Comment, key menyu_opisanie) in every language, English
# where the desktop's language has none.
#   cmake -DYAZYKI=<folder of the language files> -DVYHOD=<talvo-desktop.desktop> -P yarlyk.cmake
file(GLOB fayly "${YAZYKI}/*.json")
list(SORT fayly)

# A value as the desktop entry format wants it: backslash, line feed and tab escaped.
function(znachenie kod klyuch vyhod)
  file(READ "${YAZYKI}/${kod}.json" tekst)
  string(JSON s ERROR_VARIABLE oshibka GET "${tekst}" "${klyuch}")
  if(oshibka OR s STREQUAL "")
    message(FATAL_ERROR "${kod}.json: no text for ${klyuch}")
  endif()
  string(REPLACE "\\" "\\\\" s "${s}")
  string(REPLACE "\n" "\\n" s "${s}")
  string(REPLACE "\t" "\\t" s "${s}")
  set(${vyhod} "${s}" PARENT_SCOPE)
endfunction()

znachenie(en menyu_vid vid)
znachenie(en menyu_opisanie opisanie)
set(vidy "GenericName=${vid}\n")
set(opisaniya "Comment=${opisanie}\n")
foreach(f ${fayly})
  get_filename_component(kod "${f}" NAME_WE)
  znachenie(${kod} menyu_vid vid)
  znachenie(${kod} menyu_opisanie opisanie)
  string(APPEND vidy "GenericName[${kod}]=${vid}\n")
  string(APPEND opisaniya "Comment[${kod}]=${opisanie}\n")
endforeach()

file(WRITE "${VYHOD}.tmp"
  "[Desktop Entry]\n"
  "Type=Application\n"
  "Name=Talvo\n"
  "${vidy}"
  "${opisaniya}"
  "Exec=talvo-desktop app\n"
  "TryExec=talvo-desktop\n"
  "Icon=talvo-desktop\n"
  "Terminal=false\n"
  "StartupNotify=false\n"
  "Categories=Utility;Accessibility;\n"
  "Keywords=dictation;speech;voice;\n")
file(RENAME "${VYHOD}.tmp" "${VYHOD}")
