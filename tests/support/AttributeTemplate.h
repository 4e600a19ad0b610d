// A PKCS#11 attribute template that owns its values: each entry points at
// the template's own copy, which keeps its address as entries are added and
// a copy of the template points at the copy's values.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace test {

class AttributeTemplate {
public:
    using Bytes = std::vector<unsigned char>;

    AttributeTemplate() = default;
    AttributeTemplate(const AttributeTemplate& other) { *this = other; }
    AttributeTemplate& operator=(const AttributeTemplate& other)
    {
        if (this == &other)
            return *this;
        m_values.clear();
        m_attributes.clear();
        auto value = other.m_values.begin();
        for (const CK_ATTRIBUTE& attribute : other.m_attributes)
            Raw(attribute.type, *value++);
        return *this;
    }

    AttributeTemplate& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        Bytes bytes(sizeof(value));
        std::memcpy(bytes.data(), &value, sizeof(value));
        return Raw(type, bytes);
    }
    AttributeTemplate& Byte(CK_ATTRIBUTE_TYPE type, uint8_t value) { return Raw(type, Bytes{value}); }
    AttributeTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value) { return Byte(type, value ? 1 : 0); }
    AttributeTemplate& Text(CK_ATTRIBUTE_TYPE type, const std::string& text)
    {
        return Raw(type, Bytes(text.begin(), text.end()));
    }
    AttributeTemplate& Raw(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        m_values.push_back(value);
        Bytes& stored = m_values.back();
        m_attributes.push_back({type, stored.empty() ? nullptr : stored.data(), CK_ULONG(stored.size())});
        return *this;
    }

    CK_ATTRIBUTE* Data() { return m_attributes.data(); }
    CK_ULONG Count() const { return CK_ULONG(m_attributes.size()); }
    // A copy of the entries, pointing at this template's values.
    std::vector<CK_ATTRIBUTE> Get() const { return m_attributes; }

private:
    std::list<Bytes> m_values; // stable addresses
    std::vector<CK_ATTRIBUTE> m_attributes;
};

} // namespace test
