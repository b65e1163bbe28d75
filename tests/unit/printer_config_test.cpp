/*
 * Checks the printer list file format from both sides. parse_printer_list on raw text and
 * read_printer_list on an already parsed JSON value must accept and refuse the same inputs with
 * the same messages. render_printer_list and its compact variant must write a fixed byte layout
 * that parses back to equal records. A table of cases drives the reader test; each case gives an
 * input and either an expected error text or an expected record count. The optional queue and mac
 * members are covered on both sides: they are read from the object form only, and written after
 * role only when set.
 */
#include "printers/printer_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kestro {
namespace {

// One reader case. `what` names it in the failure trace, and an empty `error` means the input must
// parse, in which case `count` is the number of records expected. For refused inputs `count` stays
// zero and is not checked.
struct ReadCase {
  const char* what;
  std::string input;
  std::string error;  // empty: accepted
  std::size_t count = 0;
};

// Builds a bare nested array of the given depth, e.g. deep(2) is "[[]]". The nesting cases wrap it
// in the outer array and a record object, which add two levels, so deep(126) reaches 128 in all
// and deep(127) reaches 129.
std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Builds one record object from ready-made member texts, each defaulting to a valid ip, port, name
// or role. Passing an empty text leaves that member out, which is how the missing-member and
// bad-value cases are made.
std::string rec(const std::string& ip = R"("ip":"10.0.0.5")", const std::string& port = R"("port":9100)",
                const std::string& name = R"("name":"Caja")", const std::string& role = R"("role":"caja")") {
  std::string r = "{";
  // A comma is added only once something besides the opening brace is in the buffer. A left-out
  // first member therefore leaves no leading comma, e.g. with ip empty the text starts
  // {"port":9100.
  for (const auto* part : {&ip, &port, &name, &role})
    if (!part->empty()) r += (r.size() > 1 ? "," : "") + *part;
  return r + "}";
}

TEST(PrinterListReader, AcceptsAndRefusesAsTheFileRulesSay) {
  // Error texts are compared whole, so any change in message wording breaks these cases. That
  // includes the ip, port, name, role order in which the first missing member is reported.
  const ReadCase cases[] = {
      {"empty array", "[]", "", 0},
      {"surrounding white space", " \t\r\n[]\n\r\t ", "", 0},
      {"object form", "[" + rec() + "]", "", 1},
      {"members in any order", R"([{"role":"r","name":"n","port":1,"ip":"i"}])", "", 1},
      {"unknown members skipped, deep values too",
       R"([{"id":{"a":[1,{"b":null}]},"ip":"i","port":0,"name":"","role":""}])", "", 1},
      {"array form", R"([["10.0.0.5",9100,"Caja","caja"]])", "", 1},
      {"both forms mixed", "[" + rec() + R"(,["a",1,"b","c"]])", "", 2},
      {"port bounds", R"([["a",65535,"b","c"],["a",0,"b","c"]])", "", 2},
      {"nesting of 128 levels", R"([{"ip":"i","port":1,"name":"n","role":"r","x":)" + deep(126) + "}]", "",
       1},
      {"nesting of 129 levels", R"([{"ip":"i","port":1,"name":"n","role":"r","x":)" + deep(127) + "}]",
       "recursion limit exceeded"},
      {"missing role", "[" + rec() + "," + rec(R"("ip":"a")", R"("port":1)", R"("name":"b")", "") + "]",
       "missing field `role`"},
      {"first missing in ip, port, name, role order", R"([{"role":"r","name":"n"}])", "missing field `ip`"},
      {"member names are case-sensitive", R"([{"IP":"a","port":1,"name":"n","role":"r"}])",
       "missing field `ip`"},
      {"duplicate member", R"([{"ip":"a","ip":"b","port":1,"name":"n","role":"r"}])", "duplicate field `ip`"},
      {"port too large", "[" + rec(R"("ip":"a")", R"("port":70000)") + "]",
       "invalid value: integer `70000`, expected u16"},
      {"negative port", "[" + rec(R"("ip":"a")", R"("port":-1)") + "]",
       "invalid value: integer `-1`, expected u16"},
      {"negative zero port", "[" + rec(R"("ip":"a")", R"("port":-0)") + "]",
       "invalid value: integer `-0`, expected u16"},
      {"port as string", "[" + rec(R"("ip":"a")", R"("port":"9100")") + "]",
       "invalid type: string \"9100\", expected u16"},
      {"port with fraction", "[" + rec(R"("ip":"a")", R"("port":9100.5)") + "]",
       "invalid type: floating point `9100.5`, expected u16"},
      {"port with exponent", "[" + rec(R"("ip":"a")", R"("port":1e3)") + "]",
       "invalid type: floating point `1e3`, expected u16"},
      {"null port", "[" + rec(R"("ip":"a")", R"("port":null)") + "]", "invalid type: null, expected u16"},
      {"ip as number", "[" + rec(R"("ip":5)") + "]", "invalid type: integer `5`, expected a string"},
      {"name as null", "[" + rec(R"("ip":"a")", R"("port":1)", R"("name":null)") + "]",
       "invalid type: null, expected a string"},
      {"role as object", "[" + rec(R"("ip":"a")", R"("port":1)", R"("name":"n")", R"("role":{})") + "]",
       "invalid type: map, expected a string"},
      {"short array form", R"([["a",1,"b"]])",
       "invalid length 3, expected struct PrinterConfig with 4 elements"},
      {"long array form", R"([["a",1,"b","c","d"]])",
       "invalid length 5, expected struct PrinterConfig with 4 elements"},
      {"queue printer", R"([{"ip":"","port":0,"name":"Caja","role":"caja","queue":"TM-T20"}])", "", 1},
      {"queue printer without an address", R"([{"name":"Caja","role":"caja","queue":"TM-T20"}])", "", 1},
      {"queue printer still needs its name", R"([{"role":"caja","queue":"TM-T20"}])", "missing field `name`"},
      {"queue as null", "[" + rec() + R"(,{"name":"n","role":"r","queue":null}])",
       "invalid type: null, expected a string"},
      {"duplicate queue", R"([{"name":"n","role":"r","queue":"a","queue":"b"}])", "duplicate field `queue`"},
      {"no queue in the array form", R"([["a",1,"b","c","TM-T20"]])",
       "invalid length 5, expected struct PrinterConfig with 4 elements"},
      {"not an array", "{}", "invalid type: map, expected a sequence"},
      {"element not a record", R"(["a"])", "invalid type: string \"a\", expected struct PrinterConfig"},
      {"mac", R"([{"ip":"a","port":1,"name":"n","role":"r","mac":"02:00:5E:10:00:21"}])", "", 1},
      {"null mac is no mac", R"([{"mac":null,"ip":"a","port":1,"name":"n","role":"r"}])", "", 1},
      {"mac as a number", R"([{"ip":"a","port":1,"name":"n","role":"r","mac":5}])",
       "invalid type: integer `5`, expected a string"},
      {"duplicate mac", R"([{"ip":"a","port":1,"name":"n","role":"r","mac":null,"mac":"x"}])",
       "duplicate field `mac`"},
      {"a fifth element is not a mac", R"([["a",1,"n","r","02:00:5e:10:00:21"]])",
       "invalid length 5, expected struct PrinterConfig with 4 elements"},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, since all cases share one test.
    SCOPED_TRACE(c.what);
    const auto r = parse_printer_list(c.input);
    if (c.error.empty()) {
      // ASSERT ends the whole test on failure, so later cases do not run and value() is never read
      // from a failed result. The streamed error shows why the input was refused.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().size(), c.count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    // The argument road reads the parsed value and must agree, reason included;
    // only a duplicate member cannot show in a value, and a parsed number
    // keeps no trace of how it was written.
    if (c.error.rfind("duplicate", 0) == 0) continue;
    // json::parse throws on malformed text, which would fail the test. So every table input is
    // well-formed JSON, and each refusal in the table is about shape or values.
    const auto a = read_printer_list(nlohmann::json::parse(c.input));
    // The two roads must give the same verdict first. When only the argument road failed, its
    // error is printed.
    ASSERT_EQ(a.ok(), r.ok()) << (a.ok() ? "" : a.error());
    if (r.ok()) {
      EXPECT_EQ(a.value(), r.value());
    } else if (c.error.find("floating point") == std::string::npos) {
      EXPECT_EQ(a.error(), r.error());
    }
  }
}

TEST(PrinterListReader, RefusesWhatIsNotOneWholeValidText) {
  // None of these is exactly one complete valid JSON text, so only refusal is checked, not the
  // message. They are not passed to read_printer_list, since json::parse would throw first.
  for (const std::string input : {"", "\xEF\xBB\xBF[]", "[] []", "[]x", "[", "[1,]", "[\"\xff\"]", "nul"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse_printer_list(input).ok());
  }
}

TEST(PrinterListReader, KeepsValuesOrderAndDuplicates) {
  // Records come back in file order, object and array forms alike. Identical records are both kept
  // rather than merged, and a non-ASCII name survives unchanged.
  const auto r = parse_printer_list(
      R"([{"role":"cocina","name":"Cocina ñ","port":9101,"ip":"10.0.0.6"},["10.0.0.5",9100,"Caja","caja"],)"
      R"(["10.0.0.5",9100,"Caja","caja"]])");
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<PrinterConfig> expected{{"10.0.0.6", 9101, "Cocina ñ", "cocina"},
                                            {"10.0.0.5", 9100, "Caja", "caja"},
                                            {"10.0.0.5", 9100, "Caja", "caja"}};
  EXPECT_EQ(r.value(), expected);
}

TEST(PrinterListWriter, WritesTheFileLayoutByteForByte) {
  // An empty list is written as bare [] with no newline. Otherwise records are indented by two
  // spaces, members appear in ip, port, name, role order, and there is no trailing newline.
  EXPECT_EQ(render_printer_list({}), "[]");
  EXPECT_EQ(render_printer_list({{"192.168.1.50", 9100, "Caja", "caja"}}),
            "[\n  {\n    \"ip\": \"192.168.1.50\",\n    \"port\": 9100,\n    \"name\": \"Caja\",\n"
            "    \"role\": \"caja\"\n  }\n]");
  EXPECT_EQ(render_printer_list({{"a", 1, "b", "c"}, {"d", 2, "e", "f"}}),
            "[\n  {\n    \"ip\": \"a\",\n    \"port\": 1,\n    \"name\": \"b\",\n    \"role\": \"c\"\n  },\n"
            "  {\n    \"ip\": \"d\",\n    \"port\": 2,\n    \"name\": \"e\",\n    \"role\": \"f\"\n  }\n]");
}

TEST(PrinterListWriter, AQueueIsWrittenAfterTheRoleAndOnlyWhenSet) {
  // A std::nullopt queue is left out entirely rather than written as null. The second record keeps
  // an empty ip and a zero port beside its queue.
  const std::vector<PrinterConfig> list{{"a", 1, "b", "c", std::nullopt},
                                        {"", 0, "Caja", "caja", "TM-T20 ñ"}};
  // The address stays in a queue record, so readers that skip `queue` still read the file.
  EXPECT_EQ(render_printer_list(list),
            "[\n  {\n    \"ip\": \"a\",\n    \"port\": 1,\n    \"name\": \"b\",\n    \"role\": \"c\"\n  },\n"
            "  {\n    \"ip\": \"\",\n    \"port\": 0,\n    \"name\": \"Caja\",\n    \"role\": \"caja\",\n"
            "    \"queue\": \"TM-T20 ñ\"\n  }\n]");
  // The compact form has no spaces or newlines at all but keeps the same member order.
  EXPECT_EQ(
      render_printer_list_compact(list),
      R"([{"ip":"a","port":1,"name":"b","role":"c"},{"ip":"","port":0,"name":"Caja","role":"caja","queue":"TM-T20 ñ"}])");
  // Reading the written text back gives equal records, queue included.
  const auto back = parse_printer_list(render_printer_list(list));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), list);
}

