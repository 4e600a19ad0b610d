// Searching and reading the token's certificate objects.
#include "CertificateObjects.h"

#include <vector>

namespace {

// One attribute; false when it is absent, too long or unreadable.
bool ReadAttribute(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, QByteArray& out)
{
    // The first call passes no buffer and only asks for the value's length.
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    // An unavailable or over-long value is refused before anything is allocated; the same cap also
    // bounds labels.
    if (functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > kMaxCertificateBytes)
        return false;
    out.resize(static_cast<int>(attribute.ulValueLen));
    attribute.pValue = out.data();
    // The second call fills the buffer; a length that grew between the two calls is refused.
    if (functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen > static_cast<CK_ULONG>(out.size()))
        return false;
    // The buffer is shrunk to the length the provider actually wrote.
    out.resize(static_cast<int>(attribute.ulValueLen));
    return true;
}

} // namespace

QList<CertificateObject> ReadCertificateObjects(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session)
{
    QList<CertificateObject> objects;
    if (functions == nullptr)
        return objects;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE pattern{CKA_CLASS, &certificateClass, sizeof certificateClass};
    if (functions->C_FindObjectsInit(session, &pattern, 1) != CKR_OK)
        return objects;
    // A single search call with room for 256 handles, so objects beyond that are not seen.
    std::vector<CK_OBJECT_HANDLE> handles(kMaxCertificateObjects);
    CK_ULONG found = 0;
    const CK_RV searched = functions->C_FindObjects(session, handles.data(), handles.size(), &found);
    // The search is ended on every path once it has begun, so the session can start another search
    // later.
    functions->C_FindObjectsFinal(session);
    if (searched != CKR_OK)
        return objects;
    for (CK_ULONG i = 0; i < found && i < handles.size(); ++i) {
        CertificateObject object;
        // An object whose value cannot be read or is empty is skipped; the label is optional.
        if (!ReadAttribute(functions, session, handles[i], CKA_VALUE, object.value) || object.value.isEmpty())
            continue;
        QByteArray label;
        if (ReadAttribute(functions, session, handles[i], CKA_LABEL, label))
            object.label = QString::fromUtf8(label);
        objects.append(object);
    }
    return objects;
}
