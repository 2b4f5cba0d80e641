/*
 * Turns the property names of a regular expression into sorted code point ranges, with ICU as the
 * source of the data. A name goes through two gates: ICU resolves it to a number, and then its
 * spelling is checked, against ICU's own names for category and script values or against a fixed
 * table for binary properties. Accepted properties are built as a USet and copied out as ranges.
 * Each USet is opened and closed within one function, so no ICU object reaches a caller.
 */
#include "url/url_regex_property.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <unicode/uchar.h>
#include <unicode/uset.h>

namespace tulvik::url {

namespace {

// The binary properties regular expressions accept, by long and short name.
constexpr std::array<std::string_view, 95> kBinaryProperties = {
    "ASCII_Hex_Digit", "AHex", "Alphabetic", "Alpha", "Bidi_Control", "Bidi_C", "Bidi_Mirrored",
    "Bidi_M", "Case_Ignorable", "CI", "Cased", "Changes_When_Casefolded", "CWCF",
    "Changes_When_Casemapped", "CWCM", "Changes_When_Lowercased", "CWL",
    "Changes_When_NFKC_Casefolded", "CWKCF", "Changes_When_Titlecased", "CWT",
    "Changes_When_Uppercased", "CWU", "Dash", "Default_Ignorable_Code_Point", "DI", "Deprecated",
    "Dep", "Diacritic", "Dia", "Emoji", "Emoji_Component", "EComp", "Emoji_Modifier", "EMod",
    "Emoji_Modifier_Base", "EBase", "Emoji_Presentation", "EPres", "Extended_Pictographic",
    "ExtPict", "Extender", "Ext", "Grapheme_Base", "Gr_Base", "Grapheme_Extend", "Gr_Ext",
    "Hex_Digit", "Hex", "IDS_Binary_Operator", "IDSB", "IDS_Trinary_Operator", "IDST",
    "ID_Continue", "IDC", "ID_Start", "IDS", "Ideographic", "Ideo", "Join_Control", "Join_C",
    "Logical_Order_Exception", "LOE", "Lowercase", "Lower", "Math", "Noncharacter_Code_Point",
    "NChar", "Pattern_Syntax", "Pat_Syn", "Pattern_White_Space", "Pat_WS", "Quotation_Mark",
    "QMark", "Radical", "Regional_Indicator", "RI", "Sentence_Terminal", "STerm", "Soft_Dotted",
    "SD", "Terminal_Punctuation", "Term", "Unified_Ideograph", "UIdeo", "Uppercase", "Upper",
    "Variation_Selector", "VS", "White_Space", "space", "XID_Continue", "XIDC", "XID_Start",
    "XIDS"};

// True when `text` is one of the names Unicode gives the value (short, long or another alias):
// ICU looks names up loosely, regular expressions only by their exact spelling.
bool is_exact_value_name(UProperty property, int32_t value, std::string_view text) {
  // Choice 0 is the short name, 1 the long one, and higher numbers are further aliases. A value
  // may lack a given name, so null skips that choice and does not end the search.
  for (int choice = 0; choice < 6; ++choice) {
    const auto name_choice = static_cast<UPropertyNameChoice>(choice);
    const char* name = u_getPropertyValueName(property, value, name_choice);
    if (name != nullptr && text == name) return true;
  }
  return false;
}

// Both ends of a range are inclusive. Only the set's ranges are read, so multi-character strings
// in it are left out. The caller keeps ownership of `set` and closes it.
CodePointRanges ranges_of(USet* set) {
  CodePointRanges out;
  const int32_t count = uset_getRangeCount(set);
  for (int32_t i = 0; i < count; ++i) {
    UChar32 lo = 0, hi = 0;
    UErrorCode status = U_ZERO_ERROR;
    uset_getItem(set, i, &lo, &hi, nullptr, 0, &status);
    if (U_SUCCESS(status)) out.emplace_back(static_cast<char32_t>(lo), static_cast<char32_t>(hi));
  }
  return out;
}

// The code points whose `property` has `value`.
CodePointRanges ranges_with(UProperty property, int32_t value) {
  USet* set = uset_openEmpty();
  UErrorCode status = U_ZERO_ERROR;
  uset_applyIntPropertyValue(set, property, value, &status);
  CodePointRanges out = U_SUCCESS(status) ? ranges_of(set) : CodePointRanges{};
  uset_close(set);
  return out;
}

// Works with the mask form of the property because a group such as "L" covers several categories,
// which one mask can hold as several bits. ICU would also accept "lu" for "Lu"; the exact check
// turns that away. The std::string copy gives ICU the terminating null that a string_view need not
// have.
std::optional<CodePointRanges> general_category(std::string_view value) {
  const std::string text(value);
  const int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, text.c_str());
  if (mask == UCHAR_INVALID_CODE) return std::nullopt;
  if (!is_exact_value_name(UCHAR_GENERAL_CATEGORY_MASK, mask, value)) return std::nullopt;
  return ranges_with(UCHAR_GENERAL_CATEGORY_MASK, mask);
}

// Script and Script_Extensions share their value names, so the name is looked up under
// UCHAR_SCRIPT for both, and `property` matters only when the set is built. With Script_Extensions
// the set also takes in code points that several scripts share.
std::optional<CodePointRanges> script(UProperty property, std::string_view value) {
  const std::string text(value);
  const int32_t code = u_getPropertyValueEnum(UCHAR_SCRIPT, text.c_str());
  if (code == UCHAR_INVALID_CODE || !is_exact_value_name(UCHAR_SCRIPT, code, value)) {
    return std::nullopt;
  }
  return ranges_with(property, code);
}

}  // namespace

