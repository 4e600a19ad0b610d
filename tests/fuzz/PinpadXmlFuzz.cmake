# Fuzz target of the PIN pad library's XML document model, built the same way
# as the other fuzz targets (clang, libFuzzer, address and undefined
# sanitizers, a bounded CTest run), from the model's plain C++ sources.
set(PINPAD_XML_SOURCES
  ${CMAKE_SOURCE_DIR}/pinpad/xml/XmlModel.cpp
  ${CMAKE_SOURCE_DIR}/pinpad/xml/XmlExports.cpp)
if(CLANGXX)
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/pinpad_xml_fuzz)
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${CLANGXX} -std=c++17 -g -O1 -Wall -Wextra
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/pinpad/xml -I${CMAKE_SOURCE_DIR}/foundation
            ${CMAKE_CURRENT_SOURCE_DIR}/XmlModelFuzz.cpp ${PINPAD_XML_SOURCES}
            -o ${binary}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/XmlModelFuzz.cpp ${PINPAD_XML_SOURCES}
            ${CMAKE_SOURCE_DIR}/pinpad/xml/XmlModel.h ${CMAKE_SOURCE_DIR}/pinpad/xml/XmlExports.h
    COMMENT "Building fuzz target pinpad_xml_fuzz with clang"
    VERBATIM)
  add_custom_target(pinpad_xml_fuzz_build ALL DEPENDS ${binary})
  add_test(NAME pinpad_xml_fuzz
           COMMAND ${binary} -runs=${FUZZ_RUNS} -max_total_time=30 -seed=1
                   -dict=${CMAKE_CURRENT_SOURCE_DIR}/xml.dict
                   -seed_inputs=${CMAKE_CURRENT_SOURCE_DIR}/seeds/xml/document,${CMAKE_CURRENT_SOURCE_DIR}/seeds/xml/element)
  set_tests_properties(pinpad_xml_fuzz PROPERTIES TIMEOUT 120 LABELS fuzz)
else()
  add_test(NAME pinpad_xml_fuzz
           COMMAND sh -c "echo 'clang++ not found: fuzz target pinpad_xml_fuzz not built (apt-get install clang)'; exit 77")
  set_tests_properties(pinpad_xml_fuzz PROPERTIES SKIP_RETURN_CODE 77 LABELS fuzz)
endif()
