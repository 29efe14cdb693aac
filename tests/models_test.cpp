/*
 * Pins the exact JSON text of the model records, the rules for reading request bodies, and the
 * conversion of stored database times to RFC 3339. Records go through models::ToJSON and
 * base::ToJSONText and are compared as whole strings, so key order, omitted keys and number forms
 * all count. Request bodies take the opposite path, from parsed JSON through models::FromJSON,
 * which reports a wrong kind as an error value. The record tests build their times with the same
 * parser that the time tests check, so a parsing change can break both groups. The last test
 * changes the time zone of the whole process and relies on a scope guard to restore it.
 */
#include "models/models.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timeutil.h"

namespace {

// A text the parser does not accept yields the zero time and no error, so a typo in a test shows
// up as year 0001 in the output.
base::Time at(const char* dbText) { return base::ParseDBTime(dbText); }

TEST(ModelsJSON, RecordsKeepDeclaredOrderAndOmissionRules) {
  models::PDF full;
  full.ID = 7;
  full.URL = "https://a.example/f.pdf";
  full.MD5Hash = "0123456789abcdef0123456789abcdef";
  full.OrgID = 3;
  full.Status = "completed";
  full.Error = "boom";
  // Present but empty: this optional field is still written as "custom_markdown":"". Only an unset
  // one loses its key, as the bare copy below shows.
  full.CustomMarkdown = "";
  full.LLMStatus = "failed";
  full.LLMError = "timeout";
  full.CreatedAt = at("2025-03-01 09:30:00");

  // Starting from the full record means the two expected texts differ only by the fields removed
  // here.
  models::PDF bare = full;
  bare.OrgID.reset();
  // Error is a plain string, so being empty is its only way to be absent, and the key is then
  // dropped.
  bare.Error.clear();
  bare.CustomMarkdown.reset();
  bare.LLMError.reset();

  // An empty Markdown drops its key here, while the empty Content of the prompt version below is
  // written as "". The two records follow different rules.
  models::MarkdownVersion listed{.ID = 1, .PDFID = 7, .Markdown = "", .CreatedAt = at("2025-03-01 09:30:00.25")};
  // The hash is filled in so that its absence from the expected text means something. The date
  // without a time becomes midnight UTC.
  models::User user{.ID = 2, .Username = "ann", .PasswordHash = "$2b$10$secret", .CreatedAt = at("2025-03-01")};
  // The unset PDFID loses its key, but IsActive is written even when false. UpdatedAt keeps its
  // +02:00 offset in the output and is not converted to UTC.
  models::PromptOverride orgWide{.ID = 4,
                                 .OrgID = 3,
                                 .PDFID = std::nullopt,
                                 .PromptType = "formatting",
                                 .PromptContent = "be tidy",
                                 .IsActive = false,
                                 .CreatedAt = at("2025-03-01 09:30:00"),
                                 .UpdatedAt = at("2025-03-01 09:30:00+02:00")};
  models::PromptVersion version{.ID = 5, .OverrideID = 4, .Content = "", .CreatedAt = at("2025-03-01 09:30:00")};
  // In this record org_id comes last, after created_at, whereas the PDF record writes it before
  // status.
  models::AdminPDF admin{.ID = 7,
                         .URL = "u",
                         .Status = "completed",
                         .LLMStatus = "pending",
                         .CreatedAt = at("2025-03-01 09:30:00"),
                         .OrgID = 3};
  // The field index is left at its default and still appears as 0, so zero does not count as
  // absent here.
  models::FormField field;
  field.ID = 1;
  field.PDFID = 7;
  field.FieldName = "name";
  field.Type = "text";
  models::FormField labelled = field;
  labelled.CustomLabel = "Name";
  labelled.GroupID = 9;
  labelled.LLMSuggestedType = "email";

  struct Case {
    const char* name;
    base::JSON json;
    const char* want;
  };
  const Case cases[] = {
      {"pdf full", models::ToJSON(full),
       R"({"id":7,"url":"https://a.example/f.pdf","md5_hash":"0123456789abcdef0123456789abcdef","org_id":3,)"
       R"("status":"completed","error":"boom","custom_markdown":"","llm_status":"failed","llm_error":"timeout",)"
       R"("created_at":"2025-03-01T09:30:00Z"})"},
      {"pdf bare", models::ToJSON(bare),
       R"({"id":7,"url":"https://a.example/f.pdf","md5_hash":"0123456789abcdef0123456789abcdef",)"
       R"("status":"completed","llm_status":"failed","created_at":"2025-03-01T09:30:00Z"})"},
      {"version without text", models::ToJSON(listed), R"({"id":1,"pdf_id":7,"created_at":"2025-03-01T09:30:00.25Z"})"},
      {"user hides hash", models::ToJSON(user), R"({"id":2,"username":"ann","created_at":"2025-03-01T00:00:00Z"})"},
      {"org-wide override", models::ToJSON(orgWide),
       R"({"id":4,"org_id":3,"prompt_type":"formatting","prompt_content":"be tidy","is_active":false,)"
       R"("created_at":"2025-03-01T09:30:00Z","updated_at":"2025-03-01T09:30:00+02:00"})"},
      {"prompt version keeps empty content", models::ToJSON(version),
       R"({"id":5,"override_id":4,"prompt_content":"","created_at":"2025-03-01T09:30:00Z"})"},
      {"admin pdf", models::ToJSON(admin),
       R"({"id":7,"url":"u","status":"completed","llm_status":"pending","created_at":"2025-03-01T09:30:00Z",)"
       R"("org_id":3})"},
      {"field bare", models::ToJSON(field), R"({"id":1,"pdf_id":7,"field_index":0,"field_name":"name","type":"text"})"},
      {"field labelled", models::ToJSON(labelled),
       R"({"id":1,"pdf_id":7,"field_index":0,"field_name":"name","type":"text","custom_label":"Name",)"
       R"("group_id":9,"llm_suggested_type":"email"})"},
      {"add ok", models::ToJSON(models::AddPDFResponse{.ID = 7, .Status = "processing", .Error = ""}),
       R"({"id":7,"status":"processing"})"},
      {"request without ids",
       models::ToJSON(models::PromptOverrideRequest{
           .OrgID = std::nullopt, .PDFID = std::nullopt, .PromptType = "t", .PromptContent = "c"}),
       R"({"prompt_type":"t","prompt_content":"c"})"},
      {"zero time", models::ToJSON(models::Session{.ID = 1, .UserID = 2, .Token = "tok", .ExpiresAt = {}}),
       R"({"id":1,"user_id":2,"token":"tok","expires_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ToJSONText(c.json), c.want) << c.name;
}

TEST(ModelsJSON, AbsentListIsNullEmptyListIsArray) {
  models::ViewPDFResponse view;
  view.ID = 1;
  view.URL = "u";
  view.Status = "completed";
  view.CreatedAt = at("2025-03-01 09:30:00");
  EXPECT_EQ(base::ToJSONText(models::ToJSON(view)),
            R"({"id":1,"url":"u","status":"completed","form_fields":null,"page_count":0,)"
            R"("created_at":"2025-03-01T09:30:00Z"})");
  // An engaged but empty list turns null into []. Clients can thus tell "no list" from "a list
  // with nothing in it".
  view.FormFields.emplace();
  EXPECT_EQ(models::ToJSON(view)["form_fields"], base::JSON::array());

  EXPECT_EQ(base::ToJSONText(models::ToJSON(std::optional<std::vector<models::Org>>())), "null");
  EXPECT_EQ(base::ToJSONText(models::ToJSON(std::vector<models::AdminPDF>())), "[]");
}

TEST(ModelsJSON, HTMLCharactersAreEscapedAndReadBack) {
  models::AddPDFResponse r{.ID = 0, .Status = "failed", .Error = "<b>x & y</b>\u2028"};
  std::string text = base::ToJSONText(models::ToJSON(r));
  EXPECT_EQ(text, R"({"id":0,"status":"failed","error":"\u003cb\u003ex \u0026 y\u003c/b\u003e\u2028"})");
  EXPECT_EQ(base::JSON::parse(text)["error"], r.Error);
}

TEST(ModelsFromJSON, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  auto login = models::FromJSON<models::LoginRequest>(
      base::JSON::parse(R"({"USERNAME":"ann","PassWord":"pw","remember":true})"));
  ASSERT_TRUE(login.has_value()) << login.error().Message();
  EXPECT_EQ(login->Username, "ann");
  EXPECT_EQ(login->Password, "pw");

  // A null for an optional id leaves it unset, the same as leaving the key out.
  auto req = models::FromJSON<models::PromptOverrideRequest>(
      base::JSON::parse(R"({"Org_ID":3,"pdf_id":null,"prompt_type":"formatting","prompt_content":"c","extra":[1]})"));
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->OrgID, 3);
  EXPECT_FALSE(req->PDFID.has_value());
  EXPECT_EQ(req->PromptType, "formatting");

  // The Kelvin sign folds onto 'k', so it names the same key.
  auto kelvin = models::FromJSON<models::MarkdownRequest>(base::JSON::parse("{\"mar\u212Adown\":\"x\"}"));
  ASSERT_TRUE(kelvin.has_value());
  EXPECT_EQ(kelvin->Markdown, "x");

  // A null body is accepted and gives a request with default fields, so a caller that needs text
  // must check for it.
  auto nullBody = models::FromJSON<models::MarkdownRequest>(base::JSON(nullptr));
  ASSERT_TRUE(nullBody.has_value());
  EXPECT_EQ(nullBody->Markdown, "");

  // The two keys differ in case, so both survive parsing and then name the same field. The later
  // one wins.
  auto dup = models::FromJSON<models::MarkdownRequest>(base::JSON::parse(R"({"markdown":"a","Markdown":"b"})"));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->Markdown, "b");
}

