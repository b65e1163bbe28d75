// The virtual printer's decoder: ESC/POS bytes in, printed lines and events out.
#include "escpos_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::vprinter {
namespace {

using namespace std::string_literals;

// One row of a transcript table: a label for the failure message, the job's bytes and the exact
// transcript they must give.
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

// Each row also checks that job.bytes equals the input length, so bytes inside incomplete commands
// and skipped data are still counted.
TEST(EscposDecoder, TranscriptTable) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Job job = decode_escpos(c.bytes);
    EXPECT_EQ(transcript(job), c.transcript);
    EXPECT_EQ(job.bytes, c.bytes.size());
  }
}

// Builds a Line that sets only its alignment and spans. Every other field stays at its default, so
// equality with decoded Lines also checks those defaults.
Line line(Align align, std::vector<Span> spans) {
  Line l;
  l.align = align;
  l.spans = std::move(spans);
  return l;
}
// x defaults to 0 and the image to empty, as for plain text at the start of a line.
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
  // big comes from GS ! 0x11 and tall from GS ! 0x01; mode comes from ESC ! 0x38, which sets bold,
  // double width and double height together.
  const Style normal, big{.width = 2, .height = 2}, bold{.bold = true}, tall{.height = 2},
      mode{.width = 2, .height = 2, .bold = true};
  // "b" sits at x 12 and "c" at 24 because each normal font-A character advances 12 dots. GS !
  // 0x88 gives a note, and x keeps normal size.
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
  // Three events: the "xy" line, the "z" line, and an empty line from the last line feed.
  ASSERT_EQ(job.events.size(), 3u);
  EXPECT_EQ(std::get<Line>(job.events[0]).align, Align::left);
  EXPECT_EQ(std::get<Line>(job.events[0]).text(), "xy");
  EXPECT_EQ(std::get<Line>(job.events[1]).align, Align::center);
  EXPECT_EQ(std::get<Line>(job.events[2]).spans.size(), 0u);
}

TEST(EscposDecoder, ResetRestoresSizeAlignmentAndEmphasis) {
  // ESC a 2, GS ! 0x11 and ESC E 1 are all undone by ESC @, so z comes out left-aligned in the
  // default style.
  const Job job = decode_escpos("\x1b\x61\x02\x1d\x21\x11\x1b\x45\x01\x1b\x40z\n"s);
  EXPECT_EQ(job.events, (std::vector<Event>{line(Align::left, {span(Style{}, "z")})}));
}

TEST(EscposDecoder, Summary) {
  struct S {
    std::string bytes;
    const char* summary;
  };
  // 2 + 5 + 3 + 3 = 13 bytes in the first job. In the second, ESC p's 0x19 is 25 units of 2 ms, so
  // 50 ms. In the third, the one passed over is ESC t 7, a table this printer lacks.
  const S table[] = {
      {"\x1b\x40"
       "Hola\n\x1b\x64\x03\x1d\x56\x01"s,
       "13 bytes, 1 line, partial cut, no drawer pulse"},
      {"\x1b\x70\x00\x19\x19"s, "5 bytes, 0 lines, no cut, drawer pulse (pin 2, 50 ms)"},
      {"a\n\x1d\x56\x00\x1d\x56\x00\x1b\x74\x07"s,
       "11 bytes, 1 line, 2 cuts, no drawer pulse, 1 passed over"},
  };
  for (const S& s : table) EXPECT_EQ(summary(decode_escpos(s.bytes)), s.summary);
  // A drawer pulse alone puts nothing on paper; a feed of one line does.
  EXPECT_FALSE(decode_escpos("\x1b\x70\x00\x19\x19"s).on_paper());
  EXPECT_TRUE(decode_escpos("\x1b\x64\x01"s).on_paper());
}