TEST(PrinterListWriter, EscapesOnlyWhatJsonNeedsAndRoundTrips) {
  const std::string tricky = "q\" b\\ \b\f\n\r\t \x01\x1f ñ€";
  const std::vector<PrinterConfig> list{{tricky, 0, "Barra \xc3\xa1", ""}};
  const std::string text = render_printer_list(list);
  EXPECT_NE(text.find(R"("ip": "q\" b\\ \b\f\n\r\t \u0001\u001f ñ€")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"Barra \xc3\xa1\""), std::string::npos);
  // A raw carriage return in the output would mean \r went unescaped; the layout itself uses only
  // \n line ends.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const auto back = parse_printer_list(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), list);
  // The compact writer escapes exactly as the pretty one does.
  EXPECT_EQ(render_printer_list_compact(list),
            R"([{"ip":"q\" b\\ \b\f\n\r\t \u0001\u001f ñ€","port":0,"name":"Barra á","role":""}])");
}

// `mac` (read in the table above: optional, object form only) is written only when set,
// so a list without one is written as before.
TEST(PrinterListMac, IsReadWhenGivenAndWrittenOnlyWhenSet) {
  // A mac is kept as written, upper case included, with no normalising.
  EXPECT_EQ(parse_printer_list(R"([{"ip":"a","port":1,"name":"n","role":"r","mac":"02:00:5E:10:00:21"}])")
                .value()[0]
                .mac,
            "02:00:5E:10:00:21");
  // An explicit null reads the same as an absent member.
  EXPECT_EQ(parse_printer_list(R"([{"mac":null,"ip":"a","port":1,"name":"n","role":"r"}])").value()[0].mac,
            std::nullopt);

  // The four-value initialiser leaves the optional members unset, so only mac is set here.
  PrinterConfig moved{"10.0.0.7", 9100, "Cocina", "cocina"};
  moved.mac = "02:00:5e:10:00:21";
  const std::vector<PrinterConfig> list{moved, {"10.0.0.8", 9100, "Caja", "caja"}};
  // mac is written after role. The second record has no mac, so it gets no mac member at all.
  EXPECT_EQ(render_printer_list(list),
            "[\n  {\n    \"ip\": \"10.0.0.7\",\n    \"port\": 9100,\n    \"name\": \"Cocina\",\n"
            "    \"role\": \"cocina\",\n    \"mac\": \"02:00:5e:10:00:21\"\n  },\n"
            "  {\n    \"ip\": \"10.0.0.8\",\n    \"port\": 9100,\n    \"name\": \"Caja\",\n"
            "    \"role\": \"caja\"\n  }\n]");
  // The mac survives a write-then-read round trip.
  EXPECT_EQ(parse_printer_list(render_printer_list(list)).value(), list);
  EXPECT_EQ(render_printer_list_compact({moved}),
            R"([{"ip":"10.0.0.7","port":9100,"name":"Cocina","role":"cocina","mac":"02:00:5e:10:00:21"}])");
}

}  // namespace
}  // namespace kestro
