# Turns the window page (an HTML file people edit as HTML) into a C++ source that holds its bytes.
# Run as a script: cmake -DVHOD=page.html -DVYHOD=page.cpp -P stranica.cmake
file(READ "${VHOD}" bayty HEX)
string(LENGTH "${bayty}" dlina)
math(EXPR dlina "${dlina} / 2")
# Sixteen bytes a line, each as 0xNN.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bayty "${bayty}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bayty "${bayty}")
file(WRITE "${VYHOD}.tmp"
  "// Made at build time from the window page's HTML file; edit that file, not this one.\n"
  "#include <cstddef>\n"
  "namespace talvo::okno {\n"
  "extern const unsigned char SHABLON_STRANICY[];\n"
  "extern const std::size_t DLINA_SHABLONA;\n"
  "const unsigned char SHABLON_STRANICY[] = {\n${bayty}0x00};\n"
  "const std::size_t DLINA_SHABLONA = ${dlina};\n"
  "}  // namespace talvo::okno\n")
file(COPY_FILE "${VYHOD}.tmp" "${VYHOD}" ONLY_IF_DIFFERENT)
file(REMOVE "${VYHOD}.tmp")
