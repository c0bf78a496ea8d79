/*
 * Pins down the JSON form of the model records: the exact bytes that encoding gives, and what
 * decoding accepts, normalises or refuses. Two parameterised suites take named cases from tables,
 * one for writing optional fields and one for matching keys. The other tests loop over local
 * tables or state their checks in line, and several feed the output of one direction into the
 * other. No test changes state that another reads, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "acceleration/models.hpp"

namespace acceleration {
namespace {

// Every field of every record set, keys in declaration order, as the writer emits them.
constexpr char kEverything[] =
    R"({"created_at":"2026-01-02T03:04:05Z","id":"rc_1",)"
    R"("llm":{"format":"json","max_output_tokens":512,"metadata":{"a":"1","b":""},)"
    R"("prompt_cache_key":"k","providers":["openai"],"reasoning_effort":"low","store":false,)"
    R"("target":"gpt","temperature":0.7,"tool_choice":"auto","verbosity":"high"},)"
    R"("name":"fast",)"
    R"("search":{"category":"news","contents":["text","summary"],"depth":"deep",)"
    R"("exclude_domains":["a.example"],"include_domains":[],"location":"SE","max_age_hours":24,)"
    R"("output_schema":{"properties":{"x":{"type":"string"}},"type":"object"},)"
    R"("providers":["exa"],"results":5,"target":"web"},)"
    R"("sts":{"data_policy":{"allow_training":false,"retention":"none"},"images":true,)"
    R"("input_transcript":true,"instructions":"be brief","interrupt_response":false,)"
    R"("languages":["en"],"output_transcript":true,"overwrites":{"model":"x"},)"
    R"("prefix_padding_ms":300,"providers":["p"],"silence_ms":500,"target":"t","text":false,)"
    R"("tools":true,"turn_detection":"server_vad","voice":"alloy"},)"
    R"("stt":{"channels":1,"data_policy":{"allow_training":true},"detect_language":false,)"
    R"("diarize":true,"eager_end_of_turn":false,"endpointing":"fast","entities":false,)"
    R"("events":true,"format":true,"interim":false,"keyterms":["Tessivo"],)"
    R"("languages":["en","sv"],"max_speakers":2,"mode":"realtime","output":"text",)"
    R"("overwrites":{"beam":4,"model":"nova","nested":[1.5,null,true]},)"
    R"("profanity_filter":false,"providers":["deepgram"],"redact":false,"sample_rate":16000,)"
    R"("silence_ms":0,"summary":false,"target":"","utterance_end_ms":1000,"words":true},)"
    R"("tts":{"chunk_schedule":[50,120],"data_policy":{"retention":"30d"},"emotion":"calm",)"
    R"("format":"pcm","languages":["en"],"overwrites":{},)"
    R"("pronunciations":{"Tessivo":"tess-ee-vo"},"providers":["cartesia"],"similarity":0.75,)"
    R"("speed":1.1,"stability":0.5,"style":"news","target":"t","voice":"v","volume":1e-7},)"
    R"("updated_at":"2026-01-02T03:04:05.123456789+05:30"})";

// The sample has to be in the writer's own form already: no spaces, sorted keys inside free-form
// objects such as "overwrites", and numbers at their shortest. Otherwise the comparison after
// encoding would fail although no value was lost.
TEST(Json, EveryFieldRoundTripsInDeclarationOrder) {
  auto config = DecodeJson<RouterConfig>(kEverything);
  // Ends the test on a failure, since the checks below dereference the result and its optional
  // records.
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->Stt->Endpointing, Endpointing("fast"));
  EXPECT_EQ(config->Tts->Speed, 1.1f);
  EXPECT_EQ(config->Stt->Overwrites->at("nested").Text(), "[1.5,null,true]");
  // The offset is held in minutes: +05:30 is 5 * 60 + 30 = 330.
  EXPECT_EQ(config->UpdatedAt.offset, std::chrono::minutes(330));

  auto encoded = EncodeJson(*config);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
  EXPECT_EQ(*encoded, kEverything);

  // The second element is a default record. It shows which keys are written even when nothing was
  // set: the two times, the id and the name. The option records are left out.
  auto list = EncodeJson(std::vector<RouterConfig>{*config, RouterConfig{}});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, std::string("[") + kEverything +
                       R"(,{"created_at":"0001-01-01T00:00:00Z","id":"","name":"",)"
                       R"("updated_at":"0001-01-01T00:00:00Z"}])");
}

// One record and the exact text it must encode to. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores and must differ from the others in its suite.
struct PresenceCase {
  const char* name;
  RouterConfigRequest request;
  const char* json;
};

class Presence : public ::testing::TestWithParam<PresenceCase> {};

// Comparing the whole text also catches a key that should be absent and a change in key order,
// which a check of single fields would miss.
TEST_P(Presence, OptionalFieldsAreWrittenExactlyWhenSet) {
  auto json = EncodeJson(GetParam().request);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  EXPECT_EQ(*json, GetParam().json);
}

// What counts is whether an optional holds a value, not what the value is: false, 0, "", an empty
// list and an empty record are all written once set. The name of the request is not optional and
// appears as "" by default. Map keys come out sorted, so {"b","a"} is written with "a" first.
INSTANTIATE_TEST_SUITE_P(
    Json, Presence,
    ::testing::Values(
        PresenceCase{"empty", {}, R"({"name":""})"},
        PresenceCase{"name_only", {.Name = "fast"}, R"({"name":"fast"})"},
        PresenceCase{"false_is_set",
                     {.Name = "x", .Stt = SttOptions{.Diarize = false}},
                     R"({"name":"x","stt":{"diarize":false}})"},
        PresenceCase{
            "empty_record", {.Name = "x", .Stt = SttOptions{}}, R"({"name":"x","stt":{}})"},
        PresenceCase{"zeros",
                     {.Name = "x",
                      .Stt = SttOptions{.Channels = 0,
                                        .Keyterms = std::vector<std::string>{},
                                        .Target = ""}},
                     R"({"name":"x","stt":{"channels":0,"keyterms":[],"target":""}})"},
        PresenceCase{"empty_objects_and_float_zero",
                     {.Name = "x",
                      .Tts = TtsOptions{.Overwrites = JsonObject{},
                                        .Pronunciations = TextObject{},
                                        .Speed = 0.0f}},
                     R"({"name":"x","tts":{"overwrites":{},"pronunciations":{},"speed":0}})"},
        PresenceCase{"map_keys_sorted",
                     {.Llm = LlmOptions{.Metadata = TextObject{{"b", "2"}, {"a", "1"}}}},
                     R"({"llm":{"metadata":{"a":"1","b":"2"}},"name":""})"},
        PresenceCase{"nested_empty_policy",
                     {.Name = "x", .Sts = StsOptions{.DataPolicy = DataPolicy{}}},
                     R"({"name":"x","sts":{"data_policy":{}}})"},
        PresenceCase{
            "named_texts",
            {.Name = "x",
             .Search = SearchOptions{.Contents = std::vector{SearchOptionsContents("text")},
                                     .Depth = SearchDepth("")}},
            R"({"name":"x","search":{"contents":["text"],"depth":""}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Input text and the record it must decode to; fields left out of the wanted record must stay
// unset.
struct DecodeCase {
  const char* name;
  const char* json;
  RouterConfigRequest want;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

// Compares whole records, so a field filled by mistake fails the case too. The decoded record is
// printed as JSON to show the difference.
TEST_P(Decoding, MatchesKeysExactlyThenWithoutCaseAndSkipsUnknownOnes) {
  auto got = DecodeJson<RouterConfigRequest>(GetParam().json);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == GetParam().want) << EncodeJson(*got).value_or("?");
}

INSTANTIATE_TEST_SUITE_P(
    Json, Decoding,
    ::testing::Values(
        DecodeCase{"upper_case_key", R"({"NAME":"a"})", {.Name = "a"}},
        DecodeCase{"later_key_wins", R"({"name":"a","Name":"b"})", {.Name = "b"}},
        DecodeCase{"later_exact_key_wins", R"({"Name":"b","name":"a"})", {.Name = "a"}},
        DecodeCase{"null_leaves_unset", R"({"name":null,"stt":null})", {}},
        DecodeCase{"unknown_keys_dropped",
                   R"({"stt":{"Diarize":true,"LANGUAGES":null,"extra":{"deep":[1]}},"x":1})",
                   {.Stt = SttOptions{.Diarize = true}}},
        DecodeCase{"null_elements_are_zero",
                   R"({"tts":{"speed":1,"chunk_schedule":[1,null,3]}})",
                   {.Tts = TtsOptions{.ChunkSchedule = std::vector<std::int64_t>{1, 0, 3},
                                      .Speed = 1.0f}}},
        DecodeCase{"null_text_value",
                   R"({"llm":{"metadata":{"a":null}}})",
                   {.Llm = LlmOptions{.Metadata = TextObject{{"a", ""}}}}},
        DecodeCase{
            "arbitrary_values_normalised",
            R"({"stt":{"overwrites":{"b":{"y":1, "x":[2.50]},"a":"<"}}})",
            {.Stt = SttOptions{.Overwrites =
                                   JsonObject{
                                       {"a", RawJson::Parse(R"("\u003c")").value()},
                                       {"b", RawJson::Parse(R"({"x":[2.5],"y":1})").value()}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Numbers must fit their field exactly in kind and range: 1.5 is no int64, 9223372036854775808 is
// one above the largest int64, and 1e39 exceeds the largest float32, about 3.4e38. The message
// gives the path to the value, with dots for records and an index for list elements. Text after
// the value and empty input are parse errors.
TEST(Json, ValuesOfTheWrongTypeFail) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"stt":{"diarize":"yes"}})",
       R"(json: cannot unmarshal string into field "stt.diarize" of type bool)"},
      {R"({"stt":{"channels":1.5}})",
       R"(json: cannot unmarshal number 1.5 into field "stt.channels" of type int64)"},
      {R"({"stt":{"channels":9223372036854775808}})", "of type int64"},
      {R"({"tts":{"speed":1e39}})", R"(into field "tts.speed" of type float32)"},
      {R"({"tts":{"chunk_schedule":[1,"2"]}})", R"(field "tts.chunk_schedule[1]" of type int64)"},
      {R"({"name":42})", R"(json: cannot unmarshal number 42 into field "name" of type string)"},
      {R"({"stt":[]})", "cannot unmarshal array into field \"stt\" of type SttOptions"},
      {R"({"stt":{"languages":"en"}})", "of type []string"},
      {R"({"stt":{"mode":1}})", "of type TranscriptionMode"},
      {"[]", "json: cannot unmarshal array into value of type RouterConfigRequest"},
      {R"({"name":"a"} x)", "json: parse error"},
      {"", "json: parse error"},
  };
  for (const auto& c : cases) {
    auto got = DecodeJson<RouterConfigRequest>(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    // The expected text is only a part of the message, so a case can fix just the piece it is
    // about.
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos)
        << c.json << " gave " << got.error().Message();
  }
  // A time is refused by its content rather than its JSON type, and the message must quote the
  // offending text.
  auto when = DecodeJson<RouterConfig>(R"({"created_at":"yesterday"})");
  ASSERT_FALSE(when.has_value());
  EXPECT_NE(when.error().Message().find("yesterday"), std::string::npos);
}

// Strictness applies to the records inside a record as well, and the message names the bare key,
// without the path that type errors carry.
TEST(Json, StrictDecodingRefusesUnknownKeysAtAnyDepth) {
  const DecodeOptions strict{.disallow_unknown_fields = true};
  auto misspelt = DecodeJson<SttOptions>(R"({"diarise":true})", strict);
  ASSERT_FALSE(misspelt.has_value());
  EXPECT_EQ(misspelt.error().Message(), R"(json: unknown field "diarise")");

  auto nested = DecodeJson<SttOptions>(R"({"data_policy":{"retain":"x"}})", strict);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), R"(json: unknown field "retain")");

  // Strict mode still matches keys without case, and it does not look inside free-form objects:
  // "any" under "overwrites" is data, not a field name.
  auto folded = DecodeJson<SttOptions>(R"({"Diarize":true,"overwrites":{"any":1}})", strict);
  ASSERT_TRUE(folded.has_value()) << folded.error().Message();
  EXPECT_EQ(folded->Diarize, true);
  // The key refused above is skipped under the default options.
  EXPECT_TRUE(DecodeJson<SttOptions>(R"({"diarise":true})").has_value());
}

// The text holds the fewest digits that read back as the same float32. 123456789 is stored as
// 123456792, and 12345679 followed by a zero is enough to find it again. Plain notation reaches
// from 1e-6 up to below 1e21; the cases on both sides of each limit pin the switch to an exponent.
TEST(Json, Float32IsWrittenInItsShortestForm) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-2.5f, "-2.5"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-10f, "1.5e-10"},
      {1.4e-45f, "1e-45"},
      {16777216.0f, "16777216"},
      {123456789.0f, "123456790"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    auto json = EncodeJson(TtsOptions{.Speed = c.value});
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, std::string(R"({"speed":)") + c.text + "}") << c.text;
    auto back = DecodeJson<TtsOptions>(*json);
    ASSERT_TRUE(back.has_value());
    // Exact equality is intended, as the shortest form must lose nothing. It cannot tell -0 from
    // 0; the text check above does.
    EXPECT_EQ(*back->Speed, c.value) << c.text;
  }
  // JSON has no notation for NaN or infinity, so encoding must fail instead of writing something a
  // reader would reject.
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto json = EncodeJson(TtsOptions{.Volume = bad});
    ASSERT_FALSE(json.has_value());
    EXPECT_TRUE(json.error().Message().starts_with("json: unsupported value: "));
  }
}

TEST(Json, StringsAreEscapedForSafeEmbedding) {
  auto json = EncodeJson(Error{"q\"b\\s/\n\t\r\b\f\x01\x7f<a>&\u2028\u2029é\xff\xc3"});
  ASSERT_TRUE(json.has_value());
  // The literal is split because a raw string would take \x7f as four characters instead of one
  // byte.
  EXPECT_EQ(*json, R"({"error":"q\"b\\s/\n\t\r\b\f\u0001)"
                   "\x7f"
                   R"(\u003ca\u003e\u0026\u2028\u2029é\ufffd\ufffd"})");
  auto back = DecodeJson<Error>(R"({"error":"\u00e9\ud83d\ude00\/"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Error, "é\U0001F600/");
}

// Trailing zeros of the fraction are dropped, as are digits past the ninth, and a zero offset is
// written as Z. Refused are 29 February outside a leap year, hour 24, a space in place of the T, a
// missing offset, a dot without digits and an offset without its colon.
TEST(Json, TimestampsKeepTheirOffsetAndTrimTheFraction) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.120000Z", "2026-01-02T03:04:05.12Z"},
      {"2026-01-02T03:04:05.1234567891Z", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05-07:30", "2026-01-02T03:04:05-07:30"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-01-02 03:04:05Z", nullptr},
      {"2026-01-02T24:00:00Z", nullptr},
      {"2026-01-02T03:04:05", nullptr},
      {"2026-01-02T03:04:05.Z", nullptr},
      {"2026-01-02T03:04:05+0100", nullptr},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Format().value_or("?"), c.out);
  }
  using namespace std::chrono;
  // The stored seconds are in UTC: 03:04:05 at -07:30 is 10:34:05.
  EXPECT_EQ(Timestamp::Parse("2026-01-02T03:04:05-07:30")->seconds,
            sys_days{2026y / 1 / 2} + hours(10) + minutes(34) + seconds(5));
  EXPECT_EQ(Timestamp{}.Format().value_or("?"), "0001-01-01T00:00:00Z");
}

// Unlike RawJson, this type does not normalise: inner spaces, key order and 2.50 survive both
// decoding and encoding. Only the whitespace around the value is dropped. The text must still be
// complete JSON, and a default value is written as null.
TEST(Json, EqualsKeepsTheBytesItWasGiven) {
  const std::string raw = R"({"b": 1,  "a":[1 ,2.50]})";
  auto equals = DecodeJson<Equals>(" \n" + raw + "\t");
  ASSERT_TRUE(equals.has_value()) << equals.error().Message();
  EXPECT_EQ(equals->Raw(), raw);
  EXPECT_EQ(EncodeJson(*equals).value_or("?"), raw);
  EXPECT_EQ(EncodeJson(Equals{}).value_or("?"), "null");
  EXPECT_FALSE(DecodeJson<Equals>(R"({"a":)").has_value());
}

// Parsing rewrites the value in one fixed form: 1.0 becomes 1, -0.25e2 becomes -25, and the keys
// are sorted. The long integer exceeds int64 and has more digits than a double can keep, yet must
// come out digit for digit.
TEST(Json, RawJsonIsOneCompactValue) {
  auto raw = RawJson::Parse(R"( {"b":1, "a":[1.0, "<", -0.25e2, 12345678901234567890]} )");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->Text(), R"({"a":[1,"\u003c",-25,12345678901234567890],"b":1})");
  EXPECT_EQ(RawJson().Text(), "null");
  EXPECT_FALSE(RawJson::Parse("[1,").has_value());
}

}  // namespace
}  // namespace acceleration
