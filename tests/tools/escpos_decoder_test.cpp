// The virtual printer's decoder: ESC/POS bytes in, printed lines and events out.
#include "escpos_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::vprinter {
namespace {

using namespace std::string_literals;

struct Case {
  const char* what;
  std::string bytes;
  std::string transcript;
};

// One table: the bytes of a job and the transcript they must give. The
// transcript shows lines, feeds, cuts, pulses and every passed-over sequence.
const Case cases[] = {
    {"the shell's frame around an empty body", "\x1b\x40\x1b\x64\x03\x1d\x56\x01"s, "\n\n\n[partial cut]\n"},
    {"UTF-8 text as sent", "Caf\xc3\xa9 con leche, \xc3\xb1, \xc3\x8d\n"s, "Café con leche, ñ, Í\n"},
    {"ESC d prints the buffer as the first of its lines", "abc\x1b\x64\x03"s, "abc\n\n\n"},
    {"ESC d 0 prints the buffer without feeding", "abc\x1b\x64\x00"s, "abc\n"},
    {"CR LF prints once", "uno\r\ndos\r\n"s, "uno\ndos\n"},
    {"a tab moves to the next multiple of 8 columns", "ab\tc\n"s, "ab      c\n"},
    {"GS V full, partial and function B", "\x1d\x56\x00\x1d\x56\x31\x1d\x56\x42\x18\x1d\x56\x41\x00"s,
     "[full cut]\n[partial cut]\n[partial cut after feeding 24 dots]\n[full cut]\n"},
    {"the shell's drawer pulse, and pin 5", "\x1b\x70\x00\x19\x19\x1b\x70\x31\x0a\x32"s,
     "[drawer pulse: pin 2, on 50 ms, off 50 ms]\n[drawer pulse: pin 5, on 20 ms, off 100 ms]\n"},
    {"a known command is skipped whole, its parameters are no text", "\x1b\x42\x03\x02\xc3\xb1\n"s,
     "[passed over ESC B, beeper (1b 42 03 02)]\nñ\n"},
    {"a raster image with line feeds in its data prints nothing",
     "\x1d\x76\x30\x00\x02\x00\x02\x00\x0a\x0a\x0a\x0a"
     "ok\n"s,
     "[raster image 16x2 dots]\nok\n"},
    {"a barcode ends at its NUL",
     "\x1d\x6b\x04"
     "1234\x00"
     "x\n"s,
     "[CODE39 1234]\nx\n"},
    {"an unknown ESC takes two bytes", "\x1b\x99z\n"s, "[passed over unknown ESC 0x99 (1b 99)]\nz\n"},
    {"a tab goes to the stop of 8 font-A columns whatever the width",
     "a\x1d\x21\x10\t"
     "b\n"s,
     "a       b\n"},
    {"a tab at column 8 moves a whole stop", "12345678\tx\n"s, "12345678        x\n"},
    {"a tab at triple width", "\x1d\x21\x20\tx\n"s, "        x\n"},
    {"a run of one control byte is one note",
     "a\x01\x01\x01\x02"
     "b\n"s,
     "[passed over 3 control bytes (01)]\n[passed over control byte (02)]\nab\n"},
    {"a stray control byte",
     "a\x07"
     "b\n"s,
     "[passed over control byte (07)]\nab\n"},
    {"ESC a with n out of range changes nothing", "\x1b\x61\x07x\n"s,
     "[passed over ESC a with n out of range (1b 61 07)]\nx\n"},
    {"a command cut off by the end of the job", "ok\n\x1d\x56"s,
     "ok\n[incomplete GS V at the end of the job (1d 56)]\n"},
    {"a lone ESC at the end", "ok\n\x1b"s, "ok\n[incomplete ESC at the end of the job (1b)]\n"},
    {"an image header cut off", "\x1d\x76\x30"s, "[incomplete GS v at the end of the job (1d 76 30)]\n"},
    {"an image longer than the job", "\x1d\x28\x6b\xff\x00\x31"s,
     "[incomplete GS ( at the end of the job (1d 28 6b ff 00 31)]\n"},
    {"bytes that are not UTF-8 become U+FFFD", "a\xff\xc3(\xed\xa0\x80z\n"s,
     "a\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\n"},
    {"text never ended by a line feed is not printed", "ok\nresto"s,
     "ok\n[left in the print buffer, never printed: \"resto\"]\n"},
    {"ESC @ clears the buffer", "perdido\x1b\x40ok\n"s, "[ESC @ cleared unprinted text \"perdido\"]\nok\n"},
};

TEST(EscposDecoder, TranscriptTable) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Job job = decode_escpos(c.bytes);
    EXPECT_EQ(transcript(job), c.transcript);
    EXPECT_EQ(job.bytes, c.bytes.size());
  }
}

Line line(Align align, std::vector<Span> spans) {
  Line l;
  l.align = align;
  l.spans = std::move(spans);
  return l;
}
Span span(Style style, std::string text, int x = 0) { return Span{style, std::move(text), x, {}}; }

