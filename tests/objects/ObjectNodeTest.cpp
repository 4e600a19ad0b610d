// Object nodes in memory: the stored form each class is written in and read
// back from, certificates whose fields come back from their value, broken
// stored forms, class defaults, the value buffer's reuse and compaction,
// reading attributes (results, lengths, sensitive values), matching and the
// limits on values.
#include "KavixErrors.h"
#include "ObjectTestSupport.h"
#include "P11ObjectTemplates.h"
#include "P11VendorDefs.h"

#include <gtest/gtest.h>

using namespace Kavix;
using namespace objtest;

namespace {

Bytes Value(const NodePtr& node, CK_ULONG type)
{
    // The throwing form of `GetValue` is used, so an absent type ends the check with an exception
    // rather than an empty result.
    return ToBytes(node->GetValue(type, true));
}

TEST(ObjectNode, StoredFormsAreByteExact)
{
    struct Case {
        const char* name;
        Template object;
        const char* stored;
    };
    // Only values that differ from the class defaults are expected in the stored form, apart from
    // the key cases noted inline.
    Case cases[] = {
        {"data, defaults only", Template().ULong(CKA_CLASS, CKO_DATA), "00000000 04000000 00000000"},
        {"certificate, defaults only", Template().ULong(CKA_CLASS, CKO_CERTIFICATE), "00000000 04000000 01000000"},
        // The empty subject of a key is written although it is the default.
        {"public key, defaults only", Template().ULong(CKA_CLASS, CKO_PUBLIC_KEY),
         "00000000 04000000 02000000  01010000 00000000"},
        {"private key, defaults only", Template().ULong(CKA_CLASS, CKO_PRIVATE_KEY),
         "00000000 04000000 03000000  01010000 00000000"},
        {"secret key, defaults only", Template().ULong(CKA_CLASS, CKO_SECRET_KEY), "00000000 04000000 04000000"},
        // The modulus of a key with a key number is read back from its key pair.
        {"private key with a key number",
         Template()
             .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
             .Text(CKA_LABEL, "key")
             .Raw(CKA_MODULUS, {0xC1, 0x02, 0x03})
             .Raw(CKA_VENDOR_KEY_NUMBER, {1}),
         "00000000 04000000 03000000  01010000 00000000  03000000 03000000 6B6579  02000080 01000000 01"},
        // Integers in 4 bytes; a value that differs from the default is kept.
        {"public key with a modulus and no key number",
         Template()
             .ULong(CKA_CLASS, CKO_PUBLIC_KEY)
             .Bool(CKA_TOKEN, true)
             .ULong(CKA_MODULUS_BITS, 1024)
             .Raw(CKA_MODULUS, {0xC1, 0x02, 0x03}),
         "21010000 04000000 00040000  00000000 04000000 02000000  01000000 01000000 01  01010000 00000000  "
         "20010000 03000000 C10203"},
        {"secret key that differs from its defaults",
         Template()
             .ULong(CKA_CLASS, CKO_SECRET_KEY)
             .ULong(CKA_KEY_TYPE, CKK_AES)
             .Bool(CKA_SENSITIVE, true)
             .Bool(CKA_DERIVE, true), // the default: not written
         "00000000 04000000 04000000  00010000 04000000 1F000000  03010000 01000000 01"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NodePtr node = FromAttr(c.object);
        const Bytes stored = ToBytes(node->GetBytesFilter());
        // Both sides are turned into hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(test::HexText(stored), test::HexText(test::HexBytes(c.stored)));

        // Loading the stored form gives the same object and the same records
        // (in an order of the map's choosing).
        const NodePtr loaded = FromStored(stored, 3, 9);
        EXPECT_EQ(loaded->GetSlotID(), 3u);
        EXPECT_EQ(loaded->GetIndex(), 9u);
        EXPECT_EQ(loaded->GetSession(), 0u);
        EXPECT_EQ(SortedRecords(ToBytes(loaded->GetBytesFilter())), SortedRecords(stored));
        // Every case with a nonzero key number also has a modulus, which is not stored. Its loaded
        // node therefore has one attribute fewer.
        const bool keyPairModulus = node->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0) != 0;
        EXPECT_EQ(loaded->GetAttributeCount(), node->GetAttributeCount() - (keyPairModulus ? 1 : 0));
    }
}

TEST(ObjectNode, KeyWithKeyNumberLoadsWithoutModulus)
{
    Template key = Template()
                       .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
                       .Raw(CKA_MODULUS, Bytes(128, 0xC5))
                       .Raw(CKA_VENDOR_KEY_NUMBER, {2});
    const NodePtr loaded = FromStored(ToBytes(FromAttr(key)->GetBytesFilter()));
    // With the flag false, an absent type is reported as `CK_UNAVAILABLE_INFORMATION` instead of
    // throwing.
    EXPECT_EQ(loaded->GetValue(CKA_MODULUS, nullptr, 0, false), CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(loaded->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0), 2);
}

TEST(ObjectNode, StoredFormsOfOtherWritersLoad)
{
    // Records in another order, and a key type written in 2 bytes: an
    // integer shorter than 4 bytes reads as 0, 8 bytes long in memory.
    const Bytes stored = test::HexBytes("02000080 01000000 03"
                                        "00010000 02000000 1300"
                                        "03000000 02000000 4B31"
                                        "00000000 04000000 03000000");
    const NodePtr node = FromStored(stored);
    EXPECT_EQ(node->GetClass(), CKO_PRIVATE_KEY);
    EXPECT_EQ(node->GetValue_ULong(CKA_KEY_TYPE, 99), 0u);
    EXPECT_EQ(node->GetValue(CKA_KEY_TYPE, nullptr, 0, true), 8u);
    EXPECT_EQ(Value(node, CKA_LABEL), (Bytes{'K', '1'}));
    EXPECT_EQ(node->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0), 3);
    // `CKA_SIGN` is not among the stored records, so its value 1 can only come from the class
    // defaults applied on loading.
    EXPECT_EQ(node->GetValue_Byte(CKA_SIGN, 0), 1) << "defaults applied";
}

