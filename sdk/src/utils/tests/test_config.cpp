/*
 * Checks how configuration pairs travel from text to the fields of a block. A pair enters through
 * a ConfigManager, which splits the key into module and name, or directly through a block, which
 * trims and parses the value and raises its version on success. The manager can also save a pair
 * and replay it to blocks that register later. The cases wrap calls in terminal_output to compare
 * the log text, then look at the result, the fields and the version. Blocks are removed from a
 * manager that goes on being used before they go out of scope.
 */
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "config_test_blocks.h"
#include "log.h"
#include "log_capture.h"

using quorvane::ConfigManager;
using quorvane::ExampleConfig;
using quorvane::testing_blocks::ProbeBlock;
using ::testing::HasSubstr;
using ::testing::Not;
using quortest::terminal_output;

namespace {

// The log level is a process-wide variable. It is raised so that the expected lines are printed,
// and put back so that other tests are not affected.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = quor_log_level_g;
    quor_log_level_g = 6;
  }
  void TearDown() override { quor_log_level_g = saved_level_; }
  int32_t saved_level_ = 0;
};

// For a well-formed key, name is what the block must receive after its own trimming, not what the
// manager saves.
struct KeyCase {
  const char* key;
  const char* module;  // null: malformed
  const char* name;
};

TEST_F(ConfigTest, KeyIsTrimmedAndSplitAtTheFirstSlash) {
  const KeyCase cases[] = {
      {"/x", nullptr, nullptr},
      {"x/", nullptr, nullptr},
      {"x", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"  \t ", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {" /LidarClient_Probe/enable", nullptr, nullptr},
      {"LidarClient_Probe/ ", nullptr, nullptr},  // trimmed to a trailing slash
      {"LidarClient_Probe", nullptr, nullptr},
      {"LidarClient_Probe/", nullptr, nullptr},
      {" LidarClient_Probe/b/c ", "LidarClient_Probe", "b/c"},
      {"LidarClient_Probe/ enable", "LidarClient_Probe", "enable"},  // the block trims the name
      {"\tLidarClient_Probe/enable\n", "LidarClient_Probe", "enable"},
  };
  ConfigManager manager("LidarClient_");
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string("key '") + c.key + "'");
    ProbeBlock block;
    terminal_output([&] { manager.add_config(&block); });  // replays the pairs saved so far
    // The manager is shared by all rows, so registering replays pairs saved by earlier rows and
    // already raises the count. In the row after "b/c" it starts at 1 and must then become 2.
    const int before = block.calls();
    int ret = 0;
    std::string log = terminal_output([&] { ret = manager.set_config_key_value(c.key, "1", true); });
    if (c.module == nullptr) {
      EXPECT_EQ(ret, -1);
      EXPECT_THAT(log, HasSubstr(std::string("bad config ") + c.key + "=1"));
      EXPECT_EQ(block.calls(), before);
    } else {
      EXPECT_THAT(log, Not(HasSubstr("bad config")));
      // Only the delivery is checked, not the result: the probe does not know a key such as "b/c"
      // and refuses it, but it has still been asked.
      EXPECT_EQ(block.calls(), before + 1);
      EXPECT_EQ(block.last_key(), c.name);
    }
    // The block dies at the end of this round while the manager lives on, so it must be taken off
    // the list first.
    manager.remove_config(&block);
  }
  // None of the malformed keys was saved: a block registering now receives only the pairs
  // of the well-formed keys.
  ProbeBlock late;
  terminal_output([&] { manager.add_config(&late); });
  // Saved names are not trimmed again: "b/c", " enable" and "enable".
  EXPECT_EQ(late.calls(), 3);
  EXPECT_EQ(late.enable, 1);
}

// One row per value, run on a fresh block. A refused value therefore leaves test3 at its initial
// 0.0, the expected number in the failing rows.
struct ValueCase {
  const char* key;
  const char* value;
  int result;
  double test3;      // expected test3 after the call
  const char* line;  // expected log text
};

