# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P EmbedFile.cmake
# Writes a C++ source that defines `std::span<const unsigned char> tulvik::resources::<SYMBOL>()`.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
"#include <span>\n"
"namespace tulvik::resources {\n"
"namespace { const unsigned char kData[] = {${bytes}}; }\n"
"std::span<const unsigned char> ${SYMBOL}() { return {kData, sizeof(kData)}; }\n"
"}\n")