// Inputs that once took unbounded time or memory: each gives a small job.
TEST(EscposDecoder, HostileJobsStayBounded) {
  // 16 << 20 = 16777216 identical control bytes collapse into a single note.
  const Job flood = decode_escpos(std::string(16 << 20, '\x01'));
  EXPECT_EQ(transcript(flood), "[passed over 16777216 control bytes (01)]\n");

  // Tabs stop at the last stop inside the paper; characters at the line's byte limit.
  const Job tabs = decode_escpos("\x1d\x21\x10" + std::string(100000, '\t') + "y\n");
  ASSERT_EQ(tabs.events.size(), 1u);
  EXPECT_EQ(std::get<Line>(tabs.events[0]).text(), std::string(48, ' ') + "y");
  // The note comes first, then a line kept to its first 65536 bytes.
  const Job wide = decode_escpos("\x1d\x21\x10" + std::string(100000, 'w') + "\n");
  ASSERT_EQ(wide.events.size(), 2u);
  EXPECT_EQ(std::get<Note>(wide.events[0]).text, "line longer than 65536 bytes; the rest of it is dropped");
  EXPECT_EQ(std::get<Line>(wide.events[1]).text(), std::string(65536, 'w'));

  std::string cuts;
  // 30000 ESC i is 60000 bytes. 25000 cut events are kept, the other 5000 are counted in dropped,
  // and one note follows, giving 25001 events.
  for (int i = 0; i < 30000; ++i) cuts += "\x1b\x69";
  const Job many = decode_escpos(cuts);
  EXPECT_EQ(many.events.size(), 25001u);
  EXPECT_EQ(many.dropped, 5000u);
  EXPECT_EQ(std::get<Note>(many.events.back()).text, "5000 more events past 25000 were dropped");
  EXPECT_EQ(summary(many), "60000 bytes, 0 lines, 25000 cuts, no drawer pulse, 1 passed over, 5000 dropped");

  std::string long_lines;
  // 6,000,000 bytes of text. 82 events are left out, so 18 lines of 60001 bytes (1,080,018) plus
  // the closing note stay under 1,100,000.
  for (int i = 0; i < 100; ++i) long_lines += std::string(60000, 'x') + "\n";
  const std::string text = transcript(decode_escpos(long_lines));
  EXPECT_LT(text.size(), 1100000u);
  EXPECT_TRUE(text.ends_with("[transcript cut short: 82 more events not written]\n"))
      << text.substr(text.size() - 80);

  // The note quotes only the first 80 of the 200 cleared characters, followed by "...".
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
  // ESC t 0x13 is 19 (cp858) and 0x10 is 16 (cp1252). A cp858 printer given UTF-8 prints each byte
  // of é as its own character, "├®". 0xE9 is é in cp1252 and Ú in cp858.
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
  // GS v 0 with m 3 takes 1 byte across (8 dots) and 2 rows, doubled both ways to 16x4. 0x81 sets
  // both end dots and 0x40 the second dot.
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
  // The store call's pL of 9 is 3 bytes of cn, fn and m plus the 6 bytes of "Mesa 4".
  const std::string print = "\x1d(k\x03\x00\x31\x51\x30"s;
  // The small job sets module size 2. The large one sets size 4 and, with fn 0x45 and 0x33, error
  // level H; "Mesa 4" stays in version 1 at both.
  const Job small = decode_escpos("\x1d(k\x03\x00\x31\x43\x02"s + store + print);
  const Job large = decode_escpos("\x1d(k\x03\x00\x31\x43\x04\x1d(k\x03\x00\x31\x45\x33"s + store + print);
  EXPECT_EQ(transcript(small), "[QR code: Mesa 4]\n");
  const int small_width = std::get<Dots>(small.events[0]).block.width;
  EXPECT_EQ(small_width, 21 * 2);                                  // version 1, 21 modules
  EXPECT_EQ(std::get<Dots>(large.events[0]).block.width, 21 * 4);  // level H still fits version 1

  // Length 8 includes the "{B" that selects code set B; only "Mesa 4" shows in the transcript.
  const Job code128 = decode_escpos("\x1dk\x49\x08{BMesa 4"s);
  EXPECT_EQ(transcript(code128), "[CODE128 Mesa 4]\n");
  EXPECT_GT(std::get<Dots>(code128.events[0]).block.width, 0);
  // Letters in an EAN-13 cannot be drawn, so only the start of the note is checked.
  EXPECT_EQ(transcript(decode_escpos("\x1dk\x02"
                                     "12AB\x00"s))
                .rfind("[could not draw EAN-13 12AB: ", 0),
            0u);
}