std::optional<CodePointRanges> unicode_property_ranges(std::string_view name,
                                                      std::string_view value) {
  if (!value.empty()) {
    if (name == "General_Category" || name == "gc") return general_category(value);
    if (name == "Script" || name == "sc") return script(UCHAR_SCRIPT, value);
    if (name == "Script_Extensions" || name == "scx") return script(UCHAR_SCRIPT_EXTENSIONS, value);
    return std::nullopt;
  }
  if (name == "Any") return CodePointRanges{{0, 0x10FFFF}};
  if (name == "ASCII") return CodePointRanges{{0, 0x7F}};
  if (name == "Assigned") {
    USet* set = uset_openEmpty();
    UErrorCode status = U_ZERO_ERROR;
    // Cn is the category of unassigned code points, so the complement of its set is every assigned
    // one.
    uset_applyIntPropertyValue(set, UCHAR_GENERAL_CATEGORY_MASK, U_GC_CN_MASK, &status);
    uset_complement(set);
    CodePointRanges out = ranges_of(set);
    uset_close(set);
    return out;
  }
  // A lone name is tried as a category first, so "Lu" means the same as "gc=Lu". No match here is
  // not final: the name may still be a binary property.
  if (auto category = general_category(name)) return category;
  const auto* known = std::find(kBinaryProperties.begin(), kBinaryProperties.end(), name);
  if (known == kBinaryProperties.end()) return std::nullopt;
  const std::string text(name);
  const UProperty property = u_getPropertyEnum(text.c_str());
  // Only numbers below UCHAR_BINARY_LIMIT are yes/no properties, for which the value 1 passed
  // below means "has the property".
  if (property == UCHAR_INVALID_CODE || property >= UCHAR_BINARY_LIMIT) return std::nullopt;
  return ranges_with(property, 1);
}

CodePointRanges close_over_case(const CodePointRanges& ranges) {
  USet* set = uset_openEmpty();
  for (const auto& [lo, hi] : ranges) {
    uset_addRange(set, static_cast<UChar32>(lo), static_cast<UChar32>(hi));
  }
  // For "k" this adds "K" and the Kelvin sign U+212A. The closure can also add strings, such as
  // "ss" for U+00DF, which ranges_of drops because a range holds single code points only.
  uset_closeOver(set, USET_CASE_INSENSITIVE);
  CodePointRanges out = ranges_of(set);
  uset_close(set);
  return out;
}

}  // namespace tulvik::url
