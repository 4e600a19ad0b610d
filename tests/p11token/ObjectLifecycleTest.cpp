// The life of token objects across processes and a restart of the device
// service: key pairs generated and their key, certificate and identifier
// objects written with their token handles; after the restart a fresh
// process finds them under the same handles with the key values, identifier
// suffixes, certificate label and container-name objects repaired, signs
// with the private keys (checked with the openssl command line) and deletes
// them, after which another process no longer sees them.
#include "P11TestSupport.h"

#include "DeviceServiceProcess.h"
#include "HexBytes.h"
#include "KavixToken.h"
#include "P11VendorDefs.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace p11test;
using test::DeviceServiceProcess;

namespace {

const std::string kUserPin = "60913520";

// Runs the helper in a new process and returns its exit status and output.
int RunHelper(const std::vector<std::string>& args, std::string* output = nullptr)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv{const_cast<char*>(LIFECYCLE_HELPER)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(LIFECYCLE_HELPER, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0)
        text.append(chunk, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string HexNumber(unsigned long value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%lx", value);
    return text;
}

// The helper's object list: handle -> field -> value.
using ObjectList = std::map<CK_OBJECT_HANDLE, std::map<std::string, Bytes>>;

ObjectList ParseList(const std::string& text)
{
    ObjectList objects;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, ';');
        const CK_OBJECT_HANDLE handle = std::strtoul(field.c_str() + 7, nullptr, 16); // "object "
        while (std::getline(fields, field, ';')) {
            const size_t eq = field.find('=');
            objects[handle][field.substr(1, eq - 1)] = test::HexBytes(field.substr(eq + 1));
        }
    }
    return objects;
}

CK_ULONG ClassOf(const std::map<std::string, Bytes>& object)
{
    CK_ULONG value = 0xFF;
    const Bytes& bytes = object.at("class");
    if (bytes.size() == sizeof(value))
        std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

// A DER certificate (self-signed by a host key; only its fields matter here).
Bytes Certificate()
{
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4711);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Token Holder"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

struct ObjectLifecycle : ::testing::Test {
    DeviceServiceProcess service;
    test::TempDir dir;
    uint32_t slot = 0;

    void SetUp() override
    {
        slot = service.Provision();
        ASSERT_EQ(P11_TOKEN_ContextInit(), 0u);
        Bytes pin = Text(kUserPin);
        ASSERT_EQ(P11_TOKEN_Login(slot, 2, pin.data(), pin.size()), 0u);
    }

    CK_BYTE Generate(unsigned bits, Bytes& publicValue) { return GenerateKeyPair(slot, bits, publicValue); }

    // Creates the object in the cache and writes it to the token.
    CK_OBJECT_HANDLE Write(const Template& t)
    {
        std::vector<CK_ATTRIBUTE> attributes = t.Get();
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(P11_TOKEN_CreateObjcet(slot, 1, attributes.data(), attributes.size(), &handle), 0u);
        EXPECT_NE(handle & 0x80000000u, 0u);
        EXPECT_EQ(P11_TOKEN_WriteTokenObjectAndSetIndex(slot, &handle), 0u);
        EXPECT_EQ(handle >> 16, slot);
        return handle;
    }

    Template Key(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE type, CK_BYTE keyNumber, const std::string& container,
                 const std::string& id) const
    {
        Template t;
        t.ULong(CKA_CLASS, objectClass).ULong(CKA_KEY_TYPE, type).Byte(CKA_TOKEN, 1);
        t.Byte(CKA_PRIVATE, objectClass == CKO_PRIVATE_KEY ? 1 : 0);
        t.Byte(CKA_VENDOR_KEY_NUMBER, keyNumber).Byte(CKA_VENDOR_KEY_USAGE, 2);
        t.Raw(CKA_VENDOR_CONTAINER_NAME, Text(container)).Raw(CKA_ID, Text(id));
        return t;
    }

    std::string Suffixed(const std::string& id, CK_BYTE keyNumber) const
    {
        char suffix[16];
        std::snprintf(suffix, sizeof(suffix), "#%02d#%02d", keyNumber, int(slot));
        return id + suffix;
    }

    // Signs the message file in the helper and checks it with openssl dgst.
    bool SignedInHelperVerifies(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& input,
                                const Bytes& message, const std::string& pem, const std::string& options) const
    {
        WriteFile(dir.File("in"), input);
        WriteFile(dir.File("msg"), message);
        if (RunHelper({"sign", HexNumber(slot), HexNumber(key), HexNumber(mechanism), dir.File("in"),
                       dir.File("sig")}) != 0)
            return false;
        const std::string command = "openssl dgst " + options + " -verify " + pem + " -signature " +
                                    dir.File("sig") + " " + dir.File("msg") + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
};

TEST_F(ObjectLifecycle, ObjectsSurviveARestartAndServeAFreshProcess)
{
    Bytes modulus, xy;
    const CK_BYTE rsa = Generate(2048, modulus);
    const CK_BYTE sm2 = Generate(256, xy);
    ASSERT_EQ(modulus.size(), 256u);
    ASSERT_EQ(xy.size(), 64u);
    Bytes point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());

    const CK_OBJECT_HANDLE rsaPrivate = Write(Key(CKO_PRIVATE_KEY, CKK_RSA, rsa, "rsa-box", "abc").Raw(CKA_MODULUS, modulus));
    const CK_OBJECT_HANDLE rsaPublic = Write(Key(CKO_PUBLIC_KEY, CKK_RSA, rsa, "rsa-box", "abc").Raw(CKA_MODULUS, modulus));
    const CK_OBJECT_HANDLE sm2Private = Write(Key(CKO_PRIVATE_KEY, CKK_EC, sm2, "sm2-box", "sm").Raw(CKA_EC_POINT, point));
    const CK_OBJECT_HANDLE sm2Public = Write(Key(CKO_PUBLIC_KEY, CKK_EC, sm2, "sm2-box", "sm").Raw(CKA_EC_POINT, point));
    const Bytes der = Certificate();
    Template cert;
    cert.ULong(CKA_CLASS, CKO_CERTIFICATE).Byte(CKA_TOKEN, 1).Raw(CKA_VALUE, der).Raw(CKA_LABEL, Bytes{'c', 'e', 'r', 't', 0});
    cert.Byte(CKA_VENDOR_KEY_NUMBER, rsa).Raw(CKA_VENDOR_CONTAINER_NAME, Text("rsa-box")).Raw(CKA_ID, Text("abc"));
    const CK_OBJECT_HANDLE certificate = Write(cert);

    service.Restart();

    // A fresh process sees every object under the handle it was written with.
    std::string text;
    ASSERT_EQ(RunHelper({"list", HexNumber(slot)}, &text), 0);
    const ObjectList objects = ParseList(text);
    for (CK_OBJECT_HANDLE handle : {rsaPrivate, rsaPublic, sm2Private, sm2Public, certificate})
        ASSERT_EQ(objects.count(handle), 1u) << std::hex << handle << "\n" << text;

    // Key values come back from the key pairs on the token.
    EXPECT_EQ(objects.at(rsaPrivate).at("modulus"), modulus);
    EXPECT_EQ(objects.at(rsaPublic).at("modulus"), modulus);
    EXPECT_EQ(objects.at(sm2Private).at("point"), point);
    EXPECT_EQ(objects.at(sm2Public).at("point"), point);
    // Identifiers carry the key number and slot; the certificate its container's name.
    EXPECT_EQ(objects.at(rsaPrivate).at("id"), Text(Suffixed("abc", rsa)));
    EXPECT_EQ(objects.at(sm2Public).at("id"), Text(Suffixed("sm", sm2)));
    EXPECT_EQ(objects.at(certificate).at("id"), Text(Suffixed("abc", rsa)));
    EXPECT_EQ(objects.at(certificate).at("label"), Text("rsa-box"));
    EXPECT_EQ(objects.at(certificate).at("value"), der);
    EXPECT_FALSE(objects.at(certificate).at("subject").empty()) << "derived again from the certificate";
    // One container-name object per container.
    std::multiset<std::string> containers;
    for (const auto& [handle, fields] : objects)
        if (ClassOf(fields) == CKO_DATA && fields.at("value") == Bytes(std::begin(Kavix::kContainerNamesValue),
                                                                        std::end(Kavix::kContainerNamesValue)))
            containers.insert(std::string(fields.at("container").begin(), fields.at("container").end()));
    EXPECT_EQ(containers, (std::multiset<std::string>{"rsa-box", "sm2-box"}));

    // The private keys sign in that process; openssl verifies.
    const Bytes message = Message(600);
    {
        const std::string pem = RsaPublicPem(modulus, dir.File("rsa.pem"));
        EXPECT_TRUE(SignedInHelperVerifies(rsaPrivate, CKM_SHA256_RSA_PKCS, Digest(EVP_sha256(), message), message,
                                           pem, "-sha256"));
    }
    {
        const std::string pem = Sm2PublicPem(point, dir.File("sm2.pem"));
        EXPECT_TRUE(SignedInHelperVerifies(sm2Private, 0x80000002UL, message, message, pem,
                                           "-sm3 -sigopt distid:1234567812345678"));
    }

    // Deleted in one process, gone for the next.
    ASSERT_EQ(RunHelper({"delete", HexNumber(slot), HexNumber(certificate), HexNumber(rsaPublic),
                         HexNumber(rsaPrivate), HexNumber(sm2Public), HexNumber(sm2Private)}),
              0);
    ASSERT_EQ(RunHelper({"list", HexNumber(slot)}, &text), 0);
    const ObjectList after = ParseList(text);
    for (CK_OBJECT_HANDLE handle : {rsaPrivate, rsaPublic, sm2Private, sm2Public, certificate})
        EXPECT_EQ(after.count(handle), 0u) << std::hex << handle;
    for (const auto& [handle, fields] : after)
        EXPECT_EQ(ClassOf(fields), CK_ULONG(CKO_DATA)) << "only session objects may be left, " << std::hex << handle;
}

} // namespace
