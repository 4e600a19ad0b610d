# Digest, cipher, RSA, certificate and Base64 helpers and the block-cipher
# engine. Some cases cross-check against the openssl command-line program.
add_library(crypto_test_tools STATIC OpensslTool.cpp)
target_link_libraries(crypto_test_tools PUBLIC test_support)

zel_add_gtest(crypto_ossl_digest_tests OsslDigestTest.cpp)
target_link_libraries(crypto_ossl_digest_tests PRIVATE token_core crypto_test_tools)

zel_add_gtest(crypto_ossl_cipher_tests OsslCipherTest.cpp)
target_link_libraries(crypto_ossl_cipher_tests PRIVATE token_core crypto_test_tools)

zel_add_gtest(crypto_alg_engine_tests AlgEngineTest.cpp)
target_link_libraries(crypto_alg_engine_tests PRIVATE token_core crypto_test_tools)

zel_add_gtest(crypto_ossl_rsa_tests OsslRsaTest.cpp)
target_link_libraries(crypto_ossl_rsa_tests PRIVATE token_core crypto_test_tools)

zel_add_gtest(crypto_ossl_certificate_tests OsslCertificateTest.cpp)
target_link_libraries(crypto_ossl_certificate_tests PRIVATE token_core crypto_test_tools)

zel_add_gtest(crypto_ossl_base64_tests OsslBase64Test.cpp)
target_link_libraries(crypto_ossl_base64_tests PRIVATE token_core crypto_test_tools)

# Isolated: it loads the shared library from the application directory.
# Linked as well, as the deliverables link it, so dlclose does not unload it.
zel_add_isolated_test(crypto_ossl_library_tests OsslLibraryTest.cpp)
target_link_libraries(crypto_ossl_library_tests PRIVATE Q7Token_MPHVX ${CMAKE_DL_LIBS})

# SM3 on our own implementation and the chaining state of SM3 digest handles.
zel_add_gtest(crypto_ossl_sm3_state_tests OsslSm3StateTest.cpp)
target_link_libraries(crypto_ossl_sm3_state_tests PRIVATE token_core)
