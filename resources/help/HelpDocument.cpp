/*
 * Turns Markdown into one XHTML page, working line by line. htmlFromMarkdown splits the text,
 * drops left-out sections and comments, and hands the rest to a Writer as headings, text lines,
 * items, code or blanks. The Writer gathers the lines of the current paragraph or item in one
 * buffer and sends it through inlineHtml when the block ends, so inline markup may run across line
 * breaks. document() closes whatever is still open, so it has to be the last call.
 */
#include "HelpDocument.h"

#include <sstream>
#include <vector>

namespace pellum::help {

namespace {

constexpr const char* kLeaveOut = "<!-- not in the help -->";

// The double quote is escaped as well, because the result also goes into the href attribute of a
// link.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string trim(const std::string& s) {
  size_t from = s.find_first_not_of(" \t");
  if (from == std::string::npos) return "";
  size_t to = s.find_last_not_of(" \t");
  return s.substr(from, to - from + 1);
}

// The part from '#' on is cut off first, so "setup.md#keys" counts as a Markdown file, while a
// target with "://" in its path stays a link even if it ends in ".md".
bool isMarkdownFile(const std::string& target) {
  std::string path = target.substr(0, target.find('#'));
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".md") == 0 &&
         path.find("://") == std::string::npos;
}

// Inline markup of one paragraph's text.
std::string inlineHtml(const std::string& text) {
  std::string out;
  bool strong = false;
  for (size_t i = 0; i < text.size();) {
    // Code is looked for first, so asterisks and brackets between backticks stay literal. A
    // backtick without a partner falls through and is written as itself.
    if (text[i] == '`') {
      size_t end = text.find('`', i + 1);
      if (end != std::string::npos) {
        out += "<code>" + escape(text.substr(i + 1, end - i - 1)) + "</code>";
        i = end + 1;
        continue;
      }
    }
    if (text.compare(i, 2, "**") == 0) {
      out += strong ? "</strong>" : "<strong>";
      strong = !strong;
      i += 2;
      continue;
    }
    if (text[i] == '[') {
      size_t close = text.find("](", i);
      size_t end = close == std::string::npos ? close : text.find(')', close);
      if (end != std::string::npos) {
        // The label is converted by a call of its own, so strong text opened inside it is closed
        // before the link ends.
        std::string label = inlineHtml(text.substr(i + 1, close - i - 1));
        std::string target = text.substr(close + 2, end - close - 2);
        out +=
            isMarkdownFile(target) ? label : "<a href=\"" + escape(target) + "\">" + label + "</a>";
        i = end + 1;
        continue;
      }
    }
    out += escape(std::string(1, text[i]));
    ++i;
  }
  // An unpaired "**" would otherwise leave its element open, and the page would no longer be
  // well-formed XML.
  if (strong) out += "</strong>";
  return out;
}

// Gives 0 for a line that is no heading: "## Keys" gives 2, while "#### Keys" and "##Keys" give 0
// and are read as text.
int headingLevel(const std::string& line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return n >= 1 && n <= 3 && n < line.size() && line[n] == ' ' ? static_cast<int>(n) : 0;
}

// paragraph_ holds the open item's text while inItem_ is set, and a paragraph's text otherwise.
// inList_ may outlast inItem_: after a blank line the list stays open until an item continues it
// or another block closes it.
class Writer {
 public:
  void heading(int level, const std::string& text) {
    closeBlocks();
    if (level == 1 && title_.empty()) title_ = text;
    std::string tag = "h" + std::to_string(level);
    body_ += "<" + tag + ">" + inlineHtml(text) + "</" + tag + ">\n";
  }
  void textLine(const std::string& text) {
    if (inItem_) {
      paragraph_ += (paragraph_.empty() ? "" : " ") + text;
      return;
    }
    closeList();
    paragraph_ += (paragraph_.empty() ? "" : " ") + text;
  }
  void item(const std::string& text) {
    flushItem();
    flushParagraph();
    if (!inList_) body_ += "<ul>\n";
    inList_ = true;
    inItem_ = true;
    paragraph_ = text;
  }
  void code(const std::vector<std::string>& lines) {
    closeBlocks();
    body_ += "<pre>";
    for (size_t i = 0; i < lines.size(); ++i) body_ += (i ? "\n" : "") + escape(lines[i]);
    body_ += "</pre>\n";
  }
  void blank() {
    // A blank line ends a paragraph; a list goes on if the next line is an item.
    if (inItem_) {
      flushItem();
      return;
    }
    flushParagraph();
  }
  std::string document() {
    closeBlocks();
    std::string title = title_.empty() ? "Help" : title_;
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n"
           "<head>\n<meta charset=\"utf-8\"/>\n<title>" +
           escape(title) +
           "</title>\n<style>\n"
           "body { font-family: sans-serif; max-width: 46em; margin: 2em auto; padding: 0 1em;"
           " line-height: 1.45; }\n"
           "code, pre { font-family: monospace; }\n"
           "pre { background: #f2f2f2; padding: 0.6em; overflow-x: auto; }\n"
           "</style>\n</head>\n<body>\n" +
           body_ + "</body>\n</html>\n";
  }

 private:
  void flushParagraph() {
    if (!paragraph_.empty()) body_ += "<p>" + inlineHtml(paragraph_) + "</p>\n";
    paragraph_.clear();
  }
  void flushItem() {
    if (!inItem_) return;
    body_ += "<li>" + inlineHtml(paragraph_) + "</li>\n";
    inItem_ = false;
    paragraph_.clear();
  }
  void closeList() {
    flushItem();
    if (inList_) body_ += "</ul>\n";
    inList_ = false;
  }
  void closeBlocks() {
    // The list goes first: flushParagraph does not look at inItem_ and would write an open item's
    // text as a paragraph.
    closeList();
    flushParagraph();
  }

  std::string title_, body_, paragraph_;
  bool inList_ = false, inItem_ = false;
};

}  // namespace

std::string htmlFromMarkdown(const std::string& markdown) {
  std::istringstream in(markdown);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  Writer out;
  int skipBelow = 0;  // while leaving a section out: its heading's level
  bool leaveOutNext = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    int level = headingLevel(line);
    if (skipBelow != 0) {
      // If the section left out starts with "## Keys", skipBelow is 2: text and "###" headings are
      // passed over, and the next "#" or "##" heading ends the skipping and is itself handled
      // below.
      if (level == 0 || level > skipBelow) continue;
      skipBelow = 0;
    }
    if (trim(line) == kLeaveOut) {
      leaveOutNext = true;
      continue;
    }
    if (level != 0) {
      if (leaveOutNext) {
        leaveOutNext = false;
        skipBelow = level;
        continue;
      }
      out.heading(level, trim(line.substr(static_cast<size_t>(level) + 1)));
      continue;
    }
    // A line of any other kind, even a blank one, between the marker and a heading cancels the
    // marker.
    leaveOutNext = false;
    if (startsWith(trim(line), "```")) {
      // The inner loop stops on the closing fence and the outer ++i steps past it. Without a
      // closing fence, the rest of the text becomes code.
      std::vector<std::string> code;
      while (++i < lines.size() && !startsWith(trim(lines[i]), "```")) code.push_back(lines[i]);
      out.code(code);
      continue;
    }
    if (startsWith(trim(line), "<!--")) {
      while (i < lines.size() && lines[i].find("-->") == std::string::npos) ++i;
      continue;
    }
    if (trim(line).empty()) {
      out.blank();
    } else if (startsWith(line, "- ")) {
      out.item(trim(line.substr(2)));
    } else {
      out.textLine(trim(line));
    }
  }
  return out.document();
}

}  // namespace pellum::help