TEST_F(ConfigTest, ValuesAreTrimmedParsedAndRefusedWhenNotFinite) {
  // Parsing takes the longest numeric start, so "1.5abc" gives 1.5 and "0x10" gives 16, while the
  // log repeats the trimmed text as written. "1e400" exceeds the range of a double, becomes
  // infinite and is refused like "-inf".
  const ValueCase cases[] = {
      {"test3", " 2.5 ", 0, 2.5, "config Example(1) set test3 to 2.5"},
      {" test3 ", "-7", 0, -7.0, "config Example(1) set test3 to -7"},
      {"test3", "1.5abc", 0, 1.5, "config Example(1) set test3 to 1.5abc"},
      {"test3", "0x10", 0, 16.0, "config Example(1) set test3 to 0x10"},
      {"test3", "abc", -1, 0.0, "Example invalid config value abc (key=test3)"},
      {"test3", "", -1, 0.0, "config Example invalid key test3 (value=)"},
      {"test3", " \t ", -1, 0.0, "config Example invalid key test3 (value= \t )"},
      {"test3", "nan", -1, 0.0, "Example invalid config value nan (key=test3)"},
      {"test3", "-inf", -1, 0.0, "Example invalid config value -inf (key=test3)"},
      {"test3", "1e400", -1, 0.0, "Example invalid config value 1e400 (key=test3)"},
      {"test3", "0x1p99999", -1, 0.0, "Example invalid config value 0x1p99999 (key=test3)"},
      // Quoted text goes to the text variant, which this block does not have.
      {"test3", "\"text\"", -1, 0.0, "config Example invalid key test3 (value=\"text\")"},
      {"test4", "1", -1, 0.0, "config Example invalid key test4 (value=1)"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    ExampleConfig block;
    int ret = 0;
    std::string log = terminal_output([&] { ret = block.set_key_value(c.key, c.value); });
    EXPECT_EQ(ret, c.result);
    EXPECT_EQ(block.test3, c.test3);
    // The version counts successful sets only, so a refused value must leave it at 0.
    EXPECT_EQ(block.get_version(), c.result == 0 ? 1u : 0u);
    EXPECT_THAT(log, HasSubstr(c.line));
  }
}

TEST_F(ConfigTest, ExampleFieldsClampToTheirRange) {
  // Values arrive as double, then are cut to whole numbers and limited to the field: 42.9 gives
  // 42, -5 gives 0 and 1e30 the maximum. 18446744073709551615 rounds up to 2^64 as a double, one
  // past the largest value, and so needs the limit too. 9007199254740992 is 2^53 and survives
  // exactly. For test2, anything but zero is true, even 0.1.
  struct Case {
    const char* key;
    const char* value;
    uint64_t test1;
    bool test2;
  } cases[] = {
      {"test1", "42.9", 42, false},
      {"test1", "-5", 0, false},
      {"test1", "-0.5", 0, false},
      {"test1", "1e30", UINT64_MAX, false},
      {"test1", "18446744073709551615", UINT64_MAX, false},
      {"test1", "9007199254740992", 9007199254740992ull, false},
      {"test2", "0", 0, false},
      {"test2", "0.1", 0, true},
      {"test2", "-3", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ExampleConfig block;
    terminal_output([&] { EXPECT_EQ(block.set_key_value(c.key, c.value), 0); });
    EXPECT_EQ(block.test1, c.test1);
    EXPECT_EQ(block.test2, c.test2);
  }
}

TEST_F(ConfigTest, QuotedValuesReachTheTextVariantWithoutQuotes) {
  // Quotes are stripped from both ends however many there are, so ""hi"" becomes hi. A lone quote
  // counts as quoted text and gives an empty string.
  struct Case {
    const char* value;
    const char* text;
    const char* line;
  } cases[] = {
      {"\"hello\"", "hello", "config LidarClient_Probe(1) set text to hello"},
      {"  \"hello\" ", "hello", "config LidarClient_Probe(1) set text to hello"},
      {"\"\"hi\"\"", "hi", "config LidarClient_Probe(1) set text to hi"},
      {"\"a b\"", "a b", "config LidarClient_Probe(1) set text to a b"},
      {"\"", "", "config LidarClient_Probe(1) set text to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ProbeBlock block;
    // Filled beforehand so that the lone-quote row can tell an empty text that was written from a
    // field that was never touched.
    memcpy(block.text, "old", 4);
    int ret = 1;
    std::string log = terminal_output([&] { ret = block.set_key_value("text", c.value); });
    EXPECT_EQ(ret, 0);
    EXPECT_STREQ(block.text, c.text);
    EXPECT_THAT(log, HasSubstr(c.line));
  }
  // Text for a numeric key, and a number for the text key, are both rejected.
  ProbeBlock block;
  terminal_output([&] {
    // The quotes alone choose the variant: quoted "1" goes to the text setter, which knows no
    // "enable", and plain 1 goes to the numeric one, which knows no "text".
    EXPECT_EQ(block.set_key_value("enable", "\"1\""), -1);
    EXPECT_EQ(block.set_key_value("text", "1"), -1);
  });
  EXPECT_EQ(block.enable, 0);
  EXPECT_EQ(block.get_version(), 0u);
}

TEST_F(ConfigTest, PairBeforeRegistrationIsSavedAndAppliedWhenTheBlockRegisters) {
  ConfigManager manager("LidarClient_");
  const std::string key = "LidarClient_StageClientRead/misorder_correct_enable";
  int ret = 0;
  std::string log = terminal_output([&] { ret = manager.set_config_key_value(key, "1", true); });
  // -2 says that no block of this module has registered yet, which differs from the -1 of a
  // malformed key.
  EXPECT_EQ(ret, -2);
  EXPECT_THAT(log, HasSubstr("LidarClient_StageClientRead config value 1 "
                             "(key=misorder_correct_enable), will be applied later"));
  // Not saved: never applied.
  terminal_output([&] {
    EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/rate", "3", false), -2);
  });

  ProbeBlock block("LidarClient_StageClientRead");
  terminal_output([&] { manager.add_config(&block); });
  // A single call shows that "rate", passed with false as the last argument, was not saved;
  // otherwise the replay would have made two.
  EXPECT_EQ(block.calls(), 1);
  EXPECT_EQ(block.last_key(), "misorder_correct_enable");
  EXPECT_EQ(block.get_version(), 0u);  // the probe has no such key: the result is ignored

  // A pair for a registered module is applied at once and raises the version by one.
  terminal_output([&] { EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/enable", " 1 ", true), 0); });
  EXPECT_EQ(block.enable, 1);
  EXPECT_EQ(block.get_version(), 1u);
  terminal_output([&] { EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/enable", "4", true), 0); });
  EXPECT_EQ(block.get_version(), 2u);

  // A block of the same module registering later gets the newest saved values.
  ProbeBlock later("LidarClient_StageClientRead");
  terminal_output([&] { manager.add_config(&later); });
  EXPECT_EQ(later.enable, 4);
  EXPECT_EQ(later.rate, 0.0);
  // "enable" was saved as 1 and then as 4. Version 1 shows that the newer value replaced the older
  // one, since replaying both would have given 2.
  EXPECT_EQ(later.get_version(), 1u);
}

TEST_F(ConfigTest, EveryBlockOfTheModuleIsAskedAndTheLastRefusalIsTheResult) {
  // The answers are given in registration order, and the result is the last one that is not zero:
  // {3, 5, 0} gives 5, because a later success does not hide an earlier refusal.
  struct Case {
    std::vector<int> answers;
    int result;
  } cases[] = {
      {{}, 0},        {{0}, 0},       {{7}, 7},          {{0, 7}, 7},
      {{7, 0}, 7},    {{3, 5}, 5},    {{3, 5, 0}, 5},    {{-4, 0, 0}, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    ConfigManager manager("LidarClient_");
    std::vector<std::unique_ptr<ProbeBlock>> blocks;
    // Adding and removing it is enough to make the module known. Without it the row with no blocks
    // would return -2 instead of 0.
    ProbeBlock anchor;  // keeps the module registered when the case has no block
    manager.add_config(&anchor);
    manager.remove_config(&anchor);
    for (int a : c.answers) {
      blocks.push_back(std::make_unique<ProbeBlock>("LidarClient_Probe", a));
      manager.add_config(blocks.back().get());
    }
    int ret = 1;
    terminal_output([&] { ret = manager.set_config_key_value("LidarClient_Probe/enable", "9", true); });
    EXPECT_EQ(ret, c.result);
    for (size_t i = 0; i < blocks.size(); ++i) {
      // A refusal does not stop the round: blocks after it are asked as well, and those that
      // accept take the value 9.
      EXPECT_EQ(blocks[i]->calls(), 1) << "block " << i;
      EXPECT_EQ(blocks[i]->enable, c.answers[i] == 0 ? 9 : 0) << "block " << i;
    }
  }
}

TEST_F(ConfigTest, RemovedBlocksAreNoLongerWrittenButThePairsStaySaved) {
  ConfigManager manager("LidarClient_");
  ProbeBlock a, b;
  manager.add_config(&a);
  manager.add_config(&a);  // registered twice: both entries go
  manager.add_config(&b);
  manager.remove_config(&a);
  terminal_output([&] { EXPECT_EQ(manager.set_config_key_value("LidarClient_Probe/enable", "2", true), 0); });
  EXPECT_EQ(a.calls(), 0);
  EXPECT_EQ(b.enable, 2);
  manager.remove_config(&b);
  manager.remove_config(&b);  // no longer listed: nothing happens
  // The module stays known: applied to nobody, result 0 rather than -2.
  terminal_output([&] { EXPECT_EQ(manager.set_config_key_value("LidarClient_Probe/rate", "0.5", true), 0); });
  // It registers after both pairs were set, one while a block was listed and one while none was,
  // and receives both.
  ProbeBlock c;
  terminal_output([&] { manager.add_config(&c); });
  EXPECT_EQ(c.enable, 2);
  EXPECT_EQ(c.rate, 0.5);
}

TEST_F(ConfigTest, PlayConfigAppliesTheSavedPairsAgain) {
  ConfigManager manager("LidarClient_");
  ProbeBlock block;
  manager.add_config(&block);
  terminal_output([&] {
    manager.set_config_key_value("LidarClient_Probe/enable", "1", true);
    manager.set_config_key_value("LidarClient_Other/enable", "5", true);  // no block
    // Set on the block itself, past the manager, so it is not saved and the replay brings back 1.
    // The version counts all three successful sets: 1, 8 and the replayed 1. The saved pair of the
    // module without a block must not disturb the replay.
    block.set_key_value("enable", "8");
  });
  EXPECT_EQ(block.enable, 8);
  terminal_output([&] { manager.play_config(); });
  EXPECT_EQ(block.enable, 1);
  EXPECT_EQ(block.get_version(), 3u);
}

TEST_F(ConfigTest, CopyFromSrcFollowsTheVersion) {
  // A copy happens only when the versions differ, so two new blocks have nothing to exchange, and
  // a block never copies from itself.
  ProbeBlock registered, working;
  EXPECT_FALSE(working.copy_from_src(&registered));  // both at version 0
  EXPECT_FALSE(working.copy_from_src(&working));

  terminal_output([&] {
    registered.set_key_value("enable", "3");
    registered.set_key_value("text", "\"abc\"");
  });
  EXPECT_TRUE(working.copy_from_src(&registered));
  EXPECT_EQ(working.enable, 3);
  EXPECT_STREQ(working.text, "abc");
  // The version is taken over with the settings, which is what makes the repeated copy below
  // return false.
  EXPECT_EQ(working.get_version(), 2u);
  EXPECT_FALSE(working.copy_from_src(&registered));

  // Equal versions copy nothing, even when the settings differ.
  working.enable = 99;
  EXPECT_FALSE(working.copy_from_src(&registered));
  EXPECT_EQ(working.enable, 99);

  // A failed set leaves the version alone.
  terminal_output([&] { registered.set_key_value("enable", "x"); });
  EXPECT_FALSE(working.copy_from_src(&registered));
  terminal_output([&] { registered.set_key_value("rate", "1.25"); });
  EXPECT_TRUE(working.copy_from_src(&registered));
  // The copy takes the whole settings area and not just the changed key, so the local 99 is
  // overwritten along with the new rate.
  EXPECT_EQ(working.enable, 3);
  EXPECT_EQ(working.rate, 1.25);
}

TEST_F(ConfigTest, IsSameType) {
  ExampleConfig block;
  EXPECT_TRUE(block.is_same_type("Example"));
  EXPECT_FALSE(block.is_same_type("Example "));
  EXPECT_FALSE(block.is_same_type(""));
}

using ConfigDeathTest = ConfigTest;

TEST_F(ConfigDeathTest, BrokenInvariantsEndTheProcess) {
  // Each EXPECT_DEATH statement runs in a child process, so the manager here stays empty from one
  // check to the next.
  ConfigManager manager("LidarClient_");
  EXPECT_DEATH(manager.add_config(nullptr),
               "condition check failed: \\(c\\)(.|\n)*NULL config point");
  EXPECT_DEATH(manager.remove_config(nullptr),
               "condition check failed: \\(c\\)(.|\n)*NULL config point");
  ExampleConfig example;
  EXPECT_DEATH(manager.add_config(&example),
               "condition check failed: \\(name.find\\(basename_\\) == 0\\)(.|\n)*"
               "Example config module name must start with LidarClient_");
  ProbeBlock probe;
  // This aborts because the module was never registered. Removing a block from a known module that
  // no longer lists it does nothing.
  EXPECT_DEATH(manager.remove_config(&probe),
               "condition check failed: \\(it != configs_.end\\(\\)\\)(.|\n)*"
               "cannot find config LidarClient_Probe");
  ProbeBlock other("LidarClient_Other");
  EXPECT_DEATH(probe.copy_from_src(&other),
               "condition check failed: \\(strcmp\\(src->get_type\\(\\), get_type\\(\\)\\) == "
               "0\\)(.|\n)*invalid copy LidarClient_Other to LidarClient_Probe");
}

}  // namespace
