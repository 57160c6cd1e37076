// The text of a message on a Windows console: UTF-8 decoded to UTF-16,
// and the bytes of any other encoding passed to the code page's reading.

#include "error_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stands for the ANSI code page: Latin-1, marked so that a test sees which
// bytes it was given.
char16_t latin1_marked(unsigned char byte) { return static_cast<char16_t>(0x1000 + byte); }

TEST(ConsoleText, DecodesUtf8AndPassesOtherBytesOnOneByOne) {
  struct Case {
    const char* name;
    std::string text;
    std::u16string wide;
  };
  const Case cases[] = {
      {"ASCII", "cannot open job file 'x.txt'", u"cannot open job file 'x.txt'"},
      {"two, three and four bytes",
       "\xC3\xA9 \xC5\x91 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       u"\u00E9 \u0151 \u20AC \U0001F600 \U0010FFFF"},
      {"a name from a job saved as ANSI",
       "t\xE1"
       "bla",
       u"t\u10E1"
       u"bla"},
      {"overlong forms", "\xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF",
       u"\u10C0\u10AF \u10E0\u1080\u10AF \u10F0\u1080\u1080\u10AF"},
      {"surrogates and past U+10FFFF", "\xED\xA0\x80 \xF4\x90\x80\x80",
       u"\u10ED\u10A0\u1080 \u10F4\u1090\u1080\u1080"},
      {"a sequence cut short, at the end too", "\xE2\x82x \xE2\x82", u"\u10E2\u1082x \u10E2\u1082"},
      {"a lone continuation byte",
       "\x80"
       "a",
       u"\u1080"
       u"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console_text(c.text, latin1_marked), c.wide);
  }
}

}  // namespace
