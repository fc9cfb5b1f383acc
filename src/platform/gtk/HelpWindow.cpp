/*
 * Turns a well-formed markup document into styled text and shows it in one scrolling window.
 * GLib's markup parser hands each tag and each run of text to the Reader, which keeps a stack of
 * the open elements and appends the text to a GtkTextBuffer under the tags those elements have.
 * The tags must therefore be in the buffer before parsing starts. The window is made only after
 * the whole document has parsed, so an unreadable or malformed one leaves nothing on screen.
 */
#include "platform/gtk/HelpWindow.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "framework/NSLog.h"

namespace pellum::gtk {

namespace {

// Reads the document into a text buffer: each element maps to the tag of its name, block
// elements end their line, and the head gives only the title.
struct Reader {
  GtkTextBuffer* buffer;
  std::string title;
  // Names of the elements around the current position, outermost first: start pushes, end pops,
  // and insert tags new text for those that have a tag in the buffer.
  std::vector<std::string> open;
  bool inHead = false, inTitle = false, inPre = false;
  // True for the empty buffer, then kept by insert from the last character it wrote; endLine and
  // the blank collapsing in text depend on it.
  bool atLineStart = true;

  void insert(const std::string& text) {
    // Text that collapsed to nothing must not reach text.back() below, and leaves atLineStart as
    // it was.
    if (text.empty()) return;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    std::vector<const char*> tags;
    for (const std::string& name : open) {
      // Elements without a tag of their own, such as p or ul, are passed over; their text still
      // gets the tags of the elements around them.
      if (gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name.c_str())) {
        tags.push_back(name.c_str());
      }
    }
    // Inserting invalidates iterators, so a mark remembers where the new text begins. Its left
    // gravity (TRUE) keeps it in front of the text inserted at that spot; otherwise it would move
    // to the end and the tagged range would be empty.
    GtkTextMark* mark = gtk_text_buffer_create_mark(buffer, nullptr, &end, TRUE);
    gtk_text_buffer_insert(buffer, &end, text.c_str(), -1);
    GtkTextIter from;
    gtk_text_buffer_get_iter_at_mark(buffer, &from, mark);
    gtk_text_buffer_get_end_iter(buffer, &end);
    for (const char* tag : tags) gtk_text_buffer_apply_tag_by_name(buffer, tag, &from, &end);
    gtk_text_buffer_delete_mark(buffer, mark);
    atLineStart = text.back() == '\n';
  }
  void endLine() {
    if (!atLineStart) insert("\n");
  }

  static bool isBlock(const std::string& name) {
    return name == "h1" || name == "h2" || name == "h3" || name == "p" || name == "li" ||
           name == "pre" || name == "ul";
  }

  static void start(GMarkupParseContext*, const gchar* name, const gchar**, const gchar**,
                    gpointer data, GError**) {
    auto* self = static_cast<Reader*>(data);
    std::string element = name;
    if (element == "head") self->inHead = true;
    if (element == "title") self->inTitle = true;
    if (element == "pre") self->inPre = true;
    // The line is ended before the push, so that newline carries only the outer tags, while the
    // bullet comes after it and so gets the li tag with its margin.
    if (isBlock(element)) self->endLine();
    self->open.push_back(element);
    if (element == "li") self->insert("\u2022 ");
  }
  static void end(GMarkupParseContext*, const gchar* name, gpointer data, GError**) {
    auto* self = static_cast<Reader*>(data);
    std::string element = name;
    // Popped before the line is ended, so the newlines below are not tagged with the element that
    // closes. "<p>One</p>" gives "One", a newline that ends the line and a second one for the gap.
    if (!self->open.empty()) self->open.pop_back();
    if (element == "head") self->inHead = false;
    if (element == "title") self->inTitle = false;
    if (element == "pre") self->inPre = false;
    if (isBlock(element) && element != "ul") {
      self->endLine();
      // A gap after a paragraph or heading, as a page has; list items stay close.
      if (element != "li") self->insert("\n");
    }
  }
  static void text(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
    auto* self = static_cast<Reader*>(data);
    // The parser's text is not zero-terminated, so the length must be used.
    std::string t(text, length);
    // The title stands inside the head, so it is collected before the return that drops the rest
    // of the head.
    if (self->inTitle) self->title += t;
    if (self->inHead || self->open.empty()) return;
    if (!self->inPre) {
      // Outside pre, line breaks and runs of blanks are one blank, as a browser shows them.
      std::string collapsed;
      for (char c : t) {
        bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        // A blank is dropped after another blank, or as the first character when the buffer is at
        // a line start. At a line start " a \n b" becomes "a b"; in mid-line the leading blank
        // stays, which keeps "see <code>x</code> now" apart.
        if (blank && (collapsed.empty() ? self->atLineStart : collapsed.back() == ' ')) continue;
        collapsed += blank ? ' ' : c;
      }
      t = collapsed;
    }
    self->insert(t);
  }
};

// Each tag has the name of the element it styles, since insert looks it up by that name. The
// negative indent of li makes wrapped lines start 12 pixels further in than the bullet.
void addTags(GtkTextBuffer* buffer) {
  gtk_text_buffer_create_tag(buffer, "h1", "weight", PANGO_WEIGHT_BOLD, "scale", 1.6,
                             "pixels-above-lines", 6, nullptr);
  gtk_text_buffer_create_tag(buffer, "h2", "weight", PANGO_WEIGHT_BOLD, "scale", 1.25,
                             "pixels-above-lines", 6, nullptr);
  gtk_text_buffer_create_tag(buffer, "h3", "weight", PANGO_WEIGHT_BOLD, nullptr);
  gtk_text_buffer_create_tag(buffer, "strong", "weight", PANGO_WEIGHT_BOLD, nullptr);
  gtk_text_buffer_create_tag(buffer, "code", "family", "monospace", nullptr);
  gtk_text_buffer_create_tag(buffer, "pre", "family", "monospace", "left-margin", 36, nullptr);
  gtk_text_buffer_create_tag(buffer, "li", "left-margin", 34, "indent", -12, nullptr);
  gtk_text_buffer_create_tag(buffer, "a", "underline", PANGO_UNDERLINE_SINGLE, nullptr);
}

}  // namespace