TEST(ObjectNode, CertificateFieldsComeBackFromItsValue)
{
    const TestCertificate cert = MakeCertificate();
    Template object = Template()
                          .ULong(CKA_CLASS, CKO_CERTIFICATE)
                          .Bool(CKA_TOKEN, true)
                          .Text(CKA_LABEL, "cert")
                          .Raw(CKA_ID, {0x01})
                          .Raw(CKA_VALUE, cert.der);
    // The serial number, issuer and subject are derived from the DER value when the node is
    // created; the template never gives them.
    const NodePtr node = FromAttr(object);
    EXPECT_EQ(Value(node, CKA_SERIAL_NUMBER), cert.serial);
    EXPECT_EQ(Value(node, CKA_ISSUER), cert.issuer);
    EXPECT_EQ(Value(node, CKA_SUBJECT), cert.subject);

    const Bytes stored = ToBytes(node->GetBytesFilter());
    std::vector<uint32_t> types = RecordTypes(stored);
    std::sort(types.begin(), types.end());
    // Only the five attributes the template gave are written; the derived fields and
    // default-valued attributes are left out.
    EXPECT_EQ(types, (std::vector<uint32_t>{CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_VALUE, CKA_ID}))
        << "no issuer, serial number or subject records";

    const NodePtr loaded = FromStored(stored);
    EXPECT_EQ(Value(loaded, CKA_SERIAL_NUMBER), cert.serial);
    EXPECT_EQ(Value(loaded, CKA_ISSUER), cert.issuer);
    EXPECT_EQ(Value(loaded, CKA_SUBJECT), cert.subject);
    EXPECT_EQ(Value(loaded, CKA_VALUE), cert.der);
}

