/*
 * Parses an XML property list and builds the matching tree of values. Convert picks the type by
 * the element's name and calls itself for the contents of dictionaries and arrays. A failure that
 * throws anywhere in the tree ends the whole conversion, so the caller then gets no partial
 * result.
 */
#include "Platform/Core/PropertyList.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <string>

namespace Cairn {
namespace {

std::vector<std::byte> DecodeBase64(std::string_view text) {
    std::vector<std::byte> bytes;
    UInt32 bits = 0;
    int count = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        if (c >= '0' && c <= '9') digit = c - '0' + 52;
        if (c == '+') digit = 62;
        if (c == '/') digit = 63;
        if (digit < 0) continue;  // white space and padding
        bits = (bits << 6) | static_cast<UInt32>(digit);
        count += 6;
        // For "TWFu" the count reaches 6, 12, 10 and 8: T and W give 12 bits, of which the upper 8
        // make 77 ('M') and 4 wait for F. Bits left over at the end, fewer than 8, are dropped.
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::byte>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

Value Convert(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const std::string_view text = node.child_value();
    if (name == "dict") {
        const Ref<Dictionary> dictionary = Dictionary::Create();
        for (pugi::xml_node key = node.child("key"); key; key = key.next_sibling("key")) {
            // The parser's defaults drop comments and text of white space alone, so the next
            // sibling is the value's element. A key with no value, or with another key after it,
            // fails the list.
            pugi::xml_node value = key.next_sibling();
            Require(value && std::string_view(value.name()) != "key", kErr_Param);
            dictionary->Set(Key(key.child_value()), Convert(value));
        }
        return dictionary;
    }
    if (name == "array") {
        const Ref<Array> array = Array::Create();
        for (const pugi::xml_node element : node.children()) {
            if (element.type() == pugi::node_element) array->Append(Convert(element));
        }
        return array;
    }
    if (name == "string") return std::string(text);
    if (name == "true") return true;
    if (name == "false") return false;
    if (name == "integer") {
        char* end = nullptr;
        const std::string digits(text);
        const long long number = std::strtoll(digits.c_str(), &end, 10);
        // The number must reach the end of the text: "12x" stops at the x and fails, and an empty
        // text fails because no digit was read.
        Require(end != digits.c_str() && *end == '\0', kErr_Param);
        return static_cast<SInt64>(number);
    }
    if (name == "real") return std::strtod(std::string(text).c_str(), nullptr);
    if (name == "data") return Data::Create(DecodeBase64(text));
    Throw(kErr_Param);
}

}  // namespace

Value CreatePropertyListFromXML(std::string_view text) {
    pugi::xml_document document;
    Require(document.load_buffer(text.data(), text.size()), kErr_Param);
    const pugi::xml_node root = document.child("plist");
    Require(root, kErr_Param);
    for (const pugi::xml_node node : root.children()) {
        if (node.type() == pugi::node_element) return Convert(node);
    }
    Throw(kErr_Param);
}

}  // namespace Cairn
