#include "HelpDocument.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace pellum::help {
namespace {

// The part of the document between <body> and </body>, without the line breaks between tags.
std::string body(const std::string& markdown) {
  std::string html = htmlFromMarkdown(markdown);
  size_t from = html.find("<body>\n") + 7;
  std::string b = html.substr(from, html.find("</body>") - from);
  std::string flat;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\n' && ((i > 0 && b[i - 1] == '>') || (i + 1 < b.size() && b[i + 1] == '<')))
      continue;
    flat += b[i];
  }
  return flat;
}

TEST(HelpDocumentTest, TheGuidesMarkdownBecomesXhtml) {
  struct Case {
    const char* markdown;
    const char* html;
  };
  const Case cases[] = {
      {"# Title\n\nOne\nparagraph.\n\nTwo.\n", "<h1>Title</h1><p>One paragraph.</p><p>Two.</p>"},
      {"- **Delay**: how long\n  you hold.\n- Flash.\n\nAfter.\n",
       "<ul><li><strong>Delay</strong>: how long you hold.</li><li>Flash.</li></ul><p>After.</p>"},
      {"- one\n\n- two\n", "<ul><li>one</li><li>two</li></ul>"},
      {"Run `xprop WM_CLASS` & <look>.\n",
       "<p>Run <code>xprop WM_CLASS</code> &amp; &lt;look&gt;.</p>"},
      {"```xml\n<key>a</key>\n\tb\n```\n",
       "<pre><code class=\"language-xml\">&lt;key&gt;a&lt;/key&gt;\n\tb</code></pre>"},
      // A link to another page of the guide keeps its text; a link to the web stays a link.
      {"See [settings](settings.md) and [GTK](https://gtk.org/).\n",
       "<p>See settings and <a href=\"https://gtk.org/\">GTK</a>.</p>"},
      // What is not markup, unpaired emphasis or HTML, is shown as written.
      {"An **open strong.\n", "<p>An **open strong.</p>"},
      {"<div>\nA block.\n</div>\n", "<p>&lt;div&gt;\nA block.\n&lt;/div&gt;</p>"},
      // Left out: the marked section and what it holds, up to the next heading of its level.
      {"## A\n\nkept\n\n<!-- not in the help -->\n## B\n\ngone\n\n### B.1\n\ngone\n\n## "
       "C\n\nkept\n",
       "<h2>A</h2><p>kept</p><h2>C</h2><p>kept</p>"},
      // A line of a code block is never a heading, so it does not end the section left out.
      {"<!-- not in the help -->\n## B\n\n```sh\n# a shell comment\n```\n\n## C\n", "<h2>C</h2>"},
      {"<!-- a comment\nover lines -->\nText <!-- inline --> on.\n", "<p>Text  on.</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body(c.markdown), c.html) << c.markdown;
  }
}

// The built help is what the window of our own reads: it must be well-formed XML, with the
// title of the guide, and hold the sections that a user on Linux needs.
TEST(HelpDocumentTest, TheBuiltHelpIsWellFormedAndHoldsTheGuide) {
  std::ifstream in(std::string(PELLUM_BINARY_DIR) +
                   "/Pellum.prefPane/Contents/Resources/Readme.html");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  GMarkupParser parser{};
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, {}, nullptr, nullptr);
  GError* error = nullptr;
  bool ok = g_markup_parse_context_parse(context, html.data(), static_cast<gssize>(html.size()),
                                         &error) &&
            g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  EXPECT_TRUE(ok) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  for (const char* part : {"<title>Pellum user guide</title>", "<h2>Excluded applications</h2>",
                           "<code>xprop WM_CLASS</code>", "<h2>Turning accessibility on</h2>",
                           "Super and Shift", "<h2>Troubleshooting</h2>"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  // The guide's pointer to the settings files stays in the repository.
  EXPECT_EQ(html.find("Settings files"), std::string::npos);
}

}  // namespace
}  // namespace pellum::help
