/*
 * Pins how the models' records are written to JSON and read back, down to exact texts and error
 * messages. Two filled sample records feed both the write and the round-trip tests, so a changed
 * value in them changes the expected texts too. Direct writes keep the declaration order of the
 * members, while the way through a JSON value sorts the keys. Reading starts from a value or from
 * text; both share the rules on kinds, ranges and null but differ in member order, duplicate keys
 * and the position given in errors.
 */
#include "record_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvaske::models {
namespace {

using nlohmann::json;

// Optionals such as finished_at and fail_reason stay empty so that the expected text has to show
// null beside set members. The times 1, 2 and 3 are distinct, so two of them swapped in the writer
// would change the text.
OrderRecord full_order() {
  OrderRecord o;
  o.order_id = "O1";
  o.location_id = "L1";
  o.pay_status = "paid";
  // The keys come in as b, a and z, c. A JSON value keeps its object keys sorted, so the text
  // shows a before b and c before z, even where the record's own members stay in declaration
  // order.
  o.configuration = json::parse(R"j({"b":1,"a":{"z":true,"c":[1.5,"x"]}})j");
  o.files = {OrderFile{.file_index = 0,
                       .tmp_file_id = "t0",
                       .file_id = "f0",
                       .key = std::nullopt,
                       .name = "a.pdf",
                       .type = "application/pdf",
                       .page_count = 3,
                       .done = true}};
  o.status = "printing";
  o.claimed_at = 1;
  o.accepted_at = 2;
  o.started_at = 3;
  o.finished_at = std::nullopt;
  o.job_refs = {"7"};
  o.fail_reason = std::nullopt;
  o.reported_status = "printing";
  o.needs_report = std::nullopt;
  o.last_printer = "P";
  o.last_printer_up_time = 86'400;
  o.created_at = -5;
  o.updated_at = 9;
  return o;
}

// Starts from defaults(), so the expected texts depend on the default nickname and prices as well
// as on the values set here.
PrinterProfile full_profile() {
  PrinterProfile p;
  p.name = "ipp://x";
  p.uri = "http://127.0.0.1:631/ipp/print";
  p.config = PrinterConfig::defaults();
  p.config.priority = 2;
  p.config.page_count = 40;
  p.state = PrinterStateSnapshot{true, "idle", "none", 0.5};
  p.operational = true;
  p.active_orders = {"O1"};
  p.successful_jobs = 3;
  p.last_configured = 10;
  p.last_state_checked = 11;
  return p;
}

// The exact compact text of fully set records: declaration order, escaping,
// floats with ".0", null for absent optionals.
TEST(ModelsWrite, CompactTextOfEveryRecord) {
  // Members are filled by position here and in the aggregates below, so a member inserted in the
  // middle of a record shifts the values after it.
  AuthState auth{true, "u", "t", {"a", "b"}, std::nullopt, "L", "acc", "ref", 3600};
  EXPECT_EQ(to_compact_text(auth),
            R"j({"is_logged_in":true,"user_id":"u","user_type":"t","permission":["a","b"],"business":null,)j"
            R"j("location_id":"L","access_token":"acc","refresh_token":"ref","expires_in":3600})j");
  EXPECT_EQ(to_compact_text(ServerSettings::with_defaults()),
            R"j({"configured":false,"relay_url":"http://localhost:8003","central_url":"http://localhost:8000",)j"
            R"j("central_secret":"","machine_key":""})j");
  EXPECT_EQ(to_compact_text(PrinterConfig::defaults()),
            R"j({"nickname":"printer","enabled":false,"duplex":false,"color":false,"priority":null,"page_count":0,)j"
            R"j("single_black":2.0,"double_black":3.0,"single_color":10.0,"double_color":15.0})j");
  EXPECT_EQ(to_compact_text(full_profile()),
            R"j({"name":"ipp://x","uri":"http://127.0.0.1:631/ipp/print","config":{"nickname":"printer",)j"
            R"j("enabled":false,"duplex":false,"color":false,"priority":2,"page_count":40,"single_black":2.0,)j"
            R"j("double_black":3.0,"single_color":10.0,"double_color":15.0},"state":{"printer_accepting_jobs":true,)j"
            R"j("printer_state":"idle","printer_state_reasons":"none","printer_marker_level":0.5},"operational":true,)j"
            R"j("active_orders":["O1"],"successful_jobs":3,"last_configured":10,"last_state_checked":11})j");
  EXPECT_EQ(
      to_compact_text(PrinterStateSnapshot{}),
      R"j({"printer_accepting_jobs":null,"printer_state":null,"printer_state_reasons":null,"printer_marker_level":null})j");
  EXPECT_EQ(
      to_compact_text(PrinterInfo{"n", "u", "", 0, 3, "Idle", {"none"}, true, 0, {"k"}, {"50"}, {"application/pdf"}}),
      R"j({"name":"n","uri":"u","host":"","port":0,"state":3,"state_label":"Idle","state_reasons":["none"],)j"
      R"j("accepting_jobs":true,"queued_job_count":0,"marker_names":["k"],"marker_levels":["50"],)j"
      R"j("document_formats":["application/pdf"]})j");
  EXPECT_EQ(to_compact_text(
                PrintResult{5, "u", "application/pdf", false, "submitted", "Job 5 submitted (1 copies, sent as-is)"}),
            R"j({"job_id":5,"printer_uri":"u","document_format":"application/pdf","converted":false,)j"
            R"j("status":"submitted","message":"Job 5 submitted (1 copies, sent as-is)"})j");
  EXPECT_EQ(to_compact_text(AgentLogEntry{"2024-02-29T23:59:59Z", "ok", "[AGENT] started — relay sync"}),
            R"j({"time":"2024-02-29T23:59:59Z","level":"ok","message":"[AGENT] started — relay sync"})j");
  EXPECT_EQ(to_compact_text(AgentUiState{}),
            R"j({"running":false,"paused":false,"scope":"","synced":false,"last_synced":null,"printers_total":0,)j"
            R"j("operational_printers":0,"queued_orders":0,"active_orders":0,"completed_jobs":0})j");
  EXPECT_EQ(to_compact_text(SystemStatus{"linux",
                                         "Linux (x86_64-bit)",
                                         false,
                                         std::nullopt,
                                         true,
                                         std::nullopt,
                                         false,
                                         {SystemCheck{"wsl2", "WSL2 Runtime", "skipped", "Not required on this OS"}}}),
            R"j({"os":"linux","os_label":"Linux (x86_64-bit)","cups_filters_installed":false,"cups_filter_path":null,)j"
            R"j("wsl2_installed":true,"wsl_version":null,"setup_complete":false,"checks":[{"key":"wsl2",)j"
            R"j("label":"WSL2 Runtime","status":"skipped","message":"Not required on this OS"}]})j");
  EXPECT_EQ(to_compact_text(SetupProgress{"os_detect", "OS", "ok", "m", 5.0f, "linux"}),
            R"j({"step":"os_detect","label":"OS","status":"ok","message":"m","percent":5.0,"detail":"linux"})j");
  EXPECT_EQ(
      to_compact_text(full_order()),
      R"j({"order_id":"O1","location_id":"L1","pay_status":"paid","configuration":{"a":{"c":[1.5,"x"],"z":true},"b":1},)j"
      R"j("files":[{"file_index":0,"tmp_file_id":"t0","file_id":"f0","key":null,"name":"a.pdf",)j"
      R"j("type":"application/pdf","page_count":3,"done":true}],"status":"printing","claimed_at":1,)j"
      R"j("accepted_at":2,"started_at":3,"finished_at":null,"job_refs":["7"],"fail_reason":null,)j"
      R"j("reported_status":"printing","needs_report":null,"last_printer":"P","last_printer_up_time":86400,)j"
      R"j("created_at":-5,"updated_at":9})j");
  EXPECT_EQ(
      to_compact_text(CentralOrder{"O", "L", "waiting", "unpaid", 12.0, std::nullopt, "99", "2024-01-01T00:00:00Z"}),
      R"j({"order_id":"O","location_id":"L","job_status":"waiting","pay_status":"unpaid","cost":12.0,)j"
      R"j("name":null,"mobile":"99","created_at":"2024-01-01T00:00:00Z"})j");
  EXPECT_EQ(to_compact_text(std::vector<CentralOrder>{}), "[]");
  EXPECT_EQ(to_compact_text(std::vector<OrderRecord>{OrderRecord{}}).substr(0, 2), "[{");
}

// Writing through to_value() loses the declaration order, because a JSON value stores its keys
// sorted. Nested records are sorted too: inside config, color comes first although nickname is
// declared first.
TEST(ModelsWrite, ValueFormSortsKeysAtEveryLevel) {
  EXPECT_EQ(dump_compact(to_value(full_profile())).substr(0, 61),
            R"j({"active_orders":["O1"],"config":{"color":false,"double_black)j");
  // An empty record still gives all 18 keys, the unset optionals among them; members are not
  // dropped when they hold nothing.
  json order = to_value(OrderRecord{});
  std::vector<std::string> keys;
  for (auto& [k, v] : order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted_at", "claimed_at", "configuration", "created_at", "fail_reason",
                                            "files", "finished_at", "job_refs", "last_printer", "last_printer_up_time",
                                            "location_id", "needs_report", "order_id", "pay_status", "reported_status",
                                            "started_at", "status", "updated_at"}));
  AdminMeta meta{"L", false, 1, 2, "1700000000000", "Linux (x86_64-bit)", "0.1.0"};
  EXPECT_EQ(dump_compact(to_value(meta)),
            R"j({"app_version":"0.1.0","jobs_count":2,"location":"L","os":"Linux (x86_64-bit)","paused":false,)j"
            R"j("printer_count":1,"timestamp":"1700000000000"})j");
}

