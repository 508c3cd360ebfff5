/*
 * Checks the strict YAML decoder against one schema that mixes texts, whole numbers, durations,
 * booleans, text lists, a custom text handler, nested mappings with an After hook, and a mapping
 * with any key. The first test feeds broken documents and expects only the first problem, named by
 * dotted path and line. The next two read full and empty documents into the fields. The last runs
 * the lenient Decode on the same schema to compare which values it still takes and which errors it
 * reports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "shell/yaml_decode.h"

namespace skelvar::yaml {
namespace {

// A record with every kind of key the strict reading knows, nested one level.
struct Record {
  // Defaults are non-empty so a test can tell a value the decoder cleared from one it never
  // touched.
  std::string name = "default";
  bool on = true;
  std::vector<std::string> list{"kept"};
  // Only the count handler below writes this, and only 1 or 2, so -1 means the key was absent.
  int64_t count = -1;
  int64_t limit = 7;
  std::chrono::nanoseconds wait{1};
  std::map<std::string, std::string> users;
  // Counts runs of the inner mapping's After hook; an empty or absent inner mapping leaves it at
  // 0.
  int after_runs = 0;

  // Built from addresses of this object's fields and lambdas capturing this, so each test decodes
  // into the Record it constructed.
  Schema schema{"record"};
  Record() {
    schema.String("name", &name)
        .Int64("limit", &limit)
        .Duration("wait", &wait)
        .Mapping("inner", Schema("inner")
                              .Bool("on", &on)
                              .StringList("list", &list)
                              .Text("count",
                                    [this](const std::string& text, const Place& at) {
                                      if (text != "1" && text != "2") return at.Fail("want 1 or 2");
                                      // Only "1" or "2" pass the check above, so subtracting '0'
                                      // from the first character gives 1 or 2.
                                      count = text[0] - '0';
                                      return Error();
                                    })
                              .After([this] {
                                ++after_runs;
                                // Runs after the inner keys are read and sees name from the top
                                // level, so "name" must come before "inner" in the document. The
                                // error carries no place, so its text is exactly "inner: refused".
                                return name == "refuse" ? Error::New("inner: refused") : Error();
                              }))
        .Mapping("users", Schema("users").AnyKey([this](const std::string& user,
                                                        const std::string& text, const Place& at) {
          // An empty value such as "al:" is reported at the key's path, users.al, on the key's
          // line.
          if (text.empty()) return at.FailAtKey("no password");
          users[user] = text;
          return Error();
        }));
  }
};

// Each document holds one problem (or two, to test ordering), and only the first is expected in
// the error text.
TEST(YamlStrict, FirstProblemIsNamedByPathAndLine) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"nmae: x\n", "the top level (line 1): unknown key \"nmae\""},
      {"name: x\nname: y\n", "the top level (line 2): key \"name\" given twice"},
      {"[a]: x\n", "the top level (line 1): a key must be a text"},
      {"- a\n", "the top level (line 1): want a mapping"},
      {"name: [x]\n", "name (line 1): want a text"},
      {"limit: 1.5\n", "limit (line 1): want a whole number"},
      {"wait: 5\n", "wait (line 1): time: missing unit in duration \"5\""},
      {"inner: x\n", "inner (line 1): want a mapping"},
      {"inner:\n  on: maybe\n", "inner.on (line 2): want true or false"},
      {"inner: {on: }\n", "inner.on (line 1): want true or false"},
      {"inner:\n  list: a\n", "inner.list (line 2): want a list"},
      {"inner:\n  list: [a, {b: c}]\n", "inner.list (line 2): want a text"},
      {"inner:\n  count: 3\n", "inner.count (line 2): want 1 or 2"},
      {"inner:\n  other: 1\n", "inner (line 2): unknown key \"other\""},
      {"users:\n  al:\n", "users.al (line 2): no password"},
      {"users:\n  al: [x]\n", "users.al (line 2): want a text"},
      {"name: refuse\ninner: {on: no}\n", "inner: refused"},
      // The first problem in document order wins over a later one.
      {"name: [x]\nbogus: 1\n", "name (line 1): want a text"},
      {"name: {\n", "line 2, column 1: end of map flow not found"},
  };
  // A fresh Record per case, so a value set by an earlier case cannot mask a later one.
  for (const auto& c : cases) {
    Record r;
    Error err = DecodeStrict(c.text, r.schema);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text(), c.want) << c.text;
  }
}

// Hex "0x10" reads as 16, "1m30s" as 90 s, "Off" as false, and "~" in a list as an empty text.
TEST(YamlStrict, ReadsEveryKind) {
  Record r;
  ASSERT_FALSE(
      DecodeStrict("name: n\nlimit: 0x10\nwait: 1m30s\ninner:\n  on: Off\n  list: [a, ~, 'b c']\n  "
                   "count: 2\nusers: {al: p, bo: q}\n",
                   r.schema));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.limit, 16);
  EXPECT_EQ(r.wait, std::chrono::seconds(90));
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "", "b c"}));
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.users, (std::map<std::string, std::string>{{"al", "p"}, {"bo", "q"}}));
  // The inner mapping was present and non-empty, so its After hook ran exactly once.
  EXPECT_EQ(r.after_runs, 1);
}

// Empty values clear texts and lists; an empty or absent mapping runs no After hook; no
// document at all changes nothing.
TEST(YamlStrict, EmptyValues) {
  Record r;
  // A key with no value clears a text or a list instead of keeping the default.
  ASSERT_FALSE(DecodeStrict("name:\ninner: {list: }\n", r.schema));
  EXPECT_EQ(r.name, "");
  EXPECT_TRUE(r.list.empty());
  // "{list: }" still has a key, so the inner After hook runs.
  EXPECT_EQ(r.after_runs, 1);

  // No document, only a comment, an empty flow mapping and a key with no value: none of these runs
  // the hook or changes a field.
  for (const char* text : {"", "# nothing\n", "inner: {}\n", "inner:\n"}) {
    Record empty;
    ASSERT_FALSE(DecodeStrict(text, empty.schema)) << text;
    EXPECT_EQ(empty.name, "default") << text;
    EXPECT_EQ(empty.list, std::vector<std::string>{"kept"}) << text;
    EXPECT_EQ(empty.after_runs, 0) << text;
  }
}

// The lenient reading takes the same schema: lists whole, hooks' refusals among its errors.
TEST(YamlStrict, LenientReadingTakesListsAndHooks) {
  Record r;
  // The unknown key "bogus" is not among the expected errors, so this reading only collects
  // failures from values it decodes.
  Error err =
      Decode("inner:\n  list: [x, y]\n  count: 5\nbogus: 1\n", r.schema, EmptyInput::kNoError);
  // The list is taken even though count fails later in the same mapping.
  EXPECT_EQ(r.list, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "yaml: unmarshal errors:\n  inner.count (line 3): want 1 or 2");

  Record keep;
  // A nested sequence inside the list fails the whole list, so the default "kept" stays.
  err = Decode("inner:\n  list: [x, [y]]\n", keep.schema, EmptyInput::kNoError);
  EXPECT_EQ(keep.list, std::vector<std::string>{"kept"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string");
}

}  // namespace
}  // namespace skelvar::yaml