// Commands of the common set that are not text: each takes its real length,
// whatever it does, so that no parameter byte prints.
TEST(EscposDecoder, EveryCommandTakesItsRealLength) {
  // In ESC &, y 3 with characters 0x41 to 0x42 takes 2*3 and then 1*3 data bytes. The note quotes
  // the first 12 bytes and then "...".
  const Case table[] = {
      {"italic on and off (ESC 4, ESC 5) draw no note", "\x1b\x34\x01it\x1b\x35\x00\n"s, "it\n"},
      {"the older QR command after GS Z 2",
       "\x1dZ\x02\x1bZ\x00L\x03\x06\x00"
       "Mesa 4ok\n"s,
       "[QR code: Mesa 4]\nok\n"},
      {"ESC Z for another symbol", "\x1dZ\x00\x1bZ\x00\x00\x03\x02\x00xyok\n"s,
       "[passed over ESC Z, a 2D symbol of a kind not drawn (1b 5a 00 00 03 02 00 78 79)]\nok\n"},
      {"the beeper", "\x1b\x42\x03\x02ok\n"s, "[passed over ESC B, beeper (1b 42 03 02)]\nok\n"},
      {"a real-time drawer pulse", "\x10\x14\x01\x00\x03ok\n"s,
       "[drawer pulse: pin 2, on 300 ms, off 300 ms]\nok\n"},
      {"other real-time commands", "\x10\x14\x02\x01\x08\x10\x14\x08\x01\x03\x14\x01\x06\x02\x08ok\n"s,
       "[passed over DLE 0x14, real-time command (10 14 02 01 08)]\n"
       "[passed over DLE 0x14, real-time command (10 14 08 01 03 14 01 06 02 08)]\nok\n"},
      {"status requests of one and two parameters", "\x10\x04\x01\x10\x04\x07\x01ok\n"s,
       "[passed over DLE 0x04, real-time status request (10 04 01)]\n"
       "[passed over DLE 0x04, real-time status request (10 04 07 01)]\nok\n"},
      {"ESC i and ESC m are both partial cuts", "\x1b\x69\x1b\x6d"s, "[partial cut]\n[partial cut]\n"},
      {"user-defined characters",
       "\x1b&\x03\x41\x42\x02" + std::string(6, 'z') + "\x01" + std::string(3, 'z') + "ok\n",
       "[passed over ESC &, user-defined characters (1b 26 03 41 42 02 7a 7a 7a 7a 7a 7a ...)]\nok\n"},
      {"extended commands by their pL pH", "\x1d(A\x02\x00\x00\x00\x1b(A\x04\x00\x30\x37\x03\x0aok\n"s,
       "[passed over GS (, extended command (1d 28 41 02 00 00 00)]\n"
       "[passed over ESC (, extended command (1b 28 41 04 00 30 37 03 0a)]\nok\n"},
      {"Kanji mode off is no note", "\x1c.ok\n"s, "ok\n"},
      {"a maintenance counter", "\x1dg\x30\x00\x14\x00ok\n"s,
       "[passed over GS g, maintenance counter (1d 67 30 00 14 00)]\nok\n"},
      {"Spain I", "\x1bR\x07[\\]{|#\n"s, "¡Ñ¿¨ñ₧\n"},
      {"Germany, and back with ESC @", "\x1bR\x02@[~\n\x1b@@\n"s, "§Äß\n@\n"},
      {"a set this printer has not", "\x1bR\x42#\n"s,
       "[passed over ESC R, an international character set this printer does not have (1b 52 42)]\n#\n"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transcript(decode_escpos(c.bytes)), c.transcript);
  }
  // ESC 4 sets italic for "i" and ESC 5 clears it for "n", giving two spans.
  const Job italic = decode_escpos("\x1b\x34\x01i\x1b\x35\x00n\n"s);
  const auto& spans = std::get<Line>(italic.events[0]).spans;
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_TRUE(spans[0].style.italic);
  EXPECT_FALSE(spans[1].style.italic);
}