TEST(EscposDecoder, SizesEmphasisAndAlignment) {
  // The test page's banner, then a mix of styles inside one line.
  const Job job = decode_escpos(
      "\x1b\x61\x01\x1d\x21\x11KESTRO\n\x1d\x21\x00\x1b\x61\x02"
      "a\x1b\x45\x01"
      "b\x1b\x45\x00\x1d\x21\x01"
      "c\n"
      "\x1b\x61\x00\x1b\x21\x38"
      "d\x1b\x21\x00\n"
      "\x1d\x21\x88x\n"s);
  const Style normal, big{.width = 2, .height = 2}, bold{.bold = true}, tall{.height = 2},
      mode{.width = 2, .height = 2, .bold = true};
  const std::vector<Event> want = {
      line(Align::center, {span(big, "KESTRO")}),
      line(Align::right, {span(normal, "a"), span(bold, "b", 12), span(tall, "c", 24)}),
      line(Align::left, {span(mode, "d")}),
      Note{"passed over GS ! with a size out of range (1d 21 88)"},
      line(Align::left, {span(normal, "x")}),
  };
  EXPECT_EQ(job.events, want);
}

TEST(EscposDecoder, AlignmentTakesEffectAtTheStartOfALine) {
  // Set inside a line, ESC a leaves that line as it began and rules the next.
  const Job job = decode_escpos("x\x1b\x61\x01y\nz\n\n"s);
  ASSERT_EQ(job.events.size(), 3u);
  EXPECT_EQ(std::get<Line>(job.events[0]).align, Align::left);
  EXPECT_EQ(std::get<Line>(job.events[0]).text(), "xy");
  EXPECT_EQ(std::get<Line>(job.events[1]).align, Align::center);
  EXPECT_EQ(std::get<Line>(job.events[2]).spans.size(), 0u);
}

TEST(EscposDecoder, ResetRestoresSizeAlignmentAndEmphasis) {
  const Job job = decode_escpos("\x1b\x61\x02\x1d\x21\x11\x1b\x45\x01\x1b\x40z\n"s);
  EXPECT_EQ(job.events, (std::vector<Event>{line(Align::left, {span(Style{}, "z")})}));
}

TEST(EscposDecoder, Summary) {
  struct S {
    std::string bytes;
    const char* summary;
  };
  const S table[] = {
      {"\x1b\x40"
       "Hola\n\x1b\x64\x03\x1d\x56\x01"s,
       "13 bytes, 1 line, partial cut, no drawer pulse"},
      {"\x1b\x70\x00\x19\x19"s, "5 bytes, 0 lines, no cut, drawer pulse (pin 2, 50 ms)"},
      {"a\n\x1d\x56\x00\x1d\x56\x00\x1b\x74\x07"s,
       "11 bytes, 1 line, 2 cuts, no drawer pulse, 1 passed over"},
  };
  for (const S& s : table) EXPECT_EQ(summary(decode_escpos(s.bytes)), s.summary);
  EXPECT_FALSE(decode_escpos("\x1b\x70\x00\x19\x19"s).on_paper());
  EXPECT_TRUE(decode_escpos("\x1b\x64\x01"s).on_paper());
}

// Inputs that once took unbounded time or memory: each gives a small job.
TEST(EscposDecoder, HostileJobsStayBounded) {
  const Job flood = decode_escpos(std::string(16 << 20, '\x01'));
  EXPECT_EQ(transcript(flood), "[passed over 16777216 control bytes (01)]\n");

  // Tabs stop at the last stop inside the paper; characters at the line's byte limit.
  const Job tabs = decode_escpos("\x1d\x21\x10" + std::string(100000, '\t') + "y\n");
  ASSERT_EQ(tabs.events.size(), 1u);
  EXPECT_EQ(std::get<Line>(tabs.events[0]).text(), std::string(48, ' ') + "y");
  const Job wide = decode_escpos("\x1d\x21\x10" + std::string(100000, 'w') + "\n");
  ASSERT_EQ(wide.events.size(), 2u);
  EXPECT_EQ(std::get<Note>(wide.events[0]).text, "line longer than 65536 bytes; the rest of it is dropped");
  EXPECT_EQ(std::get<Line>(wide.events[1]).text(), std::string(65536, 'w'));

  std::string cuts;
  for (int i = 0; i < 30000; ++i) cuts += "\x1b\x69";
  const Job many = decode_escpos(cuts);
  EXPECT_EQ(many.events.size(), 25001u);
  EXPECT_EQ(many.dropped, 5000u);
  EXPECT_EQ(std::get<Note>(many.events.back()).text, "5000 more events past 25000 were dropped");
  EXPECT_EQ(summary(many), "60000 bytes, 0 lines, 25000 cuts, no drawer pulse, 1 passed over, 5000 dropped");

  std::string long_lines;
  for (int i = 0; i < 100; ++i) long_lines += std::string(60000, 'x') + "\n";
  const std::string text = transcript(decode_escpos(long_lines));
  EXPECT_LT(text.size(), 1100000u);
  EXPECT_TRUE(text.ends_with("[transcript cut short: 82 more events not written]\n"))
      << text.substr(text.size() - 80);

  const Job cleared = decode_escpos(std::string(200, 'y') + "\x1b\x40");
  EXPECT_EQ(std::get<Note>(cleared.events[0]).text,
            "ESC @ cleared unprinted text \"" + std::string(80, 'y') + "...\"");
}

