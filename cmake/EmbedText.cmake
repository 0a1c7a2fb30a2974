# Writes OUTPUT: a C++ source defining `std::string_view NAME` in namespace NAMESPACE with
# the bytes of INPUT, rewritten only when they changed.
file(READ ${INPUT} text)
set(content "// Generated from ${INPUT}.\n#include <string_view>\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"embedded(${text})embedded\";\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} existing)
endif()
if(NOT "${existing}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
