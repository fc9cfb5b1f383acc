#include "framework/PropertyList.h"
#include "platform/PlistValue.h"
#include "shared/SettingsDomain.h"
#include "support/BinaryLists.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace pellum {
namespace {

// One value with the answer expected from each accessor. An empty s means that the value has no
// text form, which is not the same as empty text.
struct ConversionCase {
  const char* what;
  PlistValue value;
  float f;
  int32_t i;
  bool b;
  std::optional<std::string> s;
};

TEST(PlistValueTest, Conversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Reals lose their fraction as integers, so 2.5 gives 2. Text gives its leading number after
  // blanks, so "  12abc" gives 12, and "YES" is true although its number is 0. Values out of range
  // are clamped: 2 to the power 40 gives INT32_MAX and minus infinity gives INT32_MIN. Arrays and
  // dictionaries give zero, false and no text.
  const ConversionCase cases[] = {
      {"integer", PlistValue(2), 2, 2, true, "2"},
      {"zero", PlistValue(0), 0, 0, false, "0"},
      {"real", PlistValue(2.5), 2.5f, 2, true, "2.5"},
      {"float real", PlistValue(1.5f), 1.5f, 1, true, "1.5"},
      {"negative", PlistValue(-7), -7, -7, true, "-7"},
      {"boolean", PlistValue(true), 1, 1, true, "1"},
      {"numeric text", PlistValue("2.5"), 2.5f, 2, true, "2.5"},
      {"padded text", PlistValue("  12abc"), 12, 12, true, "  12abc"},
      {"yes text", PlistValue("YES"), 0, 0, true, "YES"},
      {"word text", PlistValue("fast"), 0, 0, false, "fast"},
      {"none", PlistValue(), 0, 0, false, std::nullopt},
      {"array", PlistValue(PlistValue::Array{PlistValue(1)}), 0, 0, false, std::nullopt},
      {"dictionary", PlistValue(PlistValue::Dictionary{}), 0, 0, false, std::nullopt},
      {"huge", PlistValue(int64_t{1} << 40), 1099511627776.0f, INT32_MAX, true, "1099511627776"},
      {"huge real", PlistValue(1e300), INFINITY, INT32_MAX, true, "1e+300"},
      {"minus infinity", PlistValue(-inf), -INFINITY, INT32_MIN, true, "-infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.floatValue(), c.f);
    EXPECT_EQ(c.value.intValue(), c.i);
    EXPECT_EQ(c.value.boolValue(), c.b);
    EXPECT_EQ(c.value.stringValue(), c.s);
  }
  // Kept out of the table because NaN is not equal to itself, so the float comparison there would
  // fail. As a truth value it is false, although it is not zero.
  PlistValue n(nan);
  EXPECT_TRUE(std::isnan(n.floatValue()));
  EXPECT_EQ(n.intValue(), 0);
  EXPECT_FALSE(n.boolValue());
}

TEST(PlistValueTest, XmlRoundTripKeepsEveryType) {
  PlistValue::Dictionary d;
  d["int"] = PlistValue(-42);
  d["real"] = PlistValue(0.1);
  d["float"] = PlistValue(0.3f);
  d["yes"] = PlistValue(true);
  d["text"] = PlistValue("a <b> & \"c\"");
  d["list"] = PlistValue(PlistValue::Array{PlistValue("x"), PlistValue(PlistValue::Array{})});
  d["data"] = PlistValue(PlistValue::Data{0, 1, 2, 250, 251});
  d["empty"] = PlistValue(PlistValue::Dictionary{});
  d["nan"] = PlistValue(std::numeric_limits<double>::quiet_NaN());
  auto xml = plist::toXml(PlistValue(d));
  ASSERT_TRUE(xml);
  // Data on one line, text with only what element content needs escaped.
  EXPECT_NE(xml->find("\t<data>AAEC+vs=</data>\n"), std::string::npos) << *xml;
  EXPECT_NE(xml->find("\t<string>a &lt;b&gt; &amp; \"c\"</string>\n"), std::string::npos);
  std::string error;
  auto back = plist::parse(*xml, &error);
  ASSERT_TRUE(back) << error;
  const auto* out = back->asDictionary();
  ASSERT_TRUE(out);
  // NaN is checked alone and then removed from both sides, since one NaN entry would make equal
  // dictionaries compare as different.
  EXPECT_TRUE(std::isnan(out->at("nan").doubleValue()));
  d.erase("nan");
  auto withoutNan = *out;
  withoutNan.erase("nan");
  EXPECT_EQ(withoutNan, d);
}

TEST(PlistValueTest, ReadsNumbersTheSameUnderADecimalCommaLocale) {
  // The name is copied because the returned text may be overwritten by the next setlocale call.
  std::string old = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 missing";
  auto xml = plist::toXml(PlistValue(1.5));
  auto back = plist::parse(*xml);
  // Restored before the assertions: a failed ASSERT leaves the function at once and would leave
  // the German locale set for later tests. Writing and reading are both done by then.
  std::setlocale(LC_ALL, old.c_str());
  ASSERT_TRUE(back);
  EXPECT_NE(xml->find("<real>1.5</real>"), std::string::npos);
  EXPECT_EQ(back->doubleValue(), 1.5);
}

TEST(PlistValueTest, AFloatIsKeptAsTheShortestDecimalThatReadsBackAsIt) {
  struct Case {
    float f;
    const char* text;
  };
  // Under a decimal-comma locale where there is one.
  std::string old = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  for (const Case& c : {Case{1.1f, "1.1"}, Case{2.9f, "2.9"}, Case{4.7f, "4.7"}, Case{0.1f, "0.1"},
                        Case{1.5f, "1.5"}, Case{1e-7f, "1e-07"},
                        Case{3.4028235e38f, "3.4028235e+38"}, Case{16777216.0f, "16777216"}}) {
    SCOPED_TRACE(c.text);
    PlistValue v(c.f);
    EXPECT_EQ(v.stringValue(), c.text);
    EXPECT_EQ(v.floatValue(), c.f);
    auto back = plist::parse(*plist::toXml(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->floatValue(), c.f);
  }
  // Every step of the delay slider, as the slider rounds it, reads back as the same float and
  // is written as people write it.
  constexpr settings::Range kSlider = *settings::kSecondsUntilActivated.offered;
  const long steps = std::lround((kSlider.highest - kSlider.lowest) / kSlider.step);
  for (long i = 0; i <= steps; ++i) {
    double shown = std::round((kSlider.lowest + static_cast<double>(i) * kSlider.step) * 1e6) / 1e6;
    float f = static_cast<float>(shown);
    SCOPED_TRACE(f);
    PlistValue v(f);
    EXPECT_EQ(v.floatValue(), f);
    EXPECT_EQ(v.stringValue(), formatNumber(shown));
  }
  std::setlocale(LC_ALL, old.c_str());
}

TEST(PlistValueTest, ARealIsPrintedWithTheFewestDigitsThatReadBackAsIt) {
  struct Case {
    double d;
    const char* text;
  };
  // A double may need up to 17 digits: 0.1 + 0.2 is not the double 0.3 and has to show it, while
  // 0.1 itself needs only one digit. The 1.1f row is widened first and so is printed as the double
  // it became.
  for (const Case& c : {Case{0.1, "0.1"}, Case{0.1 + 0.2, "0.30000000000000004"},
                        Case{1.0 / 3.0, "0.3333333333333333"}, Case{100000000.0, "100000000"},
                        Case{double{1.1f}, "1.100000023841858"}, Case{-2.5, "-2.5"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PlistValue(c.d).stringValue(), c.text);
  }
}

TEST(PlistValueTest, IntegersAreDecimalWhateverTheirLeadingZeros) {
  // "010" is ten and not octal eight. "0x10" is read up to the x and gives 0, and it still takes
  // its place in the array instead of failing the parse.
  auto v = plist::parse(
      "<plist version=\"1.0\"><array><integer>010</integer>"
      "<integer>-0012</integer><integer>0x10</integer></array></plist>");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->asArray()->size(), 3u);
  EXPECT_EQ((*v->asArray())[0].intValue(), 10);
  EXPECT_EQ((*v->asArray())[1].intValue(), -12);
  EXPECT_EQ((*v->asArray())[2].intValue(), 0);
}

TEST(PlistValueTest, MalformedInputAnswersNone) {
  // Empty text, plain words, a dictionary that is never closed and bare control bytes. Each must
  // give no value and also a message, held in a string that is new for each case.
  for (const char* bad : {"", "not a plist", "<plist><dict><key>a</key></plist>", "\x01\x02"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(plist::parse(bad, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(PlistValueTest, AListOfMoreValuesThanAllowedIsRefusedBeforeItIsBuilt) {
  auto trues = [](int n) {
    std::string xml = "<plist version=\"1.0\"><array>";
    for (int i = 0; i < n; ++i) xml += "<true/>";
    return xml + "</array></plist>";
  };
  // A binary list refers to an array of itself.
  std::string selfReferring = test::doublingBinaryList(1);
  selfReferring[9] = 0;
  selfReferring[10] = 0;
  struct Case {
    const char* what;
    std::string bytes;
    bool parses;
    bool tooBig;
    size_t values;  // when it parses: the top array's size, or of the innermost one
  };
  const Case cases[] = {
      {"as many values as allowed, the array among them", trues(65535), true, false, 65535},
      {"one more", trues(65536), false, true, 0},
      {"a binary list whose references stand for 65535 values", test::doublingBinaryList(15), true,
       false, 2},
      {"for 131071", test::doublingBinaryList(16), false, true, 0},
      {"for four million, in 130 bytes", test::doublingBinaryList(22), false, true, 0},
      {"a binary list that refers to itself", selfReferring, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    bool tooBig = true;
    auto v = plist::parse(c.bytes, &error, &tooBig);
    EXPECT_EQ(v.has_value(), c.parses) << error;
    EXPECT_EQ(tooBig, c.tooBig);
    if (v) {
      ASSERT_TRUE(v->asArray());
      EXPECT_EQ(v->asArray()->size(), c.values);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
}  // namespace pellum