// Positions in dots: ESC $ from the margin, ESC \ from the position, tab
// stops set by ESC D in characters; GS L and GS W give the line its area.
TEST(EscposDecoder, PositionsMarginsAndTabStops) {
  // GS L 0x30 sets a 48-dot left margin and GS W 0x01e0 a 480-dot width. ESC D sets stops at
  // columns 10 and 20, which at 12 dots a column are 120 and 240.
  const Job job = decode_escpos(
      "\x1dL\x30\x00\x1dW\xe0\x01\x1b\x44\x0a\x14\x00"
      "2 x\tCaf\xc3\xa9\t3,60\n"
      "Total\x1b$\x90\x01"
      "6,10\n"
      "ab\x1b\\\x18\x00"
      "c\x1b\\\xf4\xff"
      "d\n"
      "x\x1b$\xd0\x07y\n"s);
  ASSERT_EQ(job.events.size(), 4u);
  auto xs = [&](std::size_t i) {
    std::vector<std::pair<int, std::string>> out;
    for (const Span& s : std::get<Line>(job.events[i]).spans) out.emplace_back(s.x, s.text);
    return out;
  };
  using P = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(xs(0), (P{{0, "2 x"}, {120, "Café"}, {240, "3,60"}}));
  // ESC $ 0x0190 puts 6,10 at 400 dots from the margin.
  EXPECT_EQ(xs(1), (P{{0, "Total"}, {400, "6,10"}}));
  EXPECT_EQ(xs(2), (P{{0, "ab"}, {48, "c"}, {48, "d"}}));  // back 12 dots from 60
  // ESC $ 0x07d0 is 2000 dots, past the 480-dot area, so y joins x in one span.
  EXPECT_EQ(xs(3), (P{{0, "xy"}}));                        // past the print area: ignored
  const Line& first = std::get<Line>(job.events[0]);
  // The margin and width of GS L and GS W are kept on each Line.
  EXPECT_EQ(first.left, 48);
  EXPECT_EQ(first.width, 480);
  // The transcript keeps the columns, a space for each 12 dots.
  EXPECT_EQ(transcript(decode_escpos("2 x Caf\xc3\xa9 con leche\x1b$\xc8\x01"
                                     "3,60 \xe2\x82\xac\n"s)),
            "2 x Café con leche                    3,60 €\n");
}

