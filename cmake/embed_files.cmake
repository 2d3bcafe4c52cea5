# Writes a C++ source that holds every file matching PATTERN under DIR as a raw string,
# sorted by file name: `const std::vector<TYPE>& FUNCTION()` in NAMESPACE, declared in
# HEADER, where TYPE is an aggregate of (file name, content) string views.
file(GLOB files "${DIR}/${PATTERN}")
list(SORT files)
set(body "// Generated at build time from ${DIR}.\n#include <string_view>\n#include <vector>\n#include \"${HEADER}\"\nnamespace ${NAMESPACE} {\nconst std::vector<${TYPE}>& ${FUNCTION}() {\n  static const std::vector<${TYPE}> all = {\n")
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" content)
  string(APPEND body "    {\"${name}\", R\"qnembed(${content})qnembed\"},\n")
endforeach()
string(APPEND body "  };\n  return all;\n}\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
