// A module's argument string taken apart as the sound server takes it, and
// the test that tells the cable's own modules from everybody else's: the
// mark as a property of its own in the module's property list, never the
// mark's text somewhere inside another value.
#include "platform/pulse/module_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/cable_modules.h"
#include "platform/pulse/virtual_cable.h"

namespace {

using platform::pulse::ParseModuleArguments;

TEST(ModuleArguments, TakesQuotesAndEscapesAsTheServerDoes) {
  struct Case {
    const char* text;
    // key, raw, value
    std::vector<std::tuple<std::string, std::string, std::string>> arguments;
  };
  // A closing quote ends its value even with no space after it, so a='x'b=y is two arguments. A
  // quote that doesn't open the value is an ordinary character, as in a=it's, and a value may be
  // empty.
  const Case cases[] = {
      {"", {}},
      {platform::kCableSinkArguments,
       {{"sink_name", "quietlark_cable", "quietlark_cable"},
        {"sink_properties", "device.description=\"Quietlark Cable\" quietlark.cable=1",
         "device.description=\"Quietlark Cable\" quietlark.cable=1"}}},
      {" a=1\tb=\"x y\"  c='p \"q\"' ",
       {{"a", "1", "1"}, {"b", "x y", "x y"}, {"c", "p \"q\"", "p \"q\""}}},
      {"a=x\\ y b=\"say \\\"hi\\\"\" c='it\\'s'",
       {{"a", "x\\ y", "x y"}, {"b", "say \\\"hi\\\"", "say \"hi\""}, {"c", "it\\'s", "it's"}}},
      {"a= b=", {{"a", "", ""}, {"b", "", ""}}},
      {"a='x'b=y", {{"a", "x", "x"}, {"b", "y", "y"}}},
      {"a=it's", {{"a", "it's", "it's"}}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.text);
    const auto parsed = ParseModuleArguments(each.text);
    ASSERT_TRUE(parsed.has_value());
    // With the sizes equal and each expected key found below, no unexpected argument can slip
    // through; the order of the arguments is not compared.
    ASSERT_EQ(parsed->size(), each.arguments.size());
    for (const auto& [key, raw, value] : each.arguments) {
      const auto found = parsed->find(key);
      ASSERT_NE(found, parsed->end()) << key;
      EXPECT_EQ(found->second.raw, raw);
      EXPECT_EQ(found->second.value, value);
    }
  }
  // One bad part refuses the whole string, even beside a good argument as in "a b=1": a word
  // without an equals sign, an empty key, an open quote, a repeated key or a backslash with
  // nothing after it.
  for (const char* refused : {"a", "=x", "a b=1", "a='x", "a=\"x", "a=1 a=2", "a=x\\"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(ParseModuleArguments(refused).has_value());
  }
}

TEST(ModuleArguments, TheCablesOwnModulesAreThoseWithTheMarkAsAPropertyOfTheirOwn) {
  const std::string sink = platform::kCableSinkModule;
  const std::string source = platform::kCableSourceModule;
  // The order of the arguments doesn't matter, nor do other properties beside the mark, and quotes
  // around the mark's value are taken off before it is compared with 1.
  const std::pair<std::string, std::string> ours[] = {
      {sink, platform::kCableSinkArguments},
      {source, platform::kCableSourceArguments},
      {sink, "sink_name=quietlark_cable sink_properties=quietlark.cable=1"},
      {sink,
       "sink_properties=\"quietlark.cable='1' device.description=Mine\" "
       "sink_name=quietlark_cable"},
  };
  // Near misses, each failing on one point: the mark's value is 10, its key has a prefix, it
  // stands in another argument, the sink has another name, a quote stays open, or module and
  // arguments don't belong together. In the first row the outer quotes come off and leave one
  // property, device.description, whose quoted value merely contains the mark's text.
  const std::pair<std::string, std::string> theirs[] = {
      {sink,
       "sink_name=quietlark_cable "
       "sink_properties='device.description=\"Mine quietlark.cable=1\"'"},
      {sink, "sink_name=quietlark_cable sink_properties=quietlark.cable=10"},
      {sink, "sink_name=quietlark_cable sink_properties=my.quietlark.cable=1"},
      {sink, "sink_name=quietlark_cable description=quietlark.cable=1"},
      {sink, "sink_name=quietlark_cable"},
      {sink, "sink_name=mine sink_properties=quietlark.cable=1"},
      {sink, "sink_name=quietlark_cable sink_properties='quietlark.cable=1"},
      {sink, platform::kCableSourceArguments},
      {source, platform::kCableSinkArguments},
      {"module-remap-sink", platform::kCableSinkArguments},
      {source,
       "source_name=quietlark_microphone master=x.monitor "
       "source_properties='device.description=\"quietlark.cable=1\"'"},
  };
  for (const auto& [name, arguments] : ours) {
    EXPECT_TRUE(platform::pulse::IsCableModule(name, arguments)) << name << " " << arguments;
  }
  for (const auto& [name, arguments] : theirs) {
    EXPECT_FALSE(platform::pulse::IsCableModule(name, arguments)) << name << " " << arguments;
  }
}

}  // namespace