TEST(ObjectNode, CertificateFieldsThatCannotBeDerivedAreKept)
{
    // A value that is not a certificate: the fields the creator gave are
    // stored, as nothing could give them back on loading.
    Template object = Template()
                          .ULong(CKA_CLASS, CKO_CERTIFICATE)
                          .Text(CKA_VALUE, "not a certificate")
                          .Text(CKA_SUBJECT, "subject bytes")
                          .Text(CKA_SERIAL_NUMBER, "");
    // The empty serial number given is kept as an empty value. The issuer was not given, yet
    // `Value` does not throw, so it is present and empty.
    const NodePtr loaded = FromStored(ToBytes(FromAttr(object)->GetBytesFilter()));
    EXPECT_EQ(Value(loaded, CKA_SUBJECT), Bytes({'s', 'u', 'b', 'j', 'e', 'c', 't', ' ', 'b', 'y', 't', 'e', 's'}));
    EXPECT_EQ(Value(loaded, CKA_SERIAL_NUMBER), Bytes());
    EXPECT_EQ(Value(loaded, CKA_ISSUER), Bytes());
}

TEST(ObjectNode, BrokenStoredFormsAreRefused)
{
    // A complete certificate class record, used as the valid head of the broken cases.
    const std::string cls = "00000000 04000000 01000000 ";
    struct Case {
        const char* name;
        std::string stored;
        int64_t code;
    };
    std::vector<Case> cases = {
        {"last record claims more than remains", cls + "03000000 05000000 6162", KAVIX_ERR_P11_DEVICE_MEMORY},
        {"no class", "03000000 01000000 61", KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID},
        {"hardware feature class", "00000000 04000000 05000000", KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID},
        {"empty", "", KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID},
    };
    const std::string trailing = "01 02 03 04 05 06 07";
    // `substr(0, 3 * n - 1)` takes n hex pairs without a trailing space. For example, n = 1 gives
    // "01" and n = 7 gives all 20 characters, so 1 to 7 leftover bytes follow the class record.
    // Each is refused.
    for (size_t n = 1; n <= 7; ++n)
        cases.push_back({"trailing bytes", cls + trailing.substr(0, 3 * n - 1), KAVIX_ERR_P11_DEVICE_MEMORY});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.stored);
        const Bytes bytes = test::HexBytes(c.stored);
        // Exactly sized, so that reading past the end shows.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() + 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        // Each case uses a fresh node, so no state from an earlier failed parse carries over.
        const NodePtr node = NewNode();
        EXPECT_EQ(CodeOf([&] { node->CreateFromTLV(1, 1, exact.get(), bytes.size()); }), c.code);
    }
}

TEST(ObjectNode, FailuresNameTheObjectModel)
{
    const NodePtr node = NewNode();
    try {
        // Two bytes are too short to hold a record, so parsing throws.
        const unsigned char broken[] = {0x00, 0x00};
        node->CreateFromTLV(1, 1, broken, sizeof(broken));
        FAIL() << "no exception";
    } catch (const CVYRException& e) {
        EXPECT_EQ(e.GetCode(), KAVIX_ERR_P11_DEVICE_MEMORY);
        // The exception names both the object model as its source and the error by its symbolic
        // name, besides the numeric code.
        EXPECT_STREQ(e.GetFile(), "P11Object");
        EXPECT_STREQ(e.GetName(), "KAVIX_ERR_P11_DEVICE_MEMORY");
    }
}

