// The virtual printer's character tables: each under its ESC t number, each
// byte the character the printers' own table has: the system's converter's,
// but where the printers differ from it.
#include "char_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "escpos_decoder.hpp"
#include "support/system_converter.hpp"

namespace kestro::vprinter {
namespace {

using namespace std::string_literals;

struct Expected {
  const char* name;
  int escpos;
  const char* iconv_name;  // none for a table the system's converter does not have
};

// The common Epson numbering, for every table of it that the system's converter
// has, and Katakana.
const Expected expected[] = {
    {"cp437", 0, "CP437"},
    {"katakana", 1, nullptr},
    {"cp850", 2, "CP850"},
    {"cp860", 3, "CP860"},
    {"cp863", 4, "CP863"},
    {"cp865", 5, "CP865"},
    {"cp851", 11, "CP851"},
    {"cp857", 13, "CP857"},
    {"cp737", 14, "CP737"},
    {"iso-8859-7", 15, "ISO-8859-7"},
    {"cp1252", 16, "CP1252"},
    {"cp866", 17, "CP866"},
    {"cp852", 18, "CP852"},
    {"cp858", 19, "CP858"},
    {"cp775", 33, "CP775"},
    {"cp855", 34, "CP855"},
    {"cp861", 35, "CP861"},
    {"cp862", 36, "CP862"},
    {"cp864", 37, "CP864"},
    {"cp869", 38, "CP869"},
    {"iso-8859-15", 40, "ISO-8859-15"},
    {"cp774", 42, "CP774"},
    {"cp772", 43, "CP772"},
    {"cp1125", 44, "CP1125"},
    {"cp1250", 45, "CP1250"},
    {"cp1251", 46, "CP1251"},
    {"cp1253", 47, "CP1253"},
    {"cp1254", 48, "CP1254"},
    {"cp1255", 49, "CP1255"},
    {"cp1256", 50, "CP1256"},
    {"cp1257", 51, "CP1257"},
    {"cp1258", 52, "CP1258"},
    {"rk1048", 53, "RK1048"},
};

TEST(CharTable, EveryTableUnderItsNumberAndName) {
  ASSERT_EQ(printer_tables().size(), std::size(expected));
  for (const Expected& e : expected) {
    const PrinterTable* by_number = escpos_table(e.escpos);
    ASSERT_NE(by_number, nullptr) << e.name;
    EXPECT_EQ(by_number->name, e.name);
    EXPECT_EQ(printer_table_named(e.name), by_number);
  }
  // The shell's five are the same tables it converts with.
  for (std::string_view name : code_page_names)
    EXPECT_EQ(printer_table_named(name)->upper, &upper_half(*code_page_named(name))) << name;
  // Numbers left out: the Thai and TCVN tables, and those the system has not.
  for (int n : {6, 7, 12, 20, 30, 32, 39, 41, 54, 255}) EXPECT_EQ(escpos_table(n), nullptr) << n;
  EXPECT_EQ(printer_table_named("CP866"), nullptr);
  EXPECT_EQ(printer_table_named("utf-8"), nullptr);
}

// Where the printers' tables have a character that the system's converter has not.
struct Difference {
  const char* table;
  int byte;
  char32_t printer;
};
const Difference differences[] = {
    {"cp857", 0xD5, U'€'},
};

#ifndef _WIN32
TEST(CharTable, TablesMatchTheSystemConverterButWhereThePrintersDiffer) {
  for (const Expected& e : expected) {
    if (!e.iconv_name) continue;
    const PrinterTable& table = *printer_table_named(e.name);
    for (int b = 0x80; b <= 0xFF; ++b) {
      char32_t want = test::system_code_point(e.iconv_name, static_cast<unsigned char>(b));
      for (const Difference& d : differences)
        if (e.name == std::string_view(d.table) && d.byte == b) want = d.printer;
      EXPECT_EQ((*table.upper)[b - 0x80], want) << e.name << " byte " << b;
    }
  }
}
#endif

// The euro sign of an encoder's automatic code pages, and a layout library's
// rules drawn through Katakana's line graphics.
TEST(CharTable, ThePrintersOwnCharacters) {
  EXPECT_EQ((*escpos_table(13)->upper)[0xD5 - 0x80], U'€');
  EXPECT_EQ(transcript(decode_escpos("\x1bt\x0d"
                                     "3,60 \xd5\n"s)),
            "3,60 €\n");
  EXPECT_EQ(transcript(decode_escpos("\x1bt\x01\x95\x95\x96\xb1\xdd\n"s)), "──│ｱﾝ\n");
}

// Through the decoder: ESC t picks each new table, and a printer can be set to one.
TEST(CharTable, PrintsThroughTheNewTables) {
  struct T {
    const char* what;
    CharTable table;
    std::string bytes;
    std::string transcript;
  };
  const T cases[] = {
      {"PC866 Cyrillic", std::nullopt, "\x1bt\x11\x8f\xe0\xa8\xa2\xa5\xe2\n"s, "Привет\n"},
      {"PC852 Central Europe", std::nullopt, "\x1bt\x12\xab\xac\xa6\n"s, "źČŽ\n"},
      {"PC860 Portuguese", std::nullopt, "\x1bt\x03\x84o \x87\x84o\n"s, "ão ção\n"},
      {"PC865 Nordic", std::nullopt, "\x1bt\x05\x9b\x9d\x86\n"s, "øØå\n"},
      {"WPC1251, then back to UTF-8", std::nullopt, "\x1bt\x2e\xc4\xe0\n\x1b@\xc3\xa9\n"s, "Да\né\n"},
      {"a PC866 printer", printer_table_named("cp866"), "\xa4\xa0 \xc3\xa9\n"s, "да ├й\n"},
  };
  for (const T& t : cases) EXPECT_EQ(transcript(decode_escpos(t.bytes, t.table)), t.transcript) << t.what;
}

}  // namespace
}  // namespace kestro::vprinter
