# Writes OUT: a C++ file defining FUNC (a qualified name declared in HEADER) that returns the
# bytes of the file IN as a std::span<const std::uint8_t>. Run at build time when IN changes.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}.tmp" "// Generated at build time from ${name}.\n#include \"${HEADER}\"\n\nnamespace {\nconst std::uint8_t kBytes[] = {\n    ${bytes}};\n}  // namespace\n\nstd::span<const std::uint8_t> ${FUNC}() { return kBytes; }\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
