# SM2/SM3/SM4, PKCS#7 SignedData and the bank's transaction-data messages.
# The SM2 and PKCS#7 tests use the openssl program as the independent side.
find_program(OPENSSL_PROGRAM openssl REQUIRED)

zel_add_gtest(gm_message_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/KeslMessageTest.cpp)
target_link_libraries(gm_message_tests PRIVATE token_core)

# Isolated: P11_TOKEN_SignPKCS7 writes the token trace log under /tmp, and
# Ossl_PKCS7_Verify reads its CA bundle from the application directory.
zel_add_isolated_test(gm_crypto_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/GmTestTools.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Sm3Sm4Test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Sm2Test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Pkcs7Test.cpp)
target_link_libraries(gm_crypto_tests PRIVATE token_core)
add_dependencies(gm_crypto_tests run-isolated)
target_compile_definitions(gm_crypto_tests PRIVATE OPENSSL_PROGRAM="${OPENSSL_PROGRAM}")
