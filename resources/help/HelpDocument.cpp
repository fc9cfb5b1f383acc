#include "HelpDocument.h"

#include <cmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace pellum::help {

namespace {

constexpr const char* kLeaveOut = "<!-- not in the help -->";

struct FreeNode {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using NodePtr = std::unique_ptr<cmark_node, FreeNode>;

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

std::string trim(const std::string& s) {
  size_t from = s.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return "";
  size_t to = s.find_last_not_of(" \t\r\n");
  return s.substr(from, to - from + 1);
}

std::string literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text != nullptr ? text : "";
}

bool isComment(cmark_node* node) {
  return literal(node).starts_with("<!--");
}

// The part from '#' on is cut off first, so "setup.md#keys" counts as a Markdown file, while a
// target with "://" in its path stays a link even if it ends in ".md".
bool isMarkdownFile(const std::string& target) {
  std::string path = target.substr(0, target.find('#'));
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".md") == 0 &&
         path.find("://") == std::string::npos;
}

bool isHeading(cmark_node* node, int atMost) {
  return node != nullptr && cmark_node_get_type(node) == CMARK_NODE_HEADING &&
         cmark_node_get_heading_level(node) <= atMost;
}

// Takes the marked sections out of the document: a heading right after the marker goes, with
// everything up to the next heading of its level or above.
void leaveOutMarkedSections(cmark_node* document) {
  for (cmark_node* node = cmark_node_first_child(document); node != nullptr;) {
    cmark_node* next = cmark_node_next(node);
    if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK && trim(literal(node)) == kLeaveOut &&
        isHeading(next, 6)) {
      int level = cmark_node_get_heading_level(next);
      cmark_node_free(node);
      do {
        node = next;
        next = cmark_node_next(node);
        cmark_node_free(node);
      } while (next != nullptr && !isHeading(next, level));
    }
    node = next;
  }
}

cmark_node* textNode(const std::string& text) {
  cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(node, text.c_str());
  return node;
}

// Puts replacement in the place of node, which goes.
void replace(cmark_node* node, cmark_node* replacement) {
  cmark_node_replace(node, replacement);
  cmark_node_free(node);
}

// Only what the help window knows is left: comments go, other HTML is shown as written, links
// to other pages of the guide keep their text, and every list is tight, its items without
// paragraphs of their own.
void keepToTheHelpsMarkup(cmark_node* document) {
  // Nodes are changed only after the walk, which a changed tree would lose its way in. What
  // goes or is replaced has no children, and a link's children stay where the link was.
  std::vector<cmark_node*> nodes;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (event == CMARK_EVENT_ENTER) nodes.push_back(cmark_iter_get_node(iter));
  }
  cmark_iter_free(iter);
  for (cmark_node* node : nodes) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
        if (isComment(node)) {
          cmark_node_free(node);
        } else {
          cmark_node* paragraph = cmark_node_new(CMARK_NODE_PARAGRAPH);
          cmark_node_append_child(paragraph, textNode(trim(literal(node))));
          replace(node, paragraph);
        }
        break;
      case CMARK_NODE_HTML_INLINE:
        if (isComment(node)) {
          cmark_node_free(node);
        } else {
          replace(node, textNode(literal(node)));
        }
        break;
      case CMARK_NODE_LINK:
        if (isMarkdownFile(cmark_node_get_url(node))) {
          while (cmark_node* child = cmark_node_first_child(node)) {
            cmark_node_insert_before(node, child);
          }
          cmark_node_free(node);
        }
        break;
      case CMARK_NODE_LIST:
        cmark_node_set_list_tight(node, 1);
        break;
      default:
        break;
    }
  }
}

// The text of the first top-level heading, which names the document.
std::string title(cmark_node* document) {
  for (cmark_node* node = cmark_node_first_child(document); node != nullptr;
       node = cmark_node_next(node)) {
    if (cmark_node_get_type(node) != CMARK_NODE_HEADING || cmark_node_get_heading_level(node) != 1)
      continue;
    std::string text;
    cmark_iter* iter = cmark_iter_new(node);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
      if (event != CMARK_EVENT_ENTER) continue;
      cmark_node* inner = cmark_iter_get_node(iter);
      cmark_node_type type = cmark_node_get_type(inner);
      if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) text += literal(inner);
      if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) text += ' ';
    }
    cmark_iter_free(iter);
    return text;
  }
  return "";
}

}  // namespace

std::string htmlFromMarkdown(const std::string& markdown) {
  NodePtr document(cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
  leaveOutMarkedSections(document.get());
  keepToTheHelpsMarkup(document.get());
  std::string name = title(document.get());
  // Line breaks within a paragraph are blanks, as the lines of the source are joined.
  char* body = cmark_render_html(document.get(), CMARK_OPT_NOBREAKS);
  std::string html =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n<meta charset=\"utf-8\"/>\n<title>" +
      escape(name.empty() ? "Help" : name) +
      "</title>\n<style>\n"
      "body { font-family: sans-serif; max-width: 46em; margin: 2em auto; "
      "padding: 0 1em; line-height: 1.45; }\n"
      "code, pre { font-family: monospace; }\n"
      "pre { background: #f2f2f2; padding: 0.6em; overflow-x: auto; }\n"
      "</style>\n</head>\n<body>\n" +
      std::string(body) + "</body>\n</html>\n";
  free(body);
  return html;
}

}  // namespace pellum::help