bool showHelpWindow(const std::string& path) {
  // One help window: asked again, it comes to the front.
  static GtkWidget* shown = nullptr;
  // Set only while the window exists; path is not looked at in this case.
  if (shown != nullptr) {
    gtk_window_present(GTK_WINDOW(shown));
    return true;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    NSLog("The help %s cannot be read: %s", path.c_str(), error->message);
    g_error_free(error);
    return false;
  }
  GtkTextBuffer* buffer = gtk_text_buffer_new(nullptr);
  addTags(buffer);
  // The parser callbacks get this reader as their user data, so it must outlive the context. It
  // borrows the buffer without taking a reference.
  Reader reader{buffer};
  GMarkupParser parser{&Reader::start, &Reader::end, &Reader::text, nullptr, nullptr};
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, {}, &reader, nullptr);
  // The end is checked only if the parse succeeded, so error is set at most once; end_parse is
  // what catches a document that stops with elements still open.
  bool ok = g_markup_parse_context_parse(context, contents, static_cast<gssize>(length), &error) &&
            g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  g_free(contents);
  if (!ok) {
    NSLog("The help %s cannot be shown: %s", path.c_str(), error->message);
    g_error_free(error);
    g_object_unref(buffer);
    return false;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), reader.title.empty() ? "Help" : reader.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 560);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_text_view_new_with_buffer(buffer);
  // The view holds its own reference, so the buffer now lives as long as the view.
  g_object_unref(buffer);
  // A text to read: no cursor blinks in it, and the keys scroll it.
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  // The four setters share one signature, so a single loop gives each side 18 pixels.
  for (auto margin : {&gtk_text_view_set_left_margin, &gtk_text_view_set_right_margin,
                      &gtk_text_view_set_top_margin, &gtk_text_view_set_bottom_margin}) {
    margin(GTK_TEXT_VIEW(view), 18);
  }
  atk_object_set_name(gtk_widget_get_accessible(view), reader.title.c_str());
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  // Escape closes it, as it does a dialog, and Ctrl+W, as it does a document's window; the
  // window manager's close button too.
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
                     // The mask drops lock keys such as Num Lock, which would otherwise defeat the
                     // comparisons. Caps Lock turns w into W, hence both key values; Ctrl+Shift+W
                     // does not match, as Shift stays in modifiers.
                     guint modifiers = key->state & gtk_accelerator_get_default_mod_mask();
                     bool escape = key->keyval == GDK_KEY_Escape && modifiers == 0;
                     bool closeKey = (key->keyval == GDK_KEY_w || key->keyval == GDK_KEY_W) &&
                                     modifiers == GDK_CONTROL_MASK;
                     if (!escape && !closeKey) return FALSE;
                     gtk_widget_destroy(w);
                     return TRUE;
                   }),
                   nullptr);
  shown = window;
  // GTK clears shown when the window is destroyed, by whatever route, so the next call builds a
  // new one instead of presenting a dead pointer.
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&shown));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  return true;
}

}  // namespace pellum::gtk