TEST(ObjectNode, DefaultsPerClass)
{
    struct Case {
        CK_ULONG objectClass;
        CK_ULONG count;
    };
    // The default template grows with each class: 8 attributes for data, up to 23 for secret keys.
    // A node built from the class alone holds exactly those.
    for (const Case& c : {Case{CKO_DATA, 8}, Case{CKO_CERTIFICATE, 12}, Case{CKO_PUBLIC_KEY, 16},
                          Case{CKO_PRIVATE_KEY, 20}, Case{CKO_SECRET_KEY, 23}}) {
        SCOPED_TRACE(c.objectClass);
        Template object = Template().ULong(CKA_CLASS, c.objectClass);
        // Slot 2 and session 0x55 are kept as given, and the index is 0 because nothing was
        // written.
        const NodePtr node = FromAttr(object, 2, 0x55);
        EXPECT_EQ(node->GetAttributeCount(), c.count);
        const P11ObjectTemplate defaults = GetP11DefaultTemplate(c.objectClass);
        ASSERT_EQ(defaults.ulCount, c.count);
        EXPECT_TRUE(node->Find(defaults.pAttributes, defaults.ulCount));
        EXPECT_EQ(node->GetSession(), 0x55u);
        EXPECT_EQ(node->GetIndex(), 0u);
    }
    // Class 5, the hardware feature class used elsewhere in these tests, has no default template
    // and gets a null attribute pointer.
    EXPECT_EQ(GetP11DefaultTemplate(5).pAttributes, nullptr);

    // The caller's values win over the defaults.
    Template object = Template().ULong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_SENSITIVE, false);
    const NodePtr node = FromAttr(object);
    EXPECT_EQ(node->IsToken(), 1);
    EXPECT_EQ(node->GetValue_Byte(CKA_SENSITIVE, 9), 0);
    EXPECT_EQ(node->IsPrivate(), 0);
    // The key type was not given, so it comes from the private key defaults as RSA.
    EXPECT_EQ(node->GetValue_ULong(CKA_KEY_TYPE, 99), CKK_RSA);
    // A node with no class reports 255.
    EXPECT_EQ(NewNode()->GetClass(), 255u) << "no class";

    for (Template bad : {Template().Text(CKA_LABEL, "no class"), Template().ULong(CKA_CLASS, CKO_HW_FEATURE)}) {
        const NodePtr orphan = NewNode();
        // Creation needs a class attribute, and the hardware feature class is refused just like a
        // missing one.
        EXPECT_EQ(CodeOf([&] { orphan->CreateFromAttr(1, 0, bad.Data(), bad.Count()); }),
                  KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID);
    }
}

TEST(ObjectNode, ReplacedValuesReuseAppendAndCompact)
{
    Template object = Template().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_LABEL, Bytes(20, 'L')).Raw(CKA_VALUE, Bytes(300, 'V'));
    const NodePtr node = FromAttr(object);
    const CK_ULONG start = node->GetValueBufferUsed();

    // A shorter value overwrites the old bytes in place, so the buffer's used size does not move.
    node->SetValue(CKA_LABEL, Bytes(5, 'S').data(), 5, true);
    EXPECT_EQ(node->GetValueBufferUsed(), start) << "5 bytes fit over the old 20";
    EXPECT_EQ(Value(node, CKA_LABEL), Bytes(5, 'S'));

    // A longer value cannot fit in place and is appended, growing the buffer by exactly its
    // length.
    node->SetValue(CKA_LABEL, Bytes(30, 'T').data(), 30, true);
    EXPECT_EQ(node->GetValueBufferUsed(), start + 30) << "30 bytes are appended";
    EXPECT_EQ(Value(node, CKA_LABEL), Bytes(30, 'T'));

    // Ever longer labels leave their old bytes dead; compaction drops them,
    // and every other value stays intact through the moves.
    for (int length = 100; length <= 6000; length += 250) {
        const Bytes label(static_cast<size_t>(length), static_cast<uint8_t>(length));
        node->SetValue(CKA_LABEL, label.data(), CK_ULONG(label.size()), true);
        ASSERT_EQ(Value(node, CKA_LABEL), label);
        ASSERT_EQ(Value(node, CKA_VALUE), Bytes(300, 'V'));
        ASSERT_EQ(node->GetClass(), CKO_DATA);
        // `GetSize` counts each value plus 16 bytes per attribute, so subtracting the 16s gives
        // the live value bytes. At most 1024 dead bytes may remain on top of that.
        const CK_ULONG live = node->GetSize() - 16 * node->GetAttributeCount();
        ASSERT_LE(node->GetValueBufferUsed(), live + 1024) << length;
    }

    // Without overwrite a present value stays; removed types are gone.
    node->SetValue(CKA_VALUE, Bytes(3, 'X').data(), 3, false);
    EXPECT_EQ(Value(node, CKA_VALUE), Bytes(300, 'V'));
    Template remove = Template().Raw(CKA_VALUE, {}).Raw(CKA_APPLICATION, {});
    // Removal goes by type only; the template's empty values carry no meaning here.
    node->RemoveAttribute(remove.Data(), remove.Count());
    EXPECT_EQ(node->GetValue(CKA_VALUE, nullptr, 0, false), CK_UNAVAILABLE_INFORMATION);
    // Once the type is gone, a set without overwrite does store the new value.
    node->SetValue(CKA_VALUE, Bytes(3, 'X').data(), 3, false);
    EXPECT_EQ(Value(node, CKA_VALUE), Bytes(3, 'X'));
}

