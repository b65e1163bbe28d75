// Code page tables for text jobs: fixed tables, so Linux and Windows convert alike;
// here they are held against the system's converter.
#include "printing/code_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/system_converter.hpp"

namespace kestro {
namespace {

using namespace std::string_literals;

struct Case {
  CodePage page;
  const char* iconv_name;
  std::uint8_t escpos;
};

const std::vector<Case> cases{{CodePage::cp437, "CP437", 0},
                              {CodePage::cp850, "CP850", 2},
                              {CodePage::cp858, "CP858", 19},
                              {CodePage::cp1252, "CP1252", 16},
                              {CodePage::iso_8859_15, "ISO-8859-15", 40}};

TEST(CodePage, NamesAndTableNumbers) {
  EXPECT_EQ(code_page_name_list(), "cp437, cp850, cp858, cp1252, iso-8859-15");
  for (const auto& c : cases) {
    const auto name = code_page_name(c.page);
    EXPECT_EQ(code_page_named(name), c.page);
    EXPECT_EQ(escpos_table_number(c.page), c.escpos) << name;
  }
  for (const char* wrong : {"CP437", "cp-437", "utf-8", "", "cp858 ", "iso8859-15", "latin9"})
    EXPECT_FALSE(code_page_named(wrong).has_value()) << wrong;
}

// Accents, ñ, ¿ ¡, € (only some tables have it), a character none has, and a
// 4-byte character: each one byte, '?' where missing.
TEST(CodePage, ConvertsTheLettersAReceiptNeeds) {
  const std::string text =
      "Caf\xC3\xA9 a\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA\xC3\xBC\xC3\xB1\xC3\x91"
      "\xC2\xBF\xC2\xA1 \xE2\x82\xAC \xE2\x98\x83 \xF0\x9F\x98\x80!";
  struct Expected {
    CodePage page;
    std::string bytes;
  };
  const std::vector<Expected> expected{
      {CodePage::cp437, "Caf\x82 a\xA0\x82\xA1\xA2\xA3\x81\xA4\xA5\xA8\xAD ? ? ?!"s},
      {CodePage::cp850, "Caf\x82 a\xA0\x82\xA1\xA2\xA3\x81\xA4\xA5\xA8\xAD ? ? ?!"s},
      {CodePage::cp858, "Caf\x82 a\xA0\x82\xA1\xA2\xA3\x81\xA4\xA5\xA8\xAD \xD5 ? ?!"s},
      {CodePage::cp1252, "Caf\xE9 a\xE1\xE9\xED\xF3\xFA\xFC\xF1\xD1\xBF\xA1 \x80 ? ?!"s},
      {CodePage::iso_8859_15, "Caf\xE9 a\xE1\xE9\xED\xF3\xFA\xFC\xF1\xD1\xBF\xA1 \xA4 ? ?!"s},
  };
  for (const auto& e : expected) EXPECT_EQ(to_code_page(text, e.page), e.bytes) << code_page_name(e.page);
}

TEST(CodePage, NeverFails) {
  // ASCII unchanged, control bytes included; ill-formed UTF-8 becomes '?'.
  std::string ascii;
  for (int i = 0; i < 0x80; ++i) ascii += static_cast<char>(i);
  for (const auto& c : cases) {
    EXPECT_EQ(to_code_page(ascii, c.page), ascii);
    EXPECT_EQ(to_code_page("a\xFF"
                           "b\xC3",
                           c.page),
              "a?b?");
    EXPECT_EQ(to_code_page("\xED\xA0\x80", c.page),
              "???");  // a lone surrogate, as the lossy decoder splits it
    EXPECT_EQ(to_code_page("", c.page), "");
  }
}

#ifndef _WIN32
// Every byte 0x80-0xFF through the system's converter: the same character, or
// none where the system has none; and every character back to the same byte.
TEST(CodePage, TablesMatchTheSystemConverter) {
  for (const auto& c : cases) {
    const UpperHalf& table = upper_half(c.page);
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char32_t system = test::system_code_point(c.iconv_name, static_cast<unsigned char>(b));
      EXPECT_EQ(table[b - 0x80], system) << c.iconv_name << " byte " << b;
      if (system == 0) continue;
      EXPECT_EQ(to_code_page(test::utf8_of(system), c.page), std::string(1, static_cast<char>(b)))
          << c.iconv_name << " " << b;
    }
  }
}
#endif

}  // namespace
}  // namespace kestro
