# Writes the page as a NUL-terminated byte array: -DIN=<html> -DOUT=<cpp>.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from console.html.\nextern const unsigned char tavrin_console_page[];\nconst unsigned char tavrin_console_page[] = {${bytes}0x00};\n")