TEST(ObjectNode, GetAttributeResults)
{
    Template object = Template().ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "twelve bytes").Text(CKA_VALUE, "v");
    const NodePtr node = FromAttr(object);
    unsigned char small[4], room[16];
    struct Entry {
        CK_ULONG type;
        unsigned char* buffer;
        CK_ULONG length;
        CK_ULONG expectedLength;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        CK_RV result;
    };
    // `CK_UNAVAILABLE_INFORMATION` marks entries whose type the node does not hold.
    const CK_ULONG none = CK_UNAVAILABLE_INFORMATION;
    // A too-small buffer still reports the length it would need (12 for the label), and later
    // entries are still served. An absent type gives `CKR_ATTRIBUTE_TYPE_INVALID` whichever of the
    // two comes first.
    const Case cases[] = {
        {"all present", {{CKA_LABEL, room, 16, 12}, {CKA_VALUE, small, 4, 1}}, CKR_OK},
        {"lengths only", {{CKA_LABEL, nullptr, 0, 12}, {CKA_CLASS, nullptr, 0, 8}}, CKR_OK},
        {"too small", {{CKA_LABEL, small, 4, 12}, {CKA_VALUE, room, 16, 1}}, CKR_BUFFER_TOO_SMALL},
        {"absent, then too small", {{CKA_MODULUS, room, 16, none}, {CKA_LABEL, small, 4, 12}},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"too small, then absent", {{CKA_LABEL, small, 4, 12}, {CKA_MODULUS, room, 16, none}},
         CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> query;
        for (const Entry& e : c.entries)
            query.push_back({e.type, e.buffer, e.length});
        EXPECT_EQ(node->GetAttribute(query.data(), CK_ULONG(query.size())), c.result);
        // Every entry's length is checked even when the call as a whole fails.
        for (size_t i = 0; i < query.size(); ++i)
            EXPECT_EQ(query[i].ulValueLen, c.entries[i].expectedLength) << i;
    }
    CK_ATTRIBUTE label{CKA_LABEL, room, sizeof(room)};
    ASSERT_EQ(node->GetAttribute(&label, 1), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(room), label.ulValueLen), "twelve bytes");
    // A null template with a nonzero count is refused with `CKR_ARGUMENTS_BAD`.
    EXPECT_EQ(node->GetAttribute(nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST(ObjectNode, SensitiveValuesAreNeverReturned)
{
    const Bytes secret(16, 0x5A);
    struct Case {
        const char* name;
        Template object;
        CK_ULONG type;
        bool sensitive;
    };
    // A key value is always sensitive, even when extractable. A private key component is returned
    // only when the key is both not sensitive and extractable. Data and certificate values are
    // never withheld.
    Case cases[] = {
        {"private key value", Template().ULong(CKA_CLASS, CKO_PRIVATE_KEY).Raw(CKA_VALUE, secret), CKA_VALUE, true},
        {"secret key value, even extractable",
         Template().ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_EXTRACTABLE, true).Raw(CKA_VALUE, secret), CKA_VALUE,
         true},
        {"private exponent of a default private key",
         Template().ULong(CKA_CLASS, CKO_PRIVATE_KEY).Raw(CKA_PRIVATE_EXPONENT, secret), CKA_PRIVATE_EXPONENT, true},
        {"prime of a sensitive, extractable key",
         Template().ULong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_EXTRACTABLE, true).Raw(CKA_PRIME_1, secret),
         CKA_PRIME_1, true},
        {"coefficient of a key that is not extractable",
         Template().ULong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_SENSITIVE, false).Raw(CKA_COEFFICIENT, secret),
         CKA_COEFFICIENT, true},
        {"exponent of a plain, extractable key",
         Template()
             .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
             .Bool(CKA_SENSITIVE, false)
             .Bool(CKA_EXTRACTABLE, true)
             .Raw(CKA_EXPONENT_2, secret),
         CKA_EXPONENT_2, false},
        {"data object value", Template().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_VALUE, secret), CKA_VALUE, false},
        {"certificate value", Template().ULong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_VALUE, secret), CKA_VALUE,
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NodePtr node = FromAttr(c.object);
        Bytes out(32, 0);
        CK_ATTRIBUTE query[] = {{c.type, out.data(), CK_ULONG(out.size())}, {CKA_CLASS, nullptr, 0}};
        const CK_RV result = node->GetAttribute(query, 2);
        if (c.sensitive) {
            EXPECT_EQ(result, CKR_ATTRIBUTE_SENSITIVE);
            // A withheld value reports its length as unavailable and leaves the caller's buffer
            // untouched.
            EXPECT_EQ(query[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
            EXPECT_EQ(out, Bytes(32, 0)) << "nothing copied";
        } else {
            EXPECT_EQ(result, CKR_OK);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), secret);
        }
        EXPECT_EQ(query[1].ulValueLen, 8u) << "the other entries are still served";
        // Sensitivity limits only `GetAttribute`; the internal `GetValue` still returns the bytes.
        EXPECT_EQ(Value(node, c.type), secret) << "the token core itself still reads it";
    }

    // An absent type is reported over a sensitive one.
    Template key = Template().ULong(CKA_CLASS, CKO_SECRET_KEY).Raw(CKA_VALUE, secret);
    const NodePtr node = FromAttr(key);
    CK_ATTRIBUTE query[] = {{CKA_VALUE, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    // With both a sensitive and an absent type in one query, the absent type decides the result.
    EXPECT_EQ(node->GetAttribute(query, 2), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(ObjectNode, Find)
{
    Template object = Template().ULong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_LABEL, "abc").Raw(CKA_ID, {1, 2});
    const NodePtr node = FromAttr(object);
    struct Case {
        const char* name;
        Template query;
        bool found;
    };
    // A match needs every queried type present, with the same length and the same bytes. An empty
    // query matches anything, and an empty value matches the certificate's empty default subject.
    Case cases[] = {
        {"empty template", Template(), true},
        {"class and label", Template().ULong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_LABEL, "abc"), true},
        {"empty default", Template().Raw(CKA_SUBJECT, {}), true},
        {"other class", Template().ULong(CKA_CLASS, CKO_DATA), false},
        {"prefix of the label", Template().Text(CKA_LABEL, "ab"), false},
        {"longer label", Template().Text(CKA_LABEL, "abcd"), false},
        {"same length, other bytes", Template().Raw(CKA_ID, {1, 3}), false},
        {"absent type", Template().ULong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_MODULUS, {1}), false},
    };
    for (Case& c : cases)
        EXPECT_EQ(node->Find(c.query.Data(), c.query.Count()), c.found) << c.name;
    // A null template with a nonzero count never matches.
    EXPECT_FALSE(node->Find(nullptr, 1));
}