// Character styles, fonts, spacing and feeds as each line and span keeps them.
TEST(EscposDecoder, StylesFontsAndFeeds) {
  struct S {
    const char* what;
    std::string bytes;
    Style style;
  };
  // ESC ! 0x80 underlines with 1 dot. ESC G's double-strike shows as bold, and turning it off
  // keeps ESC E's emphasis.
  const S styles[] = {
      {"underline 1 and 2 dots", "\x1b-\x02x\n"s, Style{.underline = 2}},
      {"underline by ESC !", "\x1b!\x80x\n"s, Style{.underline = 1}},
      {"reverse", "\x1d\x42\x01x\n"s, Style{.reverse = true}},
      {"double-strike looks bold", "\x1bG\x01x\n"s, Style{.bold = true}},
      {"double-strike off leaves emphasis", "\x1bG\x01\x1b\x45\x01\x1bG\x00x\n"s, Style{.bold = true}},
      {"rotation", "\x1bV\x01x\n"s, Style{.rotated = true}},
      {"font B by ESC M", "\x1bM\x01x\n"s, Style{.font_b = true}},
      {"font B by ESC !", "\x1b!\x01x\n"s, Style{.font_b = true}},
      {"right-side spacing", "\x1b \x03x\n"s, Style{.spacing = 3}},
  };
  for (const S& s : styles) {
    const Job job = decode_escpos(s.bytes);
    ASSERT_EQ(job.events.size(), 1u) << s.what << ": " << transcript(job);
    EXPECT_EQ(std::get<Line>(job.events[0]).spans.at(0).style, s.style) << s.what;
  }
  // Font B advances 9 dots (9*64 = 576). Double width with spacing 3 is (12+3)*2 = 30.
  EXPECT_EQ(advance(Style{.font_b = true}) * 64, 576);  // 64 columns of font B
  EXPECT_EQ(advance(Style{.width = 2, .spacing = 3}), 30);

  // ESC { turns the lines that begin after it; ESC 3 sets the feed, ESC 2
  // restores it, ESC J feeds once.
  const Job job = decode_escpos(
      "\x1b{\x01up\n\x1b{\x00\x1b\x33\x32"
      "a\n\x1b\x32"
      "b\x1bJ\x64\x1bJ\x05"s);
  ASSERT_EQ(job.events.size(), 4u);
  const Line &up = std::get<Line>(job.events[0]), &a = std::get<Line>(job.events[1]),
             &b = std::get<Line>(job.events[2]), &fed = std::get<Line>(job.events[3]);
  EXPECT_TRUE(up.upside_down);
  EXPECT_FALSE(a.upside_down);
  EXPECT_EQ(up.feed, default_line_spacing);
  EXPECT_FALSE(up.spacing_set);
  EXPECT_EQ(a.feed, 50);
  EXPECT_TRUE(a.spacing_set);
  EXPECT_EQ(b.text(), "b");
  EXPECT_EQ(b.feed, 100);
  EXPECT_TRUE(fed.spans.empty());
  EXPECT_EQ(fed.feed, 5);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Row-major dots, one '#' or '.' each, with '/' closing every row.
std::string rows_of(const DotBlock& b) {
  std::string rows;
  for (int y = 0; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) rows += b.dots[static_cast<std::size_t>(y * b.width + x)] ? '#' : '.';
    rows += '/';
  }
  return rows;
}