// ESC t switches the table mid-line; ESC @ goes back to the printer's own;
// a printer set to a code page prints UTF-8 as two characters each.
TEST(EscposDecoder, CharacterTables) {
  struct T {
    const char* what;
    CharTable table;
    std::string bytes;
    std::string transcript;
  };
  const T table[] = {
      {"cp858 then cp1252 on a UTF-8 printer", std::nullopt,
       "\x1bt\x13"
       "Caf\x82 \xd5 \x1bt\x10\x80\xf1\n"s,
       "Café € €ñ\n"},
      {"cp437 rules and an iso-8859-15 euro", std::nullopt, "\x1bt\x00\xc4\xc4\xb3\x1bt\x28\xa4\n"s,
       "──│€\n"},
      {"ESC @ returns to UTF-8", std::nullopt, "\x1bt\x02\x82\n\x1b@\xc3\xa9\n"s, "é\né\n"},
      {"a cp858 printer given UTF-8", CodePage::cp858, "Caf\xc3\xa9 \xe2\x82\xac\n"s, "Caf├® Ôé¼\n"},
      {"a cp858 printer given its own bytes", CodePage::cp858, "Caf\x82 3,00 \xd5\n"s, "Café 3,00 €\n"},
      {"ESC @ returns to the printer's table", CodePage::cp858, "\x1bt\x10\xe9\n\x1b@\xe9\n"s, "é\nÚ\n"},
      {"a byte the table lacks", std::nullopt, "\x1bt\x10\x81\n"s, "\xef\xbf\xbd\n"},
      {"a table this printer has not", std::nullopt, "\x1bt\x07\xc3\xa9\n"s,
       "[passed over ESC t, a character code table this printer does not have (1b 74 07)]\né\n"},
  };
  for (const T& t : table) EXPECT_EQ(transcript(decode_escpos(t.bytes, t.table)), t.transcript) << t.what;
}

// Pictures: raster dots as sent (and doubled), QR codes with their size and
// level, barcodes by both GS k forms; what cannot be drawn is noted.
TEST(EscposDecoder, PicturesOfDots) {
  const Job raster = decode_escpos("\x1b\x61\x01\x1d\x76\x30\x03\x01\x00\x02\x00\x81\x40"s);
  ASSERT_EQ(raster.events.size(), 1u);
  const Dots& r = std::get<Dots>(raster.events[0]);
  EXPECT_EQ(r.align, Align::center);
  EXPECT_EQ(r.what, "raster image 16x4 dots");
  ASSERT_EQ(r.block.width, 16);
  ASSERT_EQ(r.block.height, 4);
  std::string rows;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 16; ++x) rows += r.block.dots[static_cast<std::size_t>(y * 16 + x)] ? '#' : '.';
    rows += '/';
  }
  EXPECT_EQ(rows, "##............##/##............##/..##............/..##............/");

  // The module size scales the symbol.
  const std::string store =
      "\x1d(k\x09\x00\x31\x50\x30"
      "Mesa 4"s;
  const std::string print = "\x1d(k\x03\x00\x31\x51\x30"s;
  const Job small = decode_escpos("\x1d(k\x03\x00\x31\x43\x02"s + store + print);
  const Job large = decode_escpos("\x1d(k\x03\x00\x31\x43\x04\x1d(k\x03\x00\x31\x45\x33"s + store + print);
  EXPECT_EQ(transcript(small), "[QR code: Mesa 4]\n");
  const int small_width = std::get<Dots>(small.events[0]).block.width;
  EXPECT_EQ(small_width, 21 * 2);                                  // version 1, 21 modules
  EXPECT_EQ(std::get<Dots>(large.events[0]).block.width, 21 * 4);  // level H still fits version 1

  const Job code128 = decode_escpos("\x1dk\x49\x08{BMesa 4"s);
  EXPECT_EQ(transcript(code128), "[CODE128 {BMesa 4]\n");
  EXPECT_GT(std::get<Dots>(code128.events[0]).block.width, 0);
  EXPECT_EQ(transcript(decode_escpos("\x1dk\x02"
                                     "12AB\x00"s))
                .rfind("[could not draw EAN-13 12AB: ", 0),
            0u);
}

}  // namespace
}  // namespace kestro::vprinter