TEST(ObjectNode, ValueReaders)
{
    Template object = Template().ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "label").Raw(CKA_APPLICATION, {});
    const NodePtr node = FromAttr(object);
    unsigned char out[8] = {};
    // Reading into a buffer returns the number of bytes copied; with a null buffer it returns just
    // the length.
    EXPECT_EQ(node->GetValue(CKA_LABEL, out, 5, true), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "label");
    EXPECT_EQ(node->GetValue(CKA_LABEL, nullptr, 0, true), 5u);
    // A buffer that is too small throws even with the flag false; the flag only decides whether an
    // absent type throws.
    EXPECT_EQ(CodeOf([&] { node->GetValue(CKA_LABEL, out, 4, false); }), KAVIX_ERR_P11_BUFFER_TOO_SMALL);
    EXPECT_EQ(CodeOf([&] { node->GetValue(CKA_MODULUS, out, 8, true); }), KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(node->GetValue(CKA_MODULUS, out, 8, false), CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(CodeOf([&] { node->GetValue(CKA_MODULUS, true); }), KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID);
    EXPECT_TRUE(node->GetValue(CKA_MODULUS, false).IsEmpty());

    ZEL::CBufferT<unsigned char> buffer(reinterpret_cast<const unsigned char*>("old"), 3);
    // The buffer form clears the buffer and returns false for an absent type. For a present but
    // empty value, it returns true and leaves the buffer empty.
    EXPECT_FALSE(node->GetValue(CKA_MODULUS, buffer));
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_TRUE(node->GetValue(CKA_APPLICATION, buffer));
    EXPECT_TRUE(buffer.IsEmpty());

    // Bytes and integers: defaults for absent or empty values, no read past
    // a value shorter than the type.
    EXPECT_EQ(node->GetValue_Byte(CKA_APPLICATION, 7), 7);
    EXPECT_EQ(node->GetValue_Byte(CKA_LABEL, 7), 'l');
    // The 5-byte label is shorter than the 8-byte integer, so the default 7 comes back instead of
    // a read past the value.
    EXPECT_EQ(node->GetValue_ULong(CKA_LABEL, 7), 7u);
    EXPECT_EQ(node->GetValue_ULong(CKA_CLASS, 7), CKO_DATA);
    node->SetValue(CKA_VALUE_LEN, Bytes{0x10, 0, 0, 0, 0, 0, 0, 0}.data(), 8, true);
    EXPECT_EQ(node->GetValue_ULong(CKA_VALUE_LEN, 7), 16u);

    // Size: every attribute's value and 16 bytes besides.
    EXPECT_EQ(node->GetSize(), (8 + 1 + 1 + 5 + 1 + 0 + 0 + 0 + 8) + 9 * 16u);

    // These setters only store the numbers given, which the getters return unchanged.
    node->SetLoadedTypes(0x21);
    node->SetIndex(12);
    EXPECT_EQ(node->GetLoadedTypes(), 0x21u);
    EXPECT_EQ(node->GetIndex(), 12u);
}

TEST(ObjectNode, UnacceptableValuesAreRefused)
{
    // 0x10000 is 65536 bytes, one more than the largest value accepted.
    const Bytes big(0x10000, 1);
    // A 4-byte class is refused, since the class is read as a `CK_ULONG` of 8 bytes, as the
    // `CKA_CLASS` length of 8 reported earlier shows.
    uint32_t narrow = CKO_DATA;
    struct Case {
        const char* name;
        CK_ATTRIBUTE attribute;
    };
    const Case cases[] = {
        {"value over 65535 bytes", {CKA_VALUE, const_cast<unsigned char*>(big.data()), CK_ULONG(big.size())}},
        {"null value with a length", {CKA_LABEL, nullptr, 3}},
        {"class in 4 bytes", {CKA_CLASS, &narrow, sizeof(narrow)}},
        {"type beyond 32 bits", {0x100000003UL, const_cast<unsigned char*>(big.data()), 1}},
    };
    Template object = Template().ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "kept");
    const NodePtr node = FromAttr(object);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a valid entry first: nothing of the template is applied.
        CK_ATTRIBUTE both[] = {{CKA_LABEL, const_cast<unsigned char*>(big.data()), 2}, c.attribute};
        EXPECT_EQ(CodeOf([&] { node->SetAttribute(both, 2, true); }), KAVIX_ERR_INVAILDPARAM);
        EXPECT_EQ(Value(node, CKA_LABEL), (Bytes{'k', 'e', 'p', 't'}));
        const NodePtr fresh = NewNode();
        // Creation with a valid class followed by the bad entry is refused in the same way.
        CK_ATTRIBUTE withClass[] = {object.Data()[0], c.attribute};
        EXPECT_EQ(CodeOf([&] { fresh->CreateFromAttr(1, 0, withClass, 2); }), KAVIX_ERR_INVAILDPARAM);
    }
    EXPECT_EQ(CodeOf([&] { node->SetAttribute(nullptr, 1, true); }), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(CodeOf([&] { node->SetSingleAttribute(nullptr, nullptr); }), KAVIX_ERR_INVAILDPARAM);
    // The largest value is accepted and stored.
    node->SetValue(CKA_VALUE, big.data(), 0xFFFF, true);
    EXPECT_EQ(node->GetValue(CKA_VALUE, nullptr, 0, true), 0xFFFFu);
    const NodePtr loaded = FromStored(ToBytes(node->GetBytesFilter()));
    EXPECT_EQ(Value(loaded, CKA_VALUE), Bytes(big.begin(), big.begin() + 0xFFFF));
}

} // namespace