// Bit images set into the line, graphics of the print buffer, NV and
// downloaded logos, and key-code logos, each defined in the job itself.
TEST(EscposDecoder, BitImagesGraphicsAndLogos) {
  // 24-dot double density: a column of 3 bytes per dot across.
  const Job strip = decode_escpos("\x1b*\x21\x02\x00\xff\x00\x00\x00\x00\x01\n"s);
  // Column 0's first byte 0xff fills its top 8 dots; column 1's last byte 0x01 sets only its
  // bottom dot.
  const Span& s24 = std::get<Line>(strip.events.at(0)).spans.at(0);
  ASSERT_EQ(s24.image.width, 2);
  ASSERT_EQ(s24.image.height, 24);
  EXPECT_EQ(rows_of(s24.image), repeat("#./", 8) + repeat("../", 15) + ".#/");
  EXPECT_EQ(transcript(strip), "[bit image 2x24 dots]\n");
  // 8-dot single density: each bit 3 dots high, each column 2 dots wide.
  const Job eight = decode_escpos("\x1b*\x00\x01\x00\x80\n"s);
  // One 0x80 byte sets the top bit, drawn 3 dots high and 2 wide: 3 rows of "##", then 21 empty
  // rows, 24 in all.
  const Span& s8 = std::get<Line>(eight.events.at(0)).spans.at(0);
  EXPECT_EQ(rows_of(s8.image), repeat("##/", 3) + repeat("../", 21));

  // Row 0 has only its first dot set, row 1 only its last.
  const std::string raster_2x16 = "\x80\x00\x00\x01"s;  // two rows of 16 dots
  const struct {
    const char* what;
    std::string bytes;
    const char* transcript;
    const char* rows;
  } pictures[] = {
      {"GS ( L store and print",
       "\x1d(L\x0e\x00\x30\x70\x30\x01\x01\x31\x10\x00\x02\x00"s + raster_2x16 + "\x1d(L\x02\x00\x30\x32"s,
       "[graphics 16x2 dots]\n", "#.............../...............#/"},
      {"GS 8 L store, GS ( L print, twice as wide",
       "\x1d"
       "8L\x0e\x00\x00\x00\x30\x70\x30\x02\x01\x31\x10\x00\x02\x00"s +
           raster_2x16 + "\x1d(L\x02\x00\x30\x32"s,
       "[graphics 32x2 dots]\n", "##............................../..............................##/"},
      {"FS q and FS p", "\x1cq\x01\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\x00\x01\x1cp\x01\x00"s,
       "[NV logo 1 8x8 dots]\n", "#......./......../......../......../......../......../......../.......#/"},
      {"a key-code logo",
       "\x1d(L\x0f\x00\x30\x43\x30K1\x01\x10\x00\x02\x00\x31"s + raster_2x16 +
           "\x1d(L\x06\x00\x30\x45K1\x01\x01"s,
       "[logo \"K1\" 16x2 dots]\n", "#.............../...............#/"},
      {"GS * and GS /", "\x1d*\x01\x01\x80\x00\x00\x00\x00\x00\x00\x01\x1d/\x00"s,
       "[downloaded bit image 8x8 dots]\n",
       "#......./......../......../......../......../......../......../.......#/"},
  };
  // Each picture must be the job's only event. In the GS 8 L case, bx 2 doubles the stored width
  // to 32 dots.
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.what);
    const Job job = decode_escpos(p.bytes);
    EXPECT_EQ(transcript(job), p.transcript);
    ASSERT_EQ(job.events.size(), 1u);
    EXPECT_EQ(rows_of(std::get<Dots>(job.events[0]).block), p.rows);
  }
  // FS p 2 and key code "XY" were never defined in the job, so each note quotes its whole command.
  EXPECT_EQ(transcript(decode_escpos("\x1cp\x02\x00\x1d(L\x06\x00\x30\x45XY\x01\x01"s)),
            "[passed over FS p, NV logo 2 was not defined in this job (1c 70 02 00)]\n"
            "[passed over GS ( L, key code \"XY\" was not defined in this job (1d 28 4c 06 00 30 45 58 59 01 "
            "01)]\n");
}

