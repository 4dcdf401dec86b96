/*
 * Checks GrantParams::parse, which reads a JSON params value as the record type chosen by the op,
 * along with the validate bounds, ExecAllowParams writing, the package-name rules and FlatpakRef
 * parsing. Reader-table rows give an op, a params text and the expected outcome, compared with the
 * shared outcome and matches helpers. The rows show that reading checks types, integer ranges,
 * enum words, hex and required fields. Some rules are left to validate instead: minutesGranted
 * 1441 reads for time.extend but is refused at read time for app.open.
 */
#include <gtest/gtest.h>

#include "outcome.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/flatpak_ref.hpp"
#include "tavrin/proto/params.hpp"

namespace tavrin::proto {
namespace {

namespace json = primitives::json;
using testing::matches;
using testing::outcome;

// 64 lowercase hex characters, the form the sha fields accept; the upper-case variant of the same
// length is refused.
const std::string kHash(64, 'e');

// Like Row but also carrying the op, because the same params text reads as a different record type
// for each op.
struct ParamsRow {
  const char* name;
  OpType op;
  std::string params;
  const char* want;
};

TEST(GrantParams, ReaderTable) {
  // Reading does not check the flatpak ref syntax ("../x" reads), since that is
  // FlatpakRef::parse's job. For apk, a bad source is reported before a bad package name, and
  // versionCode may be left out.
  const ParamsRow rows[] = {
      // install.flatpak
      {"flatpak", OpType::InstallFlatpak, R"({"ref":"org.example.App","remote":"flathub"})", "ok"},
      {"flatpak array form", OpType::InstallFlatpak, R"(["org.example.App","flathub"])", "ok"},
      {"flatpak ref not checked on reading", OpType::InstallFlatpak, R"({"ref":"../x","remote":"flathub"})", "ok"},
      {"flatpak remote capitalised", OpType::InstallFlatpak, R"({"ref":"a","remote":"Flathub"})",
       "bad params: unknown variant `Flathub`, expected `flathub`"},
      {"flatpak other remote", OpType::InstallFlatpak, R"({"ref":"a","remote":"fedora"})",
       "bad params: unknown variant `fedora`, expected `flathub`"},
      {"flatpak missing ref", OpType::InstallFlatpak, R"({"remote":"flathub"})", "bad params: missing field `ref`"},
      // install.apk
      {"apk", OpType::InstallApk,
       R"({"packageName":"com.example","versionCode":7,"signerCertSha256":")" + kHash + R"(","source":"staged"})", "ok"},
      {"apk without versionCode", OpType::InstallApk,
       R"({"packageName":"com.example","signerCertSha256":")" + kHash + R"(","source":"staged"})", "ok"},
      {"apk bad name", OpType::InstallApk,
       R"({"packageName":"com","signerCertSha256":")" + kHash + R"(","source":"staged"})",
       "bad params: invalid packageName"},
      {"apk bad source reported before bad name", OpType::InstallApk,
       R"({"packageName":"com","signerCertSha256":")" + kHash + R"(","source":"play"})",
       "bad params: unknown variant `play`, expected `staged`"},
      {"apk upper-case hash", OpType::InstallApk,
       R"({"packageName":"com.example","signerCertSha256":")" + std::string(64, 'E') + R"(","source":"staged"})",
       "bad params: non-lowercase-hex character"},
      // exec.allow
      {"exec", OpType::ExecAllow, R"({"name":"game","sha256":")" + kHash + R"(","size":10,"origin":"/home/k/game"})",
       "ok"},
      {"exec missing size", OpType::ExecAllow, R"({"name":"game","sha256":")" + kHash + R"("})",
       "bad params: missing field `size`"},
      // time.extend
      {"time 1440", OpType::TimeExtend, R"({"minutesGranted":1440,"limitHit":"budget"})", "ok"},
      {"time 1441 read, refused only by validate", OpType::TimeExtend, R"({"minutesGranted":1441,"limitHit":"budget"})",
       "ok"},
      {"time 65536", OpType::TimeExtend, R"({"minutesGranted":65536,"limitHit":"budget"})",
       "bad params: invalid value: integer `65536`, expected u16"},
      {"time -1", OpType::TimeExtend, R"({"minutesGranted":-1,"limitHit":"budget"})",
       "bad params: invalid value: integer `-1`, expected u16"},
      {"time bucket null", OpType::TimeExtend, R"({"minutesGranted":5,"limitHit":"bucket","bucketId":null})", "ok"},
      {"time limitHit capitalised", OpType::TimeExtend, R"({"minutesGranted":5,"limitHit":"Budget"})",
       "bad params: unknown variant `Budget`, expected one of `schedule`, `budget`, `bucket`"},
      {"time duplicate key keeps the last", OpType::TimeExtend,
       R"({"minutesGranted":5,"minutesGranted":6,"limitHit":"budget"})", "ok"},
      // app.open
      {"app 1440", OpType::AppOpen, R"({"pkg":"org.example.App","minutesGranted":1440})", "ok"},
      {"app 1441", OpType::AppOpen, R"({"pkg":"org.example.App","minutesGranted":1441})",
       "bad params: minutesGranted exceeds 1440"},
      {"app 65536", OpType::AppOpen, R"({"pkg":"x","minutesGranted":65536})",
       "bad params: invalid value: integer `65536`, expected u16"},
      // values that are not records
      {"null", OpType::TimeExtend, "null", "bad params: invalid type: null, expected struct TimeExtendGrantParams"},
      {"string", OpType::AppOpen, R"("x")",
       "bad params: invalid type: string \"x\", expected struct AppOpenGrantParams"},
      {"number", OpType::ExecAllow, "5", "bad params: invalid type: integer `5`, expected struct ExecAllowParams"},
  };
  for (const auto& row : rows) {
    // value() assumes every row's params text is valid JSON; only GrantParams::parse is expected
    // to fail.
    auto value = json::parse_value(row.params).value();
    EXPECT_TRUE(matches(outcome(GrantParams::parse(row.op, value)), row.want)) << row.name;
  }
}

TEST(GrantParams, VariantFollowsTheOpAndKeepsValues) {
  // minutesGranted is given twice, 5 then 6; the later value must win.
  auto v = json::parse_value(R"({"minutesGranted":5,"minutesGranted":6,"limitHit":"bucket","bucketId":"games"})").value();
  auto p = GrantParams::parse(OpType::TimeExtend, v).value();
  EXPECT_EQ(p.op(), OpType::TimeExtend);
  // get<T> returns a pointer only for the alternative that matches the op, and null for any other
  // type.
  const auto* t = p.get<TimeExtendGrantParams>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->minutes_granted, 6);
  EXPECT_EQ(t->limit_hit, LimitHit::Bucket);
  EXPECT_EQ(t->bucket_id, "games");
  EXPECT_EQ(p.get<AppOpenGrantParams>(), nullptr);
}

TEST(GrantParams, ValidateBoundsBothOps) {
  // Both validators cap minutesGranted at 1440: 1440 passes, 1441 fails, 0 passes for app.open,
  // and even the u16 maximum 65535 is refused.
  EXPECT_TRUE((TimeExtendGrantParams{1440, LimitHit::Budget, {}}.validate()));
  EXPECT_EQ((TimeExtendGrantParams{1441, LimitHit::Budget, {}}.validate().error().to_string()),
            "bad params: minutesGranted exceeds 1440");
  EXPECT_TRUE((AppOpenGrantParams{"x", 0}.validate()));
  EXPECT_EQ((AppOpenGrantParams{"x", 65535}.validate().error().to_string()), "bad params: minutesGranted exceeds 1440");
}

TEST(ExecAllowParams, WrittenWithSortedKeysAndNoNullOrigin) {
  ExecAllowParams p{"Game \"1\"", *primitives::Sha256Hex::from_hex(kHash), 4096, std::nullopt};
  // An origin of nullopt leaves the key out instead of writing null. Keys come out sorted (name,
  // origin, sha256, size) and the quotes inside name are escaped.
  EXPECT_EQ(json::dump(p.to_value()), R"({"name":"Game \"1\"","sha256":")" + kHash + R"(","size":4096})");
  p.origin = "/home/kid/game";
  EXPECT_EQ(json::dump(p.to_value()),
            R"({"name":"Game \"1\"","origin":"/home/kid/game","sha256":")" + kHash + R"(","size":4096})");
  // Reading the written value back as exec.allow must give a record equal to p.
  auto back = GrantParams::parse(OpType::ExecAllow, p.to_value()).value();
  EXPECT_EQ(*back.get<ExecAllowParams>(), p);
}