TEST(ModelsFromJSON, WrongKindsAreErrors) {
  // Numbers in strings are not converted and fractions are not rounded. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer can hold, and must fail instead of wrapping round.
  // The last two rows are valid JSON but not objects.
  const char* bad[] = {
      R"({"org_id":"3","prompt_type":"t"})",
      R"({"org_id":1.5})",
      R"({"pdf_id":9223372036854775808})",
      R"({"prompt_type":5})",
      R"([1,2])",
      R"("text")",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(models::FromJSON<models::PromptOverrideRequest>(base::JSON::parse(text)).has_value()) << text;
  }
  EXPECT_FALSE(models::FromJSON<models::LoginRequest>(base::JSON::parse(R"({"username":["a"]})")).has_value());
}

TEST(TimeText, StoredFormsAndTheirJSONText) {
  struct Case {
    const char* stored;
    const char* want;
  };
  // A time without a zone is read as UTC, and an offset is kept, with +00:00 written as Z.
  // Trailing zeros of the fraction go, so .100 becomes .1, and a Z after an offset is ignored. 29
  // February is accepted for 2024 but not for 2023, which is no leap year.
  const Case cases[] = {
      {"2025-03-01 09:30:00", "2025-03-01T09:30:00Z"},
      {"2025-03-01T09:30:00", "2025-03-01T09:30:00Z"},
      {"2025-03-01T09:30:00+02:00", "2025-03-01T09:30:00+02:00"},
      {"2025-03-01T09:30:00.000000001-00:30", "2025-03-01T09:30:00.000000001-00:30"},
      {"2025-03-01 09:30:00.100+02:00Z", "2025-03-01T09:30:00.1+02:00"},
      {"2025-03-01 09:30:00+00:00", "2025-03-01T09:30:00Z"},
      {"2025-03-01T09:30:00.123456789", "2025-03-01T09:30:00.123456789Z"},
      {"2025-03-01T09:30Z", "2025-03-01T09:30:00Z"},
      {"2025-03-01Z", "2025-03-01T00:00:00Z"},
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59Z"},
      // None of the forms: the zero time.
      {"", "0001-01-01T00:00:00Z"},
      {"2025-03-01 09:30:00.1234567891", "0001-01-01T00:00:00Z"},  // ten fraction digits
      {"2025-03-01 09:30:00.", "0001-01-01T00:00:00Z"},
      {"2025-03-01 09:30.5", "0001-01-01T00:00:00Z"},  // fraction needs seconds
      {"2025-03-01 09:30:00ZZ", "0001-01-01T00:00:00Z"},
      {"2025-03-01 09:30:00z", "0001-01-01T00:00:00Z"},
      {"2025-03-01 09:30:00+0200", "0001-01-01T00:00:00Z"},
      {"2025-03-01 09:30:00 +02:00", "0001-01-01T00:00:00Z"},
      {"2025-03-01 24:00:00", "0001-01-01T00:00:00Z"},
      {"2025-03-01 09:60", "0001-01-01T00:00:00Z"},
      {"2023-02-29", "0001-01-01T00:00:00Z"},
      {"2025-3-01", "0001-01-01T00:00:00Z"},
      {"2025-03-01T", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatRFC3339(base::ParseDBTime(c.stored)), c.want) << c.stored;
}

// Sets the process time zone for one test and puts the old one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own zone data, and tzset makes it read the changed variable again.
    // The destructor needs the same call after restoring.
    tzset();
  }
  ~ScopedTZ() {
    // A variable that was unset must be removed again, since an empty TZ does not mean the same as
    // none.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeText, BoundTimesAreLocalWithOffsetAndReadBack) {
  using namespace std::chrono;
  // The variable shares its name with the namespace, but a name before :: is looked up only among
  // namespaces and types, so base::ParseDBTime below still resolves.
  const sys_time<nanoseconds> base = sys_days{year{2025} / March / 1} + 9h + 30min;
  struct Case {
    const char* tz;
    nanoseconds extra;
    const char* stored;
    const char* json;
  };
  // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the usual
  // offset. "<+0230>-2:30" lies east and turns 09:30 UTC into 12:00+02:30, while "<-0530>5:30"
  // gives 04:00-05:30.
  const Case cases[] = {
      {"UTC0", 0ns, "2025-03-01 09:30:00+00:00", "2025-03-01T09:30:00Z"},
      {"<+0230>-2:30", 250ms, "2025-03-01 12:00:00.25+02:30", "2025-03-01T12:00:00.25+02:30"},
      {"<-0530>5:30", 1ns, "2025-03-01 04:00:00.000000001-05:30", "2025-03-01T04:00:00.000000001-05:30"},
  };
  for (const auto& c : cases) {
    // The zone must be in force before the time is formatted, and it is restored at the end of
    // each round.
    ScopedTZ tz(c.tz);
    // The row with one nanosecond needs a system clock that counts nanoseconds, as the one in
    // libstdc++ does; a coarser one would cut it to zero here.
    auto tp = time_point_cast<system_clock::duration>(base + c.extra);
    std::string stored = base::FormatDBTimeLocal(tp);
    EXPECT_EQ(stored, c.stored) << c.tz;
    base::Time back = base::ParseDBTime(stored);
    EXPECT_EQ(base::FormatRFC3339(back), c.json) << c.tz;
    // The seconds are those of the UTC instant, without the local offset, so all three rows give
    // the same value once the fraction is rounded down.
    EXPECT_EQ(back.Seconds, floor<seconds>(tp)) << c.tz;
  }
}

}  // namespace