// Every barcode of the common set, PDF417, and the human-readable text above or below.
TEST(EscposDecoder, BarcodesAndTheirText) {
  // DataBar's 17 bytes are the 4-byte header plus 13 digits.
  const Case kinds[] = {
      {"UPC-E",
       "\x1dk\x42\x06"
       "123456"s,
       "[UPC-E 123456]\n"},
      {"ITF",
       "\x1dk\x05"
       "123456\x00"s,
       "[ITF 123456]\n"},
      {"CODABAR",
       "\x1dk\x47\x06"
       "A1234B"s,
       "[CODABAR A1234B]\n"},
      {"CODE93",
       "\x1dk\x48\x06"
       "KESTRO"s,
       "[CODE93 KESTRO]\n"},
      {"GS1-128", "\x1dk\x4a\x14{1(01)04912345123459"s, "[GS1-128 (01)04912345123459]\n"},
      {"PDF417", "\x1d(k\x09\x00\x30\x50\x30Kestro\x1d(k\x03\x00\x30\x51\x30"s, "[PDF417: Kestro]\n"},
      {"a DataBar is passed over",
       "\x1dk\x4b\x0d"
       "0123456789012"s,
       "[passed over GS k, a barcode of a kind not drawn (17 bytes)]\n"},
  };
  for (const Case& c : kinds) {
    SCOPED_TRACE(c.what);
    const Job job = decode_escpos(c.bytes);
    EXPECT_EQ(transcript(job), c.transcript);
    // Checked only for drawn barcodes, which must be wider than 20 dots.
    if (const auto* dots = std::get_if<Dots>(&job.events.at(0))) {
      EXPECT_GT(dots->block.width, 20);
    }
  }
  const std::string ean =
      "\x1dk\x43\x0d"
      "4006381333931"s;
  // GS H 2 puts the text below, 0x31 above, 3 both. With GS f 1 (font B) the centring takes 9
  // leading spaces instead of 8.
  EXPECT_EQ(transcript(decode_escpos("\x1dH\x02" + ean)), "[EAN-13 4006381333931]\n        4006381333931\n");
  EXPECT_EQ(transcript(decode_escpos("\x1dH\x31" + ean)), "        4006381333931\n[EAN-13 4006381333931]\n");
  EXPECT_EQ(transcript(decode_escpos("\x1dH\x03\x1d\x66\x01" + ean)),
            "         4006381333931\n[EAN-13 4006381333931]\n         4006381333931\n");
  const Job hri = decode_escpos("\x1dH\x02\x1d\x66\x01" + ean);
  const Span& text = std::get<Line>(hri.events.at(1)).spans.at(0);
  EXPECT_TRUE(text.style.font_b);
  const int bars = std::get<Dots>(hri.events.at(0)).block.width;
  // 13 digits of 9-dot font B, centred under the bars.
  EXPECT_EQ(text.x, (bars - 13 * 9) / 2);  // centred on the bars
}

// One job of thousands of symbols is cut once its pictures pass what a
// picture can show; a server's budget shared by jobs refuses past its limit
// and takes back what a finished job held.
TEST(EscposDecoder, PicturesCountAgainstTheBudgets) {
  // Module size 8, then 4000 QR codes each stored and printed. Each store's pL is the data length
  // plus 3.
  std::string many = "\x1d(k\x03\x00\x31\x43\x08"s;
  for (int i = 0; i < 4000; ++i) {
    const std::string data = "https://pos.example/t/" + std::to_string(i);
    many += "\x1d(k"s + static_cast<char>(data.size() + 3) + '\0' + "\x31\x50\x30" + data +
            "\x1d(k\x03\x00\x31\x51\x30"s;
  }
  const Job job = decode_escpos(many);
  std::size_t codes = 0;
  for (const Event& e : job.events) codes += std::holds_alternative<Dots>(e) ? 1 : 0;
  EXPECT_GT(codes, 100u);
  EXPECT_LT(codes, 4000u);
  const std::string& last = std::get<Note>(job.events.back()).text;
  EXPECT_TRUE(last.starts_with("job cut: its pictures are taller than 32000 dots; the last ")) << last;

  // One 100000-dot budget shared by both jobs in the block below.
  DotBudget budget(100000);
  {
    // 32 bytes across is 256 dots, times 64 rows: 16384 dots held while the job lives.
    const Job held = decode_escpos("\x1dv0\x00\x20\x00\x40\x00"s + std::string(32 * 64, '\xff'), std::nullopt,
                                   576, &budget);
    EXPECT_EQ(budget.held(), 256u * 64);
    // 72 bytes (576 dots) by 256 rows is 147456 dots, more than the 83616 left. The 18443 bytes
    // are the 8-byte header, 18432 of data and "ok\n": the whole job.
    const Job refused = decode_escpos("\x1dv0\x00\x48\x00\x00\x01"s + std::string(72 * 256, '\xff') + "ok\n",
                                      std::nullopt, 576, &budget);
    EXPECT_EQ(
        transcript(refused),
        "[job cut: the printer's pictures of other jobs leave no room for its own; the last 18443 bytes were "
        "not drawn]\n");
  }
  // Both jobs are gone with the block, and what they held has returned to the budget.
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace kestro::vprinter