// The layout is two spaces a level, an empty list kept on one line as [] and no newline at the
// end.
TEST(ModelsWrite, IndentedFormOfTheSessionFile) {
  AuthState out{};
  EXPECT_EQ(to_indented_text(out),
            "{\n  \"is_logged_in\": false,\n  \"user_id\": null,\n  \"user_type\": null,\n  \"permission\": [],\n"
            "  \"business\": null,\n  \"location_id\": null,\n  \"access_token\": null,\n  \"refresh_token\": null,\n"
            "  \"expires_in\": null\n}");
  AuthState in{true, std::nullopt, std::nullopt, {"p"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7};
  EXPECT_NE(to_indented_text(in).find("  \"permission\": [\n    \"p\"\n  ],\n"), std::string::npos);
}

// Each number is written, parsed again and dumped, so the table fixes value and kind rather than
// spelling. A bare 2 would parse as an integer, dump as 2 and fail against 2.0. JSON has no form
// for NaN and infinity, so both become null.
TEST(ModelsWrite, FloatsAndTexts) {
  struct Case {
    double value;
    const char* text;
  };
  for (auto [value, text] : std::initializer_list<Case>{{2.0, "2.0"},
                                                        {0.0, "0.0"},
                                                        {0.1, "0.1"},
                                                        {1e20, "1e+20"},
                                                        {std::nan(""), "null"},
                                                        {std::numeric_limits<double>::infinity(), "null"}}) {
    PrinterConfig c{};
    c.single_black = value;
    json v = json::parse(to_compact_text(c));
    EXPECT_EQ(v["single_black"].dump(), text) << value;
  }
  SetupProgress p{};
  // As a double, 0.1f is about 0.10000000149. The text has to be the shortest one for a float,
  // 0.1; widening before formatting would print the long tail.
  p.percent = 0.1f;
  EXPECT_NE(to_compact_text(p).find("\"percent\":0.1,"), std::string::npos);

  // Of the characters here, the newline, quotes, backslash and 0x01 are escaped; ø, 0x7f and the
  // slash pass through unchanged.
  AgentLogEntry e{"t", "info", "line\nbreak \"quoted\" \\ ø \x01 \x7f /"};
  EXPECT_EQ(to_compact_text(e),
            "{\"time\":\"t\",\"level\":\"info\",\"message\":\"line\\nbreak \\\"quoted\\\" \\\\ ø \\u0001 \x7f /\"}");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Writing must not throw on them but put
  // U+FFFD, the bytes EF BF BD, in their place. How many replacements appear is not checked.
  e.message = "bad \xff\xfe utf8";
  EXPECT_NO_THROW(to_compact_text(e));
  EXPECT_NE(to_compact_text(e).find("bad \xEF\xBF\xBD"), std::string::npos);
}

// Round trip through the value form for every record that is read.
TEST(ModelsRead, RoundTrips) {
  EXPECT_EQ(from_value<OrderRecord>(to_value(full_order())).value(), full_order());
  EXPECT_EQ(from_value<PrinterProfile>(to_value(full_profile())).value(), full_profile());
  // The empty location_id must come back as set but empty, not as null. The largest unsigned
  // 64-bit number, 18446744073709551615, would lose digits if it passed through a double on the
  // way.
  AuthState auth{true, "u", "t", {"a"}, "B", "", "acc", "ref", std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(from_text<AuthState>(to_indented_text(auth)).value(), auth);
  ServerSettings s{true, "r", "c", "s", "k"};
  EXPECT_EQ(from_text<ServerSettings>(to_indented_text(s)).value(), s);
  EXPECT_EQ(from_value<ServerSettings>(json::parse(to_compact_text(s))).value(), s);
}

// An absent key is no error and leaves the member as in the type's {} value. A left-out
// central_url, for example, reads as empty text and not as the URL that with_defaults() sets.
TEST(ModelsRead, MissingKeysGiveZeroValuesNotDefaults) {
  for (const char* text : {"{}", "[]"}) {
    json empty = json::parse(text);
    EXPECT_EQ(from_value<PrinterConfig>(empty).value(), PrinterConfig{}) << text;
    EXPECT_EQ(from_value<PrinterProfile>(empty).value(), PrinterProfile{}) << text;
    EXPECT_EQ(from_value<OrderRecord>(empty).value(), OrderRecord{}) << text;
    EXPECT_EQ(from_value<OrderFile>(empty).value(), OrderFile{}) << text;
    EXPECT_EQ(from_value<ServerSettings>(empty).value(), ServerSettings{}) << text;
    EXPECT_EQ(from_value<AuthState>(empty).value(), AuthState{}) << text;
  }
  EXPECT_TRUE(from_value<OrderRecord>(json::object()).value().configuration.is_null());
  // The payload is not given and stays TokenPayload{}. Giving it as null is a different matter and
  // is refused, see LoginAnswer.
  auto login = from_value<ServerLoginResponse>(json::parse(R"j({"success":true,"access_token":"a","message":"hi"})j"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->payload, TokenPayload{});
}

// Names are matched with case: Enabled is an unknown key, so enabled stays false. An unknown key
// is skipped together with whatever it holds.
TEST(ModelsRead, UnknownAndMiscasedKeysAreIgnored) {
  auto c = from_value<PrinterConfig>(json::parse(R"j({"Enabled":true,"extra":{"deep":[null]},"nickname":"n"})j"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->nickname, "n");
}

// Flags, texts, numbers, lists and nested records refuse null although they may be left out, so
// absent and null are not interchangeable for them.
TEST(ModelsRead, NullIsOnlyForOptionalsAndConfiguration) {
  EXPECT_FALSE(from_value<PrinterConfig>(json::parse(R"j({"enabled":null})j")));
  EXPECT_FALSE(from_value<PrinterConfig>(json::parse(R"j({"nickname":null})j")));
  EXPECT_FALSE(from_value<PrinterConfig>(json::parse(R"j({"page_count":null})j")));
  EXPECT_FALSE(from_value<PrinterProfile>(json::parse(R"j({"active_orders":null})j")));
  EXPECT_FALSE(from_value<PrinterProfile>(json::parse(R"j({"config":null})j")));
  EXPECT_FALSE(from_value<OrderRecord>(json::parse(R"j({"files":null})j")));
  EXPECT_EQ(from_value<PrinterConfig>(json::parse(R"j({"priority":null})j")).value().priority, std::nullopt);
  EXPECT_EQ(from_value<OrderRecord>(json::parse(R"j({"claimed_at":null})j")).value().claimed_at, std::nullopt);
  EXPECT_TRUE(from_value<OrderRecord>(json::parse(R"j({"configuration":null})j")).value().configuration.is_null());
  EXPECT_EQ(from_value<PrinterConfig>(json::parse("null")).error(),
            "invalid type: null, expected struct PrinterConfig");
  // The same message as for a bare PrinterConfig: the error names the type that did not fit, but
  // neither the outer record nor the key config.
  EXPECT_EQ(from_value<PrinterProfile>(json::parse(R"j({"config":null})j")).error(),
            "invalid type: null, expected struct PrinterConfig");
}

// The way through dump and parse shows that nothing is lost in text form. Key order plays no part
// in the comparison, as both sides sort their keys.
TEST(ModelsRead, ConfigurationKeepsAnyValue) {
  for (const char* text : {"null", "3", "-2.5", "\"s\"", "[1,{\"b\":1,\"a\":2}]", "{\"z\":1,\"a\":[]}"}) {
    OrderRecord o;
    o.configuration = json::parse(text);
    auto back = from_value<OrderRecord>(json::parse(dump_compact(to_value(o))));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->configuration, json::parse(text)) << text;
  }
}

// Numbers are strict: no silent conversion between kinds or out of range.
TEST(ModelsRead, NumbersAreCheckedByKindAndRange) {
  struct Case {
    const char* profile;
    const char* error;  // nullptr: reads
  };
  // "Invalid type" means the wrong kind, "invalid value" the right kind out of range. 4294967295
  // (2^32 - 1) still fits u32 and 4294967296 does not; -2^63 fits i64 and 2^63 does not. An
  // integer is accepted for a floating point member, but not the reverse: 3.0 is refused for
  // page_count, and 1e3 counts as floating point however whole it is. A state of [] reads as a
  // snapshot given by position with no members.
  const Case cases[] = {
      {R"j({"config":{"page_count":3}})j", nullptr},
      {R"j({"config":{"page_count":4294967295}})j", nullptr},
      {R"j({"config":{"page_count":3.0}})j", "invalid type: floating point `3.0`, expected u32"},
      {R"j({"config":{"page_count":-1}})j", "invalid value: integer `-1`, expected u32"},
      {R"j({"config":{"page_count":4294967296}})j", "invalid value: integer `4294967296`, expected u32"},
      {R"j({"config":{"page_count":"3"}})j", "invalid type: string \"3\", expected u32"},
      {R"j({"config":{"single_black":3}})j", nullptr},
      {R"j({"config":{"single_black":true}})j", "invalid type: boolean `true`, expected f64"},
      {R"j({"config":{"priority":-9223372036854775808}})j", nullptr},
      {R"j({"config":{"priority":9223372036854775808}})j",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"j({"config":{"priority":1e3}})j", "invalid type: floating point `1000.0`, expected i64"},
      {R"j({"successful_jobs":18446744073709551615})j", nullptr},
      {R"j({"successful_jobs":-1})j", "invalid value: integer `-1`, expected u64"},
      {R"j({"last_configured":1.5})j", "invalid type: floating point `1.5`, expected i64"},
      {R"j({"operational":1})j", "invalid type: integer `1`, expected a boolean"},
      {R"j({"active_orders":"O1"})j", "invalid type: string \"O1\", expected a sequence"},
      {R"j({"active_orders":[1]})j", "invalid type: integer `1`, expected a string"},
      {R"j({"state":[]})j", nullptr},
      {R"j({"state":"idle"})j", "invalid type: string \"idle\", expected struct PrinterStateSnapshot"},
      {R"j({"state":{"printer_marker_level":7}})j", nullptr},
  };
  // error() is meaningful only after a failed read, so ASSERT guards it and ends the test at the
  // first surprise. In the other branch error() is evaluated only if the expectation fails, since
  // GoogleTest builds the message just then.
  for (const auto& c : cases) {
    auto read = from_value<PrinterProfile>(json::parse(c.profile));
    if (c.error) {
      ASSERT_FALSE(read) << c.profile;
      EXPECT_EQ(read.error(), c.error) << c.profile;
    } else {
      EXPECT_TRUE(read) << c.profile << ": " << read.error();
    }
  }
  EXPECT_EQ(from_value<PrinterProfile>(json::parse(R"j({"config":{"single_black":3}})j")).value().config.single_black,
            3.0);
  auto order = json::parse(R"j({"files":[{"done":"true"}]})j");
  EXPECT_EQ(from_value<OrderRecord>(order).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_FALSE(from_value<OrderRecord>(json::parse(R"j({"created_at":1.0})j")));
}

// Members are read one by one in the object's own order (key order in a JSON
// value, the order of the text in a text read): the first misfit is reported.
TEST(ModelsRead, FirstMemberThatDoesNotFitIsReported) {
  // The text has success first, but the parsed value holds access_token before it, so the 5 is
  // reported and not "yes".
  EXPECT_EQ(from_value<ServerLoginResponse>(json::parse(R"j({"success":"yes","access_token":5})j")).error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(from_value<PrinterConfig>(json::parse(R"j({"page_count":-1,"color":1})j")).error(),
            "invalid type: integer `1`, expected a boolean");
  // Text order decides here: relay_url is reported although configured would sort first. Column 33
  // is the closing brace, not the 5 at column 14, so the position marks the end of the object
  // rather than the misfit.
  EXPECT_EQ(from_text<ServerSettings>(R"j({"relay_url":5,"configured":null})j").error(),
            "invalid type: integer `5`, expected a string at line 1 column 33");
  // By key order central_url would come first and the message would name true; in the text
  // machine_key comes first.
  EXPECT_EQ(from_text<ServerSettings>(R"j({"machine_key":null,"central_url":true})j").error(),
            "invalid type: null, expected a string at line 1 column 39");
}

// Outside input that may hold a secret is read by the same rules, but the
// error names only the kind of the value that does not fit.
TEST(ModelsRead, UnquotedReadingNamesKindsNotValues) {
  // Only the quoted value is dropped; the kind, the expected type and the split between invalid
  // type and invalid value stay as in the ordinary reader.
  EXPECT_EQ(from_value_unquoted<ServerSettings>(json::parse(R"j({"central_secret":424242})j")).error(),
            "invalid type: integer, expected a string");
  EXPECT_EQ(from_value_unquoted<ServerLoginResponse>(json::parse(R"j({"success":"tok-1"})j")).error(),
            "invalid type: string, expected a boolean");
  EXPECT_EQ(from_value_unquoted<ServerLoginResponse>(json::parse(R"j({"expires_in":-7})j")).error(),
            "invalid value: integer, expected u64");
  EXPECT_EQ(from_value_unquoted<ServerLoginResponse>(json::parse(R"j({"expires_in":2.5})j")).error(),
            "invalid type: floating point, expected u64");
  EXPECT_EQ(from_value_unquoted<uint32_t>(json::parse("4294967296")).error(), "invalid value: integer, expected u32");
  EXPECT_EQ(from_value_unquoted<std::string>(json::parse("true")).error(), "invalid type: boolean, expected a string");
  EXPECT_EQ(from_value_unquoted<std::optional<bool>>(json::parse("null")).value(), std::nullopt);
  EXPECT_EQ(from_value_unquoted<std::optional<uint32_t>>(json::parse("7")).value(), 7u);
  // A record only from an object, not from positional arrays.
  EXPECT_EQ(from_value_unquoted<ServerSettings>(json::parse(R"j([true,"x"])j")).error(),
            "invalid type: sequence, expected struct ServerSettings");
  EXPECT_EQ(from_value_unquoted<ServerSettings>(json::parse(R"j("pw")j")).error(),
            "invalid type: string, expected struct ServerSettings");
  // The ordinary reader still quotes afterwards.
  EXPECT_EQ(from_value<ServerSettings>(json::parse(R"j({"central_secret":424242})j")).error(),
            "invalid type: integer `424242`, expected a string");
}

// An array is matched to the members in declaration order and may be shorter: the rest keep their
// {} values, so status is empty. Reordering the members of a record therefore changes what such an
// array means.
TEST(ModelsRead, PositionalArrays) {
  auto o = from_value<OrderRecord>(json::parse(R"j(["O","L","paid"])j"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->order_id, "O");
  EXPECT_EQ(o->pay_status, "paid");
  EXPECT_EQ(o->status, "");
  // One more than the record's 18 members. Null would not fit order_id either, yet the length
  // error is the one reported, so it takes precedence over the elements.
  json nineteen = json::array();
  for (int i = 0; i < 19; ++i) nineteen.push_back(nullptr);
  EXPECT_EQ(from_value<OrderRecord>(nineteen).error(), "invalid length 19, expected fewer elements in array");
  EXPECT_FALSE(from_value<OrderFile>(json::parse("[0,null,null,null,\"n\",\"t\",1,false,0]")));
  auto s = from_value<ServerSettings>(json::parse(R"j([true,"a"])j"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ServerSettings{true, "a", "", "", ""}));
  EXPECT_FALSE(from_value<ServerSettings>(json::parse(R"j(["true"])j")));
  EXPECT_FALSE(from_value<PrinterProfile>(json::parse("7")));
}

TEST(ModelsRead, LoginAnswer) {
  struct Case {
    const char* answer;
    bool reads;
  };
  // The payload may be an object or an array, but not null. Within it business may be null, while
  // u_id has to be text. expires_in takes the full unsigned 64-bit range, and neither a negative
  // number nor a fraction.
  const Case cases[] = {
      {R"j({"success":true,"access_token":"a","payload":null})j", false},
      {R"j({"success":true,"access_token":"a","payload":{"u_id":42}})j", false},
      {R"j({"expires_in":-1})j", false},
      {R"j({"expires_in":1.5})j", false},
      {R"j({"expires_in":18446744073709551615})j", true},
      {R"j({"payload":["u","t",["p"],null,"L"]})j", true},
      {R"j({"payload":{"u_id":"u","business":null,"location_id":"L"}})j", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(from_value<ServerLoginResponse>(json::parse(c.answer))), c.reads) << c.answer;
}

// The session and settings files are read straight from text.
TEST(ModelsReadText, StrictTextRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  std::string deep(200, '[');
  // Columns count from 1. A known key given twice is refused, an unknown one is not. Six elements
  // against five members fail as trailing characters, where a value gives a length error. Level
  // 129 is one too deep: in the bare run that is column 129. In the second case the outer object
  // is level 1 and the marks inside the string do not count, so after the four characters of "y":
  // the 128th bracket stands at column 132. The key y is unknown, yet its nesting is still
  // checked.
  const Case cases[] = {
      {"{}", ""},
      {" \t\r\n{\"configured\":true}\n\n", ""},
      {"{\"relay_url\":\"a\",\"relay_url\":\"b\"}", "duplicate field `relay_url` at line 1 column 33"},
      {"{\"x\":1,\"x\":2}", ""},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"configured\":true} x", "trailing characters at line 1 column 21"},
      {"{}\n]", "trailing characters at line 2 column 1"},
      {"[true,\"a\",\"\",\"\",\"\",\"\"]", "trailing characters at line 1 column 22"},
      {"{\"central_secret\":null}", "invalid type: null, expected a string at line 1 column 23"},
      {"{\"configured\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {deep, "recursion limit exceeded at line 1 column 129"},
      {"{\"x\":\"[{\\\"\",\n\"y\":" + deep, "recursion limit exceeded at line 2 column 132"},
      {"{\"configured\":tru}", "last read: '\"configured\":tru}' at line 1 column 18"},
      {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"null", "invalid type: null, expected struct ServerSettings at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = from_text<ServerSettings>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " -> " << read.error();
    }
  }
  // A null optional equals one left out, and the miscased Is_logged_in is skipped, so the result
  // is the same as an empty session.
  auto session = from_text<AuthState>(R"j({"user_id":null,"expires_in":null,"Is_logged_in":true})j");
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, AuthState{});
  EXPECT_FALSE(from_text<AuthState>(R"j({"permission":null})j"));
  EXPECT_FALSE(from_text<AuthState>(R"j({"is_logged_in":null})j"));
}

// What a parse would build is counted on the text: values (keys included)
// and the first bracket nested beyond the limit.
TEST(ModelsScan, ValuesAndNestingCountedOnTheText) {
  struct Case {
    std::string text;
    size_t values;
    size_t depth_limit = 512;
    size_t too_deep_at = std::string_view::npos;
  };
  // In {"a":"x","b":[{}]} the outer object, two keys, the text, the list and the inner object make
  // 6. With a limit of 2, [[1],[[2]]] has counted the outer list, [1], the 1 and the second inner
  // list when the bracket at offset 6, counted from 0, opens a third level. That bracket is not
  // counted itself, so values is 4.
  const Case cases[] = {
      {"", 0},
      {"{}", 1},
      {"[1,-2.5e3,true,null]", 5},
      {" [ 1 ,\n 22 ] ", 3},
      {R"({"a":"x","b":[{}]})", 6},
      {R"(["a,b]\"{ 1"])", 2},  // a string holding marks and a quote
      {"[[1],[[2]]]", 6},
      {"[[1],[[2]]]", 4, 2, 6},  // the scan stops at the third level
  };
  for (const auto& c : cases) {
    const JsonScan scan = scan_json(c.text, c.depth_limit);
    EXPECT_EQ(scan.values, c.values) << c.text;
    EXPECT_EQ(scan.too_deep_at, c.too_deep_at) << c.text;
  }
}

}  // namespace
}  // namespace tolvaske::models