TEST(PackageName, Rules) {
  const std::string seg250(250, 'a');
  // "a." plus 254 characters is 256 bytes and passes, while one more byte fails, so 256 is the
  // length limit.
  const std::string ok256 = "a." + std::string(254, 'b');
  struct {
    std::string name;
    bool ok;
  } rows[] = {
      {"com.example", true},   {"a.b_c9", true},       {ok256, true},           {ok256 + "c", false},
      {"com", false},          {"com..example", false}, {"com.example.", false}, {".com.example", false},
      {"com.9lives", false},   {"com.ex-ample", false}, {"com.ex ample", false}, {"com.exämple", false},
      {"com._x", false},       {"", false},             {"-com.example", false},
  };
  // Per the rows, a valid name needs at least two dot-separated segments. Each segment must be
  // non-empty and start with an ASCII letter, and may hold only ASCII letters, digits and '_'.
  for (const auto& r : rows) EXPECT_EQ(params::valid_package_name(r.name), r.ok) << r.name;
}

TEST(FlatpakRef, Rules) {
  struct {
    const char* text;
    bool ok;
  } rows[] = {
      {"org.example.App", true},
      {"org.example.App/x86_64", true},
      {"org.example.App/x86_64/stable", true},
      {"org.example.App/", true},
      {"tool", true},
      {"org.example.My-App_2", true},
      {"org.9example.App", true},
      {"org.example.App/x86_64/3.38", false},
      {".org.example", false},
      {"org..example", false},
      {"org.example.", false},
      {"/org.example", false},
      {"org.example//stable", false},
      {"a/b/c/d", false},
      {"org.example App", false},
      {"org.exämple", false},
      {"", false},
      {"org.example;rm", false},
      // Never an option on the flatpak command line.
      {"-org.example", false},
      {"--verbose", false},
      {"-", false},
      {"org.-example.App", false},
      {"org.example.-App/x86_64", false},
  };
  // Per the rows, a ref has at most three '/'-separated parts, and only the id part may be dotted.
  // Id segments may hold '-' and '_' and may start with a digit, but none may start with '-'.
  // "3.38" is refused as a branch while "stable" is accepted.
  for (const auto& r : rows) EXPECT_EQ(FlatpakRef::parse(r.text).has_value(), r.ok) << r.text;

  auto full = FlatpakRef::parse("org.example.App/x86_64/stable").value();
  // text() returns the whole input, while id(), arch() and branch() return the '/'-separated
  // parts.
  EXPECT_EQ(full.text(), "org.example.App/x86_64/stable");
  EXPECT_EQ(full.id(), "org.example.App");
  EXPECT_EQ(full.arch(), "x86_64");
  EXPECT_EQ(full.branch(), "stable");
  auto bare = FlatpakRef::parse("tool").value();
  EXPECT_EQ(bare.id(), "tool");
  // With no '/', arch and branch are absent, but a trailing '/' (checked below) gives an arch that
  // is present and empty.
  EXPECT_FALSE(bare.arch());
  EXPECT_FALSE(bare.branch());
  EXPECT_EQ(FlatpakRef::parse("org.example.App/").value().arch(), "");
}

}  // namespace
}  // namespace tavrin::proto
