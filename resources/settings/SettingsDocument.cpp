#include "SettingsDocument.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace pellum::settings {

namespace {

// The shortest text that reads back as the number, with a point whatever the locale.
std::string number(double value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

bool wholeSteps(const Range& range) {
  return range.step >= 1 && std::floor(range.step) == range.step &&
         std::floor(range.lowest) == range.lowest;
}

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// "a", "a or b", "a, b or c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
    text += items[i];
  }
  return text;
}

std::string quotedNames(const Setting& s, const char* last) {
  std::string text;
  for (size_t i = 0; i < s.defaultNames.size(); ++i) {
    if (i > 0) text += i + 1 == s.defaultNames.size() ? last : ", ";
    text += std::string("\"") + s.defaultNames[i] + "\"";
  }
  return text;
}

std::string kindText(Kind kind) {
  switch (kind) {
    case Kind::real:
      return "real";
    case Kind::flag:
      return "integer 0 or 1";
    case Kind::integer:
      return "integer";
    case Kind::names:
      return "array of strings";
    case Kind::text:
      return "string";
  }
  return "";
}

std::string defaultText(const Setting& s) {
  if (s.defaultWriter == DefaultWriter::nobody) {
    return s.kind == Kind::flag ? "absent (off)" : "absent";
  }
  std::string value = s.kind == Kind::names ? quotedNames(s, ", ") : number(s.defaultNumber);
  if (s.defaultWriter == DefaultWriter::agent) value += ", written by the agent when absent";
  return value;
}

// Back-quoted code in roff's bold; a line that would start with a control character does not.
std::string roff(const std::string& text) {
  std::string out;
  bool code = false;
  for (char c : text) {
    if (c == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
    } else if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

const Setting* settingNamed(const std::string& key) {
  for (const Setting* s : kAll) {
    if (key == s->key) return s;
  }
  return nullptr;
}

std::string field(const std::string& name, const std::string& version) {
  if (name == "PROJECT_VERSION") return version;
  if (name == "SETTINGS") return manPageList();
  size_t dot = name.rfind('.');
  const Setting* s = dot == std::string::npos ? nullptr : settingNamed(name.substr(0, dot));
  if (s == nullptr) throw FieldError("unknown field @" + name + "@");
  std::string part = name.substr(dot + 1);
  if (part == "default" && s->defaultWriter != DefaultWriter::nobody && s->kind != Kind::names) {
    return number(s->defaultNumber);
  }
  if (part == "accepted" && s->accepted) return rangeText(*s->accepted);
  if (part == "offered" && s->offered) return rangeText(*s->offered);
  throw FieldError("@" + name + "@: the setting has no such value");
}

}  // namespace

std::string rangeText(const Range& range) {
  if (wholeSteps(range) && (range.highest - range.lowest) / range.step < 5) {
    std::vector<std::string> values;
    for (double v = range.lowest; v <= range.highest; v += range.step) values.push_back(number(v));
    return listed(values);
  }
  return number(range.lowest) + " to " + number(range.highest);
}

std::string steppedRangeText(const Range& range) {
  std::string text = rangeText(range);
  if (range.step > 0 && !wholeSteps(range)) text += " in steps of " + number(range.step);
  return text;
}

std::string markdownTable() {
  std::string table = "| Key | Type | Default | Meaning |\n| --- | --- | --- | --- |\n";
  for (const Setting* s : kAll) {
    std::string meaning = s->description;
    if (s->accepted) meaning += ", from " + rangeText(*s->accepted);
    if (s->offered) meaning += "; the window offers " + steppedRangeText(*s->offered);
    table += std::string("| `") + s->key + "` | " + kindText(s->kind) + " | " + defaultText(*s) +
             " | " + meaning + " |\n";
  }
  return table;
}

std::string manPageList() {
  std::string list;
  for (const Setting* s : kAll) {
    if (s->reader != Reader::agent) continue;
    std::string text;
    switch (s->kind) {
      case Kind::real:
        text = capitalised(s->description);
        if (s->accepted) {
          text += ", a real from " + rangeText(*s->accepted) +
                  " (a text that reads as such a number counts too). Anything else means " +
                  number(s->defaultNumber) + ", with one line in the log";
        }
        break;
      case Kind::flag:
        text = std::string("1 to ") + s->description + ", 0 not to; " +
               (s->defaultWriter == DefaultWriter::nobody
                    ? std::string("off when absent")
                    : number(s->defaultNumber) + " as the window first writes it");
        break;
      case Kind::integer:
        text = capitalised(s->description);
        break;
      case Kind::names:
        text = std::string("An array of strings: ") + s->description;
        if (s->defaultWriter == DefaultWriter::agent) {
          text += ". When it is absent the agent writes " + quotedNames(*s, " and ");
        }
        break;
      case Kind::text:
        text = std::string("A string: ") + s->description;
        break;
    }
    text += ".";
    if (s->offered) text += " The window offers " + steppedRangeText(*s->offered) + ".";
    list += std::string(".TP\n.B ") + s->key + "\n" + roff(text) + "\n";
  }
  return list;
}

std::string fillManPage(const std::string& text, const std::string& version) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t open = text.find('@', at);
    if (open == std::string::npos) break;
    size_t close = text.find('@', open + 1);
    if (close == std::string::npos) throw FieldError("an @ without its closing @");
    std::string value = field(text.substr(open + 1, close - open - 1), version);
    out.append(text, at, open - at);
    // The list stands on its own lines: the line break after the field is the list's own.
    if (!value.empty() && value.back() == '\n' && close + 1 < text.size() &&
        text[close + 1] == '\n') {
      ++close;
    }
    out += value;
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace pellum::settings
